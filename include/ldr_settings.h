/*
 * Loader settings (the datasource's row of lc_loader_config) and
 * data-availability settings (blocks, dictionary tables of the load map,
 * reporting intervals), both read once per configuration load.
 */
#ifndef OX_LDR_SETTINGS_H
#define OX_LDR_SETTINGS_H

#include "zefdb.h"

/* What a bad record or a failed row costs. */
enum ldr_error_action { LDR_REJECT_FILE = 0, LDR_REJECT_ROW = 1, LDR_USE_DEFAULT = 2 };

struct loader_config {
    char *dir_path;    /* input directory ending with "/", or NULL */
    char *timezone;    /* time-zone name, or NULL */
    int error_action;  /* 0 reject file, 1 reject row, 2 use default value */
    int loader_action; /* 0 reject file, 1 reject row */
};

struct blockname_rec {
    int block_id;
    char *block_name; /* 1 to 128 characters */
};

struct tablename_rec {
    int table_id;
    char *table_name; /* 1 to 128 characters */
    int entity_id;
};

struct intervalname_rec {
    int frequency_id;
    int seconds;
};

struct data_avail_struct {
    blockname_rec *blocks;
    int block_count;
    tablename_rec *tables;
    int table_count;
    intervalname_rec *intervals;
    int interval_count;
};

/* The lc_loader_config row of the datasource, or NULL (logged). */
loader_config *load_map_config_data(int datasource_id, zefdb_ctx *db, zefdb_handle *conn);
void free_loader_config(loader_config *config);

/*
 * Parses an error-action text "<error action>[,<loader action>]" into the two
 * actions, logging the WARNINGs of an invalid or missing part (either then 0).
 * Used by load_map_config_data; NULL text gives 0 and 0 without a message.
 */
void ldr_parse_action_text(const char *text, int *error_action, int *loader_action);

/* The data-availability settings of the datasource, or NULL (logged). */
data_avail_struct *load_da_data(zefdb_ctx *db, zefdb_handle *conn, int datasource_id);
void free_data_avail_struct(data_avail_struct *da);

/* The configuration's loader settings; NULL (logged) when there are none. */
struct lc_context;
loader_config *lc_get_loader_config_data(lc_context *lc);

#endif
