/*
 * The history setting of the NC engine: whether a rehoming change makes a
 * new version of its element (QOB_KEEP_NC_HISTORY unset or anything but
 * "0") or changes the version in place ("0"). Read once per process, by the
 * resolution of primary and secondary tables alike.
 */
#include "nc_engine.h"

#include <cstdlib>

#include <strings.h>

namespace {

int history_setting = -1;

} // namespace

int keep_nc_history()
{
    if (history_setting < 0) {
        const char *v = std::getenv("QOB_KEEP_NC_HISTORY");
        history_setting = v != nullptr && strcasecmp(v, "0") == 0 ? 0 : 1;
    }
    return history_setting;
}

void keep_nc_history_reset() { history_setting = -1; }
