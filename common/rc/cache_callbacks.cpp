/*
 * The loader's record-cache callbacks: merging a later row of a key into the
 * cached one (update_object) and writing a row out to its table's data file
 * (write_object), keeping the deferred-notification counts right on both
 * paths. A row whose write fails is never released here: the cache keeps it
 * for a later write or the dump.
 */
#include "record_cache.h"

#include <cstdlib>
#include <cstring>

#include "htmem.h"
#include "ld_comm.h"
#include "log.h"
#include "lqm.h"
#include "nc_context.h"
#include "pdo.h"
#include "row_object.h"
#include "log_tags.h"

int rc_stop_input = 0;

namespace {

const char *const MOD = "CACHE";

char **value_slots(data_col *col)
{
    return reinterpret_cast<char **>(col->values.data);
}

/* Hands P's value i (a counter column: its triple i) to the cached column; 1 or 0. */
int hand_value(data_col *cached, data_col *p, int i, bool with_times)
{
    char **s = value_slots(p);
    bool triple = p->kind == 'C';
    int at = triple ? 3 * i + 2 : i;
    char *value = s[at];
    const char *start = triple && with_times ? s[3 * i] : nullptr;
    const char *end = triple && with_times ? s[3 * i + 1] : nullptr;
    if (!col_add_data(cached, start, end, value))
        return 0;
    s[at] = nullptr;   /* the cached column owns it now; P frees the rest with its row */
    return 1;
}

int merge_column(row_object *cached, data_col *p, const char *key)
{
    data_col *have = row_find_column(cached, p->col_name);
    if (have == nullptr) {
        if (!row_enter_column_name(cached, p)) {
            LOG_MSG(LOG_ERROR, TAG_MAP, "MAP_ROWOBJ_COL_ADD_2", p->col_name, log_quote(key));
            return 0;
        }
        p->ownership = COL_MOVED;   /* held by the cached row from now on */
        return 1;
    }
    if (p->count <= 0)
        return 1;
    if (p->col_name && std::strcmp(p->col_name, "ST_ET_TRACK") == 0) {
        for (int i = 0; i < p->count; i++)
            if (!hand_value(have, p, i, false)) {
                LOG_MSG(LOG_ERROR, MOD, "MAP_COL_OBJ_UPDATE_1", p->col_name);
                return 0;
            }
        return 1;
    }
    if (!hand_value(have, p, 0, have->kind == 'C')) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_COL_OBJ_UPDATE_1", p->col_name);
        return 0;
    }
    return 1;
}

/* The incoming row's first file joins the cached row's files, or its count is taken back. */
int merge_input_file(row_object *cached, row_object *incoming)
{
    const char *name = row_input_file(incoming, 0);
    for (int i = 0; i < row_input_file_count(cached); i++)
        if (std::strcmp(row_input_file(cached, i), name) == 0) {
            if (dataloaded_queue && lqm_decrement_count(dataloaded_queue, name) != 1) {
                LOG_MSG(LOG_ERROR, MOD, "CACHE_MSG_QUEUE_DECREMENT", log_quote(name));
                return 0;
            }
            return 1;
        }
    char **names = reinterpret_cast<char **>(incoming->input_files.data);
    char *moved = names[0];
    if (!em_addn(&cached->input_files, &moved, sizeof moved)) {
        LOG_MSG(LOG_ERROR, MOD, "UTIL_MSG_OUT_OF_MEMORY");
        return 0;
    }
    for (int i = 1; i < row_input_file_count(incoming); i++)
        std::free(names[i]);
    em_clear(&incoming->input_files);
    return 1;
}

}  // namespace

row_object *update_object(const char *key, row_object *cached, row_object *incoming)
{
    if (key == nullptr || cached == nullptr || incoming == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        return nullptr;
    }
    if (row_input_file_count(incoming) == 0 || row_input_file_count(cached) == 0) {
        LOG_MSG(LOG_ERROR, MOD, "CACHE_MSG_NO_FILENAME", log_quote(key));
        return nullptr;
    }
    eh_visit_cursor cursor;
    void *p = eh_visit(incoming->cols_by_name, &cursor);
    if (p == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "CACHE_MSG_NO_COLS_IN_ROW", log_quote(key));
        return nullptr;
    }
    for (; p; p = eh_visit_next(incoming->cols_by_name, &cursor)) {
        data_col *col = static_cast<data_col *>(p);
        if (col->update_flag == 1 && col->holder == incoming && !merge_column(cached, col, key))
            return nullptr;
    }
    if (alarmevents_queue && lqm_decrement_count(alarmevents_queue, key) != 1) {
        LOG_MSG(LOG_ERROR, MOD, "CACHE_MSG_QUEUE_DECREMENT", log_quote(key));
        return nullptr;
    }
    if (!merge_input_file(cached, incoming))
        return nullptr;
    incoming->release_flag = 1;
    return cached;
}

/* A data file that cannot be made or flushed: every loader stops taking input. */
static void raise_overflow(map_handle *h)
{
    ld_comm *ctx = h ? h->ctx : nullptr;
    /* Without an NC area (or when its flag cannot be set) this loader stops by itself. */
    if (ctx == nullptr || ctx->nc == nullptr || ctx->nc->meta == nullptr ||
        nc_shm_set_overflow(ctx->nc, 1) != 1) {
        rc_stop_input = 1;
        LOG_MSG(LOG_ERROR, TAG_MAP, "MAP_MSG_LOCAL_STOP");
        return;
    }
    LOG_MSG(LOG_INFO, TAG_MAP, "MAP_MSG_SHUTDOWN_LDR", ctx->datasource_id);
}

/*
 * 1 when the row's line is in its data file (a failed count decrement or
 * pool return is logged, and the row still counts as written: writing it
 * again would double it); 0 when it is not, and the row is then left as it
 * was for the cache to keep.
 */
int write_object(map_handle *h, const char *key, row_object *row, char keep)
{
    if (key == nullptr || row == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    int files = row_input_file_count(row);
    if (files == 0) {
        LOG_MSG(LOG_ERROR, MOD, "CACHE_MSG_NO_FILENAME", log_quote(key));
        return 0;
    }
    int result = pdo_write_row(h, row);
    if (result != 1) {
        LOG_MSG(LOG_ERROR, MOD, "CACHE_MSG_WRITE_FAILED", result);
        for (int i = 0; i < files; i++)
            LOG_MSG(LOG_ERROR, MOD, "CACHE_MSG_WRITE_FAILED_FILE", log_quote(row_input_file(row, i)));
        if (result == 2 || result == 3)
            raise_overflow(h);
        return 0;
    }
    if (alarmevents_queue && lqm_decrement_count(alarmevents_queue, key) != 1)
        LOG_MSG(LOG_ERROR, MOD, "CACHE_MSG_QUEUE_DECREMENT", log_quote(key));
    if (dataloaded_queue)
        for (int i = 0; i < files; i++)
            lqm_decrement_count(dataloaded_queue, row_input_file(row, i));
    if (keep) {
        row->release_flag = 1;
        return 1;
    }
    row->release_flag = 1;
    if (!mbm_release_block(row_objects, row->pool_block))
        LOG_MSG(LOG_ERROR, MOD, "CACHE_ROW_RELEASE_FAIL", log_quote(key));
    return 1;
}
