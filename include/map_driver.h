/*
 * The daemon driver: start-up of one loader process for its datasource, and
 * the main loop that polls interrupts and reload requests, takes one input
 * file at a time, sleeps when there is none, and ends the process in one of
 * its stop modes.
 *
 * The loop reaches the loader context (map_init, map_get_input, map_process,
 * map_tidy ...) through a table of operations, loader_ops. An entry that is
 * nullptr names a component this build does not have: the driver logs that
 * once at start-up and treats it as "no input" or failure, never as success.
 */
#ifndef OX_MAP_DRIVER_H
#define OX_MAP_DRIVER_H

#include "name_and_version.h"

#include <cstdint>
#include <string>

/* Run modes and load modes of the command line. */
enum { MAP_RUN_BACKGROUND = 1, MAP_RUN_FOREGROUND = 2 };
enum { MAP_LOAD_BY_UUID = 1, MAP_LOAD_BY_ALIAS = 2 };

/* Stop modes of map_tidy chosen by the driver. */
enum { MAP_TIDY_STOP_NOW = 6, MAP_TIDY_STOP = 7, MAP_TIDY_FILE = 8, MAP_TIDY_OVERFLOW = 9 };

/* map_init types. */
enum { MAP_INIT_BUILD = 1, MAP_INIT_RELOAD = 3 };

/* The database account from DB_USERNAME, DB_PASSWORD and ORACLE_SID. */
struct db_account {
    std::string user;
    std::string password;    /* never logged or printed */
    std::string oracle_sid;
};

struct map_handle;   /* the loader's object, owned by the loader context */

/* Everything map_init receives, at start-up (type 1) and on a reload (type 3). */
struct map_init_args {
    int hierarchy_mode;
    name_and_version_rec *name_and_version;
    const std::string *naming_ref;    /* "-ORBInitRef <value>", nullptr when not given */
    const db_account *account;
    int log_level;
    const std::string *pid_path;
    int delete_flag;
    int load_mode;
};

/* The loader-context operations the main loop calls (the loader sets every one; a test of the loop may leave one out). */
struct loader_ops {
    /* The handle, or nullptr when building (type 1) or reloading (type 3) failed. */
    map_handle *(*map_init)(map_handle *handle, int type, const map_init_args &args);
    /* 1 when the alarm definitions were reloaded. */
    int (*map_reinit_alarms_def)(map_handle *handle, int datasource_id);
    /* Polls the lc_reread table; sets *alarm and *loadmap when such a request is due. */
    void (*check_lc_reread)(map_handle *handle, name_and_version_rec *name_and_version,
                            int *alarm, int *loadmap);
    /* 1 a file is open, 0 the shared segment's overflow flag is set, -1 no file. */
    int (*map_get_input)(map_handle *handle, const char *name);
    /* 1 the file was processed; 0 the overflow flag stopped it; other: it failed. */
    int (*map_process)(map_handle *handle);
    /* 1 when the database connection was renewed. */
    int (*map_reconnect)(map_handle *handle);
    /* 1 when the teardown of the given mode succeeded (the handle is then gone). */
    int (*map_tidy)(map_handle *handle, const char *pid_path, int mode);
    /* Between files: flush the record cache and load the data and data-availability files. */
    void (*flush_and_load)(map_handle *handle);
};

/* The operations of this build: map_loader_ops() of the loader core (map_context.h). */

/* The loop's settings, taken from the command line and the environment at start-up. */
struct map_loop_settings {
    map_init_args init_args;          /* handed to map_init again on a reload */
    int wakeup;                       /* idle sleep in seconds, at least 1 */
    int reconnect_limit;              /* renew the connection after so many files; <= 0 never */
    uint64_t max_heap;                /* stop when the heap grows above this many bytes */
    /* log_init's arguments, used again when SIGUSR1 steps the level */
    std::string nls_lang, log_dir, nls_path, log_name;
    uint64_t (*heap_size)();          /* measures the heap; map_heap_size by default */
    /* sleeps, or returns at once when a signal is pending or arrives; nullptr: the driver's own */
    void (*idle_sleep)(int seconds);
};

/*
 * Runs start-up and the main loop on the given operations; 0 after an orderly
 * end, 1 when start-up or the end failed. Frees the name and version strings
 * of name_and_version.
 */
int start_ldr_daemon(const loader_ops &ops, const db_account &account, int hierarchy_mode,
                     name_and_version_rec *name_and_version, const std::string *naming_ref,
                     int wakeup, int log_level, int delete_flag, int run_mode, int load_mode);

/*
 * The main loop, from the first poll to the end of the process's work; handle
 * is map_init's (nullptr when this build has no loader context). Returns 0
 * after an orderly stop, 1 when a reload or a teardown failed. The signal
 * table must be installed.
 */
int map_main_loop(const loader_ops &ops, map_handle *handle, map_loop_settings &settings);

/* Heap the process obtained from its allocator, in bytes. */
uint64_t map_heap_size();

#endif
