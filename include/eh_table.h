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
    /*
     * Bookkeeping that keeps a per-record table cheap: a clear without flags
     * walks only the buckets entered into since the last clear, and the
     * bucket array doubles once the entries outnumber the buckets.
     */
    int32_t nentries;     /* entry blocks in the chains, live or removed */
    int32_t ntouched;     /* buckets listed in touched, or -1: any bucket may hold live entries */
    int32_t *touched;     /* buckets entered into since the last clear */
    uint32_t *stamp;      /* per bucket: the clear generation in which it was listed */
    uint32_t generation;  /* current clear generation, never 0 */
    /*
     * Names the table's current chain layout, unique in the process: a new
     * value whenever an entry is created, re-keyed or unlinked, or the
     * buckets are rebuilt. Hints taken under another value are stale.
     */
    uint64_t layout;
};

/*
 * Where a key was last entered by eh_enter_hinted: a caller that enters the
 * same keys into a table again and again (a per-record table refilled for
 * every record) keeps one hint per key and skips the hash and the chain walk
 * while the table's layout is unchanged. A zero-initialised hint is empty.
 */
struct eh_hint {
    uint64_t layout;   /* the table layout the hint was taken in; 0: none */
    eh_entry *entry;   /* the first entry of the key in its chain */
    uint32_t bucket;
};

struct eh_visit_cursor {
    int32_t bucket;
    eh_entry *entry;
};

/*
 * The byte-at-a-time key hash over the process-wide mixing table (filled
 * once). The table itself places keys with a faster word-at-a-time hash.
 */
uint64_t eh_hash(const void *key, int32_t keylen);
/* Bucket of a hash for a table of nbuckets chains. */
uint32_t eh_bucket_of(uint64_t h, int32_t nbuckets);

eh_table *eh_create(int32_t nbuckets);
int eh_enter(eh_table *t, const void *key, int32_t keylen, void *data, int flags);
/*
 * eh_enter(t, key, keylen, data, EH_REPLACE) that first tries the entry of
 * the hint and afterwards leaves in it where the key was entered.
 */
int eh_enter_hinted(eh_table *t, const void *key, int32_t keylen, void *data, eh_hint *hint);
void *eh_find(eh_table *t, const void *key, int32_t keylen);
void *eh_find_first(eh_table *t, const void *key, int32_t keylen, eh_entry **cursor);
void *eh_find_next(eh_table *t, const void *key, int32_t keylen, eh_entry **cursor);
int eh_remove(eh_table *t, const void *key, int32_t keylen, int flags);
void *eh_visit(eh_table *t, eh_visit_cursor *c);
void *eh_visit_next(eh_table *t, eh_visit_cursor *c);
eh_table *eh_clear(eh_table *t, int flags);
void eh_free(eh_table *t, int flags);

#endif
