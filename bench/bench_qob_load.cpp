/*
 * The load procedure of the bulk output against its anchors, in interleaved
 * rounds of one run (each figure a ratio anchor time / procedure time; min,
 * median and max over the rounds):
 *
 *  - NewRowsVersusCopy: a data file of new rows of a table keyed on a
 *    "tstamp" column through qob_load.load_file, against COPY FROM STDIN of
 *    the same rows (times as ISO text) into an empty table of the same
 *    definition.
 *  - NewIsoRowsVersusCopy: the same with "tstamp" in the ISO form configured
 *    (qob_load.settings), which the server reads itself, against the same
 *    COPY.
 *  - MergeVersusStagedUpsert: the same file loaded a second time (every row a
 *    merge), against COPY FROM STDIN of the same rows into a temporary
 *    staging table and one INSERT ... ON CONFLICT DO UPDATE of the same
 *    field actions.
 *  - MixedMergeVersusStagedUpsert: the same with every other line lacking
 *    its last column (a line of one field more, the last empty), which COPY
 *    cannot take in one table, against the staged upsert of those rows.
 *  - DaBlocksVersusCopy: a data-availability block file of new facts through
 *    da_load.blocks_load_file, against COPY FROM STDIN of the same facts
 *    (times as ISO text) into an empty table of the same definition.
 *
 * The server comes from PGHOST/PGPORT; without them the private cluster of
 * scripts/pg-cluster is started. The database "ox_bench_qob_load" is made
 * with scripts/db-init; its EXT_DAT_DIR is /tmp/ox_bench_qob_load_ext.
 */
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_pg.h"

namespace {

const char *const kDatabase = "ox_bench_qob_load";
const char *const kExtDir = "/tmp/ox_bench_qob_load_ext";
const long kRows = 200000;
const int kRounds = 5;

const char *const kTable =
    "(id integer, name varchar(40), tstamp timestamp(0), c4 integer, c5 integer, "
    "c6 numeric(12,2), c7 bigint, c8 varchar(40), c9 varchar(40), c10 integer, "
    "PRIMARY KEY (id, name, tstamp))";
/* Field actions from the fourth column: four added up, three set. */
const char *const kLetters = "AAAASSS";
const char *const kUpdate =
    "c4 = coalesce(t.c4, 0) + EXCLUDED.c4, c5 = coalesce(t.c5, 0) + EXCLUDED.c5, "
    "c6 = coalesce(t.c6, 0) + EXCLUDED.c6, c7 = coalesce(t.c7, 0) + EXCLUDED.c7, "
    "c8 = coalesce(EXCLUDED.c8, t.c8), c9 = coalesce(EXCLUDED.c9, t.c9), "
    "c10 = coalesce(EXCLUDED.c10, t.c10)";

struct Server {
    PGconn *c = nullptr;
    std::string why;

