/*
 * The alarm area of the shared segment: its metadata block, the data block
 * of fixed-size state records (reached by offset, so the block may move when
 * it grows), the state-key hash, storing a state, and growing the data block
 * up to QOB_ALM_SHM_MAX_SIZE. Every function runs under the segment's write
 * lock, which its caller holds.
 */
#include <cstdlib>
#include <cstring>
#include <new>

#include "al_row_reader.h"
#include "alarms.h"
#include "htmem.h"
#include "lc_context.h"
#include "ld_comm.h"
#include "log.h"
#include "oom_guard.h"
#include "zef_ht.h"
#include "zef_shm.h"
#include "log_tags.h"

/* Buckets of the state-key hash: chains stay short up to the 126k states a 50-MB block holds. */
static const int32_t AL_HASH_BUCKETS = 65536;

/* Offsets are 32-bit: the block never grows past this. */
static const int64_t AL_BLOCK_LIMIT_CAP = 2047LL * 1048576;

// Joins the decimal id and the instance key with a colon: 12 and "cpu" give "12:cpu", and a null
// key gives "12:", the same as an empty one. The id holds no colon, so the first colon ends it and
// two different pairs cannot share a key, even when the instance key contains colons.
std::string al_state_key(int32_t alarm_id, const char *instance_key)
{
    std::string key = std::to_string(alarm_id);
    key += ':';
    key += instance_key ? instance_key : "";
    return key;
}

int al_shm_init(al_shm_meta *meta)
{
    meta->hash = zef_ht_create(AL_HASH_BUCKETS);
    if (!meta->hash) {
        LOG_MSG(LOG_ERROR, TAG_AL, "AL_MSG_ERROR_SHM_OVERFLOW", AL_HASH_BUCKETS);
        return AL_AREA_EXHAUSTED;
    }
    char *block = static_cast<char *>(htmem_alloc(AL_DATA_BLOCK_SIZE));
    if (!block) {
        LOG_MSG(LOG_ERROR, TAG_AL, "AL_MSG_ERROR_SHM_OVERFLOW", AL_DATA_BLOCK_SIZE);
        return AL_AREA_EXHAUSTED;
    }
    meta->block = block;
    // Records start at offset 2, so offset 0 names none: a null result from the hash becomes
    // offset 0 in al_find_state, and al_state_at refuses it.
    meta->cursor = block + 2;
    meta->end = block + AL_DATA_BLOCK_SIZE;
    return AL_AREA_DONE;
}

// The caller owns the result and releases it with tidy_alarm_state_rec; out of memory comes back
// as null, not as an exception.
alarm_state_heap *init_alarm_state_rec()
{
    alarm_state_heap *s = new (std::nothrow) alarm_state_heap;
    if (!s) {
        LOG_MSG(LOG_ERROR, TAG_AL, "AL_MSG_ALLOC_FAILED");
        return nullptr;
    }
    std::memset(&s->rec, 0, sizeof s->rec);
    return s;
}

void log_alarm_state_rec(const alarm_state_heap *s)
{
    if (!s || log_get_log_level() > LOG_DEBUG)
        return;
    LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_RECORD_INFO_6", s->rec.alarm_id, log_quote(s->rec.key),
            log_quote(s->rec.object_name), s->rec.ruleset_id, s->rec.sequence,
            static_cast<long long>(s->rec.state_time));
    if (s->has_history)
        LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_REC_PRED_DEF", static_cast<int>(s->history.size()));
    else
        LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_REC_PRED_NOTDEF");
}

// Takes the address of the caller's pointer so that it can be cleared; a second call then deletes
// null, which does nothing.
void tidy_alarm_state_rec(alarm_state_heap **s)
{
    if (!s)
        return;
    delete *s;
    *s = nullptr;
}

/* QOB_ALM_SHM_MAX_SIZE in bytes (leading decimal digits, MB), at most 2047 MB. */
static int64_t block_limit()
{
    const char *env = std::getenv("QOB_ALM_SHM_MAX_SIZE");
    int64_t mb = 0;
    // Parsing stops at the first character that is not a digit: "64MB" gives 64, while "-5" or "
    // 64" gives 0 and so the default. The bound on mb keeps the result at 999999 or less, so the
    // multiplication to bytes cannot overflow.
    if (env)
        for (const char *p = env; *p >= '0' && *p <= '9' && mb < 100000; p++)
            mb = mb * 10 + (*p - '0');
    if (mb > 0) {
        LOG_MSG(LOG_DEBUG, TAG_AL, "AL_RESIZE_ENV", static_cast<long long>(mb));
    } else {
        mb = 50;
        LOG_MSG(LOG_DEBUG, TAG_AL, "AL_RESIZE_DEFAULT", static_cast<long long>(mb));
    }
    int64_t bytes = mb * 1048576;
    return bytes > AL_BLOCK_LIMIT_CAP ? AL_BLOCK_LIMIT_CAP : bytes;
}

