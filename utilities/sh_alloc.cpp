/*
 * sh_alloc: first-fit chunk allocator over size-class free lists, with its
 * state inside the memory it manages (the shared segment). Allocation splits
 * a chunk when the rest is worth keeping; freeing merges with both free
 * neighbours, so no two free chunks are ever adjacent. The neighbours are
 * found through the chunk sizes and the size copy at the end of a free
 * chunk, so a free costs the same however many chunks are free.
 */
#include "sh_alloc.h"

#include <cstring>

#include "log.h"

/* The log tag of every message of the shared-segment module. */
const char *const MOD = "UTIL";

const uint64_t sh_list_sizes[SH_NLISTS] = {
    2,    3,    4,    6,     8,     12,    16,    24,     32,     48,     64,     96,    128,
    192,  256,  512,  1024,  2048,  4096,  8192,  16384,  32768,  65536,  131072, 262144};

namespace {

const int top_list = SH_NLISTS - 1;
void (*change_pause)() = nullptr;

char *addr(void *p) { return static_cast<char *>(p); }
uintptr_t at(const void *p) { return reinterpret_cast<uintptr_t>(p); }

sh_chunk_header *chunk_at(void *p, uint64_t units)
{
    return reinterpret_cast<sh_chunk_header *>(addr(p) + units * SH_UNIT);
}

unsigned long as_ulong(const void *p) { return static_cast<unsigned long>(at(p)); }

bool is_used(uint64_t magic) { return magic == SH_MAGIC_USED || magic == SH_MAGIC_USED_AFTER_FREE; }

sh_chunk_header *block_end(sh_block_info *b) { return chunk_at(b->base, b->total_units); }

/* The size copy in the last 8 bytes of a free chunk (its size field when
 * the chunk is one unit long). */
uint64_t *size_copy(sh_chunk_header *c)
{
    return reinterpret_cast<uint64_t *>(addr(c) + c->size * SH_UNIT) - 1;
}

/* A chunk header position inside the block: safe to read. */
bool in_block(sh_block_info *b, const sh_chunk_header *c)
{
    uintptr_t offset = at(c) - at(b->base);   /* wraps above the block when c lies below it */
    return offset < b->total_units * SH_UNIT && offset % SH_UNIT == 0;
}

/* A chunk inside the block whose size keeps it inside. */
bool sane(sh_block_info *b, sh_chunk_header *c)
{
    return in_block(b, c) && c->size >= 1 && c->size <= (at(block_end(b)) - at(c)) / SH_UNIT;
}

/* The list head that c is, or nullptr: its class, or the top list that the
 * first chunk of a new block sits in whatever its size. */
sh_chunk_header **head_holding(sh_block_info *b, sh_chunk_header *c)
{
    int k = sh_size_class(c->size);
    if (b->free_list[k] == c)
        return &b->free_list[k];
    if (b->free_list[top_list] == c)
        return &b->free_list[top_list];
    return nullptr;
}

/* c's links agree with its neighbours' (and with the head when it has no
 * predecessor), so that unlinking it keeps the list whole. */
bool links_ok(sh_block_info *b, sh_chunk_header *c, sh_chunk_header **head)
{
    if (!c->prev && !(head && *head == c)) {
        LOG_MSG(LOG_ERROR, MOD, "SH_CHUNK_NOT_FIRST", as_ulong(c));
        return false;
    }
    if ((c->prev && !(in_block(b, c->prev) && c->prev->next == c)) ||
        (c->next && !(in_block(b, c->next) && c->next->prev == c))) {
        LOG_MSG(LOG_ERROR, MOD, "SH_CORRUPT_LASTP", as_ulong(c));
        return false;
    }
    return true;
}

void unlink(sh_chunk_header *c, sh_chunk_header **head)
{
    if (c->prev)
        c->prev->next = c->next;
    else
        *head = c->next;
    if (c->next)
        c->next->prev = c->prev;
    c->next = c->prev = nullptr;
}

/* The head of the list a free chunk of c's size goes to, checked. */
bool class_head_ok(sh_block_info *b, uint64_t units)
{
    int k = sh_size_class(units);
    sh_chunk_header *h = b->free_list[k];
    if (h && (!in_block(b, h) || h->magic != SH_MAGIC_FREE || h->prev)) {
        LOG_MSG(LOG_ERROR, MOD, "SH_CORRUPT_FREELIST", k);
        return false;
    }
    return true;
}

/* Files a free chunk at the head of its class, writes its size copy and
 * marks the used chunk above it as following a free one. */
void add_chunk_to_free_list(sh_block_info *b, sh_chunk_header *c)
{
    int k = sh_size_class(c->size);
    c->magic = SH_MAGIC_FREE;
    c->prev = nullptr;
    c->next = b->free_list[k];
    if (c->next)
        c->next->prev = c;
    b->free_list[k] = c;
    *size_copy(c) = c->size;
    sh_chunk_header *above = chunk_at(c, c->size);
    if (above < block_end(b))
        above->magic = SH_MAGIC_USED_AFTER_FREE;
}

bool block_ready(sh_block_info *b)
{
    if (!b) {
        LOG_MSG(LOG_DEBUG, MOD, "SH_BLOCK_INVALID");
        return false;
    }
    if (!b->set_up || !b->base) {
        LOG_MSG(LOG_DEBUG, MOD, "SH_BLOCK_UNINIT");
        return false;
    }
    return true;
}

/* First chunk of list cls with at least need units; *broken on a bad link. */
sh_chunk_header *first_fit(sh_block_info *b, int cls, uint64_t need, bool *broken)
{
    for (sh_chunk_header *c = b->free_list[cls]; c; c = c->next) {
        if (!in_block(b, c) || c->magic != SH_MAGIC_FREE) {
            LOG_MSG(LOG_ERROR, MOD, "SH_HEADER_CORRUPT", as_ulong(c));
            *broken = true;
            return nullptr;
        }
        if (c->size >= need)
            return c;
    }
    return nullptr;
}

void *internal_malloc(sh_block_info *b, uint64_t size)
{
    if (size == 0)
        return nullptr;
    uint64_t need = size / SH_UNIT + 2;

    /* The smallest non-empty class that can hold need, and the next larger one. */
    int cand = -1, second = -1;
    if (b->free_list[top_list])
        cand = top_list;
    for (int k = top_list - 1; k >= 0 && sh_list_sizes[k] >= need; k--) {
        if (b->free_list[k]) {
            second = cand;
            cand = k;
        }
    }
    if (cand < 0 || b->free_units < need)
        return nullptr;
    if (!in_block(b, b->free_list[cand]) || b->free_list[cand]->magic != SH_MAGIC_FREE) {
        LOG_MSG(LOG_ERROR, MOD, "SH_CORRUPT_FREELIST", cand);
        return nullptr;
    }
    int from = cand;
    bool broken = false;
    sh_chunk_header *c = first_fit(b, cand, need, &broken);
    if (!c && !broken && second >= 0) {
        from = second;
        c = first_fit(b, second, need, &broken);
    }
    if (broken)
        return nullptr;
    if (!c) {
        LOG_MSG(LOG_DEBUG, MOD, "SH_CHUNK_NOSPACE", static_cast<unsigned long long>(need));
        return nullptr;
    }
    /* Everything this allocation follows is checked before anything changes. */
    if (!sane(b, c) || *size_copy(c) != c->size) {
        LOG_MSG(LOG_ERROR, MOD, "SH_HEADER_CORRUPT", as_ulong(c));
        return nullptr;
    }
    const bool split = c->size >= need + need / 2;
    sh_chunk_header *above = chunk_at(c, c->size);
    if (above < block_end(b) && above->magic != SH_MAGIC_USED_AFTER_FREE) {
        LOG_MSG(LOG_ERROR, MOD, "SH_HEADER_CORRUPT", as_ulong(above));
        return nullptr;
    }
    if (b->used_list && (!in_block(b, b->used_list) || !is_used(b->used_list->magic) || b->used_list->prev)) {
        LOG_MSG(LOG_ERROR, MOD, "SH_CORRUPT_USEDLIST", as_ulong(b->used_list));
        return nullptr;
    }
    if (!links_ok(b, c, &b->free_list[from]) || (split && !class_head_ok(b, c->size - need)))
        return nullptr;

    unlink(c, &b->free_list[from]);
    if (split) {
        sh_chunk_header *rest = chunk_at(c, need);
        rest->size = c->size - need;
        c->size = need;
        add_chunk_to_free_list(b, rest);
    } else if (above < block_end(b)) {
        above->magic = SH_MAGIC_USED;   /* its lower neighbour is now used */
    }
    if (change_pause)
        change_pause();
    b->used_units += c->size;
    b->free_units -= c->size;

    /* A free chunk never follows a free one, so this one follows a used one. */
    c->magic = SH_MAGIC_USED;
    c->prev = nullptr;
    c->next = b->used_list;
    if (c->next)
        c->next->prev = c;
    b->used_list = c;
    return chunk_at(c, 1);
}

/* The header of p when p is a chunk start inside the block, else nullptr. */
sh_chunk_header *header_of(sh_block_info *b, void *p)
{
    uintptr_t base = at(b->base);
    uintptr_t a = at(p);
    if (a < base + SH_UNIT || a >= base + b->total_units * SH_UNIT || (a - base) % SH_UNIT != 0)
        return nullptr;
    return reinterpret_cast<sh_chunk_header *>(a - SH_UNIT);
}

/* The free chunk below c (c says it has one), checked; nullptr when broken. */
sh_chunk_header *free_chunk_below(sh_block_info *b, sh_chunk_header *c)
{
    uint64_t room = (at(c) - at(b->base)) / SH_UNIT;
    uint64_t units = room >= 1 ? *(reinterpret_cast<uint64_t *>(c) - 1) : 0;
    sh_chunk_header *below = units >= 1 && units <= room ? chunk_at(b->base, room - units) : nullptr;
    if (!below || below->magic != SH_MAGIC_FREE || below->size != units) {
        LOG_MSG(LOG_ERROR, MOD, "SH_HEADER_CORRUPT", as_ulong(c));
        return nullptr;
    }
    return below;
}

} // namespace

