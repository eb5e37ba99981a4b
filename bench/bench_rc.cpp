/*
 * The record cache: rc_insert with half of the calls merging into a cache of
 * 80,000 rows (the other half new keys that evict the least recently used
 * row), with the heap allocations made inside rc_insert counted; a full
 * cache of 80,000 rows dumped to its file and restored into data files (MB
 * of dump file per second); the resident memory of a full cache; and the
 * journal a load pass writes when the cache changed, against the inserts of
 * the file that changed it (1000 rows, half merges) in the same run.
 *
 * Rows leave the insert benchmark through a write callback that only returns
 * them to the pool. rows_per_s is the whole loop (building each row from the
 * pools as the column evaluation does, then rc_insert); rc_insert_rows_per_s
 * is the time inside rc_insert alone (lookup, merge through update_object,
 * eviction with the evicted row's return to its pool). The restore writes real data files, so it needs the
 * server of the database benchmarks (PGHOST/PGPORT, or the private cluster);
 * the database "ox_bench_rc" is made with scripts/db-init.
 */
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_alloc_count.h"
#include "bench_pg.h"
#include "ld_comm.h"
#include "pdo.h"
#include "record_cache.h"
#include "row_object.h"
#include "zefdb.h"

namespace {

const int kSize = 80000;
const char *const kDatabase = "ox_bench_rc";
const char *const kExtDir = "/tmp/ox_bench_rc_ext";
const char *const kDumpDir = "/tmp/ox_bench_rc_dump";
const char *const kColumns[6] = {"id", "name", "tstamp", "c4", "c5", "c6"};

int release_only(map_handle *, const char *, row_object *row, char keep)
{
    row->release_flag = 1;
    if (!keep)
        mbm_release_block(row_objects, row->pool_block);
    return 1;
}

/* A pool row of table bench_tab with key i and six single-value columns. */
row_object *make_row(long i, const std::string &key)
{
    mbm_block *b = mbm_get_block(row_objects);
    row_object *row = static_cast<row_object *>(b->obj);
    row->pool_block = b;
    row->row_type = 'S';
    em_addstr(&row->table_name, "bench_tab");
    em_addstr(&row->row_key, key.c_str());
    row_add_input_file(row, "/in/bench.lif");
    std::string v[6] = {std::to_string(i), "cell-" + std::to_string(i % 977), "1231165800",
                        std::to_string(i % 1000), std::to_string(i % 7), "label"};
    for (int c = 0; c < 6; c++) {
        data_col *col = col_get_column(kColumns[c], 1, 'S', nullptr, nullptr,
                                       c == 3 ? "addvalue" : "setvalue");
        col_add_data(col, nullptr, nullptr, strdup(v[c].c_str()));
        row_enter_column_name(row, col);
    }
    row->release_flag = 0;
    return row;
}

std::string key_of(long i) { return "cell-" + std::to_string(i) + "\x1f" + "bench_tab"; }

void pools(int rows)
{
    row_objects = mbm_init(rows, map_create_row_object, map_clear_row_object, map_free_row_object);
    data_cols = mbm_init(rows * 16, map_create_data_col, map_clear_data_col, map_free_data_col);
}

void tidy_pools()
{
    mbm_tidy(row_objects);
    mbm_tidy(data_cols);
    row_objects = data_cols = nullptr;
}

long rss_kb()
{
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void BM_RcInsertHalfMerges(benchmark::State &state)
{
    setenv("QOB_LOADER_CACHE_SIZE", std::to_string(kSize).c_str(), 1);
    setenv("QOB_LOADER_CACHE_MAXTIME", "3600", 1);
    pools(kSize + 2);
    record_cache *c = rc_init("BENCH", 1, release_only, update_object, dump_object, restore_object);
    std::vector<std::string> keys;
    keys.reserve(4 * kSize);
    for (long i = 0; i < 4 * kSize; i++)
        keys.push_back(key_of(i));
    long next = 0;
    for (; next < kSize; next++)   /* a full cache */
        rc_insert(nullptr, c, make_row(next, keys[next]), keys[next].c_str(), 0, nullptr);
    unsigned long long inside = 0, calls = 0;
    double insert_s = 0;   /* inside rc_insert (merge, eviction and its write included) */
    long merge_from = 0;
    for (auto _ : state) {
        /* even calls merge into a cached key, odd calls bring a new key (and evict) */
        long k = (calls & 1) ? next++ % static_cast<long>(keys.size())
                             : (next - 1 - (merge_from++ % (kSize / 2)));
        const std::string &key = keys[k % static_cast<long>(keys.size())];
        row_object *row = make_row(k, key);
        unsigned long long before = g_allocs;
        auto t0 = std::chrono::steady_clock::now();
        rc_insert(nullptr, c, row, key.c_str(), 0, nullptr);
        insert_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        inside += g_allocs - before;
        if (row->release_flag == 1)
            mbm_release_block(row_objects, row->pool_block);
        calls++;
    }
    state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate);
    state.counters["rc_insert_rows_per_s"] = insert_s > 0 ? calls / insert_s : 0;
    state.counters["allocs_in_rc_insert"] = calls ? static_cast<double>(inside) / calls : 0;
    state.counters["merge_share"] = c->total.calls ? static_cast<double>(c->total.merges) / c->total.calls : 0;
    rc_flush(nullptr, c, 2);
    rc_tidy(nullptr, c);
    tidy_pools();
}
BENCHMARK(BM_RcInsertHalfMerges)->Unit(benchmark::kMicrosecond)->Iterations(2000000);

bool admin(const std::string &sql, std::string *why)
{
    const char *keys[] = {"dbname", nullptr};
    const char *vals[] = {kDatabase, nullptr};
    PGconn *c = PQconnectdbParams(keys, vals, 0);
    PGresult *r = PQstatus(c) == CONNECTION_OK ? PQexec(c, sql.c_str()) : nullptr;
    bool ok = r && PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok)
        *why = PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
    return ok;
}

