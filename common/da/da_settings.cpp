/*
 * Lookups over the data-availability settings, the skip of facts the
 * settings cannot name, and the time texts of the DA files.
 */
#include "da_settings.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>

#include "lc_context.h"
#include "ld_comm.h"
#include "ldr_settings.h"
#include "log.h"
#include "row_object.h"
#include "log_tags.h"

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
    LOG_MSG(LOG_WARNING, TAG_DA, "DA_TABLE_NOT_RECORDED", log_quote(table), why);
}

namespace {

/*
 * Recently formatted times: the rows of an interval share their start and
 * end, and the load time changes once a second. The zone is part of the key
 * (a reload may set another one; the loader calls tzset after each change).
 */
struct time_cache {
    long t = -1;
    long offset = 0;
    std::string zone;
    std::string text;
};

std::string zone_names()
{
    return std::string(tzname[0] ? tzname[0] : "") + '/' + (tzname[1] ? tzname[1] : "");
}

bool cache_holds(const time_cache &c, long t, const std::string &zone)
{
    return c.t == t && !c.text.empty() && c.offset == timezone && c.zone == zone;
}

const std::string &format_local(time_cache &c, long t, const std::string &zone, const char *format)
{
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    char buf[64];
    size_t n = localtime_r(&tt, &tm) ? strftime(buf, sizeof buf, format, &tm) : 0;
    c.text.assign(buf, n);
    c.t = t;
    c.offset = timezone;
    c.zone = zone;
    return c.text;
}

} // namespace

const std::string &da_time_text(long t)
{
    static time_cache slots[3]; /* start, end, load time */
    static unsigned next = 0;
    const std::string zone = zone_names();
    for (const time_cache &c : slots)
        if (cache_holds(c, t, zone))
            return c.text;
    time_cache &c = slots[next++ % 3];
    return format_local(c, t, zone, "%d%b%y%H%M%S");
}

const std::string &da_day_text(long t)
{
    static time_cache day;
    const std::string zone = zone_names();
    return cache_holds(day, t, zone) ? day.text : format_local(day, t, zone, "%Y%b%d000000");
}

std::string &da_append_number(std::string &to, long n)
{
    char digits[24]; /* any 64-bit value with its sign */
    const int len = snprintf(digits, sizeof digits, "%ld", n);
    return to.append(digits, static_cast<size_t>(len));
}

bool da_restored_row(const row_object *row)
{
    return row->start_time == 0 && row->end_time == 0;
}