int sh_size_class(uint64_t units)
{
    for (int k = 0; k < SH_NLISTS; k++)
        if (sh_list_sizes[k] >= units)
            return k;
    return top_list;
}

void sh_set_change_pause(void (*pause)()) { change_pause = pause; }

uint64_t sh_control_size(int32_t n)
{
    return static_cast<uint64_t>(n - 1) * sizeof(sh_block_info) + sizeof(sh_control);
}

int sh_init_memory_handling(int32_t n, sh_control *control, uint64_t len, int zero)
{
    uint64_t needed = n >= 1 ? sh_control_size(n) : 0;
    if (!control || n < 1 || len < needed) {
        LOG_MSG(LOG_DEBUG, MOD, "SH_NO_MEM", n, static_cast<unsigned long long>(needed),
                static_cast<unsigned long long>(len));
        return 0;
    }
    if (zero)
        std::memset(control, 0, needed);
    control->nblocks = n;
    return 1;
}

sh_block_info *get_block(sh_control *control, int32_t i)
{
    if (!control || control->nblocks < 1 || i < 0 || i >= control->nblocks)
        return nullptr;
    return &control->first_block + i;
}

int sh_set_block_info(sh_block_info *block, void *base, uint64_t len)
{
    if (!block) {
        LOG_MSG(LOG_DEBUG, MOD, "SH_BLOCK_NOINIT");
        return SH_BLOCK_ABSENT;
    }
    if (!base) {
        LOG_MSG(LOG_DEBUG, MOD, "SH_NULL_BASE");
        return 0;
    }
    std::memset(block, 0, sizeof *block);
    block->base = base;
    block->total_units = len / SH_UNIT;
    block->free_units = block->total_units;
    /* The whole area is one free chunk, filed in the top list whatever its size. */
    if (block->total_units > 0) {
        sh_chunk_header *c = static_cast<sh_chunk_header *>(base);
        c->magic = SH_MAGIC_FREE;
        c->next = c->prev = nullptr;
        c->size = block->total_units;
        *size_copy(c) = c->size;
        block->free_list[top_list] = c;
    }
    block->set_up = 1;
    return 1;
}

