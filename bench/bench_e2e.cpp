/*
 * The ox_loader program end to end against the server's own bulk paths, in
 * one run with interleaved rounds (each figure a ratio to its anchor of the
 * same round; min/median/max over the rounds):
 *
 *  - LoadVersusCopy: OX_BENCH_ROWS rows (default 1,000,000) in 100 LIF files
 *    into a 10-column traffic table whose 3-column primary key starts with a
 *    timestamp (5 expression columns, 4 addvalue columns), one foreground
 *    loader until its input directory is empty, against COPY FROM STDIN of
 *    the same final rows into a fresh table of the same definition. Then
 *    the merge: the same files again (every row merges into its stored
 *    row) against a staging table and INSERT ... ON CONFLICT of the same
 *    rows into a copy holding the first load.
 *  - EightLoaders: eight datasources, eight input directories, the rows
 *    split between them, once into eight tables and once into one shared
 *    table, against one loader of all the rows and one COPY with the key.
 *  - DataAvailability: the plain load with a data-availability block
 *    configured for the table (whose first column is the cell, so that
 *    every row is a block fact of its own) against the same load with DA
 *    settings off.
 *  - RssOverFiles: 1,000 small files through one loader: its resident
 *    memory after 100 and after 1,000 files, and its peak.
 *
 * Loader and backend CPU seconds of each loader run are reported too (the
 * backends' as the CPU of the server's processes over the run).
 *
 * Settings: OX_BENCH_ROWS (rows of the data set), OX_BENCH_ROUNDS (default 3),
 * OX_BENCH_LOADER (another ox_loader program to run, say an earlier build).
 * The server comes from PGHOST/PGPORT; without them the private cluster of
 * scripts/pg-cluster is started. The database "ox_bench_e2e" is made with
 * scripts/db-init.
 */
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_datasource.h"
#include "bench_pg.h"
#include "bench_pg_exec.h"

