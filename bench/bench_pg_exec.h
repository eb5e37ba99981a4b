/*
 * One statement list run on a benchmark's database through plain libpq, for
 * the set-up and checks around the measured loops.
 */
#ifndef OX_BENCH_PG_EXEC_H
#define OX_BENCH_PG_EXEC_H

#include <libpq-fe.h>

#include <string>

/* true when every statement ran; else *why holds the server's message. */
inline bool bench_pg_exec(const char *database, const std::string &sql, std::string *why)
{
    const char *keys[] = {"dbname", nullptr};
    const char *vals[] = {database, nullptr};
    PGconn *c = PQconnectdbParams(keys, vals, 0);
    PGresult *r = PQstatus(c) == CONNECTION_OK ? PQexec(c, sql.c_str()) : nullptr;
    bool ok = r && (PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK);
    if (!ok)
        *why = PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
    return ok;
}

#endif
