/*
 * The record cache in the loader context: built at start-up with the pools
 * sized after it, flushed at the end of every file and before a reload,
 * journalled in every load pass that changed it (the generation moved in
 * the pass's transaction), written out on an orderly stop, and the rows of
 * the committed journal restored at start-up.
 */
#include "map_cache.h"

#include "ld_comm.h"
#include "ldevent.h"
#include "log.h"
#include "lqm.h"
#include "map_context.h"
#include "map_process.h"
#include "record_cache.h"
#include "row_object.h"
#include "zefdb.h"
#include "zef_test_hook.h"

#include <unistd.h>

#include <new>
#include <string>
#include <vector>

// Ties the record cache, the row and column pools and the two notification queues to the life of
// the loader. Start-up builds the cache first, since pools and queues take their size from it;
// finished rows then go in through map_cache_insert and leave by flush, stop or teardown.
// Notifications wait in the queues until a load pass releases them, unless immediate alarms are
// set. The cache, pools and queues are process-wide globals, so the handle mainly supplies
// settings and connections.
static const char *const MOD = "MAP";
static const int ROWS_WITHOUT_CACHE = 1;
static const int COLUMNS_PER_ROW = 16;

map_notify_fn map_dl_event_callback = nullptr;
map_notify_fn map_al_event_callback = nullptr;

namespace {

/* The generation a prepared pass moves to (0: none prepared) and its image's rows. */
long long pending_generation = 0;
int pending_rows = 0;
/* Rows of the committed journal's image. */
int committed_rows = 0;
/* Kept notification files up to this generation go out at the next commit; -1 none. */
long long notes_upto = -1;
/* A COMMIT that may have moved the journal, unknown: no pass moves it again in this process. */
bool journal_unsettled = false;
/* The datasource's journal lock while this process holds it; -1 none. */
int journal_lock = -1;

/*
 * Takes the datasource's journal lock unless held already: true when this
 * process holds it (or it cannot be made: logged, the journal goes on
 * unguarded), false when a running loader of the datasource holds it.
 */
bool own_journal(const ld_comm *ctx)
{
    if (journal_lock >= 0)
        return true;
    int fd = rc_journal_lock(ctx->db_connect, ctx->datasource_id);
    if (fd == RC_JOURNAL_HELD)
        return false;
    journal_lock = fd;
    return true;
}

void release_journal()
{
    if (journal_lock >= 0)
        close(journal_lock);
    journal_lock = -1;
}

/* Where lqm_take_waiting hands a queue's waiting notifications. */
struct keep_target {
    int queue;
    std::vector<rc_note> *notes;
};

void keep_note(const char *, void *notification, void *arg)
{
    keep_target *target = static_cast<keep_target *>(arg);
    rc_note note;
    note.queue = target->queue;
    note.notification = notification;
    try {
        target->notes->push_back(note);
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
        ldevent_tidy_notif(static_cast<ns_notification *>(notification));
    }
}

/* The note through its queue's sender (which frees it), or freed when there is none or !send. */
void send_or_free(const rc_note &note, bool send)
{
    map_notify_fn sender = note.queue == RC_NOTE_ALARM ? map_al_event_callback : map_dl_event_callback;
    if (send && sender)
        sender(note.notification);
    else
        ldevent_tidy_notif(static_cast<ns_notification *>(note.notification));
}

/*
 * At the stop: notifications whose rows are still held wait with them in
 * the committed journal, in a file of their own, instead of going out now.
 */
void keep_waiting_notifications()
{
    record_cache *c = row_cache;
    if (c == nullptr || committed_rows == 0)
        return;   /* nothing durable to wait for: the teardown sends them as before */
    std::vector<rc_note> notes;
    keep_target dataloaded{RC_NOTE_DATALOADED, &notes}, alarms{RC_NOTE_ALARM, &notes};
    lqm_take_waiting(dataloaded_queue, keep_note, &dataloaded);
    lqm_take_waiting(alarmevents_queue, keep_note, &alarms);
    bool kept = rc_notes_write(c, c->generation, notes) == 1;
    for (const rc_note &note : notes)
        send_or_free(note, !kept);   /* not kept: they go now rather than never */
}

/* Kept notifications whose rows are committed now: sent once. */
void send_kept_notifications(long long upto)
{
    for (const rc_note &note : rc_notes_take(row_cache, upto))
        send_or_free(note, true);
}

/* The committed generation and its rows (0 and 0 without a row); false when unreadable (logged). */
bool read_generation(map_handle *h, long long *generation, int *rows)
{
    ld_comm *ctx = h->ctx;
    *generation = 0;
    *rows = 0;
    std::string sql = "SELECT generation::text, row_count::text FROM qob_cache_journal "
                      "WHERE datasource_id = " + std::to_string(ctx->datasource_id);
    if (!ctx->conn || zefdb_exec_single_row(ctx->db, ctx->conn, sql.c_str()) != ZEFDB_OK) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_CACHE_GENERATION_FAILED", "read");
        return false;
    }
    int first = zefdb_get_result(ctx->db, ctx->conn);
    if (first == ZEFDB_NO_ROWS)
        return true;
    zefdb_row_desc *row = first == ZEFDB_ROW_READY ? zefdb_next_row(ctx->db, ctx->conn) : nullptr;
    char g[32] = {0}, n[32] = {0};
    int len = 0;
    if (row == nullptr || zefdb_value(ctx->db, row, 0, g, sizeof g, &len) != 0 ||
        zefdb_value(ctx->db, row, 1, n, sizeof n, &len) != 0) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_CACHE_GENERATION_FAILED", "read");
        return false;
    }
    *generation = std::atoll(g);
    *rows = std::atoi(n);
    return true;
}

