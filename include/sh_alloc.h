/*
 * sh_alloc: the chunk allocator whose whole state lives inside the shared
 * segment, so that every attached process allocates from one pool.
 *
 * Memory is counted in units of 32 bytes. Every chunk starts with a one-unit
 * header; free chunks sit in 25 lists by size class (the latest freed
 * first), used chunks in one list. A free chunk repeats its size in its last
 * 8 bytes, and a used chunk whose lower neighbour is free says so in its
 * magic, so that a free finds both neighbours without walking any list. The
 * allocator takes no lock: its callers serialise through the segment's write
 * lock. Addresses stored here are absolute, which holds because every
 * process maps the segment at one address. Every pointer read from the
 * block is checked to lie inside it on a unit boundary before it is
 * followed; a broken list is logged and the request refused.
 *
 * These records are a shared-memory format: their layout is fixed, and all
 * processes sharing a segment run the same build.
 */
#ifndef OX_SH_ALLOC_H
#define OX_SH_ALLOC_H

#include <cstddef>
#include <cstdint>

enum {
    SH_UNIT = 32,          /* bytes per allocation unit */
    SH_NLISTS = 25,        /* free lists by size class */
    SH_BLOCK_ABSENT = -4   /* result for an absent block */
};

constexpr uint64_t SH_MAGIC_FREE = 0x12345678;
constexpr uint64_t SH_MAGIC_USED = 0x43218765;
/* A used chunk whose lower neighbour is free. */
constexpr uint64_t SH_MAGIC_USED_AFTER_FREE = 0x43218766;

struct sh_chunk_header {
    uint64_t magic;             /* SH_MAGIC_FREE, SH_MAGIC_USED or SH_MAGIC_USED_AFTER_FREE */
    sh_chunk_header *next;      /* next chunk of the same list */
    sh_chunk_header *prev;      /* previous chunk of the same list */
    uint64_t size;              /* units, header included */
};

struct sh_block_info {
    void *base;                              /* first chunk; 0 until set up */
    sh_chunk_header *free_list[SH_NLISTS];   /* by size class, latest freed first */
    sh_chunk_header *used_list;              /* no order; new chunks at the head */
    uint64_t total_units;
    uint64_t free_units;                     /* headers included */
    uint64_t used_units;                     /* headers included */
    int32_t set_up;                          /* 1 once set up */
    int32_t pad;
};

/* Control area for n blocks: the count, then n block infos. */
struct sh_control {
    int32_t nblocks;
    /* Not the allocator's: the segment keeps the start time of its write
     * lock's holder here (zef_shm.h, writer_pid). */
    uint32_t holder_start;
    sh_block_info first_block;  /* further block infos follow contiguously */
};

static_assert(sizeof(sh_chunk_header) == 32, "chunk header layout");
static_assert(offsetof(sh_block_info, free_list) == 8, "block info layout");
static_assert(offsetof(sh_block_info, used_list) == 208, "block info layout");
static_assert(offsetof(sh_block_info, total_units) == 216, "block info layout");
static_assert(offsetof(sh_block_info, free_units) == 224, "block info layout");
static_assert(offsetof(sh_block_info, used_units) == 232, "block info layout");
static_assert(offsetof(sh_block_info, set_up) == 240, "block info layout");
static_assert(sizeof(sh_block_info) == 248, "block info layout");
static_assert(offsetof(sh_control, first_block) == 8, "control layout");
static_assert(sizeof(sh_control) == 256, "control layout");

/* Size classes in units: a free chunk of s units goes to the first class >= s. */
extern const uint64_t sh_list_sizes[SH_NLISTS];
int sh_size_class(uint64_t units);

uint64_t sh_control_size(int32_t n);
int sh_init_memory_handling(int32_t n, sh_control *control, uint64_t len, int zero);
sh_block_info *get_block(sh_control *control, int32_t i);
int sh_set_block_info(sh_block_info *block, void *base, uint64_t len);
void *sh_malloc(uint64_t size, sh_block_info *block);
int sh_free(void *p, sh_block_info *block);
uint64_t sh_get_total_space(sh_block_info *block, int *status);
uint64_t sh_get_total_free_space(sh_block_info *block, int *status);
/* Largest free chunk in bytes; size is not used. */
uint64_t sh_get_max_free_space(sh_block_info *block, uint64_t size, int *status);
/* 1 when every list is consistent (magic, back links, unit sums) and the
 * chunks tile the block (sizes, size copies, neighbour marks), else 0. */
int sh_test_block(sh_block_info *block);
/* Called in the middle of every allocation, when the lists have changed
 * and the counters not yet: only the tests install it, to stop a writer
 * there. nullptr removes it. */
void sh_set_change_pause(void (*pause)());
void sh_log_space(sh_block_info *block);

#endif
