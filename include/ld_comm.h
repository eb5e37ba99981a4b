/*
 * The loader's object: map_handle = {ld_comm, the loader context of the
 * process, and map_state, the run state of the file in work}. Every loader
 * function takes the handle first; the expression engine receives it as the
 * context of its variable resolver.
 *
 * Who may include this header: the loader core (common/core, common/pdo,
 * common/rc, common/da), the row path whose functions take the handle
 * (common/rows: column evaluation reads the run state) and the subsystems
 * that the loader context drives (events, alarms), in their sources; public
 * headers of other modules forward-declare its records instead. The utility,
 * database, configuration, input and NC modules never do: they take the
 * pieces they need as arguments (the NC context holds the run's day start,
 * reparent time and hierarchy mode as numbers).
 */
#ifndef OX_LD_COMM_H
#define OX_LD_COMM_H

#include <cstdint>
#include <ctime>

struct alarm_ht_rec;
struct datasource_data;
struct eh_table;
struct expr_workspace;
struct input_record;
struct isi_handle;
struct lc_context;
struct ldstat_table;
struct loadmap_col;
struct nc_context;
struct pdo_context;
struct row_object;
struct zefdb_ctx;
struct zefdb_handle;

/* The alarm working area of the run state; reset per file. */
struct alarm_eval_info {
    alarm_ht_rec *group;      /* the group being evaluated, none between evaluations */
    int32_t chosen;           /* offset of the chosen row within the group */
    char *key;                /* instance key of the chosen row (heap) */
    char *value;              /* monitored value (heap) */
    unsigned char use_trend;  /* the chosen row's usetrend, set on a change */
    int32_t validity;         /* seconds; 0 except while al_value of a change is evaluated */
    int16_t previous_seq;     /* sequence before this evaluation, -1 when there was no state */
    int64_t event_time;       /* time reported for the alarm; 0 outside an evaluation */
};

/* The loader context: one per process. */
struct ld_comm {
    zefdb_ctx *db;
    lc_context *lc;
    nc_context *nc;
    expr_workspace *expr;
    isi_handle *isi;
    pdo_context *pdo;           /* none: rows are not written to data files */
    ldstat_table *ldstat;       /* statistics of the current file when events are on */
    char events_on;
    char alarms_on;
    char *event_channel;        /* owned; none when the datasource names none */
    char *alarm_channel;        /* owned; none when the datasource names none */
    zefdb_handle *conn;
    zefdb_handle *conn2;        /* always the same connection as conn */
    int reparent_time;          /* 0..86400 */
    datasource_data *ds;        /* borrowed from lc */
    int alarms_sent;            /* per file */
    int alarms_queued;          /* per file */
    int alarm_counter_3;        /* per file, shown as 0 in the AUDIT line */
    int alarm_counter_4;        /* per file, shown as 0 in the AUDIT line */
    int alarm_continue_onerror;
    int immediate_alarms;
    int alarms_onerror;
    int events_onerror;
    int max_alarms;
    int hierarchy_mode;         /* 1 NC mode, 2 IC mode */
    /*
     * The database account, copied at map_init so that a reconnect never
     * reads it from a handle that may be gone. Owned; the password is never
     * logged.
     */
    char *db_connect;
    char *db_user;
    char *db_password;
    int datasource_id;          /* kept when lc is released: the pid line needs it */
};

/* Values of map_state::state. */
enum map_run_state {
    MAP_STATE_IDLE = 1,
    MAP_STATE_EXHAUSTED = 2,
    MAP_STATE_RECORD = 3,
    MAP_STATE_TIDIED = 8,
};

/* The run state: one per process. */
struct map_state {
    input_record *rec;          /* with its pair table, allocated once by map_init */
    char *input_file;           /* the file in work; none between files */
    loadmap_col *columns;       /* borrowed from lc */
    int state;                  /* map_run_state */
    char *table_name;           /* target table of the matched block */
    char block_type;            /* 'S' performance table, 'N' NC table */
    int col_count;
    int first_col;
    char *nc_table_name;        /* paired NC table, none when none */
    int nc_first_col;
    int nc_col_count;
    int64_t start_time;         /* from the 'T' column; -1 when none */
    int64_t end_time;           /* from the 'E' column; -1 when none */
    char *start_text;
    char *end_text;
    char *start_col;
    char *end_col;
    char *nc_id;                /* NC identifier of the current element */
    row_object *row;            /* the row being built */
    eh_table *da_intervals;
    eh_table *da_blocks;
    eh_table *da_tables;
    char file_ok;               /* 1 when a file is taken; 0 once a row is refused */
    int nc_row;                 /* 1 while the paired NC row of a data row is resolved */
    int mappings;               /* load-map blocks of the current record handled so far */
    alarm_eval_info alarm_info;
    char *validity_text;        /* text of @VALIDITY_TS, allocated on first use */
    char *alarm_ts_text;        /* text of @ALARM_TS, allocated on first use */
    char *day_start_text;       /* local midnight of the day of start_time, decimal seconds */
};

struct map_handle {
    ld_comm *ctx;
    map_state *run;
};

/* The context for the record-cache and deferred-queue callbacks; set by map_init. */
extern ld_comm *gbl_ld_comm;

#endif
