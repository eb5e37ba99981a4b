/*
 * zef_ht: hash table in the shared segment. Chains are doubly linked; new
 * entries go to the end of their chain, so the entries of one key follow
 * each other in the order they were entered unless an insert at a cursor
 * placed one elsewhere. Removal only marks an entry; the slot is reused by a
 * later entry of the same key length.
 */
#include "zef_ht.h"

#include <cstring>

#include "zef_shm.h"

namespace {

/* Compiled in, so every process sharing a segment mixes alike. */
const uint64_t hltab[64] = {
    0x3100d2bf, 0x3118e3de, 0x34ab1372, 0x2807a847,
    0x1b017792, 0x2e587ca4, 0x16ed92fd, 0x0c25cc82,
    0x70b746b0, 0x1e2501a9, 0x43747861, 0x07096839,
    0x496c0f1f, 0x52038108, 0x7f916452, 0x63e7b612,
    0x48329cb4, 0x621fe93b, 0x4ddcb53c, 0x68312f40,
    0x7d20c299, 0x30a1a11a, 0x414ebdb1, 0x326ec9f3,
    0x0e7ea69b, 0x069bfab7, 0x05e2dd76, 0x39a40587,
    0x26c3c753, 0x78809c65, 0x1a7a57c4, 0x64428980,
    0x50b1b05e, 0x6ea4df4b, 0x55c1b523, 0x6b922242,
    0x4ff4f240, 0x1749408c, 0x7658a91f, 0x39504b8c,
    0x33b2982d, 0x4b563fb5, 0x409c30dc, 0x34257daa,
    0x337ae2f6, 0x7ef56139, 0x0fff1ea8, 0x1b68e430,
    0x3560f3cf, 0x2b8c4376, 0x12cf6899, 0x09583071,
    0x4eb22a92, 0x76daaf1a, 0x75c9688d, 0x5ab24d9d,
    0x0a0f1a2e, 0x1e499a02, 0x62e2fa5c, 0x719b9bc4,
    0x5320daee, 0x46e0b151, 0x756a6355, 0x69281579,
};

const size_t key_offset = offsetof(zef_ht_entry, key);

// Key bytes sit in the same block as the entry, right behind its fixed fields, so an entry and its
// key are allocated and freed together.
unsigned char *key_of(zef_ht_entry *e) { return reinterpret_cast<unsigned char *>(e) + key_offset; }

// Head pointers follow the table's fixed fields in one block; zef_ht_create sizes that block, so
// valid indexes run from 0 to nbuckets - 1.
zef_ht_entry **heads(zef_ht_table *t)
{
    return reinterpret_cast<zef_ht_entry **>(reinterpret_cast<char *>(t) + offsetof(zef_ht_table, heads));
}

// Returns the address of the head pointer rather than the first entry, so that callers can also
// replace the head of an empty chain or insert in front of it.
zef_ht_entry **chain_of(zef_ht_table *t, const void *key, int32_t keylen)
{
    return &heads(t)[eh_bucket_of(zef_ht_hash(key, keylen), t->nbuckets)];
}

bool same_key(zef_ht_entry *e, const void *key, int32_t keylen)
{
    // Lengths are compared first, so memcmp stays within both keys; two empty keys are equal
    // without touching the key pointer, which may be null then.
    return e->keylen == keylen && (keylen == 0 || std::memcmp(key_of(e), key, keylen) == 0);
}

bool live_match(zef_ht_entry *e, const void *key, int32_t keylen)
{
    return e->in_use && same_key(e, key, keylen);
}

// Builds an entry that is live but not yet linked; the caller must set the links on both sides.
zef_ht_entry *new_entry(const void *key, int32_t keylen, void *data)
{
    zef_ht_entry *e = static_cast<zef_ht_entry *>(zef_shm_alloc(static_cast<uint64_t>(keylen) + 39));
    if (!e)
        return nullptr;
    e->data = data;
    e->next = e->prev = nullptr;
    e->in_use = 1;
    e->keylen = keylen;
    if (keylen)
        std::memcpy(key_of(e), key, keylen);
    return e;
}

// Reuses a removed entry without touching its links, so it keeps its place in the chain. The slot
// must have been made for the same keylen, because its room for key bytes is fixed at allocation.
void fill(zef_ht_entry *e, const void *key, int32_t keylen, void *data)
{
    e->data = data;
    e->keylen = keylen;
    if (keylen)
        std::memcpy(key_of(e), key, keylen);
    e->in_use = 1;
}

/* Whether e is in the chain that key hashes to. */
bool in_chain(zef_ht_table *t, zef_ht_entry *e, const void *key, int32_t keylen)
{
    for (zef_ht_entry *q = *chain_of(t, key, keylen); q; q = q->next)
        if (q == e)
            return true;
    return false;
}

// A null key is accepted only with length 0.
bool valid_key(const void *key, int32_t keylen) { return keylen >= 0 && (key || keylen == 0); }

/* The next live entry of key from the cursor's entry along next (or previous)
 * links; the cursor moves to it, and stays where it was at the end. */
void *step_from(const void *key, int32_t keylen, zef_ht_entry **cursor, bool forward)
{
    if (!cursor || !*cursor || !valid_key(key, keylen))
        return nullptr;
    // The walk starts at the neighbour, so the cursor's own entry is not returned again. That
    // entry may have been removed meanwhile: it stays linked, so stepping from it still works.
    // Colliding keys in the chain are skipped.
    for (zef_ht_entry *e = forward ? (*cursor)->next : (*cursor)->prev; e; e = forward ? e->next : e->prev)
        if (live_match(e, key, keylen)) {
            *cursor = e;
            return e->data;
        }
    return nullptr;
}

} // namespace

