/*
 * Event keys: the keys of every object (block) name of the datasource, read
 * from lc_event_keys in object-name order, and the index from an object name
 * to its run of keys.
 */
#include "lc_event_keys.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lc_context.h"
#include "lc_query.h"
#include "log.h"

namespace {

enum { KEY_BUCKETS = 200, NCOLS = 5 };
// The order matches the fields array in read_key, where one index picks both the column and the
// member it fills.
const char *const column_names[NCOLS] = {"object_name", "event_key", "event_type", "event_name",
                                         "event_domain_name"};

// Frees the strings but not the record, which lies inside an array or vector. Members that were
// never filled must be null.
void free_key_strings(event_key_rec &k)
{
    for (char *s : {k.object_name, k.event_key, k.event_type, k.event_name, k.event_domain_name})
        std::free(s);
}

/* The keys and runs being read, freed unless handed over. */
struct building {
    std::vector<event_key_rec> keys;
    // Each run has its own copy of the name, the position of its first key in keys, and the number
    // of keys.
    std::vector<block_key_rec> runs;
    // Runs on every way out of the loader. After a successful load both vectors have been cleared,
    // so nothing is freed here that the caller now owns.
    ~building()
    {
        for (event_key_rec &k : keys)
            free_key_strings(k);
        for (block_key_rec &r : runs)
            std::free(r.name);
    }
};

// All five columns must have a value: NULL and empty are refused alike. On failure the strings
// copied so far stay in k and are freed with the building that holds it.
bool read_key(const lc_query &q, const int *idx, event_key_rec &k)
{
    char **fields[NCOLS] = {&k.object_name, &k.event_key, &k.event_type, &k.event_name,
                            &k.event_domain_name};
    for (int i = 0; i < NCOLS; i++) {
        std::string value;
        int rc = q.text(idx[i], value);
        if (rc < 0) {
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_COL_VALUE", column_names[i]);
            return false;
        }
        if (rc == ZEFDB_NULL || value.empty()) {
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NULL_VALUE_FOUND", column_names[i]);
            return false;
        }
        if (!(*fields[i] = zef_strdup(value))) {
            oom_note();
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
            return false;
        }
    }
    return true;
}

/* Reads the rows into b: false (logged) on any failure. */
bool read_keys(int datasource_id, zefdb_ctx *ctx, zefdb_handle *h, const std::string &sql,
               building &b)
{
    lc_query q(ctx, h);
    if (!q.open(sql))
        return false;
    // An empty result is reported before the column checks, so a datasource without keys gets the
    // "no data" message and not one about columns.
    int r = q.first();
    if (r == ZEFDB_NO_ROWS) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_DATA_FOUND", datasource_id);
        return false;
    }
    if (q.column_count() == 0) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_QUERY_NUMCOLS", 0, "LC_Event_Keys");
        return false;
    }
    if (q.column_count() != NCOLS) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_INVALID_NUMBER_COLS", q.column_count(),
                static_cast<int>(NCOLS));
        return false;
    }
    int idx[NCOLS];
    for (int i = 0; i < NCOLS; i++) {
        if ((idx[i] = q.column(column_names[i])) < 0) {
            LOG_MSG(LOG_ERROR, MOD, "LC_MSG_RETRIEVAL_FAILURE", column_names[i]);
            return false;
        }
    }
    if (r != ZEFDB_ROW_READY) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_RETRIEVAL_FAILURE");
        return false;
    }
    while (q.next()) {
        /* Read in place: b owns the row's strings from the start. */
        b.keys.emplace_back();
        // The reference is good only until the next emplace_back, which may move the vector's
        // storage, so it is taken anew for each row.
        event_key_rec &k = b.keys.back();
        // Null pointers must be in place before read_key starts, because the destructor frees all
        // five members even if the row was read only in part.
        std::memset(&k, 0, sizeof k);
        if (!read_key(q, idx, k)) {
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_ERROR_RET", "load_event_key_data");
            return false;
        }
        const int32_t n = static_cast<int32_t>(b.keys.size());
        // Comparing with the last run is enough because the query sorts by name and equal names
        // are neighbours. Rows A, A, B give the runs (A, first 0, count 2) and (B, first 2, count
        // 1).
        if (!b.runs.empty() && std::strcmp(b.runs.back().name, k.object_name) == 0) {
            b.runs.back().count++;
            continue;
        }
        // n already includes the current row, so its position is n - 1. The run is added with a
        // null name first; if the copy below fails, the destructor finds nothing to free in it.
        b.runs.push_back(block_key_rec{nullptr, n - 1, 1});
        block_key_rec &run = b.runs.back();
        if (!(run.name = zef_strdup(k.object_name))) {
            oom_note();
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
            LOG_MSG(LOG_ERROR, MOD, "LC_MSG_METADATA_RETRIEVAL_FAILURE", k.object_name);
            return false;
        }
    }
    if (q.fetch_failed()) { /* a partial list is no list */
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_RETRIEVAL_FAILURE");
        return false;
    }
    return true;
}

} // namespace

// The zeroed index is what load_event_key_data requires, as it refuses one whose table is already
// set. It can also be passed to free_block_key without having been filled.
block_key_index *init_block_key()
{
    return static_cast<block_key_index *>(std::calloc(1, sizeof(block_key_index)));
}

// Frees the index with its names, but not the keys that its runs refer to; those belong to the
// event_key_list.
void free_block_key(block_key_index *index)
{
    if (!index)
        return;
    for (int32_t i = 0; i < index->count; i++)
        std::free(index->recs[i].name);
    std::free(index->recs);
    if (index->by_object_name)
        eh_free(index->by_object_name, 0);
    std::free(index);
}

