/*
 * The server of the database benchmarks: the one PGHOST/PGPORT name, or else
 * the private cluster of scripts/pg-cluster, started here and named in the
 * environment for the rest of the process.
 */
#ifndef OX_BENCH_PG_H
#define OX_BENCH_PG_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

inline std::string bench_source_dir()
{
    const char *s = getenv("OX_SOURCE_DIR");
    return s ? s : OX_SOURCE_DIR;
}

/* true when a server is named or the private cluster started; else *why says why not. */
inline bool bench_pg_server(std::string *why)
{
    if (getenv("PGHOST") && getenv("PGPORT"))
        return true;
    std::string cmd = "'" + bench_source_dir() + "/scripts/pg-cluster' start";
    FILE *p = popen(cmd.c_str(), "r");
    char line[1024];
    while (p && fgets(line, sizeof line, p)) {
        char *save = nullptr;
        for (char *w = strtok_r(line, " \n", &save); w; w = strtok_r(nullptr, " \n", &save)) {
            char *eq = strchr(w, '=');
            if (eq && strcmp(w, "export") != 0) {
                *eq = '\0';
                setenv(w, eq + 1, 1);
            }
        }
    }
    if (!p || pclose(p) != 0) {
        *why = "cannot start the private cluster";
        return false;
    }
    return true;
}

/* Starts the server when needed and makes (or renews) the database from the kit. */
inline bool bench_pg_kit_database(const char *database, std::string *why)
{
    if (!bench_pg_server(why))
        return false;
    std::string init = "'" + bench_source_dir() + "/scripts/db-init' " + database + " >/dev/null";
    if (system(init.c_str()) != 0) {
        *why = "scripts/db-init failed";
        return false;
    }
    return true;
}

/* The same, with EXT_DAT_DIR the directory ext_dir (made readable by the server). */
inline bool bench_pg_kit_database_at(const char *database, const char *ext_dir, std::string *why)
{
    if (!bench_pg_server(why))
        return false;
    mkdir(ext_dir, 0755);
    chmod(ext_dir, 0755);
    std::string init = std::string("OX_EXT_DAT_DIR=") + ext_dir + " '" + bench_source_dir() + "/scripts/db-init' " +
                       database + " >/dev/null";
    if (system(init.c_str()) != 0) {
        *why = "scripts/db-init failed";
        return false;
    }
    return true;
}

#endif
