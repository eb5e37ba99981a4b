/*
 * Load statistics of one input file: after every row the current record is
 * evaluated against the event keys of its block name and each key value is
 * counted, with the earliest start and latest end time of its rows. Entries
 * are keyed by the value text alone, so one value counts once whichever key
 * of the block gave it; an entry and its text are one allocation.
 */
#include "ldevent.h"

#include "eh_table.h"
#include "expr.h"
#include "isi.h"
#include "lc_context.h"
#include "ld_comm.h"
#include "log.h"
#include "map_columns.h"
#include "oom_guard.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

static const char *const MOD = "MAP";

/*
 * The event keys of the block met last: most files hold one block name, so
 * the per-row lookup is a compare. Cleared for every file (a reload, which
 * replaces the configuration, happens between files).
 */
struct last_block {
    std::string name;
    block_key_rec *keys = nullptr;
    bool valid = false;
};
static last_block last;

/* The datasource's two counts when they give a positive size, else the default. */
static int bucket_count(const ld_comm *ld)
{
    long size = 0;
    if (ld->ds)
        size = static_cast<long>(ld->ds->stats_size_a) + 2L * static_cast<long>(ld->ds->stats_size_b);
    return size > 0 && size <= (1L << 24) ? static_cast<int>(size) : LDSTAT_DEFAULT_BUCKETS;
}

int ldstat_init(ld_comm *ld)
{
    if (ld == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    if (ld->ldstat == nullptr) {
        ld->ldstat = static_cast<ldstat_table *>(std::calloc(1, sizeof(ldstat_table)));
        if (ld->ldstat == nullptr) {
            LOG_MSG(LOG_ERROR, MOD, "UTIL_MSG_OUT_OF_MEMORY");
            return 0;
        }
    }
    ldstat_table *stats = ld->ldstat;
    if (stats->table != nullptr) {
        eh_free(stats->table, EH_FREE_DATA);   /* a table left from a file that never reached its end */
        stats->table = nullptr;
    }
    last.valid = false;
    last.keys = nullptr;
    stats->size = bucket_count(ld);
    stats->table = eh_create(stats->size);
    if (stats->table == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_EVENT_HASH_INIT_ERR");
        return 0;
    }
    return 1;
}

/* The event keys of a block, or none; a block without keys is no error. */
static block_key_rec *keys_of_block(lc_context *lc, const char *block_name)
{
    if (!lc || !block_name || !lc->event_keys || !lc->block_keys || !lc->block_keys->by_object_name)
        return nullptr;
    if (last.valid && last.name == block_name)
        return last.keys;
    block_key_rec *keys = static_cast<block_key_rec *>(eh_find(
        lc->block_keys->by_object_name, block_name, static_cast<int32_t>(std::strlen(block_name))));
    try {
        last.name = block_name;
        last.keys = keys;
        last.valid = true;
    } catch (const std::bad_alloc &) {
        last.valid = false;
    }
    return keys;
}

/* The key values of one row, each expr_eval's heap text, freed with the row. */
struct row_values {
    struct item {
        int32_t key_index;
        char *text;
    };
    std::vector<item> items;
    ~row_values()
    {
        for (item &i : items)
            std::free(i.text);
    }
};

/*
 * The entries a row adds to the table: taken out again (and freed) unless
 * the row is counted whole, so a row that fails half-way counts nowhere.
 */
struct added_entries {
    eh_table *table;
    std::vector<ldstat_entry *> entries;
    bool kept = false;
    explicit added_entries(eh_table *t) : table(t) {}
    ~added_entries()
    {
        if (kept)
            return;
        for (ldstat_entry *e : entries)
            eh_remove(table, e->key_value, static_cast<int32_t>(std::strlen(e->key_value)),
                      EH_FREE_DATA | EH_FREE_ENTRY);
    }
};

/* The entry of a value, a new uncounted one entered when there is none: the entry, or none (logged). */
static ldstat_entry *entry_of(added_entries &added, int32_t key_index, const char *value,
                              int64_t start, int64_t end)
{
    const int32_t len = static_cast<int32_t>(std::strlen(value));
    ldstat_entry *entry = static_cast<ldstat_entry *>(eh_find(added.table, value, len));
    if (entry != nullptr)
        return entry;
    entry = static_cast<ldstat_entry *>(std::malloc(offsetof(ldstat_entry, key_value) + len + 1));
    if (entry == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "UTIL_MSG_OUT_OF_MEMORY");
        return nullptr;
    }
    entry->key_index = key_index;
    entry->earliest_start = start;
    entry->latest_end = end;
    entry->count = 0;
    std::memcpy(entry->key_value, value, len + 1);
    if (eh_enter(added.table, entry->key_value, len, entry, EH_UNIQUE) != 1) {
        std::free(entry);
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_EVENT_REC_ADD", log_quote(value));
        return nullptr;
    }
    added.entries.push_back(entry); /* room reserved by the caller */
    return entry;
}

