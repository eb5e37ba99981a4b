/*
 * The pieces of the NC writers' statements: literals with every quote
 * doubled, identifiers checked before they are spliced, time values parsed
 * as 32-bit seconds before they become date literals, and the write that
 * answers the new NC_ID.
 */
#ifndef OX_NC_SQL_H
#define OX_NC_SQL_H

#include <cstdint>
#include <string>

struct zefdb_ctx;
struct zefdb_handle;

std::string nc_text_literal(const char *text);
/* A plain identifier of at most 128 bytes: a letter, then letters, digits, _ $ #. */
bool nc_plain_identifier(const char *name);
/* A whole 32-bit decimal number (optional sign). */
bool nc_int32_text(const char *text, int32_t *out);
/* The date literal of decimal seconds; false when the text is no 32-bit number. */
bool nc_date_literal(const char *seconds, std::string *out);
/* "timestamp" or "ENDSTAMP", any case. */
bool nc_is_time_column(const char *name);
bool nc_name_is(const char *name, const char *expected);
/*
 * Runs one write that answers a single number (INSERT ... RETURNING) in one
 * round trip, committed on its own: true and *out, or false after ERROR
 * GEN_MSG_ERROR_RET (and DBI_MSG_LAST_SQL when the write itself failed).
 */
bool nc_run_returning_int32(zefdb_ctx *db, zefdb_handle *conn, const std::string &sql, const char *what,
                            int32_t *out);
/* Runs and commits one statement: true, or false after ERROR GEN_MSG_ERROR_RET and DBI_MSG_LAST_SQL. */
bool nc_run_statement(zefdb_ctx *db, zefdb_handle *conn, const char *sql, const char *what);

#endif
