/*
 * Publishing a file's data-loaded events on the event channel: one event per
 * statistics entry, each pushed by itself with one reconnect and retry. The
 * reconnect step connects again (the library resolves the bridge again
 * through the naming service, so a restarted bridge is found), creates the
 * channel when it is gone and offers the event types again. A channel left
 * unopened at start-up (bridge away) is opened first.
 */
#include "ldevent.h"
#include "ev_state.h"

#include "log.h"

#include <cstdlib>

static const char *const MOD = "MAP";

/* The reconnect step of the retry: true when the channel may be pushed to again. */
static bool reconnect_event_channel(ld_comm *ld)
{
    const char *ch = ld->event_channel;
    if (ns_connect_to_channel(ch, NS_EVENT_CHANNEL) != 1)
        return true;
    if (ns_create_channel(ch, NS_EVENT_CHANNEL, nullptr, 0) == 1) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_EVENT_NS_CREATE_FAIL_1", log_quote(ch));
        return false;
    }
    if (ns_connect_to_channel(ch, NS_EVENT_CHANNEL) == 1) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_EVENT_NS_CONN_FAIL_1", log_quote(ch));
        return false;
    }
    if (ldevent_publish_offer(ld) == 0) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_EVENT_PUB_OFFER_FAIL_1", log_quote(ch));
        return false;
    }
    return true;
}

/* One push with one reconnect and retry: true when the event reached the bridge. */
static bool push_with_retry(ld_comm *ld, ns_notification *n)
{
    const char *ch = ld->event_channel;
    int answer = ns_push_notification(ch, NS_EVENT_CHANNEL, n, 1);
    if (answer == 0)
        return true;
    LOG_MSG(LOG_WARNING, MOD, "MAP_MSG_EVENT_PUBLISH_ERR_1", log_quote(ch));
    if (answer == 3)
        LOG_MSG(LOG_WARNING, MOD, "MAP_MSG_EVENT_NS_TRANS_ERR_1", log_quote(ch));
    else
        LOG_MSG(LOG_WARNING, MOD, "MAP_MSG_EVENT_NS_CONN_FAIL_1", log_quote(ch));
    if (!reconnect_event_channel(ld))
        return false;
    if (ns_push_notification(ch, NS_EVENT_CHANNEL, n, 1) != 0) {
        LOG_MSG(LOG_WARNING, MOD, "MAP_MSG_EVENT_PUBLISH_ERR_1", log_quote(ch));
        return false;
    }
    return true;
}

/* A channel left unopened at start-up (or a reload) is opened before pushing: true when open. */
static bool channel_ready(ld_comm *ld)
{
    ev_process_state &st = ev_state();
    if (st.event_channel_open)
        return true;
    bool bridge_failed = false;
    if (ev_open_channel(ld, ld->event_channel, NS_EVENT_CHANNEL, false, &bridge_failed) != 1 ||
        ldevent_publish_offer(ld) != 1) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_EVENT_NS_CONN_FAIL_1", log_quote(ld->event_channel));
        return false;
    }
    st.event_channel_open = true;
    return true;
}

int ldevent_send(ld_comm *ld)
{
    if (ld == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    if (!ld->events_on)
        return 7;
    if (ld->event_channel == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    int pushed = 0;
    int result = 1;
    if (ld->ldstat == nullptr || ld->ldstat->table == nullptr) {
        /* ldstat_init said so for this file: nothing was counted, nothing is owed. */
        LOG_MSG(LOG_DEBUG, MOD, "MAP_MSG_EVENT_RETRIEVE_ERR");
    } else {
        eh_visit_cursor cursor = {-1, nullptr};
        ldstat_entry *entry = ldstat_fetch(ld->ldstat, &cursor);
        if (entry == nullptr)
            LOG_MSG(LOG_DEBUG, MOD, "MAP_MSG_EVENT_RETRIEVE_ERR");   /* a file that counted nothing */
        else if (!channel_ready(ld))
            result = 0;
        for (; entry != nullptr && result == 1; entry = ldstat_fetch(ld->ldstat, &cursor)) {
            ns_notification *n = ldevent_format(ld, entry);
            if (n == nullptr) {
                LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_EVENT_FORMAT_ERR");
                result = 0;
                break;
            }
            /* No record cache in this build: every event is pushed at once. */
            bool sent = push_with_retry(ld, n);
            ldevent_tidy_notif(n);
            if (!sent) {
                result = 0;
                break;
            }
            ld->alarm_counter_3++;   /* events sent */
            pushed++;
        }
    }
    LOG_MSG(LOG_INFO, MOD, "MAP_MSG_EVENT_SENT_2", pushed, log_quote(ld->event_channel));
    return result;
}
