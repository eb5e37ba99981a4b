/*
 * NC record resolution benchmarks, against a database made by db-init:
 * - kept: records of cached, unchanged elements (no statement), in one
 *   process and as the total rate of 1, 2, 4 and 8 processes on one segment;
 * - first sightings: new elements (INSERT answering its NC_ID, cache insert)
 *   beside the same INSERT statements sent one by one through plain libpq,
 *   apart and as the ratio of interleaved rounds;
 * - lock wait: the time one writer waits for the segment's write lock while
 *   7 other processes take the read lock back to back (median and 90th
 *   percentile in the counters).
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <libpq-fe.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_pg.h"
#include "eh_table.h"
#include "lc_context.h"
#include "lc_loadmap.h"
#include "ld_comm.h"
#include "log.h"
#include "nc_engine.h"
#include "nc_resolve.h"
#include "zef_shm.h"
#include "zefdb.h"

namespace {

// The database name is handed to db-init and to both kinds of connection, the loader's and plain
// libpq's, so all of them must keep using this one constant.
const char *const kDatabase = "ox_bench_nc";
// This is both the number of rows seeded by generate_series and the number of keys that the kept
// benchmarks build. The two must agree, because a key without a seeded row would be a new element
// and not a kept one.
const int kElements = 100000;

// Returns an empty string on success and libpq's message otherwise, so callers test with empty().
// When the text holds several statements, PQexec stops at the first failure and hands back only
// the last result, which is the one checked here.
std::string exec_sql(PGconn *c, const std::string &sql)
{
    PGresult *r = PQexec(c, sql.c_str());
    std::string err = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK
                          ? ""
                          : PQerrorMessage(c);
    PQclear(r);
    return err;
}

// A configuration with a single relation, nc_cell keyed by CELL_NAME, built by hand instead of
// being read from the database. Its members point at one another (rels to rel, lc to rels, vendor
// and tech), so an object must stay where it was constructed: a copy would still point into the
// original.
struct config {
    relation_rec rel{};
    relation_list rels{};
    vendor_data vendor{};
    tech_data tech{};
    lc_context lc{};
    config()
    {
        rel.nc_tabname = strdup("nc_cell");
        rel.access_key = strdup("CELL_NAME");
        rels.rows = &rel;
        rels.count = 1;
        rels.by_nc_tabname = eh_create(4);
        // The length 7 covers the characters of "nc_cell" without the terminating zero.
        eh_enter(rels.by_nc_tabname, "nc_cell", 7, &rel, 0);
        // Vendor 7 and technology 3 are the values that the seeded rows carry in vendor_id and
        // tech_id.
        vendor.vendor_id_text = strdup("7");
        tech.tech_id_text = strdup("3");
        lc.relations = &rels;
        lc.vendor = &vendor;
        lc.technology = &tech;
    }
};

/* One loader's NC context on the benchmark database. */
struct loader {
    zefdb_ctx *db = nullptr;
    zefdb_handle *conn = nullptr;
    config cfg;
    nc_context *nc = nullptr;
    ld_comm ld{};
    map_state run{};
    map_handle h{};
    // Builds in order of dependence: database context, connection, then the NC context on top of
    // both. It returns false if the connection or the NC context cannot be made. The environment
    // variables must already be set, which the installation does, so callers check inst().ready
    // first.
    bool open()
    {
        db = zefdb_init(20, 10, 1);
        conn = zefdb_open(db, kDatabase, getenv("PGUSER") ? getenv("PGUSER") : "ox",
                          getenv("OX_PG_PASSWORD") ? getenv("OX_PG_PASSWORD") : "ox_test");
        if (conn == nullptr)
            return false;
        nc = nc_init(db, conn, &cfg.lc);
        ld.nc = nc;
        ld.hierarchy_mode = 1;
        run.day_start_text = strdup("0");
        // The handle points at members of this same loader, so the loader must not be moved or
        // copied between open() and the last resolve().
        h.ctx = &ld;
        h.run = &run;
        return nc != nullptr;
    }
    // Undoes open() in reverse, the NC context before the connection it was made on. It also works
    // after an open() that gave up early: nc and conn are tested, and freeing a null
    // day_start_text does nothing.
    void close()
    {
        if (nc)
            nc_tidy(nc, 0);
        if (conn)
            zefdb_close(db, conn);
        zefdb_tidy(db);
        free(run.day_start_text);
        nc = nullptr;
    }
    // Presents one record of a cell to nc_validate and returns its code, which callers compare
    // with NC_RESOLVED. The NC_ID and the rehoming flag are received but dropped. Cell type and
    // end stamp are the same as in the seeded rows, so with BSC "b1" a seeded cell comes in
    // unchanged.
    int resolve(const std::string &cell, long t, const char *bsc)
    {
        std::string ts = std::to_string(t);
        char n0[] = "CELL_NAME", n1[] = "timestamp", n2[] = "BSC_NAME", n3[] = "CELL_TYPE", n4[] = "ENDSTAMP";
        char t3[] = "macro", e[] = "2147483647";
        // Names and values are matched by position, and the count 5 in the call below must follow
        // both arrays. The pointers into cell and ts are valid only for the length of this call.
        char *names[] = {n0, n1, n2, n3, n4};
        char *values[] = {const_cast<char *>(cell.c_str()), const_cast<char *>(ts.c_str()),
                          const_cast<char *>(bsc), t3, e};
        int id = 0;
        char rehomed = 0;
        return nc_validate(&h, "nc_cell", names, values, 5, t, nc, &rehomed, &id);
    }
};

