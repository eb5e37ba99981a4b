/*
 * htmem: the NC engine's access layer over the shared segment (lock,
 * allocate, free, grow, attach, detach, with the engine's own messages), the
 * NC metadata block nc_meta that anchors the NC tables in the segment, and
 * the segment-wide overflow flag that makes every loader stop. The engine's
 * per-process context is nc_context (nc_context.h).
 */
#ifndef OX_HTMEM_H
#define OX_HTMEM_H

#include <cstddef>
#include <cstdint>

#include "nc_context.h"
#include "zef_shm.h"

struct zef_ht_table;

/* In the shared segment, registered as the header's NC metadata pointer;
 * a shared-memory format, layout fixed. */
struct nc_meta {
    zef_ht_table *desc_table;   /* table descriptors by table name; 0 until built */
    zef_ht_table *col_table;    /* column records by column name; 0 until built */
    unsigned char overflow;     /* 1: the segment or a loader's output is exhausted */
    unsigned char building;     /* 1 from creation until htmem_build_done */
    unsigned char pad[2];
    int32_t stability;          /* default stability period, seconds */
};

static_assert(offsetof(nc_meta, col_table) == 8, "nc_meta layout");
static_assert(offsetof(nc_meta, overflow) == 16, "nc_meta layout");
static_assert(offsetof(nc_meta, building) == 17, "nc_meta layout");
static_assert(offsetof(nc_meta, stability) == 20, "nc_meta layout");
static_assert(sizeof(nc_meta) == 24, "nc_meta layout");
/* The segment layer raises the flag of a damaged segment at this offset itself. */
static_assert(offsetof(nc_meta, overflow) == ZEF_SHM_NC_OVERFLOW_OFFSET, "nc_meta layout");

int htmem_lock(const char *shm_name, char type);
int htmem_unlock(const char *shm_name);
int htmem_relock(const char *shm_name, char type);
/* The three calls above for a zef_shm_lock_guard (they log their own failures). */
extern const zef_shm_lock_calls htmem_lock_calls;
/* Sizes that do not fit a signed 32-bit value count as a full segment. */
void *htmem_alloc(int64_t size);
/* Needs the write lock. On failure the caller's lock is left as it was. */
int htmem_free(const char *shm_name, void *block);
/* Needs the write lock; new_size must be larger than old_len. */
void *htmem_realloc(nc_context *ctx, void *block, int64_t old_len, int64_t new_size);
/*
 * Attaches or creates the segment and finds or creates nc_meta:
 *   1  a new NC area, marked as being built: the caller now HOLDS THE WRITE
 *      LOCK, builds the area, calls htmem_build_done and then unlocks; a
 *      build that fails raises the overflow flag (and also calls
 *      htmem_build_done). The NC cache build must call htmem_build_done:
 *      an area still marked when the next process takes the write lock was
 *      left by a builder that died, and that process raises the overflow
 *      flag (NC_MSG_SHM_BUILD_ABANDONED), so that the whole fleet stops and
 *      the next start builds a fresh segment;
 *   0  an existing area (no lock held);
 *  -1  failure (no lock held, not attached); also for a broken NC metadata
 *      pointer in the segment header.
 */
int htmem_attach(nc_context *ctx, uint64_t size);
/* Clears the mark of an area being built (the builder, under the write
 * lock): 1, or 0 (invalid arguments) when no NC area is attached. */
int htmem_build_done(nc_context *ctx);
int htmem_detach(nc_context *ctx, const char *shm_name, int flag);
char *nccopy(char *dest, const char *src, size_t n);

int nc_shm_overflow(nc_context *ctx, unsigned char *flag);
int nc_shm_set_overflow(nc_context *ctx, int value);

#endif
