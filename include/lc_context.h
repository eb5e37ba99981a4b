/*
 * The load configuration of one datasource (lc_context): built whole by
 * lc_init from the lc_ configuration tables at start-up and on every reload,
 * freed by lc_tidy. This module reads the smaller records itself (datasource
 * row, vendor, technology, database time, file type id, rulesets); the load
 * map, event keys and loader settings come from their own readers.
 * Strings are owned by their record (malloc'd); an absent one is nullptr.
 */
#ifndef OX_LC_CONTEXT_H
#define OX_LC_CONTEXT_H

#include <cstdint>
#include <ctime>
#include <string>

#include "lc_event_keys.h"
#include "lc_loadmap.h"
#include "ldr_settings.h"
#include "name_and_version.h"
#include "zefdb.h"

/* Filled by the alarm definitions loader, which also frees them. */
struct alarm_def_array;
struct alarm_ht;

struct ruleset_entry {
    int32_t ruleset_id; /* 0 when not read */
    char *description;  /* or absent */
};

struct ruleset_list {
    int32_t count;
    ruleset_entry *entries;
};

/* The lc_datasource row of the loader's datasource. */
struct datasource_data {
    int32_t datasource_id;
    char *description;
    char *techpack_name;      /* empty string when NULL */
    char *techpack_version;   /* empty string when NULL */
    char *technology;
    char *vendor;
    char *input_src_type;
    char *character_set;
    char *event_channel_name; /* switches the event channel on */
    char *alarm_channel_name; /* switches the alarm channel on */
    int32_t stats_size_a;     /* sizing counts of the load statistics; 0 as read */
    int32_t stats_size_b;
    const char *orb_args;     /* borrowed: stored by the loader core, never freed here */
};

struct vendor_data {
    int32_t vendor_id;    /* -1 until read */
    char *vendor_id_text; /* decimal text of vendor_id */
    char *vendor_name;
};

struct tech_data {
    int32_t tech_id;
    char *tech_id_text;
};

struct lc_context {
    ruleset_list *rulesets;
    relation_list *relations;
    loadmap_array *loadmap;
    block_table *blocks;
    event_key_list *event_keys;   /* or none */
    block_key_index *block_keys;  /* or none */
    alarm_def_array *alarm_defs;
    alarm_ht *alarm_by_object;
    alarm_ht *alarm_by_id;
    vendor_data *vendor;          /* or none */
    tech_data *technology;        /* or none */
    datasource_data *datasource;
    ::loader_config *loader_config;
    data_avail_struct *data_avail; /* or none */
    int32_t file_type_id;         /* 0 when not found */
};

/*
 * Builds the configuration of the datasource named in nv, or NULL. The first
 * handle serves the database-time query, the second every other one.
 * hierarchy_mode and naming_reference are not used. Writes nv's datasource id
 * and, when the database time is read, its reload bookmark. All or nothing:
 * short of memory in any reader, optional parts too, the answer is NULL.
 */
lc_context *lc_init(zefdb_ctx *ctx, zefdb_handle *first, zefdb_handle *second,
                    int hierarchy_mode, name_and_version_rec *nv,
                    const char *naming_reference, int load_mode);
/* Frees everything lc_init built (not the alarm fields); 1, or 0 for no context. */
int lc_tidy(lc_context *lc);

datasource_data *lc_get_datasource_data(lc_context *lc);
ruleset_list *lc_get_ruleset_data(lc_context *lc);
/* 1 when id is one of the list's ruleset ids, else 0. */
int find_ruleset_id(const ruleset_list *list, int id);

/*
 * The configuration's vendor record, for the NC entity mirror and the bulk
 * load. Without a vendor record: ERROR, and none (-1 for the id); the caller
 * fails that operation.
 */
const char *get_vendor_name(const lc_context *lc);
int get_vendor_id(const lc_context *lc);
const char *get_vendor_id_str(const lc_context *lc);

/* Readers used by lc_init. */
datasource_data *load_datasource_data(const char *name, const char *version, zefdb_ctx *ctx,
                                      zefdb_handle *h);
void free_datasource(datasource_data **ds);
ruleset_list *load_ruleset_data(int datasource_id, zefdb_ctx *ctx, zefdb_handle *h);
void free_rulesets(ruleset_list *list);
vendor_data *load_vendor_data(int datasource_id, zefdb_ctx *ctx, zefdb_handle *h);
void free_vendor(vendor_data *v);
tech_data *load_tech_data(int datasource_id, zefdb_ctx *ctx, zefdb_handle *h);
void free_tech(tech_data *t);
/*
 * The database time: 1 with *out set (and *db_text, when given, set to the
 * database's own "YYYY-MM-DD HH24:MI:SS" text), 0 on failure.
 */
int get_current_time(time_t *out, zefdb_ctx *ctx, zefdb_handle *h,
                     std::string *db_text = nullptr);
/* file_type_id of the file description, 0 when not found (INFO LC_FILE_TYPE_ID). */
int32_t load_file_type_id(const char *description, zefdb_ctx *ctx, zefdb_handle *h);

#endif