bool record_generation(map_handle *h, long long generation, int rows)
{
    ld_comm *ctx = h->ctx;
    std::string sql = "INSERT INTO qob_cache_journal (datasource_id, generation, row_count) VALUES (" +
                      std::to_string(ctx->datasource_id) + ", " + std::to_string(generation) + ", " +
                      std::to_string(rows) +
                      ") ON CONFLICT (datasource_id) DO UPDATE SET generation = EXCLUDED.generation, "
                      "row_count = EXCLUDED.row_count";
    if (!ctx->conn || zefdb_exec(ctx->db, ctx->conn, sql.c_str()) != ZEFDB_OK) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_CACHE_GENERATION_FAILED", "recorded");
        return false;
    }
    return true;
}

/* The committed journal's rows (and earlier dumps') into the data files, loaded by a pass. */
void restore_journal(map_handle *h, record_cache *c)
{
    long long generation = 0;
    if (!read_generation(h, &generation, &committed_rows))
        return;   /* nothing is taken: every file stays for a start that can read it */
    c->generation = generation;
    notes_upto = generation;
    if (rc_journal_take(c, generation, committed_rows) == 0 && c->taken_dumps.empty()) {
        send_kept_notifications(notes_upto);   /* their rows were committed by an earlier start */
        notes_upto = -1;
        return;
    }
    zef_test_moment("restore_taken");
    rc_write_parked(h, c, restore_object);
    zef_test_moment("restore_written");
    map_load_pass(h);
}

}  // namespace

int map_cache_init(map_handle *h)
{
    ld_comm *ctx = h->ctx;
    row_cache = rc_init(ctx->db_connect, ctx->datasource_id, write_object, update_object,
                        dump_object, restore_object);
    /* A second cache of the datasource would take the first's journal for its own. */
    if (row_cache && !own_journal(ctx)) {
        LOG_MSG(LOG_FATAL, MOD, "MAP_CACHE_JOURNAL_HELD", ctx->datasource_id);
        rc_free(row_cache);
        row_cache = nullptr;
        return 0;
    }
    cache_enabled = row_cache != nullptr;
    cache_flush_per_file = row_cache && (row_cache->maxtime == 0 || row_cache->maxtime == -1);
    int rows = row_cache ? row_cache->size : ROWS_WITHOUT_CACHE;
    row_objects = mbm_init(rows, map_create_row_object, map_clear_row_object, map_free_row_object);
    if (row_objects == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_ROW_POOL_CREATE_FAIL");
        return 0;
    }
    data_cols = mbm_init(rows * COLUMNS_PER_ROW, map_create_data_col, map_clear_data_col,
                         map_free_data_col);
    if (data_cols == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_COL_POOL_CREATE_FAIL");
        return 0;
    }
    map_cache_make_queues(h);
    return 1;
}

