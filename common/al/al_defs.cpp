/*
 * Alarm definitions: every enabled definition row of the datasource read in
 * one statement, rows of one (object, alarm) forming a group in ascending
 * sequence, the groups indexed by object name and by alarm id. One bad row
 * fails the whole load; no partial set is kept.
 */
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "al_row_reader.h"
#include "alarms.h"
#include "lc_context.h"
#include "log.h"
#include "log_tags.h"

// Loads a datasource's alarm definitions into an lc_context and answers lookups on them by object
// name or alarm id. al_init hangs an empty row array and two indexes on the context,
// load_alarm_def_data fills them, and al_tidy_lc frees them. The indexes hold no rows, only groups
// given as a first position and a count in the shared row array, which al_def_row turns into a
// row. Each index also carries one cursor, set by a first-lookup and advanced by a next-lookup, so
// searches on the same index share state.
static const char *const DEFS_SELECT =
    "SELECT lad.ruleset_id, lad.alarm_id, enabled, lower(object_name) object_name, scope, "
    "validity, stability, req_stability_data, lower(al_key) al_key, al_key_class, al_name,  "
    "al_type, cause, usetrend, reportpred, domain_name, report_id, sequence, severity, "
    "al_expression, al_value, al_text FROM lc_alarm_definitions lad, lc_alarm_severity las, "
    "lc_ruleset r  WHERE lad.ruleset_id = las.ruleset_id AND lad.alarm_id = las.alarm_id AND "
    "r.datasource_id = %d AND lad.ruleset_id = r.ruleset_id AND (lad.enabled = 'T' OR "
    "lad.enabled = 't') ORDER BY lad.object_name, lad.alarm_id, las.sequence ";

// Same order as the enum def_col, whose values index this array and the position array in
// load_rows. A column added or moved must change in the query, here, in the enum and in
// DEF_COLUMN_COUNT together.
static const char *const DEF_COLUMNS[] = {
    "ruleset_id", "alarm_id", "enabled", "object_name", "scope", "validity", "stability",
    "req_stability_data", "al_key", "al_key_class", "al_name", "al_type", "cause", "usetrend",
    "reportpred", "domain_name", "report_id", "sequence", "severity", "al_expression",
    "al_value", "al_text"};
const int DEF_COLUMN_COUNT = 22;

enum def_col { C_RULESET, C_ALARM, C_ENABLED, C_OBJECT, C_SCOPE, C_VALIDITY, C_STABILITY,
               C_REQ, C_KEY, C_KEY_CLASS, C_NAME, C_TYPE, C_CAUSE, C_USETREND, C_REPORTPRED,
               C_DOMAIN, C_REPORT_ID, C_SEQUENCE, C_SEVERITY, C_EXPRESSION, C_VALUE, C_TEXT };

// Returns 1 with an empty, not yet searchable set on lc, or 0 when lc is null or memory runs out.
// It may be called again on a context that already holds a set, which is then replaced.
int al_init(lc_context *lc)
{
    LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_START_AL_INIT");
    if (!lc) {
        LOG_MSG(LOG_ERROR, TAG_LC, "LC_MSG_INVALID_FUNCTION_ARGS");
        return 0;
    }
    try {
        // All three objects are allocated before the old set is freed, so running out of memory
        // leaves the context as it was, and the unique_ptrs release whatever was already made.
        std::unique_ptr<alarm_def_array> defs(new alarm_def_array);
        std::unique_ptr<alarm_ht> by_object(new alarm_ht);
        std::unique_ptr<alarm_ht> by_id(new alarm_ht);
        al_tidy_lc(lc);
        lc->alarm_defs = defs.release();
        lc->alarm_by_object = by_object.release();
        lc->alarm_by_id = by_id.release();
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_ERROR, TAG_LC, "UTIL_MSG_OUT_OF_MEMORY");
        LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_FALSE_AL_INIT");
        return 0;
    }
    LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_TRUE_AL_INIT");
    return 1;
}

// The array owns its rows through plain pointers, so they are deleted one by one. The clear
// afterwards lets the array be filled again or freed later without deleting a row twice.
static void free_rows(std::vector<alarm_def_rec *> &rows)
{
    for (alarm_def_rec *r : rows)
        delete r;
    rows.clear();
}

