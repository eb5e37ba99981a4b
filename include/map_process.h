/*
 * The record road of the loader: one open input file read record by record,
 * every (record, load-map block) pair turned into a row and handed to the
 * bulk output, then at the end of the file the load pass, the disposal of the
 * file as good or bad, its AUDIT line and, for a failed file, its row in
 * da_failed_loading_files. Also the renewal of the database connection.
 *
 * Who may include this header: the loader core (common/core) and the driver's
 * operations table.
 */
#ifndef OX_MAP_PROCESS_H
#define OX_MAP_PROCESS_H

struct map_handle;
struct row_object;

/* Results of map_write_record and map_ncdata for one (record, block) pair. */
enum {
    MAP_PAIR_FAILED = 0,        /* the file ends at once as failed */
    MAP_PAIR_WRITTEN = 1,       /* row written (or NC element resolved) */
    MAP_PAIR_DIR_FAILED = 3,    /* the data-file directory took no more (full, read-only,
                                   unwritable): the environment's failure, not the file's */
    MAP_PAIR_INVALID = 8,       /* a column failed its validation under REJECT ROW */
    MAP_PAIR_NC_REFUSED = 12,   /* the NC element was refused under REJECT ROW */
};

/*
 * Processes the file map_get_input opened (run state 3): 1 the file is
 * finished (successfully or not), -1 it failed before its end, 0 the shared
 * segment's overflow flag is set (the driver then stops the loader),
 * MAP_PROCESS_PUT_BACK the environment failed (database away, the data-file
 * directory unwritable): the file was put back whole, to be taken again.
 */
enum { MAP_PROCESS_PUT_BACK = 2 };
int map_process(map_handle *h);

/* Builds and writes the row of the current pair. */
int map_write_record(map_handle *h);

/*
 * Resolves the NC element of the current pair (table, its columns
 * [first_col, first_col + col_count)); nc_flag 1 when it is the paired NC row
 * of a data row. *rehomed is set to 1 when the element was rehomed. 1
 * resolved, 12 refused, 8 or 0 from the evaluation, 0 failure.
 */
int map_ncdata(map_handle *h, row_object *row, const char *table, int first_col,
               int col_count, char *rehomed, char nc_flag);

/* 12 for an NC result 2 to 7 under REJECT ROW (loader action 1), else 0. */
int check_nc_return(int nc_validate_result, int loader_action);

/*
 * The INSERT of one da_failed_loading_files row (malloc'd, the caller frees
 * it), or nullptr: file name and reason are quoted so that no character in
 * them changes the statement; records > 0 gives 't' in records_loaded.
 */
char *da_failed_insert_stmt(const char *file_name, int records, const char *reason,
                            int file_type_id);

/*
 * Renews the database connection from the account kept in the context: the
 * old handle is always dropped; 1 with a new connection, 0 without one (no
 * input file is taken until a later reconnect succeeds).
 */
int map_reconnect(map_handle *h);

/*
 * The load pass: every data file written so far is loaded into its table
 * (pdo_load_files), then the data-availability files are loaded, or
 * discarded after a failed load. 1 when everything was loaded (or there was
 * nothing to load), -1 when a load failed (the rows of a failed data file are
 * not in the database). Run at the end of every file, in the failure exit, on
 * idle passes of the driver, and before a reload or a stop releases the bulk
 * output.
 */
int map_load_pass(map_handle *h);

/*
 * map_load_pass's answers besides 1 (loaded) and -1 (refused as a whole,
 * nothing committed): the environment failed (nothing of the pass
 * committed), or the pass committed with rows refused one by one (the rest
 * of the file's rows are in their tables).
 */
enum { MAP_LOAD_ENVIRONMENT = -2, MAP_LOAD_PARTIAL = -3, MAP_LOAD_UNSETTLED = -4 };
/*
 * MAP_LOAD_UNSETTLED: the link broke under the COMMIT of a pass that moved
 * the record cache's journal, and nothing here can tell whether it landed.
 * Both journals stay and the loader stops; its next start takes the one the
 * database names.
 */

struct ledger_key;
/* The input file a pass commits with: its ledger identity and outcome. */
struct map_load_entry {
    const ledger_key *key;
    bool good;
    int records;
};

/*
 * The load pass of an input file's end: as map_load_pass, with the file's
 * ledger row in the same transaction. MAP_LOAD_ENVIRONMENT when the link
 * broke or the server is away: the pass's data files are deleted (the file
 * is read again), nothing of it is in the database.
 */
int map_load_file_pass(map_handle *h, const map_load_entry *entry);

/*
 * The driver's between-files step (loader_ops::flush_and_load): the data
 * files are loaded, then the data-availability facts whatever that load
 * answered; without bulk output the row counters are dropped.
 */
void map_flush_and_load(map_handle *h);

#endif
