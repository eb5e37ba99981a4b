/*
 * eh_table: the process-private chained hash table. Entries are appended at
 * the end of their chain so that the entries of one key come back in entry
 * order; removed entries stay in the chain and are reused by later entries of
 * the same key length, which suits per-record tables that are cleared and
 * refilled for every record. Such a table is cleared far more often than it
 * holds many entries, so a clear without flags visits only the buckets
 * entered into since the previous clear; and the bucket array doubles once
 * the entries outnumber the buckets, so that a record of very many pairs
 * costs time linear in its pairs. A caller that refills such a table with
 * the same keys keeps a hint per key (eh_enter_hinted): the table's layout
 * name says whether the entry a hint points to is still the one to store
 * into.
 */
#include "eh_table.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

uint64_t hltab[1024];
bool hltab_init = false;

/* The mixing table only has to stay constant within one process. */
void fill_hltab()
{
    srandom(0);
    for (uint64_t &v : hltab)
        v = static_cast<uint64_t>(random());
    hltab_init = true;
}

/* Unaligned loads of key bytes. */
uint64_t load64(const unsigned char *p)
{
    uint64_t w;
    memcpy(&w, p, 8);
    return w;
}

uint64_t load32(const unsigned char *p)
{
    uint32_t w;
    memcpy(&w, p, 4);
    return w;
}

/* Short keys (identifiers) are compared a word at a step, without a library call. */
inline bool key_equal(const eh_entry *e, const void *key, int32_t keylen)
{
    if (e->keylen != keylen)
        return false;
    if (keylen > 32)
        return memcmp(e->key, key, static_cast<size_t>(keylen)) == 0;
    const unsigned char *a = e->key;
    const unsigned char *b = static_cast<const unsigned char *>(key);
    const size_t n = static_cast<size_t>(keylen);
    if (n >= 8) {
        /* Whole words, the last one overlapping its predecessor: no byte loop over the tail. */
        for (size_t i = 0; i + 8 < n; i += 8)
            if (load64(a + i) != load64(b + i))
                return false;
        return load64(a + n - 8) == load64(b + n - 8);
    }
    if (n >= 4)
        return load32(a) == load32(b) && load32(a + n - 4) == load32(b + n - 4);
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

/* Layout names are drawn from one process-wide sequence, so that no two tables share one. */
std::atomic<uint64_t> last_layout{0};

void new_layout(eh_table *t) { t->layout = last_layout.fetch_add(1, std::memory_order_relaxed) + 1; }

bool key_ok(const void *key, int32_t keylen) { return keylen >= 0 && (keylen == 0 || key); }

eh_entry *new_entry(const void *key, int32_t keylen, void *data)
{
    size_t size = offsetof(eh_entry, key) + static_cast<size_t>(keylen);
    if (size < sizeof(eh_entry))
        size = sizeof(eh_entry);
    eh_entry *e = static_cast<eh_entry *>(malloc(size));
    if (!e)
        return nullptr;
    e->data = data;
    e->next = nullptr;
    e->in_use = 1;
    e->keylen = keylen;
    if (keylen > 0)
        memcpy(e->key, key, keylen);
    return e;
}

/* A table of at most this many entries keeps the bucket count it was made with. */
const int32_t GROW_MIN_ENTRIES = 16;

/*
 * The hash that places keys in buckets. eh_hash mixes one byte at a time
 * through a table lookup, a chain of dependent loads that cost a quarter of
 * reading an input file; this one folds a key into two words (its first and
 * last eight bytes, overlapping for short keys, the middle words of a long
 * key added in) and mixes them with one wide multiplication. Only its
 * constancy within the process matters: tables are never shared or stored.
 * The empty key hashes to 0, as with eh_hash.
 */
uint64_t key_hash(const void *key, int32_t keylen)
{
    const unsigned char *p = static_cast<const unsigned char *>(key);
    const size_t n = static_cast<size_t>(keylen);
    if (n == 0)
        return 0;
    uint64_t a, b;
    if (n >= 8) {
        a = load64(p);
        b = load64(p + n - 8);
        for (size_t i = 8; i + 8 < n; i += 8)
            a = (a ^ load64(p + i)) * 0x9E3779B97F4A7C15ull;
    } else if (n >= 4) {
        a = load32(p);
        b = load32(p + n - 4);
    } else {
        a = p[0] | static_cast<uint64_t>(p[n / 2]) << 8 | static_cast<uint64_t>(p[n - 1]) << 16;
        b = 0;
    }
    unsigned __int128 m = static_cast<unsigned __int128>(a ^ 0xA0761D6478BD642Full) *
                          (b ^ 0xE7037ED1A0B428DBull ^ n);
    return static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64);
}