void *sh_malloc(uint64_t size, sh_block_info *block)
{
    if (!block_ready(block))
        return nullptr;
    return internal_malloc(block, size);
}

int sh_free(void *p, sh_block_info *block)
{
    if (!block) {
        LOG_MSG(LOG_DEBUG, MOD, "SH_BLOCK_INVALID");
        return SH_BLOCK_ABSENT;
    }
    if (!block_ready(block))
        return 0;
    if (!p) {
        LOG_MSG(LOG_ERROR, MOD, "SH_FREE_NULL");
        return 0;
    }
    sh_chunk_header *c = header_of(block, p);
    if (!c || !is_used(c->magic)) {
        LOG_MSG(LOG_ERROR, MOD, "SH_HEADER_NOT_USED", as_ulong(addr(p) - SH_UNIT));
        return 0;
    }
    /* Everything this free follows is checked before anything changes. */
    if (!sane(block, c)) {
        LOG_MSG(LOG_ERROR, MOD, "SH_HEADER_CORRUPT", as_ulong(c));
        return 0;
    }
    sh_chunk_header *below = nullptr, *above = chunk_at(c, c->size);
    if (c->magic == SH_MAGIC_USED_AFTER_FREE && !(below = free_chunk_below(block, c)))
        return 0;
    if (above >= block_end(block)) {
        above = nullptr;
    } else if (above->magic != SH_MAGIC_FREE) {
        above = nullptr;
    } else if (!sane(block, above) || *size_copy(above) != above->size) {
        LOG_MSG(LOG_ERROR, MOD, "SH_HEADER_CORRUPT", as_ulong(above));
        return 0;
    }
    sh_chunk_header **below_head = below ? head_holding(block, below) : nullptr;
    sh_chunk_header **above_head = above ? head_holding(block, above) : nullptr;
    uint64_t merged = c->size + (below ? below->size : 0) + (above ? above->size : 0);
    if (!links_ok(block, c, &block->used_list) || (below && !links_ok(block, below, below_head)) ||
        (above && !links_ok(block, above, above_head)) || !class_head_ok(block, merged))
        return 0;

    block->free_units += c->size;
    block->used_units -= c->size;
    unlink(c, &block->used_list);
    if (below) {
        unlink(below, below_head);
        below->size += c->size;
        c->magic = 0;
        c = below;
    }
    if (above) {
        /* Looked up again: above becomes a head when below, its predecessor
         * in the same list, was one. */
        unlink(above, head_holding(block, above));
        c->size += above->size;
        above->magic = 0;
    }
    add_chunk_to_free_list(block, c);
    return 1;
}

