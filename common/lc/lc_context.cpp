/*
 * The load configuration of one datasource: lc_init builds the whole
 * lc_context (or nothing), lc_tidy frees it. This file also reads the small
 * records: the datasource row, its rulesets, vendor and technology, the
 * database time and the file type id of the datasource's file description.
 */
#include "lc_context.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "lc_query.h"
#include "lc_reread.h"
#include "log.h"

namespace {

/* An owned copy for a record field: nullptr for an empty value. */
bool copy_field(const std::string &value, char **field)
{
    *field = nullptr;
    // Empty and missing values both end up as nullptr, so a false return means only that memory
    // ran out.
    if (value.empty())
        return true;
    *field = zef_strdup(value);
    if (!*field) {
        oom_note();
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
        return false;
    }
    return true;
}

// Null and "" count as the same here, which suits record fields: copy_field leaves nullptr for an
// empty value.
bool nonempty(const char *s)
{
    return s && *s;
}

// These two adapters give lc_owner a plain function of one pointer. free_datasource clears the
// pointer it is given, which here is just the local parameter d, and the result of lc_tidy is
// dropped.
void free_datasource_record(datasource_data *d) { free_datasource(&d); }
void tidy_context(lc_context *lc) { lc_tidy(lc); }

using datasource_owner = lc_owner<datasource_data, free_datasource_record>;
using ruleset_owner = lc_owner<ruleset_list, free_rulesets>;
using vendor_owner = lc_owner<vendor_data, free_vendor>;
using tech_owner = lc_owner<tech_data, free_tech>;
using context_owner = lc_owner<lc_context, tidy_context>;

} // namespace

/* ---- datasource ---- */

static datasource_data *load_datasource_data_unguarded(const char *name, const char *version,
                                                       zefdb_ctx *ctx, zefdb_handle *h)
{
    // The order must match the fields array further down, because the same index i picks the
    // column and the place its value goes. Position 0 is the numeric id, the rest are text.
    static const char *const columns[] = {
        "datasource_id", "description", "techpack_name", "techpack_version", "technology",
        "vendor", "input_src_type", "character_set", "event_channel_name", "alarm_channel_name"};
    enum { NCOLS = sizeof columns / sizeof columns[0] };

    if (!name || !version || !ctx || !h) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_INVALID_FUNCTION_ARGS");
        return nullptr;
    }
    // Name and version are caller's text, so both go through lc_sql_literal before they become
    // part of the statement.
    std::string sql = "SELECT datasource_id, description, techpack_name, techpack_version, "
                      "technology, vendor, input_src_type, character_set, event_channel_name, "
                      "alarm_channel_name FROM LC_DATASOURCE WHERE datasource_name = " +
                      lc_sql_literal(name) + " AND datasource_version = " +
                      lc_sql_literal(version);
    lc_query q(ctx, h);
    if (!q.open(sql))
        return nullptr;
    int idx[NCOLS];
    // Positions are resolved by name before a row is fetched, so a column missing from the result
    // stops the load with its name in the log.
    for (int i = 0; i < NCOLS; i++) {
        idx[i] = q.column(columns[i]);
        if (idx[i] < 0) {
            LOG_MSG(LOG_ERROR, MOD, "LC_MSG_RETRIEVAL_FAILURE", columns[i]);
            return nullptr;
        }
    }
    // An unknown datasource gets its own message, apart from a query that failed.
    int r = q.first();
    if (r == ZEFDB_NO_ROWS) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_NO_DATA_FOUND", sql);
        return nullptr;
    }
    // first() only reports whether a row is ready; the first next() steps onto it. One row is read
    // and later rows are not looked at.
    if (r != ZEFDB_ROW_READY || !q.next()) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_RETRIEVAL_FAILURE", sql);
        return nullptr;
    }

    // calloc leaves each string pointer null, so the owner can free the record correctly after a
    // failure at any column.
    datasource_owner ds(static_cast<datasource_data *>(std::calloc(1, sizeof(datasource_data))));
    if (!ds) {
        oom_note();
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_MEM_ALLOC_FAILED", "datasource_data");
        return nullptr;
    }
    // Slot 0 is a placeholder that keeps the indexes in line with columns: the id is an integer
    // and is stored separately.
    char **fields[] = {nullptr,
                       &ds->description,
                       &ds->techpack_name,
                       &ds->techpack_version,
                       &ds->technology,
                       &ds->vendor,
                       &ds->input_src_type,
                       &ds->character_set,
                       &ds->event_channel_name,
                       &ds->alarm_channel_name};
    bool ok = true;
    // The loop stops at the first failure, and what was copied until then stays in ds for the
    // owner to free.
    for (int i = 0; i < NCOLS && ok; i++) {
        int rc;
        std::string value;
        if (i == 0) {
            int32_t id = 0;
            rc = q.int32(idx[i], id);
            if (rc == 0)
                ds->datasource_id = id;
        } else {
            rc = q.text(idx[i], value);
            // SQL NULL is passed on as an empty string, so the field stays nullptr just as it does
            // for an empty value.
            if (rc == 0 || rc == ZEFDB_NULL)
                ok = copy_field(rc == 0 ? value : std::string(), fields[i]);
        }
        if (rc < 0) {
            LOG_MSG(LOG_ERROR, MOD, "LC_MSG_COL_VALUE", columns[i]);
            ok = false;
        }
    }
    /* The techpack name and version are never absent. */
    for (char **f : {&ds->techpack_name, &ds->techpack_version}) {
        // copy_field has left nullptr for a NULL or empty value. An allocated "" takes its place,
        // so readers of these two fields need no null check and free_datasource can free them like
        // the others.
        if (ok && !*f && !(*f = zef_strdup(""))) {
            oom_note();
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
            ok = false;
        }
    }
    // Returning without release() lets the owner destroy the partly filled record.
    if (!ok) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_RETRIEVAL_FAILURE", sql);
        return nullptr;
    }
    return ds.release();
}