/* The database and its NC table of kElements cached elements, made once. */
struct installation {
    // Holds the reason whenever ready is false; the benchmarks pass it on to SkipWithError.
    std::string why, dir;
    PGconn *admin = nullptr;
    bool ready = false;
    // Each step that fails returns early with ready still false, so a half-made installation is
    // never measured.
    installation()
    {
        if (!bench_pg_server(&why))
            return;
        // mkdtemp writes the final name into its argument, hence a writable array and not a string
        // literal.
        char tmpl[] = "/tmp/ox_bench_nc.XXXXXX";
        dir = mkdtemp(tmpl);
        // mkdtemp creates the directory with mode 0700. The wider mode lets other accounts enter
        // and read it, such as the one a database server runs under.
        chmod(dir.c_str(), 0755);
        std::string init = "OX_EXT_DAT_DIR='" + dir + "' '" + bench_source_dir() + "/scripts/db-init' " +
                           kDatabase + " >/dev/null";
        if (system(init.c_str()) != 0) {
            why = "db-init failed";
            return;
        }
        // Only the database is named here; libpq takes host, port and user from its environment
        // variables or defaults.
        const char *keys[] = {"dbname", nullptr};
        const char *vals[] = {kDatabase, nullptr};
        admin = PQconnectdbParams(keys, vals, 0);
        // The whole text goes out as one PQexec, so it runs as one transaction and an error
        // anywhere leaves none of it behind. Seeded versions start 1000 seconds before the epoch
        // and end at 2147483647, so a record at time 5000 falls inside them. BSC_NAME is
        // registered as rehoming attribute, which is why the kept benchmarks must send the seeded
        // value 'b1'. LIKE ... INCLUDING ALL gives plain_cell the same indexes, so its inserts
        // bear the same index upkeep.
        why = exec_sql(admin,
                       "DROP TABLE IF EXISTS nc_cell; DROP SEQUENCE IF EXISTS nc_cell_seq;"
                       "CREATE SEQUENCE nc_cell_seq MINVALUE 1 MAXVALUE 2147483647;"
                       "CREATE TABLE nc_cell (nc_id numeric(10) NOT NULL, cell_name varchar(64) NOT NULL,"
                       " bsc_name varchar(64), timestamp timestamp(0) NOT NULL, cell_type varchar(16),"
                       " vendor_id numeric(10), tech_id numeric(10), endstamp timestamp(0) NOT NULL,"
                       " PRIMARY KEY (nc_id), UNIQUE (cell_name, timestamp));"
                       "CREATE TABLE IF NOT EXISTS plain_cell (LIKE nc_cell INCLUDING ALL);"
                       "CREATE SEQUENCE IF NOT EXISTS plain_cell_seq;"
                       "DELETE FROM lc_rehoming_attributes;"
                       "INSERT INTO lc_rehoming_attributes VALUES ('NC_CELL','BSC_NAME');"
                       "INSERT INTO nc_cell SELECT nextval('nc_cell_seq'), 'cell' || g, 'b1',"
                       " to_timestamp(-1000)::timestamp, 'macro', 7, 3, to_timestamp(2147483647)::timestamp"
                       " FROM generate_series(1, " + std::to_string(kElements) + ") g");
        if (!why.empty())
            return;
        // These variables are set before any loader is opened, and processes forked later inherit
        // them.
        setenv("TZ", "UTC", 1);
        setenv("QOB_LOG", dir.c_str(), 1);
        // The process id keeps the instance name of this run apart from that of another run going
        // on at the same time.
        setenv("QOB_INSTALL_INSTANCE", ("bench" + std::to_string(getpid())).c_str(), 1);
        setenv("QOB_SHM_MIN_SIZE", "104857600", 1);
        std::string nls = bench_source_dir() + "/nls";
        log_init(LOG_WARNING, "en", dir.c_str(), nls.c_str(), "bench.log");
        ready = true;
    }
};

