/*
 * What the ev module keeps for the whole process (one loader context per
 * process), and the channel steps that opening and sending share.
 */
#ifndef OX_EV_STATE_H
#define OX_EV_STATE_H

#include "ldevent.h"

struct ev_process_state {
    bool library_started = false;     /* ns_initialise succeeded once */
    bool event_channel_open = false;  /* connected; false while the bridge was away */
    bool alarm_channel_open = false;  /* the same for the alarm channel */
};

ev_process_state &ev_state();

/* Opens (and offers) an event channel left unopened while the bridge was away: true when open. */
bool ev_event_channel_ready(ld_comm *ld);
/* The alarm notification at DEBUG: its three names, then each pair's name and value. */
void al_log_notification(const ns_notification *n);
/* The push of one alarm: 1 pushed, 0 the second push failed, -1 no channel or the reconnect failed. */
int al_push_alarm(ld_comm *ld, ns_notification *n);
/* Opens (and offers) an alarm channel left unopened while the bridge was away: 1, 0 (logged). */
int al_channel_ready(ld_comm *ld);
bool ev_connect_or_create(const char *name, ns_channel_type kind);
/*
 * One push with one reconnect and retry, on the event or the alarm channel
 * (the reconnect step offers that channel's types again): 1 pushed (at once
 * or after the reconnect), 0 the second push failed, -1 the reconnect failed.
 */
int ev_push_with_retry(ld_comm *ld, const char *channel, ns_channel_type kind, ns_notification *n);
/* INFO: count events published on the event channel; short of memory the line alone is lost. */
void ev_log_events_sent(const ld_comm *ld, int count);
/* Fills one string pair with copies: true, or false (nothing left allocated in the pair). */
bool ev_set_pair(ns_nvpair *pair, const char *name, const char *value);
int ev_open_channel(ld_comm *ld, const char *name, ns_channel_type kind, bool renew_db,
                    bool *bridge_failed);

#endif
