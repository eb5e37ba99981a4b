/*
 * Secondary NC tables (tables whose relation names a master): this build
 * does not keep them. A master's insert or update answers success, and the
 * first master that has a secondary table says so once per process.
 */
#include "nc_resolve.h"

#include <strings.h>

#include "lc_context.h"
#include "lc_loadmap.h"
#include "log.h"

int nc_upd_secondary_tables(nc_context *nc, const char *master)
{
    static bool logged = false;
    if (logged || nc == nullptr || master == nullptr || nc->cfg == nullptr || nc->cfg->relations == nullptr)
        return NC_RESOLVED;
    const relation_list *rl = nc->cfg->relations;
    for (int32_t i = 0; i < rl->count; i++) {
        const char *m = rl->rows[i].master_tabname;
        if (m != nullptr && strcasecmp(m, master) == 0) {
            logged = true;
            LOG_MSG(LOG_WARNING, "NC", "NC_MSG_SECONDARY_UNAVAILABLE", log_quote(rl->rows[i].nc_tabname),
                    log_quote(master));
            break;
        }
    }
    return NC_RESOLVED;
}
