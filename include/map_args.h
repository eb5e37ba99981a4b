/*
 * The command line of ox_loader: banner, usage, option parsing and the
 * database account from the environment.
 */
#ifndef OX_MAP_ARGS_H
#define OX_MAP_ARGS_H

#include "em_buffer.h"
#include "map_driver.h"

#include <string>

/* The program's version string. */
extern const char ox_loader_version[];

/* Prints the banner on standard error. */
void show_zef_version(const char *version);
/* The banner as a heap string (free it), or nullptr. */
char *get_zef_version(const char *version);
/* Appends the version line to buffer; 1 or 0. */
int get_version(const char *version, em_buffer *buffer);
/* Prints the usage text and the option list on standard output. */
void show_usage(const char *program);

/*
 * Fills the values it finds; 0 when the option list is complete and valid,
 * -1 otherwise. naming_ref receives "-ORBInitRef <value>" and is left as it
 * was when the option is absent; the hierarchy mode is never touched.
 */
int map_parse_input_args(int argc, char **argv, int *hierarchy_mode,
                         name_and_version_rec *name_and_version, std::string *naming_ref,
                         int *log_level, int *wakeup, int *delete_flag, int *run_mode,
                         int *load_mode);

/*
 * Reads DB_USERNAME, DB_PASSWORD and ORACLE_SID; 1 when all three are set and
 * not empty, else 0 after printing the error line of each missing one on
 * standard output (a missing ORACLE_SID stops the reading at once).
 */
int map_read_account(db_account *account);

/* Frees and clears the name and version strings. */
void free_name_and_version(name_and_version_rec *name_and_version);

#endif
