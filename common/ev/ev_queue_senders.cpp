/*
 * The senders of the deferred-notification queues: the record cache's queues
 * call them once the rows a notification waited for are loaded (or at
 * teardown). Each finds the loader context through gbl_ld_comm (the queue
 * hands its senders the notification alone), pushes the notification with
 * one reconnect and retry, and frees it whatever happened.
 * Kept apart from the direct senders: only the loader core links them.
 */
#include "ldevent.h"
#include "ev_state.h"

#include "ld_comm.h"
#include "log.h"
#include "oom_guard.h"

static const char *const MOD = "MAP";

/* The notification given to a sender: freed whatever happens to the send. */
struct sender_owned {
    ns_notification *n;
    explicit sender_owned(ns_notification *given) : n(given) {}
    ~sender_owned() { ldevent_tidy_notif(n); }
    sender_owned(const sender_owned &) = delete;
    sender_owned &operator=(const sender_owned &) = delete;
};

static int send_dl_event_unguarded(ns_notification *n)
{
    sender_owned owned(n);
    ld_comm *ld = gbl_ld_comm;
    if (ld == nullptr || ld->event_channel == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    bool sent = ev_event_channel_ready(ld) &&
                ev_push_with_retry(ld, ld->event_channel, NS_EVENT_CHANNEL, n) == 1;
    if (ld->events_on)
        ev_log_events_sent(ld, 1);
    return sent ? 1 : 0;
}

int send_dl_event_callback(void *notification)
{
    ns_notification *n = static_cast<ns_notification *>(notification);
    return oom_guard(MOD, 0, [&] { return send_dl_event_unguarded(n); });
}

static int send_al_event_unguarded(ns_notification *n)
{
    sender_owned owned(n);
    ld_comm *ld = gbl_ld_comm;
    if (ld == nullptr || ld->alarm_channel == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        return 1;
    }
    al_log_notification(n);
    if (al_push_alarm(ld, n) == 1)
        ld->alarms_sent++;
    return 1;
}

int send_al_event_callback(void *notification)
{
    ns_notification *n = static_cast<ns_notification *>(notification);
    return oom_guard(MOD, 1, [&] { return send_al_event_unguarded(n); });
}
