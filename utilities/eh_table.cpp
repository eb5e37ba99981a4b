/*
 * eh_table: the process-private chained hash table. Entries are appended at
 * the end of their chain so that the entries of one key come back in entry
 * order; removed entries stay in the chain and are reused by later entries of
 * the same key length, which suits per-record tables that are cleared and
 * refilled for every record.
 */
#include "eh_table.h"

#include <cstddef>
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

bool key_equal(const eh_entry *e, const void *key, int32_t keylen)
{
    return e->keylen == keylen && (keylen == 0 || memcmp(e->key, key, keylen) == 0);
}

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

eh_entry **chain_of(eh_table *t, const void *key, int32_t keylen)
{
    return &t->buckets[eh_bucket_of(eh_hash(key, keylen), t->nbuckets)];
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
    t->buckets = static_cast<eh_entry **>(calloc(static_cast<size_t>(nbuckets), sizeof(eh_entry *)));
    if (!t->buckets) {
        free(t);
        return nullptr;
    }
    t->nbuckets = nbuckets;
    return t;
}

int eh_enter(eh_table *t, const void *key, int32_t keylen, void *data, int flags)
{
    if (!t || !key_ok(key, keylen))
        return 0;
    const bool unique = flags & EH_UNIQUE;
    const bool replace = flags & EH_REPLACE;
    eh_entry **link = chain_of(t, key, keylen);
    eh_entry *candidate = nullptr;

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
        return 1;
    }

    if (candidate) {
        if (keylen > 0)
            memcpy(candidate->key, key, keylen);
        candidate->keylen = keylen;
        candidate->data = data;
        candidate->in_use = 1;
        return 1;
    }
    eh_entry *e = new_entry(key, keylen, data);
    if (!e)
        return 0;
    *link = e; /* link is the last next pointer of the chain (or its head) */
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

eh_table *eh_clear(eh_table *t, int flags)
{
    if (!t)
        return nullptr;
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
    free(t);
}