// The loader builds std::string values, which can throw when memory runs out. oom_guard is given
// nullptr as the result for that case, so callers have one failure value to check.
datasource_data *load_datasource_data(const char *name, const char *version, zefdb_ctx *ctx,
                                      zefdb_handle *h)
{
    return oom_guard(MOD, static_cast<datasource_data *>(nullptr),
                     [&] { return load_datasource_data_unguarded(name, version, ctx, h); });
}

// Takes the address of the caller's pointer so that it can be nulled, which makes a second call do
// nothing. Fields that were never filled are null, and free() ignores those.
void free_datasource(datasource_data **ds)
{
    if (!ds || !*ds)
        return;
    datasource_data *d = *ds;
    for (char *s : {d->description, d->techpack_name, d->techpack_version, d->technology,
                    d->vendor, d->input_src_type, d->character_set, d->event_channel_name,
                    d->alarm_channel_name})
        std::free(s);
    std::free(d);
    *ds = nullptr;
}

/* ---- rulesets ---- */

namespace {

/* The number of rulesets of the datasource, or -1. */
int compute_number_of_rulesets(int datasource_id, zefdb_ctx *ctx, zefdb_handle *h)
{
    char sql[128];
    // The fixed text is 54 characters and an int prints as at most 11, so with the terminator 66
    // of the 128 bytes are needed at most.
    std::snprintf(sql, sizeof sql, "SELECT count(*) from LC_RULESET WHERE datasource_id = %d",
                  datasource_id);
    lc_query q(ctx, h);
    if (!q.open(sql))
        return -1;
    // A count query gives one row even when nothing matches, with the value 0, so having no row
    // here is an error and not an empty result.
    if (q.first() != ZEFDB_ROW_READY || !q.next()) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_RETRIEVAL_ERROR", sql);
        return -1;
    }
    int32_t n = 0;
    if (q.int32(0, n) < 0 || n < 0) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_COL_VALUE", "count(*)");
        return -1;
    }
    return n;
}

} // namespace

