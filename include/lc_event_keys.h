/*
 * Event keys of a datasource: per block (object) name, the keys under which
 * the load statistics are counted and the data-loaded event each key
 * produces. Read once per configuration, only when the datasource has an
 * event channel. Strings are owned by their record (malloc'd).
 */
#ifndef OX_LC_EVENT_KEYS_H
#define OX_LC_EVENT_KEYS_H

#include <cstdint>

#include "eh_table.h"

struct zefdb_ctx;
struct zefdb_handle;
struct lc_context;

/* One row of lc_event_keys; every field required. */
struct event_key_rec {
    char *object_name;       /* upper case */
    char *event_key;         /* key expression */
    char *event_type;
    char *event_name;
    char *event_domain_name;
};

/* All event keys of the datasource, in object-name order. */
struct event_key_list {
    event_key_rec *keys;
    int32_t count;
    int32_t datasource_id;
};

/* The keys of one object name: keys[first .. first+count) of the list. */
struct block_key_rec {
    char *name;
    int32_t first;
    int32_t count;
};

struct block_key_index {
    block_key_rec *recs;
    int32_t count;
    eh_table *by_object_name; /* name -> block_key_rec*, each name once */
};

block_key_index *init_block_key();
void free_block_key(block_key_index *index);

/* A new list (and the given empty index filled), or NULL with the index left empty. */
event_key_list *load_event_key_data(int datasource_id, zefdb_ctx *ctx, zefdb_handle *h,
                                    block_key_index *index);
void free_events(event_key_list *list);

/* The keys of an object name (compared byte by byte), or NULL. */
block_key_rec *lc_find_event_keys(lc_context *lc, const char *object_name);

#endif