uint64_t zef_ht_hash(const void *key, int32_t keylen)
{
    const unsigned char *k = static_cast<const unsigned char *>(key);
    uint64_t h = 0;
    // Bytes are mixed from last to first, and the table index comes from the value of h before the
    // step. The one-byte key 1 gives 0 + 1 + hltab[0] = 0x3100d2c0; an empty key gives 0. Overflow
    // simply wraps, as the arithmetic is unsigned.
    for (int32_t i = keylen - 1; i >= 0; i--)
        h = 2 * h + k[i] + hltab[h % 64];
    return h;
}

zef_ht_table *zef_ht_create(int32_t nbuckets)
{
    if (nbuckets < 1)
        return nullptr;
    // The fixed 16 bytes already include the first head, so 3 buckets take 2 * 8 + 16 = 32 bytes.
    // The cast makes the product 64 bits wide, so a large bucket count cannot overflow it.
    uint64_t bytes = static_cast<uint64_t>(nbuckets - 1) * 8 + 16;
    zef_ht_table *t = static_cast<zef_ht_table *>(zef_shm_alloc(bytes));
    if (!t)
        return nullptr;
    t->nbuckets = nbuckets;
    t->pad = 0;
    std::memset(heads(t), 0, static_cast<size_t>(nbuckets) * sizeof(zef_ht_entry *));
    return t;
}

// Returns 1 when the data was stored, 0 on refusal and -1 when no memory was left. Without flags,
// equal keys may coexist; EH_REPLACE alone overwrites the first entry with this key, live or
// removed, and does not free the old data.
int zef_ht_enter(zef_ht_table *t, const void *key, int32_t keylen, void *data, int flags)
{
    if (!t || !valid_key(key, keylen))
        return 0;
    zef_ht_entry **head = chain_of(t, key, keylen);
    const bool unique = flags & EH_UNIQUE, replace = flags & EH_REPLACE;
    zef_ht_entry *candidate = nullptr, *last = nullptr;
    for (zef_ht_entry *e = *head; e; last = e, e = e->next) {
        // Remembers the first removed slot of this key length, whatever key it held. With a flag
        // set the walk goes on, since an equal key may still follow.
        if (!e->in_use && e->keylen == keylen && !candidate)
            candidate = e;
        if (!unique && !replace) {
            if (candidate)
                break;
            continue;
        }
        if (!same_key(e, key, keylen))
            continue;
        if (unique && replace) {
            // With both flags a live equal key refuses, while a removed one is revived in place
            // with the new data.
            if (e->in_use)
                return 0;
            e->data = data;
            e->in_use = 1;
            return 1;
        }
        if (replace) {
            e->data = data;
            e->in_use = 1;
            return 1;
        }
        if (e->in_use)   /* unique alone: a live equal key refuses */
            return 0;
    }
    if (candidate) {
        fill(candidate, key, keylen, data);
        return 1;
    }
    zef_ht_entry *e = new_entry(key, keylen, data);
    if (!e)
        return -1;
    if (!last) {
        /* The walk may have stopped early only at a candidate, so with no
         * candidate it reached the end: last is the tail or the chain is empty. */
        *head = e;
    } else {
        last->next = e;
        e->prev = last;
    }
    return 1;
}

// A null result can also mean a live entry whose data is null.
void *zef_ht_find(zef_ht_table *t, const void *key, int32_t keylen)
{
    zef_ht_entry *cursor = nullptr;
    return zef_ht_find_first(t, key, keylen, &cursor);
}

void *zef_ht_find_first(zef_ht_table *t, const void *key, int32_t keylen, zef_ht_entry **cursor)
{
    if (!t || !valid_key(key, keylen))
        return nullptr;
    for (zef_ht_entry *e = *chain_of(t, key, keylen); e; e = e->next)
        if (live_match(e, key, keylen)) {
            // The cursor is written only on a hit; after a miss it keeps its former value.
            if (cursor)
                *cursor = e;
            return e->data;
        }
    return nullptr;
}

void *zef_ht_find_next(zef_ht_table *, const void *key, int32_t keylen, zef_ht_entry **cursor)
{
    return step_from(key, keylen, cursor, true);
}

void *zef_ht_find_prev(zef_ht_table *, const void *key, int32_t keylen, zef_ht_entry **cursor)
{
    return step_from(key, keylen, cursor, false);
}

