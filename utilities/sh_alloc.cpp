/*
 * sh_alloc: first-fit chunk allocator over size-class free lists, with its
 * state inside the memory it manages (the shared segment). Allocation splits
 * a chunk when the rest is worth keeping; freeing merges with both free
 * neighbours, so no two free chunks are ever adjacent.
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

char *addr(void *p) { return static_cast<char *>(p); }

sh_chunk_header *chunk_at(void *p, uint64_t units)
{
    return reinterpret_cast<sh_chunk_header *>(addr(p) + units * SH_UNIT);
}

unsigned long as_ulong(const void *p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

void unlink_free(sh_block_info *b, int cls, sh_chunk_header *c)
{
    if (c->prev)
        c->prev->next = c->next;
    else if (b->free_list[cls] == c)
        b->free_list[cls] = c->next;
    else
        LOG_MSG(LOG_ERROR, MOD, "SH_CHUNK_NOT_FIRST", as_ulong(c));
    if (c->next)
        c->next->prev = c->prev;
    c->next = c->prev = nullptr;
}

void unlink_used(sh_block_info *b, sh_chunk_header *c)
{
    if (c->prev)
        c->prev->next = c->next;
    else
        b->used_list = c->next;
    if (c->next)
        c->next->prev = c->prev;
    c->next = c->prev = nullptr;
}

/* Files a free chunk in its class, keeping the list sorted by address. */
void add_chunk_to_free_list(sh_block_info *b, sh_chunk_header *c)
{
    int cls = sh_size_class(c->size);
    sh_chunk_header *prev = nullptr, *q = b->free_list[cls];
    while (q && q < c) {
        prev = q;
        q = q->next;
    }
    c->magic = SH_MAGIC_FREE;
    c->prev = prev;
    c->next = q;
    if (q)
        q->prev = c;
    if (prev)
        prev->next = c;
    else
        b->free_list[cls] = c;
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

/* First chunk of list cls with at least need units. */
sh_chunk_header *first_fit(sh_block_info *b, int cls, uint64_t need)
{
    for (sh_chunk_header *c = b->free_list[cls]; c; c = c->next)
        if (c->size >= need)
            return c;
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
    if (b->free_list[cand]->magic != SH_MAGIC_FREE) {
        LOG_MSG(LOG_ERROR, MOD, "SH_CORRUPT_FREELIST", cand);
        return nullptr;
    }
    int from = cand;
    sh_chunk_header *c = first_fit(b, cand, need);
    if (!c && second >= 0) {
        from = second;
        c = first_fit(b, second, need);
    }
    if (!c) {
        LOG_MSG(LOG_DEBUG, MOD, "SH_CHUNK_NOSPACE", static_cast<unsigned long long>(need));
        return nullptr;
    }
    if (c->magic != SH_MAGIC_FREE) {
        LOG_MSG(LOG_ERROR, MOD, "SH_HEADER_CORRUPT", as_ulong(c));
        return nullptr;
    }

    unlink_free(b, from, c);
    if (c->size >= need + need / 2) {
        sh_chunk_header *rest = chunk_at(c, need);
        rest->size = c->size - need;
        rest->next = rest->prev = nullptr;
        add_chunk_to_free_list(b, rest);
        c->size = need;
    }
    b->used_units += c->size;
    b->free_units -= c->size;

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
    uintptr_t base = reinterpret_cast<uintptr_t>(b->base);
    uintptr_t at = reinterpret_cast<uintptr_t>(p);
    if (at < base + SH_UNIT || at >= base + b->total_units * SH_UNIT || (at - base) % SH_UNIT != 0)
        return nullptr;
    return reinterpret_cast<sh_chunk_header *>(at - SH_UNIT);
}

} // namespace

int sh_size_class(uint64_t units)
{
    for (int k = 0; k < SH_NLISTS; k++)
        if (sh_list_sizes[k] >= units)
            return k;
    return top_list;
}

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
    sh_chunk_header *c = static_cast<sh_chunk_header *>(base);
    c->magic = SH_MAGIC_FREE;
    c->next = c->prev = nullptr;
    c->size = block->total_units;
    block->free_list[top_list] = c;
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
    if (!c || c->magic != SH_MAGIC_USED) {
        LOG_MSG(LOG_ERROR, MOD, "SH_HEADER_NOT_USED", as_ulong(addr(p) - SH_UNIT));
        return 0;
    }
    block->free_units += c->size;
    block->used_units -= c->size;
    unlink_used(block, c);

    /* Merge with the free neighbours: each list is sorted, so it is walked
     * only up to the end of the chunk being freed. */
    for (int k = top_list; k >= 0; k--) {
        sh_chunk_header *q = block->free_list[k];
        while (q && q <= chunk_at(c, c->size)) {
            sh_chunk_header *next = q->next;
            if (chunk_at(q, q->size) == c) {        /* q ends where c begins */
                unlink_free(block, k, q);
                q->size += c->size;
                c->magic = 0;
                c = q;
            } else if (q == chunk_at(c, c->size)) { /* q begins where c ends */
                unlink_free(block, k, q);
                c->size += q->size;
                q->magic = 0;
            }
            q = next;
        }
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
        for (sh_chunk_header *c = block->free_list[k]; c; c = c->next)
            if (c->size > largest)
                largest = c->size;
    return largest * SH_UNIT;
}

namespace {

/* Walks one list: magic, back links, order; adds its units and chunks. */
bool check_list(sh_chunk_header *head, uint64_t magic, bool sorted, uint64_t *units, uint64_t *chunks)
{
    sh_chunk_header *prev = nullptr;
    for (sh_chunk_header *c = head; c; prev = c, c = c->next) {
        if (c->magic != magic) {
            LOG_MSG(LOG_DEBUG, MOD, "SH_BAD_MAGIC", as_ulong(c));
            return false;
        }
        if (c->prev != prev || (sorted && prev && prev >= c)) {
            LOG_MSG(LOG_DEBUG, MOD, "SH_CORRUPT_LASTP", as_ulong(c));
            return false;
        }
        *units += c->size;
        ++*chunks;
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
        if (!check_list(block->free_list[k], SH_MAGIC_FREE, true, &free_units, &free_chunks))
            return 0;
        /* Every chunk of list k must belong to class k. */
        for (sh_chunk_header *c = block->free_list[k]; c; c = c->next)
            if (k != top_list && sh_size_class(c->size) != k) {
                LOG_MSG(LOG_DEBUG, MOD, "SH_BAD_CHUNK_COUNT", static_cast<unsigned long long>(k),
                        static_cast<unsigned long long>(c->size));
                return 0;
            }
    }
    if (!check_list(block->used_list, SH_MAGIC_USED, false, &used_units, &used_chunks))
        return 0;
    LOG_MSG(LOG_DEBUG, MOD, "SH_SHOW_NCHUNKS", static_cast<unsigned long long>(free_chunks),
            static_cast<unsigned long long>(used_chunks));
    if (free_units != block->free_units || used_units != block->used_units ||
        free_units + used_units != block->total_units) {
        LOG_MSG(LOG_DEBUG, MOD, "SH_BAD_CHUNK_COUNT", static_cast<unsigned long long>(free_units),
                static_cast<unsigned long long>(used_units));
        return 0;
    }
    return 1;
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
        for (sh_chunk_header *c = block->free_list[k]; c; c = c->next)
            n++;
        LOG_MSG(LOG_DEBUG, MOD, "SH_SHOW_NCHUNKS", static_cast<unsigned long long>(k),
                static_cast<unsigned long long>(n));
    }
}
