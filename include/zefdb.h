/*
 * The database access layer: the loader's only way into its database.
 *
 * Named connections, one statement at a time per connection, the rows of a
 * query read one at a time with every value handed out as text or as a 4-byte
 * number, commit, and a lost link renewed inside a statement: a query runs
 * again on the fresh connection without the caller noticing; a non-query that
 * had reached the server is not run again (it may have committed) and fails. Statements arrive in the dialect the configuration was
 * written for; the dialect adapter (zefdb_dialect.h) turns them into what the
 * server speaks.
 *
 * Calling order for a query: zefdb_exec, optionally
 * zefdb_get_row_desc_without_row with zefdb_column_id to find the items, then
 * zefdb_get_result; while it answered 1, zefdb_next_row until NULL, reading
 * each row with zefdb_value or zefdb_value_by_name. After the NULL, check
 * zefdb_fetch_failed: it tells a failed fetch from the end of the rows. A new
 * zefdb_exec on the same handle ends the previous query.
 */
#ifndef OX_ZEFDB_H
#define OX_ZEFDB_H

#include <cstddef>

/* Type code of a select-list item. */
enum zefdb_value_type {
    ZEFDB_TYPE_TEXT = 1,  /* text, zero-terminated */
    ZEFDB_TYPE_INT = 3,   /* 32-bit signed integer, 4 raw bytes */
    ZEFDB_TYPE_FLOAT = 4, /* 32-bit float, 4 raw bytes */
    ZEFDB_TYPE_RAW = 22   /* passed through as text */
};

/* Results of the interface. */
enum zefdb_status {
    ZEFDB_OK = 0,
    ZEFDB_FAIL = -1,
    ZEFDB_ROW_READY = 1, /* zefdb_get_result: a row is ready */
    ZEFDB_NO_ROWS = 2,   /* zefdb_get_result: the query has no rows */
    ZEFDB_NULL = 1       /* zefdb_value: SQL NULL */
};

/* The layer's context, one per process. */
struct zefdb_ctx;

/* The select descriptor of a handle's current statement: opaque. */
struct zefdb_row_desc;

/* The state of one connection and its current statement: internal. */
struct zefdb_statement;

/*
 * One named connection. Callers may read the first four fields: a caller that
 * renews a connection hands connect, user and password to zefdb_close and
 * zefdb_open; the procedure calls name the connection by `name`.
 */
struct zefdb_handle {
    char *connect;      /* connect string as given (the ORACLE_SID value) */
    char *user;         /* may be NULL */
    char *password;     /* may be NULL; never logged */
    char name[64];      /* connection name, unique in the process */
    zefdb_statement *stmt;
};

zefdb_ctx *zefdb_init(int, int, int);
int zefdb_tidy(zefdb_ctx *ctx);

/*
 * A new named connection, or NULL. `connect` names the database: a libpq
 * conninfo when it contains "=", otherwise the database name (host, port and
 * the rest from the PG* environment). A conninfo holding a password is
 * refused: the password comes from `password` only. Without a user,
 * `password` may carry "user/password".
 */
zefdb_handle *zefdb_open(zefdb_ctx *ctx, const char *connect, const char *user,
                         const char *password);
/* Commits, closes the connection and frees the handle (also when the commit fails). */
int zefdb_close(zefdb_ctx *ctx, zefdb_handle *handle);

/*
 * Runs one statement: 0 or -1. Non-queries are committed on their own; one
 * whose link was lost after it was sent answers -1 on a renewed connection.
 */
int zefdb_exec(zefdb_ctx *ctx, zefdb_handle *handle, const char *sql);

/*
 * Runs a statement known to answer a single row (a query by a unique key, or
 * a write with RETURNING) in one round trip, without a cursor: 0 or -1. Its
 * row is read as a query's (zefdb_get_result, zefdb_next_row, zefdb_value),
 * and the whole answer is held at once, so it suits no long result. It is
 * committed on its own; a write whose link was lost after it was sent is
 * not run again, as with zefdb_exec.
 */
int zefdb_exec_single_row(zefdb_ctx *ctx, zefdb_handle *handle, const char *sql);

/* First fetch of the open query: 1 row ready, 2 no rows, -1 failure or no open query. */
int zefdb_get_result(zefdb_ctx *ctx, zefdb_handle *handle);
/* The next row, or NULL at the end of the rows or on a failure (see zefdb_fetch_failed). */
zefdb_row_desc *zefdb_next_row(zefdb_ctx *ctx, zefdb_handle *handle);
/*
 * 1 when the last zefdb_get_result or zefdb_next_row of the handle failed
 * (a partial result), 0 when it answered a row or the end of the rows.
 * Cleared by every zefdb_exec. 1 also for a missing handle.
 */
int zefdb_fetch_failed(zefdb_ctx *ctx, const zefdb_handle *handle);

/* The descriptor of the current statement before any fetch; NULL without one. */
zefdb_row_desc *zefdb_get_row_desc_without_row(zefdb_ctx *ctx, zefdb_handle *handle);
int zefdb_column_count(zefdb_ctx *ctx, const zefdb_row_desc *desc);

