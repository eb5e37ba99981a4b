/*
 * Teardown of the loader context: map_tidy in the driver's stop modes, the
 * full teardown (map_handle_fatal_error), the release of the
 * configuration-dependent components (map_tidy_config, also the first half
 * of a reload) and the per-file reset of the run state (map_tidy_data).
 *
 * Every function here is safe on a partly built or partly torn-down context:
 * each component is released only when it is in place, and its pointer is
 * cleared as it goes, so a failed reload followed by a stop releases nothing
 * twice.
 */
#include "map_context.h"

#include "alarms.h"
#include "eh_table.h"
#include "expr.h"
#include "isi.h"
#include "lc_context.h"
#include "ldevent.h"
#include "log.h"
#include "map_cache.h"
#include "map_process.h"
#include "nc_engine.h"
#include "pdo.h"
#include "row_object.h"
#include "zefdb.h"
#include "log_tags.h"

#include <cstdlib>
#include <cstring>

static const char *const MOD = "MAP";

static void free_text(char **text)
{
    std::free(*text);
    *text = nullptr;
}

/* The password copy is wiped before it is freed. */
static void free_secret(char **text)
{
    if (*text)
        explicit_bzero(*text, std::strlen(*text));
    free_text(text);
}

static void free_table(eh_table **table)
{
    if (*table)
        eh_free(*table, EH_FREE_DATA);
    *table = nullptr;
}

static void reset_alarm_info(alarm_eval_info *info)
{
    free_text(&info->key);
    free_text(&info->value);
    *info = alarm_eval_info{};
    info->previous_seq = -1;
}

/* The texts of the file in work that the per-file reset releases. */
static void free_file_texts(map_state *run)
{
    for (char **text : {&run->table_name, &run->nc_table_name, &run->start_text, &run->end_text,
                        &run->start_col, &run->end_col, &run->validity_text, &run->alarm_ts_text,
                        &run->day_start_text})
        free_text(text);
    reset_alarm_info(&run->alarm_info);
}

