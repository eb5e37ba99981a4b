/*
 * Loader settings and data-availability settings: two small readers of the
 * configuration load. The loader settings (input directory, time zone, error
 * actions) are required; the data-availability settings (blocks, dictionary
 * tables of the load map, reporting intervals) are optional.
 */
#include "ldr_settings.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "log.h"

// Reads the loader settings and the data-availability lists straight through the zefdb calls and
// returns them as malloc'd structures owned by the caller. Item values pass through read_text and
// read_int, which separate value, NULL and failure; read_name and read_number add the logging. The
// three list readers share Reader, whose start() must succeed before next() or desc is used, and
// fill a DaLists that to_array later moves into the result. load_map_config_data runs its
// statement itself and uses Reader only to hold the connection and the SQL text.
#define LC_MOD "LC"

namespace {

// The terminator is not counted: a name of 128 characters is accepted and one of 129 refused.
const size_t kMaxNameLength = 128;

/* Reads a text item whole: 0 value, 1 SQL NULL or empty, -1 not readable. */
int read_text(zefdb_ctx *db, const zefdb_row_desc *row, int col, std::string *out)
{
    // A first try with 256 bytes covers short values. When the reported length does not fit
    // together with a terminator, the item is read again into a buffer of exact size: a length of
    // 255 is kept, 256 leads to a second read with 257 bytes.
    std::vector<char> buf(256);
    int len = 0;
    int rc = zefdb_value(db, row, col, buf.data(), buf.size(), &len);
    if (rc == 0 && len >= 0 && (size_t)len >= buf.size()) {
        buf.resize((size_t)len + 1);
        rc = zefdb_value(db, row, col, buf.data(), buf.size(), &len);
    }
    // NULL is sorted out before the type check, so a NULL in a column of another type still counts
    // as empty and not as unreadable.
    if (rc != 0)
        return rc == ZEFDB_NULL ? 1 : -1;
    if (zefdb_column_type(db, row, col) != ZEFDB_TYPE_TEXT)
        return -1;
    out->assign(buf.data(), (size_t)len);
    return out->empty() ? 1 : 0;
}

/* A whole decimal integer, blanks around it allowed. */
bool strict_int(const std::string &text, int *out)
{
    // Only blanks and tabs at the ends are dropped; blanks inside, as in "1 2", make the number
    // invalid further down.
    size_t b = text.find_first_not_of(" \t");
    size_t e = text.find_last_not_of(" \t");
    if (b == std::string::npos)
        return false;
    std::string t = text.substr(b, e - b + 1);
    // A leftover ERANGE from an earlier call would otherwise be taken for an overflow of this
    // number.
    errno = 0;
    char *end = nullptr;
    long v = strtol(t.c_str(), &end, 10);
    // Refuses text with no digits, trailing characters, and values outside int, which a wider long
    // could still hold. The last condition demands a digit or sign in front, since strtol itself
    // would skip other white space such as a newline. "+7" and "-7" pass, "7a" and "-" do not.
    if (end == t.c_str() || *end || errno == ERANGE || v < INT_MIN || v > INT_MAX ||
        !(isdigit((unsigned char)t[0]) || ((t[0] == '-' || t[0] == '+') && t.size() > 1)))
        return false;
    *out = (int)v;
    return true;
}

/* Reads a number item as a 32-bit integer: 0 value, 1 SQL NULL (value 0), -1 not readable. */
int read_int(zefdb_ctx *db, const zefdb_row_desc *row, int col, int *out)
{
    *out = 0;
    // INT and FLOAT items are taken in binary form; any other type goes through read_text, which
    // accepts only TEXT, and must then spell a whole integer.
    int type = zefdb_column_type(db, row, col);
    if (type == ZEFDB_TYPE_INT || type == ZEFDB_TYPE_FLOAT) {
        char buf[8];
        int len = 0;
        int rc = zefdb_value(db, row, col, buf, sizeof buf, &len);
        if (rc != 0)
            return rc == ZEFDB_NULL ? 1 : -1;
        if (type == ZEFDB_TYPE_INT) {
            int32_t v;
            // Copying the bytes avoids reading the char buffer through an int pointer, which
            // alignment and aliasing rules forbid.
            memcpy(&v, buf, 4);
            *out = v;
        } else {
            // The conversion to int drops the fraction: 2.9 gives 2, whereas the text "2.9" is
            // refused by strict_int.
            float f;
            memcpy(&f, buf, 4);
            *out = (int)f;
        }
        return 0;
    }
    std::string text;
    int rc = read_text(db, row, col, &text);
    if (rc != 0)
        return rc;
    // strict_int leaves *out alone on failure, so it keeps the 0 set at the start.
    return strict_int(text, out) ? 0 : -1;
}

char *heap_copy(const std::string &s)
{
    // One byte extra for the terminator, which c_str() supplies to the copy. The result is
    // released with free().
    char *p = static_cast<char *>(malloc(s.size() + 1));
    if (p)
        memcpy(p, s.c_str(), s.size() + 1);
    else
        LOG_MSG(LOG_ERROR, "GENERAL", "GEN_MSG_NO_MEMORY");
    return p;
}

/* One statement of a reader: run, check the select list, fetch the first row. */
struct Reader {
    zefdb_ctx *db;
    zefdb_handle *conn;
    std::string sql;
    // Set by start() and used afterwards to look up columns by name.
    zefdb_row_desc *desc = nullptr;

