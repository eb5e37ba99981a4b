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

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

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

/* Counts one value: true, or false (logged). */
static bool count_value(ldstat_table *stats, int key_index, const char *value, int64_t start,
                       int64_t end)
{
    const int32_t len = static_cast<int32_t>(std::strlen(value));
    ldstat_entry *entry = static_cast<ldstat_entry *>(eh_find(stats->table, value, len));
    if (entry != nullptr) {
        entry->count++;
        if (start < entry->earliest_start)
            entry->earliest_start = start;
        if (end > entry->latest_end)
            entry->latest_end = end;
        return true;
    }
    entry = static_cast<ldstat_entry *>(std::malloc(offsetof(ldstat_entry, key_value) + len + 1));
    if (entry == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "UTIL_MSG_OUT_OF_MEMORY");
        return false;
    }
    entry->key_index = key_index;
    entry->earliest_start = start;
    entry->latest_end = end;
    entry->count = 1;
    std::memcpy(entry->key_value, value, len + 1);
    if (eh_enter(stats->table, entry->key_value, len, entry, EH_UNIQUE) != 1) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_EVENT_REC_ADD", log_quote(value));
        std::free(entry);
        return false;
    }
    return true;
}

int ldstat_update(map_handle *h)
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
    for (int32_t i = 0; i < keys->count; i++) {
        const int32_t index = keys->first + i;
        const event_key_rec *key = index >= 0 && index < list->count ? &list->keys[index] : nullptr;
        if (key == nullptr || key->event_key == nullptr) {
            LOG_MSG(LOG_DEBUG, MOD, "MAP_MSG_EVENT_KEYDEF_ERR_1", index);
            return 0;
        }
        char *value = nullptr;
        if (expr_eval(ld->expr, h, key->event_key, map_get_var, &value) != 0) {
            LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_EXPR_ERR");
            return 0;
        }
        if (value == nullptr || value[0] == '\0') {
            std::free(value);
            LOG_MSG(LOG_DEBUG, MOD, "MAP_MSG_EXPR_ERR");
            return 0;
        }
        bool counted = count_value(ld->ldstat, index, value, run->start_time, run->end_time);
        std::free(value);
        if (!counted)
            return 0;
    }
    return 1;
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
