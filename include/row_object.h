/*
 * Output rows and their column containers, recycled through object pools.
 *
 * Every row the loader builds from an input record is a row_object: its
 * target table, its key, the input files that made it, and one data_col per
 * column. Rows and containers are made once by a pool's create hook, handed
 * out, emptied by its clear hook when they come back and destroyed only when
 * the pool is torn down, so the record road allocates no rows or containers
 * once it has warmed up.
 *
 * Results are 1 for success and 0 for failure unless said otherwise.
 * Single-threaded: the pools are process globals and nothing is locked.
 */
#ifndef OX_ROW_OBJECT_H
#define OX_ROW_OBJECT_H

#include <cstdint>

#include "eh_table.h"
#include "em_buffer.h"

/* ---- Object pools ---------------------------------------------------- */

typedef void *(*mbm_create_fn)();
typedef int (*mbm_clear_fn)(void *obj);
typedef int (*mbm_free_fn)(void *obj);

/* The link that carries one object; owned by its pool, on exactly one list. */
struct mbm_block {
    void *obj;
    mbm_block *prev;
    mbm_block *next;
    char in_use;        /* 1 on the in-use list: a second release is refused */
};

struct mbm_pool {
    mbm_create_fn create;   /* required */
    mbm_clear_fn clear;     /* optional */
    mbm_free_fn free;       /* required */
    mbm_block *free_list;   /* idle objects; the head is handed out next */
    mbm_block *in_use_list; /* objects handed out */
    int count;              /* objects created so far */
};

/* A pool with count objects built at once on its free list (first built at the head). */
mbm_pool *mbm_init(int count, mbm_create_fn create, mbm_clear_fn clear, mbm_free_fn free_hook);
/* The free-list head (a new object when the list is empty), now at the head of the in-use list. */
mbm_block *mbm_get_block(mbm_pool *pool);
/* Clears the object and puts its block at the head of the free list; the clear hook's answer. */
char mbm_release_block(mbm_pool *pool, mbm_block *block);
/* Clears and frees every object, frees every block and the pool; 0 for none. */
int mbm_tidy(mbm_pool *pool);

/* ---- Rows and columns ------------------------------------------------ */

struct row_object;

/* Values of data_col::ownership. */
enum {
    COL_MOVED = 0,       /* the container was moved into another row by a merge */
    COL_VALUES_GIVEN = 1,/* its values were handed to another column by a merge */
    COL_OWNS_VALUES = 2  /* fresh: the column owns its value strings */
};

/*
 * One column of a row. Kind 'C' holds triples (start text, end text, value)
 * in ascending start order, each member an owned copy; kind 'Z' a list in
 * arrival order; any other kind a single value.
 */
struct data_col {
    const char *col_name;        /* borrowed: the load-map column name, or "ST_ET_TRACK" */
    const char *update_mode;     /* borrowed: "setvalue", "addvalue"; absent for "ST_ET_TRACK" */
    const char *constructor;     /* borrowed, may be absent; carried, never interpreted */
    const char *counter_letters; /* borrowed; carried */
    int update_flag;             /* 1: takes part when a row is merged into a cached row */
    int kind;                    /* load-map column type letter */
    int count;                   /* values, or triples for kind 'C' */
    em_buffer values;            /* array of char* (three per triple for kind 'C') */
    int ownership;               /* COL_* above */
    mbm_block *pool_block;
    /*
     * The row whose tables own the container: set when a row enters it, and
     * moved to the receiving row by a merge. A row's clear returns only the
     * containers it holds, so either row of a merge may be cleared first.
     */
    row_object *holder;
};

struct row_object {
    em_buffer table_name;    /* text: target table (the NC table's for an NC row) */
    em_buffer row_key;       /* the key: see row_key_add_value */
    em_buffer fdn;           /* text: the record's FDN, empty when it has none */
    char row_type;           /* 'N' NC row, 'S' ordinary, 'C' counter block; 0 when cleared */
    em_buffer input_files;   /* array of owned char*: the producing file first */
    eh_table *cols_by_name;  /* lower-cased column name -> data_col */
    eh_table *cols_by_alias; /* column alias (case kept) -> the same data_col */
    int release_flag;        /* 1: whoever finishes returns it; 0: the record cache holds it */
    mbm_block *pool_block;
    em_buffer block_name;    /* text: upper-cased block name of the producing record */
    int start_time;          /* interval start, epoch seconds; 0 when none */
    int end_time;            /* interval end; 0 when none */
};

/* The two pools of the process (built by the loader context, torn down at its end). */
extern mbm_pool *row_objects;
extern mbm_pool *data_cols;

/* Row hooks of the row pool. */
void *map_create_row_object();
int map_clear_row_object(void *row);
int map_free_row_object(void *row);

/* Column hooks of the column pool. */
void *map_create_data_col();
int map_clear_data_col(void *col);
int map_free_data_col(void *col);
data_col *col_init_column();
int col_clear_column(data_col *col);
int col_free_column(data_col *col);

/* A cleared container from data_cols with its descriptors set; nullptr when none. */
data_col *col_get_column(const char *name, int update_flag, int kind, const char *constructor,
                         const char *counter_letters, const char *update_mode);
char col_release_column(data_col *col);
/*
 * Adding and replacing values: value is a heap text (nullptr stands for a new
 * empty text). On 1 the column has taken it (stored, or freed when it changes
 * nothing); on 0 it is still the caller's. start and end are copied.
 */
char col_add_data(data_col *col, const char *start, const char *end, char *value);
char col_replace_data(data_col *col, const char *start, const char *end, char *value);

/* Iterators (borrowed texts): first sets the cursor to 0, next advances it. */
const char *col_get_first_value(data_col *col, int *cursor);
const char *col_get_next_value(data_col *col, int *cursor);
const char *col_get_first_starttime(data_col *col, int *cursor);
const char *col_get_next_starttime(data_col *col, int *cursor);
const char *col_get_first_endtime(data_col *col, int *cursor);
const char *col_get_next_endtime(data_col *col, int *cursor);

/* ---- Reading and filling a row --------------------------------------- */

/* The NUL-terminated text of a text buffer of a row ("" when empty); the length is unchanged. */
const char *row_text(em_buffer *b);
int row_input_file_count(const row_object *row);
const char *row_input_file(const row_object *row, int i);
/* Appends an owned copy of name to the row's input files. */
int row_add_input_file(row_object *row, const char *name);

/*
 * The row key joins the row's 'R' values, each ended by ROW_KEY_SEPARATOR,
 * and then the table name. A value byte equal to ROW_KEY_SEPARATOR or
 * ROW_KEY_ESCAPE is written as ROW_KEY_ESCAPE followed by that byte, so the
 * separator never occurs inside a value; an absent (or empty) value is an
 * empty field. Two rows with different tables or 'R' values never share a
 * key, and the key holds no NUL byte (it is also a text).
 */
enum { ROW_KEY_SEPARATOR = 0x1F, ROW_KEY_ESCAPE = 0x1E };
int row_key_add_value(row_object *row, const char *value);
int row_key_add_table(row_object *row, const char *table_name);

/* The container of a column name (any case), or nullptr. */
data_col *row_find_column(row_object *row, const char *col_name);
/* Enters col under its lower-cased name and under alias (when given); 0: a duplicate. */
int row_enter_column_name(row_object *row, data_col *col);
int row_enter_column_alias(row_object *row, data_col *col, const char *alias);

#endif
