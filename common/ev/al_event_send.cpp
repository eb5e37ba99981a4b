/*
 * Sending the alarm notification of a changed alarm state on the alarm
 * channel: at once with one reconnect and retry, or, with the record cache
 * and a row key, through the alarm queue so that it goes out only once the
 * row that raised it is loaded (ev_queue_senders.cpp sends it then). A
 * push that still fails after the retry loses the notification with a
 * WARNING: alarms never fail a file.
 */
#include "ldevent.h"
#include "ev_state.h"

#include "alarms.h"
#include "lc_context.h"
#include "ld_comm.h"
#include "log.h"
#include "oom_guard.h"
#include "lqm.h"

#include <memory>

static const char *const MOD = "MAP";

/* The notification at DEBUG: its three names, then each pair's name and value. */
void al_log_notification(const ns_notification *n)
{
    LOG_MSG(LOG_DEBUG, MOD, "AL_NOTIF_MSG_1", log_quote(n->domain_name));
    LOG_MSG(LOG_DEBUG, MOD, "AL_NOTIF_MSG_2", log_quote(n->type_name));
    LOG_MSG(LOG_DEBUG, MOD, "AL_NOTIF_MSG_3", log_quote(n->event_name));
    for (int i = 0; i < n->n_data; i++) {
        LOG_MSG(LOG_DEBUG, MOD, "AL_NOTIF_MSG_4", i, log_quote(n->data[i].name));
        LOG_MSG(LOG_DEBUG, MOD, "AL_NOTIF_MSG_5", i, log_quote(n->data[i].value.string_value));
    }
}

/*
 * The push of one alarm: 1 pushed, 0 the second push failed, -1 no channel or
 * the reconnect failed. Any answer but 1 loses the alarm, with a WARNING.
 */
int al_push_alarm(ld_comm *ld, ns_notification *n)
{
    int pushed = al_channel_ready(ld) ? ev_push_with_retry(ld, ld->alarm_channel, NS_ALARM_CHANNEL, n) : -1;
    if (pushed != 1)
        LOG_MSG(LOG_WARNING, MOD, "MAP_MSG_AL_NOTIF_LOST_1", log_quote(ld->alarm_channel));
    return pushed;
}

static int al_event_send_unguarded(map_handle *h, const char *row_key)
{
    ld_comm *ld = h ? h->ctx : nullptr;
    map_state *run = h ? h->run : nullptr;
    lc_context *lc = ld ? ld->lc : nullptr;
    if (lc == nullptr || lc->alarm_defs == nullptr || run == nullptr || run->alarm_info.group == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    if (!ld->alarms_on)
        return 0;
    if (ld->alarm_channel == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    const alarm_eval_info &info = run->alarm_info;
    const alarm_def_rec *row = al_def_row(lc, info.group->first + info.chosen);
    std::unique_ptr<ns_notification, decltype(&al_event_tidy_notif)> n(al_event_format(ld, row, &info),
                                                                       &al_event_tidy_notif);
    if (n == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_EVENT_FORMAT_ERR");
        return 0;
    }
    al_log_notification(n.get());
    if (alarmevents_queue != nullptr && row_key != nullptr) {
        /* The queue owns the notification once it took it, also when it sent it at once. */
        char taken = lqm_add_item(alarmevents_queue, row_key, n.get());
        if (taken != LQM_REFUSED)
            n.release();
        if (taken == LQM_TAKEN)
            ld->alarms_queued++;
        return 1;
    }
    /* A bridge away or silent loses this alarm only: the row that raised it stands. */
    if (al_push_alarm(ld, n.get()) == 1)
        ld->alarms_sent++;
    return 1;
}

int al_event_send(map_handle *h, const char *row_key)
{
    return oom_guard(MOD, 0, [&] { return al_event_send_unguarded(h, row_key); });
}