static ruleset_list *load_ruleset_data_unguarded(int datasource_id, zefdb_ctx *ctx, zefdb_handle *h)
{
    // The rulesets are read in two queries: this count sizes the array and the second query fills
    // it. Both 0 and -1 end the load. A count of 0 logs nothing here; lc_init_unguarded reports
    // the missing list.
    int n = compute_number_of_rulesets(datasource_id, ctx, h);
    if (n <= 0)
        return nullptr; /* a datasource needs at least one ruleset */

    ruleset_owner list(static_cast<ruleset_list *>(std::calloc(1, sizeof(ruleset_list))));
    // entries is a raw pointer until it is attached to the list below, so the failure branch has
    // to free it by hand while the owner takes care of list.
    ruleset_entry *entries = static_cast<ruleset_entry *>(std::calloc(n, sizeof *entries));
    if (!list || !entries) {
        oom_note();
        LOG_MSG(LOG_ERROR, MOD, "UTIL_MSG_OUT_OF_MEMORY");
        std::free(entries);
        return nullptr;
    }
    // Count and array are attached before any row is read. If a later row fails, free_rulesets can
    // then walk all n entries, where those not reached still have null descriptions from calloc.
    list->count = n;
    list->entries = entries;

    char sql[128];
    std::snprintf(sql, sizeof sql,
                  "SELECT ruleset_id, description from LC_RULESET WHERE datasource_id = %d ",
                  datasource_id);
    lc_query q(ctx, h);
    bool ok = false;
    std::string ids;
    if (q.open(sql)) {
        int id_col = q.column("ruleset_id");
        int desc_col = q.column("description");
        // first() is called only when both columns were found. ZEFDB_FAIL merely gives r a value
        // otherwise, as the next test handles that case before r is looked at.
        int r = id_col < 0 || desc_col < 0 ? ZEFDB_FAIL : q.first();
        if (id_col < 0 || desc_col < 0) {
            LOG_MSG(LOG_ERROR, MOD, "LC_MSG_RETRIEVAL_FAILURE", sql);
        } else if (r == ZEFDB_NO_ROWS) {
            LOG_MSG(LOG_ERROR, MOD, "LC_MSG_NO_DATA_FOUND", sql);
        } else if (r != ZEFDB_ROW_READY) {
            LOG_MSG(LOG_ERROR, MOD, "LC_MSG_RETRIEVAL_FAILURE", sql);
        } else {
            ok = true;
            int i = 0;
            while (ok && q.next()) {
                // More rows can arrive than were counted if the table grew between the two
                // queries. With n = 3 a fourth row is skipped and not written past the array,
                // while the loop still runs to the end of the result so that fetch_failed() below
                // covers all of it.
                if (i >= n)
                    continue; /* rows beyond the counted size are ignored */
                ruleset_entry &e = entries[i++];
                int32_t id = 0;
                std::string desc;
                int rc = q.int32(id_col, id);
                if (rc == 0) {
                    e.ruleset_id = id;
                    ids += std::to_string(id) + ",";
                }
                // The description is read only after the id could be read, so rc alone decides
                // which column the message names.
                int rd = rc < 0 ? -1 : q.text(desc_col, desc);
                if (rc < 0 || rd < 0) {
                    LOG_MSG(LOG_ERROR, MOD, "LC_MSG_COL_VALUE",
                            rc < 0 ? "ruleset_id" : "description");
                    ok = false;
                } else if (rd == 0) {
                    ok = copy_field(desc, &e.description);
                }
            }
            // next() returns false both at the end of the rows and when a fetch breaks off. This
            // check tells them apart, so a list cut short is not taken for a whole one.
            if (ok && q.fetch_failed()) {
                LOG_MSG(LOG_ERROR, MOD, "LC_MSG_RETRIEVAL_FAILURE", sql);
                ok = false;
            }
        }
    }
    if (!ok)
        return nullptr;
    // Each id was added with a comma behind it: ids 4 and 7 give "4,7,", which becomes "4,7". The
    // test is needed because pop_back() must not be called on an empty string.
    if (!ids.empty())
        ids.pop_back();
    LOG_MSG(LOG_INFO, MOD, "LC_RULESETS_LIST", n, ids);
    return list.release();
}

ruleset_list *load_ruleset_data(int datasource_id, zefdb_ctx *ctx, zefdb_handle *h)
{
    return oom_guard(MOD, static_cast<ruleset_list *>(nullptr),
                     [&] { return load_ruleset_data_unguarded(datasource_id, ctx, h); });
}

// Accepts null and partly filled lists, as the ruleset owner calls it on each failure path of the
// loader.
void free_rulesets(ruleset_list *list)
{
    if (!list)
        return;
    // A positive count without an array contradicts itself. It is logged, the entries are not
    // touched, and the list itself is still freed.
    if (!list->entries && list->count > 0)
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_INVALID_RULESET_COUNT", list->count);
    if (list->entries)
        for (int32_t i = 0; i < list->count; i++)
            std::free(list->entries[i].description);
    std::free(list->entries);
    std::free(list);
}

