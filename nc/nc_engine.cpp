/*
 * The NC context of a loader process, as far as this build has an NC engine:
 * a context without an NC area, made only for a load map that names no NC
 * table. A load map that needs the engine (an NC block, or a traffic table
 * paired with an NC table, whose rows carry the element's NC identifier) is
 * refused with an ERROR naming the table, never loaded without its NC rows.
 */
#include "nc_engine.h"

#include "lc_context.h"
#include "log.h"

#include <cstdlib>

static const char *const MOD = "NC";

/* The first table of the load map that needs the NC engine, or nullptr. */
static const char *first_nc_table(const lc_context *lc)
{
    const block_table *blocks = lc->blocks;
    if (blocks == nullptr)
        return nullptr;
    for (int32_t i = 0; i < blocks->count; i++) {
        const block_rec &b = blocks->recs[i];
        if (b.type == 'N')
            return b.tabname;
        if (b.nc_tabname[0] != '\0')
            return b.nc_tabname;
    }
    return nullptr;
}

nc_context *nc_init(zefdb_ctx *db, zefdb_handle *conn, lc_context *lc)
{
    if (db == nullptr || conn == nullptr || lc == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return nullptr;
    }
    if (const char *table = first_nc_table(lc)) {
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_ENGINE_UNAVAILABLE", log_quote(table));
        return nullptr;
    }
    nc_context *nc = static_cast<nc_context *>(std::calloc(1, sizeof(nc_context)));
    if (nc == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "UTIL_MSG_OUT_OF_MEMORY");
        return nullptr;
    }
    nc->db = db;
    nc->cfg = lc;
    nc->conn = conn;
    LOG_MSG(LOG_INFO, MOD, "NC_MSG_SHM_NO_NC_DATA");
    return nc;
}

int nc_tidy(nc_context *nc, int /*flag: no segment is attached*/)
{
    if (nc == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return 0;
    }
    std::free(nc);
    return 1;
}

int nc_reinit(zefdb_ctx *db, zefdb_handle *conn, nc_context *nc)
{
    if (nc == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return 0;
    }
    nc->db = db;
    nc->conn = conn;
    return 1;
}

int nc_reinit_search(nc_context *nc, zefdb_ctx *, zefdb_handle *)
{
    if (nc == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return 0;
    }
    /* Without an NC area there is no descriptor to miss: nc_init refused every NC table. */
    return nc->meta == nullptr ? 1 : 0;
}