// The installation is made on the first call and shared by all later ones. A failure is remembered
// too: it is not tried again, and each benchmark that asks is skipped with the same reason.
installation &inst()
{
    static installation i;
    return i;
}

// Numbers from 1 like the seeding generate_series, so index i holds number i + 1: cells(3) gives
// cell1, cell2, cell3.
std::vector<std::string> cells(int n, const char *prefix = "cell")
{
    std::vector<std::string> v;
    for (int i = 1; i <= n; i++)
        v.push_back(prefix + std::to_string(i));
    return v;
}

void BM_ResolveKept(benchmark::State &state)
{
    if (!inst().ready) {
        state.SkipWithError(inst().why.c_str());
        return;
    }
    loader l;
    if (!l.open()) {
        state.SkipWithError("nc_init failed");
        return;
    }
    // The names are built before the loop, so string making stays out of the measured time.
    std::vector<std::string> keys = cells(kElements);
    size_t i = 0;
    for (auto _ : state) {
        if (l.resolve(keys[i], 5000, "b1") != NC_RESOLVED) {
            state.SkipWithError("not resolved");
            break;
        }
        // Jumps about the list instead of walking it in order: from 0 the index goes to 1, then
        // 7920, then 7920 * 7919 + 1 = 62718481, which modulo 100000 is 18481.
        i = (i * 7919 + 1) % keys.size();
    }
    state.SetItemsProcessed(state.iterations());
    l.close();
}
BENCHMARK(BM_ResolveKept)->Unit(benchmark::kMicrosecond);

/* Total rate of P processes resolving kept elements on one segment: every
 * process attaches (the first builds the cache), then all start together. */
