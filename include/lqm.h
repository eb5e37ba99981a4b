/*
 * Deferred-notification queues: a queue counts, per key, the rows that are
 * still on their way to the database (in the record cache or in a data file
 * not loaded yet), holds the notifications queued under that key in arrival
 * order, and releases them once the key's count has dropped to zero: at once
 * in immediate mode, otherwise at the next load pass that loaded data.
 *
 * The queue never looks into a notification: it hands each one to the
 * callback it was made with, which sends and frees it.
 * Single-threaded; results are 1 for success and 0 for failure.
 */
#ifndef OX_LQM_H
#define OX_LQM_H

/* Sends the notification and frees it; 1 sent, 0 not sent (freed either way). */
typedef int (*lqm_callback)(void *notification);

struct lqm_queue;

/* The two queues of the process (none when the cache or their channel is off). */
extern lqm_queue *dataloaded_queue;   /* keyed by input-file name: data-loaded events */
extern lqm_queue *alarmevents_queue;  /* keyed by the row-key text: alarm notifications */

/* A queue whose counter table has size buckets; nullptr (FATAL logged) on failure. */
lqm_queue *lqm_init(int size, lqm_callback cb);
/*
 * Immediate mode (the loader's immediate_alarms setting): a key whose count
 * reaches zero sends its notifications at once instead of at the next flush.
 */
void lqm_set_immediate(lqm_queue *q, int immediate);
/* One more row on its way under key. */
char lqm_increment_count(lqm_queue *q, const char *key);
/* One row of key written or merged away; 0 also when the key has no counter. */
char lqm_decrement_count(lqm_queue *q, const char *key);
/*
 * Queues the notification under key, or sends it at once when no row of key
 * is on its way (the sender then frees it). LQM_TAKEN queued or sent,
 * LQM_SEND_FAILED sent at once and the send failed (freed all the same),
 * LQM_REFUSED not taken: the notification is still the caller's.
 */
enum { LQM_REFUSED = 0, LQM_TAKEN = 1, LQM_SEND_FAILED = 2 };
char lqm_add_item(lqm_queue *q, const char *key, void *notification);
/*
 * Sends the notifications of every key that reached zero since the last
 * flush. A key counted again meanwhile keeps its notifications until it
 * reaches zero again: they never go out before its rows.
 */
int lqm_flush(lqm_queue *q);
/*
 * Hands every notification still waiting for rows (its key's count above
 * zero) to take, in arrival order per key; take owns it from then on. The
 * keys keep their counts.
 */
typedef void (*lqm_take_fn)(const char *key, void *notification, void *arg);
void lqm_take_waiting(lqm_queue *q, lqm_take_fn take, void *arg);
/* Sends everything still queued, whatever the counts, and frees the queue; 0 for none. */
int lqm_tidy(lqm_queue *q);
/* Keys with a live counter (for tests and statistics). */
int lqm_key_count(const lqm_queue *q);

#endif