// Grows the block by half, cut to the limit: with the default 50 MB, a 40 MB block becomes 50 MB
// rather than 60, and the next call is refused. On failure meta keeps its old values.
int al_resize_data_block(al_shm_meta *meta)
{
    int64_t size = meta->end - meta->block;
    int64_t limit = block_limit();
    if (size >= limit) {
        LOG_MSG(LOG_FATAL, TAG_AL, "AL_MSG_INVALID_SHM_SIZE", static_cast<long long>(size * 3 / 2),
                static_cast<long long>(limit));
        return AL_AREA_EXHAUSTED;
    }
    int64_t grown = size * 3 / 2;
    if (grown > limit)
        grown = limit;
    // The fill level is taken as a distance before the reallocation, because the old cursor means
    // nothing once the block has moved.
    int64_t used = meta->cursor - meta->block;
    char *block = static_cast<char *>(zef_shm_realloc(meta->block, static_cast<uint64_t>(grown),
                                                      static_cast<uint64_t>(size)));
    if (!block) {
        LOG_MSG(LOG_ERROR, TAG_AL, "AL_MSG_SHM_REALLOC_FAILED", static_cast<long long>(grown),
                static_cast<long long>(size));
        return AL_AREA_EXHAUSTED;
    }
    // The three pointers change together. The hash needs no update, since it holds offsets from
    // the block's start.
    meta->block = block;
    meta->cursor = block + used;
    meta->end = block + grown;
    LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_SHM_RESIZE", static_cast<long long>(size),
            static_cast<long long>(grown));
    return AL_AREA_DONE;
}

// Accepts an offset only if the whole record lies below the cursor, so the unwritten tail is
// refused. The returned pointer holds only until the data block next grows.
char *al_state_at(al_shm_meta *meta, int32_t offset)
{
    if (!meta || offset < 2 || meta->block + offset + AL_STATE_REC_SIZE > meta->cursor)
        return nullptr;
    return meta->block + offset;
}

char *al_find_state(al_shm_meta *meta, const std::string &key)
{
    // The hash value is the offset itself stored in a pointer, not an address to follow.
    void *found = zef_ht_find(meta->hash, key.data(), static_cast<int32_t>(key.size()));
    return al_state_at(meta, static_cast<int32_t>(reinterpret_cast<intptr_t>(found)));
}

/* A new history block of size bytes holding entries (newest first), or none. */
static char *new_history_block(int32_t size, const std::vector<alarm_history_rec> &entries)
{
    char *block = static_cast<char *>(htmem_alloc(size));
    if (!block) {
        LOG_MSG(LOG_ERROR, TAG_AL, "AL_MSG_ERROR_SHM_OVERFLOW", size);
        return nullptr;
    }
    size_t n = entries.size();
    alarm_pred_history head{};
    head.header_end = block + AL_HIST_HEADER;
    // Entries sit packed against the block's end, newest at the lowest address, which leaves the
    // free room between header_end and newest. The size passed in must cover the header and all
    // entries; it is not checked here.
    head.last_byte = block + size - 1;
    head.count = static_cast<int32_t>(n);
    head.newest = n ? block + size - AL_HIST_ENTRY * static_cast<int64_t>(n) : nullptr;
    if (n)
        std::memcpy(head.newest, entries.data(), n * AL_HIST_ENTRY);
    std::memcpy(block, &head, sizeof head);
    return block;
}

char *al_new_history_block(int32_t size, const std::vector<alarm_history_rec> &entries)
{
    return new_history_block(size, entries);
}

