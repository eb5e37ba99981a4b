/*
 * Renewal of the loader's database connection (after a number of files, and
 * on a reload). The account lives in the loader context, never in the handle
 * that is being replaced, so a failed renewal can be tried again later.
 */
#include "map_process.h"

#include "htmem.h"
#include "ld_comm.h"
#include "log.h"
#include "nc_engine.h"
#include "zefdb.h"
#include "log_tags.h"

int map_reconnect(map_handle *h)
{
    if (!h || !h->ctx) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    ld_comm *c = h->ctx;
    LOG_MSG(LOG_DEBUG, TAG_MAP, "MAP_MSG_DISCONNECTING");
    /* zefdb_close frees the handle whatever its commit did: the old one is gone either way. */
    if (c->conn && zefdb_close(c->db, c->conn) != 0)
        LOG_MSG(LOG_ERROR, TAG_MAP, "MAP_MSG_INIT_ERR");
    c->conn = nullptr;
    c->conn2 = nullptr;
    if (c->nc)
        c->nc->conn = nullptr;

    zefdb_handle *fresh = c->db_connect && *c->db_connect
                              ? zefdb_open(c->db, c->db_connect, c->db_user, c->db_password)
                              : nullptr;
    if (!fresh) {
        LOG_MSG(LOG_FATAL, TAG_MAP, "MAP_MSG_RECONNECT_FAIL");
        return 0;
    }
    c->conn = fresh;
    c->conn2 = fresh;
    /* The NC engine keeps the connection it reads through. */
    if (c->nc)
        nc_reinit(c->db, fresh, c->nc);
    LOG_MSG(LOG_DEBUG, TAG_MAP, "MAP_MSG_RECONNECTED");
    return 1;
}
