/*
 * The database access layer over libpq: named connections, one statement at
 * a time per connection, query rows read through a cursor in growing batches
 * (so memory stays flat for any result size), values handed out as text or as
 * 4-byte numbers, commit, and a lost link renewed inside zefdb_exec: a query
 * (or a statement that never reached the server) runs again on the fresh
 * connection; a non-query that was sent is reported failed instead, since it
 * may have committed before the link broke.
 *
 * Non-queries run in autocommit: each is committed on its own and a failure
 * undoes only that statement. A query runs in a transaction of its own
 * (BEGIN, DECLARE CURSOR, FETCH) that ends when its rows end, when the next
 * statement starts, or at zefdb_commit.
 *
 * The parts of this file, in order:
 *   - constants (batch sizes, the cursor name, the session settings), the
 *     server's type oids, owners of the client library's objects, and the
 *     column record;
 *   - the records behind the interface: the context, the row description and
 *     the statement of a connection;
 *   - the open handles by connection name and the small helpers: wiping a
 *     secret, logging a server error, clearing a batch or a statement,
 *     freeing a handle, the notice receiver, connection names;
 *   - the session: the loader's time zone pinned and followed, and a new
 *     connection for an account;
 *   - running one command: a lost link told from a failure, the failure
 *     kept, the command run, a statement drained, its transaction ended;
 *   - reading rows: the columns described, numbers parsed, a row converted,
 *     the cursor closed, batches asked for and collected, the next row;
 *   - one attempt of a statement, and a lost link renewed (with its pauses);
 *   - the helpers of the value calls: the current row, the default date
 *     form, text copied out;
 *   - the interface: init and tidy, open and close, exec, results and rows,
 *     values and columns, commit, the connection lookup;
 *   - anonymous blocks with bound values (zefdb_call) and the bind makers.
 */
#include "zefdb.h"

#include <libpq-fe.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "oom_guard.h"
#include "zef_string.h"
#include "zefdb_dialect.h"

/* The log tag of every message of the layer. */
const char *const MOD = "DBI_DB_MSG";

/* Type oids of the server (pg_type.h). */
enum : Oid {
    OID_INT8 = 20,
    OID_INT2 = 21,
    OID_INT4 = 23,
    OID_OID = 26,
    OID_FLOAT4 = 700,
    OID_FLOAT8 = 701,
    OID_DATE = 1082,
    OID_TIMESTAMP = 1114,
    OID_TIMESTAMPTZ = 1184,
    OID_NUMERIC = 1700
};

namespace {

const int MAX_RECONNECTS = 10;
/* Batches start small (most queries read a row or a few) and grow to about BATCH_BYTES. */
const int FIRST_BATCH = 64;
const int MAX_BATCH = 65536;
const long BATCH_BYTES = 1 << 20;
const char *const CURSOR = "zefdb_cursor";
const char *const SESSION_SETTINGS =
    "SET search_path TO ox_compat, pg_catalog, \"$user\", public; "
    "SET standard_conforming_strings TO on; "
    "SET DateStyle TO ISO, YMD";

/* Owners of the client library's objects on the paths that may unwind. */
struct conn_closer {
    void operator()(PGconn *c) const { PQfinish(c); }
};
struct result_clearer {
    void operator()(PGresult *r) const { PQclear(r); }
};
using conn_owner = std::unique_ptr<PGconn, conn_closer>;
using result_owner = std::unique_ptr<PGresult, result_clearer>;

struct Column {
    std::string name; /* upper case, as the dictionary spells unquoted names */
    int type = ZEFDB_TYPE_TEXT;
    bool is_date = false;
    bool is_float_source = false;
};

} // namespace

struct zefdb_ctx {
    int unused = 0;
};

struct zefdb_row_desc {
    std::vector<Column> cols;
    PGresult *batch = nullptr; /* the rows fetched last */
    int row = -1;              /* current row in batch, -1 none */
    std::vector<int32_t> ints; /* per column: the current row's number */
    std::vector<float> floats;
};

struct zefdb_statement {
    PGconn *conn = nullptr;
    bool query = false;        /* a described query is current */
    bool cursor_open = false;
    bool first_fetch_done = false;
    bool row_pending = false;
    bool last_batch = false;   /* no rows beyond the current batch */
    int batch_size = FIRST_BATCH;
    bool in_flight = false;    /* the next batch has been asked for */
    int in_flight_size = 0;
    bool fetch_failed = false;
    bool held = false;         /* the caller's own transaction is open (zefdb_begin) */
    bool cursor_declared = false;
    bool link_lost = false;    /* the last failure was a broken link, not a refusal */
    std::string sql;           /* the caller's text of the current statement */
    std::string zone;          /* the time zone the session was set to */
    zefdb_row_desc desc;
};