// Returns 1 when the id is in the list, otherwise 0. A missing list counts as not containing the
// id. The scan is linear and needs no particular order of the entries.
int find_ruleset_id(const ruleset_list *list, int id)
{
    if (!list || !list->entries)
        return 0;
    for (int32_t i = 0; i < list->count; i++)
        if (list->entries[i].ruleset_id == id)
            return 1;
    return 0;
}

/* ---- vendor and technology ---- */

namespace {

/*
 * Runs the vendor or technology query and reads the first row's id (refused
 * when 0 or unreadable): 1 read, 0 failed (logged), -1 SQL NULL (no message).
 */
int read_first_id(lc_query &q, const std::string &sql, int32_t *id)
{
    // The query is left standing on the row it read, so a caller can go on to read further columns
    // of that row, as the vendor loader does with column 1.
    if (!q.open(sql))
        return 0;
    int r = q.first();
    if (r != ZEFDB_ROW_READY || !q.next()) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_NO_DATA_FOUND", sql);
        return 0;
    }
    int rc = q.int32(0, *id);
    // NULL has its own result so that each caller decides whether to log it: the vendor loader
    // does, the technology loader stays quiet.
    if (rc == ZEFDB_NULL)
        return -1;
    // Since 0 is refused, a loaded vendor or technology record has a nonzero id.
    if (rc < 0 || *id == 0) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_COL_VALUE", sql);
        return 0;
    }
    return 1;
}

} // namespace

// The datasource row stores the vendor as a name, so the inner select fetches that name and the
// outer one finds its id in jt_vendor. When the datasource has no vendor, the comparison with NULL
// matches no row and the load ends with the "no data found" message.
static vendor_data *load_vendor_data_unguarded(int datasource_id, zefdb_ctx *ctx, zefdb_handle *h)
{
    char sql[200];
    std::snprintf(sql, sizeof sql,
                  "select vendor_id, vendor_name from jt_vendor where vendor_name = (select "
                  "vendor from lc_datasource where datasource_id = %d)",
                  datasource_id);
    lc_query q(ctx, h);
    int32_t id = 0;
    int r = read_first_id(q, sql, &id);
    if (r == -1) /* a NULL id is not a value either */
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_COL_VALUE", sql);
    // Results 0 and -1 have both been logged by now, so this only leaves.
    if (r != 1)
        return nullptr;
    std::string name;
    // Unlike the datasource texts, the name must have a value: a NULL is refused here together
    // with a failed read.
    if (q.text(1, name) != 0) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_COL_VALUE", sql);
        return nullptr;
    }
    vendor_owner v(static_cast<vendor_data *>(std::calloc(1, sizeof(vendor_data))));
    if (!v) {
        oom_note();
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_MEM_ALLOC_FAILED", "vendor_data");
        return nullptr;
    }
    // The id is kept as a number and as text, for example 12 and "12", so that get_vendor_id_str
    // can return a pointer without converting or allocating.
    v->vendor_id = id;
    if (!copy_field(std::to_string(id), &v->vendor_id_text) || !copy_field(name, &v->vendor_name))
        return nullptr;
    return v.release();
}

vendor_data *load_vendor_data(int datasource_id, zefdb_ctx *ctx, zefdb_handle *h)
{
    return oom_guard(MOD, static_cast<vendor_data *>(nullptr),
                     [&] { return load_vendor_data_unguarded(datasource_id, ctx, h); });
}

// Null is accepted, because lc_init_unguarded keeps a context whose vendor could not be loaded and
// lc_tidy passes that null on.
void free_vendor(vendor_data *v)
{
    if (!v)
        return;
    std::free(v->vendor_id_text);
    std::free(v->vendor_name);
    std::free(v);
}

// Works like the vendor loader, with the technology name of the datasource row as the key. A NULL
// id gives nullptr without a message here.
static tech_data *load_tech_data_unguarded(int datasource_id, zefdb_ctx *ctx, zefdb_handle *h)
{
    char sql[200];
    std::snprintf(sql, sizeof sql,
                  "select tech_id from jtd_technology where tech_name = (select technology "
                  "from lc_datasource where datasource_id = %d)",
                  datasource_id);
    lc_query q(ctx, h);
    int32_t id = 0;
    if (read_first_id(q, sql, &id) != 1)
        return nullptr;
    tech_owner t(static_cast<tech_data *>(std::calloc(1, sizeof(tech_data))));
    if (!t) {
        oom_note();
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_MEM_ALLOC_FAILED", "tech_data");
        return nullptr;
    }
    t->tech_id = id;
    if (!copy_field(std::to_string(id), &t->tech_id_text))
        return nullptr;
    return t.release();
}

