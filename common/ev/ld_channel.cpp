/*
 * The loader's event channel on the messaging bridge: starting the
 * notification library once per process, renewing the database connection
 * as every channel open does, connecting to (or creating) the channel,
 * offering the event types of the configuration, disconnecting at teardown,
 * and the sink that takes the library's lines into the loader log.
 *
 * A bridge or naming service that cannot be reached at start-up does not
 * stop the loader: events stay on and the channel is opened again before the
 * next file's events are published (ev_channel_pending says so).
 */
#include "ldevent.h"
#include "ev_state.h"

#include "lc_context.h"
#include "ld_comm.h"
#include "log.h"
#include "htmem.h"
#include "oom_guard.h"
#include "zef_string.h"
#include "zefdb.h"
#include "log_tags.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static const char *const MOD = "MAP";

static ev_process_state state;

ev_process_state &ev_state()
{
    return state;
}

int ldevent_library_started()
{
    return state.library_started ? 1 : 0;
}

int map_log_callback(ns_log_level level, const char *text)
{
    if (text == nullptr)
        return 2;
    int mapped;
    switch (level) {
    case NS_LOG_INFO: mapped = LOG_INFO; break;
    case NS_LOG_AUDIT: mapped = LOG_AUDIT; break;
    case NS_LOG_WARNING: mapped = LOG_WARNING; break;
    case NS_LOG_ERROR: mapped = LOG_ERROR; break;
    case NS_LOG_FATAL: mapped = LOG_FATAL; break;
    default: mapped = LOG_DEBUG; break;
    }
    /* The library's text is an argument, never a format. */
    LOG_MSG(mapped, TAG_LOADER, "MAP_MSG_NS_1", text);
    return 0;
}

int reconnect_db(ld_comm *ld)
{
    if (ld == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    LOG_MSG(LOG_DEBUG, MOD, "MAP_MSG_DISCONNECTING");
    if (ld->conn != nullptr && zefdb_close(ld->db, ld->conn) != 0)
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_INIT_ERR");
    ld->conn = nullptr;
    ld->conn2 = nullptr;
    if (ld->nc)
        ld->nc->conn = nullptr;
    LOG_MSG(LOG_DEBUG, MOD, "MAP_MSG_DISCONNECTED");
    /* The account lives in the context (never logged); the handle that held it is gone. */
    zefdb_handle *fresh = ld->db_connect && *ld->db_connect
                              ? zefdb_open(ld->db, ld->db_connect, ld->db_user, ld->db_password)
                              : nullptr;
    if (fresh == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_RECONNECT_FAIL");
        return 0;
    }
    ld->conn = fresh;
    ld->conn2 = fresh;
    if (ld->nc)
        ld->nc->conn = fresh;
    LOG_MSG(LOG_DEBUG, MOD, "MAP_MSG_RECONNECTED");
    return 1;
}

/* The ORB words of the datasource's ORB string, NULL-terminated for the library. */
struct orb_words {
    char **block = nullptr;   /* zef_strtoargv's one heap block */
    int argc = 0;
    std::vector<char *> argv;
    ~orb_words() { std::free(block); }
};

/* Connect, and when that fails create then connect: true when connected (logged). */
bool ev_connect_or_create(const char *name, ns_channel_type kind)
{
    if (ns_connect_to_channel(name, kind) != 1)
        return true;
    if (ns_create_channel(name, kind, nullptr, 0) == 1) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_EVENT_NS_CREATE_FAIL_1", log_quote(name));
        return false;
    }
    int again = ns_connect_to_channel(name, kind);
    if (again == 0)
        return true;
    if (again == 2) {
        LOG_MSG(LOG_WARNING, MOD, "MAP_MSG_EVENT_NS_ALREADY_CONN_1", log_quote(name));
        return true;
    }
    LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_EVENT_NS_CONN_FAIL_1", log_quote(name));
    return false;
}

/*
 * Opens a channel. renew_db: the database connection is renewed between
 * starting the library and connecting (start-up and reload). 1 open; 0 with
 * *bridge_failed set when only the bridge (library start, connect, create)
 * failed, clear for a local failure. Runs behind the callers' memory
 * boundary: short of memory it unwinds.
 */
