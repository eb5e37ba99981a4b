/*
 * One (record, load-map block) pair: a row taken from the row pool, filled by
 * the column evaluation and handed to the bulk output, then the run state's
 * per-pair texts released so that the next pair starts clean. The row of an
 * NC block is resolved by the NC engine and written nowhere else; a data row
 * paired with an NC table has its NC row resolved first, and carries the
 * element's NC identifier.
 */
#include "map_process.h"
#include "map_cache.h"
#include "map_record_road.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "alarms.h"
#include "isi.h"
#include "lc_context.h"
#include "ld_comm.h"
#include "ldevent.h"
#include "log.h"
#include "map_context.h"
#include "map_columns.h"
#include "nc_resolve.h"
#include "pdo.h"
#include "row_object.h"
#include "log_tags.h"
#include "zef_string.h"

namespace {

void free_text(char **text)
{
    free(*text);
    *text = nullptr;
}

void release_row(map_handle *h, row_object *row)
{
    if (h->run->row == row)
        h->run->row = nullptr;
    if (row->release_flag == 1 && !mbm_release_block(row_objects, row->pool_block))
        LOG_MSG(LOG_ERROR, TAG_MAP, "MAP_ROW_RELEASE_FAIL");
}

}  // namespace

int check_nc_return(int nc_validate_result, int loader_action)
{
    if (nc_validate_result >= 2 && nc_validate_result <= 7 && loader_action == 1)
        return MAP_PAIR_NC_REFUSED;
    return MAP_PAIR_FAILED;
}

int map_ncdata(map_handle *h, row_object *row, const char *table, int first_col,
               int col_count, char *rehomed, char nc_flag)
{
    if (rehomed)
        *rehomed = 0;
    if (!h || !h->ctx || !h->run || !table || !row || !rehomed) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "GEN_MSG_PARAMETER_ERR");
        return MAP_PAIR_FAILED;
    }
    int eval = map_eval_column_values(h, first_col, col_count, row, nc_flag);
    if (eval != 1) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "MAP_MSG_EVAL_COLUMNS_ERR");
        return eval == MAP_PAIR_INVALID || eval == MAP_PAIR_NC_REFUSED ? eval : MAP_PAIR_FAILED;
    }
    /* The NC table's columns and the ENDSTAMP pair the loader appends. */
    std::vector<const char *> names(col_count + 1, nullptr), values(col_count + 1, nullptr);
    const char **n = names.data(), **v = values.data();
    if (!map_get_column_name_value_arrays(h, first_col, col_count + 1, row, &n, &v)) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "GEN_MSG_PARAMETER_ERR");
        return MAP_PAIR_FAILED;
    }
    map_state *run = h->run;
    free_text(&run->nc_id);
    if (h->ctx->nc != nullptr)
        h->ctx->nc->day_start = run->day_start_text ? std::atoll(run->day_start_text) : 0;
    int id = 0;
    int result = nc_validate(h, table, const_cast<char **>(n), const_cast<char **>(v), col_count + 1,
                             static_cast<long>(run->start_time), h->ctx->nc, rehomed, &id);
    if (result != NC_RESOLVED) {
        LOG_MSG(LOG_DEBUG, TAG_MAP, "MAP_MSG_NC_ERR", result);
        if (result == 0 || result == NC_INVALID)
            return MAP_PAIR_FAILED;
        const int action = h->ctx->isi ? h->ctx->isi->loader_action : 0;
        return check_nc_return(result, action);
    }
    run->nc_id = zef_strdup(std::to_string(id).c_str());
    if (!run->nc_id) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "UTIL_MSG_MEM_ALLOC_ERR");
        return MAP_PAIR_FAILED;
    }
    return MAP_PAIR_WRITTEN;
}

/* The interval of the row in hand: its texts released, its times unset. */
static void reset_row_interval(map_state *run)
{
    for (char **text : {&run->validity_text, &run->alarm_ts_text, &run->day_start_text,
                        &run->start_text, &run->end_text, &run->start_col, &run->end_col})
        free_text(text);
    run->start_time = -1;
    run->end_time = -1;
}

void map_tidy_pair(map_handle *h)
{
    map_state *run = h->run;
    free_text(&run->table_name);
    free_text(&run->nc_table_name);
    free_text(&run->nc_id);
    reset_row_interval(run);
    run->col_count = 0;
    run->nc_row = 0;
}