tech_data *load_tech_data(int datasource_id, zefdb_ctx *ctx, zefdb_handle *h)
{
    return oom_guard(MOD, static_cast<tech_data *>(nullptr),
                     [&] { return load_tech_data_unguarded(datasource_id, ctx, h); });
}

// Accepts null for the same reason as free_vendor: the technology part of a context is optional.
void free_tech(tech_data *t)
{
    if (!t)
        return;
    std::free(t->tech_id_text);
    std::free(t);
}

/* ---- database time and file type ---- */

static int get_current_time_unguarded(time_t *out, zefdb_ctx *ctx, zefdb_handle *h,
                                      std::string *db_text)
{
    // db_text is optional and is therefore not checked here.
    if (!out || !ctx || !h) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return 0;
    }
    // The time comes from the database clock and not from this host. It is fetched as text in a
    // fixed layout, so the result does not depend on the date format set for the session.
    const std::string sql = "Select to_char(SYSDATE,'YYYY-MM-DD HH24:Mi:SS') from DUAL";
    lc_query q(ctx, h);
    if (!q.open(sql))
        return 0;
    if (q.first() != ZEFDB_ROW_READY || !q.next()) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_RETRIEVAL_FAILURE", sql);
        return 0;
    }
    std::string text;
    int rc = q.text(0, text);
    if (rc == ZEFDB_NULL)
        return 0;
    time_t t = 0;
    // The text is parsed only if it could be read, as the test on rc comes first.
    if (rc < 0 || !lc_db_time_to_time_t(text, &t)) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_COL_VALUE", sql);
        return 0;
    }
    *out = t;
    // The text and the time_t stem from the same reading, so the two describe one moment. Neither
    // output is written unless the whole call succeeds.
    if (db_text)
        *db_text = text;
    return 1;
}

int get_current_time(time_t *out, zefdb_ctx *ctx, zefdb_handle *h, std::string *db_text)
{
    return oom_guard(MOD, 0, [&] { return get_current_time_unguarded(out, ctx, h, db_text); });
}

static int32_t load_file_type_id_unguarded(const char *description, zefdb_ctx *ctx, zefdb_handle *h)
{
    const std::string desc = description ? description : "";
    const std::string sql =
        "SELECT file_type_id FROM jt_file_control WHERE file_description = " +
        lc_sql_literal(desc);
    lc_query q(ctx, h);
    int32_t id = 0;
    // Starting at -1 makes a failed open and a missing row end in the same fallback as an
    // unreadable value, since rc changes only once a row has been reached.
    int rc = -1;
    if (q.open(sql)) {
        if (q.first() != ZEFDB_ROW_READY || !q.next())
            LOG_MSG(LOG_ERROR, MOD, "LC_MSG_RETRIEVAL_ERROR", sql);
        else if ((rc = q.int32(0, id)) < 0)
            LOG_MSG(LOG_ERROR, MOD, "LC_MSG_COL_VALUE", sql);
    }
    if (rc < 0) {
        LOG_MSG(LOG_INFO, MOD, "LC_FILE_TYPE_ID", log_quote(desc.c_str()));
        return 0;
    }
    // 0 stands for "no file type id", whether the column was NULL or the lookup failed. The caller
    // cannot tell these apart and carries on in both cases.
    return rc == ZEFDB_NULL ? 0 : id;
}

int32_t load_file_type_id(const char *description, zefdb_ctx *ctx, zefdb_handle *h)
{
    return oom_guard(MOD, static_cast<int32_t>(0),
                     [&] { return load_file_type_id_unguarded(description, ctx, h); });
}

/* ---- the context ---- */

