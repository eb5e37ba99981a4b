/*
 * Reading configuration rows through the database layer (see lc_query.h).
 */
#include "lc_query.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <vector>

#include "lc_loadmap.h"
#include "log.h"

// Wraps one statement on a database handle and turns the values of its current row into text or
// 32-bit numbers. Calls go in the order open, first, then next until it answers false, and then
// fetch_failed to tell the end of the rows from an error. The value readers need the row set by
// next and return -1 without one. lc_take_text adds the rules of a column on top of text, and
// lc_sql_literal prepares a value for use inside a statement, so that it's becomes 'it''s'.
std::string lc_sql_literal(const std::string &text)
{
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'')
            out += '\'';
    }
    out += '\'';
    return out;
}

bool lc_take_text(const lc_query &q, int col, const char *name, bool required, size_t max_len,
                  bool identifier, char **field)
{
    std::string value;
    int rc = q.text(col, value);
    if (rc < 0) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_COL_VALUE", name);
        return false;
    }
    if (rc == ZEFDB_NULL || value.empty()) {
        if (required) {
            LOG_MSG(LOG_ERROR, MOD, "LC_MSG_NULL_VALUE_FOUND", name);
            return false;
        }
        return true;
    }
    if (max_len && value.size() > max_len) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_LENGTH_EXCEEDED", log_quote(value.c_str()),
                static_cast<int>(value.size()));
        return false;
    }
    if (identifier && !lc_is_plain_identifier(value.c_str())) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_INVALID_IDENTIFIER", name, log_quote(value.c_str()));
        return false;
    }
    // The old pointer in *field is overwritten without being freed, so callers pass a field that
    // is still null.
    if (!(*field = zef_strdup(value))) {
        oom_note();
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
        return false;
    }
    return true;
}

bool lc_query::open(const std::string &sql)
{
    sql_ = sql;
    // Drops the row of an earlier statement, so no value can be read before next is called.
    row_ = nullptr;
    if (zefdb_exec(ctx_, h_, sql_.c_str()) != 0) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_QUERY_EXEC_ERROR", sql_);
        return false;
    }
    if (!zefdb_get_row_desc_without_row(ctx_, h_)) {
        LOG_MSG(LOG_ERROR, MOD, "LC_MSG_NULL_ROWDESC", sql_);
        return false;
    }
    return true;
}

int lc_query::column_count()
{
    return zefdb_column_count(ctx_, zefdb_get_row_desc_without_row(ctx_, h_));
}

int lc_query::column(const char *name)
{
    zefdb_row_desc *d = zefdb_get_row_desc_without_row(ctx_, h_);
    return d ? zefdb_column_id(ctx_, d, name) : -1;
}

int lc_query::first()
{
    row_ = nullptr;
    int r = zefdb_get_result(ctx_, h_);
    // Folds every other result into ZEFDB_FAIL, so callers have three cases to handle.
    return r == ZEFDB_ROW_READY || r == ZEFDB_NO_ROWS ? r : ZEFDB_FAIL;
}

bool lc_query::next()
{
    row_ = zefdb_next_row(ctx_, h_);
    return row_ != nullptr;
}

bool lc_query::fetch_failed() const
{
    return zefdb_fetch_failed(ctx_, h_) != 0;
}

int lc_query::raw_number(int col, char raw[8]) const
{
    int len = 0;
    return zefdb_value(ctx_, row_, col, raw, 8, &len);
}

int lc_query::text(int col, std::string &out) const
{
    if (!row_ || col < 0)
        return -1;
    int type = zefdb_column_type(ctx_, row_, col);
    if (type == ZEFDB_TYPE_INT || type == ZEFDB_TYPE_FLOAT) {
        char raw[8];
        int r = raw_number(col, raw);
        if (r != 0)
            return r;
        char buf[64];
        if (type == ZEFDB_TYPE_INT) {
            int32_t v;
            std::memcpy(&v, raw, 4);
            std::snprintf(buf, sizeof buf, "%d", v);
        } else {
            float v;
            std::memcpy(&v, raw, 4);
            std::snprintf(buf, sizeof buf, "%g", v);
        }
        out = buf;
        return 0;
    }
    if (type < 0)
        return -1;
    // The reported length is taken as the full length of the value. A text of 300 does not fit
    // into 256, so the buffer grows to 301 and the second read succeeds.
    std::vector<char> buf(256);
    for (;;) {
        int len = 0;
        int r = zefdb_value(ctx_, row_, col, buf.data(), buf.size(), &len);
        if (r != 0)
            return r;
        if (len < 0)
            return -1;
        if (static_cast<size_t>(len) < buf.size()) {
            out.assign(buf.data(), static_cast<size_t>(len));
            return 0;
        }
        buf.resize(static_cast<size_t>(len) + 1);
    }
}

int lc_query::int32(int col, int32_t &out) const
{
    if (!row_ || col < 0)
        return -1;
    int type = zefdb_column_type(ctx_, row_, col);
    if (type == ZEFDB_TYPE_INT || type == ZEFDB_TYPE_FLOAT) {
        char raw[8];
        int r = raw_number(col, raw);
        // NULL and failure are passed on with out unchanged, so a caller's default survives.
        if (r != 0 || type == ZEFDB_TYPE_INT) {
            if (r == 0)
                std::memcpy(&out, raw, 4);
            return r;
        }
        /* A float item holding a whole number in 32 bits. */
        float f;
        std::memcpy(&f, raw, 4);
        // The negated range test also rejects NaN. The upper bound is exclusive because 2147483648
        // is one above the largest int32_t, so 12.0 gives 12 while 12.5 gives -1.
        if (!(f >= -2147483648.0f && f < 2147483648.0f) || f != std::trunc(f))
            return -1;
        out = static_cast<int32_t>(f);
        return 0;
    }
    std::string t;
    int r = text(col, t);
    if (r != 0)
        return r;
    /* A text item holding a whole number in 32 bits. */
    const char *s = t.c_str();
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it, so an old ERANGE would reject a good
    // number.
    errno = 0;
    long long v = std::strtoll(s, &end, 10);
    while (end && (*end == ' ' || *end == '\t'))
        end++;
    // end == s catches a text without digits, the empty one included. Trailing blanks were skipped
    // above, so "42 " is read as 42 and "42x" fails.
    if (end == s || (end && *end) || errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
        return -1;
    out = static_cast<int32_t>(v);
    return 0;
}
