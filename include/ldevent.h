/*
 * Load events: the statistics a file's rows are counted into per evaluated
 * event key, the data-loaded events built from them, the loader's event
 * and alarm channels on the messaging bridge (opened through libqj_msg64 at
 * start-up and on every reload, closed at teardown), the alarm notifications
 * of changed alarm states, and the publishing of both with one reconnect and
 * retry, at once or through the deferred-notification queues of the record
 * cache. Also the sink that forwards the library's lines into the loader log.
 */
#ifndef OX_LDEVENT_H
#define OX_LDEVENT_H

#include <cstddef>
#include <cstdint>

#include "eh_table.h"
#include "ns_client.h"

struct alarm_def_rec;
struct alarm_eval_info;
struct ld_comm;
struct map_handle;

/* The statistics of one input file: key value text -> ldstat_entry. */
struct ldstat_table {
    eh_table *table;
    int size;   /* bucket count the table was made with */
};

/* One counted key value; record and text are one heap block. */
struct ldstat_entry {
    int key_index;            /* event key (list position) that first gave this value */
    int64_t earliest_start;
    int64_t latest_end;
    int64_t count;
    char key_value[1];        /* NUL-terminated, allocated with the entry */
};

/* Bucket count of a file's table when the datasource gives none. */
const int LDSTAT_DEFAULT_BUCKETS = 1024;

/* ------------------------------------------------------------ statistics */

/* A fresh table for the next file: 1, or 0 (logged; the file goes on without statistics). */
int ldstat_init(ld_comm *ld);
/*
 * Counts the current row under every event key of its block, or under none:
 * 1 (also nothing to count), 0 error (nothing counted), 7 events off.
 */
int ldstat_update(map_handle *h);
/* The first entry for a fresh cursor (bucket below 0), then the next ones; none at the end. */
ldstat_entry *ldstat_fetch(ldstat_table *table, eh_visit_cursor *cursor);
/* Frees the file's table and its entries: 1, or 0 (no context or no table). */
int ldstat_tidy(ld_comm *ld);

/* ---------------------------------------------------- notification records */

/* A new data-loaded event of one entry (five string pairs), or none (logged). */
ns_notification *ldevent_format(ld_comm *ld, const ldstat_entry *entry);
/* Frees a notification with everything it owns; none given: 1. */
int ldevent_tidy_notif(ns_notification *notification);

/* Longest text of an alarm notification's value; longer ones are cut (with a WARNING). */
const size_t AL_VALUE_MAX = 1024;

/*
 * A new alarm notification of a definition row and the alarm working area
 * (twelve string pairs, thirteen with the row's predicate), or none (logged).
 */
ns_notification *al_event_format(ld_comm *ld, const alarm_def_rec *row, const alarm_eval_info *info);
/* Frees an alarm notification with everything it owns; none given: 1. */
int al_event_tidy_notif(ns_notification *notification);

/* -------------------------------------------------------------- channels */

/*
 * Opens the event channel named by ld->event_channel: 1 open (or no event
 * keys: events stay off), 1 also when the bridge cannot be reached (events
 * on, the channel is opened again before the next file's events are
 * published), 0 failure (the name is released).
 */
int ldevent_init(ld_comm *ld);
/* Opens one channel (library start, connection renewal, connect or create): 1, 0 failure (logged). */
int ld_channel_init(ld_comm *ld, const char *name, ns_channel_type kind);
/* Offers the event types of the configuration's event keys: 1 (also when refused), 0 failure. */
int ldevent_publish_offer(ld_comm *ld);
/*
 * Publishes the file's events: 1 all sent or queued (or nothing to send),
 * 0 failure, 7 events off. With the record cache each event waits in the
 * data-loaded queue under the input file's name until the file's rows are loaded.
 */
int ldevent_send(ld_comm *ld);
/* Sends one data-loaded event for the data-loaded queue: 1 pushed, 0 not (freed either way). */
int send_dl_event_callback(void *notification);

/*
 * Opens the alarm channel named by ld->alarm_channel and offers the alarm
 * types: 1 open (also with no alarm types, and when the bridge cannot be
 * reached: alarms on, the channel is opened before the next alarm), -1
 * failure (alarms off, the name released).
 */
int al_channel_init(ld_comm *ld);
/* Offers the alarm types of the enabled definitions: 1 offered, 2 none defined, -1 failure. */
int al_event_publish_offer(ld_comm *ld);
/*
 * Sends the alarm notification of h's alarm working area (the alarm engine's
 * sender): 1 sent, queued under row_key, or lost (a WARNING) when the bridge
 * is away or silent through the reconnect and retry; 0 only when alarms are
 * off or the notification cannot be built.
 */
int al_event_send(map_handle *h, const char *row_key);
/* Sends one alarm notification for the alarm queue: always 1 (freed). */
int send_al_event_callback(void *notification);

/* Disconnects a channel: 1, 0 failure (logged). */
int ldevent_tidy(const char *channel, ns_channel_type kind);
/* Closes and reopens the loader's connection with the account of the context: 1, 0 failure (logged). */
int reconnect_db(ld_comm *ld);
/* The library's log sink: 0 logged or filtered, 2 no text. */
int map_log_callback(ns_log_level level, const char *text);

/* Whether this process has started the notification library (ns_initialise succeeded). */
int ldevent_library_started();

#endif
