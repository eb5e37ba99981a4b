/*
 * Load events, measured in one process against the suite's kind of set-up
 * (PostgreSQL from PGHOST/PGPORT or the private cluster, a real omniNames
 * and the bridge double on loopback):
 *
 *  - EventsOnVersusOff: files of 10k rows through map_get_input/map_process
 *    (the load pass included), alternately with events on (statistics under
 *    two event keys: one period and 10 or 100 sites, so 11 or 101
 *    data-loaded events published per file) and off,
 *    same loader context; counters give the median file time of each and
 *    the overhead of events in percent.
 *  - EventsWorkPerFile: the events' own work for one such file, timed by
 *    itself (all rows counted, then the file's events published).
 *  - StatisticsUpdate: ldstat_update on one record with two event keys, in
 *    a loop; key updates (pairs counted) per second.
 *
 * The database "ox_bench_events" is made with scripts/db-init.
 */
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_pg.h"
#include "eh_table.h"
#include "isi.h"
#include "lc_context.h"
#include "ld_comm.h"
#include "ldevent.h"
#include "log.h"
#include "map_context.h"
#include "map_driver.h"
#include "map_process.h"
#include "ns_fixture.h"

namespace {

const char *const kDatabase = "ox_bench_events";
const long kRowsPerFile = 10000;

const char *const kSchema = R"SQL(
SET client_min_messages = warning;
DROP TABLE IF EXISTS bench_ev_traffic;
CREATE TABLE bench_ev_traffic (
    cell_key varchar(32) NOT NULL, start_time bigint NOT NULL, end_time bigint,
    v1 numeric, v2 numeric, v3 varchar(16), PRIMARY KEY (cell_key, start_time));
DELETE FROM lc_event_keys WHERE ruleset_id = 300;
DELETE FROM lc_loadmap WHERE ruleset_id = 300;
DELETE FROM lc_ruleset WHERE ruleset_id = 300;
DELETE FROM lc_loader_config WHERE datasource_id = 300;
DELETE FROM lc_datasource WHERE datasource_id = 300;
INSERT INTO lc_datasource (datasource_id, datasource_name, datasource_version, technology, vendor,
                           input_src_type, event_channel_name)
    VALUES (300, 'BENCHEV', '1', 'LTE', 'Acme', 'LIF', 'bench_events');
INSERT INTO lc_ruleset (ruleset_id, datasource_id) VALUES (300, 300);
INSERT INTO jt_vendor (vendor_id, vendor_name) VALUES (7, 'Acme') ON CONFLICT DO NOTHING;
INSERT INTO jtd_technology (tech_id, tech_name) VALUES (3, 'LTE') ON CONFLICT DO NOTHING;
INSERT INTO jt_file_control (file_type_id, file_description) VALUES (31, 'Acme_LTE')
    ON CONFLICT DO NOTHING;
INSERT INTO lc_relations (source_tabname, nc_tabname, access_key)
    SELECT NULL, 'bench_cell_nc', 'cell_key'
    WHERE NOT EXISTS (SELECT 1 FROM lc_relations WHERE nc_tabname = 'bench_cell_nc');
INSERT INTO lc_loadmap (ruleset_id, blockname, tabname, colname, coltype, colorder, expression,
                        update_mode, colalias, active) VALUES
  (300, 'CELLSTATS', 'bench_ev_traffic', 'cell_key', 'RETR', 1, 'CELL_NAME', NULL, 'e1', '1'),
  (300, 'CELLSTATS', 'bench_ev_traffic', 'start_time', 'STRT', 2, 'START_TIME', NULL, 'e2', '1'),
  (300, 'CELLSTATS', 'bench_ev_traffic', 'end_time', 'ENDT', 3, 'START_TIME + PERIOD', NULL, 'e3', '1'),
  (300, 'CELLSTATS', 'bench_ev_traffic', 'v1', 'NORM', 4, 'C1', 'setvalue', 'e4', '1'),
  (300, 'CELLSTATS', 'bench_ev_traffic', 'v2', 'NORM', 5, 'C1 * 2', 'setvalue', 'e5', '1'),
  (300, 'CELLSTATS', 'bench_ev_traffic', 'v3', 'NORM', 6, 'UPPER(NAME)', 'setvalue', 'e6', '1');
INSERT INTO lc_event_keys VALUES
  (300, 'CELLSTATS', 'PERIOD', 'period_loaded', 'PERIOD', 'perf'),
  (300, 'CELLSTATS', 'NAME', 'site_loaded', 'SITE', 'perf');
)SQL";

std::string exec_sql(PGconn *c, const std::string &sql)
{
    PGresult *r = PQexec(c, sql.c_str());
    ExecStatusType st = PQresultStatus(r);
    std::string err = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK ? "" : PQresultErrorMessage(r);
    PQclear(r);
    return err;
}

