/*
 * The loader context: map_init builds the loader's object (map_handle) once
 * per process and starts every component in a fixed order; the same call
 * with type 3 reloads the configuration in place. map_get_input hands out the
 * next input file; map_tidy and the functions under it tear the context down
 * in the driver's stop modes and reset the run state after each file. The
 * context also owns the shared pid file, in which every loader process of an
 * installation keeps one line.
 *
 * Who may include this header: the loader core (common/core) and the
 * driver's operations table.
 */
#ifndef OX_MAP_CONTEXT_H
#define OX_MAP_CONTEXT_H

#include "ld_comm.h"
#include "map_driver.h"

struct nc_context;
struct zefdb_ctx;
struct zefdb_handle;

/* Record cache switches: set at start-up when QOB_LOADER_CACHE_SIZE gives a cache. */
extern int cache_enabled;
extern int cache_flush_per_file;

/*
 * Type 1 builds a new handle (handle is ignored); type 3 reloads the
 * configuration of handle and returns it. nullptr when building or reloading
 * failed: a failed build has released everything; a failed reload leaves a
 * partly torn-down handle that only map_tidy (mode 7) may release.
 */
map_handle *map_init(map_handle *handle, int type, const map_init_args &args);

/* The body of a reload: 1 or 0. */
int map_reinit_config(map_handle *h, const map_init_args &args);

/* Reloads the alarm definitions only: 1 (also when alarms are off) or 0. */
int map_reinit_alarms_def(map_handle *h, int datasource_id);

/*
 * Takes the datasource record of the configuration, stores the naming
 * reference for the notification library, opens the channels the record names
 * and applies the configured time zone: 1 or -1.
 */
int map_init_datasource_data(map_handle *h, const char *naming_ref);

/*
 * 1 a file is open (run.input_file set, state 3, file_ok 1); 0 the shared
 * segment's overflow flag is set; -1 no file, no database connection, or an
 * error. An empty name takes the oldest eligible file.
 */
int map_get_input(map_handle *h, const char *name);

/*
 * Mode 8 resets the run state after a file; modes 6 (stop now), 7 (stop
 * request) and 9 (overflow stop) remove the pid line and tear everything
 * down, freeing the handle. 1 done, 0 the teardown failed, -1 no handle or an
 * unknown mode.
 */
int map_tidy(map_handle *h, const char *pid_path, int mode);

/* The full teardown; frees the handle. 1 or 0. dump is passed to the NC engine. */
int map_handle_fatal_error(map_handle *h, int dump);

/* Releases the configuration-dependent components (each pointer cleared): 1 or 0. */
int map_tidy_config(map_handle *h, int dump);

/* Resets the run state after a file: 1 or 0. */
int map_tidy_data(map_handle *h);

/* Results of map_write_pid. */
enum { MAP_PID_DONE = 1, MAP_PID_ERROR = 0, MAP_PID_LINE_EXISTS = 9, MAP_PID_LINE_MISSING = 10 };

/*
 * Adds (remove 0) or removes (remove 1) this process's line
 * "Ruleset <datasource id>, PID <pid>" in the shared pid file, dropping the
 * lines of processes that have ended. nc is not used.
 */
int map_write_pid(int datasource_id, nc_context *nc, const char *pid_path, int remove);

/* Work-area statements of the database session: 1 or 0 (logged). */
int set_db_work_policy(zefdb_ctx *db, zefdb_handle *conn, const char *policy);
int set_db_area_sizes(zefdb_ctx *db, zefdb_handle *conn, int sort_size, int hash_size);

/* The loader-context operations for the driver's main loop. */
const loader_ops &map_loader_ops();

#endif
