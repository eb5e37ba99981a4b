/*
 * htmem: the NC engine's wrappers over the shared segment, the creation or
 * lookup of the NC metadata block, and the overflow flag.
 *
 * The overflow flag is one byte read and written without the lock by every
 * process; it is accessed atomically so that a raise is never lost or torn.
 * The building mark is set by the creator of the area and cleared when its
 * build ends, both under the write lock, so a later process that takes the
 * lock and still finds it set knows that the builder died mid-way.
 */
#include "htmem.h"

#include <climits>
#include <cstring>

#include "log.h"
#include "oom_guard.h"
#include "zef_shm.h"

/* The log tag of every message of the NC engine. */
const char *const MOD = "NC";

namespace {

void invalid_args() { LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS"); }

} // namespace

int htmem_lock(const char *shm_name, char type)
{
    if (!shm_name) {
        invalid_args();
        return 0;
    }
    if (zef_shm_lock(shm_name, type) != 1) {
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_SHM_CANNOT_LOCK");
        return 0;
    }
    return 1;
}

int htmem_unlock(const char *shm_name)
{
    if (!shm_name) {
        invalid_args();
        return 0;
    }
    if (zef_shm_unlock(shm_name) != 1) {
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_SHM_CANNOT_UNLOCK");
        return 0;
    }
    return 1;
}

int htmem_relock(const char *shm_name, char type)
{
    if (!shm_name) {
        invalid_args();
        return 0;
    }
    if (zef_shm_relock(shm_name, type) != 1) {
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_SHM_CANNOT_LOCK");
        return 0;
    }
    return 1;
}

const zef_shm_lock_calls htmem_lock_calls = {htmem_lock, htmem_relock, htmem_unlock, nullptr};

void *htmem_alloc(int64_t size)
{
    void *p = size > 0 && size <= INT32_MAX ? zef_shm_alloc(static_cast<uint64_t>(size)) : nullptr;
    if (!p)
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_SHM_ALLOC_FAILED", static_cast<long long>(size));
    return p;
}

int htmem_free(const char *shm_name, void *block)
{
    if (!shm_name) {
        invalid_args();
        return 0;
    }
    if (zef_shm_free(block) != 1) {
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_SHM_FREE_FAILED");
        return 0;
    }
    return 1;
}

void *htmem_realloc(nc_context *ctx, void *block, int64_t old_len, int64_t new_size)
{
    if (!ctx || !block || old_len <= 0 || new_size <= 0 || new_size <= old_len) {
        invalid_args();
        return nullptr;
    }
    if (new_size > INT32_MAX) {
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_SHM_ALLOC_FAILED", static_cast<long long>(new_size));
        return nullptr;
    }
    void *p = zef_shm_realloc(block, static_cast<uint64_t>(new_size), static_cast<uint64_t>(old_len));
    if (!p)
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_SHM_ALLOC_FAILED", static_cast<long long>(new_size));
    return p;
}

namespace {

int htmem_attach_unguarded(nc_context *ctx, uint64_t size)
{
    if (!ctx || !ctx->shm_name || size == 0) {
        invalid_args();
        return -1;
    }
    ctx->meta = nullptr;
    const char *name = ctx->shm_name;
    if (!zef_shm_attach(name, size)) {
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_SHM_CANNOT_ATTACH");
        return -1;
    }
    nc_meta *created = nullptr;
    nc_meta *meta = nullptr;
    int result = -1;
    if (!htmem_lock(name, 'W')) {
        zef_shm_detach(name, 0);
        return -1;
    }
    void *found = nullptr;
    if (!zef_shm_read_metaptr(&found)) {
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_SHM_CANNOT_ATTACH");
    } else if ((meta = static_cast<nc_meta *>(found))) {
        result = 0;
        if (__atomic_load_n(&meta->building, __ATOMIC_SEQ_CST)) {
            /* Its builder died holding the lock: the area is not to be
             * trusted, and the fleet stops so that a fresh one is built. */
            LOG_MSG(LOG_ERROR, MOD, "NC_MSG_SHM_BUILD_ABANDONED");
            __atomic_store_n(&meta->overflow, static_cast<unsigned char>(1), __ATOMIC_SEQ_CST);
        }
    } else if ((created = static_cast<nc_meta *>(htmem_alloc(sizeof(nc_meta))))) {
        std::memset(created, 0, sizeof *created);
        created->building = 1;
        if (zef_shm_set_metaptr(created)) {
            meta = created;
            result = 1;
        } else {
            LOG_MSG(LOG_ERROR, MOD, "NC_MSG_SHM_SET_FAILED");
        }
    }
    if (result == 1) {
        /* The write lock stays held until the caller has built the area,
         * so that no other process ever finds it empty. */
        ctx->meta = meta;
        return 1;
    }
    if (result == 0 && htmem_unlock(name)) {
        ctx->meta = meta;
        return 0;
    }
    if (created)
        zef_shm_free(created);
    zef_shm_unlock(name);
    zef_shm_detach(name, 0);
    return -1;
}

} // namespace

/* The segment layer names its segments in std::strings: short of memory the attach fails. */
int htmem_attach(nc_context *ctx, uint64_t size)
{
    return oom_guard(MOD, -1, [&] { return htmem_attach_unguarded(ctx, size); });
}

int htmem_build_done(nc_context *ctx)
{
    if (!ctx || !ctx->meta) {
        invalid_args();
        return 0;
    }
    __atomic_store_n(&ctx->meta->building, static_cast<unsigned char>(0), __ATOMIC_SEQ_CST);
    return 1;
}

namespace {

int htmem_detach_unguarded(nc_context *ctx, const char *shm_name, int flag)
{
    if (!shm_name) {
        invalid_args();
        return 0;
    }
    /* A write lock stays held into zef_shm_detach, which releases it only once
     * the segment is removed or left: a loader starting in between would
     * attach after the last loader saved its alarm states. A read lock is
     * given back first (the detach refuses it). */
    const char *locked_name = ctx && ctx->shm_name ? ctx->shm_name : shm_name;
    const int lock = zef_shm_islocked();
    if (lock != 'W' && lock != 'w' && zef_shm_unlock(locked_name) != 1) {
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_SHM_CANNOT_UNLOCK");
        return 0;
    }
    if (zef_shm_detach(shm_name, flag) != 1) {
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_SHM_CANNOT_DETACH");
        return 0;
    }
    if (ctx)
        ctx->meta = nullptr;   /* the block is no longer mapped here */
    return 1;
}

} // namespace

int htmem_detach(nc_context *ctx, const char *shm_name, int flag)
{
    return oom_guard(MOD, 0, [&] { return htmem_detach_unguarded(ctx, shm_name, flag); });
}

char *nccopy(char *dest, const char *src, size_t n)
{
    std::memcpy(dest, src, n);
    dest[n] = '\0';
    return dest;
}

int nc_shm_overflow(nc_context *ctx, unsigned char *flag)
{
    if (!ctx || !flag) {
        invalid_args();
        return 0;
    }
    *flag = ctx->meta ? __atomic_load_n(&ctx->meta->overflow, __ATOMIC_SEQ_CST) : 0;
    return 1;
}

int nc_shm_set_overflow(nc_context *ctx, int value)
{
    if (!ctx || !ctx->meta || value < 0 || value > 1) {
        invalid_args();
        return 0;
    }
    __atomic_store_n(&ctx->meta->overflow, static_cast<unsigned char>(value), __ATOMIC_SEQ_CST);
    return 1;
}
