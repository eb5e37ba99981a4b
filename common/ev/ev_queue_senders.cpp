/*
 * The senders of the deferred-notification queues: the record cache's queues
 * call them once the rows a notification waited for are loaded (or at
 * teardown). Each finds the loader context through gbl_ld_comm, pushes the
 * notification with one reconnect and retry, and frees it whatever happened.
 * Kept apart from the direct senders: only the loader core links them.
 */
#include "ldevent.h"
#include "ev_state.h"

#include "ld_comm.h"
#include "log.h"

static const char *const MOD = "MAP";

int send_dl_event_callback(void *notification)
{
    ns_notification *n = static_cast<ns_notification *>(notification);
    ld_comm *ld = gbl_ld_comm;
    if (ld == nullptr || ld->event_channel == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        ldevent_tidy_notif(n);
        return 0;
    }
    bool sent = ev_event_channel_ready(ld) &&
                ev_push_with_retry(ld, ld->event_channel, NS_EVENT_CHANNEL, n) == 1;
    ldevent_tidy_notif(n);
    if (ld->events_on)
        LOG_MSG(LOG_INFO, MOD, "MAP_MSG_EVENT_SENT_2", 1, log_quote(ld->event_channel));
    return sent ? 1 : 0;
}

int send_al_event_callback(void *notification)
{
    ns_notification *n = static_cast<ns_notification *>(notification);
    ld_comm *ld = gbl_ld_comm;
    if (ld == nullptr || ld->alarm_channel == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        al_event_tidy_notif(n);
        return 1;
    }
    al_log_notification(n);
    if (al_push_alarm(ld, n) == 1)
        ld->alarms_sent++;
    al_event_tidy_notif(n);
    return 1;
}
