/*
 * The loader-context operations of this build, as the main loop calls them.
 *
 * Each component plugs in here once it exists (an adapter where its own
 * signature differs). An entry left nullptr is a component this build does
 * not have: the driver logs it at start-up and treats it as "no input" or as
 * a failure, never as done.
 */
#include "map_driver.h"

const loader_ops &map_loader_ops()
{
    static const loader_ops ops = {
        nullptr,   /* map_init: loader context */
        nullptr,   /* map_reinit_alarms_def */
        nullptr,   /* check_lc_reread */
        nullptr,   /* map_get_input */
        nullptr,   /* map_process */
        nullptr,   /* map_reconnect */
        nullptr,   /* map_tidy */
        nullptr,   /* flush_and_load: rc_flush, pdo_load_files, data-availability loads */
    };
    return ops;
}
