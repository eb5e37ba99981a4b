/*
 * Rows and SQL texts of the NC engine (see nc_query.h).
 */
#include "nc_query.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lc_loadmap.h"

// Runs one statement at a time on a database handle and hands its rows out as plain C++ values,
// next to the helpers that quote or check names for the SQL text. The calls have a fixed order:
// open() runs the statement, first() fetches, and next() moves to the row that value() and int32()
// then read. Until next() has delivered a row, both readers report failure instead of data.
std::string nc_sql_literal(const std::string &text)
{
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'')
            out += '\'';
    }
    return out + "'";
}

int nc_sql_identifier(const char *name)
{
    return name && std::strlen(name) <= 128 && lc_is_plain_identifier(name) ? 1 : 0;
}

bool nc_query::open(const std::string &sql)
{
    row_ = nullptr;
    return zefdb_exec(ctx_, h_, sql.c_str()) == 0 && zefdb_get_row_desc_without_row(ctx_, h_);
}

int nc_query::first()
{
    row_ = nullptr;
    int r = zefdb_get_result(ctx_, h_);
    return r == ZEFDB_ROW_READY || r == ZEFDB_NO_ROWS ? r : ZEFDB_FAIL;
}

bool nc_query::next()
{
    row_ = zefdb_next_row(ctx_, h_);
    return row_ != nullptr;
}

int nc_query::column_count() const
{
    return zefdb_column_count(ctx_, zefdb_get_row_desc_without_row(ctx_, h_));
}

nc_value nc_query::value(int col) const
{
    nc_value v;
    if (!row_ || col < 0)
        return v;
    v.type = zefdb_column_type(ctx_, row_, col);
    if (v.type == ZEFDB_TYPE_INT) {
        char raw[8];
        int len = 0;
        v.status = zefdb_value(ctx_, row_, col, raw, sizeof raw, &len);
        if (v.status != 0)
            return v;
        std::memcpy(&v.number, raw, 4);
        v.text = std::to_string(v.number);
        return v;
    }
    if (v.type < 0)
        return v;
    /* Every other item as the server's text: a number with a scale keeps its
     * exact digits, as the record that wrote it gave them. */
    std::vector<char> buf(256);
    for (;;) {
        int len = 0;
        v.status = zefdb_value_text(ctx_, row_, col, buf.data(), buf.size(), &len);
        if (v.status != 0)
            return v;
        if (len < 0) {
            v.status = -1;
            return v;
        }
        if (static_cast<size_t>(len) < buf.size()) {
            v.text.assign(buf.data(), static_cast<size_t>(len));
            return v;
        }
        buf.resize(static_cast<size_t>(len) + 1);
    }
}

bool nc_query::int32(int col, int32_t *out) const
{
    nc_value v = value(col);
    if (v.status != 0)
        return false;
    if (v.type == ZEFDB_TYPE_INT) {
        *out = v.number;
        return true;
    }
    // strtoll reports overflow through errno, so it is cleared first. "42" passes; "42x", "1.5"
    // and an empty text fail and leave *out untouched.
    errno = 0;
    char *end = nullptr;
    long long n = std::strtoll(v.text.c_str(), &end, 10);
    if (errno != 0 || end == v.text.c_str() || *end != '\0' || n < INT32_MIN || n > INT32_MAX)
        return false;
    *out = static_cast<int32_t>(n);
    return true;
}
