/*
 * Alarm evaluation: rows of one table through al_process_alarms against 10
 * alarm definitions of that table (clear, critical and major rows each, the
 * predicates and keys through the expression engine), 1000 instance keys,
 * states and histories in a private shared segment. One process, and the
 * total rate of 4 processes sharing the same states.
 *
 * LoadAlarmsOnVersusOff: the loader end to end (map_get_input/map_process
 * with the load pass) on files of the same CELLSTATS rows, alarms off and
 * alarms on against 10 enabled definitions of the rows' table, in
 * interleaved rounds; the ratio on/off per round as min/median/max. The
 * server comes from PGHOST/PGPORT or the private cluster of
 * scripts/pg-cluster; the database "ox_bench_alarms" is made with
 * scripts/db-init.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include "alarms.h"
#include "bench_loader.h"
#include "eh_table.h"
#include "expr.h"
#include "htmem.h"
#include "isi.h"
#include "lc_context.h"
#include "log.h"
#include "map_process.h"
#include "zef_shm.h"

namespace {

// Drives the alarm evaluator directly, with definitions built in memory and no database. One setup
// object holds the definitions, expression workspace, input pairs and shared segment; evaluate()
// turns a row number into a key, a value and a time period and passes them to al_process_alarms
// through the handle h. The single-process benchmark calls it with a growing row number. The other
// forks after the setup, so its children work on private copies of everything but the segment.
const int n_keys = 1000;
const int n_alarms = 10;

// Discards the event it is given and returns 1, which keeps publishing out of the measured time.
int sink(map_handle *, const char *) { return 1; }

struct setup {
    std::string name;
    lc_context lc{};
    nc_context nc{};
    expr_workspace *ws = nullptr;
    id_val_table pairs{};
    input_record rec{};
    ld_comm ctx{};
    map_state run{};
    map_handle h{};
    std::string table = "cell_tab";
    std::vector<std::string> keys;
    std::vector<std::string> values = {"1", "8", "25", "9", "2", "30"};

    explicit setup(int stability)
    {
        log_init(LOG_ERROR, "en", "/tmp", "/nonexistent", "bench_alarms.log");
        name = "oxbenchal_" + std::to_string(getpid());
        nc.shm_name = const_cast<char *>(name.c_str()); /* borrowed: never handed to nc_tidy */
        if (htmem_attach(&nc, 512u << 20) == 1)
            htmem_unlock(name.c_str());
        // The write lock spans allocation, initialisation and publication of the pointer, so no
        // process that takes the lock sees a half-built structure.
        htmem_lock(name.c_str(), 'W');
        auto *meta = static_cast<al_shm_meta *>(htmem_alloc(sizeof(al_shm_meta)));
        std::memset(meta, 0, sizeof *meta);
        al_shm_init(meta);
        zef_shm_set_al_metaptr(meta);
        nc.al_metaptr = meta;
        htmem_unlock(name.c_str());
        al_init(&lc);
        // The predicates overlap: 25 satisfies both the Critical and the Major one, and Critical
        // comes first, with sequence 2 against 3.
        const char *sev[3][2] = {{"DROPS < 5", "Cleared"}, {"DROPS >= 20", "Critical"}, {"DROPS >= 5", "Major"}};
        for (int a = 0; a < n_alarms; a++) {
            alarm_ht_rec g;
            g.name = table;
            // Taken before the three rows are appended, because a group is a slice of rows: a = 2
            // gets first = 6 and covers rows 6 to 8.
            g.first = lc.alarm_defs->count;
            g.count = 3;
            for (int s = 0; s < 3; s++) {
                auto *d = new alarm_def_rec;
                d->ruleset_id = 3;
                d->alarm_id = 100 + a;
                d->object_name = table;
                d->scope = "FIELD_NO_VALIDATION";
                d->validity = 86400 * 3650;
                d->stability = stability;
                d->req_stability_data = 60;
                d->al_key = "cell_id";
                d->sequence = s + 1;
                d->severity = sev[s][1];
                d->al_expression = sev[s][0];
                d->al_value = "DROPS";
                lc.alarm_defs->rows.push_back(d);
                lc.alarm_defs->count++;
            }
            lc.alarm_by_object->recs.push_back(g);
            lc.alarm_by_object->table[table].push_back(a);
        }
        lc.alarm_by_object->has_table = true;
        ws = expr_init(0, nullptr);
        pairs.size = 250;
        pairs.pairs = eh_create(250);
        rec.pairs = &pairs;
        run.rec = &rec;
        // Points into this object, as h, ctx and rec also do, so a setup must not be copied or
        // moved.
        run.table_name = &table[0];
        ctx.lc = &lc;
        ctx.nc = &nc;
        ctx.expr = ws;
        h = map_handle{&ctx, &run};
        al_set_event_sender(sink);
        for (int k = 0; k < n_keys; k++)
            keys.push_back("cell" + std::to_string(k));
    }

    ~setup()
    {
        al_reset_eval_info(&run.alarm_info);
        al_tidy_lc(&lc);
        eh_free(pairs.pairs, 0);
        expr_tidy(ws);
        // These two texts are heap strings left in run; its table_name and rec point at members
        // and must not be freed.
        std::free(run.validity_text);
        std::free(run.alarm_ts_text);
        zef_shm_detach(name.c_str(), 0);
    }

    /* Row i: key i % n_keys, a value that changes the severity now and then. */
    void evaluate(int64_t i)
    {
        eh_clear(pairs.pairs, EH_FREE_ENTRY);
        const std::string &key = keys[static_cast<size_t>(i % n_keys)];
        // The value changes once per pass over the keys: row 2345 is cell345 with value 25 and the
        // period 1797552600 to 1797552900.
        const std::string &v = values[static_cast<size_t>((i / n_keys) % values.size())];
        // The table receives pointers into keys and values, so those strings must stay unchanged
        // while rows are evaluated; 7 and 5 are the lengths of the names.
        eh_enter(pairs.pairs, "CELL_ID", 7, const_cast<char *>(key.c_str()), 0);
        eh_enter(pairs.pairs, "DROPS", 5, const_cast<char *>(v.c_str()), 0);
        run.start_time = 1797552000 + 300 * (i / n_keys);
        run.end_time = run.start_time + 300;
        al_process_alarms(&lc, &h, "rowkey");
    }
};

