/*
 * Statement pieces of the NC writers (see nc_sql.h).
 */
#include "nc_sql.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <strings.h>

#include "log.h"
#include "zef_time.h"
#include "zefdb.h"
#include "log_tags.h"

// Turns record text into pieces that can be spliced into SQL, and runs the finished statements.
// The literal, identifier and number helpers refuse or escape their input before a writer joins it
// into a statement. The two run functions execute, log a failure together with the SQL, and commit
// each successful statement on its own, so a caller cannot roll back several as one.
std::string nc_text_literal(const char *text)
{
    std::string out = "'";
    for (const char *p = text; *p != '\0'; p++) {
        // Doubling keeps a quote inside the literal: O'Neil becomes 'O''Neil'.
        if (*p == '\'')
            out += '\'';
        out += *p;
    }
    return out + "'";
}

bool nc_plain_identifier(const char *name)
{
    // The cast matters because isalpha is undefined for negative char values. An empty name fails
    // here too.
    if (name == nullptr || !std::isalpha(static_cast<unsigned char>(name[0])))
        return false;
    size_t n = 0;
    for (const char *p = name; *p != '\0'; p++, n++) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (!std::isalnum(c) && c != '_' && c != '$' && c != '#')
            return false;
    }
    return n <= 128;
}

bool nc_int32_text(const char *text, int32_t *out)
{
    if (text == nullptr || text[0] == '\0')
        return false;
    // strtoll sets errno on overflow but does not clear it, so an older error would otherwise
    // refuse a good number.
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    // Leading space needs its own test because strtoll skips it. "12a" fails on the character left
    // over, and 2147483648 parses as 64 bits but fails the range check.
    if (errno != 0 || *end != '\0' || end == text || std::isspace(static_cast<unsigned char>(text[0])) ||
        v < INT32_MIN || v > INT32_MAX)
        return false;
    *out = static_cast<int32_t>(v);
    return true;
}

bool nc_date_literal(const char *seconds, std::string *out)
{
    int32_t v = 0;
    if (!nc_int32_text(seconds, &v))
        return false;
    // The returned string is released with free on each way out; out is written only on success.
    std::unique_ptr<char, void (*)(void *)> lit(get_db_date_string_from_int(static_cast<time_t>(v)),
                                                std::free);
    if (lit == nullptr)
        return false;
    *out = lit.get();
    return true;
}

bool nc_name_is(const char *name, const char *expected)
{
    return name != nullptr && strcasecmp(name, expected) == 0;
}

bool nc_is_time_column(const char *name)
{
    return nc_name_is(name, "timestamp") || nc_name_is(name, "ENDSTAMP");
}

namespace {

/* The first item of the answer's first row as a 32-bit integer. */
bool first_int32(zefdb_ctx *db, zefdb_handle *conn, int32_t *out)
{
    if (zefdb_get_result(db, conn) != ZEFDB_ROW_READY)
        return false;
    zefdb_row_desc *row = zefdb_next_row(db, conn);
    if (row == nullptr)
        return false;
    char buf[64];
    int len = 0;
    if (zefdb_value(db, row, 0, buf, sizeof buf, &len) != 0)
        return false;
    // An integer column arrives as raw bytes and is copied; any other type is read as decimal
    // text.
    if (zefdb_column_type(db, row, 0) == ZEFDB_TYPE_INT) {
        std::memcpy(out, buf, sizeof *out);
        return true;
    }
    return len < static_cast<int>(sizeof buf) && nc_int32_text(buf, out);
}

} // namespace

bool nc_run_returning_int32(zefdb_ctx *db, zefdb_handle *conn, const std::string &sql, const char *what,
                            int32_t *out)
{
    if (zefdb_exec_single_row(db, conn, sql.c_str()) != ZEFDB_OK) {
        LOG_MSG(LOG_ERROR, TAG_NC, "GEN_MSG_ERROR_RET", what);
        LOG_MSG(LOG_ERROR, TAG_NC, "DBI_MSG_LAST_SQL", log_quote(sql.c_str()));
        return false;
    }
    // The answer is read before the commit. The commit follows even when reading fails, so false
    // can also mean that the row was written but its number is unknown.
    const bool read = first_int32(db, conn, out);
    zefdb_commit(db, conn);
    if (!read)
        LOG_MSG(LOG_ERROR, TAG_NC, "GEN_MSG_ERROR_RET", std::string(what) + " (NC_ID read back)");
    return read;
}

bool nc_run_statement(zefdb_ctx *db, zefdb_handle *conn, const char *sql, const char *what)
{
    // A failed statement returns before the commit, so the caller can leave its cache unchanged.
    if (zefdb_exec(db, conn, sql) != ZEFDB_OK) {
        LOG_MSG(LOG_ERROR, TAG_NC, "GEN_MSG_ERROR_RET", what);
        LOG_MSG(LOG_ERROR, TAG_NC, "DBI_MSG_LAST_SQL", log_quote(sql));
        return false;
    }
    /* Committed at once: the cache is changed only after, so it is never ahead of the database. */
    zefdb_commit(db, conn);
    return true;
}
