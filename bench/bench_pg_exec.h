/*
 * Statements run on a benchmark's database through plain libpq, for the
 * set-up and checks around the measured loops: a list on a connection of
 * its own, or one statement or query on a connection in hand.
 */
#ifndef OX_BENCH_PG_EXEC_H
#define OX_BENCH_PG_EXEC_H

#include <libpq-fe.h>

#include <string>

/* Runs SQL: "" or the server's message. */
inline std::string bench_exec(PGconn *c, const std::string &sql)
{
    PGresult *r = PQexec(c, sql.c_str());
    ExecStatusType st = PQresultStatus(r);
    std::string err = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK ? "" : PQresultErrorMessage(r);
    PQclear(r);
    return err;
}

/* The first value of a query, "" for none. */
inline std::string bench_value(PGconn *c, const std::string &sql)
{
    PGresult *r = PQexec(c, sql.c_str());
    std::string v = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return v;
}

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
