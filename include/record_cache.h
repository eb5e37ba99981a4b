/*
 * The record cache: finished traffic rows kept in memory by their row key
 * for a while before they are written, so that later partial rows of the
 * same key merge into them instead of producing more data-file lines.
 *
 * A fixed array of slots with a hash index by key, an LRU list and a free
 * list threaded through the slots by index. Rows leave by eviction (the
 * least recently used, when the cache is full), by age, at a full flush, when
 * the caller asks for a row to be written at once, and at teardown; they
 * leave through the write callback and merge through the update callback
 * (the loader's, in cache_callbacks). A row whose write fails stays in the
 * cache's keeping (the failed list) until a later write or a dump takes it:
 * no row is dropped.
 *
 * The journal makes the cache durable: every load pass that changed the
 * cache writes the cache's image (in the dump format) as the next
 * generation's journal file and moves the committed generation in the
 * database in the pass's transaction; the previous journal goes once that
 * has committed. A start takes the committed journal's rows (parked: held as
 * dump records) and writes them into the data files for its first pass,
 * whose commit supersedes the journal. Journals of other generations are
 * stale and removed. A dump file of an earlier process (rc_dump) is taken
 * the same way and removed once its rows have been committed.
 *
 * Single-threaded; the cache is private to one loader process. Results are 1
 * for success and 0 for failure unless said otherwise.
 */
#ifndef OX_RECORD_CACHE_H
#define OX_RECORD_CACHE_H

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "em_buffer.h"

struct eh_table;
struct map_handle;
struct row_object;

typedef int (*rc_write_fn)(map_handle *h, const char *key, row_object *row, char keep);
typedef row_object *(*rc_update_fn)(const char *key, row_object *cached, row_object *incoming);
typedef int (*rc_dump_fn)(row_object *row, FILE *f);
typedef int (*rc_restore_fn)(map_handle *h, FILE *f);
typedef time_t (*rc_clock_fn)();

struct rc_callbacks {
    rc_write_fn write;
    rc_update_fn update;
    rc_dump_fn dump;
    rc_restore_fn restore;
};

struct cache_slot {
    const char *key;      /* the row's row_key text, borrowed from the row */
    int32_t key_len;
    row_object *row;
    time_t insert_time;   /* 0: a free slot; a merge does not change it */
    int prev, next;       /* LRU neighbours, -1 at the ends */
    int next_free;
};

struct rc_stats {
    uint64_t calls, merges, inserts, written, aged, evicted;
};

/* Dump records of rows held only as bytes: from a journal, a dump, or parked before a reload. */
struct rc_parked {
    int rows = 0;
    std::string bytes;
    std::string source; /* the dump or journal file they were taken from; "" for rows parked in memory */
};

struct record_cache {
    eh_table *index;            /* key text -> cache_slot */
    cache_slot *slots;
    std::string name;           /* database connect identifier, for dump file names */
    int datasource_id;
    int size;
    int maxtime;                /* seconds; -1 when not set */
    int lru_head, lru_tail;     /* least and most recently used slot, -1 when empty */
    int free_head;
    rc_callbacks cb;
    rc_stats file, total;
    rc_clock_fn clock;          /* time(nullptr) unless a test sets its own */
    /*
     * Rows whose write failed, oldest first: written first by the next dump,
     * retried by rc_tidy. They stay out of the pool until then.
     */
    std::vector<row_object *> failed;
    /* Rows held as dump records: written into the data files at the next flush. */
    std::vector<rc_parked> parked;
    long long generation = 0;   /* the committed journal's */
    bool changed = false;       /* the content differs from the committed journal */
    /* Files whose rows are parked (the committed journal, earlier processes' dumps) with
     * their row counts: removed once those rows are committed. */
    std::vector<std::pair<std::string, int>> taken_dumps;
};

/* The cache of the process, none when the loader runs without it. */
extern record_cache *row_cache;

/*
 * A cache sized by QOB_LOADER_CACHE_SIZE (aged by QOB_LOADER_CACHE_MAXTIME),
 * or nullptr: no cache (unset, invalid or not positive; logged).
 */
record_cache *rc_init(const char *name, int datasource_id, rc_write_fn write, rc_update_fn update,
                      rc_dump_fn dump, rc_restore_fn restore);
/*
 * Caches the row (release_flag 0) under key, merges it into the cached row
 * of key, or with write_now writes it (merged) at once and hands the written
 * row back in *written. 0 when the merge failed or, short of memory, the
 * row could not be taken: the incoming row then has release_flag 1 and goes
 * back to the pool with the caller.
 */
int rc_insert(map_handle *h, record_cache *c, row_object *row, const char *key, char write_now,
              row_object **written);
