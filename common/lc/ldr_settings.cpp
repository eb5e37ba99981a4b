/*
 * Loader settings and data-availability settings: two small readers of the
 * configuration load. The loader settings (input directory, time zone, error
 * actions) are required; the data-availability settings (blocks, dictionary
 * tables of the load map, reporting intervals) are optional.
 */
#include "ldr_settings.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "lc_query.h"
#include "log.h"

namespace {

// Builds two heap records for one datasource from query rows, each handed to the caller complete
// or not at all. The loader settings come from the first row of one query, and their action text
// is split into two numbers that fall back to 0. The data-availability record comes from three
// queries run in turn, whose rows gather in vectors and move into malloc'd arrays once all three
// have succeeded. Until release, an owner frees the unfinished record on every early return or
// exception. The caller then frees it with the matching free function.
const size_t MAX_NAME_LENGTH = 128;

/* A whole decimal integer, blanks around it allowed. */
bool strict_int(const std::string &text, int *out)
{
    // Only spaces and tabs are trimmed: " 12 " gives b = 1, e = 2 and the text "12". A text of
    // blanks alone has no first character and is refused.
    size_t b = text.find_first_not_of(" \t");
    size_t e = text.find_last_not_of(" \t");
    if (b == std::string::npos)
        return false;
    std::string t = text.substr(b, e - b + 1);
    // strtol reports overflow only through errno and does not reset it on success, so a stale
    // ERANGE would reject a good number.
    errno = 0;
    char *end = nullptr;
    long v = strtol(t.c_str(), &end, 10);
    // The whole text must be consumed, so "12x" fails. The INT limits matter where long is wider
    // than int: 2147483648 fits such a long but is refused here. The test of t[0] shuts out other
    // white space, such as a newline, which strtol would skip by itself.
    if (end == t.c_str() || *end || errno == ERANGE || v < INT_MIN || v > INT_MAX ||
        !(isdigit((unsigned char)t[0]) || ((t[0] == '-' || t[0] == '+') && t.size() > 1)))
        return false;
    *out = (int)v;
    return true;
}

/*
 * Runs one statement of a reader with a select list of want_cols items and
 * fetches its first row: 1 rows follow, 0 no rows, -1 failure (logged).
 */
int start_query(lc_query &q, const std::string &sql, int want_cols)
{
    if (!q.open(sql))
        return -1;
    int n = q.column_count();
    // Readers that take items by position rely on this count: after it, items 0 to want_cols - 1
    // exist.
    if (n != want_cols) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_INVALID_NUMBER_COLS", n, want_cols);
        return -1;
    }
    int r = q.first();
    if (r == ZEFDB_ROW_READY)
        return 1;
    if (r == ZEFDB_NO_ROWS)
        return 0;
    LOG_MSG(LOG_ERROR, MOD, "LC_MSG_RETRIEVAL_FAILURE", log_quote(sql.c_str()));
    return -1;
}

/* After the last row: false (logged) when a fetch failed rather than the rows ended. */
bool rows_complete(const lc_query &q)
{
    // next() answers false both at the end of the rows and on a failed fetch. Without this check a
    // list cut short would pass for a complete one.
    if (!q.fetch_failed())
        return true;
    LOG_MSG(LOG_ERROR, MOD, "LC_MSG_RETRIEVAL_FAILURE", log_quote(q.sql().c_str()));
    return false;
}

/* A 32-bit integer, 0 for SQL NULL: false (logged) when not readable. */
bool read_number(const lc_query &q, int col, const char *column, int *out)
{
    int32_t v = 0;
    int rc = q.int32(col, v);
    if (rc < 0) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_COL_VALUE", column);
        return false;
    }
    *out = rc == 0 ? v : 0;
    return true;
}

/* A heap copy of a setting: nullptr (logged) when short of memory. */
char *heap_copy(const std::string &s)
{
    char *p = zef_strdup(s);
    if (!p) {
        oom_note();
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
    }
    return p;
}

