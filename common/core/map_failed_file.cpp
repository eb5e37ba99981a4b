/*
 * The failed-file row: one row of da_failed_loading_files for every input
 * file that did not end successfully, so that an operator can find the files
 * to feed again. The file name comes from the input directory and the reason
 * from the caller; both are written as quoted literals, so no character in
 * them can change the statement.
 */
#include "map_process.h"
#include "map_record_road.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "ld_comm.h"
#include "lc_context.h"
#include "log.h"
#include "zefdb.h"
#include "log_tags.h"

/* A SQL text literal: every quote doubled (the server runs with standard strings). */
std::string map_sql_quoted(const char *text)
{
    std::string out = "'";
    for (const char *p = text; *p; ++p) {
        out += *p;
        if (*p == '\'')
            out += '\'';
    }
    out += '\'';
    return out;
}

namespace {

/* The current local time as an ISO text, which to_date reads without guessing a century. */
std::string local_time_iso()
{
    time_t now = time(nullptr);
    struct tm tm_now;
    char buf[32];
    if (!localtime_r(&now, &tm_now) || strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm_now) == 0)
        return "1970-01-01 00:00:00";
    return buf;
}

}  // namespace

char *da_failed_insert_stmt(const char *file_name, int records, const char *reason,
                            int file_type_id)
{
    if (!file_name || !reason) {
        LOG_MSG(LOG_ERROR, TAG_DA, "GEN_MSG_PARAMETER_ERR");
        return nullptr;
    }
    try {
        std::string sql;
        sql.reserve(2000);
        sql += "INSERT INTO da_failed_loading_files VALUES (";
        sql += std::to_string(file_type_id);
        sql += ", " + map_sql_quoted(file_name);
        sql += ", to_date('" + local_time_iso() + "', 'YYYY-MM-DD HH24:MI:SS')";
        sql += records > 0 ? ", 't'" : ", 'f'";
        sql += ", " + map_sql_quoted(reason) + ")";
        char *out = static_cast<char *>(malloc(sql.size() + 1));
        if (!out) {
            LOG_MSG(LOG_ERROR, TAG_MAP, "GEN_MSG_NO_MEMORY");
            return nullptr;
        }
        memcpy(out, sql.c_str(), sql.size() + 1);
        return out;
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_ERROR, TAG_DA, "GEN_MSG_NO_MEMORY");
        return nullptr;
    }
}

int map_write_failed_file_row(map_handle *h, const std::string &file_name, int records)
{
    ld_comm *c = h->ctx;
    int file_type_id = c->lc ? c->lc->file_type_id : 0;
    char *stmt = da_failed_insert_stmt(file_name.c_str(), records, "File Failed", file_type_id);
    if (!stmt) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "GEN_MSG_ERROR_RET", "da_failed_insert_stmt");
        return 0;
    }
    int ok = 1;
    if (!c->conn2 || zefdb_exec(c->db, c->conn2, stmt) == -1) {
        LOG_MSG(LOG_ERROR, TAG_NC, "GEN_MSG_ERROR_RET", "INSERT INTO da_failed_loading_files");
        ok = 0;
    } else {
        zefdb_commit(c->db, c->conn2);
    }
    free(stmt);
    return ok;
}
