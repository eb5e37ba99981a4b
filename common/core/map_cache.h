/*
 * Inside the loader core: the record cache and the deferred-notification
 * queues as the loader context and the record road use them. Every call is a
 * no-op when the loader runs without the cache.
 */
#ifndef OX_MAP_CACHE_H
#define OX_MAP_CACHE_H

struct map_handle;
struct row_object;

/* Start-up step 19: the cache (from the settings), the pools sized after it, the queues. 1/0. */
int map_cache_init(map_handle *h);
/* The queues of the channels that are on and have none yet (start-up and reload). */
void map_cache_make_queues(map_handle *h);
/*
 * Last start-up step: the rows of the committed journal and of earlier
 * processes' dump files into the data files, loaded by a pass whose commit
 * supersedes them.
 */
void map_cache_restore(map_handle *h);
/* End of a file and idle passes: statistics (end of file only) and the age or full flush. */
void map_cache_flush(map_handle *h, bool end_of_file);
/* Before a reload: every cached row written; rows that cannot be are dumped. */
void map_cache_before_reload(map_handle *h);
/* Stop paths: mode 6 and 9 dump the held rows, mode 7 writes them all. */
void map_cache_stop(map_handle *h, int mode);
/* Teardown: what is still held is dumped, the cache freed, the queues sent and freed. */
void map_cache_teardown(map_handle *h);
/* After a load pass: deferred notifications whose rows are now loaded. */
void map_cache_release_notifications(map_handle *h, bool load_ok);
/*
 * The record road's write of a finished row: into the cache (merged by key),
 * handing back in *written a row to release. 1, or 0 (logged) when the
 * merge failed.
 */
int map_cache_insert(map_handle *h, row_object *row, char write_now, row_object **written);

/*
 * The load pass's transaction and the cache's journal. Inside the open
 * transaction, before COMMIT: the cache's image, when it changed, written as
 * the next generation's journal and the generation moved in the database on
 * h->ctx->conn; != 1 rolls the pass back.
 */
int map_cache_prepare_commit(map_handle *h);
/* After COMMIT (true: the previous journal goes) or after a rollback (false: the new one goes). */
void map_cache_commit_done(map_handle *h, bool committed);
/* A failure of the environment: the cache back to its last committed journal. 1/0. */
int map_cache_rewind(map_handle *h);
/*
 * The pass's COMMIT may or may not have landed: the prepared journal and the
 * committed one both stay, and no later pass moves the journal again (its
 * prepare refuses), so that the next start settles by the database.
 */
void map_cache_commit_unsettled(map_handle *h);
/* Whether the pass in hand moves the journal (a journal was prepared for it). */
bool map_cache_commit_pending(const map_handle *h);
/* Whether an unsettled COMMIT left both journals: the loader takes no more files. */
bool map_cache_journal_unsettled(const map_handle *h);

/* Set by the events subsystem: the senders of queued notifications. */
typedef int (*map_notify_fn)(void *notification);
extern map_notify_fn map_dl_event_callback;
extern map_notify_fn map_al_event_callback;

#endif
