/*
 * Data availability end to end: the same LIF files (200,000 rows in 20
 * files, one traffic table of 10 columns) through map_get_input/map_process
 * and the end-of-file load pass, once with the datasource's data-availability
 * settings (a block, the table in the dictionary, its reporting interval:
 * a block line for every row, an interval line per start and file, one
 * counter per file) and once
 * without them (da:0, every fact skipped), and with them but no block
 * configured (da:2: interval lines and counters only), alternating, in one
 * loader context. The counters give rows/s of each and, on the runs with
 * DA, the time against the last run without.
 *
 * The server comes from PGHOST/PGPORT; without them the private cluster of
 * scripts/pg-cluster is started. The database "ox_bench_da" is made with
 * scripts/db-init.
 */
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_loader.h"
#include "lc_context.h"
#include "ld_comm.h"
#include "map_process.h"

namespace {

const char *const kDatabase = "ox_bench_da";
const long kFiles = 20, kPerFile = 10000;

/* The table and datasource, with data-availability settings for them. */
const std::string kSchema = bench_cellstats_schema("bench_da_tab", 300, "BENCHDA") +
                            "TRUNCATE jtd_dict_table, da_blocknames, da_blockname_config, jt_frequency;"
                            "INSERT INTO jtd_dict_table VALUES (50, 'bench_da_tab', 9);"
                            "INSERT INTO da_blocknames VALUES (1, 'CELLSTATS');"
                            "INSERT INTO da_blockname_config VALUES (1, 300);"
                            "INSERT INTO jt_frequency VALUES (3, 900);";

long count_of(PGconn *c, const std::string &sql)
{
    return atol(bench_value(c, sql).c_str());
}

struct Run : BenchLoader {
    data_avail_struct *da = nullptr; /* the settings, put back after a run without them */

    bool start()
    {
        if (!BenchLoader::start(kDatabase, "BENCHDA", 300, kSchema))
            return false;
        if (!h->ctx->lc || !h->ctx->lc->data_avail)
            return fail("no DA settings (see " + dir + "/log/bench.log)");
        da = h->ctx->lc->data_avail;
        return true;
    }
};

Run &the_run(benchmark::State &state)
{
    static Run r;
    static int ok = -1;
    if (ok < 0)
        ok = r.start() ? 1 : 0;
    if (!ok)
        state.SkipWithError(r.why.c_str());
    return r;
}

double last_off_seconds = 0;

void BM_LoadWithDataAvailability(benchmark::State &state)
{
    Run &r = the_run(state);
    if (!r.h)
        return;
    const int mode = static_cast<int>(state.range(0)); /* 0 off, 1 on, 2 on without blocks */
    const bool on = mode != 0;
    const int saved_blocks = r.da->block_count;
    for (auto _ : state) {
        state.PauseTiming();
        bench_exec(r.admin, "TRUNCATE bench_da_tab, da_loaded_blocks, jtl_loaded_table_interval, "
                          "da_table_row_counts");
        for (long f = 0; f < kFiles; f++) {
            char name[64];
            snprintf(name, sizeof name, "D%05ld.lif", f);
            bench_write_lif(r.dir + "/in", name, f * kPerFile, kPerFile, 4);
        }
        r.h->ctx->lc->data_avail = on ? r.da : nullptr;
        if (mode == 2)
            r.da->block_count = 0;
        state.ResumeTiming();

        auto t0 = std::chrono::steady_clock::now();
        long files = 0;
        while (map_get_input(r.h, "") == 1) {
            map_process(r.h);
            files++;
        }
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

        state.PauseTiming();
        r.h->ctx->lc->data_avail = r.da;
        r.da->block_count = saved_blocks;
        long rows = count_of(r.admin, "SELECT count(*) FROM bench_da_tab");
        long blocks = count_of(r.admin, "SELECT count(*) FROM da_loaded_blocks");
        long counted = count_of(r.admin, "SELECT coalesce(sum(row_count), 0) FROM da_table_row_counts");
        state.ResumeTiming();
        const long want = kFiles * kPerFile;
        if (files != kFiles || rows != want || blocks != (mode == 1 ? want : 0) || counted != (on ? want : 0))
            state.SkipWithError(("files " + std::to_string(files) + ", rows " + std::to_string(rows) +
                                 ", block facts " + std::to_string(blocks) + ", counted " +
                                 std::to_string(counted))
                                    .c_str());
        if (mode == 0)
            last_off_seconds = seconds;
        state.counters["rows_per_s"] = want / seconds;
        if (on && last_off_seconds > 0)
            state.counters["on_vs_off_time"] = seconds / last_off_seconds;
    }
}
BENCHMARK(BM_LoadWithDataAvailability)
    ->ArgName("da")->Arg(0)->Arg(1)->Arg(2)->Arg(0)->Arg(1)->Arg(2)
    ->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
