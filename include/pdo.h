/*
 * Bulk output: traffic rows as '|'-separated lines in one data file per
 * target table inside the directory behind the directory object EXT_DAT_DIR,
 * and the load pass that hands each file to the database procedure
 * qob_load.load_file and deletes it once the rows are committed.
 *
 * A data line holds every column of the table in the dictionary's order; a
 * column the row lacks is an empty field (see pdo_write_row for the exact
 * separator rule). Values holding '|', CR, LF or NUL are never written: the
 * row is refused, so no field can shift and no line can be forged. Files are
 * made with mkstemp in the directory itself and made readable by the
 * database server's user. A file's lines gather in memory and are written in
 * large chunks, all of them before the file is loaded, left or joined; a
 * failed write leaves the file at its last whole line on disk and its lines
 * in memory.
 *
 * Single-threaded; one context per loader process (ld_comm.pdo).
 */
#ifndef OX_PDO_H
#define OX_PDO_H

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "em_buffer.h"

struct eh_table;
struct map_handle;
struct row_object;
struct zefdb_ctx;
struct zefdb_handle;

/* The columns of one target table, as the data dictionary lists them. */
struct tabcolumns_rec {
    std::vector<std::string> col_names; /* lower case, in column_id order */
    std::vector<int> col_name_lens;
    int ncols;
    /*
     * One letter per column from the fourth on: 'A' addvalue, 'S' setvalue
     * (or any other mode), 'N' a column the load map does not name.
     */
    em_buffer action_letters;
};

/* The current data file of one target table; no path while none is open. */
struct pdofiles_rec {
    std::string path;
    std::string table;
    FILE *file;           /* appended through its descriptor: the stream buffers nothing */
    long whole_lines_end; /* offset just past the last whole line written */
    std::string buffered; /* whole lines not written yet */
};

struct pdo_context {
    std::string dir_path;    /* the EXT_DAT_DIR directory */
    std::string date_format; /* strftime format of "tstamp" columns */
    zefdb_ctx *db;           /* borrowed */
    eh_table *table_columns; /* table name -> tabcolumns_rec */
    eh_table *files;         /* table name -> pdofiles_rec */
    int vendor_id;           /* the datasource's vendor, read once at pdo_init (> 0) */
    std::string owner_prefix; /* the start of this loader's data-file names */
    /* Data files handed to the database in the open pass, deleted when it ends. */
    std::vector<std::pair<std::string, std::string>> passed; /* path, table */
    size_t buffered_held = 0; /* memory held by the files' line buffers together */
};

/* The outputs of one qob_load.load_file call, zero-terminated, emptied before the call. */
struct load_file_result {
    char return_code[32];
    char return_message[512];
    char exttab_log_file_name[256];
    char discard_file_name[256];
    char bad_file_name[256];
};

/*
 * The bulk-output context of a datasource, or NULL (logged): no EXT_DAT_DIR
 * directory or one the loader cannot write, no traffic table in the load
 * map, a table the dictionary shows without columns, or no vendor record.
 */
pdo_context *pdo_init(zefdb_ctx *db, zefdb_handle *conn, int datasource_id);

/*
 * Frees the context: 1, or -1 for NULL. Streams still open are closed; their
 * files stay in the directory and are named in a WARNING each.
 */
int pdo_tidy(pdo_context *ctx);

/*
 * Appends the row's lines to its table's data file (into its buffer, written
 * out a chunk at a time): 1 taken; 2 the data file could not be named or
 * opened; 3 the directory did not take a chunk or the file (full, quota, size
 * limit, I/O error, read-only, no permission); -1 any other failure (no
 * context, unknown table, a value holding '|', CR, LF or NUL, a non-numeric
 * "tstamp", a failed write). On any failure nothing of the row is taken and
 * the file on disk is at its last whole line.
 */
int pdo_write_row(map_handle *h, row_object *row);

/*
 * Writes every data file's buffered lines out: 1; 3 the directory did not
 * take them (logged); -1 a bad argument or another write failure. A file
 * whose write failed keeps its lines buffered.
 */
int pdo_flush_files(pdo_context *ctx);

/* A new data file for the table: 1; 2 no file could be made; 3 the directory refuses new files; -1 unknown table or bad argument. */
int pdo_create_file(pdo_context *ctx, const char *table);

/*
 * The load pass: every data file written since the last pass goes through
 * qob_load.load_file on the loader's connection. 1 when every file loaded
 * with "SUCCESS" (also when there was none); -1 otherwise. A file whose call
 * failed stays in the directory, untracked; the others are deleted. When the
 * files' buffered lines cannot be written, no call is made (-1).
 */
int pdo_load_files(map_handle *h);

/* Results of pdo_load_pass_files. */
enum pdo_pass_result {
    PDO_PASS_LOADED = 1,     /* every data file answered "SUCCESS" (also when there was none) */
    PDO_PASS_PARTIAL = 0,    /* every call ran, some answered otherwise (rows refused one by one) */
    PDO_PASS_REFUSED = -1,   /* a call failed: the server refused it, its transaction is aborted */
    PDO_PASS_LINK_LOST = 2   /* the environment failed: the link to the server broke (nothing is
                                known of the calls), or the directory did not take the files'
                                buffered lines (no call made, the files stay current) */
};

/*
 * The calls of a load pass inside the caller's open transaction: every data
 * file written since the last pass is closed and handed to qob_load.load_file;
 * the files are kept (in ctx->passed) until pdo_end_pass, since their rows are
 * only in the database once the transaction commits. Stops at the first call
 * whose link broke.
 */
pdo_pass_result pdo_load_pass_files(map_handle *h);

/* Ends a pass (committed or not): the passed data files are deleted. */
void pdo_end_pass(pdo_context *ctx);

/*
 * Ends a pass that did not commit by keeping its data files for the next
 * pass: each becomes its table's current file again (appended to, unless
 * the table has a new one, which the kept file then joins). 1, or -1
 * (logged) when a file could not be taken back; the rest are kept.
 */
int pdo_restore_pass(pdo_context *ctx);

/*
 * Deletes every data file written since the last pass without loading it:
 * the input file they came from is put back and read again. Answers the
 * number of files deleted.
 */
int pdo_discard_files(pdo_context *ctx);

/* 1 when a data file has been written since the last pass. */
int pdo_has_files(const pdo_context *ctx);

/*
 * The start of this process's data-file names for the datasource: its
 * datasource, process id and process start time, so that the owner of every
 * data file can be told alive or dead.
 */
std::string pdo_owner_prefix(int datasource_id);

/*
 * Deletes the data files of the datasource whose owner is no longer alive
 * (INFO each); those of live loaders and of other datasources stay. Answers
 * the number deleted.
 */
int pdo_remove_dead_files(const std::string &dir, int datasource_id);

/*
 * Writes out and names (WARNING each) the data files written since the last
 * load pass and forgets them without database work: the stop-now path, so that an operator
 * can load them by hand. Answers the number of files named.
 */
int pdo_leave_files(pdo_context *ctx);

/*
 * One call of qob_load.load_file: 0 when the procedure ran (its answer in
 * out), -1 on failure (logged). file_name is the bare name of the data file.
 */
int pdo_qobload_load_file(zefdb_ctx *db, zefdb_handle *conn, const char *file_name,
                          const char *table_name, int vendor_id, const char *action_letters,
                          load_file_result *out);

#endif