// Does everything that can fail before the record is written, so a failed store leaves the cursor
// where it was and adds no state.
static int store_state_shm_unguarded(const alarm_state_heap *s, al_shm_meta *meta)
{
    if (!s || !meta || !meta->hash || !meta->block)
        return AL_STORE_ERROR;
    /* The key first: a record is copied only when it will be reachable. */
    std::string key = al_state_key(s->rec.alarm_id, s->rec.key);
    if (al_find_state(meta, key))
        return AL_STORE_KEY_EXISTS;
    LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_SHM_ADD_HT", log_quote(key.c_str()));
    // Room is made before the offset is computed and the cursor used, since growing replaces both
    // block and cursor.
    if (meta->cursor + AL_STATE_REC_SIZE > meta->end && al_resize_data_block(meta) != AL_AREA_DONE)
        return AL_STORE_EXHAUSTED;
    alarm_state_rec rec = s->rec;
    // The stored record gets a history block of its own or none, not the pointer the source record
    // carries.
    rec.history = nullptr;
    if (s->has_history) {
        /* A block holds at most AL_HIST_MAX_ENTRIES: the newest are kept. */
        std::vector<alarm_history_rec> entries = s->history;
        if (entries.size() > static_cast<size_t>(AL_HIST_MAX_ENTRIES)) {
            LOG_MSG(LOG_WARNING, TAG_AL, "AL_MSG_HIST_TRUNCATED", rec.alarm_id, log_quote(rec.key),
                    static_cast<int>(entries.size() - AL_HIST_MAX_ENTRIES));
            // Entries are newest first, so shortening the list drops the oldest.
            entries.resize(AL_HIST_MAX_ENTRIES);
        }
        // Room for three times the present entries: 4 entries ask for 12 plus the header, then the
        // size is held between AL_HIST_MIN and AL_HIST_MAX.
        int64_t want = AL_HIST_ENTRY * 3 * static_cast<int64_t>(entries.size()) + AL_HIST_HEADER;
        int32_t size = entries.empty() ? AL_HIST_MIN
                       : static_cast<int32_t>(want < AL_HIST_MIN ? AL_HIST_MIN
                                              : want > AL_HIST_MAX ? AL_HIST_MAX : want);
        rec.history = new_history_block(size, entries);
        if (!rec.history)
            return AL_STORE_EXHAUSTED;
    }
    // Fits 32 bits because block_limit stops at 2047 MB, just under 2^31 bytes.
    int32_t offset = static_cast<int32_t>(meta->cursor - meta->block);
    int r = zef_ht_enter(meta->hash, key.data(), static_cast<int32_t>(key.size()),
                         reinterpret_cast<void *>(static_cast<intptr_t>(offset)), EH_UNIQUE);
    if (r != 1) {
        // No stored record refers to the history block yet, so it has to be released here.
        if (rec.history)
            zef_shm_free(rec.history);
        if (r == 0) {
            LOG_MSG(LOG_ERROR, TAG_NC, "GEN_MSG_HASHTABLE_ADD_FAILED", log_quote(key.c_str()));
            return AL_STORE_ERROR;
        }
        return AL_STORE_EXHAUSTED;
    }
    al_store_rec(meta->cursor, rec);
    // Until the cursor moves past the record, al_state_at refuses its offset although the hash
    // already has the key.
    meta->cursor += AL_STATE_REC_SIZE;
    return AL_STORED;
}

int store_state_shm(const alarm_state_heap *s, al_shm_meta *meta)
{
    return oom_guard(TAG_AL, static_cast<int>(AL_STORE_ERROR), [&] { return store_state_shm_unguarded(s, meta); });
}

static int al_state_init_unguarded(map_handle *h, int datasource_id)
{
    const char *name = al_shm_name(h);
    if (!name || !h->ctx->lc || !h->ctx->lc->alarm_by_object) {
        LOG_MSG(LOG_ERROR, TAG_AL, "GEN_MSG_INVALID_FUNC_ARGS");
        return 0;
    }
    nc_context *nc = h->ctx->nc;
    // The lock comes before the look for an existing area; otherwise two loaders starting together
    // could both find none and each build one.
    if (htmem_lock(name, 'W') != 1) {
        LOG_MSG(LOG_ERROR, TAG_AL, "NC_MSG_SHM_CANNOT_LOCK");
        return 0;
    }
    int ok = 1;
    void *existing = zef_shm_get_al_metaptr();
    if (existing) {
        nc->al_metaptr = existing;
        LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_NOT_LAST_LOADER", "Use existing shared memory data");
    } else {
        al_shm_meta *meta = static_cast<al_shm_meta *>(htmem_alloc(sizeof(al_shm_meta)));
        if (!meta) {
            nc_shm_set_overflow(nc, 1);
            LOG_MSG(LOG_ERROR, TAG_AL, "NC_MSG_SHM_ALLOC_FAILED", static_cast<long long>(sizeof(al_shm_meta)));
            ok = 0;
        } else {
            std::memset(meta, 0, sizeof *meta);
            // The area is built completely before its address is published in the segment.
            int r = al_shm_init(meta);
            if (r != AL_AREA_DONE) {
                LOG_MSG(LOG_ERROR, TAG_AL, "AL_MSG_SHM_CANNOT_ATTACH", r);
                nc_shm_set_overflow(nc, 1);
                ok = 0;
            } else if (zef_shm_set_al_metaptr(meta) != 1) {
                LOG_MSG(LOG_ERROR, TAG_AL, "NC_MSG_SHM_SET_FAILED");
                ok = 0;
            } else {
                nc->al_metaptr = meta;
            }
        }
    }
    if (ok) {
        // Runs for an adopted area as well as a new one, because each loader brings in its own
        // datasource's states.
        int r = al_shm_load_data(h, datasource_id);
        if (r != AL_AREA_DONE) {
            LOG_MSG(LOG_ERROR, TAG_AL, "AL_MSG_ERR_LOAD_DATA", r);
            // Only exhaustion raises the shared overflow flag, which makes map_get_input refuse
            // further files; other load failures just fail this call.
            if (r == AL_AREA_EXHAUSTED)
                nc_shm_set_overflow(nc, 1);
            ok = 0;
        }
    }
    // Reached after failures too, so the lock is given back; a failed unlock turns a success into
    // 0.
    if (htmem_unlock(name) != 1) {
        LOG_MSG(LOG_ERROR, TAG_AL, "NC_MSG_SHM_CANNOT_UNLOCK");
        ok = 0;
    }
    return ok;
}

int al_state_init(map_handle *h, int datasource_id)
{
    return oom_guard(TAG_AL, 0, [&] { return al_state_init_unguarded(h, datasource_id); });
}