int lc_tidy(lc_context *lc)
{
    // Returns 0 for a null context and 1 after freeing one.
    if (!lc) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_INVALID_FUNCTION_ARGS");
        return 0;
    }
    // context_owner also comes here with a half-built context, whose parts not yet loaded are null
    // from calloc.
    free_relations(lc->relations);
    free_loadmap(lc->loadmap);
    free_block(lc->blocks);
    free_vendor(lc->vendor);
    free_tech(lc->technology);
    free_events(lc->event_keys);
    // The index has its own copies of the names and refers to keys by position, so freeing it
    // after the event keys touches none of their memory.
    free_block_key(lc->block_keys);
    free_datasource(&lc->datasource);
    free_loader_config(lc->loader_config);
    free_rulesets(lc->rulesets);
    free_data_avail_struct(lc->data_avail);
    lc->file_type_id = 0;
    // The caller's own pointer is not cleared, so it must not be used after this, nor any pointer
    // obtained through the accessors.
    std::free(lc);
    return 1;
}

// Builds the parts in order of need, starting with the datasource row, whose id most later queries
// use. Datasource, rulesets, relations, loader configuration, blocks and load map are required and
// end the load when absent. File type id, database time, event keys, vendor, technology and
// data_avail may be missing. The handle first serves the time query and the load map; second is
// used for the other queries and is passed to the load map too.
static lc_context *lc_init_unguarded(zefdb_ctx *ctx, zefdb_handle *first, zefdb_handle *second,
                                     name_and_version_rec *nv, int load_mode)
{
    if (!ctx || !first || !second || !nv) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_INVALID_FUNCTION_ARGS");
        return nullptr;
    }
    /* All or nothing: a reader that ran short of memory fails the whole
     * context, even one whose part is optional (an absent part would look
     * like a configuration without it). */
    const unsigned long oom_before = oom_events();
    // From here each early return frees what has been loaded so far through lc_tidy.
    context_owner lc(static_cast<lc_context *>(std::calloc(1, sizeof(lc_context))));
    if (!lc) {
        oom_note();
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_MEM_ALLOC_FAILED", "lc_context");
        return nullptr;
    }

    lc->datasource = load_datasource_data(nv->name, nv->version, ctx, second);
    if (!lc->datasource) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_LOAD_DATASOURCE_FAILED",
                log_quote(nv->name ? nv->name : ""), log_quote(nv->version ? nv->version : ""));
        return nullptr;
    }
    const int id = lc->datasource->datasource_id;
    // Written back at once, so nv has the new id even if a later part fails and no context is
    // returned.
    nv->datasource_id = id;

    lc->rulesets = load_ruleset_data(id, ctx, second);
    if (!lc->rulesets) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_LOAD_RULESET_FAILED", id);
        return nullptr;
    }
    lc->relations = load_relations_data(ctx, second);
    if (!lc->relations) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_LOAD_RELATIONS_FAILED");
        return nullptr;
    }
    lc->loader_config = load_map_config_data(id, ctx, second);
    if (!lc->loader_config) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_LOAD_MAP_CONFIG_FAILED", id);
        return nullptr;
    }

    /* The file description is "<vendor>_<technology>"; without both there is none. */
    const datasource_data *ds = lc->datasource;
    // Built before the test below so that the log can show what there was: vendor "V1" and
    // technology "T2" give "V1_T2", while a missing technology gives "V1_".
    std::string description = std::string(ds->vendor ? ds->vendor : "") + "_" +
                              (ds->technology ? ds->technology : "");
    if (nonempty(ds->vendor) && nonempty(ds->technology)) {
        lc->file_type_id = load_file_type_id(description.c_str(), ctx, second);
    } else {
        LOG_MSG(LOG_INFO, MOD, "LC_FILE_TYPE_ID", log_quote(description.c_str()));
        lc->file_type_id = 0;
    }

    // Has to exist before the load map is read, because load_loadmap_data is given both the blocks
    // and the relations.
    lc->blocks = init_block();
    if (!lc->blocks) {
        oom_note();
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
        return nullptr;
    }

    /* Only reload requests made after this moment count. */
    time_t now = 0;
    std::string now_text;
    // The time is taken before the load map is read, so a request made while that load is running
    // lies after the bookmark and is still noticed. If the time cannot be read, nv keeps its
    // earlier last_read and the load goes on.
    if (get_current_time(&now, ctx, first, &now_text)) {
        nv->last_read = now;
        lc_set_reread_bookmark(nv, now_text);
    }

    lc->loadmap = load_loadmap_data(id, ctx, first, second, lc->blocks, lc->relations, load_mode);
    if (!lc->loadmap) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_LOAD_LOADMAP_FAILED", id);
        return nullptr;
    }

    // Event keys are loaded only for a datasource with an event channel; without one both key
    // members stay null.
    if (nonempty(ds->event_channel_name)) {
        lc->block_keys = init_block_key();
        if (!lc->block_keys) {
            oom_note();
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
            return nullptr;
        }
        lc->event_keys = load_event_key_data(id, ctx, second, lc->block_keys);
        // Missing event keys are tolerated with a warning. The unfilled index is dropped as well,
        // so block_keys and event_keys are either both set or both null.
        if (!lc->event_keys) {
            LOG_MSG(LOG_WARNING, MOD, "LC_MSG_LOAD_EVENTS_FAILED", id);
            free_block_key(lc->block_keys);
            lc->block_keys = nullptr;
        }
    }

    // Either result may be null without ending the load; vendor_of reports a missing vendor when
    // somebody asks for it.
    lc->vendor = load_vendor_data(id, ctx, second);
    lc->technology = load_tech_data(id, ctx, second);

    lc->data_avail = load_da_data(ctx, second, id);
    if (!lc->data_avail)
        LOG_MSG(LOG_INFO, MOD, "LC_MSG_LOAD_BLOCKNAMES_FAILED", id);
    // The optional loaders return null both for missing data and for lack of memory. Comparing the
    // event count with the one taken at the start separates the two, and on a difference the owner
    // frees the finished parts.
    if (oom_events() != oom_before)
        return nullptr;
    return lc.release();
}

