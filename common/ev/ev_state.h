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
};

ev_process_state &ev_state();

bool ev_connect_or_create(const char *name, ns_channel_type kind);
int ev_open_channel(ld_comm *ld, const char *name, ns_channel_type kind, bool renew_db,
                    bool *bridge_failed);

#endif
