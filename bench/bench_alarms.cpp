/*
 * Alarm evaluation: rows of one table through al_process_alarms against 10
 * alarm definitions of that table (clear, critical and major rows each, the
 * predicates and keys through the expression engine), 1000 instance keys,
 * states and histories in a private shared segment. One process, and the
 * total rate of 4 processes sharing the same states.
 */
#include <benchmark/benchmark.h>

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
#include "eh_table.h"
#include "expr.h"
#include "htmem.h"
#include "isi.h"
#include "lc_context.h"
#include "log.h"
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

} // namespace

BENCHMARK_MAIN();