// On success the caller owns the context and frees it with lc_tidy. On failure there is nothing to
// free, though nv may already have a new datasource_id and last_read.
lc_context *lc_init(zefdb_ctx *ctx, zefdb_handle *first, zefdb_handle *second,
                    int /*hierarchy_mode*/, name_and_version_rec *nv,
                    const char * /*naming_reference*/, int load_mode)
{
    return oom_guard(MOD, static_cast<lc_context *>(nullptr),
                     [&] { return lc_init_unguarded(ctx, first, second, nv, load_mode); });
}

/* ---- accessors ---- */

datasource_data *lc_get_datasource_data(lc_context *lc)
{
    // The returned record stays the property of the context, as with the other accessors, and is
    // valid until lc_tidy.
    if (!lc) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_INVALID_FUNCTION_ARGS");
        return nullptr;
    }
    if (!lc->datasource)
        LOG_MSG(LOG_ERROR, MOD, "LC_NO_DATASOURCE_DATA");
    return lc->datasource;
}

// A null result is logged under a different message depending on whether the context or only its
// ruleset list is missing.
ruleset_list *lc_get_ruleset_data(lc_context *lc)
{
    if (!lc) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_INVALID_FUNCTION_ARGS");
        return nullptr;
    }
    if (!lc->rulesets)
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_SHM_NO_RULESET_DATA");
    return lc->rulesets;
}

// A missing configuration is treated like a bad argument, since lc_init never returns a context
// without one.
loader_config *lc_get_loader_config_data(lc_context *lc)
{
    if (!lc || !lc->loader_config) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_INVALID_FUNCTION_ARGS");
        return nullptr;
    }
    return lc->loader_config;
}

namespace {

// Shared by the three vendor getters, so a missing context or vendor is logged in one place. The
// message carries the datasource id, or 0 if there is no datasource record.
const vendor_data *vendor_of(const lc_context *lc)
{
    if (!lc) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_INVALID_FUNCTION_ARGS");
        return nullptr;
    }
    if (!lc->vendor)
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_NO_VENDOR_DATA",
                lc->datasource ? lc->datasource->datasource_id : 0);
    return lc->vendor;
}

} // namespace

const char *get_vendor_name(const lc_context *lc)
{
    const vendor_data *v = vendor_of(lc);
    return v ? v->vendor_name : nullptr;
}

// -1 means that no vendor is available. It is the getter's own marker, whereas the two text
// getters return nullptr.
int get_vendor_id(const lc_context *lc)
{
    const vendor_data *v = vendor_of(lc);
    return v ? v->vendor_id : -1;
}

// The text was made when the vendor was loaded and lives as long as the context, so the caller
// must not free it.
const char *get_vendor_id_str(const lc_context *lc)
{
    const vendor_data *v = vendor_of(lc);
    return v ? v->vendor_id_text : nullptr;
}