/* The bucket of a key: the hash's high half scaled to the bucket count (no division). */
uint32_t bucket_index(const eh_table *t, const void *key, int32_t keylen)
{
    uint64_t h = key_hash(key, keylen) >> 32;
    return static_cast<uint32_t>((h * static_cast<uint64_t>(t->nbuckets)) >> 32);
}

eh_entry **chain_of(eh_table *t, const void *key, int32_t keylen)
{
    return &t->buckets[bucket_index(t, key, keylen)];
}

/* Lists bucket b for the next clear: it may hold a live entry from now on. */
void touch(eh_table *t, uint32_t b)
{
    if (t->ntouched < 0 || t->stamp[b] == t->generation)
        return;
    t->stamp[b] = t->generation;
    t->touched[t->ntouched++] = static_cast<int32_t>(b);
}

/* Starts a new clear generation: no bucket is listed. */
void reset_touched(eh_table *t)
{
    t->ntouched = 0;
    if (++t->generation == 0) {
        memset(t->stamp, 0, static_cast<size_t>(t->nbuckets) * sizeof *t->stamp);
        t->generation = 1;
    }
}

struct bucket_arrays {
    eh_entry **buckets;
    int32_t *touched;
    uint32_t *stamp;
};

bool alloc_buckets(int32_t n, bucket_arrays *a)
{
    size_t count = static_cast<size_t>(n);
    a->buckets = static_cast<eh_entry **>(calloc(count, sizeof(eh_entry *)));
    a->touched = static_cast<int32_t *>(malloc(count * sizeof(int32_t)));
    a->stamp = static_cast<uint32_t *>(calloc(count, sizeof(uint32_t)));
    if (a->buckets && a->touched && a->stamp)
        return true;
    free(a->buckets);
    free(a->touched);
    free(a->stamp);
    return false;
}

/*
 * Doubles the bucket array, moving every entry to its new chain. Old chains
 * are walked in order and entries appended, so the entries of one key (all
 * in one chain) keep their order. Growth is an optimisation: when memory is
 * short the table simply keeps its buckets.
 */
void grow(eh_table *t)
{
    if (t->nbuckets > INT32_MAX / 2)
        return;
    const int32_t n = t->nbuckets * 2;
    bucket_arrays a;
    if (!alloc_buckets(n, &a))
        return;
    eh_entry ***tails = static_cast<eh_entry ***>(malloc(static_cast<size_t>(n) * sizeof(eh_entry **)));
    if (!tails) {
        free(a.buckets);
        free(a.touched);
        free(a.stamp);
        return;
    }
    for (int32_t b = 0; b < n; ++b)
        tails[b] = &a.buckets[b];
    const int32_t old = t->nbuckets;
    t->nbuckets = n; /* bucket_index below uses the new count */
    for (int32_t b = 0; b < old; ++b) {
        eh_entry *e = t->buckets[b];
        while (e) {
            eh_entry *next = e->next;
            uint32_t nb = bucket_index(t, e->key, e->keylen);
            e->next = nullptr;
            *tails[nb] = e;
            tails[nb] = &e->next;
            e = next;
        }
    }
    free(tails);
    free(t->buckets);
    free(t->touched);
    free(t->stamp);
    t->buckets = a.buckets;
    t->touched = a.touched;
    t->stamp = a.stamp;
    t->generation = 1;
    t->ntouched = -1; /* the next clear walks every bucket once */
    new_layout(t);
}

eh_entry *first_live(eh_entry *e, const void *key, int32_t keylen)
{
    for (; e; e = e->next)
        if (e->in_use && key_equal(e, key, keylen))
            return e;
    return nullptr;
}

} // namespace

uint64_t eh_hash(const void *key, int32_t keylen)
{
    if (!hltab_init)
        fill_hltab();
    const unsigned char *p = static_cast<const unsigned char *>(key);
    uint64_t h = 0;
    for (int32_t i = keylen - 1; i >= 0; --i) {
        h = 2 * h + p[i];
        h = h + hltab[h % 1024];
    }
    return h;
}

uint32_t eh_bucket_of(uint64_t h, int32_t nbuckets)
{
    uint64_t n = static_cast<uint64_t>(nbuckets);
    if ((n & (n - 1)) == 0)
        return static_cast<uint32_t>(h & (n - 1));
    return static_cast<uint32_t>(h % n);
}

