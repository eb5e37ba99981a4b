/*
 * Reading configuration rows through the database layer: one statement on a
 * handle, its columns found by name, every value read whole as text or as a
 * 32-bit number. Shared by the configuration readers; open() logs the two
 * failures every reader shares, the readers log the rest with their own keys.
 */
#ifndef OX_LC_QUERY_H
#define OX_LC_QUERY_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "oom_guard.h"
#include "zef_string.h"
#include "zefdb.h"

/* The log tag of every message of the configuration module. */
const char *const MOD = "LC";

/* A quoted SQL literal of text: every quote doubled. */
std::string lc_sql_literal(const std::string &text);

/*
 * A record under construction, freed by its module's free function unless
 * released to the caller: the unwind of a reader whose body may throw.
 */
template <typename T, void (*Free)(T *)>
struct lc_freer {
    void operator()(T *p) const { Free(p); }
};
template <typename T, void (*Free)(T *)>
using lc_owner = std::unique_ptr<T, lc_freer<T, Free>>;

class lc_query;

/*
 * Reads text item `col` of the current row into an owned copy in *field (left
 * as it is for SQL NULL or an empty value): false, logged under the column's
 * `name`, when it cannot be read, is required but empty, is longer than
 * max_len (0: any length) or, with `identifier`, is not a plain identifier.
 */
bool lc_take_text(const lc_query &q, int col, const char *name, bool required, size_t max_len,
                  bool identifier, char **field);

class lc_query {
public:
    lc_query(zefdb_ctx *ctx, zefdb_handle *h) : ctx_(ctx), h_(h) {}

    /*
     * Runs a query and checks that it has a select list: false after ERROR
     * LC_MSG_QUERY_EXEC_ERROR or LC_MSG_NULL_ROWDESC (with the statement).
     */
    bool open(const std::string &sql);
    const std::string &sql() const { return sql_; }

    /* Select list before any fetch: item count (0 without one), item index or -1. */
    int column_count();
    int column(const char *name);

    /* First fetch: ZEFDB_ROW_READY, ZEFDB_NO_ROWS or ZEFDB_FAIL. */
    int first();
    /* Moves to the next row (the first call after first() gives the first row). */
    bool next();
    /* After next() answered false: 1 when a fetch failed rather than the rows ended. */
    bool fetch_failed() const;

    /* Values of the current row: 0 value, 1 SQL NULL, -1 not readable. */
    int text(int col, std::string &out) const;
    int int32(int col, int32_t &out) const;

private:
    /* The 4 raw bytes of a number item (and a zero byte): the layer's result. */
    int raw_number(int col, char raw[8]) const;

    zefdb_ctx *ctx_;
    zefdb_handle *h_;
    zefdb_row_desc *row_ = nullptr;
    std::string sql_;
};

#endif