bool prepare(std::string *why)
{
    if (!bench_pg_server(why))
        return false;
    mkdir(kExtDir, 0755);
    chmod(kExtDir, 0755);
    std::string init = std::string("OX_EXT_DAT_DIR=") + kExtDir + " '" + bench_source_dir() +
                       "/scripts/db-init' " + kDatabase + " >/dev/null";
    if (system(init.c_str()) != 0) {
        *why = "scripts/db-init failed";
        return false;
    }
    return admin("DROP TABLE IF EXISTS bench_tab;"
                 "CREATE TABLE bench_tab (id integer, name varchar(40), tstamp timestamp(0), "
                 "  c4 integer, c5 integer, c6 varchar(40), PRIMARY KEY (id, name, tstamp));"
                 "DELETE FROM lc_loadmap; DELETE FROM lc_ruleset; DELETE FROM lc_datasource;"
                 "DELETE FROM jt_vendor; INSERT INTO jt_vendor VALUES (7, 'ACME');"
                 "INSERT INTO lc_datasource (datasource_id, datasource_name, datasource_version, "
                 "  vendor) VALUES (1, 'bench', '1', 'ACME');"
                 "INSERT INTO lc_ruleset VALUES (10, 1, 'rs');"
                 "INSERT INTO lc_loadmap (ruleset_id, blockname, tabname, colname, update_mode) "
                 "SELECT 10, 'B', 'bench_tab', c, 'setvalue' FROM unnest(ARRAY['id','name',"
                 "  'tstamp','c4','c5','c6']) c;",
                 why);
}