/* The data row of the pair: evaluated, then written to its table's data file. */
/* write_now: the paired element was rehomed, so a cached row of its key is written at once. */
static int write_data_row(map_handle *h, row_object *row, char write_now = 0)
{
    map_state *run = h->run;
    run->nc_row = 0;
    int eval = map_eval_column_values(h, run->first_col, run->col_count, row, 0);
    if (eval != 1) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "MAP_MSG_EVAL_COLUMNS_ERR");
        return eval == MAP_PAIR_INVALID || eval == MAP_PAIR_NC_REFUSED ? eval : MAP_PAIR_FAILED;
    }
    if (cache_enabled) {
        row_object *written = nullptr;
        int cached = map_cache_insert(h, row, write_now, &written);
        if (written && written != row)
            release_row(h, written);
        return cached == 1 ? MAP_PAIR_WRITTEN : MAP_PAIR_FAILED;
    }
    int written = pdo_write_row(h, row);
    if (written != 1) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "MAP_MSG_PDO_ERR", log_quote(run->table_name), written);
        return written == 3 ? MAP_PAIR_DIR_FAILED : MAP_PAIR_FAILED;
    }
    return MAP_PAIR_WRITTEN;
}

int map_write_record(map_handle *h)
{
    if (!h || !h->ctx || !h->run) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "GEN_MSG_PARAMETER_ERR");
        return MAP_PAIR_FAILED;
    }
    map_state *run = h->run;
    mbm_block *block = mbm_get_block(row_objects);
    if (!block) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "MAP_ROW_REQUEST_FAIL");
        map_tidy_pair(h);
        return MAP_PAIR_FAILED;
    }
    row_object *row = static_cast<row_object *>(block->obj);
    row->pool_block = block;
    run->row = row;

    int result;
    char rehomed = 0;
    if (run->block_type == 'N') {
        result = map_ncdata(h, row, run->table_name, run->first_col, run->col_count, &rehomed, 0);
        if (result != 1)
            LOG_MSG(LOG_ERROR, TAG_MAP, "MAP_MSG_NC_WRITE_ERR_1", log_quote(run->table_name));
    } else if (run->nc_table_name) {
        run->nc_row = 1;
        result = map_ncdata(h, row, run->nc_table_name, run->nc_first_col, run->nc_col_count,
                            &rehomed, 1);
        if (result != 1) {
            LOG_MSG(LOG_ERROR, TAG_MAP, "NC_MSG_RELATED_TAB_FAIL_2", log_quote(run->nc_table_name),
                    log_quote(run->table_name));
        } else {
            /* The NC row's interval texts go; its NC identifier stays for the data row. */
            reset_row_interval(run);
            release_row(h, row);
            block = mbm_get_block(row_objects);
            if (!block) {
                LOG_MSG(LOG_ERROR, TAG_MAP, "MAP_ROW_REQUEST_FAIL");
                map_tidy_pair(h);
                return MAP_PAIR_FAILED;
            }
            row = static_cast<row_object *>(block->obj);
            row->pool_block = block;
            run->row = row;
            result = write_data_row(h, row, rehomed);
        }
    } else {
        result = write_data_row(h, row);
    }
    /*
     * A written row (or resolved NC row) is counted under its event keys; a
     * statistics error never changes the pair's result. Then the row is
     * evaluated against the alarm groups of its table (alarms_on: the alarm
     * channel is open).
     */
    if (result == MAP_PAIR_WRITTEN && h->ctx->events_on && ldstat_update(h) == 0)
        LOG_MSG(LOG_DEBUG, TAG_MAP, "MAP_MSG_EVENT_UPDATE_ERR");
    if (result == MAP_PAIR_WRITTEN && h->ctx->alarms_on && h->ctx->lc->alarm_defs &&
        h->ctx->lc->alarm_defs->count > 0) {
        int alarms = al_process_alarms(h->ctx->lc, h, cache_enabled ? row_text(&row->row_key) : nullptr);
        if (alarms == AL_ERROR) {
            result = MAP_PAIR_FAILED;
        } else if (alarms == AL_CONTINUE) {
            /* Alarms are off for the rest of the run: their channel goes now, once. */
            h->ctx->alarms_on = 0;
            if (h->ctx->alarm_channel && ldevent_tidy(h->ctx->alarm_channel, NS_ALARM_CHANNEL) == 1) {
                std::free(h->ctx->alarm_channel);
                h->ctx->alarm_channel = nullptr;
            }
            LOG_MSG(LOG_AUDIT, TAG_MAP, "MAP_MSG_CONTINUE_PROCESS");
        }
    }
    map_tidy_pair(h);
    release_row(h, row);
    return result;
}
