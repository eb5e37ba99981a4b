/*
 * The bulk output's reads through the database layer: every row's first item
 * as text, whatever its length.
 */
#include "pdo_query.h"

#include <cstdint>
#include <cstring>

#include "log.h"
#include "log_tags.h"

namespace {

/* Item 0 of the current row: 0 value, 1 NULL, -1 not readable. */
int read_item(zefdb_ctx *db, zefdb_row_desc *row, std::string *out)
{
    int type = zefdb_column_type(db, row, 0);
    if (type == ZEFDB_TYPE_INT) {
        char raw[8];
        int len = 0;
        int r = zefdb_value(db, row, 0, raw, sizeof raw, &len);
        if (r == 0) {
            int32_t v;
            // Copied out bytewise because raw is a char array with no int32_t alignment.
            std::memcpy(&v, raw, 4);
            *out = std::to_string(v);
        }
        return r;
    }
    std::string buf(256, '\0');
    for (;;) {
        int len = 0;
        int r = zefdb_value(db, row, 0, &buf[0], buf.size(), &len);
        if (r != 0)
            return r;
        // The length must leave room for the terminator: 255 fits the first buffer, while 256
        // grows it to 257 bytes and reads the same item again.
        if (len >= 0 && static_cast<size_t>(len) < buf.size()) {
            out->assign(buf.c_str());
            return 0;
        }
        buf.assign(static_cast<size_t>(len) + 1, '\0');
    }
}

} // namespace

bool pdo_read_first_items(zefdb_ctx *db, zefdb_handle *conn, const std::string &sql,
                          std::vector<pdo_value> *rows)
{
    rows->clear();
    bool ok = zefdb_exec(db, conn, sql.c_str()) == 0;
    int first = ok ? zefdb_get_result(db, conn) : ZEFDB_FAIL;
    ok = first == ZEFDB_ROW_READY || first == ZEFDB_NO_ROWS;
    if (ok && first == ZEFDB_ROW_READY) {
        while (zefdb_row_desc *row = zefdb_next_row(db, conn)) {
            pdo_value v{false, std::string()};
            int r = read_item(db, row, &v.text);
            if (r < 0) {
                ok = false;
                break;
            }
            v.present = r == 0;
            rows->push_back(std::move(v));
        }
        ok = ok && !zefdb_fetch_failed(db, conn);
    }
    if (!ok)
        LOG_MSG(LOG_ERROR, TAG_PDO, "PDO_QUERY_EXEC_ERROR", log_quote(sql.c_str()));
    return ok;
}

std::string pdo_sql_text(const std::string &text)
{
    std::string out;
    out.reserve(text.size() + 2);
    for (char c : text) {
        out += c;
        // For example, it's becomes it''s; the enclosing quotes are left to the caller.
        if (c == '\'')
            out += '\'';
    }
    return out;
}