/*
 * Every key of the row is evaluated first, then every value's entry found or
 * made, and only then counted: the row is counted under all its keys or
 * under none.
 */
static int ldstat_update_unguarded(map_handle *h)
{
    if (h == nullptr || h->ctx == nullptr || h->run == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    ld_comm *ld = h->ctx;
    map_state *run = h->run;
    if (!ld->events_on)
        return 7;
    /* No table: ldstat_init has said so for this file; nothing is counted. */
    if (ld->ldstat == nullptr || ld->ldstat->table == nullptr)
        return 1;
    const char *block_name = run->rec ? run->rec->block_name : nullptr;
    block_key_rec *keys = keys_of_block(ld->lc, block_name);
    if (keys == nullptr) {
        LOG_MSG(LOG_INFO, MOD, "MAP_MSG_EVENT_LC_ERR_1", log_quote(block_name ? block_name : ""));
        return 1;
    }
    const event_key_list *list = ld->lc->event_keys;
    const size_t key_count = keys->count > 0 ? static_cast<size_t>(keys->count) : 0;
    row_values values;
    values.items.reserve(key_count);
    for (size_t i = 0; i < key_count; i++) {
        const int32_t index = keys->first + static_cast<int32_t>(i);
        const event_key_rec *key = index >= 0 && index < list->count ? &list->keys[index] : nullptr;
        if (key == nullptr || key->event_key == nullptr) {
            LOG_MSG(LOG_DEBUG, MOD, "MAP_MSG_EVENT_KEYDEF_ERR_1", index);
            return 0;
        }
        values.items.push_back({index, nullptr});
        if (expr_eval(ld->expr, h, key->event_key, map_get_var, &values.items.back().text) != 0) {
            LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_EXPR_ERR");
            return 0;
        }
        const char *value = values.items.back().text;
        if (value == nullptr || value[0] == '\0') {
            LOG_MSG(LOG_DEBUG, MOD, "MAP_MSG_EXPR_ERR");
            return 0;
        }
    }
    added_entries added(ld->ldstat->table);
    added.entries.reserve(key_count);
    std::vector<ldstat_entry *> counted;
    counted.reserve(key_count);
    for (const row_values::item &v : values.items) {
        ldstat_entry *entry = entry_of(added, v.key_index, v.text, run->start_time, run->end_time);
        if (entry == nullptr)
            return 0;
        counted.push_back(entry);
    }
    for (ldstat_entry *entry : counted) {
        entry->count++;
        if (run->start_time < entry->earliest_start)
            entry->earliest_start = run->start_time;
        if (run->end_time > entry->latest_end)
            entry->latest_end = run->end_time;
    }
    added.kept = true;
    return 1;
}

int ldstat_update(map_handle *h)
{
    return oom_guard(MOD, 0, [&] { return ldstat_update_unguarded(h); });
}

ldstat_entry *ldstat_fetch(ldstat_table *table, eh_visit_cursor *cursor)
{
    if (table == nullptr || table->table == nullptr || cursor == nullptr)
        return nullptr;
    if (cursor->bucket < 0)
        return static_cast<ldstat_entry *>(eh_visit(table->table, cursor));
    return static_cast<ldstat_entry *>(eh_visit_next(table->table, cursor));
}

int ldstat_tidy(ld_comm *ld)
{
    if (ld == nullptr || ld->ldstat == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    if (ld->ldstat->table != nullptr)
        eh_free(ld->ldstat->table, EH_FREE_DATA);
    std::free(ld->ldstat);
    ld->ldstat = nullptr;
    return 1;
}
