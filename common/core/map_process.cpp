/*
 * The record road of one input file: records read from the input source,
 * every load-map block of a record's block name taken in turn as a (record,
 * block) pair and written as a row, then the end of the file (load pass,
 * disposal, AUDIT line, failed-file row) or the failure exit. The rows of a
 * file are loaded before the file is disposed of, and the load decides
 * whether the file counts as good.
 */
#include "map_process.h"
#include "map_cache.h"
#include "map_ledger.h"
#include "map_record_road.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <strings.h>

#include "eh_table.h"
#include "htmem.h"
#include "isi.h"
#include "lc_context.h"
#include "ld_comm.h"
#include "ldevent.h"
#include "log.h"
#include "map_context.h"
#include "nc_rehoming.h"
#include "pdo.h"
#include "da.h"
#include "log_tags.h"
#include "zef_string.h"

namespace {

/* What map_process keeps for the file in work. */
struct file_run {
    std::string name;     /* the input file's own name, kept past its disposal */
    int records = 0;      /* records whose first pair gave a row */
    time_t start = 0;
    time_t end = 0;
    std::string start_text;
    std::string end_text;
    ledger_key key;       /* the file's identity in the load ledger */
    bool keyed = false;   /* false when the identity could not be read */
};

std::string local_time_text(time_t t)
{
    char buf[64];
    if (!ctime_r(&t, buf))
        return std::string();
    std::string text(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

void mark_end(file_run &f)
{
    f.end = time(nullptr);
    f.end_text = local_time_text(f.end);
}

long seconds_of(const file_run &f)
{
    return static_cast<long>(difftime(f.end, f.start));
}

int datasource_id(const map_handle *h)
{
    return h->ctx->datasource_id;
}

void clear_record_pairs(map_handle *h)
{
    input_record *rec = h->run->rec;
    if (rec && rec->pairs && rec->pairs->pairs)
        eh_clear(rec->pairs->pairs, 0);
}

void forget_input_file(map_handle *h)
{
    free(h->run->input_file);
    h->run->input_file = nullptr;
}

enum pair_step { PAIR_READY, PAIR_END_OF_FILE, PAIR_BAD_BLOCK };

/* Reads records until one whose block name has a load-map block; the block, or none at the end. */
block_rec *first_block_of_next_record(map_handle *h)
{
    ld_comm *c = h->ctx;
    map_state *run = h->run;
    bool skipped = false;
    for (;;) {
        clear_record_pairs(h);
        if (!c->isi || !run->rec || isi_read(c->isi, run->rec) != 1) {
            LOG_MSG(LOG_ERROR, TAG_MAP, "MAP_MSG_ISI_ERR");
            run->state = MAP_STATE_EXHAUSTED;
            return nullptr;
        }
        if (run->rec->pair_count == 0) {
            run->state = MAP_STATE_EXHAUSTED;
            return nullptr;
        }
        run->state = MAP_STATE_RECORD;
        block_rec *block = lc_find_first_block(c->lc, run->rec->block_name);
        if (block) {
            if (skipped)
                LOG_MSG(LOG_DEBUG, TAG_MAP, "MAP_MSG_BLK_MATCH", log_quote(run->rec->block_name),
                        datasource_id(h));
            return block;
        }
        LOG_MSG(LOG_DEBUG, TAG_MAP, "MAP_MSG_BLK_MATCH_ERR", log_quote(run->rec->block_name),
                datasource_id(h));
        skipped = true;
    }
}

/* Sets the run state up for the next (record, block) pair. */
pair_step next_pair(map_handle *h)
{
    ld_comm *c = h->ctx;
    map_state *run = h->run;
    block_rec *block = nullptr;
    if (run->mappings > 0) {
        block = lc_find_next_block(c->lc, run->rec->block_name);
        if (!block) {
            LOG_MSG(LOG_DEBUG, TAG_MAP, "MAP_MSG_NOF_MAPPINGS_2", run->mappings,
                    log_quote(run->rec->block_name));
            run->mappings = 0;
        }
    }
    if (!block) {
        block = first_block_of_next_record(h);
        if (!block)
            return PAIR_END_OF_FILE;
    }
    run->mappings++;
    if (strcasecmp(block->blockname, run->rec->block_name) != 0 || !block->tabname[0]) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "MAP_MSG_LC_ERR", log_quote(block->blockname));
        return PAIR_BAD_BLOCK;
    }
    run->table_name = zef_strdup(block->tabname);
    run->nc_table_name = block->nc_tabname[0] ? zef_strdup(block->nc_tabname) : nullptr;
    if (!run->table_name || (block->nc_tabname[0] && !run->nc_table_name)) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "UTIL_MSG_OUT_OF_MEMORY");
        map_tidy_pair(h);
        return PAIR_BAD_BLOCK;
    }
    run->block_type = block->type;
    run->col_count = block->ncols;
    run->first_col = block->first_col;
    run->nc_first_col = run->nc_table_name ? block->nc_first_col : 0;
    run->nc_col_count = run->nc_table_name ? block->nc_ncols : 0;
    return PAIR_READY;
}

