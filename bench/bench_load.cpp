/*
 * The loader end to end and its record road, measured in one process:
 *
 *  - LoadVersusCopy: LIF files of 1M rows in total (one traffic table of 10
 *    columns, half of them expressions) from the input directory into the
 *    table through map_get_input/map_process (the load pass included),
 *    against a raw COPY of the same final rows from a file into an empty
 *    copy of the table, in the same run; counters give both rates and their
 *    ratio.
 *  - RecordRoadWithoutLoad: records/s of the record road (reading, column
 *    evaluation, row objects, data-file lines) with the database load
 *    stubbed: the data files are dropped instead of loaded; also heap
 *    allocations per record in the steady state.
 *  - RssOverFiles: 1,000 small files through map_process; resident memory
 *    after 100 and after 1,000 files.
 *
 * The server comes from PGHOST/PGPORT; without them the private cluster of
 * scripts/pg-cluster is started. The database "ox_bench_load" is made with
 * scripts/db-init.
 */
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>
#include <strings.h>

#include "bench_loader.h"
#include "bench_pg.h"
#include "eh_table.h"
#include "isi.h"
#include "lc_context.h"
#include "ld_comm.h"
#include "log.h"
#include "map_context.h"
#include "map_process.h"
#include "pdo.h"

/* Heap allocations of the process, counted for the allocations-per-record figure. */
static std::atomic<unsigned long> g_allocations{0};
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void *malloc(size_t n)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t m)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, m);
}
extern "C" void *realloc(void *p, size_t n)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}

namespace {

const char *const kDatabase = "ox_bench_load";

long rss_kb(const char *field)
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0)
            return atol(line.c_str() + strlen(field));
    return 0;
}

/* The traffic table and its datasource; the copy table goes with it. */
const std::string kSchema = bench_cellstats_schema("bench_traffic", 200, "BENCH") +
                            "DROP TABLE IF EXISTS bench_traffic_copy;";

/* One loader context for the run, on the bench datasource, reading dir. */
struct Loader : BenchLoader {
    bool start() { return BenchLoader::start(kDatabase, "BENCH", 200, kSchema); }

    /* Every file of the input directory through the record road; files processed. */
    int process_all()
    {
        int files = 0;
        while (map_get_input(h, "") == 1) {
            map_process(h);
            files++;
        }
        return files;
    }

