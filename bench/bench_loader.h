/*
 * What the end-to-end benchmarks share: SQL on an admin connection, LIF
 * files of the CELLSTATS block, and one loader context of a bench
 * datasource on a database made with scripts/db-init.
 */
#ifndef OX_BENCH_LOADER_H
#define OX_BENCH_LOADER_H

#include <libpq-fe.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_datasource.h"
#include "bench_pg.h"
#include "bench_pg_exec.h"
#include "log.h"
#include "map_context.h"
#include "map_driver.h"

/*
 * Writes the LIF file `name` of `records` CELLSTATS records into dir: record
 * i is cell (first + (i - first) / intervals) in interval (i - first) %
 * intervals of 900 seconds from 1700000000.
 */
inline void bench_write_lif(const std::string &dir, const std::string &name, long first, long records,
                            long intervals = 1)
{
    /* The records go to a dot-prefixed name first and are renamed at the end. The rename stays
       within one directory, so the final name appears in one step and with its full content. */
    std::string tmp = dir + "/." + name;
    FILE *f = fopen(tmp.c_str(), "w");
    fprintf(f, "#%%kuv 1.0\nFILENAME %s\n", name.c_str());
    /* With first 100 and intervals 4, record 105 is cell101 (100 + 5 / 4) at START_TIME 1700000900
       (interval 5 % 4 = 1). Cell and start time form the table's primary key, so files written
       with adjoining ranges of first and records share no key. */
    for (long i = first; i < first + records; i++)
        fprintf(f,
                "CELLSTATS {\nCELL_NAME cell%ld\nSTART_TIME %ld\nPERIOD 900\nC1 %ld\nC2 %ld.5\n"
                "C3 %ld\nNAME site%ld\n}\n",
                first + (i - first) / intervals, 1700000000L + 900 * ((i - first) % intervals),
                i % 1000, i % 77, i % 4096, i % 100);
    fclose(f);
    rename(tmp.c_str(), (dir + "/" + name).c_str());
}

/*
 * The traffic table `table` (10 columns, 5 of them expressions) and its
 * datasource `name` (id, with ruleset id = id) fed by CELLSTATS records.
 */
inline std::string bench_cellstats_schema(const std::string &table, int id, const std::string &name)
{
    const std::string ds = std::to_string(id);
    /* Dropping the table first lets a rerun start empty. The table name goes in both unquoted and
       as a text value, so pass it in lower case: PostgreSQL folds only the unquoted one. For
       record 1100 (C1 100, C2 22.5, C3 1100, NAME site0) the expressions give v2 200, v4 1122.5,
       v6 275 and v7 SITE0. */
    std::string sql =
        "SET client_min_messages = warning;"
        "DROP TABLE IF EXISTS " + table + ";"
        "CREATE TABLE " + table + " (cell_key varchar(32) NOT NULL, start_time bigint NOT NULL, "
        "  end_time bigint, v1 numeric, v2 numeric, v3 numeric, v4 numeric, v5 numeric, v6 numeric,"
        "  v7 varchar(16), PRIMARY KEY (cell_key, start_time));" +
        bench_datasource_sql(id, name) +
        "INSERT INTO lc_loadmap (ruleset_id, blockname, tabname, colname, coltype, colorder,"
        "  expression, update_mode, colalias, active)"
        "  SELECT " + ds + ", 'CELLSTATS', '" + table + "', c, t, o, e, m, 'a' || o, '1' FROM (VALUES"
        "  ('cell_key', 'RETR', 1, 'CELL_NAME', NULL), ('start_time', 'STRT', 2, 'START_TIME', NULL),"
        "  ('end_time', 'ENDT', 3, 'START_TIME + PERIOD', NULL), ('v1', 'NORM', 4, 'C1', 'addvalue'),"
        "  ('v2', 'NORM', 5, 'C1 * 2', 'addvalue'), ('v3', 'NORM', 6, 'C2', 'setvalue'),"
        "  ('v4', 'NORM', 7, 'C2 + C3', 'setvalue'), ('v5', 'NORM', 8, 'C3', 'setvalue'),"
        "  ('v6', 'NORM', 9, 'C3 / 4', 'setvalue'), ('v7', 'NORM', 10, 'UPPER(NAME)', 'setvalue'))"
        "  AS cols(c, t, o, e, m);";
    return sql;
}