    /* 1 rows follow, 0 no rows, -1 failure (logged). */
    int start(int want_cols)
    {
        if (zefdb_exec(db, conn, sql.c_str()) != 0) {
            LOG_MSG(LOG_ERROR, LC_MOD, "LC_MSG_QUERY_EXEC_ERROR", log_quote(sql.c_str()));
            return -1;
        }
        // The description is available before any row is fetched, so a wrong select list is
        // noticed even when the result is empty.
        desc = zefdb_get_row_desc_without_row(db, conn);
        if (!desc) {
            LOG_MSG(LOG_ERROR, LC_MOD, "LC_MSG_NULL_ROWDESC", log_quote(sql.c_str()));
            return -1;
        }
        int n = zefdb_column_count(db, desc);
        if (n != want_cols) {
            LOG_MSG(LOG_ERROR, LC_MOD, "LC_MSG_INVALID_NUMBER_COLS", n, want_cols);
            return -1;
        }
        int r = zefdb_get_result(db, conn);
        if (r == ZEFDB_ROW_READY)
            return 1;
        if (r == ZEFDB_NO_ROWS)
            return 0;
        LOG_MSG(LOG_ERROR, LC_MOD, "LC_MSG_RETRIEVAL_FAILURE", log_quote(sql.c_str()));
        return -1;
    }

    /* The next row, or nullptr; `*failed` tells a failed fetch from the end. */
    zefdb_row_desc *next(bool *failed)
    {
        // A null row alone is ambiguous, as it ends the rows and also reports an error; callers
        // must look at the flag after their loop, or a broken fetch would pass for a shorter list.
        zefdb_row_desc *row = zefdb_next_row(db, conn);
        *failed = !row && zefdb_fetch_failed(db, conn);
        if (*failed)
            LOG_MSG(LOG_ERROR, LC_MOD, "LC_MSG_RETRIEVAL_FAILURE", log_quote(sql.c_str()));
        return row;
    }
};

/* A required name of at most 128 characters: false (logged) when empty or too long. */
bool read_name(zefdb_ctx *db, const zefdb_row_desc *row, int col, const char *column,
               std::string *out)
{
    // The three outcomes of read_text are narrowed to two here: a NULL or empty name is an error
    // for these readers, not a default.
    int rc = read_text(db, row, col, out);
    if (rc < 0) {
        LOG_MSG(LOG_ERROR, LC_MOD, "LC_MSG_COL_VALUE", column);
        return false;
    }
    if (rc == 1) {
        LOG_MSG(LOG_ERROR, LC_MOD, "LC_MSG_NULL_VALUE_FOUND", column);
        return false;
    }
    if (out->size() > kMaxNameLength) {
        LOG_MSG(LOG_ERROR, LC_MOD, "LC_MSG_LENGTH_EXCEEDED", log_quote(out->c_str()),
                (int)out->size());
        return false;
    }
    return true;
}

bool read_number(zefdb_ctx *db, const zefdb_row_desc *row, int col, const char *column, int *out)
{
    // Only a negative code is an error; SQL NULL gives 1 and passes as the number 0.
    if (read_int(db, row, col, out) < 0) {
        LOG_MSG(LOG_ERROR, LC_MOD, "LC_MSG_COL_VALUE", column);
        return false;
    }
    return true;
}

/* Hands a vector's contents to a malloc'd array (NULL for none). */
template <typename T>
bool to_array(std::vector<T> &v, T **out, int *count)
{
    *out = nullptr;
    *count = 0;
    // An empty list is a success with a null array. It must not reach malloc, whose result for
    // zero bytes may be null.
    if (v.empty())
        return true;
    T *a = static_cast<T *>(malloc(v.size() * sizeof(T)));
    if (!a) {
        LOG_MSG(LOG_ERROR, LC_MOD, "LC_MSG_ELASTIC_CONVERT");
        return false;
    }
    // Copies the structs byte by byte, including their name pointers, so array and vector refer to
    // the same names for a moment.
    memcpy(a, v.data(), v.size() * sizeof(T));
    *out = a;
    *count = (int)v.size();
    // From here the array alone owns the names; if the elements stayed, the DaLists destructor
    // would free them a second time.
    v.clear();
    return true;
}

} // namespace