void reset_run_state(map_handle *h)
{
    if (map_tidy_data(h) != 1)
        LOG_MSG(LOG_ERROR, TAG_MAP, "MAP_MSG_ISI_ERR");
}

/* The load pass of the file's end, its ledger row (when the file has an identity) with it. */
int file_load_pass(map_handle *h, const file_run &f, bool good)
{
    map_load_entry entry = {&f.key, good, f.records};
    return map_load_file_pass(h, f.keyed ? &entry : nullptr);
}

/*
 * The environment failed (the database away, the data-file directory
 * unwritable): nothing of the file is in the database, so it is put back
 * whole, to be taken again once the environment recovers. Nothing is
 * disposed of and no failed-file row is written: the file is not at fault.
 */
int put_back(map_handle *h)
{
    ld_comm *c = h->ctx;
    if (c->pdo)
        pdo_discard_files(c->pdo);
    dablocks_close_file();
    daintervals_close_file();
    datables_clear_data(h);
    clear_record_pairs(h);
    if (map_cache_rewind(h) != 1)
        LOG_MSG(LOG_ERROR, TAG_MAP, "MAP_MSG_CACHE_REWIND_ERR");
    if (c->isi && isi_put_back(c->isi) != 1)
        LOG_MSG(LOG_ERROR, TAG_MAP, "MAP_MSG_ISI_ERR");
    forget_input_file(h);
    reset_run_state(h);
    return MAP_PROCESS_PUT_BACK;
}

/*
 * A COMMIT that may have moved the record cache's journal could not be
 * settled: the file in hand is put back and the loader stops, so that its
 * next start takes the journal the database names.
 */
int stop_unsettled(map_handle *h)
{
    ld_comm *c = h->ctx;
    LOG_MSG(LOG_FATAL, TAG_MAP, "MAP_MSG_COMMIT_UNSETTLED", datasource_id(h));
    clear_record_pairs(h);
    if (c->isi && isi_put_back(c->isi) != 1)
        LOG_MSG(LOG_ERROR, TAG_MAP, "MAP_MSG_ISI_ERR");
    forget_input_file(h);
    reset_run_state(h);
    return 0;
}

/* The shared segment's overflow flag, read only where there is an NC area to hold it. */
bool segment_full(map_handle *h)
{
    ld_comm *c = h->ctx;
    unsigned char overflow = 0;
    return c->nc && nc_shm_overflow(c->nc, &overflow) == 1 && overflow;
}

/*
 * The failure exit. The rows already written for the file are loaded as at
 * the end of a file (the failed-file row says 't' for them); the current
 * block is rolled back and the file goes to the bad place. dispose is false
 * when the file has already been disposed of; with_row writes the
 * failed-file row once the load has answered.
 */
