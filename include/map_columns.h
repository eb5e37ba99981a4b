/*
 * Column evaluation and the loader's variable resolver.
 *
 * map_eval_column_values turns the columns of one load-map block into a
 * row_object for the current input record: each column's expression is
 * evaluated, a missing value falls back on the column's default, a
 * validation rule may replace the value or refuse the row, the interval
 * columns set the row's time range and the key columns build its key.
 *
 * map_get_var is the resolver of every expression the loader evaluates: it
 * reads the record's pairs, the columns of the row being built and the
 * special variables "@TABLENAME", "@NC_ID", "@BLOCKNAME", "@VALIDITY_TS" and
 * "@ALARM_TS". Its texts are borrowed from the record, the row or the run
 * state and stay valid until the next record, row or lookup of the same
 * special variable.
 */
#ifndef OX_MAP_COLUMNS_H
#define OX_MAP_COLUMNS_H

#include "ld_comm.h"
#include "row_object.h"

/* Results of map_eval_column_values and map_validate. */
enum {
    MAP_EVAL_FAILED = 0,    /* failure, or a refusal under REJECT FILE */
    MAP_EVAL_OK = 1,
    MAP_EVAL_REJECT_ROW = 8 /* a validation rule refused the row under REJECT ROW */
};

/* Error actions of the input source: what a failed validation costs. */
enum {
    MAP_REJECT_FILE = 0,
    MAP_REJECT_ROW = 1,
    MAP_USE_DEFAULT = 2
};

/*
 * Builds row from the col_count columns of the load map starting at
 * first_col; nc_flag 1 builds the paired NC row of a data row. Sets
 * h->run->row to row (it stays so after the call).
 */
int map_eval_column_values(map_handle *h, int first_col, int col_count, row_object *row,
                           char nc_flag);

/* The direct value of a column: 1 *value set (new text); 0 evaluate; -1 take the default. */
int map_set_colvalue(map_handle *h, map_state *state, loadmap_col *col, char **value);

/* 1 *value is the default's text; 0 no usable default (*value an empty text or none). */
char map_get_col_defvalue(map_handle *h, loadmap_col *col, char **value);

/*
 * Runs the validation rule of columns[col_index]: 1 valid (*replacement set
 * to the default's text when the value is to be replaced); 8 refuse the row;
 * 0 refuse the file or failure.
 */
int map_validate(map_handle *h, int col_index, char **replacement);

/* Records a 'T' or 'E' column's text in the run state; 0 when it is no 32-bit decimal integer. */
char map_set_loadtime(map_handle *h, loadmap_col *col, const char *text);

/* The resolver (ctx is the map_handle): nonzero known, *value borrowed (may be none). */
char map_get_var(void *ctx, const char *name, const char **value);

/*
 * The record handed to the NC engine: names[i] and values[i] for the count-1
 * columns from first_col (values from the row, none when absent or empty),
 * then "ENDSTAMP" / "2147483647". The caller allocates both arrays of count
 * entries; every text is borrowed.
 */
char map_get_column_name_value_arrays(map_handle *h, int first_col, int count, row_object *row,
                                      const char ***names, const char ***values);

#endif
