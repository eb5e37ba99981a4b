/*
 * The NC engine's entry: the NC context of one loader process (nc_init,
 * nc_tidy), the size statistics of the NC tables and the segment sizing, the
 * LOOKUP behind the expression language (nc_lookup), the re-binding after a
 * database reconnect (nc_reinit) and the check after a configuration reload
 * (nc_reinit_search).
 *
 * The first loader of an installation sizes the NC tables, creates the
 * shared segment and reads them into it (nc_cache.h); later loaders attach.
 */
#ifndef OX_NC_ENGINE_H
#define OX_NC_ENGINE_H

#include <cstdint>
#include <vector>

#include "htmem.h"

struct eh_table;
struct expr_workspace;

/* Size statistics of one NC table, from the data dictionary. */
struct nctab_stats {
    char name[132];                 /* nc_tabname as configured */
    int32_t rows;                   /* rows in the table (counted up by new versions) */
    int32_t cols;
    int32_t row_width;              /* bytes */
    std::vector<int32_t> col_types; /* nc_col_type per column, in column order */
    std::vector<int32_t> col_chars; /* characters a text column takes, 0 for the others */
};

/* 0 when QOB_KEEP_NC_HISTORY is "0" (read once per process), else 1. */
int keep_nc_history();
/* Tests: forget the value read, so that the next call reads the variable again. */
void keep_nc_history_reset();

/*
 * 1 when value stays within the characters its column takes (column index
 * col in column order; UTF-8 text counted by characters), 0 when it goes
 * beyond them. Columns without a character limit, and a missing value, fit.
 * The slot's bytes are checked on their own (nc_slot_fits).
 */
int nc_value_fits_column(const nctab_stats *t, int col, const char *value);

/* The statistics of every NC table of the configuration (process memory). */
struct nc_stats {
    std::vector<nctab_stats *> tables; /* relation order, one per table */
    int32_t count;
    eh_table *by_name;                 /* nctab_stats by table name */
};

/* A new context, or nullptr (logged). */
nc_context *nc_init(zefdb_ctx *db, zefdb_handle *conn, lc_context *lc);
/* Frees the context; flag is passed on to the segment detach. 1, or 0 (logged). */
int nc_tidy(nc_context *nc, int flag);
/*
 * Takes the renewed database context and connection: 1, or 0 for no context
 * or no connection (the old ones are kept). The segment name stays: it never
 * changes in a process.
 */
int nc_reinit(zefdb_ctx *db, zefdb_handle *conn, nc_context *nc);
/* 1 when every NC table of the configuration that exists has its descriptor in the NC area, else 0. */
int nc_reinit_search(nc_context *nc, zefdb_ctx *db, zefdb_handle *conn);

/*
 * The value of column in the version of key valid at time, as a new heap
 * text (the caller frees it), or nullptr (logged). Binary columns answer
 * decimal text (TIMESTAMP the real start, without the sign of a first
 * version), an empty value "NULL". Shaped as expr_nc_lookup_fn.
 */
char *nc_lookup(const char *table, const char *column, int32_t time, const char *key, void *nc);
/* Installs nc_lookup as the workspace's LOOKUP (after every expr_init). */
void nc_install_lookup(expr_workspace *ws);

/* Size estimate in bytes (0: no NC table), -1 on failure; builds nc->stats. */
int64_t nc_calc_size(nc_context *nc);
/* One table's statistics, or nullptr (logged). */
nctab_stats *get_nctab_stats(const char *table, zefdb_ctx *db, zefdb_handle *conn);
/* The statistics of one table of the context, or nullptr. */
nctab_stats *nc_find_stats(nc_context *nc, const char *table);
/* One table's share of the estimate from its rows and row width. */
int64_t nc_table_share(int64_t rows, int64_t width, int64_t *data, int64_t *index);
/* The segment size for an estimate within QOB_SHM_MIN_SIZE / QOB_SHM_MAX_SIZE. */
uint64_t nc_segment_size(int64_t estimate);
/* QOB_NC_STABILITY in seconds (7200 when unset or below 900, with a warning). */
int32_t nc_stability_period();
/* A new heap copy of text upper-cased, or nullptr. */
char *convert_to_uppercase(const char *text);

#endif