eh_table *eh_create(int32_t nbuckets)
{
    if (nbuckets < 1)
        return nullptr;
    eh_table *t = static_cast<eh_table *>(malloc(sizeof(eh_table)));
    if (!t)
        return nullptr;
    bucket_arrays a;
    if (!alloc_buckets(nbuckets, &a)) {
        free(t);
        return nullptr;
    }
    t->nbuckets = nbuckets;
    t->buckets = a.buckets;
    t->touched = a.touched;
    t->stamp = a.stamp;
    t->nentries = 0;
    t->ntouched = 0;
    t->generation = 1;
    new_layout(t);
    return t;
}

namespace {

/*
 * The end of an entering walk that found no entry to store into: the reuse
 * candidate takes the key, or a new entry is appended at link (the chain's
 * last next pointer, or its head). The entry that took the key, or null.
 */
eh_entry *enter_new(eh_table *t, uint32_t b, eh_entry **link, eh_entry *candidate,
                    const void *key, int32_t keylen, void *data)
{
    new_layout(t);
    if (candidate) {
        if (keylen > 0)
            memcpy(candidate->key, key, keylen);
        candidate->keylen = keylen;
        candidate->data = data;
        candidate->in_use = 1;
        touch(t, b);
        return candidate;
    }
    eh_entry *e = new_entry(key, keylen, data);
    if (!e)
        return nullptr;
    *link = e;
    touch(t, b);
    if (++t->nentries > t->nbuckets && t->nentries > GROW_MIN_ENTRIES)
        grow(t);
    return e;
}

/*
 * Entering with EH_REPLACE alone, the per-record tables' case: the first
 * equal key in chain b, live or removed, is stored into. The entry that
 * holds the key, or null.
 */
eh_entry *enter_replace(eh_table *t, uint32_t b, const void *key, int32_t keylen, void *data)
{
    eh_entry **link = &t->buckets[b];
    eh_entry *candidate = nullptr;
    for (eh_entry *e = *link; e; link = &e->next, e = e->next) {
        if (key_equal(e, key, keylen)) {
            e->data = data;
            e->in_use = 1;
            touch(t, b);
            return e;
        }
        if (!candidate && !e->in_use && e->keylen == keylen)
            candidate = e;
    }
    return enter_new(t, b, link, candidate, key, keylen, data);
}

} // namespace

int eh_enter(eh_table *t, const void *key, int32_t keylen, void *data, int flags)
{
    if (!t || !key_ok(key, keylen))
        return 0;
    const uint32_t b = bucket_index(t, key, keylen);
    if ((flags & (EH_UNIQUE | EH_REPLACE)) == EH_REPLACE)
        return enter_replace(t, b, key, keylen, data) ? 1 : 0;
    eh_entry **link = &t->buckets[b];
    eh_entry *candidate = nullptr;

    const bool unique = flags & EH_UNIQUE;
    const bool replace = flags & EH_REPLACE;
    for (eh_entry *e = *link; e; link = &e->next, e = e->next) {
        const bool removed = !e->in_use;
        if (removed && !candidate && e->keylen == keylen)
            candidate = e;
        if (!unique && !replace) {
            if (candidate)
                break;
            continue;
        }
        if (!key_equal(e, key, keylen))
            continue;
        if (unique && !removed)
            return 0;
        if (unique && !replace)
            continue; /* a removed twin may still be reused below */
        e->data = data;
        e->in_use = 1;
        touch(t, b);
        return 1;
    }
    return enter_new(t, b, link, candidate, key, keylen, data) ? 1 : 0;
}

int eh_enter_hinted(eh_table *t, const void *key, int32_t keylen, void *data, eh_hint *hint)
{
    if (!hint)
        return eh_enter(t, key, keylen, data, EH_REPLACE);
    if (!t || !key_ok(key, keylen))
        return 0;
    /*
     * Under the layout of the hint its entry is still in the table and still
     * the first of its key in its chain: storing into it is what the walk
     * would do.
     */
    if (hint->layout == t->layout && key_equal(hint->entry, key, keylen)) {
        eh_entry *e = hint->entry;
        e->data = data;
        e->in_use = 1;
        touch(t, hint->bucket);
        return 1;
    }
    const int32_t nbuckets = t->nbuckets;
    uint32_t b = bucket_index(t, key, keylen);
    eh_entry *e = enter_replace(t, b, key, keylen, data);
    if (!e) {
        hint->layout = 0;
        return 0;
    }
    if (t->nbuckets != nbuckets)
        b = bucket_index(t, key, keylen); /* the entry moved when the buckets grew */
    hint->layout = t->layout;
    hint->entry = e;
    hint->bucket = b;
    return 1;
}