/* Hands a vector's contents to a malloc'd array (NULL for none). */
template <typename T>
bool to_array(std::vector<T> &v, T **out, int *count)
{
    *out = nullptr;
    *count = 0;
    // An empty list leaves NULL and a count of 0 and counts as success, so malloc is never asked
    // for zero bytes, where it may return NULL.
    if (v.empty())
        return true;
    T *a = static_cast<T *>(malloc(v.size() * sizeof(T)));
    if (!a) {
        oom_note();
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_ELASTIC_CONVERT");
        return false;
    }
    // A bytewise copy also copies the name pointers inside the elements, so for a moment both the
    // vector and the array refer to the same strings.
    memcpy(a, v.data(), v.size() * sizeof(T));
    *out = a;
    *count = (int)v.size();
    // Clearing ends the vector's claim on the names. Otherwise the destructor of DaLists would
    // free strings that now belong to the array.
    v.clear();
    return true;
}

} // namespace

using config_owner = lc_owner<loader_config, free_loader_config>;
using da_owner = lc_owner<data_avail_struct, free_data_avail_struct>;

// Splits "error,loader" at the first comma. "2,5" gives 2 and 5; "2" gives 2 and 0 with a warning;
// "x,3" gives 0 with a warning and 3. In "1,2,3" the second part is "2,3", which is no number, so
// the loader action becomes 0. A null or empty text sets both to 0 without any warning.
void ldr_parse_action_text(const char *text, int *error_action, int *loader_action)
{
    *error_action = 0;
    *loader_action = 0;
    if (!text || !*text)
        return;
    std::string all = text;
    size_t comma = all.find(',');
    // Without a comma, comma is npos and substr takes the whole text, so a lone number is still
    // read as the error action.
    std::string first = all.substr(0, comma);
    if (!strict_int(first, error_action)) {
        *error_action = 0;
        LOG_MSG(LOG_WARNING, MOD, "LC_INVALID_VALIDATION_NUMBER_2", log_quote(first.c_str()),
                "REJECT FILE");
    }
    std::string rest = comma == std::string::npos ? "" : all.substr(comma + 1);
    if (rest.empty()) {
        LOG_MSG(LOG_WARNING, MOD, "LC_LOADER_ACTION_NOT_SET_1", "REJECT FILE");
    } else if (!strict_int(rest, loader_action)) {
        *loader_action = 0;
        LOG_MSG(LOG_WARNING, MOD, "LC_INVALID_LOADER_NUMBER_2", log_quote(rest.c_str()),
                "REJECT FILE");
    }
}

// Accepts a partly filled record: the fields start as NULL from calloc, and free ignores NULL.
void free_loader_config(loader_config *config)
{
    if (!config)
        return;
    free(config->dir_path);
    free(config->timezone);
    free(config);
}

static loader_config *load_map_config_data_unguarded(int datasource_id, zefdb_ctx *db,
                                                     zefdb_handle *conn)
{
    // The zeroed memory supplies the defaults: a column that is NULL or empty leaves its pointer
    // NULL, or both actions at 0.
    config_owner cfg(static_cast<loader_config *>(calloc(1, sizeof(loader_config))));
    if (!cfg) {
        oom_note();
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_MEM_ALLOC_FAILED", "loader_config");
        return nullptr;
    }
    lc_query q(db, conn);
    const std::string sql = "SELECT timezone, dir_path, error_action_type FROM lc_loader_config "
                            "WHERE datasource_id = " + std::to_string(datasource_id) + " ";
    if (!q.open(sql))
        return nullptr;
    // The columns are looked up before the first fetch, so a missing one is reported even when the
    // table has no row for the datasource.
    int c_tz = q.column("timezone");
    int c_dir = q.column("dir_path");
    int c_act = q.column("error_action_type");
    if (c_tz < 0 || c_dir < 0 || c_act < 0) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_RETRIEVAL_FAILURE", log_quote(sql.c_str()));
        return nullptr;
    }
    int r = q.first();
    // next() must follow first() to make the first row current. Only that row is used; further
    // rows for the datasource are ignored. When there is no row, two messages are logged: the
    // specific one and the general failure.
    if (r != ZEFDB_ROW_READY || !q.next()) {
        if (r == ZEFDB_NO_ROWS)
            LOG_MSG(LOG_ERROR, MOD, "LC_MSG_NO_DATA_FOUND", log_quote(sql.c_str()));
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_RETRIEVAL_FAILURE", log_quote(sql.c_str()));
        return nullptr;
    }
    /* 0 value, 1 SQL NULL or empty, -1 not readable */
    auto read_text = [&q](int col, std::string *out) {
        int rc = q.text(col, *out);
        return rc < 0 ? -1 : rc == ZEFDB_NULL || out->empty() ? 1 : 0;
    };
    std::string tz, dir, action;
    int rc_tz = read_text(c_tz, &tz);
    int rc_dir = read_text(c_dir, &dir);
    int rc_act = read_text(c_act, &action);
    // Names the first unreadable column in the order timezone, dir_path, error_action_type. SQL
    // NULL and empty values give 1, not -1, and so are no failure here.
    const char *bad = rc_tz < 0 ? "timezone" : rc_dir < 0 ? "dir_path" : rc_act < 0 ? "error_action_type" : nullptr;
    if (bad) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_COL_VALUE", bad);
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_RETRIEVAL_FAILURE", bad);
        return nullptr;
    }
    if (rc_tz == 0 && !(cfg->timezone = heap_copy(tz)))
        return nullptr;
    if (rc_dir == 0) {
        // back() needs a non-empty string, which rc_dir == 0 guarantees. The stored path always
        // ends in a slash: "/data/in" becomes "/data/in/", while "/data/in/" stays as it is.
        if (dir.back() != '/')
            dir += '/';
        if (!(cfg->dir_path = heap_copy(dir)))
            return nullptr;
    }
    if (rc_act == 0)
        ldr_parse_action_text(action.c_str(), &cfg->error_action, &cfg->loader_action);
    return cfg.release();
}

