/*
 * Table relations (every row of lc_relations): which NC table a performance
 * table's rows refer to, each NC table's access key, and the master table of
 * a secondary NC table. Also the check that names read from the
 * configuration are plain identifiers, since other modules put them into
 * their statements.
 */
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lc_context.h"
#include "lc_loadmap.h"
#include "lc_query.h"
#include "log.h"

// Loads the rows of lc_relations into a heap list with a hash index over the NC table names, and
// answers lookups of one NC table's access key from that index. load_relations_data gathers the
// rows in a vector first and builds the list only after the fetch has ended without error, so a
// caller gets a complete list or nullptr. The index entries point into the list's row array, so
// free_relations releases both together. The identifier check stands apart: it needs no loaded
// data and returns 1 or 0.
int lc_is_plain_identifier(const char *text)
{
    // The empty string fails here too, since its terminator is not a letter; that makes text + 1 a
    // valid start for the loop. The cast is needed because isalpha is undefined for negative char
    // values.
    if (!text || !std::isalpha(static_cast<unsigned char>(text[0])))
        return 0;
    for (const char *p = text + 1; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        // With these rules "cell_1" and "a$b" pass, while "a.b", "a b" and "1a" are refused.
        if (!std::isalnum(c) && c != '_' && c != '$' && c != '#')
            return 0;
    }
    return 1;
}

namespace {

enum { RELATIONS_NAME_MAX = 128, RELATIONS_BUCKETS = 200 };

void free_relation_strings(relation_rec &r)
{
    std::free(r.source_tabname);
    std::free(r.nc_tabname);
    std::free(r.access_key);
    std::free(r.master_tabname);
}

} // namespace

void free_relations(relation_list *r)
{
    if (!r)
        return;
    for (int32_t i = 0; i < r->count; i++)
        free_relation_strings(r->rows[i]);
    std::free(r->rows);
    // The index can be missing when the loader gives up on a half-built list.
    if (r->by_nc_tabname)
        eh_free(r->by_nc_tabname, 0);
    std::free(r);
}