namespace {

const char *const kDatabase = "ox_bench_e2e";
const long kIntervals = 96;               /* starts per cell: one day of 15 minutes */
const long kDayStart = 1700006400;        /* a UTC midnight */
const char *const kKey = "tstamp, cell_key, start_time";

long setting(const char *name, long fallback)
{
    const char *v = getenv(name);
    return v && atol(v) > 0 ? atol(v) : fallback;
}

long total_rows() { return setting("OX_BENCH_ROWS", 1000000); }
int rounds() { return static_cast<int>(setting("OX_BENCH_ROUNDS", 3)); }

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

/* The figures of a benchmark by name, one value per round. */
using figures = std::map<std::string, std::vector<double>>;

/* Min, median and max of each figure over the rounds, as counters name_min/_median/_max. */
void report(benchmark::State &state, figures all)
{
    for (auto &kv : all) {
        std::vector<double> &v = kv.second;
        std::sort(v.begin(), v.end());
        state.counters[kv.first + "_min"] = v.front();
        state.counters[kv.first + "_median"] = v[v.size() / 2];
        state.counters[kv.first + "_max"] = v.back();
    }
}

/*
 * A LIF file of `records` CELLSTATS records from record `first`: record i is
 * cell <prefix>(i / 96) in interval i % 96 of the day.
 */
void write_lif(const std::string &path, const std::string &prefix, long first, long records)
{
    std::string text = "#%kuv 1.0\nFILENAME x.lif\n";
    char rec[256];
    for (long i = first; i < first + records; i++) {
        snprintf(rec, sizeof rec,
                 "CELLSTATS {\nCELL_NAME %s%ld\nSTART_TIME %ld\nPERIOD 900\nC1 %ld\nC2 %ld.5\n"
                 "C3 %ld\nNAME site%ld\n}\n",
                 prefix.c_str(), i / kIntervals, kDayStart + 900 * (i % kIntervals), i % 1000,
                 i % 77, i % 4096, i % 100);
        text += rec;
    }
    std::ofstream(path, std::ios::binary) << text;
}

/*
 * The traffic table (when `create`) and the datasource `name` (id) feeding
 * it from CELLSTATS records out of dir. The timestamp is the first column,
 * or with cell_first the cell (the first value is a block fact's instance).
 */
std::string schema(const std::string &table, int id, const std::string &name, const std::string &dir,
                   bool create, bool cell_first)
{
    const std::string ds = std::to_string(id);
    const std::string tstamp_order = cell_first ? "2" : "1", cell_order = cell_first ? "1" : "2";
    std::string sql = "SET client_min_messages = warning;";
    if (create)
        sql += "DROP TABLE IF EXISTS " + table + ";"
               "CREATE TABLE " + table + " (" +
               (cell_first ? "cell_key varchar(32) NOT NULL, tstamp timestamp(0) NOT NULL,"
                           : "tstamp timestamp(0) NOT NULL, cell_key varchar(32) NOT NULL,") +
               "  start_time bigint NOT NULL, end_time bigint, v1 numeric, v2 numeric, v3 numeric,"
               "  v4 numeric, v5 numeric, v6 varchar(16), PRIMARY KEY (" + std::string(kKey) + "));";
    sql +=
        bench_datasource_sql(id, name) +
        "INSERT INTO lc_loader_config VALUES (" + ds + ", 'UTC', '" + dir + "/in/', '1,1');"
        "INSERT INTO lc_loadmap (ruleset_id, blockname, tabname, colname, coltype, colorder,"
        "  update_flag, expression, update_mode, colalias, active)"
        "  SELECT " + ds + ", 'CELLSTATS', '" + table + "', c, t, o, f, e, m, 'a' || o, '1' FROM (VALUES"
        "  ('tstamp', 'NORM', " + tstamp_order + ", NULL::int, 'START_TIME', NULL),"
        "  ('cell_key', 'RETR', " + cell_order + ", NULL, 'CELL_NAME', NULL),"
        "  ('start_time', 'STRT', 3, NULL, 'START_TIME', NULL),"
        "  ('end_time', 'ENDT', 4, NULL, 'START_TIME + PERIOD', NULL),"
        "  ('v1', 'NORM', 5, 1, 'C1', 'addvalue'), ('v2', 'NORM', 6, 1, 'C1 * 2', 'addvalue'),"
        "  ('v3', 'NORM', 7, 1, 'C2 + C3', 'addvalue'), ('v4', 'NORM', 8, 1, 'C3 / 4', 'addvalue'),"
        "  ('v5', 'NORM', 9, 1, 'C2', 'setvalue'), ('v6', 'NORM', 10, 1, 'UPPER(NAME)', 'setvalue'))"
        "  AS cols(c, t, o, f, e, m);";
    return sql;
}

/* CPU seconds (user + system) of the server's processes: the postmaster's children. */
double server_cpu_seconds()
{
    const char *pgdir = getenv("OX_PG_DIR");
    std::ifstream pidfile(std::string(pgdir ? pgdir : "") + "/data/postmaster.pid");
    long postmaster = 0;
    if (!(pidfile >> postmaster))
        return 0;
    double total = 0;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    DIR *d = opendir("/proc");
    while (dirent *e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        std::getline(in, line);
        size_t paren = line.rfind(')');
        if (paren == std::string::npos)
            continue;
        /* after the name: state ppid ... utime (14th field) stime (15th) */
        std::vector<std::string> f;
        size_t at = paren + 2;
        while (at < line.size() && f.size() < 13) {
            size_t sp = line.find(' ', at);
            f.push_back(line.substr(at, sp - at));
            at = sp == std::string::npos ? line.size() : sp + 1;
        }
        if (f.size() == 13 && atol(f[1].c_str()) == postmaster)
            total += (atof(f[11].c_str()) + atof(f[12].c_str())) / tick;
    }
    if (d)
        closedir(d);
    return total;
}

long status_kb(pid_t pid, const char *field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0)
            return atol(line.c_str() + strlen(field));
    return 0;
}

size_t entries(const std::string &dir, bool only_inputs)
{
    size_t n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            /* hidden names and the intake's own lock links and owner records are no input */
            if (e->d_name[0] == '.' || std::strncmp(e->d_name, "INUSE.", 6) == 0)
                continue;
            if (!only_inputs || e->d_type == DT_REG)
                n++;
        }
        closedir(d);
    }
    return n;
}