void BM_ResolveKeptProcesses(benchmark::State &state)
{
    if (!inst().ready) {
        state.SkipWithError(inst().why.c_str());
        return;
    }
    const int procs = static_cast<int>(state.range(0));
    const int per_proc = 300000;
    for (auto _ : state) {
        // Two pipes make a starting gate: each child reports on ready once it is attached, then
        // blocks on go until the parent releases it.
        int ready[2], go[2];
        if (pipe(ready) != 0 || pipe(go) != 0) {
            state.SkipWithError("pipe");
            break;
        }
        std::vector<pid_t> kids;
        for (int p = 0; p < procs; p++) {
            pid_t pid = fork();
            // The child leaves through _exit on every path, so it never returns into the benchmark
            // loop or runs the parent's exit handlers.
            if (pid == 0) {
                loader l;
                char c = l.open() ? 1 : 0;
                // A child whose open() failed still sends its byte, with value 0, so the parent's
                // count of reads comes out right. Exit status 2 stands for a failed start and 3
                // for a failed resolve.
                if (write(ready[1], &c, 1) != 1 || !c || read(go[0], &c, 1) != 1)
                    _exit(2);
                std::vector<std::string> keys = cells(kElements);
                // Each process starts at another place in the list: process 3 begins at index
                // 3000, which is cell3001.
                size_t i = static_cast<size_t>(p) * 1000;
                for (int n = 0; n < per_proc; n++) {
                    if (l.resolve(keys[i], 5000, "b1") != NC_RESOLVED)
                        _exit(3);
                    i = (i * 7919 + 1) % keys.size();
                }
                l.close();
                _exit(0);
            }
            kids.push_back(pid);
        }
        int ok = 0;
        // One read for each child, so the clock below starts only after all have reported and
        // cache building is left out of the time.
        for (int p = 0; p < procs; p++) {
            char c = 0;
            if (read(ready[0], &c, 1) == 1 && c)
                ok++;
        }
        auto start = std::chrono::steady_clock::now();
        for (int p = 0; p < procs; p++) {
            char c = 1;
            // One byte for each child; it does not matter which child takes which, as each reads
            // exactly one.
            if (write(go[1], &c, 1) != 1)
                ok--;
        }
        // Starts at 1 if a child was not ready or could not be released, and grows by one for each
        // child that did not exit with status 0.
        int bad = ok == procs ? 0 : 1;
        for (pid_t k : kids) {
            int st = 0;
            waitpid(k, &st, 0);
            bad += !(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        }
        // The span ends when the last child has been reaped, so the slowest process sets the total
        // rate.
        auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The work happens in the children, so the elapsed time is handed over by hand; this goes
        // with UseManualTime in the registration.
        state.SetIterationTime(secs);
        for (int fd : {ready[0], ready[1], go[0], go[1]})
            ::close(fd);
        if (bad) {
            state.SkipWithError("a process failed");
            break;
        }
    }
    // With 4 processes an iteration counts 4 * 300000 = 1200000 records.
    state.SetItemsProcessed(state.iterations() * procs * per_proc);
}
BENCHMARK(BM_ResolveKeptProcesses)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FirstSighting(benchmark::State &state)
{
    if (!inst().ready) {
        state.SkipWithError(inst().why.c_str());
        return;
    }
    loader l;
    if (!l.open()) {
        state.SkipWithError("nc_init failed");
        return;
    }
    // Static, so that numbering goes on if the library calls this function again. A repeated name
    // would already be known and no longer a first sighting.
    static int next = 0;
    for (auto _ : state) {
        std::string cell = "new" + std::to_string(++next);
        if (l.resolve(cell, 5000, "b1") != NC_RESOLVED) {
            state.SkipWithError("not resolved");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    l.close();
}
BENCHMARK(BM_FirstSighting)->Unit(benchmark::kMicrosecond)->Iterations(3000);

/* The INSERT statement of a first sighting, sent one by one through libpq. */
void BM_PlainInsertLibpq(benchmark::State &state)
{
    if (!inst().ready) {
        state.SkipWithError(inst().why.c_str());
        return;
    }
    static int next = 0;
    PGconn *c = inst().admin;
    for (auto _ : state) {
        // The start date is 5000 seconds before the epoch and the end is 2147483647, both in UTC,
        // so the row has the same shape as the one for a first sighting at time 5000.
        std::string sql = "INSERT INTO plain_cell (NC_ID,CELL_NAME,BSC_NAME,TIMESTAMP,CELL_TYPE,ENDSTAMP,"
                          "VENDOR_ID,TECH_ID) VALUES (nextval('plain_cell_seq'),'plain" +
                          std::to_string(++next) +
                          "','b1',to_date('1969-12-31 22:36:40','YYYY-MM-DD HH24:Mi:SS'),'macro',"
                          "to_date('2038-01-19 03:14:07','YYYY-MM-DD HH24:Mi:SS'),7,3)";
        // With ox_compat ahead of pg_catalog, an unqualified function such as to_date is looked up
        // there first. Both statements travel in one message, and the result checked is that of
        // the INSERT.
        std::string err = exec_sql(c, "SET search_path = ox_compat, pg_catalog, public; " + sql);
        if (!err.empty()) {
            state.SkipWithError(err.c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainInsertLibpq)->Unit(benchmark::kMicrosecond)->Iterations(3000);

/*
 * First sightings against the same rows written by plain libpq INSERTs one by
 * one (no read-back, the session set up once), in interleaved rounds whose
 * order alternates. A round's figure is the first sightings' rate over the
 * plain rate; the counters give the least, the median and the greatest.
 */
void BM_FirstSightingOverPlainInsert(benchmark::State &state)
{
    if (!inst().ready) {
        state.SkipWithError(inst().why.c_str());
        return;
    }
    loader l;
    const char *keys[] = {"dbname", nullptr};
    const char *vals[] = {kDatabase, nullptr};
    // A connection of its own, so the search_path set once below holds for all its inserts without
    // touching the admin session.
    PGconn *plain = PQconnectdbParams(keys, vals, 0);
    const bool ready = l.open() && exec_sql(plain, "SET search_path = ox_compat, pg_catalog, public").empty();
    static int next = 0;
    /* One element: a first sighting (which 0) or the same row through plain libpq (which 1). */
    auto write_one = [&](int which) {
        // Both kinds of write draw from one counter, and the process id is part of the name, so no
        // name is used twice within a run.
        const std::string cell = "round" + std::to_string(getpid()) + "_" + std::to_string(++next);
        if (which == 0)
            return l.resolve(cell, 5000, "b1") == NC_RESOLVED;
        return exec_sql(plain, "INSERT INTO plain_cell (NC_ID,CELL_NAME,BSC_NAME,TIMESTAMP,CELL_TYPE,ENDSTAMP,"
                               "VENDOR_ID,TECH_ID) VALUES (nextval('plain_cell_seq'),'" +
                                   cell + "','b1',to_date('1969-12-31 22:36:40','YYYY-MM-DD HH24:Mi:SS'),'macro',"
                                   "to_date('2038-01-19 03:14:07','YYYY-MM-DD HH24:Mi:SS'),7,3)")
            .empty();
    };
    const int rounds = 15, per_round = 200;
    std::vector<double> ratios;
    bool ok = ready;
    for (auto _ : state) {
        for (int r = 0; ok && r < rounds; r++) {
            double secs[2] = {0, 0};   /* first sightings, plain inserts */
            for (int half = 0; ok && half < 2; half++) {
                // Even rounds run first sightings first, odd rounds plain inserts first, so a
                // steady drift of the machine does not favour one side.
                const int which = (half + r) % 2;
                auto t0 = std::chrono::steady_clock::now();
                for (int i = 0; ok && i < per_round; i++)
                    ok = write_one(which);
                // Filed by kind and not by position in the round, so the ratio below has the same
                // meaning in either order.
                secs[which] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            }
            // Both halves write the same number of rows, so the inverse ratio of times is the
            // ratio of rates: 0.2 s for first sightings against 0.1 s for plain inserts gives 0.5.
            ratios.push_back(secs[1] / secs[0]);
        }
    }
    // After a failure the last ratio may come from an unfinished round, so no counters are given
    // at all.
    if (!ok) {
        state.SkipWithError(ready ? "a write failed" : "set-up failed");
    } else {
        std::sort(ratios.begin(), ratios.end());
        state.counters["ratio_min"] = ratios.front();
        // With 15 rounds this is index 7, the middle of the sorted list.
        state.counters["ratio_median"] = ratios[ratios.size() / 2];
        state.counters["ratio_max"] = ratios.back();
    }
    PQfinish(plain);
    l.close();
}
BENCHMARK(BM_FirstSightingOverPlainInsert)->Iterations(1)->Unit(benchmark::kMillisecond);

/* One writer's wait for the write lock while 7 processes read back to back. */
void BM_WriteLockWaitBesideReaders(benchmark::State &state)
{
    const int readers = static_cast<int>(state.range(0));
    const std::string name = "oxbenchlock_" + std::to_string(getpid());
    // Attached before the forks, so the readers inherit the attachment.
    if (!zef_shm_attach(name.c_str(), 1 << 20)) {
        state.SkipWithError("attach");
        return;
    }
    std::vector<pid_t> kids;
    for (int r = 0; r < readers; r++) {
        pid_t pid = fork();
        if (pid == 0) {
            // The readers have no way out of this loop; the parent ends them with SIGKILL after
            // measuring.
            for (;;) {
                zef_shm_lock(name.c_str(), 'R');
                // The volatile counter keeps the compiler from removing the empty loop, so the
                // read lock is really held for a short while.
                for (volatile int spin = 0; spin < 200; spin = spin + 1) {
                }
                zef_shm_unlock(name.c_str());
            }
        }
        kids.push_back(pid);
    }
    // Gives the readers 200 ms to get going before the first wait is taken.
    usleep(200000);
    std::vector<double> waits;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        zef_shm_lock(name.c_str(), 'W');
        // Read as soon as the lock is granted and before it is released, so the figure is the wait
        // alone.
        auto t1 = std::chrono::steady_clock::now();
        zef_shm_unlock(name.c_str());
        waits.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        usleep(1000);   /* the writer's other work between two inserts */
    }
    // The readers are killed and reaped before the parent detaches, so none is still using the
    // lock by then.
    for (pid_t k : kids) {
        kill(k, SIGKILL);
        waitpid(k, nullptr, 0);
    }
    zef_shm_detach(name.c_str(), 0);
    std::sort(waits.begin(), waits.end());
    if (!waits.empty()) {
        // With 200 waits the median is index 100 and the 90th percentile index 180 of the sorted
        // list.
        state.counters["median_ms"] = waits[waits.size() / 2];
        state.counters["p90_ms"] = waits[waits.size() * 9 / 10];
        state.counters["max_ms"] = waits.back();
    }
}
BENCHMARK(BM_WriteLockWaitBesideReaders)->Arg(7)->Arg(3)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