int ev_open_channel(ld_comm *ld, const char *name, ns_channel_type kind, bool renew_db,
                    bool *bridge_failed)
{
    *bridge_failed = false;
    const char *orb = ld && ld->ds ? ld->ds->orb_args : nullptr;
    if (ld == nullptr || ld->lc == nullptr || name == nullptr || ld->ds == nullptr || orb == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    orb_words words;
    words.block = zef_strtoargv(orb, &words.argc);
    if (words.block == nullptr || words.argc <= 0) {
        LOG_MSG(LOG_WARNING, MOD, "MAP_MSG_EVENT_NS_ORB_ERR_1", log_quote(orb));
        return 0;
    }
    words.argv.assign(words.block, words.block + words.argc);
    words.argv.push_back(nullptr);
    if (!state.library_started) {
        if (ns_initialise(words.argc, words.argv.data(), map_log_callback, nullptr, nullptr) != 0) {
            LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_EVENT_NS_INIT_FAIL_1", log_quote(orb));
            *bridge_failed = true;
            return 0;
        }
        state.library_started = true;
    }
    if (renew_db && reconnect_db(ld) != 1)
        return 0;
    LOG_MSG(LOG_INFO, MOD, "MAP_MSG_CR2145", log_quote(name));
    if (!ev_connect_or_create(name, kind)) {
        *bridge_failed = true;
        return 0;
    }
    return 1;
}

int ld_channel_init(ld_comm *ld, const char *name, ns_channel_type kind)
{
    return oom_guard(MOD, 0, [&] {
        bool bridge_failed = false;
        return ev_open_channel(ld, name, kind, true, &bridge_failed);
    });
}

static int ldevent_publish_offer_unguarded(ld_comm *ld)
{
    const event_key_list *list = ld && ld->lc ? ld->lc->event_keys : nullptr;
    if (ld == nullptr || ld->event_channel == nullptr || list == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    std::vector<ns_event_type> types;
    types.reserve(list->count > 0 ? static_cast<size_t>(list->count) : 0);
    for (int32_t i = 0; i < list->count; i++)
        types.push_back(ns_event_type{list->keys[i].event_domain_name, list->keys[i].event_type});
    if (ns_publisher_offer_change(ld->event_channel, NS_EVENT_CHANNEL, types.data(),
                                  static_cast<int>(types.size()), nullptr, 0) != 0)
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_EVENT_PUB_OFFER_FAIL_1", log_quote(ld->event_channel));
    return 1;
}

int ldevent_publish_offer(ld_comm *ld)
{
    return oom_guard(MOD, 0, [&] { return ldevent_publish_offer_unguarded(ld); });
}

/* Every failure: events off, name released. */
static int event_channel_failed(ld_comm *ld)
{
    ld->events_on = 0;
    std::free(ld->event_channel);
    ld->event_channel = nullptr;
    state.event_channel_open = false;
    return 0;
}

static int ldevent_init_unguarded(ld_comm *ld)
{
    if (ld == nullptr || ld->event_channel == nullptr || ld->lc == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        if (ld)
            return event_channel_failed(ld);
        return 0;
    }
    ld->events_on = 0;
    state.event_channel_open = false;
    bool bridge_failed = false;
    if (ev_open_channel(ld, ld->event_channel, NS_EVENT_CHANNEL, true, &bridge_failed) != 1) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_EVENT_NS_CONN_FAIL_1", log_quote(ld->event_channel));
        if (!bridge_failed)
            return event_channel_failed(ld);
        /* The bridge is away: load on, and open the channel again at the next file's end. */
        LOG_MSG(LOG_WARNING, MOD, "MAP_MSG_EVENT_CHANNEL_PENDING_1", log_quote(ld->event_channel));
    } else {
        state.event_channel_open = true;
    }
    if (ld->lc->event_keys == nullptr)
        return 1;   /* channel named, nothing to count: events stay off */
    ld->events_on = 1;
    if (state.event_channel_open && ldevent_publish_offer(ld) != 1) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_EVENT_PUB_OFFER_FAIL_1", log_quote(ld->event_channel));
        return event_channel_failed(ld);
    }
    return 1;
}

int ldevent_init(ld_comm *ld)
{
    int result = oom_guard(MOD, 0, [&] { return ldevent_init_unguarded(ld); });
    /* Short of memory part-way ends as every failure does. */
    return result == 0 && ld != nullptr ? event_channel_failed(ld) : result;
}

static int ldevent_tidy_unguarded(const char *channel, ns_channel_type kind)
{
    if (channel == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    if (kind == NS_ALARM_CHANNEL)
        state.alarm_channel_open = false;
    else
        state.event_channel_open = false;
    if (!state.library_started || ns_disconnect_from_channel(channel, kind) != 0) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_EVENT_DISC_ERR_1", log_quote(channel));
        return 0;
    }
    return 1;
}

int ldevent_tidy(const char *channel, ns_channel_type kind)
{
    return oom_guard(MOD, 0, [&] { return ldevent_tidy_unguarded(channel, kind); });
}
