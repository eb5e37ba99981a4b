/*
 * The loader's alarm channel on the messaging bridge: opened (with the same
 * library start and connection renewal as the event channel) when the
 * datasource names one, and offered the alarm types of the datasource's
 * enabled alarm definitions, read from lc_alarm_definitions and
 * lc_alarm_severity.
 *
 * The offer is sized by the enabled (type, domain) pairs it sends: a
 * datasource whose definitions are all disabled has no alarm types to offer
 * (answer 2), it is not a failure that stops the loader.
 */
#include "ldevent.h"
#include "ev_state.h"

#include "lc_context.h"
#include "ld_comm.h"
#include "log.h"
#include "oom_guard.h"
#include "zefdb.h"
#include "log_tags.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

static const char *const MOD = "MAP";

static const char *const SEVERITY_COUNT_SQL =
    "SELECT COUNT(*) from lc_alarm_severity a, lc_ruleset r WHERE r.datasource_id = %d AND "
    "a.ruleset_id = r.ruleset_id";
static const char *const ALARM_TYPES_SQL =
    "SELECT DISTINCT al_type, domain_name FROM lc_alarm_definitions a, lc_ruleset r WHERE "
    "r.datasource_id = %d AND a.ruleset_id = r.ruleset_id  AND (enabled = 'T' OR enabled = 't')";

/* Texts of the statement with the datasource id put in. */
static std::string with_datasource(const char *text, int datasource_id)
{
    std::string sql(std::strlen(text) + 13, '\0');
    int n = std::snprintf(&sql[0], sql.size(), text, datasource_id);
    sql.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return sql;
}

/* Runs a query and makes its first row current: the row, or none (*no_rows tells the empty result). */
static zefdb_row_desc *first_row(zefdb_ctx *db, zefdb_handle *conn, const std::string &sql, bool *no_rows)
{
    *no_rows = false;
    if (zefdb_exec(db, conn, sql.c_str()) != ZEFDB_OK) {
        LOG_MSG(LOG_ERROR, TAG_LC, "LC_MSG_QUERY_EXEC_ERROR", sql.c_str());
        return nullptr;
    }
    int first = zefdb_get_result(db, conn);
    if (first == ZEFDB_NO_ROWS) {
        *no_rows = true;
        return nullptr;
    }
    zefdb_row_desc *row = first == ZEFDB_ROW_READY ? zefdb_next_row(db, conn) : nullptr;
    if (row == nullptr)
        LOG_MSG(LOG_ERROR, TAG_LC, "LC_MSG_RETRIEVAL_ERROR", sql.c_str());
    return row;
}

/* The severity rows of the datasource, or -1 (logged). */
static long severity_count(ld_comm *ld)
{
    std::string sql = with_datasource(SEVERITY_COUNT_SQL, ld->datasource_id);
    bool no_rows = false;
    zefdb_row_desc *row = first_row(ld->db, ld->conn, sql, &no_rows);
    if (row == nullptr) {
        if (no_rows)
            LOG_MSG(LOG_ERROR, TAG_LC, "LC_MSG_NO_DATA_FOUND", sql.c_str());
        return -1;
    }
    char text[32] = {0};
    int len = 0;
    if (zefdb_value(ld->db, row, 0, text, sizeof text, &len) != 0) {
        LOG_MSG(LOG_ERROR, TAG_LC, "LC_MSG_COL_VALUE", "COUNT(*)");
        return -1;
    }
    if (zefdb_column_type(ld->db, row, 0) == ZEFDB_TYPE_INT) {
        int32_t n = 0;
        std::memcpy(&n, text, sizeof n);
        return n;
    }
    char *end = nullptr;
    long n = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || n < 0) {
        LOG_MSG(LOG_ERROR, TAG_LC, "LC_MSG_COL_VALUE", "COUNT(*)");
        return -1;
    }
    return n;
}

/* One text column of the current row by name: true with *out set, false (logged). */
static bool required_text(ld_comm *ld, zefdb_row_desc *row, const char *name, std::string *out)
{
    int col = zefdb_column_id(ld->db, row, name);
    if (col < 0) {
        LOG_MSG(LOG_ERROR, TAG_LC, "LC_MSG_COL_VALUE", name);
        return false;
    }
    int len = 0;
    std::vector<char> text(256);
    int got = zefdb_value(ld->db, row, col, text.data(), text.size(), &len);
    if (got == 0 && len >= static_cast<int>(text.size())) {
        text.assign(static_cast<size_t>(len) + 1, '\0');
        got = zefdb_value(ld->db, row, col, text.data(), text.size(), &len);
    }
    if (got == ZEFDB_NULL) {
        LOG_MSG(LOG_ERROR, TAG_LC, "LC_MSG_NULL_VALUE_FOUND", name);
        return false;
    }
    if (got != 0) {
        LOG_MSG(LOG_ERROR, TAG_LC, "LC_MSG_COL_VALUE", name);
        return false;
    }
    out->assign(text.data());
    return true;
}

