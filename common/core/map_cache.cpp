/*
 * The record cache in the loader context: built at start-up with the pools
 * sized after it, flushed at the end of every file and before a reload,
 * dumped when the loader must stop at once, written out on an orderly stop,
 * and the rows of earlier dumps restored at start-up.
 */
#include "map_cache.h"

#include "ld_comm.h"
#include "log.h"
#include "lqm.h"
#include "map_context.h"
#include "record_cache.h"
#include "row_object.h"

static const char *const MOD = "MAP";
static const int ROWS_WITHOUT_CACHE = 1;
static const int COLUMNS_PER_ROW = 16;

map_notify_fn map_dl_event_callback = nullptr;
map_notify_fn map_al_event_callback = nullptr;

int map_cache_init(map_handle *h)
{
    ld_comm *ctx = h->ctx;
    row_cache = rc_init(ctx->db_connect, ctx->datasource_id, write_object, update_object,
                        dump_object, restore_object);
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
    rc_restore(h, h->ctx->db_connect, h->ctx->datasource_id, restore_object);
}

void map_cache_flush(map_handle *h, bool end_of_file)
{
    if (row_cache == nullptr)
        return;
    if (end_of_file) {
        rc_print_file_stats(row_cache);
        rc_print_total_stats(row_cache, 1, 0);
    }
    rc_flush(h, row_cache, cache_flush_per_file ? 2 : 1);
}

void map_cache_before_reload(map_handle *h)
{
    if (row_cache == nullptr)
        return;
    rc_flush(h, row_cache, 2);
    /* Held rows borrow the load map's names, which the reload releases: save them now. */
    if (!row_cache->failed.empty())
        rc_dump(row_cache);
}

void map_cache_stop(map_handle *h, int mode)
{
    if (row_cache == nullptr)
        return;
    if (mode == MAP_TIDY_STOP) {
        if (rc_tidy(h, row_cache) != 1)
            LOG_MSG(LOG_ERROR, MOD, "MAP_CACHE_TIDY");
        row_cache = nullptr;
    } else if (rc_dump(row_cache) != 1) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_CACHE_DUMP_FAILED", rc_row_count(row_cache));
    }
}

void map_cache_teardown(map_handle *h)
{
    if (row_cache) {
        /* Rows still held here have no load pass ahead: they wait in a dump file. */
        if (rc_dump(row_cache) != 1)
            LOG_MSG(LOG_ERROR, MOD, "MAP_CACHE_DUMP_FAILED", rc_row_count(row_cache));
        if (rc_tidy(h, row_cache) != 1)
            LOG_MSG(LOG_ERROR, MOD, "MAP_CACHE_TIDY");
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
}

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

int map_cache_prepare_commit(map_handle *)
{
    return 1;
}

void map_cache_commit_done(map_handle *, bool)
{
}

int map_cache_rewind(map_handle *)
{
    return 1;
}