void free_events(event_key_list *list)
{
    if (!list)
        return;
    for (int32_t i = 0; i < list->count; i++)
        free_key_strings(list->keys[i]);
    std::free(list->keys);
    std::free(list);
}

// Fills a fresh index and returns the key list it refers to. The index is written only after the
// last step that can fail, so after an error it is still empty and the caller remains its owner.
static event_key_list *load_event_key_data_unguarded(int datasource_id, zefdb_ctx *ctx,
                                                     zefdb_handle *h, block_key_index *index)
{
    if (!ctx || !h || !index || index->by_object_name) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return nullptr;
    }
    // The join limits the keys to rulesets of this datasource. The sort is essential: read_keys
    // builds runs from neighbouring rows, and unsorted names would produce several runs of one
    // name, which the unique table refuses.
    const std::string sql =
        "SELECT upper(object_name) object_name, event_key, event_type, event_name, "
        "event_domain_name FROM lc_event_keys e, lc_ruleset r where r.datasource_id = " +
        std::to_string(datasource_id) +
        " AND e.ruleset_id = r.ruleset_id ORDER BY object_name";
    building b;
    event_key_list *list = nullptr;
    block_key_rec *recs = nullptr;
    eh_table *hash = nullptr;
    bool ok = read_keys(datasource_id, ctx, h, sql, b);
    if (ok) {
        // Asking for one element more than needed avoids a calloc of size zero, which may return
        // null and would look like lack of memory.
        list = static_cast<event_key_list *>(std::calloc(1, sizeof *list));
        event_key_rec *keys =
            static_cast<event_key_rec *>(std::calloc(b.keys.size() + 1, sizeof(event_key_rec)));
        recs = static_cast<block_key_rec *>(std::calloc(b.runs.size() + 1, sizeof(block_key_rec)));
        hash = eh_create(KEY_BUCKETS);
        if (!hash) {
            oom_note();
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_HASHTABLE_CREATE_FAILED");
        } else if (!list || !keys || !recs) {
            oom_note();
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_ELASTIC_CONVERT");
        }
        ok = hash && list && keys && recs;
        if (ok) {
            for (size_t i = 0; i < b.runs.size() && ok; i++) {
                // This copies the name pointer, so recs and b.runs share the string for now. It
                // still belongs to b, which is why the failure path frees only the recs array.
                recs[i] = b.runs[i];
                // The table stores the address of the element, so entries are made from the final
                // recs array, which is not resized afterwards, and not from the vector. The length
                // excludes the terminator, as it does in the lookup.
                if (!eh_enter(hash, recs[i].name, static_cast<int32_t>(std::strlen(recs[i].name)),
                              &recs[i], EH_UNIQUE)) {
                    /* the names are distinct by construction: only memory fails here */
                    oom_note();
                    LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_HASHTABLE_ADD_FAILED", recs[i].name);
                    LOG_MSG(LOG_ERROR, MOD, "LC_MSG_METADATA_RETRIEVAL_FAILURE",
                            recs[i].name);
                    ok = false;
                }
            }
        }
        if (ok) {
            // Copies the string pointers and not the strings. Both vectors must be cleared before
            // returning, or the destructor would free strings that the list and the index now own.
            std::memcpy(keys, b.keys.data(), b.keys.size() * sizeof(event_key_rec));
            list->keys = keys;
            list->count = static_cast<int32_t>(b.keys.size());
            list->datasource_id = datasource_id;
            index->recs = recs;
            index->count = static_cast<int32_t>(b.runs.size());
            index->by_object_name = hash;
            b.keys.clear(); /* handed over */
            b.runs.clear();
            return list;
        }
        // keys is attached to list only on success, so here it has to be freed separately. Plain
        // free() is enough for both, as the strings still belong to b.
        std::free(keys);
    }
    std::free(list);
    std::free(recs);
    if (hash)
        eh_free(hash, 0);
    LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_RETRIEVAL_FAILURE_1", sql);
    return nullptr;
}

event_key_list *load_event_key_data(int datasource_id, zefdb_ctx *ctx, zefdb_handle *h,
                                    block_key_index *index)
{
    return oom_guard(MOD, static_cast<event_key_list *>(nullptr),
                     [&] { return load_event_key_data_unguarded(datasource_id, ctx, h, index); });
}

static block_key_rec *lc_find_event_keys_unguarded(lc_context *lc, const char *object_name)
{
    // A context loaded without event keys has null members here and is answered like a bad
    // argument.
    if (!lc || !object_name || !lc->block_keys || !lc->block_keys->by_object_name ||
        !lc->event_keys) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return nullptr;
    }
    const int32_t len = static_cast<int32_t>(std::strlen(object_name));
    block_key_rec *rec =
        static_cast<block_key_rec *>(eh_find(lc->block_keys->by_object_name, object_name, len));
    // An unknown name is logged and gives nullptr. A record that is found belongs to the index, so
    // the caller must not free it.
    if (!rec)
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_HASHTABLE_SEARCH_FAILED", log_quote(object_name),
                len);
    return rec;
}

block_key_rec *lc_find_event_keys(lc_context *lc, const char *object_name)
{
    return oom_guard(MOD, static_cast<block_key_rec *>(nullptr),
                     [&] { return lc_find_event_keys_unguarded(lc, object_name); });
}