loader_config *load_map_config_data(int datasource_id, zefdb_ctx *db, zefdb_handle *conn)
{
    return oom_guard(MOD, static_cast<loader_config *>(nullptr),
                     [&] { return load_map_config_data_unguarded(datasource_id, db, conn); });
}

// Also frees a record whose conversion stopped halfway. to_array sets a count only together with
// its array, so a list not yet converted has count 0 and its loop never touches the NULL pointer.
void free_data_avail_struct(data_avail_struct *da)
{
    if (!da)
        return;
    for (int i = 0; i < da->block_count; i++)
        free(da->blocks[i].block_name);
    for (int i = 0; i < da->table_count; i++)
        free(da->tables[i].table_name);
    free(da->blocks);
    free(da->tables);
    free(da->intervals);
    free(da);
}

namespace {

/* The three lists while they are read; the names are owned until handed over. */
struct DaLists {
    std::vector<blockname_rec> blocks;
    std::vector<tablename_rec> tables;
    std::vector<intervalname_rec> intervals;
    ~DaLists()
    {
        // Frees only names still held by the lists. After a successful to_array the vector is
        // empty and nothing is freed twice; intervals hold no heap data.
        for (auto &b : blocks)
            free(b.block_name);
        for (auto &t : tables)
            free(t.table_name);
    }
};

bool read_blocks(zefdb_ctx *db, zefdb_handle *conn, int datasource_id, DaLists &l)
{
    lc_query q(db, conn);
    const std::string sql = "SELECT tab1.block_id , tab1.block_name from da_blocknames tab1, "
                            "da_blockname_config tab2 where tab1.block_id = tab2.block_id   and "
                            "tab2.lc_datasource_id = " + std::to_string(datasource_id);
    int r = start_query(q, sql, 2);
    if (r < 0)
        return false;
    // A datasource without configured blocks is valid: the list stays empty and loading goes on
    // with the tables.
    if (r == 0) {
        LOG_MSG(LOG_INFO, MOD, "LC_MSG_NO_DATA_FOUND", log_quote(sql.c_str()));
        return true;
    }
    int c_id = q.column("BLOCK_ID");
    int c_name = q.column("BLOCK_NAME");
    if (c_id < 0 || c_name < 0) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_RETRIEVAL_FAILURE", log_quote(sql.c_str()));
        return false;
    }
    while (q.next()) {
        l.blocks.push_back(blockname_rec{0, nullptr}); /* l owns the name from the start */
        // The reference holds only until the next push_back, which may move the elements, so it is
        // taken afresh for each row.
        blockname_rec &b = l.blocks.back();
        if (!read_number(q, c_id, "block_id", &b.block_id) ||
            !lc_take_text(q, c_name, "block_name", true, MAX_NAME_LENGTH, false, &b.block_name)) {
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_ERROR_RET", "reading a data-availability block");
            return false;
        }
        LOG_MSG(LOG_DEBUG, MOD, "LC_BLOCKNAME_DATA", b.block_id, b.block_name);
    }
    if (!rows_complete(q))
        return false;
    LOG_MSG(LOG_DEBUG, MOD, "LC_BLOCKNAME_DATA_RETRIEVED", (int)l.blocks.size());
    return true;
}