// The part before the first comma is the error action, the remainder the loader action. "2,1"
// gives 2 and 1, "2" gives 2 and 0, ",1" gives 0 and 1. A part that is missing or not an integer
// becomes 0 with a warning, while null or empty text sets both to 0 without one.
void ldr_parse_action_text(const char *text, int *error_action, int *loader_action)
{
    *error_action = 0;
    *loader_action = 0;
    if (!text || !*text)
        return;
    std::string all = text;
    size_t comma = all.find(',');
    std::string first = all.substr(0, comma);
    if (!strict_int(first, error_action)) {
        *error_action = 0;
        LOG_MSG(LOG_WARNING, LC_MOD, "LC_INVALID_VALIDATION_NUMBER_2", log_quote(first.c_str()),
                "REJECT FILE");
    }
    std::string rest = comma == std::string::npos ? "" : all.substr(comma + 1);
    // Reached both without a comma and with nothing after it, as in "2,".
    if (rest.empty()) {
        LOG_MSG(LOG_WARNING, LC_MOD, "LC_LOADER_ACTION_NOT_SET_1", "REJECT FILE");
    } else if (!strict_int(rest, loader_action)) {
        *loader_action = 0;
        LOG_MSG(LOG_WARNING, LC_MOD, "LC_INVALID_LOADER_NUMBER_2", log_quote(rest.c_str()),
                "REJECT FILE");
    }
}

void free_loader_config(loader_config *config)
{
    if (!config)
        return;
    free(config->dir_path);
    free(config->timezone);
    free(config);
}