    /* Drops the data files written since the last pass, without the database. */
    void drop_data_files()
    {
        pdo_leave_files(h->ctx->pdo);
        std::string ext = dir + "/ext";
        if (DIR *d = opendir(ext.c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    unlink((ext + "/" + e->d_name).c_str());
            closedir(d);
        }
    }
};

Loader &loader(benchmark::State &state)
{
    static Loader l;
    static int ok = -1;
    if (ok < 0)
        ok = l.start() ? 1 : 0;
    if (!ok)
        state.SkipWithError(l.why.c_str());
    return l;
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

/* Client-side COPY of a local file into a table; the rows copied, or -1. */
long copy_from_file(PGconn *c, const std::string &table, const std::string &path)
{
    PGresult *r = PQexec(c, ("COPY " + table + " FROM STDIN").c_str());
    bool in_copy = PQresultStatus(r) == PGRES_COPY_IN;
    PQclear(r);
    if (!in_copy)
        return -1;
    FILE *f = fopen(path.c_str(), "r");
    char buf[65536];
    size_t n;
    while (f && (n = fread(buf, 1, sizeof buf, f)) > 0)
        PQputCopyData(c, buf, static_cast<int>(n));
    if (f)
        fclose(f);
    PQputCopyEnd(c, nullptr);
    r = PQgetResult(c);
    long rows = PQresultStatus(r) == PGRES_COMMAND_OK ? atol(PQcmdTuples(r)) : -1;
    PQclear(r);
    while ((r = PQgetResult(c)))
        PQclear(r);
    return rows;
}

/* Client-side COPY of a table into a local file; false on failure. */
bool copy_to_file(PGconn *c, const std::string &table, const std::string &path)
{
    PGresult *r = PQexec(c, ("COPY " + table + " TO STDOUT").c_str());
    bool out = PQresultStatus(r) == PGRES_COPY_OUT;
    PQclear(r);
    if (!out)
        return false;
    FILE *f = fopen(path.c_str(), "w");
    char *line = nullptr;
    int n;
    while ((n = PQgetCopyData(c, &line, 0)) > 0) {
        fwrite(line, 1, static_cast<size_t>(n), f);
        PQfreemem(line);
    }
    fclose(f);
    while ((r = PQgetResult(c)))
        PQclear(r);
    return n == -1;
}

void BM_LoadVersusCopy(benchmark::State &state)
{
    Loader &l = loader(state);
    if (!l.h)
        return;
    const long files = state.range(0), per_file = 1000000 / files;
    for (auto _ : state) {
        state.PauseTiming();
        bench_exec(l.admin, "SET client_min_messages = warning; TRUNCATE bench_traffic; "
                            "DROP TABLE IF EXISTS bench_traffic_copy");
        for (long f = 0; f < files; f++) {
            char name[64];
            snprintf(name, sizeof name, "B%05ld.lif", f);
            bench_write_lif(l.dir + "/in", name, f * per_file, per_file);
        }
        state.ResumeTiming();

        auto t0 = std::chrono::steady_clock::now();
        int done = l.process_all();
        double load_s = seconds_since(t0);

        state.PauseTiming();
        long rows = atol(bench_value(l.admin, "SELECT count(*) FROM bench_traffic").c_str());
        std::string copy_file = l.dir + "/copy.txt";
        bench_exec(l.admin, "CREATE TABLE bench_traffic_copy (LIKE bench_traffic INCLUDING ALL)");
        copy_to_file(l.admin, "bench_traffic", copy_file);
        auto t1 = std::chrono::steady_clock::now();
        long copied = copy_from_file(l.admin, "bench_traffic_copy", copy_file);
        double copy_s = seconds_since(t1);
        unlink(copy_file.c_str());
        state.ResumeTiming();

        if (done != files || rows != files * per_file || copied != rows)
            state.SkipWithError(("files " + std::to_string(done) + ", rows " + std::to_string(rows) +
                                 ", copied " + std::to_string(copied))
                                    .c_str());
        state.counters["rows"] = static_cast<double>(rows);
        state.counters["loader_rows_per_s"] = rows / load_s;
        state.counters["copy_rows_per_s"] = rows / copy_s;
        state.counters["loader_vs_copy"] = copy_s / load_s;
    }
}
BENCHMARK(BM_LoadVersusCopy)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RecordRoadWithoutLoad(benchmark::State &state)
{
    Loader &l = loader(state);
    if (!l.h)
        return;
    const long records = 20000;
    bench_write_lif(l.dir, "road.lif", 0, records);
    ld_comm *c = l.h->ctx;
    map_state *run = l.h->run;
    /* One warm-up pass fills the pools and the compiled-expression cache. */
    long total = 0;
    double road_s = 0;
    unsigned long allocations = 0;
    for (int pass = 0; pass < 2; pass++) {
        link((l.dir + "/road.lif").c_str(), (l.dir + "/in/road.lif").c_str());
        if (map_get_input(l.h, "") != 1) {
            state.SkipWithError("map_get_input");
            return;
        }
        unsigned long before = g_allocations.load();
        auto t0 = std::chrono::steady_clock::now();
        long n = 0;
        while (true) {
            eh_clear(run->rec->pairs->pairs, 0);
            if (isi_read(c->isi, run->rec) != 1 || run->rec->pair_count == 0)
                break;
            block_rec *b = lc_find_first_block(c->lc, run->rec->block_name);
            if (!b)
                continue;
            run->mappings = 1;
            run->table_name = strdup(b->tabname);
            run->block_type = b->type;
            run->col_count = b->ncols;
            run->first_col = b->first_col;
            if (map_write_record(l.h) != 1) {
                state.SkipWithError("map_write_record");
                break;
            }
            n++;
        }
        if (pass == 1) {
            road_s = seconds_since(t0);
            allocations = g_allocations.load() - before;
            total = n;
        }
        l.drop_data_files();
        isi_close(c->isi, 1);
        free(run->input_file);
        run->input_file = nullptr;
        map_tidy_data(l.h);
    }
    for (auto _ : state)
        state.SetIterationTime(road_s);
    state.counters["records_per_s"] = total / road_s;
    state.counters["records"] = static_cast<double>(total);
    state.counters["allocs_per_record"] = static_cast<double>(allocations) / total;
    unlink((l.dir + "/road.lif").c_str());
}
BENCHMARK(BM_RecordRoadWithoutLoad)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RssOverFiles(benchmark::State &state)
{
    Loader &l = loader(state);
    if (!l.h)
        return;
    long rss_100 = 0, rss_1000 = 0;
    for (auto _ : state) {
        for (int f = 0; f < 1000; f++) {
            char name[64];
            snprintf(name, sizeof name, "R%05d.lif", f);
            bench_write_lif(l.dir + "/in", name, f * 100, 100);
            l.process_all();
            if (f == 99)
                rss_100 = rss_kb("VmRSS:");
        }
        rss_1000 = rss_kb("VmRSS:");
    }
    state.counters["rss_after_100_files_MB"] = rss_100 / 1024.0;
    state.counters["rss_after_1000_files_MB"] = rss_1000 / 1024.0;
    state.counters["peak_rss_MB"] = rss_kb("VmHWM:") / 1024.0;
}
BENCHMARK(BM_RssOverFiles)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
