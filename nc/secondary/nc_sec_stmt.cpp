/*
 * nc_sec_stmt: the statement texts of the secondary NC tables: the INSERT of
 * a new secondary version, the UPDATE of one stored version matched by its
 * key and start, and the read-back of a version's NC_ID.
 *
 * Record values reach these texts from input files, so a text value is
 * always a literal with its quotes doubled, an unquoted value must be a
 * decimal integer (or NULL), and names must be plain identifiers; anything
 * else refuses the statement.
 */
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <strings.h>
#include <vector>

#include "lc_loadmap.h"
#include "log.h"
#include "nc_sec_internal.h"
#include "nc_secondary.h"
#include "zef_time.h"
#include "log_tags.h"
#include "zef_string.h"

namespace {

bool is_decimal(const std::string &v)
{
    size_t i = v[0] == '-' ? 1 : 0;
    // Refuses an empty string and a lone "-", where no digit is left to read. Twenty characters
    // are enough for a sign and nineteen digits, as in -9223372036854775808.
    if (i >= v.size() || v.size() > 20)
        return false;
    for (; i < v.size(); ++i)
        if (v[i] < '0' || v[i] > '9')
            return false;
    return true;
}

// The text O'Neil becomes 'O''Neil', so a quote inside the value cannot end the literal early.
void append_literal(std::string &out, const std::string &text)
{
    out += '\'';
    for (char c : text) {
        out += c;
        if (c == '\'')
            out += '\'';
    }
    out += '\'';
}

bool append_date(std::string &out, int64_t seconds)
{
    // The date text is released with free on every path, including the early return. A null result
    // makes the whole statement fail.
    std::unique_ptr<char, void (*)(void *)> lit(
        get_db_date_string_from_int(static_cast<time_t>(seconds)), std::free);
    if (!lit)
        return false;
    out += lit.get();
    return true;
}

// The result is false in every case, so a caller can log and fail in one return statement.
bool refuse(const std::string &table, const std::string &column, const std::string &value)
{
    LOG_MSG(LOG_ERROR, TAG_NC, "NC_MSG_SEC_STMT_REFUSED", log_quote(table.c_str()), log_quote(column.c_str()),
            log_quote(value.c_str()));
    return false;
}

/* One value as the statement writes it: a date, a text literal or a number. */
bool append_value(std::string &out, const std::string &table, const sec_item &it)
{
    // Tested first, so the quote flag has no effect on a time column. Its value must be whole
    // seconds in decimal; even NULL is refused here.
    if (sec_is_time_col(it.name.c_str())) {
        if (!is_decimal(it.value))
            return refuse(table, it.name, it.value);
        return append_date(out, strtoll(it.value.c_str(), nullptr, 10));
    }
    // Comes before the NULL test: a quoted item holding the word NULL is written as the text
    // 'NULL'. A caller that means the database null must leave quote off, as update_sec_rec does.
    if (it.quote) {
        append_literal(out, it.value);
        return true;
    }
    if (strcasecmp(it.value.c_str(), "NULL") == 0) {
        out += "NULL";
        return true;
    }
    if (!is_decimal(it.value))
        return refuse(table, it.name, it.value);
    out += it.value;
    return true;
}

bool names_plain(const std::string &table, const std::vector<sec_item> &items)
{
    if (!lc_is_plain_identifier(table.c_str()))
        return refuse(table, "", "");
    for (const sec_item &it : items)
        if (!lc_is_plain_identifier(it.name.c_str()))
            return refuse(table, it.name, "");
    // An empty list fails too, but without a log line, since no name was refused.
    return !items.empty();
}

/* The start of a version as stored: plain, or negated for a first version. */
bool append_start_match(std::string &out, int64_t start)
{
    // The caller need not know which form the row holds: a start of 500 or -500 gives the same
    // condition, matching both dates. The parentheses matter, because the condition follows the
    // key test and AND binds tighter than OR; without them the second date would match rows of
    // other keys.
    int64_t s = start < 0 ? -start : start;
    out += "(timestamp = ";
    if (!append_date(out, s))
        return false;
    out += " OR timestamp = ";
    if (!append_date(out, -s))
        return false;
    out += ')';
    return true;
}

} // namespace

