/*
 * Data availability: the facts of which data arrived (block lines, interval
 * lines, per-table row counts) that the bulk output records for every row.
 *
 * Not built yet: every writer and every load answers success and records
 * nothing, and the first call logs once that data availability is not
 * available. The names and arguments are those the loader core calls.
 */
#ifndef OX_DA_H
#define OX_DA_H

struct map_handle;
struct row_object;

/* Writers, called by pdo_write_row after a row's lines are in its data file: 1 or 0. */
int dablocks_write_row(map_handle *h, row_object *row, const char *first_value, int instance_id);
int datables_populate_data(map_handle *h, row_object *row);
int daintervals_write_row(map_handle *h, row_object *row, const char *first_value);

/* Loads after a load pass: 1 (also without a file), 0 on failure. */
int dablocks_load_file(map_handle *h);
int datables_load_data(map_handle *h);
int daintervals_load_file(map_handle *h);

/* Discards: close and delete the file, forget the counters. */
void dablocks_close_file();
void daintervals_close_file();
void datables_clear_data(map_handle *h);

/* True while an interval file is open. */
bool daintervals_isFileOpen();

#endif
