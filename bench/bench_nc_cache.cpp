/*
 * The NC cache: building it from 1M rows of an NC table against a plain
 * SELECT of the same rows through libpq, and resolving cached, unchanged
 * elements (read lock, version lookup, a slot read, unlock) with 1, 2, 4
 * and 8 processes on one segment, as records per second in total.
 *
 * The server comes from PGHOST/PGPORT; without them the private cluster of
 * scripts/pg-cluster is started. The database "ox_bench_nc" is made with
 * scripts/db-init.
 */
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_pg.h"
#include "bench_pg_exec.h"
#include "lc_context.h"
#include "lc_loadmap.h"
#include "log.h"
#include "nc_cache.h"
#include "nc_engine.h"
#include "zef_shm.h"
#include "zefdb.h"

namespace {

const char *const kDatabase = "ox_bench_nc";
// The table fill, the key range of the lookups and the reported rates all use this count, so they
// change together.
const long kRows = 1000000;
// Names all eight columns of nc_cell. The server formats the two timestamps as text, so that work
// is part of the baseline.
const char *const kSelect =
    "select nc_cell.NC_ID,nc_cell.CELL_NAME,nc_cell.BSC_NAME,to_char(nc_cell.TIMESTAMP,'YYYY-MM-DD HH24:MI:SS'),"
    "nc_cell.CELL_TYPE,nc_cell.VENDOR_ID,nc_cell.TECH_ID,to_char(nc_cell.ENDSTAMP,'YYYY-MM-DD HH24:MI:SS') "
    "from nc_cell";

bool admin(const std::string &sql, std::string *why)
{
    return bench_pg_exec(kDatabase, sql, why);
}

bool prepare(std::string *why)
{
    if (!bench_pg_kit_database(kDatabase, why))
        return false;
    // The table stores UTC wall time without a zone; under TZ=UTC a local-time conversion gives
    // back the same epoch seconds.
    setenv("TZ", "UTC", 1);
    /* The NC context opens the rehoming log in QOB_LOG once it has an NC area. */
    static std::string log_dir;
    // A QOB_LOG set by the caller is kept; otherwise a fresh scratch directory takes its place.
    if (!std::getenv("QOB_LOG")) {
        char tmpl[] = "/tmp/ox_bench_nc_XXXXXX";
        if (!mkdtemp(tmpl)) {
            *why = "no scratch directory for QOB_LOG";
            return false;
        }
        log_dir = tmpl;
        setenv("QOB_LOG", log_dir.c_str(), 1);
    }
    // Every row is valid from 1700000000 to 2147483647, which includes the time 1800000000 that
    // BM_CachedLookup asks for. Emptying lc_relations first leaves nc_cell as the only relation.
    return admin("DROP TABLE IF EXISTS nc_cell;"
                 "CREATE TABLE nc_cell (nc_id numeric(10) NOT NULL, cell_name varchar(64) NOT NULL, "
                 "  bsc_name varchar(16), timestamp timestamp(0) NOT NULL, cell_type varchar(16), "
                 "  vendor_id numeric(10), tech_id numeric(10), endstamp timestamp(0) NOT NULL);"
                 "INSERT INTO nc_cell SELECT g, 'cell-' || g, 'bsc-' || (g % 100), "
                 "  timestamp 'epoch' + interval '1700000000 seconds', 'macro', 7, 3, "
                 "  timestamp 'epoch' + interval '2147483647 seconds' FROM generate_series(1, " +
                     std::to_string(kRows) + ") g;"
                 "DELETE FROM lc_relations;"
                 "INSERT INTO lc_relations (nc_tabname, access_key) VALUES ('nc_cell', 'CELL_NAME');",
                 why);
}

/* A loader's view of the installation: connection, relations, NC context on the bench segment. */
struct loader {
    zefdb_ctx *db = nullptr;
    zefdb_handle *conn = nullptr;
    lc_context lc{};
    nc_context *nc = nullptr;

    // Each step needs the one before it. On failure the members made so far stay set, and the
    // destructor releases just those.
    bool open()
    {
        db = zefdb_init(20, 10, 1);
        conn = zefdb_open(db, kDatabase, nullptr, nullptr);
        lc.relations = conn ? load_relations_data(db, conn) : nullptr;
        if (!lc.relations)
            return false;
        nc = nc_init(db, conn, &lc);
        // A context without meta counts as a failure too.
        return nc && nc->meta;
    }
    // Releases in the reverse order of open(): nc was made from the connection and from lc, so it
    // goes before both.
    ~loader()
    {
        if (nc)
            nc_tidy(nc, 0);
        if (lc.relations)
            free_relations(lc.relations);
        if (conn)
            zefdb_close(db, conn);
        if (db)
            zefdb_tidy(db);
    }
};

void BM_PlainSelect(benchmark::State &state)
{
    std::string why;
    const char *keys[] = {"dbname", nullptr};
    const char *vals[] = {kDatabase, nullptr};
    PGconn *c = PQconnectdbParams(keys, vals, 0);
    long bytes = 0;
    for (auto _ : state) {
        PGresult *r = PQexec(c, kSelect);
        // Adding up the field lengths visits each field of the result, and DoNotOptimize keeps the
        // loop from being removed.
        for (int i = 0; i < PQntuples(r); i++)
            for (int j = 0; j < PQnfields(r); j++)
                bytes += PQgetlength(r, i, j);
        benchmark::DoNotOptimize(bytes);
        PQclear(r);
    }
    PQfinish(c);
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(),
                                                  benchmark::Counter::kIsRate);
}