// Takes ownership of all three parts. If one is null it still frees the others, but logs an error
// and returns 0, so 0 here does not mean that nothing was freed.
int al_tidy(alarm_def_array *defs, alarm_ht *by_object, alarm_ht *by_id)
{
    LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_START_AL_TIDY");
    if (!defs || !by_object || !by_id) {
        LOG_MSG(LOG_ERROR, TAG_AL, "GEN_MSG_PARAMETER_ERR");
        LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_FALSE_AL_TIDY");
        delete by_object;
        delete by_id;
        if (defs)
            free_rows(defs->rows);
        delete defs;
        return 0;
    }
    free_rows(defs->rows);
    delete defs;
    delete by_object;
    delete by_id;
    LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_TRUE_AL_TIDY");
    return 1;
}

// Returns 0 without logging when there is nothing to free, which is the normal case on the first
// al_init.
int al_tidy_lc(lc_context *lc)
{
    if (!lc || (!lc->alarm_defs && !lc->alarm_by_object && !lc->alarm_by_id))
        return 0;
    int r = al_tidy(lc->alarm_defs, lc->alarm_by_object, lc->alarm_by_id);
    // Cleared because al_tidy has deleted the objects; a second call then takes the early return
    // instead of freeing them again.
    lc->alarm_defs = nullptr;
    lc->alarm_by_object = nullptr;
    lc->alarm_by_id = nullptr;
    return r;
}

/* 't'/'T' first: 1; anything else 0. */
static unsigned char flag_of(const std::string &text)
{
    return !text.empty() && (text[0] == 't' || text[0] == 'T') ? 1 : 0;
}

/* Reads one definition row: false (logged) on a bad column. */
static bool read_def_row(zefdb_ctx *db, zefdb_row_desc *row, const int *pos, alarm_def_rec *d)
{
    // One table row per text column: its def_col, the longest text accepted, the target, and
    // whether a database null is allowed. The three flags go to local strings first and are
    // converted after the loop.
    struct text_col { int col; size_t max; std::string *field; bool optional; };
    std::string enabled, usetrend, reportpred;
    const text_col texts[] = {
        {C_ENABLED, 1, &enabled, false},          {C_OBJECT, 254, &d->object_name, false},
        {C_SCOPE, 1024, &d->scope, true},          {C_KEY, 1024, &d->al_key, false},
        {C_KEY_CLASS, 255, &d->al_key_class, false}, {C_NAME, 255, &d->al_name, false},
        {C_TYPE, 255, &d->al_type, false},         {C_CAUSE, 255, &d->cause, false},
        {C_USETREND, 1, &usetrend, false},         {C_REPORTPRED, 1, &reportpred, false},
        {C_DOMAIN, 255, &d->domain_name, false},   {C_SEVERITY, 255, &d->severity, false},
        {C_EXPRESSION, 1024, &d->al_expression, false}, {C_VALUE, 1024, &d->al_value, false},
        {C_TEXT, 255, &d->al_text, false}};
    for (const text_col &t : texts) {
        // The reader's result decides the outcome: -1 is a failed read, 2 a text over the limit, 1
        // a null. The optional mark excuses only the null; an overlong scope still refuses the
        // row.
        int r = al_read_text(db, row, pos[t.col], t.max, t.field);
        if (r == -1) {
            LOG_MSG(LOG_ERROR, TAG_AL, "AL_MSG_COL_VALUE", pos[t.col]);
            return false;
        }
        if (r == 2) {
            LOG_MSG(LOG_ERROR, TAG_LC, "LC_MSG_LENGTH_EXCEEDED", DEF_COLUMNS[t.col], (int)t.max);
            return false;
        }
        if (r == 1 && !t.optional) {
            LOG_MSG(LOG_ERROR, TAG_AL, "LC_MSG_NULL_VALUE_FOUND", DEF_COLUMNS[t.col]);
            return false;
        }
    }
    // Covers an empty scope text as well as a null one, so a loaded row always has a scope.
    if (d->scope.empty())
        d->scope = "FIELD_NO_VALIDATION";
    d->enabled = flag_of(enabled);
    d->usetrend = flag_of(usetrend);
    d->reportpred = flag_of(reportpred);

    struct int_col { int col; int32_t *field; bool optional; };
    const int_col ints[] = {{C_RULESET, &d->ruleset_id, false}, {C_ALARM, &d->alarm_id, false},
                            {C_VALIDITY, &d->validity, false}, {C_STABILITY, &d->stability, false},
                            {C_REQ, &d->req_stability_data, false},
                            {C_REPORT_ID, &d->report_id, true}, {C_SEQUENCE, &d->sequence, false}};
    for (const int_col &c : ints) {
        int r = al_read_int(db, row, pos[c.col], c.field);
        if (r == -1) {
            LOG_MSG(LOG_ERROR, TAG_AL, "LC_MSG_COL_VALUE_TYPE", DEF_COLUMNS[c.col]);
            return false;
        }
        // Only report_id may be null and then becomes 0; a null in another number column refuses
        // the row.
        if (r == 1) {
            if (!c.optional) {
                LOG_MSG(LOG_ERROR, TAG_AL, "LC_MSG_NULL_VALUE_FOUND", DEF_COLUMNS[c.col]);
                return false;
            }
            *c.field = 0;
        }
    }
    /* Validity: a negative value is no window either, so it takes the cap too. */
    if (static_cast<uint32_t>(d->validity) > static_cast<uint32_t>(AL_MAX_PERIOD)) {
        // An oversized period is a warning, not a bad row: the value is cut to the cap and the
        // load goes on. The unsigned comparison turns -1 into 4294967295, which is why negatives
        // land here.
        LOG_MSG(LOG_WARNING, TAG_AL, "AL_MSG_VAL_TOO_BIG", d->validity, AL_MAX_PERIOD);
        d->validity = AL_MAX_PERIOD;
    }
    if (d->stability > AL_MAX_PERIOD) {
        LOG_MSG(LOG_WARNING, TAG_AL, "AL_MSG_STAB_TOO_BIG", d->stability, AL_MAX_PERIOD);
        d->stability = AL_MAX_PERIOD;
    }
    return true;
}

