/*
 * eh_table: the process-private hash table from byte-string keys of explicit
 * length to caller-owned pointers. Duplicate keys are allowed; removed entries
 * stay in their chain for reuse; entries of one key are found in entry order.
 * The flag values are shared with the shared-segment table (zef_ht).
 */
#ifndef OX_EH_TABLE_H
#define OX_EH_TABLE_H

#include <cstdint>

enum {
    EH_UNIQUE = 1,      /* eh_enter: refuse a key that has a live entry */
    EH_REPLACE = 2,     /* eh_enter: store into the first entry of an equal key */
    EH_FREE_DATA = 4,   /* eh_remove, eh_clear, eh_free: free() the data pointers */
    EH_FREE_ENTRY = 8   /* eh_remove, eh_clear: unlink and free entries */
};

struct eh_entry {
    void *data;
    eh_entry *next;
    int32_t in_use;     /* 1 live, 0 removed */
    int32_t keylen;
    unsigned char key[1]; /* keylen bytes follow (allocated with the entry) */
};

struct eh_table {
    int32_t nbuckets;
    eh_entry **buckets;
};

struct eh_visit_cursor {
    int32_t bucket;
    eh_entry *entry;
};

/* The key hash of both hash tables (process-wide mixing table, filled once). */
uint64_t eh_hash(const void *key, int32_t keylen);
/* Bucket of a hash for a table of nbuckets chains. */
uint32_t eh_bucket_of(uint64_t h, int32_t nbuckets);

eh_table *eh_create(int32_t nbuckets);
int eh_enter(eh_table *t, const void *key, int32_t keylen, void *data, int flags);
void *eh_find(eh_table *t, const void *key, int32_t keylen);
void *eh_find_first(eh_table *t, const void *key, int32_t keylen, eh_entry **cursor);
void *eh_find_next(eh_table *t, const void *key, int32_t keylen, eh_entry **cursor);
int eh_remove(eh_table *t, const void *key, int32_t keylen, int flags);
void *eh_visit(eh_table *t, eh_visit_cursor *c);
void *eh_visit_next(eh_table *t, eh_visit_cursor *c);
eh_table *eh_clear(eh_table *t, int flags);
void eh_free(eh_table *t, int flags);

#endif