void BM_CacheBuild(benchmark::State &state)
{
    for (auto _ : state) {
        /* The build alone: the detach of the last process, which removes the segment, is not timed. */
        auto t0 = std::chrono::steady_clock::now();
        // The loader lives for one iteration, so its segment is gone before the next open(), which
        // then has to build again. The measured time also includes connecting and loading the
        // relations.
        loader l;
        if (!l.open()) {
            state.SkipWithError("nc_init failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(),
                                                  benchmark::Counter::kIsRate);
}

/*
 * Each of n processes resolves `per` cached elements: lock R, the valid
 * version, its NC_ID slot, unlock (range 1 = 0: without the lock, to show
 * what the segment lock costs).
 */
void BM_CachedLookup(benchmark::State &state)
{
    const int procs = static_cast<int>(state.range(0));
    const bool locked = state.range(1) != 0;
    const long per = 2000000;
    // Opened once, before any fork and outside the timing: the children inherit the attached
    // segment, and the pointers d and id stay valid in them.
    loader l;
    if (!l.open()) {
        state.SkipWithError("nc_init failed");
        return;
    }
    nc_table_desc *d = htable_find_desc("nc_cell", l.nc);
    const nc_col_rec *id = htable_find_col(d, "NC_ID");
    for (auto _ : state) {
        // The time runs from before the first fork until the last child has been reaped, so
        // process start-up is included; the many lookups per child keep its share small.
        auto t0 = std::chrono::steady_clock::now();
        std::vector<pid_t> kids;
        for (int p = 0; p < procs; p++) {
            pid_t pid = fork();
            if (pid == 0) {
                char key[32];
                long sum = 0;
                // A seed of its own sends each process through a different key sequence: 12345 for
                // p = 0, 20264 for p = 1.
                unsigned x = 12345u + static_cast<unsigned>(p) * 7919u;
                for (long i = 0; i < per; i++) {
                    // Unsigned arithmetic wraps by definition. The remainder plus 1 lies in 1 to
                    // kRows, so each key names an existing row: x = 999999 gives cell-1000000, x =
                    // 1000000 gives cell-1.
                    x = x * 1103515245u + 12345u;
                    std::snprintf(key, sizeof key, "cell-%ld", 1 + static_cast<long>(x % kRows));
                    // _exit skips the exit handlers and destructors inherited from the parent, so
                    // a child does not close the connection they share.
                    if (locked && !htmem_lock(l.nc->shm_name, 'R'))
                        _exit(2);
                    nc_record_entry *e = htable_lookup(d, key, 1800000000, nullptr);
                    nc_record *rec = htable_record(d, e);
                    int32_t v = 0;
                    if (rec && nc_slot_int(rec + id->offset, id->width, &v))
                        sum += v;
                    if (locked)
                        htmem_unlock(l.nc->shm_name);
                }
                // IDs are positive, so a sum of 0 means that no slot was read, and the child
                // reports failure. The sum also keeps the reads from being optimized away.
                _exit(sum > 0 ? 0 : 1);
            }
            kids.push_back(pid);
        }
        bool ok = true;
        for (pid_t k : kids) {
            int st = 0;
            // Each child is waited for even after one has failed, so none is left running or
            // unreaped when the function returns.
            waitpid(k, &st, 0);
            ok = ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
        }
        if (!ok) {
            state.SkipWithError("a process failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    // Counts the lookups of all processes together: 4 processes make 8,000,000 per iteration,
    // which in 2 seconds is 4,000,000 per second.
    state.counters["records/s"] = benchmark::Counter(static_cast<double>(per) * procs * state.iterations(),
                                                     benchmark::Counter::kIsRate);
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    std::string why;
    // The benchmarks read the table made here, so a failure ends the program before any of them is
    // registered.
    if (!prepare(&why)) {
        std::fprintf(stderr, "bench_nc_cache: %s\n", why.c_str());
        return 1;
    }
    log_init(LOG_ERROR, "en", "/tmp", "/nonexistent", "bench_nc_cache.log");
    // The process id gives each running benchmark an instance name of its own; it has to be set
    // before the first nc_init.
    setenv("QOB_INSTALL_INSTANCE", ("bench" + std::to_string(getpid())).c_str(), 1);
    benchmark::RegisterBenchmark("BM_PlainSelect", BM_PlainSelect)->Unit(benchmark::kMillisecond)->Iterations(3);
    benchmark::RegisterBenchmark("BM_CacheBuild", BM_CacheBuild)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
    // The pairs are process count and locking. {1, 0} and {8, 0} repeat {1, 1} and {8, 1} without
    // the lock, for comparison.
    benchmark::RegisterBenchmark("BM_CachedLookup", BM_CachedLookup)
        ->Args({1, 1})->Args({2, 1})->Args({4, 1})->Args({8, 1})->Args({1, 0})->Args({8, 0})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
