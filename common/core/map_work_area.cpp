/*
 * Work-area settings of the loader's database session: the memory policy and
 * the sort and hash area sizes, from QOB_ORA_WORK_AREA_POLICY,
 * QOB_SORT_AREA_SIZE and QOB_HASH_AREA_SIZE. A statement that fails is
 * logged and the start goes on; only a manual policy without its sort size
 * stops the start (map_init decides that).
 */
#include "map_context.h"

#include "log.h"
#include "zefdb.h"
#include "log_tags.h"

#include <cstdio>
#include <string>

int set_db_work_policy(zefdb_ctx *db, zefdb_handle *conn, const char *policy)
{
    if (db == nullptr || conn == nullptr || policy == nullptr) {
        LOG_MSG(LOG_ERROR, TAG_NC, "GEN_MSG_INVALID_FUNC_ARGS");
        return 0;
    }
    /* policy is "AUTO" or a case variant of "manual": nothing else reaches the text */
    std::string sql = std::string("ALTER SESSION SET workarea_size_policy = '") + policy + "' ";
    if (zefdb_exec(db, conn, sql.c_str()) != 0) {
        LOG_MSG(LOG_ERROR, TAG_NC, "GEN_MSG_QUERY_EXEC_ERROR");
        return 0;
    }
    return 1;
}

int set_db_area_sizes(zefdb_ctx *db, zefdb_handle *conn, int sort_size, int hash_size)
{
    if (db == nullptr || conn == nullptr) {
        LOG_MSG(LOG_ERROR, TAG_NC, "GEN_MSG_INVALID_FUNC_ARGS");
        return 0;
    }
    char sql[96];
    std::snprintf(sql, sizeof sql, "ALTER SESSION SET sort_area_size = %d ", sort_size);
    if (zefdb_exec(db, conn, sql) != 0) {
        LOG_MSG(LOG_ERROR, TAG_NC, "GEN_MSG_QUERY_EXEC_ERROR_1", sql);
        return 0;
    }
    std::snprintf(sql, sizeof sql, "ALTER SESSION SET hash_area_size = %d ", hash_size);
    if (zefdb_exec(db, conn, sql) != 0) {
        LOG_MSG(LOG_ERROR, TAG_NC, "GEN_MSG_QUERY_EXEC_ERROR_1", sql);
        return 0;
    }
    return 1;
}
