/*
 * The NC context of a loader process: made by nc_init, which sizes the NC
 * tables of the configuration, attaches to the shared NC area (building it
 * when this process creates it) and refuses to start on a segment whose
 * overflow flag is raised; re-bound by nc_reinit after a reconnect; checked
 * against a new configuration by nc_reinit_search; freed by nc_tidy.
 *
 * The context owns its copy of the segment name: the connection it came
 * from is closed and renewed on a reconnect, the segment stays the same.
 */
#include "nc_engine.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "lc_context.h"
#include "lc_loadmap.h"
#include "log.h"
#include "nc_cache.h"
#include "nc_query.h"
#include "nc_rehoming.h"
#include "nc_stats_internal.h"
#include "zefdb.h"
#include "zef_string.h"

namespace {

const char *const MOD = "NC";

nc_context *fail_init(nc_context *nc)
{
    nc_tidy(nc, 0);
    return nullptr;
}

/* The connection's account name: its user, or the name of a "user/password" text. */
std::string account_of(const zefdb_handle *conn)
{
    if (conn->user && *conn->user)
        return conn->user;
    std::string pw = conn->password ? conn->password : "";
    size_t slash = pw.find('/');
    return slash == std::string::npos ? std::string() : pw.substr(0, slash);
}

} // namespace

nc_context *nc_init(zefdb_ctx *db, zefdb_handle *conn, lc_context *lc)
{
    if (!db || !conn || !lc) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return nullptr;
    }
    nc_context *nc = static_cast<nc_context *>(std::calloc(1, sizeof(nc_context)));
    if (!nc) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
        return nullptr;
    }
    nc->db = db;
    nc->cfg = lc;
    nc->conn = conn;
    if (!conn->connect || !*conn->connect) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_DBINFO_FAILURE");
        return fail_init(nc);
    }
    nc->shm_name = zef_strdup(conn->connect);
    if (!nc->shm_name) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
        return fail_init(nc);
    }
    int64_t estimate = nc_calc_size(nc);
    if (estimate < 0) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_ERROR_RET", "nc_calc_size");
        return fail_init(nc);
    }
    if (estimate == 0)
        LOG_MSG(LOG_WARNING, MOD, "NC_MSG_INVALID_SHM_SIZE");
    if (nc->stats->count == 0) {
        LOG_MSG(LOG_WARNING, MOD, "NC_MSG_SHM_NO_NC_DATA");
        return nc;
    }
    if (htable_init(estimate, nc, db, conn) < 0) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_ERROR_RET", "htable_init");
        return fail_init(nc);
    }
    unsigned char overflow = 0;
    nc_shm_overflow(nc, &overflow);
    if (overflow) {
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_SHM_OVERFLOW_DETECTED");
        return fail_init(nc);
    }
    if (init_rehoming_config(nc) != 1)
        LOG_MSG(LOG_ERROR, MOD, "NC_ERR_LOADER_CONTINUE");
    if (init_rehoming_log(nc) != 1) {
        LOG_MSG(LOG_ERROR, MOD, "NC_ERR_REHOMING_LOG_INIT");
        return fail_init(nc);
    }
    return nc;
}

int nc_tidy(nc_context *nc, int flag)
{
    if (!nc) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return 0;
    }
    int result = 1;
    tidy_rehoming_log(nc);
    tidy_rehoming_config(nc);
    nc_free_stats(nc->stats);
    nc->stats = nullptr;
    if (nc->meta && htable_tidy(nc, nc->shm_name, flag) != 1) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_ERROR_RET", "htable_tidy");
        result = 0;
    }
    std::free(nc->shm_name);
    std::free(nc);
    return result;
}

int nc_reinit(zefdb_ctx *db, zefdb_handle *conn, nc_context *nc)
{
    if (!nc || !db || !conn) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return 0;
    }
    nc->db = db;
    nc->conn = conn;
    return 1;
}

int nc_reinit_search(nc_context *nc, zefdb_ctx *db, zefdb_handle *conn)
{
    if (!nc || !db || !conn || !nc->cfg || !nc->cfg->relations) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return 0;
    }
    const relation_list *rl = nc->cfg->relations;
    std::string owner = nc_sql_literal(account_of(conn));
    for (int32_t i = 0; i < rl->count; i++) {
        const char *table = rl->rows[i].nc_tabname;
        if (!table || !*table) {
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
            return 0;
        }
        nc_query q(db, conn);
        int32_t count = 0;
        if (!q.open("select count(*) from all_tables WHERE table_name = UPPER(" + nc_sql_literal(table) +
                    ") AND owner = UPPER(" + owner + ") ") ||
            q.first() != ZEFDB_ROW_READY || !q.next() || !q.int32(0, &count)) {
            LOG_MSG(LOG_WARNING, MOD, "GEN_MSG_QUERY_EXEC_ERROR");
            continue;   /* a table that cannot be checked is passed over */
        }
        if (count != 0 && (!nc->meta || !nc->meta->desc_table || !htable_find_desc(table, nc))) {
            LOG_MSG(LOG_ERROR, MOD, "NC_TABNAME_NOT_FOUND_IN_SHM", log_quote(table));
            return 0;
        }
    }
    return 1;
}