int map_tidy_data(map_handle *h)
{
    if (h == nullptr || h->run == nullptr || h->ctx == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    map_state *run = h->run;
    ld_comm *ctx = h->ctx;
    if (ctx->ldstat != nullptr && ldstat_tidy(ctx) != 1)
        LOG_MSG(LOG_WARNING, MOD, "MAP_MSG_EVENT_TIDY_ERR_1",
                log_quote(ctx->event_channel ? ctx->event_channel : ""));
    for (eh_table *table : {run->da_intervals, run->da_blocks, run->da_tables})
        if (table)
            eh_clear(table, EH_FREE_DATA | EH_FREE_ENTRY);
    free_file_texts(run);
    run->start_time = -1;
    run->end_time = -1;
    run->state = MAP_STATE_IDLE;
    run->nc_row = 0;
    run->mappings = 0;
    run->col_count = 0;
    return 1;
}

/*
 * The last loader attached to the segment saves every alarm state there.
 * The write lock al_state_tidy takes stays held until nc_tidy below has
 * detached (and, as the last one, removed) the segment, so no loader can
 * start between the save and the removal. A loader without the NC area
 * kept no states; that is worth an error only when it had definitions.
 */
static void save_alarm_states(map_handle *h)
{
    ld_comm *ctx = h->ctx;
    if (ctx->nc == nullptr || ctx->lc == nullptr)
        return;
    if (ctx->nc->meta == nullptr) {
        if (ctx->lc->alarm_defs != nullptr)
            LOG_MSG(LOG_ERROR, MOD, "MAP_NO_SHM_FOR_ALARMS");
        return;
    }
    if (al_state_tidy(h, ctx->nc->al_metaptr ? 0 : 1) != 1)
        LOG_MSG(LOG_FATAL, TAG_LOG, "LOG_MSG_ASSERT_FAILED");
}

int map_tidy_config(map_handle *h, int dump)
{
    if (h == nullptr || h->ctx == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    ld_comm *ctx = h->ctx;
    map_state *run = h->run;
    int ok = 1;

    if (ctx->isi) {
        /* A file still open here was not processed to its end: it goes to the bad place. */
        if (run && run->input_file) {
            if (isi_close(ctx->isi, 0) != 1)
                LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_ISI_ERR");
            free_text(&run->input_file);
        }
        if (isi_tidy(ctx->isi) != 1)
            LOG_MSG(LOG_FATAL, TAG_LOG, "LOG_MSG_ASSERT_FAILED");
        ctx->isi = nullptr;
    }
    if (ctx->expr) {
        expr_tidy(ctx->expr);
        ctx->expr = nullptr;
    }
    save_alarm_states(h);
    if (ctx->pdo) {
        if (pdo_tidy(ctx->pdo) != 1) {
            LOG_MSG(LOG_ERROR, TAG_PDO, "MAP_MSG_INIT_ERR");
            ok = 0;
        }
        ctx->pdo = nullptr;
    }
    if (ctx->nc) {
        if (nc_tidy(ctx->nc, dump) != 1)
            LOG_MSG(LOG_FATAL, TAG_LOG, "LOG_MSG_ASSERT_FAILED");
        ctx->nc = nullptr;
    }
    if (ctx->lc) {
        al_tidy_lc(ctx->lc);   /* the alarm definitions, before the configuration they belong to */
        if (lc_tidy(ctx->lc) != 1) {
            LOG_MSG(LOG_FATAL, TAG_LOG, "LOG_MSG_ASSERT_FAILED");
            ok = 0;
        }
        ctx->lc = nullptr;
    }
    ctx->ds = nullptr;   /* borrowed from lc */
    if (run) {
        run->columns = nullptr;
        if (map_tidy_data(h) != 1)
            ok = 0;
        free_table(&run->da_intervals);
        free_table(&run->da_blocks);
        free_table(&run->da_tables);
    }
    return ok;
}

static void free_run_state(map_state *run)
{
    if (run == nullptr)
        return;
    free_text(&run->input_file);
    free_text(&run->nc_id);
    free_file_texts(run);
    free_table(&run->da_intervals);
    free_table(&run->da_blocks);
    free_table(&run->da_tables);
    if (run->rec) {
        if (run->rec->pairs) {
            if (run->rec->pairs->pairs)
                eh_free(run->rec->pairs->pairs, 0);   /* values belong to the reader */
            std::free(run->rec->pairs);
        }
        std::free(run->rec);
    }
    run->row = nullptr;   /* a pool block, released with its pool */
    std::free(run);
}

/* Rows before columns: a row's clear hook returns its columns to their pool. */
static int tidy_pools()
{
    int ok = 1;
    if (row_objects) {
        if (mbm_tidy(row_objects) != 1)
            ok = 0;
        row_objects = nullptr;
    }
    if (data_cols) {
        if (mbm_tidy(data_cols) != 1)
            ok = 0;
        data_cols = nullptr;
    }
    if (!ok)
        LOG_MSG(LOG_ERROR, MOD, "MAP_MBM_TIDY");
    return ok;
}

int map_handle_fatal_error(map_handle *h, int dump)
{
    if (h == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    int ok = 1;
    ld_comm *ctx = h->ctx;
    if (ctx) {
        map_cache_teardown(h);   /* before the pools: written rows go back to them */
        if (!tidy_pools())
            ok = 0;
        /* Both channels are disconnected once the queues above have sent what they held. */
        if (ctx->event_channel && ldevent_library_started() &&
            ldevent_tidy(ctx->event_channel, NS_EVENT_CHANNEL) != 1)
            LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_EVENT_TIDY_ERR_1", log_quote(ctx->event_channel));
        if (ctx->alarm_channel && ldevent_library_started() &&
            ldevent_tidy(ctx->alarm_channel, NS_ALARM_CHANNEL) != 1)
            LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_EVENT_TIDY_ERR_1", log_quote(ctx->alarm_channel));
        free_text(&ctx->event_channel);
        free_text(&ctx->alarm_channel);
        ctx->events_on = 0;
        ctx->alarms_on = 0;
        if (map_tidy_config(h, dump) != 1)
            LOG_MSG(LOG_FATAL, TAG_LOG, "LOG_MSG_ASSERT_FAILED");
        if (ctx->db) {
            if (ctx->conn)
                zefdb_close(ctx->db, ctx->conn);
            ctx->conn = ctx->conn2 = nullptr;
            if (zefdb_tidy(ctx->db) != 0)
                LOG_MSG(LOG_FATAL, TAG_LOG, "LOG_MSG_ASSERT_FAILED");
            ctx->db = nullptr;
        }
        free_text(&ctx->db_connect);
        free_text(&ctx->db_user);
        free_secret(&ctx->db_password);
        if (gbl_ld_comm == ctx)
            gbl_ld_comm = nullptr;
        std::free(ctx);
    }
    free_run_state(h->run);
    std::free(h);
    return ok;
}

int map_tidy(map_handle *h, const char *pid_path, int mode)
{
    if (h == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        return -1;
    }
    if (mode == MAP_TIDY_FILE) {
        int done = map_tidy_data(h);
        if (h->run)
            h->run->state = MAP_STATE_TIDIED;
        return done == 1 ? 1 : 0;
    }
    if (mode != MAP_TIDY_STOP_NOW && mode != MAP_TIDY_STOP && mode != MAP_TIDY_OVERFLOW) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        return -1;
    }
    ld_comm *ctx = h->ctx;
    if (ctx && ctx->datasource_id != 0 && pid_path)
        map_write_pid(ctx->datasource_id, ctx->nc, pid_path, 1);
    if (ctx)
        map_cache_stop(h, mode);   /* dumped (6, 9) or written out (7) before the load pass */
    if (ctx && mode == MAP_TIDY_STOP_NOW) {
        /* Stop now does no database work: the data files not loaded yet are named and left. */
        if (ctx->pdo)
            pdo_leave_files(ctx->pdo);
    } else if (ctx && ctx->pdo && ctx->conn) {
        /* Rows already in data files reach their tables before the bulk output goes. */
        map_load_pass(h);
    }
    return map_handle_fatal_error(h, mode == MAP_TIDY_STOP_NOW ? 1 : 0) == 1 ? 1 : 0;
}