/* One loader context for a run: the datasource `name` (id) of the schema SQL, reading dir/in. */
struct BenchLoader {
    std::string dir, why;
    PGconn *admin = nullptr;
    map_handle *h = nullptr;
    /* args holds the addresses of account, nv and pid_path, so a copy of a started object would
       still point into the original. */
    db_account account;
    std::string pid_path;
    name_and_version_rec nv{};
    map_init_args args{};

    /* The id and name must be those the schema SQL was built with. The first step that fails ends
       the start and leaves its reason in why. */
    bool start(const char *database, const char *name, int datasource_id, const std::string &schema)
    {
        if (!bench_pg_server(&why))
            return false;
        std::string tmpl_text = std::string("/tmp/") + database + ".XXXXXX";
        /* mkdtemp writes the chosen name over the X's in place, hence a writable string. */
        std::string tmpl = tmpl_text;
        if (!mkdtemp(&tmpl[0]))
            return fail("mkdtemp");
        dir = tmpl;
        /* mkdtemp creates the directory with mode 0700; this lets other accounts reach the ext
           directory handed to db-init. */
        chmod(dir.c_str(), 0755);
        for (const char *sub : {"/in", "/ext", "/log"})
            mkdir((dir + sub).c_str(), 0755);
        std::string init = "OX_EXT_DAT_DIR='" + dir + "/ext' '" + bench_source_dir() +
                           "/scripts/db-init' " + database + " >/dev/null";
        if (system(init.c_str()) != 0)
            return fail("scripts/db-init failed");
        /* Host, port, user and password are not given here, so libpq takes them from the PG*
           environment or its defaults. */
        const char *keys[] = {"dbname", nullptr};
        const char *vals[] = {database, nullptr};
        admin = PQconnectdbParams(keys, vals, 0);
        if (PQstatus(admin) != CONNECTION_OK)
            return fail(PQerrorMessage(admin));
        /* An empty string from bench_exec means success, so the config row is tried only once the
           schema is in place. */
        std::string err = bench_exec(admin, schema);
        if (err.empty())
            err = bench_exec(admin, "INSERT INTO lc_loader_config VALUES (" +
                                        std::to_string(datasource_id) + ", 'UTC', '" + dir +
                                        "/in/', '1,1')");
        if (!err.empty())
            return fail(err);

        /* Matches the UTC of the config row, and is set for the whole process before the log and
           the loader start. */
        setenv("TZ", "UTC", 1);
        std::string nls = bench_source_dir() + "/nls";
        log_init(LOG_WARNING, "en", (dir + "/log").c_str(), nls.c_str(), "bench.log");
        account.user = getenv("PGUSER") ? getenv("PGUSER") : "ox";
        account.password = getenv("OX_PG_PASSWORD") ? getenv("OX_PG_PASSWORD") : "ox_test";
        /* This field carries the PostgreSQL database name. */
        account.oracle_sid = database;
        pid_path = dir + "/log/pid";
        nv.name = strdup(name);
        nv.version = strdup("1");
        nv.reread_timeout = 7200;
        args.hierarchy_mode = 1;
        args.name_and_version = &nv;
        args.account = &account;
        args.log_level = LOG_WARNING;
        args.pid_path = &pid_path;
        args.delete_flag = 1;
        args.load_mode = 1;
        h = map_init(nullptr, MAP_INIT_BUILD, args);
        if (!h)
            return fail("map_init failed (see " + dir + "/log/bench.log)");
        /* h is already set when this check fails, so the return value, not h, tells whether the
           start succeeded. */
        if (!h->ctx->pdo)
            return fail("no bulk output context (see " + dir + "/log/bench.log)");
        return true;
    }

    /* Returns false every time, so that a failing step can record its reason and leave in one
       statement. */
    bool fail(const std::string &text)
    {
        why = text;
        return false;
    }
};

#endif
