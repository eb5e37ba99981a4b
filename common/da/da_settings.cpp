/*
 * Lookups over the data-availability settings, the skip of facts the
 * settings cannot name, and the time texts of the DA files.
 */
#include "da_settings.h"

#include <strings.h>

#include <cstdlib>
#include <ctime>
#include <set>

#include "lc_context.h"
#include "ld_comm.h"
#include "ldr_settings.h"
#include "log.h"
#include "row_object.h"

const data_avail_struct *da_settings(map_handle *h)
{
    return h && h->ctx && h->ctx->lc ? h->ctx->lc->data_avail : nullptr;
}

const tablename_rec *da_find_table(const data_avail_struct *da, const char *table)
{
    if (!da || !table)
        return nullptr;
    for (int i = 0; i < da->table_count; i++) {
        const tablename_rec &t = da->tables[i];
        if (t.table_name && strcasecmp(t.table_name, table) == 0)
            return &t;
    }
    return nullptr;
}

int da_find_block_id(const data_avail_struct *da, const char *block_name)
{
    if (!da || !block_name)
        return 0;
    for (int i = 0; i < da->block_count; i++) {
        const blockname_rec &b = da->blocks[i];
        if (b.block_name && strcasecmp(b.block_name, block_name) == 0)
            return b.block_id;
    }
    return 0;
}

void da_skip_table(const char *table, const char *why)
{
    static std::set<std::string> warned;
    static std::string last; /* rows of one table come in runs: skip the set for them */
    if (!table)
        table = "";
    if (last == table)
        return;
    try {
        last = table;
        if (!warned.insert(last).second)
            return;
    } catch (const std::bad_alloc &) {
        /* Without room to remember it, warn again next time. */
    }
    LOG_MSG(LOG_WARNING, DA_MODULE, "DA_TABLE_NOT_RECORDED", log_quote(table), why);
}

namespace {

/* The last time formatted with the format: rows of one interval share their times. */
struct time_cache {
    long t = -1;
    std::string text;
    std::string zone; /* TZ when the text was made: a reload may change it */
};

bool cache_holds(const time_cache &c, long t)
{
    const char *tz = std::getenv("TZ");
    return c.t == t && !c.text.empty() && c.zone == (tz ? tz : "");
}

const std::string &format_local(time_cache &c, long t, const char *format)
{
    if (cache_holds(c, t))
        return c.text;
    const char *tz = std::getenv("TZ");
    c.zone = tz ? tz : "";
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    char buf[64];
    size_t n = localtime_r(&tt, &tm) ? strftime(buf, sizeof buf, format, &tm) : 0;
    c.text.assign(buf, n);
    c.t = t;
    return c.text;
}

} // namespace

std::string da_time_text(long t)
{
    static time_cache start, other;
    /* Two caches: the start and end of a row alternate. */
    if (cache_holds(start, t))
        return start.text;
    if (cache_holds(other, t))
        return other.text;
    std::swap(start, other);
    return format_local(start, t, "%d%b%y%H%M%S");
}

std::string da_day_text(long t)
{
    static time_cache day;
    return format_local(day, t, "%Y%b%d000000");
}

bool da_restored_row(const row_object *row)
{
    return row->start_time == 0 && row->end_time == 0;
}