namespace {

/* Open handles of the process by connection name; a lookup by a plain name
 * makes no copy of it (std::less<>), so it never allocates. */
std::map<std::string, zefdb_handle *, std::less<>> &registry()
{
    static std::map<std::string, zefdb_handle *, std::less<>> r;
    return r;
}

int g_connection_counter = 0;

/* Zeroes a secret before its memory goes back to the heap (explicit_bzero:
 * a plain memset before free may be dropped by the compiler). */
void wipe(char *secret, size_t n)
{
    if (secret)
        explicit_bzero(secret, n);
}

void assert_failed()
{
    LOG_MSG(LOG_FATAL, MOD, "LOG_MSG_ASSERT_FAILED");
}

std::string trimmed_message(const char *m)
{
    std::string s = m ? m : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

/*
 * Set once a lost link has been logged, cleared when a connection is made:
 * while the server stays away, the loader's retries log at DEBUG, so that an
 * outage leaves one error in the log, not one per try.
 */
bool link_down_logged = false;

/* A state of a broken link or a server going away (not a refusal of the statement). */
bool is_link_state(const char *sqlstate)
{
    return sqlstate && (std::strncmp(sqlstate, "08", 2) == 0 || std::strcmp(sqlstate, "57P01") == 0 ||
                        std::strcmp(sqlstate, "57P02") == 0 || std::strcmp(sqlstate, "57P03") == 0);
}

/* The two lines of a database failure. */
void log_db_error(const std::string &sql, const char *sqlstate, const std::string &message)
{
    bool link = is_link_state(sqlstate);
    bool repeat = link && link_down_logged;
    link_down_logged = link_down_logged || link;
    LOG_MSG(repeat ? LOG_DEBUG : LOG_ERROR, MOD, "DBI_MSG_LAST_SQL", log_quote(sql.c_str()));
    LOG_MSG(repeat ? LOG_DEBUG : LOG_FATAL, MOD, "DBI_MSG_DB_ERROR_2", sqlstate ? sqlstate : "",
            log_quote(message.c_str()));
}

void clear_batch(zefdb_row_desc &d)
{
    if (d.batch)
        PQclear(d.batch);
    d.batch = nullptr;
    d.row = -1;
}

void reset_statement(zefdb_statement &s)
{
    clear_batch(s.desc);
    s.desc.cols.clear();
    s.query = s.cursor_open = s.first_fetch_done = s.row_pending = s.last_batch = false;
    s.batch_size = FIRST_BATCH;
    s.in_flight = false;
}

/* Frees a handle and all it holds, its connection too; the password is wiped first. */
void free_handle(zefdb_handle *h)
{
    if (!h)
        return;
    if (zefdb_statement *s = h->stmt) {
        reset_statement(*s);
        if (s->conn)
            PQfinish(s->conn);
        delete s;
    }
    free(h->connect);
    free(h->user);
    if (h->password)
        wipe(h->password, strlen(h->password));
    free(h->password);
    delete h;
}

struct handle_deleter {
    void operator()(zefdb_handle *h) const { free_handle(h); }
};
using handle_owner = std::unique_ptr<zefdb_handle, handle_deleter>;

/* The server's notices become WARNING lines with the statement they came from. */
void notice_receiver(void *arg, const PGresult *res)
{
    const zefdb_statement *s = static_cast<const zefdb_statement *>(arg);
    const char *severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
    int level = LOG_DEBUG;
    if (severity && strcmp(severity, "WARNING") == 0)
        level = LOG_WARNING;
    else if (severity && (strcmp(severity, "NOTICE") == 0 || strcmp(severity, "INFO") == 0))
        level = LOG_INFO;
    LOG_MSG(level, MOD, "DBI_MSG_LAST_SQL", log_quote(s->sql.c_str()));
    LOG_MSG(level, MOD, "DBI_MSG_DB_WARNING",
            log_quote(trimmed_message(PQresultErrorMessage(res)).c_str()));
}

/* The connection name: connect-string prefix, process id, per-process counter, at most 63 bytes. */
void make_connection_name(const char *connect, char name[64])
{
    char suffix[40];
    snprintf(suffix, sizeof suffix, "_%d_%d", (int)getpid(), ++g_connection_counter);
    size_t room = 63 - strlen(suffix);
    std::string prefix;
    for (const char *p = connect; *p && prefix.size() < room; p++)
        prefix += (*p >= 0x20 && *p < 0x7f) ? *p : '?';
    snprintf(name, 64, "%s%s", prefix.c_str(), suffix);
}

/*
 * The zone the loader's local times are in: TZ when set (without the leading
 * ':' of the file form), else the zone /etc/localtime names, else UTC. Only a
 * zone name made of letters, digits and "/_+-" is taken.
 */
std::string loader_time_zone()
{
    std::string zone;
    const char *tz = getenv("TZ");
    if (tz && *tz) {
        zone = tz[0] == ':' ? tz + 1 : tz;
    } else {
        static const std::string system_zone = [] {
            char link[512];
            ssize_t n = readlink("/etc/localtime", link, sizeof link - 1);
            if (n <= 0)
                return std::string();
            link[n] = '\0';
            const char *at = strstr(link, "zoneinfo/");
            return at ? std::string(at + strlen("zoneinfo/")) : std::string();
        }();
        zone = system_zone;
    }
    bool plain = !zone.empty() && zone[0] != '/';
    for (char ch : zone) {
        if (!isalnum((unsigned char)ch) && !strchr("/_+-", ch))
            plain = false;
    }
    return plain ? zone : "UTC";
}

/*
 * Every session of the process runs in the loader's own zone, whatever the
 * server's default, so that the server's current time and the loader's
 * local times agree on every connection and after every reconnect. A zone
 * the server does not know fails the connection.
 */
bool pin_time_zone(PGconn *c, const std::string &zone)
{
    const char *values[1] = {zone.c_str()};
    const char *sql = "SELECT pg_catalog.set_config('TimeZone', $1, false)";
    PGresult *r = PQexecParams(c, sql, 1, nullptr, values, nullptr, nullptr, 0);
    bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!ok) {
        log_db_error(sql, PQresultErrorField(r, PG_DIAG_SQLSTATE),
                     trimmed_message(PQresultErrorMessage(r)));
        LOG_MSG(LOG_ERROR, MOD, "DBI_MSG_TIME_ZONE", log_quote(zone.c_str()));
    }
    PQclear(r);
    return ok;
}

/*
 * The loader takes its zone from its configuration after it has connected
 * (and may change it on a reload): a session follows the zone before its
 * next statement, so the server's times and the loader's agree throughout.
 */
bool follow_time_zone(zefdb_statement &s)
{
    std::string zone = loader_time_zone();
    if (zone == s.zone)
        return true;
    if (!pin_time_zone(s.conn, zone))
        return false;
    s.zone = zone;
    return true;
}

/*
 * A new connection for the account, or nullptr (logged). The session gets the
 * compatibility search path, standard strings, ISO dates and the loader's
 * time zone.
 */
PGconn *connect_account(const char *connect, const char *user, const char *password,
                        const char *name)
{
    bool conninfo = strchr(connect, '=') != nullptr;
    if (conninfo) {
        char *err = nullptr;
        PQconninfoOption *opts = PQconninfoParse(connect, &err);
        if (!opts) {
            LOG_MSG(LOG_ERROR, MOD, "DBI_MSG_BAD_CONNECT_STRING",
                    log_quote(trimmed_message(err).c_str()));
            PQfreemem(err);
            return nullptr;
        }
        bool has_password = false;
        for (PQconninfoOption *o = opts; o->keyword; o++) {
            if (strcmp(o->keyword, "password") == 0 && o->val && *o->val)
                has_password = true;
        }
        PQconninfoFree(opts);
        if (has_password) {
            LOG_MSG(LOG_ERROR, MOD, "DBI_MSG_CONNECT_PASSWORD");
            return nullptr;
        }
    }
    /* Without a user the password may carry "user/password". */
    std::string u = user ? user : "";
    std::string pw = password ? password : "";
    struct wiped_on_return {
        std::string &text;
        ~wiped_on_return() { wipe(&text[0], text.size()); }
    } pw_wiper{pw};
    if (u.empty() && !pw.empty()) {
        size_t slash = pw.find('/');
        if (slash != std::string::npos) {
            u = pw.substr(0, slash);
            std::string rest = pw.substr(slash + 1);
            wipe(&pw[0], pw.size());
            pw.swap(rest);
            wipe(&rest[0], rest.size());
        }
    }
    std::vector<const char *> keys, vals;
    keys.push_back("dbname");
    vals.push_back(connect);
    if (!u.empty()) {
        keys.push_back("user");
        vals.push_back(u.c_str());
    }
    if (!pw.empty()) {
        keys.push_back("password");
        vals.push_back(pw.c_str());
    }
    keys.push_back("application_name");
    vals.push_back(name);
    keys.push_back(nullptr);
    vals.push_back(nullptr);
    conn_owner c(PQconnectdbParams(keys.data(), vals.data(), conninfo ? 1 : 0));
    if (!c) {
        LOG_MSG(LOG_FATAL, MOD, "UTIL_MSG_OUT_OF_MEMORY");
        return nullptr;
    }
    if (PQstatus(c.get()) != CONNECTION_OK) {
        std::string what = std::string("CONNECT AT ") + name + " USING " + connect;
        log_db_error(what, "08001", trimmed_message(PQerrorMessage(c.get())));
        return nullptr;
    }
    result_owner r(PQexec(c.get(), SESSION_SETTINGS));
    bool ok = PQresultStatus(r.get()) == PGRES_COMMAND_OK;
    if (!ok)
        log_db_error(SESSION_SETTINGS, PQresultErrorField(r.get(), PG_DIAG_SQLSTATE),
                     trimmed_message(PQresultErrorMessage(r.get())));
    if (!ok || !pin_time_zone(c.get(), loader_time_zone())) {
        return nullptr;
    }
    link_down_logged = false;
    return c.release();
}

/* What a failed command left behind, for the reconnect rule and the log. */
struct Failure {
    std::string sqlstate;
    std::string message;
    bool lost_link = false;
    bool sent = false; /* the statement itself reached the server (it may have committed) */
};

/* A failure's log lines; a link lost without a state of its own is logged as 08006. */
void log_failure(const std::string &sql, const Failure &f)
{
    log_db_error(sql, f.lost_link && f.sqlstate.empty() ? "08006" : f.sqlstate.c_str(), f.message);
}

bool link_lost(PGconn *c, const std::string &sqlstate)
{
    return PQstatus(c) == CONNECTION_BAD || is_link_state(sqlstate.c_str());
}

/* Fills `f` from a failed result (or none) and frees the result. */
void take_failure(PGconn *c, PGresult *r, Failure *f)
{
    result_owner owned(r);
    const char *state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    f->sqlstate = state ? state : "";
    f->message = trimmed_message(r ? PQresultErrorMessage(r) : PQerrorMessage(c));
    if (f->message.empty())
        f->message = trimmed_message(PQerrorMessage(c));
    f->lost_link = link_lost(c, f->sqlstate);
}

/* Runs one command of the layer's own; false with `f` filled on failure. */
bool run_command(PGconn *c, const std::string &text, ExecStatusType want, Failure *f,
                 PGresult **keep = nullptr)
{
    PGresult *r = PQexecParams(c, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
    ExecStatusType st = PQresultStatus(r);
    if (st == want || (want == PGRES_COMMAND_OK && st == PGRES_TUPLES_OK)) {
        if (keep)
            *keep = r;
        else
            PQclear(r);
        return true;
    }
    take_failure(c, r, f);
    return false;
}

/* Reads and drops the answer to a batch asked for in advance. */
void drain(zefdb_statement &s)
{
    if (!s.in_flight)
        return;
    while (PGresult *r = PQgetResult(s.conn))
        PQclear(r);
    s.in_flight = false;
}

/*
 * Ends the transaction of the current statement, if any. Inside the caller's
 * own transaction only the query's cursor ends; a transaction the server
 * aborted, or one the link took with it, fails every statement until
 * zefdb_finish.
 */
bool end_transaction(zefdb_statement &s, Failure *f)
{
    drain(s);
    PGTransactionStatusType ts = PQtransactionStatus(s.conn);
    if (s.held) {
        if (ts == PQTRANS_INTRANS && s.cursor_declared) {
            s.cursor_declared = false;
            return run_command(s.conn, std::string("CLOSE ") + CURSOR, PGRES_COMMAND_OK, f);
        }
        if (ts == PQTRANS_INTRANS)
            return true;
        f->sqlstate = ts == PQTRANS_INERROR ? "25P02" : "08006";
        f->message = ts == PQTRANS_INERROR ? "the transaction was aborted"
                                           : "the transaction ended with the connection";
        f->lost_link = ts != PQTRANS_INERROR;
        return false;
    }
    s.cursor_declared = false;
    if (ts == PQTRANS_INTRANS)
        return run_command(s.conn, "COMMIT", PGRES_COMMAND_OK, f);
    if (ts == PQTRANS_INERROR)
        return run_command(s.conn, "ROLLBACK", PGRES_COMMAND_OK, f);
    return true;
}

/* Fills the descriptor's columns from the first batch. */
void describe(zefdb_row_desc &d)
{
    int n = PQnfields(d.batch);
    d.cols.assign(n, Column());
    d.ints.assign(n, 0);
    d.floats.assign(n, 0.0f);
    for (int i = 0; i < n; i++) {
        Column &c = d.cols[i];
        const char *nm = PQfname(d.batch, i);
        for (const char *p = nm; p && *p; p++)
            c.name += (char)toupper((unsigned char)*p);
        Oid t = PQftype(d.batch, i);
        int mod = PQfmod(d.batch, i);
        switch (t) {
        case OID_INT2:
        case OID_INT4:
        case OID_INT8:
        case OID_OID:
            c.type = ZEFDB_TYPE_INT;
            break;
        case OID_NUMERIC:
            /* the modifier holds (precision << 16 | scale) + 4; -1 when unconstrained */
            if (mod >= 4 && ((mod - 4) & 0xffff) > 0) {
                c.type = ZEFDB_TYPE_FLOAT;
            } else {
                c.type = ZEFDB_TYPE_INT;
            }
            break;
        case OID_FLOAT4:
        case OID_FLOAT8:
            c.type = ZEFDB_TYPE_FLOAT;
            break;
        case OID_DATE:
        case OID_TIMESTAMP:
        case OID_TIMESTAMPTZ:
            c.is_date = true;
            break;
        default:
            break;
        }
    }
}

/*
 * A 32-bit integer from the server's text ("-12", "7.50"); a fraction is cut
 * toward zero. False for anything else or a value outside 32 bits.
 */
bool parse_int32(const char *text, int32_t *out)
{
    const char *p = text;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        p++;
    if (!isdigit((unsigned char)*p))
        return false;
    int64_t v = 0;
    for (; isdigit((unsigned char)*p); p++) {
        v = v * 10 + (*p - '0');
        if (v > (int64_t)INT32_MAX + 1)
            return false;
    }
    if (*p == '.') {
        for (p++; isdigit((unsigned char)*p); p++) {
        }
    }
    if (*p)
        return false;
    if (negative)
        v = -v;
    if (v < INT32_MIN || v > INT32_MAX)
        return false;
    *out = (int32_t)v;
    return true;
}

/* A number from the server's text; plain decimals are read without strtod. */
bool parse_float(const char *text, float *out)
{
    const char *p = text;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        p++;
    int64_t mantissa = 0;
    int digits = 0, scale = 0;
    bool point = false;
    for (;; p++) {
        if (isdigit((unsigned char)*p)) {
            mantissa = mantissa * 10 + (*p - '0');
            if (point)
                scale++;
            if (++digits > 17)
                break;
        } else if (*p == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (*p == '\0' && digits > 0) {
        static const double POW10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9,
                                        1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17};
        double x = (double)mantissa / POW10[scale];
        *out = (float)(negative ? -x : x);
        return true;
    }
    char *end = nullptr;
    double x = strtod(text, &end);
    if (end == text || *end)
        return false;
    *out = (float)x;
    return true;
}

/* Converts the numbers of the current row; false (logged) when one does not fit. */
bool convert_row(zefdb_statement &s)
{
    zefdb_row_desc &d = s.desc;
    for (size_t i = 0; i < d.cols.size(); i++) {
        const Column &c = d.cols[i];
        if (c.type == ZEFDB_TYPE_TEXT || PQgetisnull(d.batch, d.row, (int)i))
            continue;
        const char *v = PQgetvalue(d.batch, d.row, (int)i);
        bool ok = c.type == ZEFDB_TYPE_INT ? parse_int32(v, &d.ints[i])
                                           : parse_float(v, &d.floats[i]);
        if (!ok) {
            LOG_MSG(LOG_ERROR, MOD, "DBI_MSG_LAST_SQL", log_quote(s.sql.c_str()));
            LOG_MSG(LOG_ERROR, MOD, "DBI_MSG_VALUE_RANGE", log_quote(v), c.name);
            return false;
        }
    }
    return true;
}

/* Ends the query's cursor and its transaction: after the last row, a failure, or a commit. */
void close_cursor(zefdb_statement &s)
{
    s.cursor_open = false;
    s.row_pending = false;
    clear_batch(s.desc);
    Failure f;
    if (!end_transaction(s, &f))
        log_failure("COMMIT", f);
}

/*
 * After a batch has arrived: its size decides the next one (about BATCH_BYTES
 * of rows), and the next batch is asked for at once, so that the server
 * produces it while the caller reads this one.
 */
void batch_arrived(zefdb_statement &s)
{
    zefdb_row_desc &d = s.desc;
    int n = PQntuples(d.batch);
    if (n < s.batch_size) {
        s.last_batch = true;
        return;
    }
    long row_bytes = 16;
    for (int j = 0; j < PQnfields(d.batch); j++)
        row_bytes += 8 + (PQgetlength(d.batch, 0, j) + PQgetlength(d.batch, n - 1, j)) / 2;
    long next = (long)s.batch_size * 2;
    if (next > BATCH_BYTES / row_bytes)
        next = BATCH_BYTES / row_bytes;
    if (next < FIRST_BATCH)
        next = FIRST_BATCH;
    if (next > MAX_BATCH)
        next = MAX_BATCH;
    s.batch_size = (int)next;
    std::string fetch = "FETCH FORWARD " + std::to_string(s.batch_size) + " FROM " + CURSOR;
    s.in_flight = PQsendQueryParams(s.conn, fetch.c_str(), 0, nullptr, nullptr, nullptr, nullptr,
                                    0) == 1;
}

/* The batch asked for in advance; false with `f` filled on failure. */
bool collect_batch(zefdb_statement &s, Failure *f)
{
    zefdb_row_desc &d = s.desc;
    PGresult *r = nullptr;
    if (s.in_flight) {
        while (PGresult *x = PQgetResult(s.conn)) {
            if (!r)
                r = x;
            else
                PQclear(x);
        }
        s.in_flight = false;
    }
    if (r && PQresultStatus(r) == PGRES_TUPLES_OK) {
        d.batch = r;
        return true;
    }
    take_failure(s.conn, r, f);
    return false;
}

/* Moves to the next row: 1 row, 0 end, -1 failure (logged). */
int advance(zefdb_statement &s)
{
    zefdb_row_desc &d = s.desc;
    if (d.batch && d.row + 1 < PQntuples(d.batch)) {
        d.row++;
    } else {
        if (s.last_batch)
            return 0;
        clear_batch(d);
        Failure f;
        if (!collect_batch(s, &f)) {
            log_failure(s.sql, f);
            return -1;
        }
        batch_arrived(s);
        if (PQntuples(d.batch) == 0)
            return 0;
        d.row = 0;
    }
    return convert_row(s) ? 1 : -1;
}

/* How a statement is run: a command, a query through a cursor, or one answer read whole. */
enum statement_form { FORM_COMMAND, FORM_CURSOR, FORM_ONE_ANSWER };

/* One attempt at a statement; false with `f` filled on failure. */
bool attempt(zefdb_statement &s, const std::string &adapted, statement_form form, Failure *f)
{
    if (PQstatus(s.conn) == CONNECTION_BAD) {
        f->sqlstate = "08006";
        f->message = trimmed_message(PQerrorMessage(s.conn));
        f->lost_link = true;
        return false;
    }
    if (!end_transaction(s, f))
        return false;
    if (!follow_time_zone(s)) {
        f->sqlstate = "22023";
        f->message = "the session cannot take the loader's time zone";
        f->lost_link = link_lost(s.conn, "");
        return false;
    }
    reset_statement(s);
    if (form == FORM_COMMAND) {
        f->sent = true;
        return run_command(s.conn, adapted, PGRES_COMMAND_OK, f);
    }
    zefdb_row_desc &d = s.desc;
    if (form == FORM_ONE_ANSWER) {
        /* One round trip, committed on its own: the whole answer is the one batch. */
        f->sent = true;
        if (!run_command(s.conn, adapted, PGRES_COMMAND_OK, f, &d.batch))
            return false;
        describe(d);
        s.last_batch = true;
        s.query = true;
        s.cursor_open = true;
        return true;
    }
    std::string first = "FETCH FORWARD " + std::to_string(s.batch_size) + " FROM " + CURSOR;
    if ((!s.held && !run_command(s.conn, "BEGIN", PGRES_COMMAND_OK, f)) ||
        !run_command(s.conn, std::string("DECLARE ") + CURSOR + " NO SCROLL CURSOR FOR " + adapted,
                     PGRES_COMMAND_OK, f) ||
        !run_command(s.conn, first, PGRES_TUPLES_OK, f, &d.batch)) {
        if (!f->lost_link) {
            Failure ignored;
            end_transaction(s, &ignored);
        }
        return false;
    }
    describe(d);
    batch_arrived(s);
    s.cursor_declared = true;
    s.query = true;
    s.cursor_open = true;
    return true;
}

void pause_before_reconnect(int attempt_number)
{
    if (attempt_number <= 1)
        return;
    int ms = 50 << (attempt_number - 2);
    if (ms > 1000 || ms <= 0)
        ms = 1000;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

/* Replaces the handle's connection with a fresh one under a new name. */
bool reopen(zefdb_handle *h)
{
    char name[64];
    make_connection_name(h->connect, name);
    PGconn *c = connect_account(h->connect, h->user, h->password, name);
    if (!c)
        return false;
    PQfinish(h->stmt->conn);
    h->stmt->conn = c;
    h->stmt->zone = loader_time_zone();
    PQsetNoticeReceiver(c, notice_receiver, h->stmt);
    reset_statement(*h->stmt);
    registry().erase(h->name);
    memcpy(h->name, name, sizeof h->name);
    registry()[h->name] = h;
    LOG_MSG(LOG_INFO, MOD, "DBI_MSG_RECONNECTED", h->name);
    return true;
}

/*
 * Renews a lost connection, spacing the attempts (a short, growing pause, a
 * few seconds in all), so that a server restart is survived. `*used` counts
 * the reconnects of the caller's statement.
 */
bool reconnect(zefdb_handle *h, int *used)
{
    while (*used < MAX_RECONNECTS) {
        ++*used;
        pause_before_reconnect(*used);
        if (reopen(h))
            return true;
    }
    return false;
}

const zefdb_row_desc *current_row_desc(const zefdb_row_desc *desc)
{
    if (!desc || !desc->batch || desc->row < 0 || desc->row >= PQntuples(desc->batch))
        return nullptr;
    return desc;
}

const char *const MONTHS[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                               "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

/*
 * The default date form DD-MON-YY (9 characters) from the server's ISO text
 * "YYYY-MM-DD..." into out[10]; false when the text is not of that form.
 */
bool oracle_default_date(const char *iso, char out[10])
{
    for (int k : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (!isdigit((unsigned char)iso[k]))
            return false;
    }
    if (iso[4] != '-' || iso[7] != '-')
        return false;
    int m = (iso[5] - '0') * 10 + (iso[6] - '0');
    if (m < 1 || m > 12)
        return false;
    out[0] = iso[8];
    out[1] = iso[9];
    out[2] = '-';
    memcpy(out + 3, MONTHS[m - 1], 3);
    out[6] = '-';
    out[7] = iso[2];
    out[8] = iso[3];
    out[9] = '\0';
    return true;
}

/* The server's text of item col of the current row, by the text rules of zefdb_value. */
int copy_text(const zefdb_row_desc *d, int col, char *dst, size_t cap, int *len)
{
    const char *v = PQgetvalue(d->batch, d->row, col);
    size_t n = (size_t)PQgetlength(d->batch, d->row, col);
    char date[10];
    if (d->cols[col].is_date && n >= 10 && oracle_default_date(v, date)) {
        v = date;
        n = 9;
    }
    if (n == 0)
        return ZEFDB_NULL; /* an empty text is NULL, as the configuration expects */
    while (n > 1 && v[n - 1] == ' ')
        n--;
    size_t copy = n < cap - 1 ? n : cap - 1;
    memcpy(dst, v, copy);
    dst[copy] = '\0';
    if (len)
        *len = n > (size_t)INT_MAX ? INT_MAX : (int)n;
    return 0;
}

} // namespace

zefdb_ctx *zefdb_init(int, int, int)
{
    zefdb_ctx *ctx = new (std::nothrow) zefdb_ctx;
    if (!ctx)
        LOG_MSG(LOG_FATAL, MOD, "UTIL_MSG_OUT_OF_MEMORY");
    return ctx;
}

int zefdb_tidy(zefdb_ctx *ctx)
{
    delete ctx;
    return 0;
}

static zefdb_handle *zefdb_open_unguarded(const char *connect, const char *user,
                                          const char *password)
{
    if (!connect || !*connect) {
        assert_failed();
        return nullptr;
    }
    handle_owner h(new zefdb_handle());
    h->stmt = new zefdb_statement();
    make_connection_name(connect, h->name);
    h->connect = zef_strdup(connect);
    h->user = zef_strdup(user);
    h->password = zef_strdup(password);
    if (!h->connect || (user && !h->user) || (password && !h->password)) {
        oom_note();
        LOG_MSG(LOG_FATAL, MOD, "UTIL_MSG_OUT_OF_MEMORY");
        return nullptr;
    }
    h->stmt->conn = connect_account(connect, user, password, h->name);
    if (!h->stmt->conn)
        return nullptr;
    h->stmt->zone = loader_time_zone();
    PQsetNoticeReceiver(h->stmt->conn, notice_receiver, h->stmt);
    registry()[h->name] = h.get();
    return h.release();
}

zefdb_handle *zefdb_open(zefdb_ctx *, const char *connect, const char *user,
                         const char *password)
{
    return oom_guard(MOD, static_cast<zefdb_handle *>(nullptr),
                     [&] { return zefdb_open_unguarded(connect, user, password); });
}

static int zefdb_close_unguarded(zefdb_handle *h)
{
    if (!h) {
        assert_failed();
        return -1;
    }
    handle_owner owner(h); /* freed however the commit ends */
    int rc = 0;
    if (!h->name[0]) {
        assert_failed();
        rc = -1;
    }
    auto it = registry().find(h->name);
    if (it != registry().end() && it->second == h)
        registry().erase(it);
    zefdb_statement *s = h->stmt;
    if (s && s->conn && PQstatus(s->conn) == CONNECTION_OK) {
        Failure f;
        if (!end_transaction(*s, &f)) {
            log_failure("COMMIT", f);
            rc = -1;
        }
    }
    return rc;
}

int zefdb_close(zefdb_ctx *, zefdb_handle *h)
{
    return oom_guard(MOD, -1, [&] { return zefdb_close_unguarded(h); });
}

static int zefdb_exec_unguarded(zefdb_handle *h, const char *sql, bool one_answer)
{
    if (!h || !h->stmt || !sql || !*sql)
        return -1;
    zefdb_statement &s = *h->stmt;
    s.fetch_failed = false;
    s.sql = sql;
    bool query = zefdb_is_query(sql);
    statement_form form = one_answer ? FORM_ONE_ANSWER : query ? FORM_CURSOR : FORM_COMMAND;
    std::string adapted = zefdb_adapt_sql(sql);
    int reconnects = 0;
    for (;;) {
        Failure f;
        h->stmt->link_lost = false;
        if (attempt(*h->stmt, adapted, form, &f))
            return 0;
        h->stmt->link_lost = f.lost_link;
        /* A renewed link would run the rest of a transaction outside it. */
        if (!f.lost_link || h->stmt->held) {
            log_failure(sql, f);
            return -1;
        }
        /*
         * A non-query whose link broke after it was sent may have committed:
         * running it again could apply it twice. The connection is renewed
         * for the next statement and this one is reported failed, so the
         * caller's failure path decides.
         */
        bool may_have_run = !query && f.sent;
        if (!reconnect(h, &reconnects) || may_have_run) {
            log_failure(sql, f);
            if (may_have_run)
                LOG_MSG(LOG_ERROR, MOD, "DBI_MSG_NOT_RUN_AGAIN", log_quote(sql));
            return -1;
        }
        h->stmt->sql = sql;
    }
}

int zefdb_exec(zefdb_ctx *, zefdb_handle *h, const char *sql)
{
    return oom_guard(MOD, -1, [&] { return zefdb_exec_unguarded(h, sql, false); });
}

int zefdb_exec_single_row(zefdb_ctx *, zefdb_handle *h, const char *sql)
{
    return oom_guard(MOD, -1, [&] { return zefdb_exec_unguarded(h, sql, true); });
}

static int zefdb_get_result_unguarded(zefdb_handle *h)
{
    if (!h || !h->stmt)
        return -1;
    zefdb_statement &s = *h->stmt;
    if (!s.query || !s.cursor_open) {
        s.fetch_failed = true;
        return -1;
    }
    s.first_fetch_done = true;
    int r = advance(s);
    if (r == 1) {
        s.row_pending = true;
        s.fetch_failed = false;
        return ZEFDB_ROW_READY;
    }
    s.fetch_failed = r < 0;
    close_cursor(s);
    return r == 0 ? ZEFDB_NO_ROWS : -1;
}

int zefdb_get_result(zefdb_ctx *, zefdb_handle *h)
{
    return oom_guard(MOD, -1, [&] { return zefdb_get_result_unguarded(h); });
}

static zefdb_row_desc *zefdb_next_row_unguarded(zefdb_handle *h)
{
    if (!h || !h->stmt)
        return nullptr;
    zefdb_statement &s = *h->stmt;
    if (s.row_pending) {
        s.row_pending = false;
        return &s.desc;
    }
    if (!s.query || !s.cursor_open || !s.first_fetch_done)
        return nullptr;
    int r = advance(s);
    if (r == 1)
        return &s.desc;
    s.fetch_failed = r < 0;
    close_cursor(s);
    return nullptr;
}

zefdb_row_desc *zefdb_next_row(zefdb_ctx *, zefdb_handle *h)
{
    return oom_guard(MOD, static_cast<zefdb_row_desc *>(nullptr),
                     [&] { return zefdb_next_row_unguarded(h); });
}

int zefdb_fetch_failed(zefdb_ctx *, const zefdb_handle *h)
{
    if (!h || !h->stmt)
        return 1;
    return h->stmt->fetch_failed ? 1 : 0;
}

zefdb_row_desc *zefdb_get_row_desc_without_row(zefdb_ctx *, zefdb_handle *h)
{
    if (!h || !h->stmt || !h->stmt->query)
        return nullptr;
    return &h->stmt->desc;
}

int zefdb_column_count(zefdb_ctx *, const zefdb_row_desc *desc)
{
    return desc ? (int)desc->cols.size() : 0;
}

int zefdb_value(zefdb_ctx *, const zefdb_row_desc *desc, int col, char *dst, size_t cap,
                int *len)
{
    if (!desc) {
        assert_failed();
        return -1;
    }
    const zefdb_row_desc *d = current_row_desc(desc);
    if (!d || col < 0 || col >= (int)d->cols.size() || !dst || cap == 0) {
        assert_failed();
        return -1;
    }
    if (PQgetisnull(d->batch, d->row, col))
        return ZEFDB_NULL;
    const Column &c = d->cols[col];
    if (c.type == ZEFDB_TYPE_INT || c.type == ZEFDB_TYPE_FLOAT) {
        if (cap < 4) {
            assert_failed();
            return -1;
        }
        if (c.type == ZEFDB_TYPE_INT)
            memcpy(dst, &d->ints[col], 4);
        else
            memcpy(dst, &d->floats[col], 4);
        if (cap > 4)
            dst[4] = '\0';
        if (len)
            *len = 4;
        return 0;
    }
    return copy_text(d, col, dst, cap, len);
}

int zefdb_value_text(zefdb_ctx *, const zefdb_row_desc *desc, int col, char *dst, size_t cap,
                     int *len)
{
    const zefdb_row_desc *d = desc ? current_row_desc(desc) : nullptr;
    if (!d || col < 0 || col >= (int)d->cols.size() || !dst || cap == 0) {
        assert_failed();
        return -1;
    }
    if (PQgetisnull(d->batch, d->row, col))
        return ZEFDB_NULL;
    return copy_text(d, col, dst, cap, len);
}

int zefdb_column_id(zefdb_ctx *, const zefdb_row_desc *desc, const char *name)
{
    if (!desc || !name) {
        assert_failed();
        return -1;
    }
    size_t n = strlen(name);
    for (size_t i = 0; i < desc->cols.size(); i++) {
        const std::string &item = desc->cols[i].name;
        if (item.size() >= n && strncasecmp(item.c_str(), name, n) == 0 &&
            (item.size() == n || item[n] == ' '))
            return (int)i;
    }
    return -1;
}

int zefdb_value_by_name(zefdb_ctx *ctx, const zefdb_row_desc *desc, const char *name, char *dst,
                        size_t cap, int *len)
{
    int col = zefdb_column_id(ctx, desc, name);
    if (col < 0)
        return -1;
    return zefdb_value(ctx, desc, col, dst, cap, len);
}

static char *zefdb_column_name_unguarded(const zefdb_row_desc *desc, int col)
{
    if (!desc || col < 0 || col >= (int)desc->cols.size()) {
        if (!desc)
            assert_failed();
        return nullptr;
    }
    const std::string &item = desc->cols[col].name;
    std::string result;
    if (item.empty() || item[0] != ' ') {
        for (char c : item) {
            if (c == ' ' || c == ',')
                break;
            if (c == '.')
                result.clear();
            else
                result += c;
        }
    }
    char *out = zef_strdup(result);
    if (!out)
        LOG_MSG(LOG_FATAL, MOD, "UTIL_MSG_OUT_OF_MEMORY");
    return out;
}

char *zefdb_column_name(zefdb_ctx *, const zefdb_row_desc *desc, int col)
{
    return oom_guard(MOD, static_cast<char *>(nullptr),
                     [&] { return zefdb_column_name_unguarded(desc, col); });
}

int zefdb_column_type(zefdb_ctx *, const zefdb_row_desc *desc, int col)
{
    if (!desc) {
        assert_failed();
        return -1;
    }
    if (col < 0 || col >= (int)desc->cols.size())
        return -1;
    return desc->cols[col].type;
}

static void zefdb_commit_unguarded(zefdb_handle *h)
{
    if (!h || !h->name[0] || !h->stmt) {
        assert_failed();
        return;
    }
    close_cursor(*h->stmt); /* an open query's cursor ends with its transaction */
}

void zefdb_commit(zefdb_ctx *, zefdb_handle *h)
{
    oom_guard(MOD, [&] { zefdb_commit_unguarded(h); });
}

zefdb_handle *zefdb_find_connection(zefdb_ctx *, const char *name)
{
    if (!name)
        return nullptr;
    auto it = registry().find(name);
    return it == registry().end() ? nullptr : it->second;
}

static int zefdb_call_unguarded(zefdb_ctx *ctx, const char *conn_name, const char *block,
                                zefdb_bind *binds, int nbinds)
{
    for (int i = 0; i < nbinds && binds; i++) {
        if (binds[i].kind == ZEFDB_OUT_TEXT) {
            if (binds[i].out && binds[i].out_cap)
                binds[i].out[0] = '\0';
            if (binds[i].out_ind)
                *binds[i].out_ind = -1;
        }
    }
    zefdb_handle *h = zefdb_find_connection(ctx, conn_name);
    if (!h || !block || nbinds < 0 || (nbinds > 0 && !binds)) {
        assert_failed();
        return -1;
    }
    zefdb_call_block parsed;
    std::string why;
    if (!zefdb_parse_call_block(block, &parsed, &why) || (int)parsed.params.size() != nbinds) {
        if (why.empty())
            why = "the block has " + std::to_string(parsed.params.size()) +
                  " placeholders, the caller gave " + std::to_string(nbinds);
        LOG_MSG(LOG_ERROR, MOD, "DBI_MSG_LAST_SQL", log_quote(block));
        LOG_MSG(LOG_ERROR, MOD, "DBI_MSG_CALL_BLOCK", why);
        return -1;
    }
    std::vector<bool> is_output(nbinds);
    std::vector<std::string> in_values;
    std::vector<const char *> params;
    for (int i = 0; i < nbinds; i++) {
        const zefdb_bind &b = binds[i];
        if (!b.name || strcasecmp(b.name, parsed.params[i].name.c_str()) != 0 ||
            (b.kind == ZEFDB_OUT_TEXT && (!b.out || b.out_cap == 0))) {
            LOG_MSG(LOG_ERROR, MOD, "DBI_MSG_LAST_SQL", log_quote(block));
            LOG_MSG(LOG_ERROR, MOD, "DBI_MSG_CALL_BLOCK",
                    "argument " + std::to_string(i + 1) + " does not match :" +
                        parsed.params[i].name);
            return -1;
        }
        is_output[i] = b.kind == ZEFDB_OUT_TEXT;
        if (b.kind == ZEFDB_IN_INT)
            in_values.push_back(std::to_string(b.in_int));
        else if (b.kind == ZEFDB_IN_TEXT)
            in_values.push_back(b.in_text ? b.in_text : "");
    }
    size_t k = 0;
    for (int i = 0; i < nbinds; i++) {
        if (is_output[i])
            continue;
        params.push_back(binds[i].kind == ZEFDB_IN_TEXT && !binds[i].in_text
                             ? nullptr
                             : in_values[k].c_str());
        k++;
    }
    std::string text = zefdb_call_text(parsed, is_output);

    /* End the current statement; a connection found dead here is renewed before the call. */
    zefdb_statement *s = h->stmt;
    s->sql = block;
    Failure f;
    bool alive = PQstatus(s->conn) == CONNECTION_OK && end_transaction(*s, &f);
    if (alive && PQtransactionStatus(s->conn) == PQTRANS_IDLE) {
        PGresult *probe = PQexec(s->conn, "");
        alive = PQresultStatus(probe) == PGRES_EMPTY_QUERY;
        PQclear(probe);
    }
    reset_statement(*s);
    s->link_lost = false;
    if (!alive && s->held) {
        s->link_lost = f.lost_link || PQstatus(s->conn) != CONNECTION_OK;
        log_db_error(block, f.sqlstate.empty() ? "08006" : f.sqlstate.c_str(),
                     f.message.empty() ? "the connection is lost" : f.message);
        return -1;
    }
    if (!alive) {
        int used = 0;
        if (!reconnect(h, &used)) {
            s->link_lost = true;
            log_db_error(block, "08006", "the connection is lost and could not be renewed");
            return -1;
        }
        s = h->stmt;
        s->sql = block;
    }
    if (!follow_time_zone(*s)) {
        log_db_error(block, "22023", "the session cannot take the loader's time zone");
        return -1;
    }
    PGresult *r = PQexecParams(s->conn, text.c_str(), (int)params.size(), nullptr, params.data(),
                               nullptr, nullptr, 0);
    ExecStatusType st = PQresultStatus(r);
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
        take_failure(s->conn, r, &f);
        s->link_lost = f.lost_link;
        log_failure(block, f);
        return -1;
    }
    /* The outputs come back as one row, in the order of the block. */
    int field = 0;
    for (int i = 0; i < nbinds; i++) {
        if (!is_output[i])
            continue;
        zefdb_bind &b = binds[i];
        if (st == PGRES_TUPLES_OK && PQntuples(r) == 1 && field < PQnfields(r) &&
            !PQgetisnull(r, 0, field)) {
            const char *v = PQgetvalue(r, 0, field);
            size_t n = (size_t)PQgetlength(r, 0, field);
            size_t copy = n < b.out_cap - 1 ? n : b.out_cap - 1;
            memcpy(b.out, v, copy);
            b.out[copy] = '\0';
            if (b.out_ind)
                *b.out_ind = n == 0 ? -1 : (copy < n ? (int)n : 0);
        }
        field++;
    }
    PQclear(r);
    return 0;
}

zefdb_bind zefdb_bind_in_text(const char *name, const char *text)
{
    zefdb_bind b{};
    b.name = name;
    b.kind = ZEFDB_IN_TEXT;
    b.in_text = text;
    return b;
}

zefdb_bind zefdb_bind_in_int(const char *name, int value)
{
    zefdb_bind b{};
    b.name = name;
    b.kind = ZEFDB_IN_INT;
    b.in_int = value;
    return b;
}

zefdb_bind zefdb_bind_out_text(const char *name, char *out, size_t cap, int *ind)
{
    zefdb_bind b{};
    b.name = name;
    b.kind = ZEFDB_OUT_TEXT;
    b.out = out;
    b.out_cap = cap;
    b.out_ind = ind;
    return b;
}

int zefdb_call(zefdb_ctx *ctx, const char *conn_name, const char *block, zefdb_bind *binds,
               int nbinds)
{
    return oom_guard(MOD, -1,
                     [&] { return zefdb_call_unguarded(ctx, conn_name, block, binds, nbinds); });
}

static int zefdb_begin_unguarded(zefdb_handle *h)
{
    if (!h || !h->stmt || h->stmt->held) {
        assert_failed();
        return -1;
    }
    zefdb_statement *s = h->stmt;
    s->sql = "BEGIN";
    s->link_lost = false;
    Failure f;
    bool alive = PQstatus(s->conn) == CONNECTION_OK && end_transaction(*s, &f);
    reset_statement(*s);
    int used = 0;
    if (!alive && !reconnect(h, &used)) {
        s->link_lost = true;
        log_db_error("BEGIN", "08006", "the connection is lost and could not be renewed");
        return -1;
    }
    s = h->stmt;
    if (!follow_time_zone(*s) || !run_command(s->conn, "BEGIN", PGRES_COMMAND_OK, &f)) {
        s->link_lost = f.lost_link || PQstatus(s->conn) != CONNECTION_OK;
        log_db_error("BEGIN", f.sqlstate.empty() ? "08006" : f.sqlstate.c_str(), f.message);
        return -1;
    }
    s->held = true;
    return 0;
}

int zefdb_begin(zefdb_ctx *, zefdb_handle *h)
{
    return oom_guard(MOD, -1, [&] { return zefdb_begin_unguarded(h); });
}

static int zefdb_finish_unguarded(zefdb_handle *h, int commit)
{
    if (!h || !h->stmt || !h->stmt->held) {
        assert_failed();
        return -1;
    }
    zefdb_statement &s = *h->stmt;
    drain(s);
    reset_statement(s);
    s.held = false;
    s.cursor_declared = false;
    s.link_lost = false;
    Failure f;
    PGTransactionStatusType ts = PQtransactionStatus(s.conn);
    const char *what = commit ? "COMMIT" : "ROLLBACK";
    if (ts == PQTRANS_IDLE || ts == PQTRANS_UNKNOWN) {
        /* The link went, and the server rolled the transaction back with it. */
        s.link_lost = true;
        if (commit)
            log_db_error(what, "08006", "the connection is lost");
        return commit ? -1 : 0;
    }
    if (commit && ts == PQTRANS_INERROR) {
        run_command(s.conn, "ROLLBACK", PGRES_COMMAND_OK, &f);
        log_db_error(what, "25P02", "the transaction was aborted");
        return -1;
    }
    if (!run_command(s.conn, what, PGRES_COMMAND_OK, &f)) {
        s.link_lost = f.lost_link;
        log_failure(what, f);
        return -1;
    }
    return 0;
}

int zefdb_finish(zefdb_ctx *, zefdb_handle *h, int commit)
{
    return oom_guard(MOD, -1, [&] { return zefdb_finish_unguarded(h, commit); });
}

int zefdb_link_lost(zefdb_ctx *, const zefdb_handle *h)
{
    return !h || !h->stmt || h->stmt->link_lost ? 1 : 0;
}
