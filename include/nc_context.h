/* Included only by the NC engine (nc/, through htmem.h) and the loader context. */
/*
 * nc_context: the NC engine's context of one loader process, in process
 * memory. The loader context creates and owns it; the NC engine fills and
 * uses it.
 */
#ifndef OX_NC_CONTEXT_H
#define OX_NC_CONTEXT_H

#include <cstdint>
#include <cstdio>

struct zefdb_ctx;
struct zefdb_handle;
struct lc_context;
struct nc_meta;
struct nc_stats;
struct eh_table;

struct nc_context {
    zefdb_ctx *db;
    lc_context *cfg;
    zefdb_handle *conn;
    nc_meta *meta;                 /* none while no NC area is attached */
    nc_stats *stats;
    char *shm_name;                /* the segment name: a copy of the connect string, owned */
    void *al_metaptr;              /* the alarm area, owned by the alarm engine */
    void *rehoming_config;
    FILE *rehoming_log_file;
    char *rehoming_log_path;
    int64_t rehoming_log_maxsize;
    eh_table *rehoming_log_queue;
    eh_table *rehoming_logged;
    /* The loader's settings the resolution reads, set by the loader context
     * (0 until it does): */
    int64_t day_start;             /* local midnight of the record's day, epoch seconds */
    int32_t reparent_time;         /* seconds after day_start within which an element keeps its NC_ID */
    int32_t hierarchy_mode;        /* 1 NC mode, 2 IC mode (the entity mirror) */
};

#endif