void BM_AlarmEvaluation(benchmark::State &state)
{
    setup s(static_cast<int>(state.range(0)));
    int64_t i = 0;
    for (auto _ : state)
        s.evaluate(i++);
    state.SetItemsProcessed(state.iterations());
    state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AlarmEvaluation)->Arg(0)->Arg(600)->ArgName("stability");

/* Four processes on the same segment and states, each its own rows: the total rate. */
void BM_AlarmEvaluationFourProcesses(benchmark::State &state)
{
    setup s(600);
    const int64_t rows_each = 200000;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        std::vector<pid_t> kids;
        for (int p = 0; p < 4; p++) {
            pid_t pid = fork();
            if (pid == 0) {
                // Each child counts from 0, so all four walk the same 200 passes over the 1000
                // keys and meet on the same states.
                for (int64_t i = 0; i < rows_each; i++)
                    s.evaluate(i);
                // Ends the child without running ~setup or the exit handlers, which are the
                // parent's to run.
                _exit(0);
            }
            kids.push_back(pid);
        }
        for (pid_t k : kids)
            waitpid(k, nullptr, 0);
        // Read after the waits, so the time includes forking and the slowest child; 2 s would give
        // 400000 rows per second.
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(secs);
        state.counters["total_rows_per_s"] = 4.0 * rows_each / secs;
    }
}
BENCHMARK(BM_AlarmEvaluationFourProcesses)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

const char *const kDatabase = "ox_bench_alarms";
const int kDatasource = 210;

/* The traffic table and ten alarms on it: clear below 900 calls, major from 950, critical from 990. */
std::string alarm_schema()
{
    std::string sql = bench_cellstats_schema("bench_al_traffic", kDatasource, "BENCHAL") +
                      "DELETE FROM lc_alarm_definitions WHERE ruleset_id = 210;"
                      "DELETE FROM lc_alarm_severity WHERE ruleset_id = 210;"
                      "DELETE FROM lc_alarm_states;";
    for (int a = 0; a < n_alarms; a++) {
        std::string id = std::to_string(300 + a);
        sql += "INSERT INTO lc_alarm_definitions VALUES (210, " + id +
               ", 'T', 'BENCH_AL_TRAFFIC', NULL, 315360000, 0, 0, 'CELL_NAME', 'Cell', 'High" + id +
               "', 'QoS', 'calls', 'T', 'F', 'perf', NULL);"
               "INSERT INTO lc_alarm_severity VALUES (210, " + id + ", 1, 'Cleared', 'C1 < 900', 'C1', 'ok'),"
               "(210, " + id + ", 2, 'Critical', 'C1 >= 990', 'C1', 'critical'),"
               "(210, " + id + ", 3, 'Major', 'C1 >= 950', 'C1', 'major');";
    }
    return sql;
}