void BM_DumpAndRestoreFullCache(benchmark::State &state)
{
    std::string why;
    if (!prepare(&why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    setenv("TZ", "UTC", 1);
    setenv("QOB_LOADER_CACHE_SIZE", std::to_string(kSize).c_str(), 1);
    setenv("QOB_LOADER_CACHE_MAXTIME", "3600", 1);
    setenv("QOB_LOADER_DIR", kDumpDir, 1);
    mkdir(kDumpDir, 0700);
    zefdb_ctx *db = zefdb_init(20, 10, 1);
    zefdb_handle *conn = zefdb_open(db, kDatabase, getenv("PGUSER"), nullptr);
    ld_comm comm{};
    comm.db = db;
    comm.conn = comm.conn2 = conn;
    comm.pdo = conn ? pdo_init(db, conn, 1) : nullptr;
    if (!comm.pdo) {
        state.SkipWithError("pdo_init failed");
        return;
    }
    map_handle h{&comm, nullptr};
    double dump_s = 0, restore_s = 0, bytes = 0;
    long rss_before = 0, rss_full = 0, rss_growth = 0;   /* the first fill shows it: later ones reuse the heap */
    for (auto _ : state) {
        state.PauseTiming();
        rss_before = rss_kb();
        pools(kSize + 2);
        record_cache *c = rc_init("BENCH", 1, release_only, update_object, dump_object, restore_object);
        for (long i = 0; i < kSize; i++)
            rc_insert(&h, c, make_row(i, key_of(i)), key_of(i).c_str(), 0, nullptr);
        rss_full = rss_kb();
        rss_growth = std::max(rss_growth, rss_full - rss_before);
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        rc_dump(c);
        auto t1 = std::chrono::steady_clock::now();
        state.PauseTiming();
        std::string dir = std::string(kDumpDir) + "/loader_cache/";
        struct stat st;
        std::string file = dir + "VIDireve_cache-BENCH-1-" + std::to_string(getpid()) + ".dump";
        bytes = stat(file.c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0;
        state.ResumeTiming();
        auto t2 = std::chrono::steady_clock::now();
        rc_restore(&h, "BENCH", 1, restore_object);
        auto t3 = std::chrono::steady_clock::now();
        state.PauseTiming();
        pdo_leave_files(comm.pdo);
        system((std::string("rm -f ") + kExtDir + "/PDO_*").c_str());
        /* freed only now: a heap just emptied of a full cache slows the restore's first calls */
        rc_tidy(&h, c);
        tidy_pools();
        state.ResumeTiming();
        dump_s += std::chrono::duration<double>(t1 - t0).count();
        restore_s += std::chrono::duration<double>(t3 - t2).count();
    }
    double n = static_cast<double>(state.iterations());
    state.counters["dump_MB_per_s"] = dump_s > 0 ? bytes * n / dump_s / 1e6 : 0;
    state.counters["restore_MB_per_s"] = restore_s > 0 ? bytes * n / restore_s / 1e6 : 0;
    state.counters["dump_file_MB"] = bytes / 1e6;
    state.counters["full_cache_rss_MB"] = static_cast<double>(rss_growth) / 1024.0;
    pdo_tidy(comm.pdo);
    zefdb_close(db, conn);
    zefdb_tidy(db);
}
BENCHMARK(BM_DumpAndRestoreFullCache)->Unit(benchmark::kMillisecond)->Iterations(3);

/*
 * One input file's end with a cache of state.range(0) rows: the anchor is the
 * file's 1000 rc_insert calls (half merges, half new keys evicting), the
 * figure the journal of the cache's image that the file's load pass then
 * writes (synced, the previous generation removed). journal_per_file_inserts
 * is their ratio.
 */
void BM_JournalPerFile(benchmark::State &state)
{
    const int size = static_cast<int>(state.range(0));
    const int file_rows = 1000;
    setenv("QOB_LOADER_CACHE_SIZE", std::to_string(size).c_str(), 1);
    setenv("QOB_LOADER_CACHE_MAXTIME", "3600", 1);
    setenv("QOB_LOADER_DIR", kDumpDir, 1);
    mkdir(kDumpDir, 0700);
    pools(size + 2);
    record_cache *c = rc_init("BENCH", 1, release_only, update_object, dump_object, restore_object);
    long next = 0;
    for (; next < size; next++)
        rc_insert(nullptr, c, make_row(next, key_of(next)), key_of(next).c_str(), 0, nullptr);
    double insert_s = 0, journal_s = 0;
    long long generation = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < file_rows; i++) {
            long k = (i & 1) ? next++ : next - 1 - (i % (size / 2));
            std::string key = key_of(k);
            row_object *row = make_row(k, key);
            rc_insert(nullptr, c, row, key.c_str(), 0, nullptr);
            if (row->release_flag == 1)
                mbm_release_block(row_objects, row->pool_block);
        }
        auto t1 = std::chrono::steady_clock::now();
        rc_journal_write(c, ++generation);
        rc_journal_remove(c, generation - 1);
        auto t2 = std::chrono::steady_clock::now();
        insert_s += std::chrono::duration<double>(t1 - t0).count();
        journal_s += std::chrono::duration<double>(t2 - t1).count();
    }
    double n = static_cast<double>(state.iterations());
    state.counters["file_inserts_ms"] = insert_s / n * 1e3;
    state.counters["journal_ms"] = journal_s / n * 1e3;
    state.counters["journal_per_file_inserts"] = insert_s > 0 ? journal_s / insert_s : 0;
    rc_journal_remove(c, generation);
    rc_flush(nullptr, c, 2);
    rc_tidy(nullptr, c);
    tidy_pools();
}
BENCHMARK(BM_JournalPerFile)->Unit(benchmark::kMillisecond)->Arg(5000)->Arg(80000)->Iterations(20)
    ->Repetitions(3)->ReportAggregatesOnly(false);

}  // namespace

BENCHMARK_MAIN();