int failure_exit(map_handle *h, file_run &f, bool dispose, bool with_row = false)
{
    ld_comm *c = h->ctx;
    int result = -1;
    if (segment_full(h)) {
        LOG_MSG(LOG_INFO, TAG_MAP, "MAP_MSG_SHUTDOWN_LDR", datasource_id(h));
        result = 0;
    }
    if (dispose && h->run->input_file) {
        map_cache_flush(h, true);
        int load = file_load_pass(h, f, false);
        if (load == MAP_LOAD_UNSETTLED)
            return stop_unsettled(h);
        if (load == MAP_LOAD_ENVIRONMENT)
            return result == 0 ? (put_back(h), 0) : put_back(h);
        if (load != 1 && load != MAP_LOAD_PARTIAL)
            f.records = 0; /* the failed-file row claims no row that is not in its table */
        clear_record_pairs(h);
        if (c->isi)
            isi_lif_rollback_block(c->isi, 1);
        int closed = c->isi ? isi_close(c->isi, 0) : 0;
        mark_end(f);
        LOG_MSG(LOG_AUDIT, TAG_MAP, "FILE_PROCESSING_FAILED_5", log_quote(f.name.c_str()), f.records,
                f.start_text, f.end_text, seconds_of(f));
        /* After the load, so that its 't' or 'f' tells what is in the database. */
        if (with_row)
            map_write_failed_file_row(h, f.name, f.records);
        forget_input_file(h);
        if (!closed)
            LOG_MSG(LOG_ERROR, TAG_MAP, "MAP_MSG_ISI_ERR");
    }
    reset_run_state(h);
    return result;
}

/* The end of the file: load pass, disposal, AUDIT line, failed-file row. */
int end_of_file(map_handle *h, file_run &f)
{
    ld_comm *c = h->ctx;
    map_state *run = h->run;
    if (c->nc)
        flush_rehoming_log_queue(c->nc);
    map_cache_flush(h, true);
    bool source_ok = c->isi && c->isi->file_ok;
    int load = file_load_pass(h, f, source_ok && run->file_ok);
    if (load == MAP_LOAD_UNSETTLED)
        return stop_unsettled(h);
    if (load == MAP_LOAD_ENVIRONMENT)
        return put_back(h);
    if (load != 1 && load != MAP_LOAD_PARTIAL)
        f.records = 0; /* nothing of the file is in the database */
    int ok = run->file_ok && load == 1 ? 1 : 0;
    /* The file's events go out once its rows are in the database. */
    if (ok && source_ok && c->events_on && ldevent_send(c) == 0) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "MAP_MSG_EVENT_PUBLISH_ERR");
        ok = 0;
    }
    int closed = c->isi ? isi_close(c->isi, ok) : 0;
    mark_end(f);
    bool successful = source_ok && ok;
    /* With the record cache the alarms are queued until their rows are loaded. */
    if (successful && cache_enabled)
        LOG_MSG(LOG_AUDIT, TAG_MAP, "FILE_PROCESSING_SUCCESSFULLY_6", log_quote(f.name.c_str()),
                f.records, f.start_text, f.end_text, seconds_of(f), c->alarms_queued, 0);
    else if (successful)
        LOG_MSG(LOG_AUDIT, TAG_MAP, "FILE_PROCESSING_SUCCESSFULLY_7", log_quote(f.name.c_str()),
                f.records, f.start_text, f.end_text, seconds_of(f), c->alarms_sent, 0);
    else if (cache_enabled)
        LOG_MSG(LOG_AUDIT, TAG_MAP, "FILE_PROCESSING_FAILED_6", log_quote(f.name.c_str()), f.records,
                f.start_text, f.end_text, seconds_of(f), c->alarms_queued, 0);
    else
        LOG_MSG(LOG_AUDIT, TAG_MAP, "FILE_PROCESSING_FAILED_7", log_quote(f.name.c_str()), f.records,
                f.start_text, f.end_text, seconds_of(f), c->alarms_sent, 0);
    bool row_written = successful || map_write_failed_file_row(h, f.name, f.records);
    if (!closed)
        LOG_MSG(LOG_ERROR, TAG_MAP, "MAP_MSG_IS_CLOSE_FILE_ERR", log_quote(f.name.c_str()));
    forget_input_file(h);
    if (!row_written)
        return failure_exit(h, f, false);
    reset_run_state(h);
    return 1;
}