int64_t g_alarms_sent = 0;
int count_alarm(map_handle *, const char *)
{
    g_alarms_sent++;
    return 1;
}

/* The loader of the run with its alarm definitions and alarm area; alarms start off. */
struct AlarmLoader : BenchLoader {
    bool start()
    {
        /* A segment of this run alone: other runs of the machine use their own. */
        setenv("QOB_INSTALL_INSTANCE", ("bench_al_" + std::to_string(getpid())).c_str(), 1);
        if (!BenchLoader::start(kDatabase, "BENCHAL", kDatasource, alarm_schema()))
            return false;
        ld_comm *c = h->ctx;
        /* The bench datasource has no NC table: the segment is made here, as NC tables would. */
        if (!c->nc || !c->nc->shm_name)
            return fail("no NC context");
        if (!c->nc->meta) {
            int made = htmem_attach(c->nc, 64u << 20);
            if (made == 1)
                htmem_unlock(c->nc->shm_name);
            if (made < 0)
                return fail("no shared segment for the alarm area");
            segment = c->nc->shm_name;
        }
        if (al_init(c->lc) != 1 || load_alarm_def_data(kDatasource, c->db, c->conn2, c->lc) != 1)
            return fail("alarm definitions (see " + dir + "/log/bench.log)");
        if (al_state_init(h, kDatasource) != 1)
            return fail("alarm area (see " + dir + "/log/bench.log)");
        al_set_event_sender(count_alarm);
        return true;
    }

    ~AlarmLoader()
    {
        if (!segment.empty())
            zef_shm_detach(segment.c_str(), 0);
    }

    std::string segment;   /* made by this run, removed at its end */

    /* One file of `records` rows, loaded with alarms on or off: the seconds it took. */
    double load(long first, long records, bool alarms)
    {
        bench_exec(admin, "TRUNCATE bench_al_traffic");
        bench_write_lif(dir + "/in", "A" + std::to_string(first) + ".lif", first, records, 4);
        h->ctx->alarms_on = alarms ? 1 : 0;
        auto t0 = std::chrono::steady_clock::now();
        while (map_get_input(h, "") == 1)
            map_process(h);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        long rows = atol(bench_value(admin, "SELECT count(*) FROM bench_al_traffic").c_str());
        return rows == records ? secs : -1;
    }
};

void BM_LoadAlarmsOnVersusOff(benchmark::State &state)
{
    static AlarmLoader l;
    static int ok = -1;
    if (ok < 0)
        ok = l.start() ? 1 : 0;
    if (!ok) {
        state.SkipWithError(l.why.c_str());
        return;
    }
    const long records = 20000;
    const int rounds = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::vector<double> ratios, on_rates, off_rates;
        long first = 0;
        l.load(first, records, false);   /* warm-up: pools, compiled expressions */
        first += records;
        for (int r = 0; r < rounds; r++) {
            /* Interleaved, the order alternating, so a drift of the machine weighs on both. */
            double off = 0, on = 0;
            for (int k = 0; k < 2; k++) {
                bool alarms = (k == 0) == (r % 2 == 0);
                double secs = l.load(first, records, alarms);
                first += records;
                if (secs <= 0) {
                    state.SkipWithError("a file did not load whole");
                    return;
                }
                (alarms ? on : off) = secs;
            }
            ratios.push_back(off / on);
            on_rates.push_back(records / on);
            off_rates.push_back(records / off);
        }
        std::sort(ratios.begin(), ratios.end());
        std::sort(on_rates.begin(), on_rates.end());
        std::sort(off_rates.begin(), off_rates.end());
        state.counters["on_vs_off_min"] = ratios.front();
        state.counters["on_vs_off_median"] = ratios[ratios.size() / 2];
        state.counters["on_vs_off_max"] = ratios.back();
        state.counters["on_rows_per_s_median"] = on_rates[on_rates.size() / 2];
        state.counters["off_rows_per_s_median"] = off_rates[off_rates.size() / 2];
        state.counters["alarms_sent"] = static_cast<double>(g_alarms_sent);
    }
}
BENCHMARK(BM_LoadAlarmsOnVersusOff)->Arg(7)->ArgName("rounds")->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