void *eh_find(eh_table *t, const void *key, int32_t keylen)
{
    if (!t || !key_ok(key, keylen))
        return nullptr;
    eh_entry *e = first_live(*chain_of(t, key, keylen), key, keylen);
    return e ? e->data : nullptr;
}

void *eh_find_first(eh_table *t, const void *key, int32_t keylen, eh_entry **cursor)
{
    eh_entry *e = nullptr;
    if (t && key_ok(key, keylen))
        e = first_live(*chain_of(t, key, keylen), key, keylen);
    if (cursor)
        *cursor = e;
    return e ? e->data : nullptr;
}

void *eh_find_next(eh_table *, const void *key, int32_t keylen, eh_entry **cursor)
{
    if (!cursor || !*cursor)
        return nullptr;
    eh_entry *e = first_live((*cursor)->next, key, keylen);
    *cursor = e;
    return e ? e->data : nullptr;
}

int eh_remove(eh_table *t, const void *key, int32_t keylen, int flags)
{
    if (!t || !key_ok(key, keylen))
        return 0;
    for (eh_entry **link = chain_of(t, key, keylen); *link; link = &(*link)->next) {
        eh_entry *e = *link;
        if (!e->in_use || !key_equal(e, key, keylen))
            continue;
        if (flags & EH_FREE_DATA) {
            free(e->data);
            e->data = nullptr;
        }
        if (flags & EH_FREE_ENTRY) {
            *link = e->next;
            free(e);
            t->nentries--;
            new_layout(t);
        } else {
            e->in_use = 0;
        }
        return 1;
    }
    return 0;
}

void *eh_visit(eh_table *t, eh_visit_cursor *c)
{
    if (!c)
        return nullptr;
    c->bucket = 0;
    c->entry = nullptr;
    return eh_visit_next(t, c);
}

void *eh_visit_next(eh_table *t, eh_visit_cursor *c)
{
    if (!t || !c)
        return nullptr;
    if (c->bucket < 0)
        c->bucket = 0;
    eh_entry *e = nullptr;
    if (c->bucket < t->nbuckets)
        e = c->entry ? c->entry->next : t->buckets[c->bucket];
    while (c->bucket < t->nbuckets) {
        for (; e; e = e->next) {
            if (e->in_use) {
                c->entry = e;
                return e->data;
            }
        }
        if (++c->bucket < t->nbuckets)
            e = t->buckets[c->bucket];
    }
    c->bucket = t->nbuckets;
    c->entry = nullptr;
    return nullptr;
}

namespace {

/* Marks every entry of one chain removed. */
void mark_chain_removed(eh_entry *e)
{
    for (; e; e = e->next)
        e->in_use = 0;
}

} // namespace

eh_table *eh_clear(eh_table *t, int flags)
{
    if (!t)
        return nullptr;
    if (flags == 0 && t->ntouched >= 0) {
        /* Only a bucket entered into since the last clear can hold a live entry. */
        for (int32_t i = 0; i < t->ntouched; ++i)
            mark_chain_removed(t->buckets[t->touched[i]]);
        reset_touched(t);
        return t;
    }
    for (int32_t b = 0; b < t->nbuckets; ++b) {
        eh_entry *e = t->buckets[b];
        while (e) {
            eh_entry *next = e->next;
            if (flags & EH_FREE_DATA) {
                free(e->data);
                e->data = nullptr;
            }
            if (flags & EH_FREE_ENTRY)
                free(e);
            else
                e->in_use = 0;
            e = next;
        }
        if (flags & EH_FREE_ENTRY)
            t->buckets[b] = nullptr;
    }
    if (flags & EH_FREE_ENTRY) {
        t->nentries = 0;
        new_layout(t);
    }
    reset_touched(t);
    return t;
}

void eh_free(eh_table *t, int flags)
{
    if (!t)
        return;
    for (int32_t b = t->nbuckets - 1; b >= 0; --b) {
        eh_entry *e = t->buckets[b];
        while (e) {
            eh_entry *next = e->next;
            if (flags & EH_FREE_DATA)
                free(e->data);
            free(e);
            e = next;
        }
    }
    free(t->buckets);
    free(t->touched);
    free(t->stamp);
    free(t);
}