/* One datasource of the run: its name, its installation directory (in/, in/good, in/bad, log/). */
struct Source {
    std::string name, dir;
    pid_t pid = 0;
    size_t files = 0;
    std::vector<std::string> staged; /* LIF files ready to be linked into in/ */
};

/* What one run of loaders took: wall, the loaders' CPU, the server's CPU over the run. */
struct RunFigures {
    double wall = 0, loader_cpu = 0, server_cpu = 0;
    bool ok = true;
};

struct E2e {
    std::string root, why, loader_bin;
    PGconn *admin = nullptr;
    std::map<std::string, Source> sources;
    int instance = 0;

    bool start()
    {
        loader_bin = getenv("OX_BENCH_LOADER") ? getenv("OX_BENCH_LOADER") : OX_LOADER_BIN;
        if (access(loader_bin.c_str(), X_OK) != 0)
            return fail("no ox_loader at " + loader_bin);
        char tmpl[] = "/tmp/ox_bench_e2e.XXXXXX";
        if (!mkdtemp(tmpl))
            return fail("mkdtemp");
        root = tmpl;
        chmod(root.c_str(), 0755);
        mkdir((root + "/ext").c_str(), 0755);
        mkdir((root + "/data").c_str(), 0755);
        setenv("OX_EXT_DAT_DIR", (root + "/ext").c_str(), 1);
        if (!bench_pg_kit_database(kDatabase, &why))
            return false;
        const char *keys[] = {"dbname", nullptr};
        const char *vals[] = {kDatabase, nullptr};
        admin = PQconnectdbParams(keys, vals, 0);
        if (PQstatus(admin) != CONNECTION_OK)
            return fail(PQerrorMessage(admin));
        return true;
    }

    bool fail(const std::string &text)
    {
        why = text;
        return false;
    }

    /* The datasource `name` (id) into table, its files: `rows` rows from cells prefix in `files` files. */
    Source *source(const std::string &name, int id, const std::string &table, bool create_table,
                   const std::string &prefix, long rows, long files, bool cell_first = false)
    {
        Source &s = sources[name];
        s.name = name;
        s.dir = root + "/" + name;
        for (const char *sub : {"", "/in", "/in/good", "/in/bad", "/log", "/data"})
            mkdir((s.dir + sub).c_str(), 0755);
        std::string err = bench_exec(admin, schema(table, id, name, s.dir, create_table, cell_first));
        if (!err.empty()) {
            why = err;
            return nullptr;
        }
        s.staged.clear();
        const long per_file = rows / files;
        for (long f = 0; f < files; f++) {
            char file[64];
            snprintf(file, sizeof file, "/data/F%05ld.lif", f);
            write_lif(s.dir + file, prefix, f * per_file, per_file);
            s.staged.push_back(s.dir + file);
        }
        return &s;
    }