    bool exec(const std::string &sql)
    {
        PGresult *r = PQexec(c, sql.c_str());
        bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
        if (!ok)
            why = PQerrorMessage(c);
        PQclear(r);
        return ok;
    }
    std::string value(const std::string &sql)
    {
        PGresult *r = PQexec(c, sql.c_str());
        std::string v = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
        if (PQresultStatus(r) != PGRES_TUPLES_OK)
            why = PQerrorMessage(c);
        PQclear(r);
        return v;
    }
    /* COPY ... FROM STDIN of `data`; false with why set on failure. */
    bool copy_in(const std::string &sql, const std::string &data)
    {
        PGresult *r = PQexec(c, sql.c_str());
        bool in = PQresultStatus(r) == PGRES_COPY_IN;
        PQclear(r);
        if (!in) {
            why = PQerrorMessage(c);
            return false;
        }
        PQputCopyData(c, data.data(), static_cast<int>(data.size()));
        PQputCopyEnd(c, nullptr);
        bool ok = true;
        while ((r = PQgetResult(c))) {
            if (PQresultStatus(r) != PGRES_COMMAND_OK) {
                ok = false;
                why = PQerrorMessage(c);
            }
            PQclear(r);
        }
        return ok;
    }
};

/* The same rows, every other one without its last column when `mixed`. */
void make_rows(std::string *file_form, std::string *copy_form, bool mixed)
{
    char stamp[32], iso[32];
    for (long i = 0; i < kRows; i++) {
        long q = i % 96;
        snprintf(stamp, sizeof stamp, "20270105%02ld%02ld00", q / 4, (q % 4) * 15);
        snprintf(iso, sizeof iso, "2027-01-05 %02ld:%02ld:00", q / 4, (q % 4) * 15);
        std::string tail = "|" + std::to_string(i % 1000) + "|" + std::to_string(i % 7) + "|" +
                           std::to_string(i % 10000) + ".25|" + std::to_string(i * 3) + "|label-" +
                           std::to_string(i % 13) + "|x|" + std::to_string(i % 2) + "\n";
        std::string head = std::to_string(i) + "|cell-" + std::to_string(i % 977) + "|";
        if (mixed && i % 2 == 0) {
            std::string cut = tail.substr(0, tail.rfind('|') + 1);
            *file_form += head + stamp + cut + "|\n";
            *copy_form += head + iso + cut + "\n";
            continue;
        }
        *file_form += head + stamp + tail;
        *copy_form += head + iso + tail;
    }
}

/* The rows: in the data file's form (14-digit tstamp) and in COPY's (ISO). */
void make_rows(std::string *file_form, std::string *copy_form)
{
    make_rows(file_form, copy_form, false);
}

/* Block facts: in the DA file's form (DDMonYYHH24MISS times) and in COPY's (ISO). */
void make_facts(std::string *file_form, std::string *copy_form)
{
    char line[160];
    for (long i = 0; i < kRows; i++) {
        long q = i % 96;
        snprintf(line, sizeof line, "1|%ld|%ld|cell-%ld|05Jan09%02ld%02ld00|05Jan09%02ld%02ld00|05Jan09110000\n",
                 i % 5, i % 3000, i, q / 4, (q % 4) * 15, q / 4, (q % 4) * 15);
        *file_form += line;
        snprintf(line, sizeof line,
                 "1|%ld|%ld|cell-%ld|2009-01-05 %02ld:%02ld:00|2009-01-05 %02ld:%02ld:00|2009-01-05 11:00:00\n",
                 i % 5, i % 3000, i, q / 4, (q % 4) * 15, q / 4, (q % 4) * 15);
        *copy_form += line;
    }
}

bool prepare(Server &s)
{
    if (!bench_pg_kit_database_at(kDatabase, kExtDir, &s.why))
        return false;
    const char *keys[] = {"dbname", nullptr};
    const char *vals[] = {kDatabase, nullptr};
    s.c = PQconnectdbParams(keys, vals, 0);
    if (PQstatus(s.c) != CONNECTION_OK) {
        s.why = PQerrorMessage(s.c);
        return false;
    }
    return s.exec(std::string("SET client_min_messages = warning;"
                              "DROP TABLE IF EXISTS bench_kit, bench_kit_copy;"
                              "CREATE TABLE bench_kit ") + kTable + ";"
                  "CREATE TABLE bench_kit_copy " + kTable + ";"
                  "DROP TABLE IF EXISTS bench_da_copy;"
                  "CREATE TABLE bench_da_copy (LIKE da_loaded_blocks INCLUDING ALL);"
                  "DELETE FROM lc_loadmap WHERE tabname = 'bench_kit';"
                  "INSERT INTO lc_loadmap (ruleset_id, blockname, tabname, colname) "
                  "VALUES (10, 'B', 'bench_kit', 'id');");
}

double seconds(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

/* One CALL of a load procedure on the file written from data; its seconds, or -1 with why set. */
double load(Server &s, const std::string &file, const std::string &data, const std::string &call)
{
    std::string path = std::string(kExtDir) + "/" + file;
    FILE *f = fopen(path.c_str(), "w");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    chmod(path.c_str(), 0644);
    auto t0 = std::chrono::steady_clock::now();
    std::string code = s.value(call);
    double t = seconds(t0);
    unlink(path.c_str());
    if (code != "SUCCESS") {
        s.why = "the procedure answered " + code + " " + s.why;
        return -1;
    }
    return t;
}

double load(Server &s, const std::string &file, const std::string &data)
{
    return load(s, file, data,
                "CALL qob_load.load_file('" + file + "', 'bench_kit', '" + kLetters + "', 7, NULL, NULL, NULL, NULL, NULL)");
}

/* The merge anchor: rows COPYed into a staging table, then one INSERT ... ON CONFLICT; seconds or -1. */
double staged_upsert(Server &s, const std::string &rows)
{
    auto t0 = std::chrono::steady_clock::now();
    bool ok = s.exec("BEGIN; CREATE TEMP TABLE bench_stage (LIKE bench_kit) ON COMMIT DROP") &&
              s.copy_in("COPY bench_stage FROM STDIN (DELIMITER '|', NULL '')", rows) &&
              s.exec(std::string("INSERT INTO bench_kit_copy AS t SELECT * FROM bench_stage "
                                 "ON CONFLICT (id, name, tstamp) DO UPDATE SET ") + kUpdate + "; COMMIT");
    double t = seconds(t0);
    if (!ok) {
        std::string why = s.why;
        s.exec("ROLLBACK");
        s.why = why;
        return -1;
    }
    return t;
}

void report(benchmark::State &state, const char *name, std::vector<double> ratios)
{
    std::sort(ratios.begin(), ratios.end());
    state.counters[std::string(name) + "_min"] = ratios.front();
    state.counters[std::string(name) + "_median"] = ratios[ratios.size() / 2];
    state.counters[std::string(name) + "_max"] = ratios.back();
}

void BM_ProcedureVersusAnchors(benchmark::State &state)
{
    static Server s;
    if (!s.c && !prepare(s)) {
        state.SkipWithError(s.why.c_str());
        return;
    }
    std::string file_form, copy_form, mixed_form, mixed_copy_form, da_form, da_copy_form;
    make_rows(&file_form, &copy_form);
    make_rows(&mixed_form, &mixed_copy_form, true);
    make_facts(&da_form, &da_copy_form);
    for (auto _ : state) {
        std::vector<double> fresh, iso, merge, mixed, da;
        for (int round = 0; round < kRounds; round++) {
            if (!s.exec("TRUNCATE bench_kit, bench_kit_copy")) {
                state.SkipWithError(s.why.c_str());
                return;
            }
            auto t0 = std::chrono::steady_clock::now();
            bool ok = s.copy_in("COPY bench_kit_copy FROM STDIN (DELIMITER '|', NULL '')", copy_form);
            double copy_s = seconds(t0);
            double load_s = load(s, "PDO_new" + std::to_string(round), file_form);
            double upsert_s = staged_upsert(s, copy_form);
            double merge_s = load(s, "PDO_merge" + std::to_string(round), file_form);
            if (!ok || load_s < 0 || upsert_s < 0 || merge_s < 0) {
                state.SkipWithError(s.why.c_str());
                return;
            }
            if (s.value("SELECT count(*) FROM (SELECT * FROM bench_kit EXCEPT SELECT * FROM bench_kit_copy) d") !=
                "0") {
                state.SkipWithError("the loaded rows differ from the anchor's");
                return;
            }
            fresh.push_back(copy_s / load_s);
            merge.push_back(upsert_s / merge_s);

            ok = s.exec("TRUNCATE bench_kit; UPDATE qob_load.settings SET tstamp_format = 'YYYY-MM-DD HH24:MI:SS'");
            double iso_s = load(s, "PDO_iso" + std::to_string(round), copy_form);
            ok = s.exec("UPDATE qob_load.settings SET tstamp_format = DEFAULT") && ok;
            if (!ok || iso_s < 0 || s.value("SELECT count(*) FROM bench_kit") != std::to_string(kRows)) {
                state.SkipWithError(("ISO rows: " + s.why).c_str());
                return;
            }
            iso.push_back(copy_s / iso_s);

            /* every key stored in both tables: each line of either load a merge */
            double mixed_upsert_s = staged_upsert(s, mixed_copy_form);
            double mixed_s = load(s, "PDO_mixed" + std::to_string(round), mixed_form);
            if (mixed_upsert_s < 0 || mixed_s < 0) {
                state.SkipWithError(("mixed merge: " + s.why).c_str());
                return;
            }
            mixed.push_back(mixed_upsert_s / mixed_s);

            if (!s.exec("TRUNCATE da_loaded_blocks, bench_da_copy")) {
                state.SkipWithError(s.why.c_str());
                return;
            }
            t0 = std::chrono::steady_clock::now();
            ok = s.copy_in("COPY bench_da_copy FROM STDIN (DELIMITER '|', NULL '')", da_copy_form);
            double da_copy_s = seconds(t0);
            const std::string da_file = "DABLKbench" + std::to_string(round);
            double da_s = load(s, da_file, da_form,
                               "CALL da_load.blocks_load_file('" + da_file +
                                   "', 'da_loaded_blocks', NULL, NULL, NULL, NULL, NULL)");
            if (!ok || da_s < 0 || s.value("SELECT count(*) FROM da_loaded_blocks") != std::to_string(kRows)) {
                state.SkipWithError(("DA facts: " + s.why).c_str());
                return;
            }
            da.push_back(da_copy_s / da_s);
        }
        report(state, "new_iso_vs_copy", iso);
        report(state, "merge_mixed_vs_staged_upsert", mixed);
        report(state, "da_blocks_vs_copy", da);
        report(state, "new_vs_copy", fresh);
        report(state, "merge_vs_staged_upsert", merge);
    }
}
BENCHMARK(BM_ProcedureVersusAnchors)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