/* Enters a closed group into both indexes. */
static void close_group(alarm_ht *by_object, alarm_ht *by_id, const std::string &object,
                        int32_t alarm_id, int32_t first, int32_t count)
{
    // The same group is stored twice, once per index, with a different name. Example: object
    // "cell" has alarm 5 with three rows and alarm 8 with two. The groups are first 0, count 3 and
    // first 3, count 2; "cell" lists both, while "5" and "8" list one each.
    alarm_ht_rec g;
    g.name = object;
    g.first = first;
    g.count = count;
    by_object->recs.push_back(g);
    // The table keeps positions in recs rather than pointers, so entries stay right while recs
    // grows.
    by_object->table[object].push_back(static_cast<int32_t>(by_object->recs.size() - 1));
    LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_ADDING_TO_HASHTABLE", log_quote(object.c_str()), first, count);
    // Alarm ids are keyed as plain decimal text, so alarm 42 is found under "42" and a caller must
    // pass it in that form.
    g.name = std::to_string(alarm_id);
    by_id->recs.push_back(g);
    by_id->table[g.name].push_back(static_cast<int32_t>(by_id->recs.size() - 1));
    LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_ADDING_TO_ID_HASHTABLE", g.name, first, count);
}

// The cursor points at a list inside the table, so it has to be reset together with it. With
// has_table false, lookups return null until a load sets it again.
static void clear_index(alarm_ht *ix)
{
    ix->recs.clear();
    ix->table.clear();
    ix->has_table = false;
    ix->cursor_list = nullptr;
    ix->cursor_pos = 0;
}