/* A LIF file of kRowsPerFile records (`sites` sites, one period) under a temporary name, then renamed. */
void write_file(const std::string &dir, const std::string &name, long start, long sites = 10)
{
    std::string tmp = dir + "/." + name;
    FILE *f = fopen(tmp.c_str(), "w");
    fprintf(f, "#%%kuv 1.0\nFILENAME %s\n", name.c_str());
    for (long i = 0; i < kRowsPerFile; i++)
        fprintf(f, "CELLSTATS {\nCELL_NAME cell%ld\nSTART_TIME %ld\nPERIOD 900\nC1 %ld\nNAME site%ld\n}\n", i,
                start, i % 1000, i % sites);
    fclose(f);
    rename(tmp.c_str(), (dir + "/" + name).c_str());
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

/* One loader context with an open event channel on the bridge double. */
struct EventsLoader {
    std::string dir, why, naming_ref, pid_path;
    PGconn *admin = nullptr;
    map_handle *h = nullptr;
    db_account account;
    name_and_version_rec nv{};
    map_init_args args{};
    std::unique_ptr<ns_naming_service> naming;
    std::unique_ptr<ns_bridge_double> bridge;

    bool fail(const std::string &text)
    {
        why = text;
        return false;
    }

    bool start()
    {
        if (!bench_pg_server(&why))
            return false;
        try {
            naming.reset(new ns_naming_service);
            bridge.reset(new ns_bridge_double(*naming));
        } catch (const std::exception &e) {
            return fail(e.what());
        }
        if (!bridge->command("topics Event bench_events"))
            return fail("bridge double");
        char tmpl[] = "/tmp/ox_bench_events.XXXXXX";
        if (!mkdtemp(tmpl))
            return fail("mkdtemp");
        dir = tmpl;
        chmod(dir.c_str(), 0755);
        for (const char *sub : {"/in", "/ext", "/log"})
            mkdir((dir + sub).c_str(), 0755);
        std::string init = "OX_EXT_DAT_DIR='" + dir + "/ext' '" + bench_source_dir() + "/scripts/db-init' " +
                           kDatabase + " >/dev/null";
        if (system(init.c_str()) != 0)
            return fail("scripts/db-init failed");
        const char *keys[] = {"dbname", nullptr};
        const char *vals[] = {kDatabase, nullptr};
        admin = PQconnectdbParams(keys, vals, 0);
        if (PQstatus(admin) != CONNECTION_OK)
            return fail(PQerrorMessage(admin));
        std::string err = exec_sql(admin, kSchema);
        if (err.empty())
            err = exec_sql(admin, "INSERT INTO lc_loader_config VALUES (300, 'UTC', '" + dir + "/in/', '1,1')");
        if (!err.empty())
            return fail(err);
        setenv("TZ", "UTC", 1);
        std::string nls = bench_source_dir() + "/nls";
        log_init(LOG_WARNING, "en", (dir + "/log").c_str(), nls.c_str(), "bench.log");
        account.user = getenv("PGUSER") ? getenv("PGUSER") : "ox";
        account.password = getenv("OX_PG_PASSWORD") ? getenv("OX_PG_PASSWORD") : "ox_test";
        account.oracle_sid = kDatabase;
        pid_path = dir + "/log/pid";
        naming_ref = "-ORBInitRef " + naming->init_ref();
        nv.name = strdup("BENCHEV");
        nv.version = strdup("1");
        nv.reread_timeout = 7200;
        args.hierarchy_mode = 1;
        args.name_and_version = &nv;
        args.naming_ref = &naming_ref;
        args.account = &account;
        args.log_level = LOG_WARNING;
        args.pid_path = &pid_path;
        args.delete_flag = 1;
        args.load_mode = 1;
        h = map_init(nullptr, MAP_INIT_BUILD, args);
        if (!h)
            return fail("map_init failed (see " + dir + "/log/bench.log)");
        if (!h->ctx->events_on)
            return fail("events are off (see " + dir + "/log/bench.log)");
        return true;
    }

    /* One file through the record road and the load pass: its seconds, or -1. */
    double one_file(const std::string &name, long start, long sites)
    {
        write_file(dir + "/in", name, start, sites);
        auto t0 = std::chrono::steady_clock::now();
        if (map_get_input(h, "") != 1)
            return -1;
        map_process(h);
        return seconds_since(t0);
    }
};

EventsLoader &events_loader(benchmark::State &state)
{
    static EventsLoader l;
    static int ok = -1;
    if (ok < 0)
        ok = l.start() ? 1 : 0;
    if (!ok)
        state.SkipWithError(l.why.c_str());
    return l;
}

void BM_EventsOnVersusOff(benchmark::State &state)
{
    EventsLoader &l = events_loader(state);
    if (!l.h)
        return;
    const int pairs = 20;
    std::vector<double> on, off, differences;
    for (auto _ : state) {
        l.bridge->clear_records();
        for (int i = 0; i < 2 * pairs + 2; i++) {
            /* Alternate, so that a busy machine weighs on both alike; the first pair warms up. */
            bool events = i % 2 == 0;
            l.h->ctx->events_on = events ? 1 : 0;
            double s = l.one_file("E" + std::to_string(i) + ".lif", 1700000000L + 900L * i, state.range(0));
            if (s < 0) {
                state.SkipWithError("map_get_input");
                return;
            }
            if (i >= 2) {
                (events ? on : off).push_back(s);
                if (!events)
                    differences.push_back(on.back() - s);   /* neighbours: slow drifts cancel */
            }
        }
    }
    l.h->ctx->events_on = 1;
    size_t published = 0;
    for (const std::string &line : l.bridge->records())
        published += line.find("\"op\":\"publishToTopic\"") != std::string::npos;
    double m_on = median(on), m_off = median(off);
    state.counters["rows_per_file"] = static_cast<double>(kRowsPerFile);
    state.counters["events_per_file"] = static_cast<double>(published) / (pairs + 1);
    state.counters["median_on_ms"] = m_on * 1e3;
    state.counters["median_off_ms"] = m_off * 1e3;
    state.counters["overhead_pct"] = m_off > 0 ? median(differences) / m_off * 100 : 0;
}
/* Argument: distinct sites per file (the events of a file are one more: the period). */
BENCHMARK(BM_EventsOnVersusOff)->Arg(10)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

/*
 * The events' own work on one file of 10k rows, timed by itself: every
 * record counted by ldstat_update, then ldevent_send publishing the file's
 * events (one period, `sites` sites). Against the events-off file time of
 * EventsOnVersusOff this is the overhead without the database's noise.
 */
void BM_EventsWorkPerFile(benchmark::State &state)
{
    EventsLoader &l = events_loader(state);
    if (!l.h)
        return;
    ld_comm *c = l.h->ctx;
    map_state *run = l.h->run;
    std::vector<double> stats_s, send_s;
    for (auto _ : state) {
        write_file(l.dir + "/in", "W.lif", 1650000000L, state.range(0));
        if (map_get_input(l.h, "") != 1 || ldstat_init(c) != 1) {
            state.SkipWithError("map_get_input");
            return;
        }
        run->start_time = 1650000000L;
        run->end_time = 1650000900L;
        long rows = 0;
        double counting = 0;   /* the reading of the records is left out */
        while (isi_read(c->isi, run->rec) == 1 && run->rec->pair_count > 0) {
            auto t0 = std::chrono::steady_clock::now();
            ldstat_update(l.h);
            counting += seconds_since(t0);
            eh_clear(run->rec->pairs->pairs, 0);
            rows++;
        }
        stats_s.push_back(counting);
        auto t1 = std::chrono::steady_clock::now();
        if (ldevent_send(c) != 1)
            state.SkipWithError("ldevent_send");
        send_s.push_back(seconds_since(t1));
        ldstat_tidy(c);
        isi_close(c->isi, 1);
        free(run->input_file);
        run->input_file = nullptr;
        map_tidy_data(l.h);
        if (rows != kRowsPerFile)
            state.SkipWithError("rows");
    }
    state.counters["stats_ms_per_file"] = median(stats_s) * 1e3;
    state.counters["send_ms_per_file"] = median(send_s) * 1e3;
}
BENCHMARK(BM_EventsWorkPerFile)->Arg(10)->Arg(100)->Iterations(11)->Unit(benchmark::kMillisecond);

void BM_StatisticsUpdate(benchmark::State &state)
{
    EventsLoader &l = events_loader(state);
    if (!l.h)
        return;
    write_file(l.dir + "/in", "S.lif", 1600000000L);
    ld_comm *c = l.h->ctx;
    map_state *run = l.h->run;
    if (map_get_input(l.h, "") != 1 || isi_read(c->isi, run->rec) != 1 || ldstat_init(c) != 1) {
        state.SkipWithError("no record");
        return;
    }
    run->start_time = 1600000000L;
    run->end_time = 1600000900L;
    long updates = 0;
    for (auto _ : state) {
        if (ldstat_update(l.h) != 1) {
            state.SkipWithError("ldstat_update");
            break;
        }
        updates += 2;   /* two event keys */
    }
    state.counters["pair_updates_per_s"] = benchmark::Counter(static_cast<double>(updates), benchmark::Counter::kIsRate);
    ldstat_tidy(c);
    isi_close(c->isi, 1);
    free(run->input_file);
    run->input_file = nullptr;
    map_tidy_data(l.h);
}
BENCHMARK(BM_StatisticsUpdate);

}  // namespace

BENCHMARK_MAIN();