int al_event_publish_offer(ld_comm *ld)
{
    if (ld == nullptr || ld->alarm_channel == nullptr || ld->db == nullptr || ld->conn == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        return -1;
    }
    try {
        long severities = severity_count(ld);
        if (severities < 0)
            return -1;
        if (severities == 0) {
            LOG_MSG(LOG_WARNING, TAG_LC, "LC_MSG_AL_SEV_NONE_DEFINED", ld->datasource_id);
            return 2;
        }
        std::string sql = with_datasource(ALARM_TYPES_SQL, ld->datasource_id);
        bool no_rows = false;
        zefdb_row_desc *row = first_row(ld->db, ld->conn, sql, &no_rows);
        if (row == nullptr && !no_rows)
            return -1;
        std::vector<std::string> texts;   /* type, domain, type, domain, ... */
        for (; row != nullptr; row = zefdb_next_row(ld->db, ld->conn)) {
            std::string type, domain;
            if (!required_text(ld, row, "al_type", &type) || !required_text(ld, row, "domain_name", &domain))
                return -1;
            texts.push_back(type);
            texts.push_back(domain);
        }
        if (zefdb_fetch_failed(ld->db, ld->conn)) {
            LOG_MSG(LOG_ERROR, TAG_LC, "LC_MSG_RETRIEVAL_ERROR", sql.c_str());
            return -1;
        }
        if (texts.empty()) {
            LOG_MSG(LOG_WARNING, TAG_LC, "LC_MSG_AL_DEF_NONE_ENABLED", ld->datasource_id);
            return 2;
        }
        std::vector<ns_event_type> types;
        for (size_t i = 0; i < texts.size(); i += 2) {
            types.push_back(ns_event_type{&texts[i + 1][0], &texts[i][0]});
            LOG_MSG(LOG_DEBUG, MOD, "MAP_MSG_AL_TYPE_OFFERED_2", log_quote(texts[i + 1].c_str()),
                    log_quote(texts[i].c_str()));
        }
        if (ns_publisher_offer_change(ld->alarm_channel, NS_ALARM_CHANNEL, types.data(),
                                      static_cast<int>(types.size()), nullptr, 0) != 0)
            LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_EVENT_PUB_OFFER_FAIL_1", log_quote(ld->alarm_channel));
        return 1;
    } catch (const std::bad_alloc &) {
        /* The offer's own boundary: its key is the configuration's. */
        oom_note();
        LOG_MSG(LOG_ERROR, TAG_LC, "LC_MSG_MEM_ALLOC_FAILED", "the alarm types");
        return -1;
    }
}

/* Every failure: alarms off, name released. */
static int alarm_channel_failed(ld_comm *ld)
{
    ld->alarms_on = 0;
    std::free(ld->alarm_channel);
    ld->alarm_channel = nullptr;
    ev_state().alarm_channel_open = false;
    return -1;
}

int al_channel_ready(ld_comm *ld)
{
    ev_process_state &st = ev_state();
    if (st.alarm_channel_open)
        return 1;
    bool bridge_failed = false;
    if (ev_open_channel(ld, ld->alarm_channel, NS_ALARM_CHANNEL, false, &bridge_failed) != 1) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_EVENT_NS_CONN_FAIL_1", log_quote(ld->alarm_channel));
        return 0;
    }
    int offered = al_event_publish_offer(ld);
    if (offered != 1 && offered != 2) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_EVENT_PUB_OFFER_FAIL_1", log_quote(ld->alarm_channel));
        return 0;
    }
    st.alarm_channel_open = true;
    return 1;
}

static int al_channel_init_unguarded(ld_comm *ld)
{
    if (ld == nullptr || ld->alarm_channel == nullptr || ld->lc == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        return ld ? alarm_channel_failed(ld) : -1;
    }
    ev_process_state &st = ev_state();
    ld->alarms_on = 0;
    st.alarm_channel_open = false;
    bool bridge_failed = false;
    if (ev_open_channel(ld, ld->alarm_channel, NS_ALARM_CHANNEL, true, &bridge_failed) != 1) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_EVENT_NS_CONN_FAIL_1", log_quote(ld->alarm_channel));
        if (!bridge_failed)
            return alarm_channel_failed(ld);
        /* The bridge is away: load on, and open the channel again before the next alarm. */
        LOG_MSG(LOG_WARNING, MOD, "MAP_MSG_EVENT_CHANNEL_PENDING_1", log_quote(ld->alarm_channel));
        ld->alarms_on = 1;
        return 1;
    }
    st.alarm_channel_open = true;
    ld->alarms_on = 1;
    int offered = al_event_publish_offer(ld);
    if (offered == 1 || offered == 2)
        return 1;
    LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_EVENT_PUB_OFFER_FAIL_1", log_quote(ld->alarm_channel));
    if (ns_disconnect_from_channel(ld->alarm_channel, NS_ALARM_CHANNEL) != 0)
        LOG_MSG(LOG_DEBUG, MOD, "MAP_MSG_EVENT_TIDY_ERR_1", log_quote(ld->alarm_channel));
    return alarm_channel_failed(ld);
}

int al_channel_init(ld_comm *ld)
{
    int result = oom_guard(MOD, -1, [&] { return al_channel_init_unguarded(ld); });
    /* Short of memory part-way ends as every failure does. */
    return result == -1 && ld != nullptr ? alarm_channel_failed(ld) : result;
}
