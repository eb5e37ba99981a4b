/*
 * zef_ht: the hash table that lives inside the shared segment, twin of the
 * heap table eh_table (same flags, same key rules). Its bucket array and
 * entries come from the segment's allocator, its chains are doubly linked so
 * that the entries of one key (the versions of one element) can be walked
 * both ways and an entry inserted at a chosen place, and its hash uses a
 * constant mixing table so that every process finds the same buckets.
 *
 * The table has no lock of its own: callers hold the segment's read lock to
 * look up and walk, its write lock to change anything.
 *
 * Both records are a shared-memory format: their layout is fixed.
 */
#ifndef OX_ZEF_HT_H
#define OX_ZEF_HT_H

#include <cstddef>
#include <cstdint>

#include "eh_table.h"   /* EH_UNIQUE, EH_REPLACE, EH_FREE_DATA */

struct zef_ht_entry {
    void *data;             /* the caller's pointer, normally into the segment */
    zef_ht_entry *next;
    zef_ht_entry *prev;
    int32_t in_use;         /* 1 live, 0 removed */
    int32_t keylen;
    unsigned char key[8];   /* keylen bytes, allocated with the entry */
};

struct zef_ht_table {
    int32_t nbuckets;       /* at least 1 */
    int32_t pad;
    zef_ht_entry *heads[1]; /* nbuckets chain heads, allocated with the table */
};

static_assert(offsetof(zef_ht_entry, next) == 8, "entry layout");
static_assert(offsetof(zef_ht_entry, prev) == 16, "entry layout");
static_assert(offsetof(zef_ht_entry, in_use) == 24, "entry layout");
static_assert(offsetof(zef_ht_entry, keylen) == 28, "entry layout");
static_assert(offsetof(zef_ht_entry, key) == 32, "entry layout");
static_assert(offsetof(zef_ht_table, heads) == 8, "table layout");

/* Held by the caller in its own memory. */
struct zef_ht_visit_cursor {
    int32_t bucket;
    zef_ht_entry *entry;
};

/* The key hash of the shared tables: the same in every process. */
uint64_t zef_ht_hash(const void *key, int32_t keylen);

zef_ht_table *zef_ht_create(int32_t nbuckets);
/* 1 entered or stored; 0 refused under EH_UNIQUE; -1 the segment is full. */
int zef_ht_enter(zef_ht_table *t, const void *key, int32_t keylen, void *data, int flags);
void *zef_ht_find(zef_ht_table *t, const void *key, int32_t keylen);
void *zef_ht_find_first(zef_ht_table *t, const void *key, int32_t keylen, zef_ht_entry **cursor);
void *zef_ht_find_next(zef_ht_table *t, const void *key, int32_t keylen, zef_ht_entry **cursor);
void *zef_ht_find_prev(zef_ht_table *t, const void *key, int32_t keylen, zef_ht_entry **cursor);
void *zef_ht_find_last(zef_ht_table *t, const void *key, int32_t keylen, zef_ht_entry **cursor);
/* New live entry right before (after) the cursor's entry of the same key:
 * 1 and the cursor moves to it; 0 refused (nothing allocated); -1 full. */
int zef_ht_insert_at(zef_ht_table *t, zef_ht_entry **cursor, const void *key, int32_t keylen, void *data);
int zef_ht_insert_after(zef_ht_table *t, zef_ht_entry **cursor, const void *key, int32_t keylen, void *data);
int zef_ht_remove(zef_ht_table *t, const void *key, int32_t keylen, int flags);
void *zef_ht_visit(zef_ht_table *t, zef_ht_visit_cursor *c);
void *zef_ht_visit_next(zef_ht_table *t, zef_ht_visit_cursor *c);
int zef_ht_free(zef_ht_table *t, int flags);

#endif
