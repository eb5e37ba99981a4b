/*
 * The load map of one datasource: for every block name of the input, the
 * target tables a record of that block feeds and how each of their columns is
 * filled; the table relations that pair each performance table with the NC
 * table its rows refer to; and the block index through which the record road
 * finds every target table of one upper-case block name in a fixed order.
 *
 * Everything here is built once per configuration (lc_init) and read-only
 * afterwards, except for the one block cursor. Strings are owned by their
 * record (malloc'd, freed by the free_ functions); an absent one is nullptr.
 */
#ifndef OX_LC_LOADMAP_H
#define OX_LC_LOADMAP_H

#include <cstdint>

#include "eh_table.h"

struct zefdb_ctx;
struct zefdb_handle;
struct lc_context;

/* One row of lc_relations. */
struct relation_rec {
    char *source_tabname; /* performance table whose rows refer to the NC table; may be absent */
    char *nc_tabname;     /* required */
    char *access_key;     /* required */
    char *master_tabname; /* set for a secondary NC table; absent for a primary one */
};

/* Every row of lc_relations, whatever datasource its tables serve. */
struct relation_list {
    relation_rec *rows;      /* in query order */
    int32_t count;
    eh_table *by_nc_tabname; /* nc_tabname -> relation_rec*, duplicates in entry order */
};

/* Kind letters of a load-map column (lc_coltype). */
enum lc_coltype {
    LC_COL_KEY = 'R',      /* "RETR" */
    LC_COL_START = 'T',    /* "STRT" interval start time */
    LC_COL_END = 'E',      /* "ENDT" interval end time */
    LC_COL_NCID = 'N',     /* "NCID" the element's NC identifier */
    LC_COL_PLAIN = 'X',    /* "NORM" plain value (in an NC table) */
    LC_COL_PERF = 'S'      /* "NORM" in a performance table */
};

enum {
    LC_LOADMODE_UUID = 1,  /* column names from colname */
    LC_LOADMODE_ALIAS = 2  /* column names from colalias */
};

/* One column of a target table. */
struct loadmap_col {
    char *blockname;          /* upper case, 1 to 100 characters */
    char *tabname;            /* lower case, 1 to 128 characters */
    char *colname;            /* 1 to 128 characters */
    char coltype;             /* an lc_coltype letter */
    int16_t update_flag;      /* 0 when NULL */
    char *constructor;        /* counter constructor; no column supplies it, so absent */
    char *expression;         /* 1 to 1024 characters */
    char *default_expression; /* at most 255 characters, or absent */
    char *validation_rule;    /* or absent */
    char *update_mode;        /* "setvalue" when NULL */
    char *colalias;           /* 1 to 128 characters */
    char counter_letters[6];  /* data-type letter and up to four kind letters */
    char active;              /* first character of active */
    char customised_flag;     /* first character of customised_flag; 'N' when NULL */
};

/* All load-map columns of the datasource: block name, table name, column order. */
struct loadmap_array {
    loadmap_col *cols;
    int32_t count;
    int32_t datasource_id;
};

enum { LC_BLOCKNAME_MAX = 100, LC_TABNAME_MAX = 128, LC_COLNAME_MAX = 128 };

/* One target table of a block name. */
struct block_rec {
    char blockname[LC_BLOCKNAME_MAX + 1];
    char tabname[LC_TABNAME_MAX + 1];
    char type;                /* 'S' performance table, 'N' NC table */
    int32_t ncols;            /* the table's columns: cols[first_col .. first_col+ncols) */
    int32_t first_col;
    int32_t nc_id_col;        /* index in cols of the column named "nc_id", or -1 */
    char nc_tabname[LC_TABNAME_MAX + 1]; /* paired NC table, or empty */
    int32_t nc_first_col;     /* its columns, or -1 */
    int32_t nc_ncols;         /* or 0 */
};

/* The index of block_rec by block name, with the single walking cursor. */
struct block_table {
    block_rec *recs;
    int32_t count;
    eh_table *by_blockname;   /* blockname -> block_rec*, duplicates in entry order */
    eh_entry *cursor;         /* of lc_find_first_block / lc_find_next_block */
};

relation_list *load_relations_data(zefdb_ctx *ctx, zefdb_handle *h);
void free_relations(relation_list *r);

block_table *init_block();
void free_block(block_table *b);

/*
 * Reads the load map of the datasource on the second handle and fills the
 * given empty block table; NULL (and the block table left empty) on failure.
 */
loadmap_array *load_loadmap_data(int datasource_id, zefdb_ctx *ctx, zefdb_handle *first,
                                 zefdb_handle *second, block_table *blocks,
                                 const relation_list *relations, int load_mode);
void free_loadmap(loadmap_array *m);

/* Block walk: one walk at a time; names as stored (upper case). */
block_rec *lc_find_first_block(lc_context *lc, const char *blockname);
block_rec *lc_find_next_block(lc_context *lc, const char *blockname);
block_rec *lc_find_block(lc_context *lc, const char *blockname);

/*
 * Copies the access key of the NC table into access_key (at least 129 bytes):
 * 1 primary NC table, 2 secondary (it has a master table), 0 not found or
 * missing arguments.
 */
int lc_get_nctab_info(const char *nc_tabname, lc_context *lc, char *access_key);

/*
 * Counter letters of a constructor text new_counter("word","list"): a data-type
 * letter and up to four counter-kind letters; empty for any other text.
 */
void lc_derive_counter_letters(const char *constructor, char letters[6]);

/*
 * 1 when text is a plain SQL identifier (a letter, then letters, digits, _, $
 * or #). Names read from the configuration tables end up as identifiers in
 * other modules' statements, so they are checked once here.
 */
int lc_is_plain_identifier(const char *text);

#endif
