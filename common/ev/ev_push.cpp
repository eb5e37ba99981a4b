/*
 * The push that every sender shares, on the event channel as on the alarm
 * channel: one notification at a time, and when the bridge refuses it one
 * reconnect (connect again, which resolves the bridge again through the
 * naming service; create the channel when it is gone; offer its types again)
 * and one more push.
 */
#include "ldevent.h"
#include "ev_state.h"

#include "log.h"

static const char *const MOD = "MAP";

/* The channel's types offered again after a re-created channel: true when they were. */
static bool offer_again(ld_comm *ld, ns_channel_type kind)
{
    if (kind == NS_ALARM_CHANNEL)
        return al_event_publish_offer(ld) == 1;   /* "no alarm types" is no offer either */
    return ldevent_publish_offer(ld) != 0;
}

/* The reconnect step: true when the channel may be pushed to again. */
static bool reconnect_channel(ld_comm *ld, const char *channel, ns_channel_type kind)
{
    if (ns_connect_to_channel(channel, kind) != 1)
        return true;
    if (ns_create_channel(channel, kind, nullptr, 0) == 1) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_EVENT_NS_CREATE_FAIL_1", log_quote(channel));
        return false;
    }
    if (ns_connect_to_channel(channel, kind) == 1) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_EVENT_NS_CONN_FAIL_1", log_quote(channel));
        return false;
    }
    if (!offer_again(ld, kind)) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_EVENT_PUB_OFFER_FAIL_1", log_quote(channel));
        return false;
    }
    return true;
}

int ev_push_with_retry(ld_comm *ld, const char *channel, ns_channel_type kind, ns_notification *n)
{
    int answer = ns_push_notification(channel, kind, n, 1);
    if (answer == 0)
        return 1;
    LOG_MSG(LOG_WARNING, MOD, "MAP_MSG_EVENT_PUBLISH_ERR_1", log_quote(channel));
    if (answer == 3)
        LOG_MSG(LOG_WARNING, MOD, "MAP_MSG_EVENT_NS_TRANS_ERR_1", log_quote(channel));
    else
        LOG_MSG(LOG_WARNING, MOD, "MAP_MSG_EVENT_NS_CONN_FAIL_1", log_quote(channel));
    if (!reconnect_channel(ld, channel, kind))
        return -1;
    if (ns_push_notification(channel, kind, n, 1) != 0) {
        LOG_MSG(LOG_WARNING, MOD, "MAP_MSG_EVENT_PUBLISH_ERR_1", log_quote(channel));
        return 0;
    }
    return 1;
}