/*
 * Copies item `col` of the current row into `dst`, which holds `cap` bytes:
 * 0 copied; 1 SQL NULL (a zero-length text counts as NULL; `dst` and `*len`
 * untouched); -1 no descriptor, no current row, `col` outside the select list,
 * or a number item and `cap` below 4.
 * Text: at most cap-1 bytes and a zero byte are written; `*len` is the value's
 * true length (trailing blanks dropped, at least one character kept), so a
 * caller's length check sees a value longer than its buffer.
 * Numbers (code 3 or 4): the 4 raw bytes in machine order, a zero byte when
 * cap allows it, `*len` = 4.
 */
int zefdb_value(zefdb_ctx *ctx, const zefdb_row_desc *desc, int col, char *dst, size_t cap,
                int *len);
/*
 * Item `col` of the current row as the server's text, numbers included: a
 * NUMBER with a scale keeps its exact decimal digits, where zefdb_value hands
 * out a float. Results and text rules as zefdb_value's for a text item.
 */
int zefdb_value_text(zefdb_ctx *ctx, const zefdb_row_desc *desc, int col, char *dst, size_t cap,
                     int *len);
/* Index of the first item whose whole name equals `name` ignoring case, or -1. */
int zefdb_column_id(zefdb_ctx *ctx, const zefdb_row_desc *desc, const char *name);
/* zefdb_column_id then zefdb_value; -1 when the name is not in the select list. */
int zefdb_value_by_name(zefdb_ctx *ctx, const zefdb_row_desc *desc, const char *name,
                        char *dst, size_t cap, int *len);
/* A new string (freed by the caller with free) with the name of item `col`, or NULL. */
char *zefdb_column_name(zefdb_ctx *ctx, const zefdb_row_desc *desc, int col);
/* The zefdb_value_type of item `col`, or -1. */
int zefdb_column_type(zefdb_ctx *ctx, const zefdb_row_desc *desc, int col);

/* COMMIT on the connection when a transaction is open; failures are logged. */
void zefdb_commit(zefdb_ctx *ctx, zefdb_handle *handle);

/*
 * The caller's own transaction: zefdb_begin opens it (a dead connection is
 * renewed first, since nothing is open yet); every statement and call then
 * runs inside it, never renewing the link (a renewed link would run the rest
 * outside it), until zefdb_finish commits (commit 1) or rolls back (0).
 * Both answer 0 or -1 (logged). A COMMIT whose link broke may have landed:
 * the caller finds out from what the transaction wrote.
 */
int zefdb_begin(zefdb_ctx *ctx, zefdb_handle *handle);
int zefdb_finish(zefdb_ctx *ctx, zefdb_handle *handle, int commit);
/*
 * 1 when the handle's last failed statement, call, begin or finish failed
 * because the link to the server broke or the server is away or shutting
 * down (SQLSTATE class 08, 57P01-57P03), 0 when the server refused it.
 */
int zefdb_link_lost(zefdb_ctx *ctx, const zefdb_handle *handle);

/* The open handle whose connection name is `name`, or NULL. */
zefdb_handle *zefdb_find_connection(zefdb_ctx *ctx, const char *name);

/*
 * Procedure-call blocks: "begin PKG . Proc ( :a , :b , :c:c_ind ) ; END ;".
 * One zefdb_bind per placeholder, in the order of the block, with the
 * placeholder's name (without the colon; a ":x:x_ind" pair is the one
 * placeholder "x"). Inputs are bound as parameters, never spliced into the
 * text. Outputs are copied into the caller's buffer of out_cap bytes (always
 * zero-terminated, cut to fit); `*out_ind` (when given) becomes -1 for SQL
 * NULL, 0 for a whole value, or the value's true length when it was cut.
 */
enum zefdb_bind_kind {
    ZEFDB_IN_TEXT = 0, /* in_text; NULL binds SQL NULL */
    ZEFDB_IN_INT = 1,  /* in_int */
    ZEFDB_OUT_TEXT = 2 /* out, out_cap, out_ind */
};

struct zefdb_bind {
    const char *name;
    zefdb_bind_kind kind;
    const char *in_text;
    int in_int;
    char *out;
    size_t out_cap;
    int *out_ind;
};

/* One bind of each kind, the other fields zero: the rows of a binds array. */
zefdb_bind zefdb_bind_in_text(const char *name, const char *text);
zefdb_bind zefdb_bind_in_int(const char *name, int value);
zefdb_bind zefdb_bind_out_text(const char *name, char *out, size_t cap, int *ind);

/*
 * Runs the block on the connection named `conn_name` (an open handle of this
 * process): 0 when the procedure ran, -1 on failure (logged, the outputs
 * empty). A connection found dead before the call is renewed first; a link
 * lost during the call is a failure, never a second run.
 */
int zefdb_call(zefdb_ctx *ctx, const char *conn_name, const char *block, zefdb_bind *binds,
               int nbinds);

#endif
