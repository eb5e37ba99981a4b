/*
 * Publishing a file's data-loaded events on the event channel: one event per
 * statistics entry, each pushed by itself with one reconnect and retry
 * (ev_push.cpp), or, with the record cache, handed to the data-loaded queue
 * under the input file's name so that it goes out only once the file's rows
 * are loaded (ev_queue_senders.cpp sends it then). A channel left
 * unopened at start-up (bridge away) is opened first.
 */
#include "ldevent.h"
#include "ev_state.h"

#include "isi.h"
#include "ld_comm.h"
#include "log.h"
#include "lqm.h"
#include "oom_guard.h"

#include <cstdlib>
#include <memory>

static const char *const MOD = "MAP";

/* A channel left unopened at start-up (or a reload) is opened before pushing: true when open. */
bool ev_event_channel_ready(ld_comm *ld)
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

void ev_log_events_sent(const ld_comm *ld, int count)
{
    /* The events are out whatever becomes of the line. */
    oom_guard(MOD, [&] {
        LOG_MSG(LOG_INFO, MOD, "MAP_MSG_EVENT_SENT_2", count, log_quote(ld->event_channel));
    });
}

/* A formatted event until a queue or a push is done with it. */
using event_owner = std::unique_ptr<ns_notification, decltype(&ldevent_tidy_notif)>;

/* Hands the event to the data-loaded queue under the file's name: true when it took it and, sent at once, the send went out. */
static bool queue_event(ld_comm *ld, event_owner &owner)
{
    const char *file = ld->isi ? ld->isi->current_file.c_str() : "";
    char taken = lqm_add_item(dataloaded_queue, file, owner.get());
    if (taken != LQM_REFUSED)
        owner.release(); /* the queue's now, or freed by its sender */
    return taken == LQM_TAKEN;
}

static int ldevent_send_unguarded(ld_comm *ld)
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
        else if (dataloaded_queue == nullptr && !ev_event_channel_ready(ld))
            result = 0;   /* queued events open the channel when their queue sends them */
        for (; entry != nullptr && result == 1; entry = ldstat_fetch(ld->ldstat, &cursor)) {
            event_owner n(ldevent_format(ld, entry), &ldevent_tidy_notif);
            if (n == nullptr) {
                LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_EVENT_FORMAT_ERR");
                result = 0;
                break;
            }
            if (dataloaded_queue != nullptr) {
                /* The record cache holds rows of this file: the event waits for their load. */
                if (!queue_event(ld, n)) {
                    result = 0;
                    break;
                }
                ld->alarm_counter_4++;   /* events queued */
                continue;
            }
            if (ev_push_with_retry(ld, ld->event_channel, NS_EVENT_CHANNEL, n.get()) != 1) {
                result = 0;
                break;
            }
            ld->alarm_counter_3++;   /* events sent */
            pushed++;
        }
    }
    ev_log_events_sent(ld, pushed);
    return result;
}

int ldevent_send(ld_comm *ld)
{
    return oom_guard(MOD, 0, [&] { return ldevent_send_unguarded(ld); });
}