/* The definition rows of the datasource into lc, grouped and indexed: true, or false (logged). */
static bool load_rows(int datasource_id, zefdb_ctx *db, zefdb_handle *conn, lc_context *lc)
{
    alarm_def_array *defs = lc->alarm_defs;
    // The query template is far shorter than the buffer and its one argument is an int, so the
    // text is not cut.
    char sql[2048];
    std::snprintf(sql, sizeof sql, DEFS_SELECT, datasource_id);
    if (zefdb_exec(db, conn, sql) != ZEFDB_OK) {
        LOG_MSG(LOG_ERROR, TAG_LC, "LC_MSG_QUERY_EXEC_ERROR", sql);
        return false;
    }
    int first = zefdb_get_result(db, conn);
    // A datasource without definitions is logged but counts as a successful load: the set stays
    // empty and has_table stays false.
    if (first == ZEFDB_NO_ROWS) {
        LOG_MSG(LOG_ERROR, TAG_LC, "LC_MSG_NO_DATA_FOUND", sql);
        return true;
    }
    if (first != ZEFDB_ROW_READY) {
        LOG_MSG(LOG_ERROR, TAG_LC, "LC_MSG_QUERY_EXEC_ERROR", sql);
        return false;
    }
    zefdb_row_desc *desc = zefdb_get_row_desc_without_row(db, conn);
    if (!desc) {
        LOG_MSG(LOG_ERROR, TAG_LC, "LC_MSG_NULL_ROWDESC", sql);
        return false;
    }
    if (zefdb_column_count(db, desc) != DEF_COLUMN_COUNT) {
        LOG_MSG(LOG_ERROR, TAG_LC, "LC_MSG_INVALID_NUMBER_COLS", zefdb_column_count(db, desc),
                DEF_COLUMN_COUNT);
        return false;
    }
    int pos[DEF_COLUMN_COUNT];
    // Positions are resolved by name once, before the first row, so reading does not depend on the
    // column order of the result and a missing column fails the load early.
    for (int i = 0; i < DEF_COLUMN_COUNT; i++) {
        pos[i] = zefdb_column_id(db, desc, DEF_COLUMNS[i]);
        if (pos[i] < 0) {
            LOG_MSG(LOG_ERROR, TAG_LC, "LC_MSG_RETRIEVAL_FAILURE", DEF_COLUMNS[i]);
            return false;
        }
    }
    // Set only once the result has proved readable; from here a lookup that misses means an
    // unknown key rather than an absent index.
    lc->alarm_by_object->has_table = true;
    lc->alarm_by_id->has_table = true;
    std::string group_object;
    int32_t group_alarm = 0;
    int32_t group_first = 0;
    bool in_group = false;
    while (zefdb_row_desc *row = zefdb_next_row(db, conn)) {
        std::unique_ptr<alarm_def_rec> d(new alarm_def_rec);
        if (!read_def_row(db, row, pos, d.get())) {
            LOG_MSG(LOG_ERROR, TAG_LC, "AL_MSG_DEF_ROW_REFUSED", d->alarm_id,
                    log_quote(d->object_name.c_str()));
            return false;
        }
        // A group ends when object or alarm differs from the previous row, which relies on the
        // query's ordering. The new row is not yet in the array, so its size is one past the old
        // group's last row: first 3 and size 5 give count 2.
        if (in_group && (d->object_name != group_object || d->alarm_id != group_alarm)) {
            close_group(lc->alarm_by_object, lc->alarm_by_id, group_object, group_alarm,
                        group_first, static_cast<int32_t>(defs->rows.size()) - group_first);
            in_group = false;
        }
        if (!in_group) {
            group_object = d->object_name;
            group_alarm = d->alarm_id;
            group_first = static_cast<int32_t>(defs->rows.size());
            in_group = true;
        }
        defs->rows.push_back(d.release());
    }
    // The row loop ends the same way at the end of the data and on a broken fetch. Without this
    // check a partial result would pass as a complete set.
    if (zefdb_fetch_failed(db, conn)) {
        LOG_MSG(LOG_ERROR, TAG_LC, "LC_MSG_RETRIEVAL_FAILURE", sql);
        return false;
    }
    // The last group has no following row to close it. If no row was read, in_group is false and
    // nothing is entered.
    if (in_group)
        close_group(lc->alarm_by_object, lc->alarm_by_id, group_object, group_alarm, group_first,
                    static_cast<int32_t>(defs->rows.size()) - group_first);
    // al_def_row checks against count, not the array size, so rows become reachable only after the
    // whole load has succeeded.
    defs->count = static_cast<int32_t>(defs->rows.size());
    return true;
}

// Needs al_init first. Returns 1 on success, including an empty result, and 0 on failure.
int load_alarm_def_data(int datasource_id, zefdb_ctx *db, zefdb_handle *conn, lc_context *lc)
{
    LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_START_LOAD_ALM_DATA");
    if (!lc || !lc->alarm_defs || !lc->alarm_by_object || !lc->alarm_by_id) {
        LOG_MSG(LOG_ERROR, TAG_AL, "AL_MSG_FAILED_ALLOC_ALM_DEF_MEM");
        LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_END_LOAD_ALM_DATA");
        return 0;
    }
    // The old set is dropped before the query runs, so a failed reload leaves an empty set, not
    // the previous one. Row and group pointers handed out earlier are invalid from here on.
    free_rows(lc->alarm_defs->rows);
    lc->alarm_defs->count = 0;
    lc->alarm_defs->datasource_id = datasource_id;
    clear_index(lc->alarm_by_object);
    clear_index(lc->alarm_by_id);
    bool loaded = false;
    try {
        loaded = load_rows(datasource_id, db, conn, lc);
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_ERROR, TAG_LC, "LC_MSG_MEM_ALLOC_FAILED", "the alarm definitions");
        loaded = false;
    }
    if (!loaded) {
        LOG_MSG(LOG_ERROR, TAG_LC, "LC_MSG_RETRIEVAL_FAILURE", "lc_alarm_definitions");
        // Rows read before the failure may already be grouped, so the array and both indexes are
        // emptied together; otherwise groups would refer to deleted rows.
        free_rows(lc->alarm_defs->rows);
        lc->alarm_defs->count = 0;
        clear_index(lc->alarm_by_object);
        clear_index(lc->alarm_by_id);
    }
    LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_END_LOAD_ALM_DATA");
    return loaded ? 1 : 0;
}

