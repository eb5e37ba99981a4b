/*
 * The load pass: the data files written so far go into their tables, then
 * the data-availability files follow the rows they describe, or are dropped
 * when the rows did not make it. The record road runs it at the end of every
 * input file (also a failed one), so an input file is disposed of as good
 * only once its rows are in the database; the driver runs it between files
 * and the loader context before a reload or a stop releases the bulk output.
 * The data files of a pass, the cache's journal and the input file's ledger
 * row commit in one transaction, so that a file's rows are in the database
 * exactly when its ledger row is.
 */
#include "map_process.h"

#include <ctime>

#include "da.h"
#include "lc_context.h"
#include "ld_comm.h"
#include "log.h"
#include "map_cache.h"
#include "map_ledger.h"
#include "zef_test_hook.h"
#include "zefdb.h"
#include "pdo.h"
#include "log_tags.h"

namespace {

/* The block file (when blocks are configured), the counters, the interval file. */
void load_da_facts(map_handle *h)
{
    const lc_context *lc = h->ctx->lc;
    const data_avail_struct *da = lc ? lc->data_avail : nullptr;
    if (da && da->block_count > 0)
        dablocks_load_file(h);
    datables_load_data(h);
    daintervals_load_file(h);
}


/*
 * Ends a pass that did not commit. The data files of a refused pass are
 * dropped with it; after an environment failure those of an input file go
 * too (the file is put back and read again), while those of a pass between
 * files are kept for the next pass, since nothing else holds their rows.
 */
int roll_back(map_handle *h, const map_load_entry *entry, int result)
{
    ld_comm *c = h->ctx;
    zefdb_finish(c->db, c->conn, 0);
    if (result == MAP_LOAD_ENVIRONMENT && !entry)
        pdo_restore_pass(c->pdo);
    else
        pdo_end_pass(c->pdo);
    map_cache_commit_done(h, false);
    return result;
}

/*
 * A COMMIT whose link broke may have landed: the ledger row of the file
 * says whether it did, once the server answers again.
 */
int after_broken_commit(map_handle *h, const map_load_entry *entry)
{
    if (!entry)
        return MAP_LOAD_ENVIRONMENT;
    bool good = false;
    int records = 0;
    return map_ledger_find(h, *entry->key, &good, &records) == LEDGER_LOADED ? 1
                                                                              : MAP_LOAD_ENVIRONMENT;
}

/*
 * The transaction of one pass: every data file's call, the cache's journal
 * and the input file's ledger row, committed together.
 */
int transaction_pass(map_handle *h, const map_load_entry *entry)
{
    ld_comm *c = h->ctx;
    if (!c->conn)
        return MAP_LOAD_ENVIRONMENT;
    if (zefdb_begin(c->db, c->conn) != 0)
        return MAP_LOAD_ENVIRONMENT;
    zef_test_moment("before_load");
    pdo_pass_result calls = pdo_load_pass_files(h);
    if (calls == PDO_PASS_LINK_LOST)
        return roll_back(h, entry, MAP_LOAD_ENVIRONMENT);
    if (calls == PDO_PASS_REFUSED)
        return roll_back(h, entry, -1);
    /* The journal lives in the loader's own directory: its failure is the environment's. */
    if (map_cache_prepare_commit(h) != 1)
        return roll_back(h, entry, MAP_LOAD_ENVIRONMENT);
    bool good = entry && entry->good && calls == PDO_PASS_LOADED;
    /* The ledger is the kit's: its refusal (a table missing, a server full) is never the file's fault. */
    if (entry && map_ledger_record(h, *entry->key, good, entry->records) != 1)
        return roll_back(h, entry, MAP_LOAD_ENVIRONMENT);
    zef_test_moment("before_commit");
    int committed = 1;
    if (zefdb_finish(c->db, c->conn, 1) != 0)
        committed = zefdb_link_lost(c->db, c->conn) == 1 ? after_broken_commit(h, entry) : -1;
    pdo_end_pass(c->pdo);
    if (committed == MAP_LOAD_ENVIRONMENT && map_cache_commit_pending(h)) {
        /* the journal may have moved with it: neither journal may go */
        map_cache_commit_unsettled(h);
        return MAP_LOAD_UNSETTLED;
    }
    map_cache_commit_done(h, committed == 1);
    if (committed != 1)
        return committed;
    zef_test_moment("after_commit");
    /* Rows refused one by one are the data's: the rest stand, the pass counts as failed. */
    return calls == PDO_PASS_LOADED ? 1 : MAP_LOAD_PARTIAL;
}

} // namespace

int map_load_file_pass(map_handle *h, const map_load_entry *entry)
{
    if (!h || !h->ctx) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "GEN_MSG_PARAMETER_ERR");
        return -1;
    }
    ld_comm *c = h->ctx;
    int load = 1;
    if (c->pdo && (entry || pdo_has_files(c->pdo)))
        load = transaction_pass(h, entry);
    if (load == MAP_LOAD_ENVIRONMENT || load == MAP_LOAD_UNSETTLED) {
        if (entry)
            pdo_discard_files(c->pdo);
        dablocks_close_file();
        daintervals_close_file();
        datables_clear_data(h);
        return load;
    }
    map_cache_release_notifications(h, load == 1);
    if (load != 1) {
        dablocks_close_file();
        daintervals_close_file();
        datables_clear_data(h);
        return load;
    }
    load_da_facts(h);
    return load;
}

int map_load_pass(map_handle *h)
{
    return map_load_file_pass(h, nullptr);
}

/* Seconds between attempts to open a lost connection again. */
static const time_t RECONNECT_SPACING = 30;

void map_flush_and_load(map_handle *h)
{
    if (!h || !h->ctx)
        return;
    /*
     * Without a connection no file is taken (its rows could not be loaded),
     * and the reconnect points of the driver come only after files: try again
     * here, spaced out so that a server that stays away is not hammered.
     */
    if (!h->ctx->conn) {
        static time_t last_attempt = 0;
        time_t now = time(nullptr);
        if (now - last_attempt < RECONNECT_SPACING)
            return;
        last_attempt = now;
        if (map_reconnect(h) != 1)
            return;
    }
    map_cache_flush(h, false);
    /* Without bulk output there are no facts, only counters to forget. */
    if (!h->ctx->pdo) {
        datables_clear_data(h);
        return;
    }
    /*
     * Between files the facts follow whatever the data load answered, unless
     * the environment failed: then the data files wait for the next pass.
     */
    int load = h->ctx->pdo && pdo_has_files(h->ctx->pdo) ? transaction_pass(h, nullptr) : 1;
    if (load == MAP_LOAD_ENVIRONMENT || load == MAP_LOAD_UNSETTLED)
        return;
    map_cache_release_notifications(h, load == 1);
    load_da_facts(h);
}
