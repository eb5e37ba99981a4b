/*
 * The load pass: the data files written so far go into their tables, then
 * the data-availability files follow the rows they describe, or are dropped
 * when the rows did not make it. The record road runs it at the end of every
 * input file (also a failed one), so an input file is disposed of as good
 * only once its rows are in the database; the driver runs it between files
 * and the loader context before a reload or a stop releases the bulk output.
 */
#include "map_process.h"

#include <ctime>

#include "da.h"
#include "lc_context.h"
#include "ld_comm.h"
#include "log.h"
#include "map_cache.h"
#include "pdo.h"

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

/* The cache's journal rides the pass's commit; false when it could not (the pass failed). */
bool commit_cache_journal(map_handle *h)
{
    bool prepared = map_cache_prepare_commit(h) == 1;
    map_cache_commit_done(h, prepared);
    return prepared;
}

} // namespace

int map_load_pass(map_handle *h)
{
    if (!h || !h->ctx) {
        LOG_MSG(LOG_ERROR, "MAP", "GEN_MSG_PARAMETER_ERR");
        return -1;
    }
    ld_comm *c = h->ctx;
    int load = 1;
    if (c->pdo)
        load = pdo_load_files(h) == 1 ? 1 : -1;
    if (!commit_cache_journal(h))
        load = -1;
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
    /*
     * Between files the facts follow whatever the data load answered (a data
     * file whose call failed stays for the operator); without bulk output
     * there are no facts, only counters to forget.
     */
    if (!h->ctx->pdo) {
        datables_clear_data(h);
        return;
    }
    bool loaded = pdo_load_files(h) == 1;
    loaded = commit_cache_journal(h) && loaded;
    map_cache_release_notifications(h, loaded);
    load_da_facts(h);
}