bool read_tables(zefdb_ctx *db, zefdb_handle *conn, int datasource_id, DaLists &l)
{
    lc_query q(db, conn);
    // Both sides of the name comparison are upper-cased, so a load map entry "Perf_tab" finds the
    // dictionary table "PERF_TAB". DISTINCT names in the subquery do not limit how many dictionary
    // rows match.
    const std::string sql =
        "SELECT table_id ,table_name ,entity_id FROM jtd_dict_table  WHERE upper(TABLE_NAME) "
        "IN  (SELECT distinct(upper(tabname)) from lc_loadmap where  tabname like '%_tab' AND  "
        "ruleset_id IN (select ruleset_id from lc_ruleset where datasource_id =  " +
        std::to_string(datasource_id) + ")) ";
    int r = start_query(q, sql, 3);
    // start_query gives 0 or -1 here: no rows is success with an empty list, a logged failure is
    // false.
    if (r <= 0)
        return r == 0;
    while (q.next()) {
        l.tables.push_back(tablename_rec{0, nullptr, 0}); /* l owns the name from the start */
        tablename_rec &t = l.tables.back();
        // Items are read by position, so the order of the select list and these indexes must
        // change together.
        if (!read_number(q, 0, "table_id", &t.table_id) ||
            !lc_take_text(q, 1, "table_name", true, MAX_NAME_LENGTH, false, &t.table_name) ||
            !read_number(q, 2, "entity_id", &t.entity_id)) {
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_ERROR_RET", "reading a dictionary table");
            return false;
        }
        LOG_MSG(LOG_DEBUG, MOD, "LC_TABLENAME_DATA", t.table_id, t.table_name);
    }
    return rows_complete(q);
}

bool read_intervals(zefdb_ctx *db, zefdb_handle *conn, DaLists &l)
{
    lc_query q(db, conn);
    // The query has no datasource condition: every datasource gets the same intervals. Rows
    // without seconds are left out, as read_number would turn their NULL into an interval of 0.
    int r = start_query(q, "SELECT frequency_id, seconds from jt_frequency WHERE seconds IS NOT NULL", 2);
    if (r <= 0)
        return r == 0;
    while (q.next()) {
        intervalname_rec iv{0, 0};
        if (!read_number(q, 0, "frequency_id", &iv.frequency_id) ||
            !read_number(q, 1, "seconds", &iv.seconds)) {
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_ERROR_RET", "reading a reporting interval");
            return false;
        }
        l.intervals.push_back(iv);
    }
    return rows_complete(q);
}

} // namespace

static data_avail_struct *load_da_data_unguarded(zefdb_ctx *db, zefdb_handle *conn,
                                                 int datasource_id)
{
    if (!conn) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return nullptr;
    }
    da_owner da(static_cast<data_avail_struct *>(calloc(1, sizeof(data_avail_struct))));
    if (!da) {
        oom_note();
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_MEM_ALLOC_FAILED", "data_avail_struct");
        return nullptr;
    }
    DaLists l;
    l.blocks.reserve(100);
    l.tables.reserve(300);
    l.intervals.reserve(10);
    // The order matters: every query must succeed before any array is built. If a later conversion
    // fails, da frees the lists already converted and l frees the names of the rest, so each
    // string has one owner at every exit.
    if (!read_blocks(db, conn, datasource_id, l) || !read_tables(db, conn, datasource_id, l) ||
        !read_intervals(db, conn, l) || !to_array(l.blocks, &da->blocks, &da->block_count) ||
        !to_array(l.tables, &da->tables, &da->table_count) ||
        !to_array(l.intervals, &da->intervals, &da->interval_count))
        return nullptr;
    return da.release();
}

data_avail_struct *load_da_data(zefdb_ctx *db, zefdb_handle *conn, int datasource_id)
{
    return oom_guard(MOD, static_cast<data_avail_struct *>(nullptr),
                     [&] { return load_da_data_unguarded(db, conn, datasource_id); });
}
