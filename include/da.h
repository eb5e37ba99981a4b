/*
 * Data availability: the facts of which data arrived, recorded for every row
 * the bulk output writes.
 *
 * - Block lines (file "DABLK..."): a data-availability block delivered data
 *   for an entity instance in an interval; loaded into da_loaded_blocks.
 * - Interval lines (file "DATAB..."): the datasource's vendor delivered data
 *   for a table in an interval of a reporting frequency; loaded into
 *   jtl_loaded_table_interval.
 * - Row counters per table, interval length and local day, kept in memory
 *   and stored one by one into da_table_row_counts.
 *
 * The files live beside the data files (the EXT_DAT_DIR directory), one of
 * each kind per process at a time, '|'-separated, one line per distinct fact
 * and input file. Ids come from the datasource's data-availability settings
 * (data_avail_struct). A fact whose table, block or settings are missing is
 * skipped (one WARNING per table and process); it never fails the row. Rows
 * restored from a dump carry no interval (start and end 0) and give no
 * interval line and no count.
 *
 * Single-threaded; the two files are process globals.
 */
#ifndef OX_DA_H
#define OX_DA_H

struct map_handle;
struct row_object;
struct zefdb_ctx;
struct zefdb_handle;
struct load_file_result;

/* One row counter of da_tables; a plain malloc'ed record (the table frees it with free()). */
struct datables_rec {
    int table_id;
    int interval;       /* end time minus start time, seconds */
    char start_day[24]; /* local midnight of the start's day, "%Y%b%d%H%M%S" */
    int row_count;
};

/*
 * What the writers need of the bulk output, handed over when it is set up:
 * its directory (the files go beside the data files) and the datasource's
 * vendor id (interval lines; 0 or less: none are written). A nullptr
 * directory: no writer is ready until the next call. 0 when memory is short
 * (then no writer is ready either).
 */
int da_set_bulk_output(const char *dir, int vendor_id);

/*
 * Writers, called by pdo_write_row after a row's lines are in its data file.
 * 1: the fact was written, was already there, or was skipped; 0: a DA file
 * could not be created or written (logged; that file is dropped). The data
 * line stands either way.
 */
int dablocks_write_row(map_handle *h, row_object *row, const char *first_value, int instance_id);
int datables_populate_data(map_handle *h, row_object *row);
int daintervals_write_row(map_handle *h, row_object *row, const char *first_value);

/*
 * Loads after a load pass. The file loads answer 1 when the procedure ran
 * (also without a file; the file is then deleted) and 0 when the call failed:
 * the file stays in the directory (named in a WARNING) and is forgotten.
 * datables_load_data answers 1 when every counter was stored, 0 for none or
 * on the first failure (the remaining counters are dropped); the counters are
 * gone afterwards either way.
 */
int dablocks_load_file(map_handle *h);
int datables_load_data(map_handle *h);
int daintervals_load_file(map_handle *h);

/* Discards: close and delete the file, forget its name; nothing when none is open. */
void dablocks_close_file();
void daintervals_close_file();
/* Frees every counter without storing it. */
void datables_clear_data(map_handle *h);

/* True while an interval file is open. */
bool daintervals_isFileOpen();

/*
 * The frequency id of the first reporting interval of `seconds`; without
 * one, 8 for a day, 9 for a week, else 0. An interval of 0 seconds in the
 * settings ends the search with GEN_MSG_PARAMETER_ERR and 0.
 */
int find_frequency_id(map_handle *h, int seconds);

/*
 * The procedure calls on the loader's connection: 0 when the procedure ran
 * (its answer in out / return_message), -1 on failure (logged). file_name is
 * the bare name of a DA file; return_message holds 512 bytes.
 */
int da_blocks_load_file(zefdb_ctx *db, zefdb_handle *conn, const char *file_name,
                        const char *table_name, load_file_result *out);
int da_intervals_load_file(zefdb_ctx *db, zefdb_handle *conn, const char *file_name,
                           const char *table_name, load_file_result *out);
int da_tables_load_data(zefdb_ctx *db, zefdb_handle *conn, int table_id, int interval,
                        int num_rows, const char *startdate, char *return_message);

#endif