uint64_t sh_get_total_space(sh_block_info *block, int *status)
{
    int st = !block ? SH_BLOCK_ABSENT : block->set_up ? 1 : 0;
    if (status)
        *status = st;
    return st == 1 ? block->total_units * SH_UNIT : 0;
}

uint64_t sh_get_total_free_space(sh_block_info *block, int *status)
{
    int st = !block ? SH_BLOCK_ABSENT : block->set_up ? 1 : 0;
    if (status)
        *status = st;
    return st == 1 ? block->free_units * SH_UNIT : 0;
}

uint64_t sh_get_max_free_space(sh_block_info *block, uint64_t, int *status)
{
    int st = !block ? SH_BLOCK_ABSENT : block->set_up ? 1 : 0;
    if (status)
        *status = st;
    if (st != 1)
        return 0;
    uint64_t largest = 0;
    for (int k = 0; k < SH_NLISTS; k++)
        for (sh_chunk_header *c = block->free_list[k]; c && in_block(block, c); c = c->next)
            if (c->size > largest)
                largest = c->size;
    return largest * SH_UNIT;
}

namespace {

/* Walks one list: place, magic, back links; adds its units and chunks. */
bool check_list(sh_block_info *b, sh_chunk_header *head, bool free_list, uint64_t *units,
                uint64_t *chunks)
{
    sh_chunk_header *prev = nullptr;
    for (sh_chunk_header *c = head; c; prev = c, c = c->next) {
        if (!in_block(b, c) || (free_list ? c->magic != SH_MAGIC_FREE : !is_used(c->magic))) {
            LOG_MSG(LOG_DEBUG, MOD, "SH_BAD_MAGIC", as_ulong(c));
            return false;
        }
        if (c->prev != prev) {
            LOG_MSG(LOG_DEBUG, MOD, "SH_CORRUPT_LASTP", as_ulong(c));
            return false;
        }
        *units += c->size;
        ++*chunks;
    }
    return true;
}

/* Walks the chunks in address order: they tile the block, a free chunk
 * carries its size copy and never follows a free one, and a used chunk's
 * magic tells whether its lower neighbour is free. */
bool check_tiling(sh_block_info *b)
{
    bool below_free = false;
    for (sh_chunk_header *c = static_cast<sh_chunk_header *>(b->base); c < block_end(b);
         c = chunk_at(c, c->size)) {
        bool ok = sane(b, c);
        if (ok && c->magic == SH_MAGIC_FREE)
            ok = !below_free && *size_copy(c) == c->size;
        else if (ok)
            ok = c->magic == (below_free ? SH_MAGIC_USED_AFTER_FREE : SH_MAGIC_USED);
        if (!ok) {
            LOG_MSG(LOG_DEBUG, MOD, "SH_BAD_MAGIC", as_ulong(c));
            return false;
        }
        below_free = c->magic == SH_MAGIC_FREE;
    }
    return true;
}

} // namespace

