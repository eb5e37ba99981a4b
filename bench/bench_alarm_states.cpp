/*
 * Save and restore of 100k alarm states (each with a five-entry history):
 * the last loader's save into lc_alarm_states (one INSERT per state), the
 * next start's restore (one SELECT, a store per state, one DELETE), against a
 * plain COPY of the same rows out of and back into the table, in one run.
 * The database is ox_bench_al, made by scripts/db-init.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include "alarms.h"
#include "bench_pg.h"
#include "bench_pg_exec.h"
#include "htmem.h"
#include "lc_context.h"
#include "ld_comm.h"
#include "log.h"
#include "zef_shm.h"
#include "zefdb.h"

namespace {

// Each pass of the benchmark uses two shared segments of one name, one after the other. The first
// is filled through store_state_shm, then al_state_tidy writes its states to lc_alarm_states and
// the segment is dropped. The second starts empty and al_state_init fills it from those rows. The
// plain COPY steps sit between these stages and share their data, so the order is fixed: the copy
// out needs the saved rows before the restore deletes them, and the copy in reads the file the
// copy out wrote.
const char *const kDatabase = "ox_bench_al";
const int kStates = 100000;

bool admin(const std::string &sql, std::string *why)
{
    return bench_pg_exec(kDatabase, sql, why);
}

// Ruleset 3, datasource 7 and alarm 101 must match the numbers used in the benchmark body for
// loading definitions and filling records.
bool prepare(std::string *why)
{
    if (!bench_pg_kit_database(kDatabase, why))
        return false;
    return admin("TRUNCATE lc_alarm_definitions, lc_alarm_severity, lc_alarm_states;"
                 "DELETE FROM lc_ruleset WHERE ruleset_id = 3;"
                 "INSERT INTO lc_ruleset VALUES (3, 7, 'alarms');"
                 "INSERT INTO lc_alarm_definitions VALUES (3, 101, 'T', 'cell_tab', NULL, 864000000, 500, 60,"
                 " 'CELL_ID', 'Cell', 'HighDrop', 'QoS', 'call drops', 'T', 'F', 'perf', NULL);"
                 "INSERT INTO lc_alarm_severity VALUES (3, 101, 1, 'Cleared', 'DROPS < 5', 'DROPS', 'n'),"
                 " (3, 101, 2, 'Critical', 'DROPS >= 20', 'DROPS', 'c'), (3, 101, 3, 'Major', 'DROPS >= 5', 'DROPS', 'm')",
                 why);
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_AlarmStatesSaveRestoreAgainstCopy(benchmark::State &state)
{
    std::string why;
    if (!prepare(&why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    log_init(LOG_ERROR, "en", "/tmp", "/nonexistent", "bench_alarm_states.log");
    zefdb_ctx *db = zefdb_init(20, 10, 1);
    zefdb_handle *conn = zefdb_open(db, kDatabase, getenv("PGUSER"), nullptr);
    if (!conn) {
        state.SkipWithError("cannot connect");
        return;
    }
    ruleset_entry rules[1] = {{3, nullptr}};
    ruleset_list rulesets{1, rules};
    lc_context lc{};
    lc.rulesets = &rulesets;
    // Comes before load_alarm_def_data, which loads into the alarm structures set up here.
    al_init(&lc);
    load_alarm_def_data(7, db, conn, &lc);
    std::string name = "oxbenchals_" + std::to_string(getpid());
    ld_comm ctx{};
    map_state run{};
    nc_context nc{};
    ctx.lc = &lc;
    ctx.nc = &nc;
    map_handle h{&ctx, &run};
    run.alarm_info.previous_seq = -1;
    const std::string dump = "/tmp/ox_bench_al_states.copy";
    /* A fresh segment of this process (the last one attached). */
    auto fresh_segment = [&] {
        // Clears al_metaptr, which would otherwise still point into the detached segment. The
        // object is reset in place, so ctx.nc and h stay valid.
        nc = nc_context{};
        nc.shm_name = const_cast<char *>(name.c_str()); /* borrowed: never handed to nc_tidy */
        nc.db = db;
        nc.conn = conn;
        // A result of 1 means this call made the segment and holds its lock, so only then is it
        // released.
        if (htmem_attach(&nc, 512u << 20) == 1)
            htmem_unlock(name.c_str());
    };
    for (auto _ : state) {
        fresh_segment();
        // Sets nc.al_metaptr, which the stores below need. The table is still empty here, so
        // nothing is restored.
        al_state_init(&h, 7);
        htmem_lock(name.c_str(), 'W');
        alarm_state_heap s;
        std::memset(&s.rec, 0, sizeof s.rec);
        s.rec.alarm_id = 101;
        s.rec.ruleset_id = 3;
        s.rec.sequence = 3;
        s.rec.state_time = 1797552000;
        std::strcpy(s.rec.object_name, "cell_tab");
        s.has_history = true;
        // Newest entry first, in steps of 300 seconds: e = 0 starts at 1797553200, e = 4 at
        // 1797552000, which equals state_time.
        for (int e = 0; e < 5; e++)
            s.history.push_back({1797553200 - 300 * e, 1797553500 - 300 * e, 3});
        for (int i = 0; i < kStates; i++) {
            std::snprintf(s.rec.key, sizeof s.rec.key, "cell%d", i);
            store_state_shm(&s, static_cast<al_shm_meta *>(nc.al_metaptr));
        }
        htmem_unlock(name.c_str());

        auto t0 = std::chrono::steady_clock::now();
        al_state_tidy(&h, 0);
        zef_shm_detach(name.c_str(), 0);   /* the lock is still held: removed before anyone attaches */
        double save = seconds_since(t0);

        t0 = std::chrono::steady_clock::now();
        admin("COPY lc_alarm_states TO '" + dump + "'", &why);
        double copy_out = seconds_since(t0);

        // Attached before the clock starts, so the restore figure leaves out making the segment.
        fresh_segment();
        t0 = std::chrono::steady_clock::now();
        al_state_init(&h, 7);
        double restore = seconds_since(t0);
        al_shm_meta *meta = static_cast<al_shm_meta *>(nc.al_metaptr);
        // Must be read before the detach below. A cursor at block + 2 gives 0, and each further
        // AL_STATE_REC_SIZE adds one.
        state.counters["restored"] = static_cast<double>((meta->cursor - meta->block - 2) / AL_STATE_REC_SIZE);
        zef_shm_detach(name.c_str(), 0);

        t0 = std::chrono::steady_clock::now();
        admin("COPY lc_alarm_states FROM '" + dump + "'", &why);
        double copy_in = seconds_since(t0);
        admin("TRUNCATE lc_alarm_states", &why);
        unlink(dump.c_str());

        state.counters["save_s"] = save;
        state.counters["restore_s"] = restore;
        state.counters["copy_out_s"] = copy_out;
        state.counters["copy_in_s"] = copy_in;
        // Only save and restore count as the benchmark's time; filling the segment and both copies
        // stay out.
        state.SetIterationTime(save + restore);
    }
    al_tidy_lc(&lc);
    zefdb_close(db, conn);
    zefdb_tidy(db);
}
BENCHMARK(BM_AlarmStatesSaveRestoreAgainstCopy)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
