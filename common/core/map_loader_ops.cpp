/*
 * The loader-context operations the driver's main loop runs on: the loader
 * context of this module and the record road, with an adapter where a
 * component's own signature differs from the loop's.
 */
#include "map_context.h"

#include "lc_reread.h"
#include "map_process.h"

/* The reload-request poll on the context's connection; nothing is due without one. */
static void poll_reload_requests(map_handle *h, name_and_version_rec *nv, int *alarm,
                                 int *loadmap)
{
    *alarm = *loadmap = 0;
    if (h == nullptr || h->ctx == nullptr || h->ctx->conn == nullptr)
        return;
    lc_reread_flags flags = check_lc_reread(nv, h->ctx->db, h->ctx->conn);
    *alarm = flags.alarm;
    *loadmap = flags.loadmap;
}

const loader_ops &map_loader_ops()
{
    static const loader_ops ops = {
        map_init,
        map_reinit_alarms_def,
        poll_reload_requests,
        map_get_input,
        map_process,
        map_reconnect,
        map_tidy,
        map_flush_and_load,
    };
    return ops;
}
