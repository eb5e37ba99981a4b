/*
 * The reload-request poll. Every pass of the main loop asks lc_reread for the
 * requests of this datasource newer than the bookmark, moves the bookmark to
 * the newest one served and purges the requests older than their lifetime.
 *
 * The bookmark is kept as the database's own text of the time: it goes back
 * into the next query unchanged, so neither the process's time zone nor a
 * change of it between two polls can make a request be missed or served twice.
 */
#include "lc_reread.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <string>

#include "lc_query.h"
#include "log.h"
#include "zefdb.h"

namespace {

const char DB_TIME_FORMAT[] = "YYYY-MM-DD HH24:Mi:SS";

/* The bookmark for the query: the database's text, or the local time of last_read. */
std::string bookmark_text(const name_and_version_rec *nv)
{
    if (nv->last_read_text[0])
        return nv->last_read_text;
    struct tm tm;
    time_t t = nv->last_read;
    char buf[32];
    if (!localtime_r(&t, &tm) || !std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm))
        return "1970-01-01 00:00:00";
    return buf;
}

void purge_old_requests(name_and_version_rec *nv, zefdb_ctx *ctx, zefdb_handle *h)
{
    if (nv->reread_timeout <= 0) {
        /* A lifetime of 0 or less would purge requests other loaders have not seen yet. */
        LOG_MSG(LOG_WARNING, MOD, "LC_MSG_REREAD_TIMEOUT_DEFAULT",
                static_cast<long long>(nv->reread_timeout),
                static_cast<int>(LC_REREAD_DEFAULT_TIMEOUT));
        nv->reread_timeout = LC_REREAD_DEFAULT_TIMEOUT;
    }
    /*
     * A century already keeps every request; a lifetime far beyond it makes
     * the server's date arithmetic refuse the statement at every poll.
     */
    const int64_t longest = INT64_C(100) * 366 * 86400;
    int64_t lifetime = nv->reread_timeout < longest ? nv->reread_timeout : longest;
    char sql[200];
    std::snprintf(sql, sizeof sql,
                  "delete from lc_reread where datasource_id = %d and last_read < (sysdate - "
                  "(%lld/86400))",
                  nv->datasource_id, static_cast<long long>(lifetime));
    if (zefdb_exec(ctx, h, sql) != 0) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_QUERY_EXEC_ERROR", sql);
        return;
    }
    zefdb_commit(ctx, h);
}

} // namespace

int lc_db_time_to_time_t(const std::string &db_text, time_t *out)
{
    int y, mo, d, hh, mi, ss, n = -1;
    if (std::sscanf(db_text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &y, &mo, &d, &hh, &mi, &ss,
                    &n) != 6 ||
        n != 19 || db_text.size() != 19)
        return 0;
    struct tm tm;
    std::memset(&tm, 0, sizeof tm);
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = hh;
    tm.tm_min = mi;
    tm.tm_sec = ss;
    tm.tm_isdst = -1;
    *out = mktime(&tm);
    return 1;
}

int lc_set_reread_bookmark(name_and_version_rec *nv, const std::string &db_text)
{
    time_t t;
    if (!nv || db_text.size() >= sizeof nv->last_read_text || !lc_db_time_to_time_t(db_text, &t))
        return 0;
    std::memcpy(nv->last_read_text, db_text.c_str(), db_text.size() + 1);
    nv->last_read = t;
    return 1;
}

static lc_reread_flags check_lc_reread_unguarded(name_and_version_rec *nv, zefdb_ctx *ctx,
                                                 zefdb_handle *h)
{
    lc_reread_flags flags = {0, 0};
    if (!nv || !ctx || !h) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return flags;
    }
    char head[200];
    std::snprintf(head, sizeof head,
                  "SELECT to_char(last_read, '%s') last_read, action FROM LC_REREAD WHERE "
                  "datasource_id = %d AND last_read > ",
                  DB_TIME_FORMAT, nv->datasource_id);
    const std::string sql = head + ("to_date(" + lc_sql_literal(bookmark_text(nv)) + ",'" +
                                    DB_TIME_FORMAT + "')");
    lc_query q(ctx, h);
    if (!q.open(sql))
        return flags;
    int r = q.first();
    if (r == ZEFDB_FAIL) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_RETRIEVAL_FAILURE", sql);
        return flags;
    }
    if (r == ZEFDB_ROW_READY) {
        const int time_col = q.column("last_read");
        const int action_col = q.column("action");
        if (time_col < 0 || action_col < 0) {
            LOG_MSG(LOG_ERROR, MOD, "LC_MSG_RETRIEVAL_FAILURE", sql);
            return flags;
        }
        /* Served only when every row was read: a partial poll is simply repeated. */
        lc_reread_flags found = {0, 0};
        std::string newest;
        while (q.next()) {
            std::string when, action;
            time_t t;
            if (q.text(time_col, when) != 0) {
                LOG_MSG(LOG_ERROR, MOD, "LC_MSG_COL_VALUE", "last_read");
                return flags;
            }
            if (!lc_db_time_to_time_t(when, &t)) {
                LOG_MSG(LOG_ERROR, MOD, "LC_MSG_COL_VALUE_TYPE", "last_read");
                return flags;
            }
            int ra = q.text(action_col, action);
            if (ra < 0) {
                LOG_MSG(LOG_ERROR, MOD, "LC_MSG_COL_VALUE", "action");
                return flags;
            }
            /* The text is fixed-width, so its order is the order of time. */
            if (when > newest)
                newest = when;
            if (ra == 0 && strcasecmp(action.c_str(), "Alarm") == 0)
                found.alarm = 1;
            else if (ra == 0 && strcasecmp(action.c_str(), "loadmap") == 0)
                found.loadmap = 1;
        }
        if (q.fetch_failed()) {
            LOG_MSG(LOG_ERROR, MOD, "LC_MSG_RETRIEVAL_FAILURE", sql);
            return flags;
        }
        if (!newest.empty())
            lc_set_reread_bookmark(nv, newest);
        flags = found;
    }
    purge_old_requests(nv, ctx, h);
    return flags;
}

lc_reread_flags check_lc_reread(name_and_version_rec *nv, zefdb_ctx *ctx, zefdb_handle *h)
{
    return oom_guard(MOD, lc_reread_flags{0, 0},
                     [&] { return check_lc_reread_unguarded(nv, ctx, h); });
}