int sh_test_block(sh_block_info *block)
{
    if (!block || !block->set_up)
        return 0;
    uint64_t free_units = 0, used_units = 0, free_chunks = 0, used_chunks = 0;
    for (int k = 0; k < SH_NLISTS; k++) {
        LOG_MSG(LOG_DEBUG, MOD, "SH_CHECK_LIST", k);
        if (!check_list(block, block->free_list[k], true, &free_units, &free_chunks))
            return 0;
        /* Every chunk of list k must belong to class k. */
        for (sh_chunk_header *c = block->free_list[k]; c; c = c->next)
            if (k != top_list && sh_size_class(c->size) != k) {
                LOG_MSG(LOG_DEBUG, MOD, "SH_BAD_CHUNK_COUNT", static_cast<unsigned long long>(k),
                        static_cast<unsigned long long>(c->size));
                return 0;
            }
    }
    if (!check_list(block, block->used_list, false, &used_units, &used_chunks))
        return 0;
    LOG_MSG(LOG_DEBUG, MOD, "SH_SHOW_NCHUNKS", static_cast<unsigned long long>(free_chunks),
            static_cast<unsigned long long>(used_chunks));
    if (free_units != block->free_units || used_units != block->used_units ||
        free_units + used_units != block->total_units) {
        LOG_MSG(LOG_DEBUG, MOD, "SH_BAD_CHUNK_COUNT", static_cast<unsigned long long>(free_units),
                static_cast<unsigned long long>(used_units));
        return 0;
    }
    return check_tiling(block) ? 1 : 0;
}

void sh_log_space(sh_block_info *block)
{
    if (!block || !block->set_up)
        return;
    LOG_MSG(LOG_DEBUG, MOD, "SH_FREE_STATS", static_cast<unsigned long long>(block->total_units),
            static_cast<unsigned long long>(block->free_units),
            static_cast<unsigned long long>(block->used_units));
    for (int k = 0; k < SH_NLISTS; k++) {
        uint64_t n = 0;
        for (sh_chunk_header *c = block->free_list[k]; c && in_block(block, c); c = c->next)
            n++;
        LOG_MSG(LOG_DEBUG, MOD, "SH_SHOW_NCHUNKS", static_cast<unsigned long long>(k),
                static_cast<unsigned long long>(n));
    }
}