static relation_list *load_relations_data_unguarded(zefdb_ctx *ctx, zefdb_handle *h)
{
    static const char *const columns[] = {"source_tabname", "nc_tabname", "access_key",
                                          "master_tabname"};
    const std::string sql =
        "SELECT lower(source_tabname) source_tabname,lower(nc_tabname) nc_tabname, access_key, "
        "lower(master_tabname) master_tabname FROM lc_relations ORDER BY master_tabname";
    if (!ctx || !h) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return nullptr;
    }
    lc_query q(ctx, h);
    if (!q.open(sql))
        return nullptr;
    int r = q.first();
    if (r == ZEFDB_NO_ROWS) { /* at least one relation is required */
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_NO_DATA_FOUND", sql);
        return nullptr;
    }
    if (r != ZEFDB_ROW_READY) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_RETRIEVAL_FAILURE", sql);
        return nullptr;
    }
    if (q.column_count() != 4) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_INVALID_NUMBER_COLS", q.column_count(), 4);
        return nullptr;
    }
    // Columns are located by the aliases in the select list, so the order of the result columns
    // does not matter, only their number and names.
    int idx[4];
    for (int i = 0; i < 4; i++) {
        if ((idx[i] = q.column(columns[i])) < 0) {
            LOG_MSG(LOG_ERROR, MOD, "LC_MSG_RETRIEVAL_FAILURE", columns[i]);
            return nullptr;
        }
    }

    /* The rows read so far; their strings are owned here until handed to the list. */
    struct row_vector {
        std::vector<relation_rec> recs;
        ~row_vector()
        {
            for (relation_rec &rec : recs)
                free_relation_strings(rec);
        }
    } rows;
    bool ok = true;
    while (ok && q.next()) {
        rows.recs.emplace_back();
        // The record already sits in the vector while it is being filled. If a later column fails,
        // the strings read before it are freed by the vector's destructor, and the pointers not
        // yet set are null.
        relation_rec &rec = rows.recs.back();
        rec = relation_rec{};
        const size_t max = RELATIONS_NAME_MAX;
        ok = lc_take_text(q, idx[0], columns[0], false, max, true, &rec.source_tabname) &&
             lc_take_text(q, idx[1], columns[1], true, max, true, &rec.nc_tabname) &&
             lc_take_text(q, idx[2], columns[2], true, max, true, &rec.access_key) &&
             lc_take_text(q, idx[3], columns[3], false, max, true, &rec.master_tabname);
        if (!ok) {
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_ERROR_RET", "load_relations_data");
            break;
        }
    }
    if (ok && q.fetch_failed()) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_RETRIEVAL_FAILURE", sql);
        ok = false;
    }

    relation_list *list = ok ? static_cast<relation_list *>(std::calloc(1, sizeof *list)) : nullptr;
    if (list) {
        // One element more than needed keeps the size above zero, so a null result can only mean
        // lack of memory. The array is never resized afterwards, because the index holds pointers
        // into it.
        list->rows =
            static_cast<relation_rec *>(std::calloc(rows.recs.size() + 1, sizeof(relation_rec)));
        list->by_nc_tabname = eh_create(RELATIONS_BUCKETS);
        if (!list->rows || !list->by_nc_tabname) {
            oom_note();
            LOG_MSG(LOG_ERROR, MOD, "LC_MSG_ELASTIC_CONVERT");
            ok = false;
        }
    } else if (ok) {
        oom_note();
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_MEM_ALLOC_FAILED", "relation_list");
        ok = false;
    }
    if (!ok) {
        free_relations(list);
        return nullptr;
    }
    for (size_t i = 0; i < rows.recs.size(); i++) {
        relation_rec *rec = &list->rows[list->count];
        *rec = rows.recs[i];
        rows.recs[i] = relation_rec{}; /* handed over */
        // Counted before the index insert, so that free_relations also frees this row if the
        // insert fails. Rows not yet moved are still freed by the vector.
        list->count++;
        if (!eh_enter(list->by_nc_tabname, rec->nc_tabname,
                      static_cast<int32_t>(std::strlen(rec->nc_tabname)), rec, 0)) {
            oom_note();
            LOG_MSG(LOG_ERROR, MOD, "LC_MSG_HASHTABLE_ADD_FAILED", rec->nc_tabname);
            free_relations(list);
            return nullptr;
        }
    }
    return list;
}

relation_list *load_relations_data(zefdb_ctx *ctx, zefdb_handle *h)
{
    // The string and vector work can throw when memory runs short; the guard is given nullptr, the
    // value that already means failure to the caller.
    return oom_guard(MOD, static_cast<relation_list *>(nullptr),
                     [&] { return load_relations_data_unguarded(ctx, h); });
}

static int lc_get_nctab_info_unguarded(const char *nc_tabname, lc_context *lc, char *access_key)
{
    if (!nc_tabname || !lc || !access_key) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_INVALID_FUNCTION_ARGS");
        return 0;
    }
    if (!lc->relations || !lc->relations->by_nc_tabname) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return 0;
    }
    // The query lowercased the stored names and the case of nc_tabname is not folded here. The
    // length excludes the terminator, as it did when the entry was made.
    const int32_t len = static_cast<int32_t>(std::strlen(nc_tabname));
    const relation_rec *rec =
        static_cast<const relation_rec *>(eh_find(lc->relations->by_nc_tabname, nc_tabname, len));
    if (!rec) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_HASHTABLE_SEARCH_FAILED", log_quote(nc_tabname),
                len);
        return 0;
    }
    if (!rec->access_key || !rec->access_key[0]) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_NULL_VALUE_FOUND", "access_key");
        return 0;
    }
    /* Access keys are at most 128 characters (checked when read). */
    std::strcpy(access_key, rec->access_key);
    // Returns 2 for a secondary NC table, which has a master, and 1 for one without; 0 is failure,
    // and access_key is then left unwritten.
    return rec->master_tabname ? 2 : 1;
}

int lc_get_nctab_info(const char *nc_tabname, lc_context *lc, char *access_key)
{
    return oom_guard(MOD, 0,
                     [&] { return lc_get_nctab_info_unguarded(nc_tabname, lc, access_key); });
}