/* ------------------------------------------------------------- lookups */

static alarm_ht_rec *find_first(alarm_ht *ix, const char *key, bool quiet)
{
    // With quiet set, a missing index is not logged and an unknown key is logged only at debug
    // level. A null key is an error either way.
    if (!ix || !ix->has_table) {
        if (!quiet)
            LOG_MSG(LOG_ERROR, TAG_LC, "GEN_MSG_INVALID_FUNC_ARGS");
        return nullptr;
    }
    if (!key) {
        LOG_MSG(LOG_ERROR, TAG_LC, "LC_MSG_INVALID_FUNCTION_ARGS");
        return nullptr;
    }
    auto it = ix->table.find(key);
    // Reset before the result is checked, so after a miss find_next returns null instead of
    // continuing an earlier search.
    ix->cursor_list = nullptr;
    ix->cursor_pos = 0;
    if (it == ix->table.end()) {
        if (quiet)
            LOG_MSG(LOG_DEBUG, TAG_LC, "LC_MSG_HASHTABLE_SEARCH", log_quote(key));
        else
            LOG_MSG(LOG_ERROR, TAG_LC, "LC_MSG_HASHTABLE_SEARCH_FAILED", log_quote(key), static_cast<int>(std::strlen(key)));
        return nullptr;
    }
    // The first entry is returned now, so the cursor starts at 1. A list is created only when a
    // group is put into it, so entry 0 exists.
    ix->cursor_list = &it->second;
    ix->cursor_pos = 1;
    return &ix->recs[static_cast<size_t>(it->second[0])];
}

// Continues the list of the last find_first on this index; the key is only checked for null and
// logged, not looked up. Another first-lookup on the same index in the middle of a walk therefore
// redirects it, while the other index has its own cursor.
static alarm_ht_rec *find_next(alarm_ht *ix, const char *key)
{
    if (!ix || !ix->has_table || !key)
        return nullptr;
    if (!ix->cursor_list) {
        LOG_MSG(LOG_ERROR, TAG_LC, "LC_MSG_BLOCK_METADATA_ERROR", log_quote(key));
        return nullptr;
    }
    if (ix->cursor_pos >= ix->cursor_list->size())
        return nullptr;
    return &ix->recs[static_cast<size_t>((*ix->cursor_list)[ix->cursor_pos++])];
}

// The quiet variant, for callers to whom an object without alarms is normal. Object names are
// indexed in lower case, as the query returns them.
alarm_ht_rec *al_find_first(lc_context *lc, const char *object_name)
{
    return lc ? find_first(lc->alarm_by_object, object_name, true) : nullptr;
}
alarm_ht_rec *al_find_next(lc_context *lc, const char *object_name)
{
    return lc ? find_next(lc->alarm_by_object, object_name) : nullptr;
}
// Same search as al_find_first, but a miss is logged as an error. It moves the same cursor, so it
// also restarts a walk in progress.
alarm_ht_rec *al_find_alarm(lc_context *lc, const char *object_name)
{
    return lc ? find_first(lc->alarm_by_object, object_name, false) : nullptr;
}
alarm_ht_rec *al_id_find_alarm(lc_context *lc, const char *alarm_id)
{
    return lc ? find_first(lc->alarm_by_id, alarm_id, false) : nullptr;
}
alarm_ht_rec *al_id_find_first(lc_context *lc, const char *alarm_id)
{
    return lc ? find_first(lc->alarm_by_id, alarm_id, false) : nullptr;
}
alarm_ht_rec *al_id_find_next(lc_context *lc, const char *alarm_id)
{
    return lc ? find_next(lc->alarm_by_id, alarm_id) : nullptr;
}

// Takes a position in the whole row array, not within a group: for a group, pass first up to first
// + count - 1. The row stays owned by the set; a position out of range gives null.
alarm_def_rec *al_def_row(lc_context *lc, int32_t i)
{
    if (!lc || !lc->alarm_defs || i < 0 || i >= lc->alarm_defs->count)
        return nullptr;
    return lc->alarm_defs->rows[static_cast<size_t>(i)];
}