loader_config *load_map_config_data(int datasource_id, zefdb_ctx *db, zefdb_handle *conn)
{
    // calloc supplies the defaults for NULL columns: null strings and 0 for both actions. Each
    // later failure return has to free cfg explicitly.
    loader_config *cfg = static_cast<loader_config *>(calloc(1, sizeof(loader_config)));
    if (!cfg) {
        LOG_MSG(LOG_ERROR, LC_MOD, "LC_MSG_MEM_ALLOC_FAILED", "loader_config");
        return nullptr;
    }
    Reader q{db, conn, "SELECT timezone, dir_path, error_action_type FROM lc_loader_config "
                       "WHERE datasource_id = " + std::to_string(datasource_id) + " "};
    if (zefdb_exec(db, conn, q.sql.c_str()) != 0) {
        LOG_MSG(LOG_ERROR, LC_MOD, "LC_MSG_QUERY_EXEC_ERROR", log_quote(q.sql.c_str()));
        free_loader_config(cfg);
        return nullptr;
    }
    zefdb_row_desc *desc = zefdb_get_row_desc_without_row(db, conn);
    int c_tz = zefdb_column_id(db, desc, "timezone");
    int c_dir = zefdb_column_id(db, desc, "dir_path");
    int c_act = zefdb_column_id(db, desc, "error_action_type");
    if (!desc || c_tz < 0 || c_dir < 0 || c_act < 0) {
        LOG_MSG(LOG_ERROR, LC_MOD, "LC_MSG_RETRIEVAL_FAILURE", log_quote(q.sql.c_str()));
        free_loader_config(cfg);
        return nullptr;
    }
    int r = zefdb_get_result(db, conn);
    // Only one row is fetched, so any further rows for the datasource have no effect.
    zefdb_row_desc *row = r == ZEFDB_ROW_READY ? zefdb_next_row(db, conn) : nullptr;
    if (!row) {
        if (r == ZEFDB_NO_ROWS)
            LOG_MSG(LOG_ERROR, LC_MOD, "LC_MSG_NO_DATA_FOUND", log_quote(q.sql.c_str()));
        LOG_MSG(LOG_ERROR, LC_MOD, "LC_MSG_RETRIEVAL_FAILURE", log_quote(q.sql.c_str()));
        free_loader_config(cfg);
        return nullptr;
    }
    std::string tz, dir, action;
    int rc_tz = read_text(db, row, c_tz, &tz);
    int rc_dir = read_text(db, row, c_dir, &dir);
    int rc_act = read_text(db, row, c_act, &action);
    // Picks the first unreadable column for the log. NULL or empty gives 1 and does not count as
    // bad.
    const char *bad = rc_tz < 0 ? "timezone" : rc_dir < 0 ? "dir_path" : rc_act < 0 ? "error_action_type" : nullptr;
    if (bad) {
        LOG_MSG(LOG_ERROR, LC_MOD, "LC_MSG_COL_VALUE", bad);
        LOG_MSG(LOG_ERROR, LC_MOD, "LC_MSG_RETRIEVAL_FAILURE", bad);
        free_loader_config(cfg);
        return nullptr;
    }
    if (rc_tz == 0 && !(cfg->timezone = heap_copy(tz))) {
        free_loader_config(cfg);
        return nullptr;
    }
    if (rc_dir == 0) {
        // back() needs a non-empty string, which code 0 ensures. The slash is added only when
        // missing: "/in" becomes "/in/", and "/in/" stays.
        if (dir.back() != '/')
            dir += '/';
        if (!(cfg->dir_path = heap_copy(dir))) {
            free_loader_config(cfg);
            return nullptr;
        }
    }
    if (rc_act == 0)
        ldr_parse_action_text(action.c_str(), &cfg->error_action, &cfg->loader_action);
    return cfg;
}

// Accepts null and partly filled structures, where a count of 0 goes with a null array. The names
// must be freed before the arrays that hold their pointers.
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
    // Frees names still in the vectors when a reader or a handover fails; after a complete
    // handover the vectors are empty and nothing happens.
    ~DaLists()
    {
        for (auto &b : blocks)
            free(b.block_name);
        for (auto &t : tables)
            free(t.table_name);
    }
};

bool read_blocks(zefdb_ctx *db, zefdb_handle *conn, int datasource_id, DaLists &l)
{
    Reader q{db, conn, "SELECT tab1.block_id , tab1.block_name from da_blocknames tab1, "
                       "da_blockname_config tab2 where tab1.block_id = tab2.block_id   and "
                       "tab2.lc_datasource_id = " + std::to_string(datasource_id)};
    int r = q.start(2);
    if (r < 0)
        return false;
    // No configured blocks is not an error, so the remaining lists are still read.
    if (r == 0) {
        LOG_MSG(LOG_INFO, LC_MOD, "LC_MSG_NO_DATA_FOUND", log_quote(q.sql.c_str()));
        return true;
    }
    int c_id = zefdb_column_id(db, q.desc, "BLOCK_ID");
    int c_name = zefdb_column_id(db, q.desc, "BLOCK_NAME");
    if (c_id < 0 || c_name < 0) {
        LOG_MSG(LOG_ERROR, LC_MOD, "LC_MSG_RETRIEVAL_FAILURE", log_quote(q.sql.c_str()));
        return false;
    }
    bool failed = false;
    while (zefdb_row_desc *row = q.next(&failed)) {
        blockname_rec b{0, nullptr};
        std::string name;
        // The name is read into a local string, so a failure in either column leaves no heap
        // memory to release.
        if (!read_number(db, row, c_id, "block_id", &b.block_id) ||
            !read_name(db, row, c_name, "block_name", &name)) {
            LOG_MSG(LOG_ERROR, LC_MOD, "GEN_MSG_ERROR_RET", "reading a data-availability block");
            return false;
        }
        if (!(b.block_name = heap_copy(name)))
            return false;
        // The list takes over the heap name here, and its destructor covers it from now on.
        l.blocks.push_back(b);
        LOG_MSG(LOG_DEBUG, LC_MOD, "LC_BLOCKNAME_DATA", b.block_id, b.block_name);
    }
    if (failed)
        return false;
    LOG_MSG(LOG_DEBUG, LC_MOD, "LC_BLOCKNAME_DATA_RETRIEVED", (int)l.blocks.size());
    return true;
}