// Can be called repeatedly: an existing queue is kept, and one is added only if its channel is on
// and its sender is set. The senders must therefore be in place before start-up reaches this
// point.
void map_cache_make_queues(map_handle *h)
{
    ld_comm *ctx = h->ctx;
    if (row_cache == nullptr)
        return;
    if (ctx->events_on && dataloaded_queue == nullptr && map_dl_event_callback)
        dataloaded_queue = lqm_init(row_cache->size, map_dl_event_callback);
    if (ctx->alarms_on && alarmevents_queue == nullptr && map_al_event_callback)
        alarmevents_queue = lqm_init(row_cache->size, map_al_event_callback);
    lqm_set_immediate(dataloaded_queue, ctx->immediate_alarms);
    lqm_set_immediate(alarmevents_queue, ctx->immediate_alarms);
}

void map_cache_restore(map_handle *h)
{
    ld_comm *ctx = h->ctx;
    if (ctx->pdo == nullptr || ctx->conn == nullptr) {
        rc_restore(h, ctx->db_connect, ctx->datasource_id, restore_object);   /* logged; files wait */
        return;
    }
    /* Without the cache, a carrier takes what the journal holds through the start's pass. */
    bool carrier = row_cache == nullptr;
    if (carrier && !own_journal(ctx)) {
        /* the journal is a running loader's own: its rows are in that loader's cache */
        LOG_MSG(LOG_INFO, MOD, "MAP_CACHE_JOURNAL_LEFT", ctx->datasource_id);
        return;
    }
    if (carrier && (row_cache = rc_carrier(ctx->db_connect, ctx->datasource_id)) == nullptr) {
        release_journal();
        return;
    }
    restore_journal(h, row_cache);
    if (carrier) {
        rc_free(row_cache);
        row_cache = nullptr;
        committed_rows = 0;
        release_journal();
    }
}

void map_cache_flush(map_handle *h, bool end_of_file)
{
    if (row_cache == nullptr)
        return;
    if (end_of_file) {
        rc_print_file_stats(row_cache);
        rc_print_total_stats(row_cache, 1, 0);
    }
    rc_write_parked(h, row_cache, restore_object);
    rc_flush(h, row_cache, cache_flush_per_file ? 2 : 1);
}

void map_cache_before_reload(map_handle *h)
{
    if (row_cache == nullptr)
        return;
    rc_write_parked(h, row_cache, restore_object);
    rc_flush(h, row_cache, 2);
    /* Held rows borrow the load map's names, which the reload releases: kept as records now. */
    if (!row_cache->failed.empty() && rc_park_failed(row_cache) != 1)
        LOG_MSG(LOG_ERROR, MOD, "MAP_CACHE_DUMP_FAILED", rc_row_count(row_cache));
}

void map_cache_stop(map_handle *h, int mode)
{
    if (row_cache == nullptr)
        return;
    /* Stop now and the overflow stop keep the rows in the journal (the overflow stop's pass
     * journals what changed); an orderly stop writes them for its last pass. */
    if (mode == MAP_TIDY_STOP) {
        rc_write_parked(h, row_cache, restore_object);
        rc_write_all(h, row_cache);
    }
}

