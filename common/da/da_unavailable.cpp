/*
 * Data availability until it is built: every writer and every load answers
 * success and records nothing, so that a row's data line is never failed for
 * want of its availability facts. The first call says once, at WARNING, that
 * the facts are not recorded, so nobody takes their absence for "no data".
 */
#include "da.h"

#include "log.h"

namespace {

void say_unavailable_once()
{
    static bool said = false;
    if (said)
        return;
    said = true;
    LOG_MSG(LOG_WARNING, "DA", "MAP_MSG_COMPONENT_UNAVAILABLE",
            "data availability (blocks, intervals, row counts)");
}

} // namespace

int dablocks_write_row(map_handle *, row_object *, const char *, int)
{
    say_unavailable_once();
    return 1;
}

int datables_populate_data(map_handle *, row_object *)
{
    say_unavailable_once();
    return 1;
}

int daintervals_write_row(map_handle *, row_object *, const char *)
{
    say_unavailable_once();
    return 1;
}

int dablocks_load_file(map_handle *)
{
    return 1;
}

int datables_load_data(map_handle *)
{
    return 1;
}

int daintervals_load_file(map_handle *)
{
    return 1;
}

void dablocks_close_file() {}

void daintervals_close_file() {}

void datables_clear_data(map_handle *) {}

bool daintervals_isFileOpen()
{
    return false;
}