    pid_t spawn(Source &s)
    {
        std::vector<std::string> args{loader_bin, "-name", s.name, "-version", "1", "-foreground",
                                      "-wakeup", "1"};
        std::map<std::string, std::string> env;
        for (const char *pass : {"PATH", "PGHOST", "PGPORT", "PGUSER"})
            if (const char *v = getenv(pass))
                env[pass] = v;
        env["DB_USERNAME"] = getenv("PGUSER") ? getenv("PGUSER") : "ox";
        env["DB_PASSWORD"] = getenv("OX_PG_PASSWORD") ? getenv("OX_PG_PASSWORD") : "ox_test";
        env["ORACLE_SID"] = kDatabase;
        env["HOME"] = s.dir;
        env["TZ"] = "UTC";
        env["QOB_NLS_PATH"] = bench_source_dir() + "/nls";
        env["QOB_NLS_LANG"] = "en";
        env["QOB_LOG"] = s.dir + "/log";
        env["QOB_DB_LOGNAME"] = "loader.log";
        env["QOB_LDR_PID_FILE"] = s.dir + "/pid";
        env["QOB_INSTALL_INSTANCE"] = "e2e" + std::to_string(getpid()) + "_" + std::to_string(instance++);
        std::vector<std::string> env_text;
        for (const auto &kv : env)
            env_text.push_back(kv.first + "=" + kv.second);
        std::vector<char *> argv, envp;
        for (auto &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        for (auto &t : env_text)
            envp.push_back(&t[0]);
        envp.push_back(nullptr);
        /* The loader's own output goes to its log; its standard streams to /dev/null. */
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        pid_t child = 0;
        if (posix_spawn(&child, argv[0], &quiet, nullptr, argv.data(), envp.data()) != 0)
            child = 0;
        posix_spawn_file_actions_destroy(&quiet);
        return child;
    }

    /* Puts the staged files of s into its input directory (the disposed ones of before are gone). */
    void stage(Source &s)
    {
        system(("rm -f '" + s.dir + "'/in/good/* '" + s.dir + "'/in/bad/*").c_str());
        for (const auto &f : s.staged)
            link(f.c_str(), (s.dir + "/in/" + f.substr(f.rfind('/') + 1)).c_str());
        s.files = s.staged.size();
    }

    /* Runs one loader per source until each input directory is empty and every file disposed of. */
    RunFigures run(const std::vector<Source *> &set)
    {
        RunFigures out;
        /* The same files again are a new feed here, not a redelivery: the load ledger forgets them. */
        bench_exec(admin, "TRUNCATE qob_load_ledger");
        for (Source *s : set)
            stage(*s);
        const double server0 = server_cpu_seconds();
        auto t0 = std::chrono::steady_clock::now();
        for (Source *s : set) {
            s->pid = spawn(*s);
            out.ok = out.ok && s->pid > 0;
        }
        for (bool done = !out.ok; !done && seconds_since(t0) < 3600;) {
            usleep(5000);
            done = true;
            for (Source *s : set)
                done = done && entries(s->dir + "/in", true) == 0 &&
                       entries(s->dir + "/in/good", false) + entries(s->dir + "/in/bad", false) >=
                           s->files;
        }
        out.wall = seconds_since(t0);
        out.server_cpu = server_cpu_seconds() - server0;
        for (Source *s : set) {
            if (s->pid <= 0)
                continue;
            kill(s->pid, SIGTERM);
            int status = 0;
            struct rusage ru {};
            wait4(s->pid, &status, 0, &ru);
            out.loader_cpu += ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
                              ru.ru_stime.tv_usec / 1e6;
            out.ok = out.ok && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                     entries(s->dir + "/in/bad", false) == 0;
        }
        return out;
    }

    long count(const std::string &sql) { return atol(bench_value(admin, sql).c_str()); }

    /* The rows of table as COPY text. */
    std::string copy_out(const std::string &table)
    {
        std::string text;
        PGresult *r = PQexec(admin, ("COPY " + table + " TO STDOUT").c_str());
        bool out = PQresultStatus(r) == PGRES_COPY_OUT;
        PQclear(r);
        char *line = nullptr;
        int n = 0;
        while (out && (n = PQgetCopyData(admin, &line, 0)) > 0) {
            text.append(line, static_cast<size_t>(n));
            PQfreemem(line);
        }
        while ((r = PQgetResult(admin)))
            PQclear(r);
        return text;
    }

    /* COPY FROM STDIN of text into table: rows copied, or -1. */
    long copy_in(const std::string &table, const std::string &text)
    {
        PGresult *r = PQexec(admin, ("COPY " + table + " FROM STDIN").c_str());
        bool in = PQresultStatus(r) == PGRES_COPY_IN;
        PQclear(r);
        if (!in)
            return -1;
        for (size_t at = 0; at < text.size(); at += 65536)
            PQputCopyData(admin, text.data() + at, static_cast<int>(std::min<size_t>(65536, text.size() - at)));
        PQputCopyEnd(admin, nullptr);
        r = PQgetResult(admin);
        long rows = PQresultStatus(r) == PGRES_COMMAND_OK ? atol(PQcmdTuples(r)) : -1;
        PQclear(r);
        while ((r = PQgetResult(admin)))
            PQclear(r);
        return rows;
    }

    /* A fresh table of table's definition: seconds of COPY FROM STDIN of text into it, or -1. */
    double timed_copy(const std::string &table, const std::string &copy, const std::string &text,
                      long want)
    {
        bench_exec(admin, "SET client_min_messages = warning; DROP TABLE IF EXISTS " + copy +
                              "; CREATE TABLE " + copy + " (LIKE " + table + " INCLUDING ALL)");
        bench_exec(admin, "CHECKPOINT");
        auto t0 = std::chrono::steady_clock::now();
        long n = copy_in(copy, text);
        double s = seconds_since(t0);
        return n == want ? s : -1;
    }
};

/* The run's set-up, made by the first benchmark; a benchmark without it is skipped with the reason. */
E2e &the_run(benchmark::State &state)
{
    static E2e e;
    static const bool started = e.start();
    if (!started)
        state.SkipWithError(e.why.c_str());
    return e;
}

/* The CPU seconds of a run of loaders under the figure names <what>_loader_cpu_s and _server_cpu_s. */
void add_cpu(figures *fig, const std::string &what, const RunFigures &f)
{
    (*fig)[what + "_loader_cpu_s"].push_back(f.loader_cpu);
    (*fig)[what + "_server_cpu_s"].push_back(f.server_cpu);
}

void BM_LoadVersusCopy(benchmark::State &state)
{
    E2e &e = the_run(state);
    if (!e.admin)
        return;
    const long rows = total_rows();
    Source *s = e.source("E2E", 400, "bench_e2e", true, "cell", rows, 100);
    if (!s) {
        state.SkipWithError(e.why.c_str());
        return;
    }
    figures fig;
    const std::string set_clause =
        "v1 = t.v1 + excluded.v1, v2 = t.v2 + excluded.v2, v3 = t.v3 + excluded.v3,"
        " v4 = t.v4 + excluded.v4, v5 = excluded.v5, v6 = excluded.v6, end_time = excluded.end_time";
    for (auto _ : state) {
        for (int round = 0; round < rounds(); round++) {
            bench_exec(e.admin, "TRUNCATE bench_e2e; CHECKPOINT");
            RunFigures load = e.run({s});
            const long loaded = e.count("SELECT count(*) FROM bench_e2e");
            const std::string text = e.copy_out("bench_e2e");
            const double copy_s = e.timed_copy("bench_e2e", "bench_e2e_copy", text, rows);

            bench_exec(e.admin, "CHECKPOINT");
            RunFigures merge = e.run({s});
            bench_exec(e.admin, "CHECKPOINT");
            auto t0 = std::chrono::steady_clock::now();
            std::string err = bench_exec(e.admin, "CREATE TEMP TABLE bench_e2e_stage (LIKE bench_e2e)");
            long staged = e.copy_in("bench_e2e_stage", text);
            if (err.empty())
                err = bench_exec(e.admin, "INSERT INTO bench_e2e_copy AS t SELECT * FROM bench_e2e_stage"
                                          " ON CONFLICT (" + std::string(kKey) + ") DO UPDATE SET " +
                                              set_clause + "; DROP TABLE bench_e2e_stage");
            const double upsert_s = seconds_since(t0);
            const std::string diff = bench_value(
                e.admin, "SELECT count(*) FROM (SELECT * FROM bench_e2e EXCEPT SELECT * FROM bench_e2e_copy) d");

            if (!load.ok || !merge.ok || loaded != rows || copy_s < 0 || staged != rows || !err.empty() ||
                diff != "0") {
                state.SkipWithError(("rows " + std::to_string(loaded) + ", copy " + std::to_string(copy_s) +
                                     ", staged " + std::to_string(staged) + ", differing " + diff +
                                     " " + err +
                                     " (logs under " + s->dir + ")")
                                        .c_str());
                return;
            }
            fig["load_rows_per_s"].push_back(rows / load.wall);
            fig["copy_rows_per_s"].push_back(rows / copy_s);
            fig["load_vs_copy"].push_back(copy_s / load.wall);
            fig["merge_rows_per_s"].push_back(rows / merge.wall);
            fig["upsert_rows_per_s"].push_back(rows / upsert_s);
            fig["merge_vs_upsert"].push_back(upsert_s / merge.wall);
            fig["load_wall_s"].push_back(load.wall);
            add_cpu(&fig, "load", load);
            add_cpu(&fig, "merge", merge);
        }
    }
    state.counters["rows"] = static_cast<double>(rows);
    report(state, fig);
}
BENCHMARK(BM_LoadVersusCopy)->Iterations(1)->Unit(benchmark::kSecond);

void BM_EightLoaders(benchmark::State &state)
{
    E2e &e = the_run(state);
    if (!e.admin)
        return;
    const long rows = total_rows(), per = rows / 8;
    Source *one = e.source("E2E_ONE", 401, "bench_e2e_one", true, "cell", rows, 100);
    std::vector<Source *> own, shared;
    bench_exec(e.admin, "SET client_min_messages = warning; DROP TABLE IF EXISTS bench_e2e_shared;"
                        "CREATE TABLE bench_e2e_shared (LIKE bench_e2e_one INCLUDING ALL)");
    for (int i = 0; i < 8 && one; i++) {
        const std::string n = std::to_string(i);
        own.push_back(e.source("E2E_OWN" + n, 410 + i, "bench_e2e_own" + n, true, "cell", per, 13));
        shared.push_back(e.source("E2E_SHR" + n, 420 + i, "bench_e2e_shared", false, "c" + n + "_", per, 13));
    }
    if (!one || std::count(own.begin(), own.end(), nullptr) || std::count(shared.begin(), shared.end(), nullptr)) {
        state.SkipWithError(e.why.c_str());
        return;
    }
    const long staged_rows = 8 * (per / 13) * 13;
    figures fig;
    std::string own_tables;
    for (int i = 0; i < 8; i++)
        own_tables += std::string(i ? ", " : "") + "bench_e2e_own" + std::to_string(i);
    for (auto _ : state) {
        for (int round = 0; round < rounds(); round++) {
            bench_exec(e.admin, "TRUNCATE bench_e2e_one, bench_e2e_shared, " + own_tables + "; CHECKPOINT");
            RunFigures single = e.run({one});
            const std::string text = e.copy_out("bench_e2e_one");
            const double copy_s = e.timed_copy("bench_e2e_one", "bench_e2e_one_copy", text, rows);
            bench_exec(e.admin, "CHECKPOINT");
            RunFigures o = e.run(own);
            bench_exec(e.admin, "CHECKPOINT");
            RunFigures sh = e.run(shared);
            long own_rows = 0;
            for (int i = 0; i < 8; i++)
                own_rows += e.count("SELECT count(*) FROM bench_e2e_own" + std::to_string(i));
            const long shared_rows = e.count("SELECT count(*) FROM bench_e2e_shared");
            if (!single.ok || !o.ok || !sh.ok || copy_s < 0 || own_rows != staged_rows ||
                shared_rows != staged_rows) {
                state.SkipWithError(("own rows " + std::to_string(own_rows) + ", shared rows " +
                                     std::to_string(shared_rows) + ", want " + std::to_string(staged_rows))
                                        .c_str());
                return;
            }
            const double r1 = rows / single.wall, ro = staged_rows / o.wall, rs = staged_rows / sh.wall,
                         rc = rows / copy_s;
            fig["one_rows_per_s"].push_back(r1);
            fig["copy_rows_per_s"].push_back(rc);
            fig["eight_own_rows_per_s"].push_back(ro);
            fig["eight_shared_rows_per_s"].push_back(rs);
            fig["eight_own_vs_one"].push_back(ro / r1);
            fig["eight_shared_vs_one"].push_back(rs / r1);
            fig["eight_own_vs_copy"].push_back(ro / rc);
            fig["eight_shared_vs_copy"].push_back(rs / rc);
            add_cpu(&fig, "eight_own", o);
            add_cpu(&fig, "eight_shared", sh);
        }
    }
    report(state, fig);
}
BENCHMARK(BM_EightLoaders)->Iterations(1)->Unit(benchmark::kSecond);

void BM_DataAvailability(benchmark::State &state)
{
    E2e &e = the_run(state);
    if (!e.admin)
        return;
    const long rows = total_rows();
    Source *s = e.source("E2E_DA", 430, "bench_e2e_da_tab", true, "cell", rows, 100, true);
    if (!s) {
        state.SkipWithError(e.why.c_str());
        return;
    }
    const std::string on_sql = "DELETE FROM jtd_dict_table WHERE table_id = 430;"
                               "DELETE FROM da_blockname_config WHERE lc_datasource_id = 430;"
                               "INSERT INTO jtd_dict_table VALUES (430, 'bench_e2e_da_tab', 9);"
                               "INSERT INTO da_blocknames VALUES (430, 'CELLSTATS') ON CONFLICT DO NOTHING;"
                               "INSERT INTO da_blockname_config VALUES (430, 430);"
                               "INSERT INTO jt_frequency VALUES (3, 900) ON CONFLICT DO NOTHING;";
    const std::string off_sql = "DELETE FROM jtd_dict_table WHERE table_id = 430;"
                                "DELETE FROM da_blockname_config WHERE lc_datasource_id = 430;";
    const std::string reset = "TRUNCATE bench_e2e_da_tab, da_loaded_blocks, jtl_loaded_table_interval, "
                              "da_table_row_counts; CHECKPOINT";
    figures fig;
    for (auto _ : state) {
        for (int round = 0; round < rounds(); round++) {
            bench_exec(e.admin, off_sql + reset);
            RunFigures off = e.run({s});
            const long off_rows = e.count("SELECT count(*) FROM bench_e2e_da_tab");
            bench_exec(e.admin, on_sql + reset);
            RunFigures on = e.run({s});
            const long on_rows = e.count("SELECT count(*) FROM bench_e2e_da_tab");
            /* the first column (the block fact's instance) is the cell: one fact per row */
            const long blocks = e.count("SELECT count(*) FROM da_loaded_blocks");
            const long counted = e.count("SELECT coalesce(sum(row_count), 0) FROM da_table_row_counts");
            if (!off.ok || !on.ok || off_rows != rows || on_rows != rows || blocks != rows || counted != rows) {
                state.SkipWithError(("rows " + std::to_string(off_rows) + "/" + std::to_string(on_rows) +
                                     ", block facts " + std::to_string(blocks) + ", counted " +
                                     std::to_string(counted) + " (logs under " + s->dir + ")")
                                        .c_str());
                return;
            }
            fig["da_off_rows_per_s"].push_back(rows / off.wall);
            fig["da_on_rows_per_s"].push_back(rows / on.wall);
            fig["da_on_vs_off_time"].push_back(on.wall / off.wall);
            add_cpu(&fig, "da_on", on);
            add_cpu(&fig, "da_off", off);
        }
    }
    report(state, fig);
}
BENCHMARK(BM_DataAvailability)->Iterations(1)->Unit(benchmark::kSecond);

void BM_RssOverFiles(benchmark::State &state)
{
    E2e &e = the_run(state);
    if (!e.admin)
        return;
    Source *s = e.source("E2E_RSS", 440, "bench_e2e_rss", true, "cell", 1000 * 100, 1000);
    if (!s) {
        state.SkipWithError(e.why.c_str());
        return;
    }
    long rss_100 = 0, rss_1000 = 0, peak = 0;
    for (auto _ : state) {
        e.stage(*s);
        s->pid = e.spawn(*s);
        if (s->pid <= 0) {
            state.SkipWithError("cannot start ox_loader");
            return;
        }
        auto disposed = [&] { return entries(s->dir + "/in/good", false) + entries(s->dir + "/in/bad", false); };
        auto t0 = std::chrono::steady_clock::now();
        while (disposed() < 100 && seconds_since(t0) < 600)
            usleep(20000);
        rss_100 = status_kb(s->pid, "VmRSS:");
        while ((disposed() < 1000 || entries(s->dir + "/in", true) > 0) && seconds_since(t0) < 600)
            usleep(20000);
        rss_1000 = status_kb(s->pid, "VmRSS:");
        peak = status_kb(s->pid, "VmHWM:");
        kill(s->pid, SIGTERM);
        waitpid(s->pid, nullptr, 0);
    }
    if (e.count("SELECT count(*) FROM bench_e2e_rss") != 1000 * 100)
        state.SkipWithError(("rows missing (logs under " + s->dir + ")").c_str());
    state.counters["rss_after_100_files_MB"] = rss_100 / 1024.0;
    state.counters["rss_after_1000_files_MB"] = rss_1000 / 1024.0;
    state.counters["peak_rss_MB"] = peak / 1024.0;
}
BENCHMARK(BM_RssOverFiles)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