/* Mode 1 writes rows older than maxtime (from the LRU head), mode 2 every row; others nothing. */
int rc_flush(map_handle *h, record_cache *c, int mode);
/* Writes every row (failed ones retried, those failing again dumped), logs totals, frees c. */
int rc_tidy(map_handle *h, record_cache *c);
/* Writes every row, failed ones retried first; 0 when some failed again (they stay failed). */
int rc_write_all(map_handle *h, record_cache *c);
/*
 * A cache of no slots for a loader running without one: it carries the rows
 * of the committed journal and earlier dumps through the start's load pass.
 */
record_cache *rc_carrier(const char *name, int datasource_id);
/* Frees c without writing anything: what it held is the journal's. */
void rc_free(record_cache *c);
int rc_print_file_stats(record_cache *c);
int rc_print_total_stats(record_cache *c, char debug, char reset);
/* Rows held: on the LRU list plus the failed list. */
int rc_row_count(const record_cache *c);

/*
 * Writes the held rows (failed ones first, then LRU head to tail) to a new
 * dump file of this process and empties the cache's lists; 1 also with
 * nothing to dump. The rows stay in the pool until it is torn down.
 */
int rc_dump(record_cache *c);
/*
 * Writes the rows of the dump files of this connect identifier and
 * datasource into the data files and removes them. Always 1.
 */
int rc_restore(map_handle *h, const char *name, int datasource_id, rc_restore_fn restore);

/* ------------------------------------------------------------- journal */

/* Rows the journal image holds: parked, failed and cached. */
int rc_image_rows(const record_cache *c);
/*
 * Writes the cache's image as the journal of generation (synced, directory
 * too); nothing when the image is empty. 1 done, 0 failure (logged).
 */
int rc_journal_write(record_cache *c, long long generation);
/* Removes the journal file of generation, if there is one. */
void rc_journal_remove(const record_cache *c, long long generation);
/*
 * Start-up: the journal of the committed generation and earlier processes'
 * dump files are parked in c, journals of other generations removed.
 * rows: the committed image's row count (its file must be there when > 0).
 * The parked rows' count.
 */
int rc_journal_take(record_cache *c, long long committed, int rows);
/*
 * The datasource's journal belongs to one loader at a time: an exclusive
 * lock on "<dump prefix>lock" in the first dump directory, held while the
 * descriptor is open (the system gives it back when the process ends,
 * however). The descriptor, RC_JOURNAL_HELD when a running loader holds the
 * lock, or RC_JOURNAL_NO_LOCK when the lock file cannot be made (logged).
 */
enum { RC_JOURNAL_HELD = -2, RC_JOURNAL_NO_LOCK = -1 };
int rc_journal_lock(const char *connect, int datasource_id);
/* Parked rows into the data files through restore; rows it could not write stay parked. */
int rc_write_parked(map_handle *h, record_cache *c, rc_restore_fn restore);
/* Rows of the failed list parked as dump records (their rows returned to the pool). */
int rc_park_failed(record_cache *c);
/* Every held row dropped without a write (back to the pool) and the parked rows forgotten. */
void rc_discard(record_cache *c);
/* Removes the taken dump files (their rows are committed) and logs them loaded. */
void rc_forget_taken_dumps(record_cache *c);

/* A notification kept beside the journal: the queue it waited in and the notification. */
enum rc_note_queue { RC_NOTE_DATALOADED = 0, RC_NOTE_ALARM = 1 };
struct rc_note {
    int queue = RC_NOTE_DATALOADED;
    void *notification = nullptr;   /* an ns_notification */
};
/* The notes as the notification file of generation (they stay the caller's); 1/0 (logged). */
int rc_notes_write(const record_cache *c, long long generation, const std::vector<rc_note> &notes);
/*
 * The notification files of generations up to upto, read and removed: their
 * notes (new notifications, the caller's to send and free).
 */
std::vector<rc_note> rc_notes_take(const record_cache *c, long long upto);


/* Set when a failed write could not raise the shared overflow flag: stop taking input. */
extern int rc_stop_input;

/* The loader's callbacks. */
row_object *update_object(const char *key, row_object *cached, row_object *incoming);
int write_object(map_handle *h, const char *key, row_object *row, char keep);
int dump_object(row_object *row, FILE *f);
int restore_object(map_handle *h, FILE *f);

/* Dump primitives: 4-byte host-order integers, length-prefixed strings. Reads are bounded
 * by the bytes left in the file. */
int write_int(int v, FILE *f);
int read_int(int *v, FILE *f);
int write_str(const char *s, FILE *f);
int read_str(char **s, FILE *f);
int write_em_val(em_buffer *b, FILE *f);
int read_em_val(em_buffer *b, FILE *f);
int write_em_ptr(em_buffer *b, FILE *f);
int read_em_ptr(em_buffer *b, FILE *f);

#endif