void map_cache_teardown(map_handle *h)
{
    (void)h;
    keep_waiting_notifications();
    if (row_cache) {
        /* What is held here is the committed journal's, for the next start. */
        if (row_cache->changed && rc_image_rows(row_cache) != committed_rows)
            LOG_MSG(LOG_WARNING, MOD, "MAP_CACHE_CHANGES_DROPPED", rc_image_rows(row_cache));
        rc_print_total_stats(row_cache, 0, 1);
        rc_free(row_cache);
        row_cache = nullptr;
    }
    for (lqm_queue **q : {&alarmevents_queue, &dataloaded_queue})
        if (*q) {
            if (lqm_tidy(*q) != 1)
                LOG_MSG(LOG_ERROR, MOD, "MAP_LQM_TIDY");
            *q = nullptr;
        }
    cache_enabled = 0;
    cache_flush_per_file = 0;
    pending_generation = 0;
    committed_rows = 0;
    notes_upto = -1;
    journal_unsettled = false;
    release_journal();
}

int map_cache_prepare_commit(map_handle *h)
{
    record_cache *c = row_cache;
    pending_generation = 0;
    if (journal_unsettled)
        return 0;   /* which journal holds the rows is the next start's to find out */
    if (c == nullptr || !c->changed)
        return 1;
    int rows = rc_image_rows(c);
    if (rows == 0 && committed_rows == 0 && c->taken_dumps.empty()) {
        c->changed = false;   /* empty before and after: nothing to move */
        return 1;
    }
    long long next = c->generation + 1;
    if (!rc_journal_write(c, next))
        return 0;
    zef_test_moment("journal_written");
    if (!record_generation(h, next, rows)) {
        rc_journal_remove(c, next);
        return 0;
    }
    pending_generation = next;
    pending_rows = rows;
    return 1;
}

void map_cache_commit_done(map_handle *h, bool committed)
{
    (void)h;
    record_cache *c = row_cache;
    long long next = pending_generation;
    pending_generation = 0;
    if (c == nullptr || next == 0)
        return;
    if (!committed) {
        rc_journal_remove(c, next);
        return;
    }
    zef_test_moment("journal_committed");
    long long previous = c->generation;
    c->generation = next;
    committed_rows = pending_rows;
    c->changed = false;
    rc_journal_remove(c, previous);
    rc_forget_taken_dumps(c);
    if (notes_upto >= 0) {
        send_kept_notifications(notes_upto);
        notes_upto = -1;
    }
}

int map_cache_rewind(map_handle *h)
{
    (void)h;
    record_cache *c = row_cache;
    if (c == nullptr || journal_unsettled)
        return 1;   /* unsettled: both journals stay for the next start */
    rc_discard(c);
    /* 0 when the committed image did not come back whole (logged by the take) */
    return rc_journal_take(c, c->generation, committed_rows) >= committed_rows ? 1 : 0;
}

// After a failed load each queue is sent only if its own on-error setting is non-zero; otherwise
// its notifications stay queued. With immediate alarms there is nothing to release here.
void map_cache_release_notifications(map_handle *h, bool load_ok)
{
    ld_comm *ctx = h->ctx;
    if (ctx->immediate_alarms)
        return;
    if (alarmevents_queue && (load_ok || ctx->alarms_onerror))
        lqm_flush(alarmevents_queue);
    if (dataloaded_queue && (load_ok || ctx->events_onerror))
        lqm_flush(dataloaded_queue);
}

// Call only while the cache is on, since row_cache is passed on untested. The text of row_key is
// the key under which rows merge.
int map_cache_insert(map_handle *h, row_object *row, char write_now, row_object **written)
{
    row->release_flag = 0;
    *written = nullptr;
    if (rc_insert(h, row_cache, row, row_text(&row->row_key), write_now, written) != 1) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_CACHE_INSERT_FAILED", log_quote(row_text(&row->table_name)));
        return 0;
    }
    return 1;
}

void map_cache_commit_unsettled(map_handle *)
{
    pending_generation = 0;
    journal_unsettled = true;
}

bool map_cache_commit_pending(const map_handle *)
{
    return pending_generation != 0;
}

bool map_cache_journal_unsettled(const map_handle *)
{
    return journal_unsettled;
}