void *zef_ht_find_last(zef_ht_table *t, const void *key, int32_t keylen, zef_ht_entry **cursor)
{
    if (!t || !valid_key(key, keylen))
        return nullptr;
    zef_ht_entry *found = nullptr;
    // The table keeps no tail pointer, so the whole chain is walked and the last match wins.
    for (zef_ht_entry *e = *chain_of(t, key, keylen); e; e = e->next)
        if (live_match(e, key, keylen))
            found = e;
    if (!found)
        return nullptr;
    if (cursor)
        *cursor = found;
    return found->data;
}

namespace {

/* Checks before anything is allocated, so a refusal costs no segment memory. */
bool insert_allowed(zef_ht_table *t, zef_ht_entry **cursor, const void *key, int32_t keylen)
{
    // The cursor's entry must hold the same key but need not be live. The chain check ties it to
    // this table; otherwise the insert could change the head of a chain the entry is not in.
    return t && cursor && *cursor && valid_key(key, keylen) && same_key(*cursor, key, keylen) &&
           in_chain(t, *cursor, key, keylen);
}

} // namespace

// Links a new entry directly before the cursor's entry and moves the cursor to it: with A, B and
// the cursor on B, the chain becomes A, new, B. Removed slots are not reused here, since their
// position is fixed.
int zef_ht_insert_at(zef_ht_table *t, zef_ht_entry **cursor, const void *key, int32_t keylen, void *data)
{
    if (!insert_allowed(t, cursor, key, keylen))
        return 0;
    zef_ht_entry *e = new_entry(key, keylen, data);
    if (!e)
        return -1;
    zef_ht_entry *at = *cursor;
    e->next = at;
    e->prev = at->prev;
    if (at->prev)
        at->prev->next = e;
    else
        *chain_of(t, key, keylen) = e;
    at->prev = e;
    *cursor = e;
    return 1;
}

int zef_ht_insert_after(zef_ht_table *t, zef_ht_entry **cursor, const void *key, int32_t keylen, void *data)
{
    if (!insert_allowed(t, cursor, key, keylen))
        return 0;
    zef_ht_entry *e = new_entry(key, keylen, data);
    if (!e)
        return -1;
    zef_ht_entry *at = *cursor;
    e->prev = at;
    e->next = at->next;
    if (at->next)
        at->next->prev = e;
    // The new entry always has a predecessor, so the chain head never changes here.
    at->next = e;
    *cursor = e;
    return 1;
}

int zef_ht_remove(zef_ht_table *t, const void *key, int32_t keylen, int flags)
{
    if (!t || !valid_key(key, keylen))
        return 0;
    for (zef_ht_entry *e = *chain_of(t, key, keylen); e; e = e->next)
        if (live_match(e, key, keylen)) {
            if ((flags & EH_FREE_DATA) && e->data) {
                zef_shm_free(e->data);
                // The entry stays linked, and zef_ht_free also visits removed entries; clearing
                // the pointer keeps it from freeing this data a second time.
                e->data = nullptr;
            }
            e->in_use = 0;
            return 1;
        }
    return 0;
}

void *zef_ht_visit(zef_ht_table *t, zef_ht_visit_cursor *c)
{
    if (!c)
        return nullptr;
    c->bucket = 0;
    c->entry = nullptr;
    return zef_ht_visit_next(t, c);
}

void *zef_ht_visit_next(zef_ht_table *t, zef_ht_visit_cursor *c)
{
    if (!t || !c)
        return nullptr;
    if (c->bucket < 0)
        c->bucket = 0;
    // Resumes behind the last returned entry. If that was the end of its chain, e is null while
    // c->entry is set, so the loop moves on to the next bucket instead of restarting this one.
    zef_ht_entry *e = c->entry ? c->entry->next : nullptr;
    while (c->bucket < t->nbuckets) {
        if (!c->entry && !e)
            e = heads(t)[c->bucket];
        for (; e; e = e->next)
            if (e->in_use) {
                c->entry = e;
                return e->data;
            }
        c->bucket++;
        c->entry = nullptr;
    }
    // Parks the cursor past the last bucket, so further calls keep returning null.
    c->bucket = t->nbuckets;
    c->entry = nullptr;
    return nullptr;
}

int zef_ht_free(zef_ht_table *t, int flags)
{
    if (!t)
        return 0;
    if (zef_shm_islocked() != 'W' && zef_shm_islocked() != 'w')
        return zef_shm_free(t);   /* refused: logs once, frees nothing */
    for (int32_t b = t->nbuckets - 1; b >= 0; b--) {
        zef_ht_entry *e = heads(t)[b];
        while (e) {
            // The link is read before the entry holding it is freed.
            zef_ht_entry *next = e->next;
            if ((flags & EH_FREE_DATA) && e->data)
                zef_shm_free(e->data);
            zef_shm_free(e);
            e = next;
        }
        heads(t)[b] = nullptr;
    }
    // The table block goes last because the heads being walked live inside it.
    return zef_shm_free(t);
}
