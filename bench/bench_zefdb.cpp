/*
 * Reading a large result through the database layer against reading the same
 * query with plain libpq, in the same run, and the process's memory growth
 * while the layer reads it.
 *
 * The server comes from PGHOST/PGPORT; without them the private cluster of
 * scripts/pg-cluster is started. The database "ox_bench" is made with
 * scripts/db-init and given a table of 1M rows of 5 columns once.
 */
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_pg.h"
#include "zefdb.h"

namespace {

const char *const kDatabase = "ox_bench";
const char *const kQuery = "select id, n, f, t, d from bench_rows";
const long kRows = 1000000;

long rss_bytes()
{
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

/* Starts the cluster when none is named, makes the database and its table. */
bool prepare(std::string *why)
{
    if (!bench_pg_kit_database(kDatabase, why))
        return false;
    const char *keys[] = {"dbname", nullptr};
    const char *vals[] = {kDatabase, nullptr};
    PGconn *c = PQconnectdbParams(keys, vals, 0);
    if (PQstatus(c) != CONNECTION_OK) {
        *why = PQerrorMessage(c);
        PQfinish(c);
        return false;
    }
    PGresult *r = PQexec(c, "SELECT count(*) FROM pg_class WHERE relname = 'bench_rows'");
    bool have = PQresultStatus(r) == PGRES_TUPLES_OK && strcmp(PQgetvalue(r, 0, 0), "1") == 0;
    PQclear(r);
    if (!have) {
        r = PQexec(c, "CREATE TABLE bench_rows AS SELECT g AS id, (g % 100000)::numeric(10) AS n, "
                      "(g / 7.0)::numeric(12,2) AS f, 'text value ' || g AS t, "
                      "timestamp '2024-01-01' + g * interval '1 second' AS d "
                      "FROM generate_series(1, 1000000) g; ANALYZE bench_rows");
        bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        if (!ok)
            *why = PQresultErrorMessage(r);
        PQclear(r);
        if (!ok) {
            PQfinish(c);
            return false;
        }
    }
    PQfinish(c);
    return true;
}

bool prepared(benchmark::State &state)
{
    static std::string why;
    static int ok = -1;
    if (ok < 0)
        ok = prepare(&why) ? 1 : 0;
    if (!ok)
        state.SkipWithError(why.c_str());
    return ok == 1;
}

/* Plain libpq, the whole result in one PGresult, every value touched. */
void BM_LibpqWholeResult(benchmark::State &state)
{
    if (!prepared(state))
        return;
    const char *keys[] = {"dbname", nullptr};
    const char *vals[] = {kDatabase, nullptr};
    PGconn *c = PQconnectdbParams(keys, vals, 0);
    long rss_before = rss_bytes(), rss_peak = rss_before;
    for (auto _ : state) {
        PGresult *r = PQexec(c, kQuery);
        long sum = 0;
        int n = PQntuples(r);
        for (int i = 0; i < n; i++) {
            for (int j = 0; j < 5; j++)
                sum += PQgetlength(r, i, j) + (unsigned char)PQgetvalue(r, i, j)[0];
        }
        if (rss_bytes() > rss_peak)
            rss_peak = rss_bytes();
        PQclear(r);
        benchmark::DoNotOptimize(sum);
        if (n != kRows)
            state.SkipWithError("wrong row count");
    }
    state.counters["rows"] = kRows;
    state.counters["rss_growth_MB"] = (rss_peak - rss_before) / 1048576.0;
    PQfinish(c);
}

/* Plain libpq in single-row mode: streamed, one PGresult per row. */
void BM_LibpqSingleRow(benchmark::State &state)
{
    if (!prepared(state))
        return;
    const char *keys[] = {"dbname", nullptr};
    const char *vals[] = {kDatabase, nullptr};
    PGconn *c = PQconnectdbParams(keys, vals, 0);
    for (auto _ : state) {
        PQsendQuery(c, kQuery);
        PQsetSingleRowMode(c);
        long sum = 0, n = 0;
        while (PGresult *r = PQgetResult(c)) {
            if (PQresultStatus(r) == PGRES_SINGLE_TUPLE) {
                for (int j = 0; j < 5; j++)
                    sum += PQgetlength(r, 0, j) + (unsigned char)PQgetvalue(r, 0, j)[0];
                n++;
            }
            PQclear(r);
        }
        benchmark::DoNotOptimize(sum);
        if (n != kRows)
            state.SkipWithError("wrong row count");
    }
    state.counters["rows"] = kRows;
    PQfinish(c);
}

/* The layer: every row, every value read with zefdb_value. */
void BM_LayerRead(benchmark::State &state)
{
    if (!prepared(state))
        return;
    zefdb_ctx *ctx = zefdb_init(20, 10, 1);
    zefdb_handle *h = zefdb_open(ctx, kDatabase, getenv("PGUSER"), nullptr);
    if (!h) {
        state.SkipWithError("zefdb_open failed");
        return;
    }
    long rss_before = rss_bytes(), rss_peak = rss_before;
    for (auto _ : state) {
        long sum = 0, n = 0;
        if (zefdb_exec(ctx, h, kQuery) != 0 || zefdb_get_result(ctx, h) != ZEFDB_ROW_READY) {
            state.SkipWithError("query failed");
            break;
        }
        char buf[256];
        while (zefdb_row_desc *row = zefdb_next_row(ctx, h)) {
            for (int j = 0; j < 5; j++) {
                int len = 0;
                if (zefdb_value(ctx, row, j, buf, sizeof buf, &len) == 0)
                    sum += len + (unsigned char)buf[0];
            }
            if (++n % 50000 == 0) {
                long rss = rss_bytes();
                if (rss > rss_peak)
                    rss_peak = rss;
            }
        }
        benchmark::DoNotOptimize(sum);
        if (n != kRows || zefdb_fetch_failed(ctx, h))
            state.SkipWithError("wrong row count");
    }
    state.counters["rows"] = kRows;
    state.counters["rss_growth_MB"] = (rss_peak - rss_before) / 1048576.0;
    zefdb_close(ctx, h);
    zefdb_tidy(ctx);
}

} // namespace

/* The layer first, so that its memory growth is not hidden by the whole-result run. */
BENCHMARK(BM_LayerRead)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LibpqWholeResult)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LibpqSingleRow)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