bool read_tables(zefdb_ctx *db, zefdb_handle *conn, int datasource_id, DaLists &l)
{
    Reader q{db, conn,
             "SELECT table_id ,table_name ,entity_id FROM jtd_dict_table  WHERE upper(TABLE_NAME) "
             "IN  (SELECT distinct(upper(tabname)) from lc_loadmap where  tabname like '%_tab' AND  "
             "ruleset_id IN (select ruleset_id from lc_ruleset where datasource_id =  " +
                 std::to_string(datasource_id) + ")) "};
    int r = q.start(3);
    // Maps 0, no rows, to true and -1 to false; an empty table list is acceptable.
    if (r <= 0)
        return r == 0;
    bool failed = false;
    while (zefdb_row_desc *row = q.next(&failed)) {
        tablename_rec t{0, nullptr, 0};
        std::string name;
        // Columns are addressed by their position in the select list, whose length start(3) has
        // checked.
        if (!read_number(db, row, 0, "table_id", &t.table_id) ||
            !read_name(db, row, 1, "table_name", &name) ||
            !read_number(db, row, 2, "entity_id", &t.entity_id)) {
            LOG_MSG(LOG_ERROR, LC_MOD, "GEN_MSG_ERROR_RET", "reading a dictionary table");
            return false;
        }
        if (!(t.table_name = heap_copy(name)))
            return false;
        l.tables.push_back(t);
        LOG_MSG(LOG_DEBUG, LC_MOD, "LC_TABLENAME_DATA", t.table_id, t.table_name);
    }
    return !failed;
}

bool read_intervals(zefdb_ctx *db, zefdb_handle *conn, DaLists &l)
{
    // Rows with NULL seconds are left out in SQL, because read_number would deliver them as 0.
    Reader q{db, conn, "SELECT frequency_id, seconds from jt_frequency WHERE seconds IS NOT NULL"};
    int r = q.start(2);
    if (r <= 0)
        return r == 0;
    bool failed = false;
    while (zefdb_row_desc *row = q.next(&failed)) {
        intervalname_rec iv{0, 0};
        if (!read_number(db, row, 0, "frequency_id", &iv.frequency_id) ||
            !read_number(db, row, 1, "seconds", &iv.seconds)) {
            LOG_MSG(LOG_ERROR, LC_MOD, "GEN_MSG_ERROR_RET", "reading a reporting interval");
            return false;
        }
        l.intervals.push_back(iv);
    }
    return !failed;
}

} // namespace

data_avail_struct *load_da_data(zefdb_ctx *db, zefdb_handle *conn, int datasource_id)
{
    if (!conn) {
        LOG_MSG(LOG_ERROR, "LC", "GEN_MSG_INVALID_FUNC_ARGS");
        return nullptr;
    }
    data_avail_struct *da = static_cast<data_avail_struct *>(calloc(1, sizeof(data_avail_struct)));
    if (!da) {
        LOG_MSG(LOG_ERROR, LC_MOD, "LC_MSG_MEM_ALLOC_FAILED", "data_avail_struct");
        return nullptr;
    }
    try {
        // Declared inside the try block so that its destructor has freed the remaining names
        // before the handler runs.
        DaLists l;
        l.blocks.reserve(100);
        l.tables.reserve(300);
        l.intervals.reserve(10);
        // The chain stops at the first failure, and the arrays are built only after the three
        // queries have succeeded. Lists already converted are freed through da, the others by l.
        if (!read_blocks(db, conn, datasource_id, l) || !read_tables(db, conn, datasource_id, l) ||
            !read_intervals(db, conn, l) ||
            !to_array(l.blocks, &da->blocks, &da->block_count) ||
            !to_array(l.tables, &da->tables, &da->table_count) ||
            !to_array(l.intervals, &da->intervals, &da->interval_count)) {
            free_data_avail_struct(da);
            return nullptr;
        }
    } catch (const std::bad_alloc &) {
        // Reached when a string or vector could not grow. Freeing da here cannot touch a name that
        // l has already freed, because to_array clears a vector once its array is set.
        LOG_MSG(LOG_ERROR, LC_MOD, "LC_MSG_ELASTIC_GROW");
        free_data_avail_struct(da);
        return nullptr;
    }
    return da;
}
