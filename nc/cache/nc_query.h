/*
 * The NC engine's reading of query rows through the database layer, and the
 * pieces of its SQL texts: literals with every quote doubled and table names
 * checked as plain identifiers before they are spliced.
 */
#ifndef OX_NC_QUERY_H
#define OX_NC_QUERY_H

#include <cstdint>
#include <string>

#include "zefdb.h"

/* 'text' with every quote doubled. */
std::string nc_sql_literal(const std::string &text);
/* 1 when name may stand as an identifier in a statement (a plain identifier, at most 128 bytes). */
int nc_sql_identifier(const char *name);

/* One value of a row as the layer hands it out. */
struct nc_value {
    int status = -1;      /* 0 value, 1 SQL NULL (or empty text), -1 not readable */
    int type = 0;         /* zefdb_value_type */
    std::string text;     /* the server's text; integer items as their decimal text */
    int32_t number = 0;   /* integer items */
};

class nc_query {
public:
    nc_query(zefdb_ctx *ctx, zefdb_handle *h) : ctx_(ctx), h_(h) {}
    /* Runs the query: false when it cannot run (nothing logged). */
    bool open(const std::string &sql);
    /* First fetch: ZEFDB_ROW_READY, ZEFDB_NO_ROWS or ZEFDB_FAIL. */
    int first();
    /* The next row (the first call after first() gives the first row). */
    bool next();
    bool fetch_failed() const { return zefdb_fetch_failed(ctx_, h_) != 0; }
    int column_count() const;
    nc_value value(int col) const;
    /* Item col as a 32-bit integer: true, or false for NULL or not a whole number. */
    bool int32(int col, int32_t *out) const;

private:
    zefdb_ctx *ctx_;
    zefdb_handle *h_;
    zefdb_row_desc *row_ = nullptr;
};

#endif
