/*
 * The bulk-output context: the EXT_DAT_DIR directory, the traffic tables of
 * the datasource's load map with their dictionary columns and field-action
 * letters, one data-file record per table, and the datasource's vendor.
 * Built at start-up and after every configuration reload; freed by pdo_tidy.
 */
#include "pdo.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <new>
#include <set>

#include "da.h"
#include "eh_table.h"
#include "lc_context.h"
#include "log.h"
#include "pdo_buffer.h"
#include "pdo_query.h"
#include "zefdb.h"
#include "log_tags.h"

namespace {

const char *const DEFAULT_DATE_FORMAT = "%Y%m%d%H%M%S";

std::string lower(std::string s)
{
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which a plain char above 127 can be.
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Also works on a half-built context: a table that was never created is null and is skipped. The
// records are deleted before their table is freed, since walking the table is the only way to
// reach them here.
void free_records(pdo_context *ctx)
{
    eh_visit_cursor cur;
    if (ctx->table_columns) {
        for (void *p = eh_visit(ctx->table_columns, &cur); p; p = eh_visit_next(ctx->table_columns, &cur)) {
            tabcolumns_rec *t = static_cast<tabcolumns_rec *>(p);
            em_abort(&t->action_letters);
            delete t;
        }
        eh_free(ctx->table_columns, 0);
        ctx->table_columns = nullptr;
    }
    if (ctx->files) {
        for (void *p = eh_visit(ctx->files, &cur); p; p = eh_visit_next(ctx->files, &cur))
            delete static_cast<pdofiles_rec *>(p);
        eh_free(ctx->files, 0);
        ctx->files = nullptr;
    }
}

/* The EXT_DAT_DIR path, checked to be a directory the loader can create files in. */
bool read_directory(pdo_context *ctx, zefdb_handle *conn)
{
    const std::string sql = "select directory_path from all_directories where directory_name = "
                            "'EXT_DAT_DIR' and owner = 'SYS' ";
    std::vector<pdo_value> rows;
    if (!pdo_read_first_items(ctx->db, conn, sql, &rows))
        return false;
    if (rows.empty() || !rows[0].present) {
        LOG_MSG(LOG_ERROR, TAG_PDO, "PDO_DIR_NOT_SET");
        return false;
    }
    ctx->dir_path = rows[0].text;
    while (ctx->dir_path.size() > 1 && ctx->dir_path.back() == '/')
        ctx->dir_path.pop_back();
    DIR *d = opendir(ctx->dir_path.c_str());
    if (!d) {
        LOG_MSG(LOG_ERROR, TAG_PDO, "PDO_DIR_NOT_EXSIST_ON_SERVER", log_quote(ctx->dir_path.c_str()));
        return false;
    }
    closedir(d);
    /* The probe has a unique name, so no planted file or link is ever opened. */
    std::string probe = ctx->dir_path + "/.pdo_probe_XXXXXX";
    int fd = mkstemp(&probe[0]);
    int error = errno;
    if (fd < 0 && pdo_directory_refuses(error)) {
        /* Full or read-only for now: the input files wait for it, none fails for it. */
        LOG_MSG(LOG_WARNING, TAG_PDO, "PDO_DIR_REFUSES_FOR_NOW", log_quote(ctx->dir_path.c_str()),
                error);
        return true;
    }
    if (fd < 0) {
        LOG_MSG(LOG_ERROR, TAG_PDO, "PDO_DIR_WRONG_PERMISSIONS", log_quote(ctx->dir_path.c_str()));
        return false;
    }
    close(fd);
    unlink(probe.c_str());
    return true;
}

/* The traffic tables of the load map: lower case, NC tables left out, each once. */
bool read_tables(pdo_context *ctx, zefdb_handle *conn, int datasource_id,
                 std::vector<std::string> *tables)
{
    char sql[400];
    snprintf(sql, sizeof sql,
             "select distinct(l.tabname) from lc_loadmap l, lc_ruleset r where l.ruleset_id = "
             "r.ruleset_id and r.datasource_id = %d and l.tabname NOT LIKE 'nc_%%'",
             datasource_id);
    std::vector<pdo_value> rows;
    if (!pdo_read_first_items(ctx->db, conn, sql, &rows))
        return false;
    if (rows.empty()) {
        LOG_MSG(LOG_ERROR, TAG_PDO, "PDO_QUERY_EXEC_LOADMAP_PERF", datasource_id);
        return false;
    }
    std::set<std::string> seen;
    for (const pdo_value &v : rows) {
        if (!v.present) {
            LOG_MSG(LOG_ERROR, TAG_PDO, "PDO_MSG_COL_VALUE", sql);
            return false;
        }
        /* Rows name their tables in lower case; "NC_..." is an NC table as well. */
        std::string t = lower(v.text);
        if (t.compare(0, 3, "nc_") == 0 || !seen.insert(t).second)
            continue;
        tables->push_back(t);
    }
    if (tables->empty()) {
        LOG_MSG(LOG_ERROR, TAG_PDO, "PDO_QUERY_EXEC_LOADMAP_PERF", datasource_id);
        return false;
    }
    return true;
}

/*
 * A load-map column that the dictionary does not show for its table would
 * never be written: WARNING for each. False when the statement fails.
 */
bool warn_unknown_columns(pdo_context *ctx, zefdb_handle *conn, int datasource_id,
                          const std::string &table, const tabcolumns_rec &t)
{
    char sql[200];
    snprintf(sql, sizeof sql, " and l.ruleset_id = r.ruleset_id and r.datasource_id = %d",
             datasource_id);
    std::vector<pdo_value> named;
    if (!pdo_read_first_items(ctx->db, conn,
                              "select distinct lower(l.colname) from lc_loadmap l, lc_ruleset r "
                              "where lower(l.tabname) = '" + pdo_sql_text(table) + "'" + sql,
                              &named))
        return false;
    for (const pdo_value &v : named) {
        if (v.present && std::find(t.col_names.begin(), t.col_names.end(), v.text) == t.col_names.end())
            LOG_MSG(LOG_WARNING, TAG_PDO, "PDO_LOADMAP_COLUMN_UNKNOWN", table, v.text);
    }
    return true;
}

/*
 * The dictionary's columns of a table and their letters; nullptr (logged)
 * when a statement fails or the dictionary shows the table without columns.
 */
tabcolumns_rec *read_table_columns(pdo_context *ctx, zefdb_handle *conn, int datasource_id,
                                   const std::string &table)
{
    std::string owner = pdo_sql_text(conn->user ? conn->user : "");
    std::string tab = pdo_sql_text(table);
    std::vector<pdo_value> rows;
    if (!pdo_read_first_items(ctx->db, conn,
                              "select count(*) from all_tab_cols where owner = UPPER('" + owner +
                                  "') and table_name = UPPER('" + tab + "') ",
                              &rows))
        return nullptr;
    int ncols = rows.empty() || !rows[0].present ? 0 : std::atoi(rows[0].text.c_str());
    if (!pdo_read_first_items(ctx->db, conn,
                              "select lower(column_name) FROM all_tab_cols WHERE table_name = "
                              "UPPER('" + tab + "') AND owner = UPPER('" + owner +
                                  "') ORDER BY column_id ",
                              &rows))
        return nullptr;
    if (ncols <= 0 || rows.empty())
        return nullptr; /* a table without columns would get only empty lines */
    tabcolumns_rec *t = new tabcolumns_rec();
    t->ncols = ncols;
    em_start(&t->action_letters, 50);
    for (const pdo_value &v : rows) {
        if (static_cast<int>(t->col_names.size()) == ncols)
            break;
        t->col_names.push_back(v.present ? v.text : std::string());
        t->col_name_lens.push_back(static_cast<int>(t->col_names.back().size()));
    }
    t->ncols = static_cast<int>(t->col_names.size());
    if (!warn_unknown_columns(ctx, conn, datasource_id, table, *t)) {
        em_abort(&t->action_letters);
        delete t;
        return nullptr;
    }
    /* One letter for every column from the fourth on, so that none shifts. */
    for (int i = 3; i < t->ncols; i++) {
        char sql[200];
        snprintf(sql, sizeof sql, " and l.ruleset_id = r.ruleset_id and r.datasource_id = %d",
                 datasource_id);
        std::vector<pdo_value> modes;
        if (!pdo_read_first_items(ctx->db, conn,
                                  "select l.update_mode from lc_loadmap l, lc_ruleset r where "
                                  "lower(l.tabname) = '" + tab + "'" + sql +
                                      " and lower(l.colname) = '" + pdo_sql_text(t->col_names[i]) +
                                      "' order by l.ruleset_id",
                                  &modes)) {
            em_abort(&t->action_letters);
            delete t;
            return nullptr;
        }
        char letter = 'N';
        if (!modes.empty())
            letter = modes[0].present && lower(modes[0].text) == "addvalue" ? 'A' : 'S';
        if (!em_addc(&t->action_letters, letter)) {
            LOG_MSG(LOG_ERROR, TAG_PDO, "PDO_MEM_ALLOC_FAILED");
            em_abort(&t->action_letters);
            delete t;
            return nullptr;
        }
    }
    return t;
}

/* The datasource's vendor id, or 0 (logged): without one nothing can be loaded. */
int read_vendor(pdo_context *ctx, zefdb_handle *conn, int datasource_id)
{
    vendor_data *v = load_vendor_data(datasource_id, ctx->db, conn);
    int id = v ? v->vendor_id : 0;
    free_vendor(v);
    if (id <= 0) {
        LOG_MSG(LOG_ERROR, TAG_PDO, "PDO_NO_VENDOR", datasource_id);
        return 0;
    }
    return id;
}

bool build(pdo_context *ctx, zefdb_handle *conn, int datasource_id)
{
    ctx->table_columns = eh_create(150);
    ctx->files = eh_create(300);
    if (!ctx->table_columns || !ctx->files) {
        LOG_MSG(LOG_ERROR, TAG_PDO, "PDO_MSG_HASHTABLE_CREATE_FAILED");
        return false;
    }
    if (!read_directory(ctx, conn))
        return false;
    const char *fmt = getenv("QOB_PDO_DATEFORMAT");
    ctx->date_format = fmt && *fmt ? fmt : DEFAULT_DATE_FORMAT;
    if (fmt && *fmt) /* qob_load.settings must read it the same way */
        LOG_MSG(LOG_INFO, TAG_PDO, "PDO_DATEFORMAT_SET", log_quote(fmt));
    if (!(ctx->vendor_id = read_vendor(ctx, conn, datasource_id)))
        return false;
    std::vector<std::string> tables;
    if (!read_tables(ctx, conn, datasource_id, &tables))
        return false;
    for (const std::string &table : tables) {
        tabcolumns_rec *cols = read_table_columns(ctx, conn, datasource_id, table);
        if (!cols) {
            LOG_MSG(LOG_ERROR, TAG_PDO, "PDO_TAB_COLS_ERROR", table);
            return false;
        }
        int len = static_cast<int>(table.size());
        if (!eh_enter(ctx->table_columns, table.data(), len, cols, EH_UNIQUE)) {
            em_abort(&cols->action_letters);
            delete cols;
            LOG_MSG(LOG_ERROR, TAG_PDO, "PDO_MSG_HASHTABLE_ADD_FAILED", table);
            return false;
        }
        pdofiles_rec *file = new pdofiles_rec();
        file->file = nullptr;
        file->whole_lines_end = 0;
        if (!eh_enter(ctx->files, table.data(), len, file, EH_UNIQUE)) {
            delete file;
            LOG_MSG(LOG_ERROR, TAG_PDO, "PDO_MSG_HASHTABLE_ADD_FAILED", table);
            return false;
        }
    }
    return true;
}

} // namespace

pdo_context *pdo_init(zefdb_ctx *db, zefdb_handle *conn, int datasource_id)
{
    if (!db || !conn) {
        LOG_MSG(LOG_ERROR, TAG_PDO, "GEN_MSG_PARAMETER_ERR");
        return nullptr;
    }
    pdo_context *ctx = nullptr;
    try {
        ctx = new pdo_context();
        ctx->db = db;
        ctx->table_columns = ctx->files = nullptr;
        ctx->vendor_id = 0;
        /* The availability files go beside the data files and name the vendor. */
        if (build(ctx, conn, datasource_id) &&
            da_set_bulk_output(ctx->dir_path.c_str(), ctx->vendor_id)) {
            ctx->owner_prefix = pdo_owner_prefix(datasource_id);
            pdo_remove_dead_files(ctx->dir_path, datasource_id);
            return ctx;
        }
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_ERROR, TAG_PDO, "PDO_MEM_ALLOC_FAILED");
    }
    if (ctx) {
        free_records(ctx);
        delete ctx;
    }
    return nullptr;
}

int pdo_leave_files(pdo_context *ctx)
{
    if (!ctx || !ctx->files)
        return 0;
    /* The operator gets every line taken; a write that fails is logged and the file named all the same. */
    pdo_flush_files(ctx);
    int left = 0;
    eh_visit_cursor cur;
    for (void *p = eh_visit(ctx->files, &cur); p; p = eh_visit_next(ctx->files, &cur)) {
        pdofiles_rec *f = static_cast<pdofiles_rec *>(p);
        if (f->path.empty())
            continue;
        if (f->file)
            fclose(f->file);
        LOG_MSG(LOG_WARNING, TAG_PDO, "PDO_FILE_LEFT", log_quote(f->path.c_str()), f->table);
        pdo_drop_buffer(ctx, f);
        f->file = nullptr;
        f->path.clear();
        f->table.clear();
        f->whole_lines_end = 0;
        left++;
    }
    return left;
}

int pdo_tidy(pdo_context *ctx)
{
    if (!ctx) {
        LOG_MSG(LOG_ERROR, TAG_PDO, "PDO_MSG_PARAMETER_ERR");
        return -1;
    }
    pdo_leave_files(ctx);
    free_records(ctx);
    delete ctx;
    return 1;
}
