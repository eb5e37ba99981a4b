/* Time helpers: strptime with daylight saving left to mktime, and database date literals. */
#include "zef_time.h"

#include "log.h"
#include "zef_string.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

/* The log tag of every message of the utility module. */
const char *const MOD = "LOG";

char *zef_strptime_sunos(const char *text, const char *format, struct tm *tm)
{
    if (!text || !format || !tm)
        return nullptr;
    char *end = strptime(text, format, tm);
    tm->tm_isdst = -1;
    return end;
}

int get_time_t(const char *text, time_t *t)
{
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    if (!zef_strptime_sunos(text, "%Y-%m-%d %H:%M:%S", &tm)) {
        if (t)
            *t = -1;
        return 0;
    }
    time_t v = mktime(&tm);
    if (t)
        *t = v;
    return 1;
}

char *get_db_date_string_from_int(time_t t)
{
    struct tm tm;
    char date[64];
    if (!localtime_r(&t, &tm) || strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm) == 0)
        date[0] = '\0';
    char literal[100];
    snprintf(literal, sizeof literal, "to_date('%s','YYYY-MM-DD HH24:Mi:SS')", date);
    char *out = zef_strdup(literal);
    if (!out)
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
    return out;
}

char *get_db_date_string(const char *epoch_text)
{
    if (!epoch_text) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
        return nullptr;
    }
    /* The count is held in 32 bits, as the time columns of the cache are. */
    int32_t seconds = static_cast<int32_t>(strtol(epoch_text, nullptr, 10));
    return get_db_date_string_from_int(static_cast<time_t>(seconds));
}