/*
 * A file whose ledger row says it was loaded (the loader stopped between the
 * commit and the disposal) is disposed of by its recorded outcome, unread.
 */
int dispose_loaded(map_handle *h, file_run &f, bool good, int records)
{
    ld_comm *c = h->ctx;
    LOG_MSG(LOG_AUDIT, TAG_MAP, "MAP_MSG_FILE_ALREADY_LOADED", log_quote(f.name.c_str()), records,
            good ? "good" : "bad");
    if (!(c->isi ? isi_close(c->isi, good ? 1 : 0) : 0))
        LOG_MSG(LOG_ERROR, TAG_MAP, "MAP_MSG_IS_CLOSE_FILE_ERR", log_quote(f.name.c_str()));
    /* The failed-file row follows the disposal, so the stopped loader never wrote it. */
    if (!good)
        map_write_failed_file_row(h, f.name, records);
    forget_input_file(h);
    reset_run_state(h);
    return 1;
}

/* Looks the file up in the ledger: -1 go on and read it, else map_process's answer. */
int settle_from_ledger(map_handle *h, file_run &f)
{
    f.keyed = map_ledger_key(h, &f.key);
    if (!f.keyed)
        return -1;
    bool good = false;
    int records = 0;
    switch (map_ledger_find(h, f.key, &good, &records)) {
    case LEDGER_LOADED:
        return dispose_loaded(h, f, good, records);
    case LEDGER_UNREACHABLE:
        return put_back(h);
    case LEDGER_NOT_LOADED:
        break;
    }
    return -1;
}

}  // namespace

int map_process(map_handle *h)
{
    if (!h || !h->ctx || !h->run) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "GEN_MSG_PARAMETER_ERR");
        return -1;
    }
    if (map_cache_journal_unsettled(h))
        return stop_unsettled(h);
    ld_comm *c = h->ctx;
    map_state *run = h->run;
    file_run f;
    f.start = time(nullptr);
    c->alarms_sent = 0;
    c->alarms_queued = 0;
    c->alarm_counter_3 = 0;
    c->alarm_counter_4 = 0;
    if (c->events_on)
        ldstat_init(c);   /* a failure is logged; the file goes on without statistics */
    try {
        f.start_text = local_time_text(f.start);
        /* The file's own name: isi_close takes it out of the input source. */
        if (c->isi)
            f.name = c->isi->current_file;
        else if (run->input_file)
            f.name = run->input_file;
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "UTIL_MSG_OUT_OF_MEMORY");
        return failure_exit(h, f, true);
    }
    if (c->pdo) {
        int settled = settle_from_ledger(h, f);
        if (settled != -1)
            return settled;
    }

    for (;;) {
        pair_step step = next_pair(h);
        if (step == PAIR_END_OF_FILE)
            break;
        if (step == PAIR_BAD_BLOCK) {
            LOG_MSG(LOG_ERROR, TAG_MAP, "MAP_MSG_COMP_WRITE_ERR");
            return failure_exit(h, f, true);
        }
        bool first_block_of_record = run->mappings == 1;
        int result = map_write_record(h);
        if (result == MAP_PAIR_DIR_FAILED)
            return put_back(h);
        if (result == MAP_PAIR_FAILED)
            return failure_exit(h, f, true, true);
        if (result == MAP_PAIR_NC_REFUSED)
            run->file_ok = 0;
        else if (result != MAP_PAIR_INVALID && first_block_of_record)
            f.records++;
    }
    return end_of_file(h, f);
}
