/*
 * nc_rehoming: what decides and records a change of an element's rehoming
 * attributes. The rehoming configuration of one loader (which columns of
 * which NC tables are rehoming attributes, whether their changes are applied
 * or ignored, their stability time), the flapping state machine whose
 * records live in the shared segment (one per element that had a rehoming
 * insert), and the rehoming log, one line per event, written after every
 * input file.
 *
 * The configuration, the log queue and the log file belong to the process;
 * flapping records are read and changed only under the segment's write lock,
 * which the caller holds.
 */
#ifndef OX_NC_REHOMING_H
#define OX_NC_REHOMING_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "htmem.h"

struct eh_table;
struct nc_table_desc;
struct nc_col_rec;

struct rehoming_attr {
    int32_t ignore;      /* 0 the change is applied ("allow"), 1 it is ignored */
    int32_t stability;   /* seconds */
};

enum rehoming_event { REHOMING_IGNORED = 1, REHOMING_PROCESSED = 2, REHOMING_FLAPPING = 3 };

enum nc_flap_state { NC_FLAP_HOLD = 0, NC_FLAP_ACTIVE = 1 };

/* In the shared segment, in the table's flapping hash under the key; a
 * shared-memory format, layout fixed. */
struct nc_flap_rec {
    char *key;             /* copy of the access-key value in the segment */
    int32_t last_change;   /* epoch seconds */
    int32_t state;         /* nc_flap_state */
    int32_t last_seen;     /* epoch seconds */
    int32_t unused;
};
static_assert(sizeof(nc_flap_rec) == 24, "nc_flap_rec layout");

/* Configuration: lc_rehoming_attributes, then the rules file. 1, or 0 (logged). */
int init_rehoming_config(nc_context *nc);
void tidy_rehoming_config(nc_context *nc);
int read_rehoming_attributes(nc_context *nc);
int read_rehoming_config(nc_context *nc);
/* The table's column table, created (with the configuration) when missing. */
eh_table *get_nc_tab(nc_context *nc, const char *table, int len);
/* Creates or overwrites a column's attribute: 1, or 0 (out of memory). */
int set_nc_col(eh_table *columns, const char *column, int len, int ignore, int stability);
/* Table and column are upper-cased; warn 1 logs a missing table or column. */
rehoming_attr *get_rehoming_attr(nc_context *nc, const char *table, const char *column, int warn);
int is_rehoming_attr(nc_context *nc, const char *table, const char *column);
int is_rehoming_allowed(nc_context *nc, const char *table, const char *column);
/* One rules line: seconds < 0 means none given. 1, or 0 (logged). */
int set_rehoming_config_data(nc_context *nc, const char *table, const char *column, int ignore,
                             int seconds);

/*
 * Flapping. cols are the table's columns by slot, rehome_list the slots of
 * the changed rehoming columns, ended by -1. The caller holds the write lock.
 */
/* Stability of one step: the largest among the changed columns, else the area's default. */
int32_t nc_flap_stability(nc_context *nc, const char *table, const nc_col_rec *const *cols,
                          const signed char *rehome_list);
/* One step of the state machine at t with stability s. */
void nc_flap_step(nc_flap_rec *flap, int32_t t, int32_t s);
nc_flap_rec *nc_flap_init(nc_context *nc, const char *key, int32_t t, nc_table_desc *desc,
                          const char *table, const nc_col_rec *const *cols,
                          const signed char *rehome_list);
int nc_flap_update(nc_flap_rec *flap, int32_t t, nc_context *nc, const char *table,
                   const nc_col_rec *const *cols, const signed char *rehome_list);
int nc_flap_finish(nc_context *nc, const char *key, int32_t t, nc_table_desc *desc,
                   nc_flap_rec *flap, const char *table, const nc_col_rec *const *cols,
                   const signed char *rehome_list);
/*
 * The whole flapping decision for a rehoming insert of key at t: the state
 * reached by the step at t (NC_FLAP_ACTIVE or NC_FLAP_HOLD) in *state, the
 * record brought up to date with the versions after t. 1, or 0 (logged).
 */
int nc_flap_state_at(nc_context *nc, const char *key, int32_t t, nc_table_desc *desc,
                     const char *table, const nc_col_rec *const *cols,
                     const signed char *rehome_list, int32_t *state);

/* The rehoming log. */
int init_rehoming_log(nc_context *nc);
void rehoming_log(nc_context *nc, int event, long when, const char *table, const char *key,
                  const char *column, const char *old_value, const char *new_value);
/* Writes the queued lines (rotating first when the file passed its limit): 1, or 0 (logged). */
int flush_rehoming_log_queue(nc_context *nc);
void tidy_rehoming_log(nc_context *nc);
/* The log line of one event at now (local time); texts escaped (\\, \, for the
 * separator, \r, \n). */
std::string rehoming_log_line(time_t now, int event, long when, const char *table,
                              const char *key, const char *column, const char *old_value,
                              const char *new_value);

#endif