bool sec_is_time_col(const char *name)
{
    return strcasecmp(name, "TIMESTAMP") == 0 || strcasecmp(name, "ENDSTAMP") == 0;
}

std::string sec_insert_text(const std::string &table, const std::vector<sec_item> &items)
{
    if (!names_plain(table, items))
        return "";
    std::string sql = "INSERT INTO " + table + " (";
    for (size_t i = 0; i < items.size(); ++i)
        sql += (i ? "," : "") + items[i].name;
    sql += ") VALUES (";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            sql += ',';
        // A refused value drops the text built so far. The empty string is the failure sign, and
        // run_statement treats it as an error instead of executing it.
        if (!append_value(sql, table, items[i]))
            return "";
    }
    sql += ')';
    return sql;
}

std::string sec_update_text(const std::string &table, const std::vector<sec_item> &items,
                            const std::string &key_col, const std::string &key_value,
                            int64_t start_time)
{
    if (!names_plain(table, items) || !lc_is_plain_identifier(key_col.c_str())) {
        if (!items.empty())
            refuse(table, key_col, "");
        return "";
    }
    std::string sql = "UPDATE " + table + " SET (";
    for (size_t i = 0; i < items.size(); ++i)
        sql += (i ? "," : "") + items[i].name;
    // Names and values are matched by position only, so both loops must run over items in the same
    // order. Items A = 1 and B = x (quoted) give SET (A,B) = (SELECT 1,'x' FROM DUAL).
    sql += ") = (SELECT ";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            sql += ',';
        if (!append_value(sql, table, items[i]))
            return "";
    }
    sql += " FROM DUAL) WHERE " + key_col + " = ";
    // The key is written as a text literal whatever the type of its column, so it needs no decimal
    // check.
    append_literal(sql, key_value);
    sql += " AND ";
    if (!append_start_match(sql, start_time))
        return "";
    return sql;
}

std::string sec_ncid_query(const std::string &table, const std::string &key_col,
                           const std::string &key_value, int64_t start_time)
{
    if (!lc_is_plain_identifier(table.c_str()) || !lc_is_plain_identifier(key_col.c_str())) {
        refuse(table, key_col, "");
        return "";
    }
    std::string sql = "SELECT NC_ID FROM " + table + " WHERE " + key_col + " = ";
    append_literal(sql, key_value);
    // Unlike the update, this matches one exact start. The caller must pass the value as it was
    // written, negated for a first version, or the new row is not found.
    sql += " AND timestamp = ";
    if (!append_date(sql, start_time))
        return "";
    return sql;
}

char *nc_form_sec_update_stmt(const char *table, int count, char **names, char **values,
                              char *quote, const char *key_col, const char *key_value,
                              int start_time)
{
    if (!table || count < 1 || !names || !values || !quote || !key_col || !key_value) {
        LOG_MSG(LOG_ERROR, TAG_NC, "GEN_MSG_INVALID_FUNC_ARGS");
        return nullptr;
    }
    try {
        std::vector<sec_item> items;
        for (int i = 0; i < count; ++i) {
            if (!names[i]) {
                LOG_MSG(LOG_ERROR, TAG_NC, "GEN_MSG_INVALID_FUNC_ARGS");
                return nullptr;
            }
            // A null value becomes the word NULL with quoting switched off whatever quote[i] says;
            // otherwise append_value would store it as text.
            items.push_back({names[i], values[i] ? values[i] : "NULL", quote[i] != 0 && values[i]});
        }
        std::string sql = sec_update_text(table, items, key_col, key_value, start_time);
        if (sql.empty())
            return nullptr;
        // The result has to outlive the local string, so the caller receives a copy of its own, or
        // nullptr when the copy cannot be made.
        char *out = zef_strdup(sql.c_str());
        if (!out)
            LOG_MSG(LOG_ERROR, TAG_NC, "GEN_MSG_NO_MEMORY");
        return out;
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_ERROR, TAG_NC, "GEN_MSG_NO_MEMORY");
        return nullptr;
    }
}
