/*
 * The predicate history of a shared state: one block per state, a 32-byte
 * header and 12-byte entries packed at the end of the block, newest first.
 * Recording a period, cleaning entries older than the validity window,
 * doubling the block up to 2048 bytes and the ordered insert. Under the
 * segment's write lock.
 */
#include <cstring>
#include <new>

#include "al_row_reader.h"
#include "alarms.h"
#include "htmem.h"
#include "log.h"
#include "oom_guard.h"
#include "zef_shm.h"
#include "log_tags.h"

// Keeps a state's past periods in a block of shared memory and edits them by copying the entries
// into a vector, changing that and writing it back. An update goes straight to the ordered insert
// while the gap between header and newest entry has room. When the gap is too small it cleans,
// then tries to grow, then inserts, and at the largest size an old entry may give way. Growing
// moves the block, so a state record loaded before it must be loaded again.
char *al_new_history_block(int32_t size, const std::vector<alarm_history_rec> &entries);

// Returns a copy, so a changed header takes effect only once it is copied back, as put_entries
// does last. The header points into its own block; a block copied byte for byte to another place
// would still point at the old one.
static alarm_pred_history head_of(const char *block)
{
    alarm_pred_history h;
    std::memcpy(&h, block, sizeof h);
    return h;
}

static int32_t block_size(const alarm_pred_history &h, const char *block)
{
    // last_byte is the address of the final byte itself, hence the + 1.
    return static_cast<int32_t>(h.last_byte - block + 1);
}

std::vector<alarm_history_rec> al_history_entries(const char *history)
{
    std::vector<alarm_history_rec> out;
    if (!history)
        return out;
    alarm_pred_history h = head_of(history);
    if (!h.newest || h.count <= 0)
        return out;
    out.resize(static_cast<size_t>(h.count));
    std::memcpy(out.data(), h.newest, static_cast<size_t>(h.count) * AL_HIST_ENTRY);
    return out;
}

/* Rewrites the block's entries (newest first) at its end. */
static void put_entries(char *block, const std::vector<alarm_history_rec> &entries)
{
    alarm_pred_history h = head_of(block);
    int32_t size = block_size(h, block);
    size_t n = entries.size();
    h.count = static_cast<int32_t>(n);
    // The entries end flush with the block: 3 entries in 256 bytes start at 256 - 36 = 220. The
    // fit is not checked here, so the caller must have made room.
    h.newest = n ? block + size - AL_HIST_ENTRY * static_cast<int64_t>(n) : nullptr;
    if (n)
        std::memcpy(h.newest, entries.data(), n * AL_HIST_ENTRY);
    std::memcpy(block, &h, sizeof h);
}

int al_clean_pred_history(char *state, int32_t validity)
{
    alarm_state_rec rec = al_load_rec(state);
    if (!rec.history)
        return 1;
    int64_t now = al_now();
    std::vector<alarm_history_rec> entries = al_history_entries(rec.history);
    /* From the oldest: the first entry still inside the window keeps itself and all newer. */
    size_t kept = entries.size();
    // With now 1000, validity 300 and starts 900, 800, 600, the last gives 900 and goes, 800 gives
    // 1100 and ends the loop, so kept is 2. The sum is made in 64 bits so that a large validity
    // cannot overflow.
    for (size_t i = entries.size(); i-- > 0;) {
        if (static_cast<int64_t>(entries[i].start) + validity >= now)
            break;
        kept = i;
    }
    entries.resize(kept);
    put_entries(rec.history, entries);
    return 1;
}

int al_resize_pred_history(char *state)
{
    alarm_state_rec rec = al_load_rec(state);
    alarm_pred_history h = head_of(rec.history);
    int32_t size = block_size(h, rec.history);
    int32_t n = h.count;
    // Integer division: growth is skipped only when the block is at least three times its need. In
    // 256 bytes, 4 entries need 80 and 256 / 80 = 3 keeps the size; 5 need 92 and 256 / 92 = 2
    // doubles it.
    if (size / (AL_HIST_ENTRY * n + AL_HIST_HEADER) > 2)
        return AL_HIST_UPDATED;
    int32_t grown = size * 2;
    LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_SHM_RESIZE", static_cast<long long>(size),
            static_cast<long long>(grown));
    if (grown > AL_HIST_MAX) {
        LOG_MSG(LOG_WARNING, TAG_AL, "AL_MSG_SHM_FULL", rec.alarm_id, log_quote(rec.key));
        return AL_HIST_AT_MAX;
    }
    std::vector<alarm_history_rec> entries;
    try {
        entries = al_history_entries(rec.history);
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_ERROR, TAG_AL, "AL_MSG_ALLOC_FAILED");
        return AL_HIST_ERROR;
    }
    char *block = al_new_history_block(grown, entries);
    if (!block) {
        LOG_MSG(LOG_ERROR, TAG_AL, "AL_MSG_SHM_REALLOC_FAILED", static_cast<long long>(grown),
                static_cast<long long>(size));
        // Without a larger block the history is given up. The cleared pointer is stored as well,
        // or the state would go on pointing at freed memory.
        zef_shm_free(rec.history);
        rec.history = nullptr;
        al_store_rec(state, rec);
        return AL_HIST_EXHAUSTED;
    }
    zef_shm_free(rec.history);
    rec.history = block;
    al_store_rec(state, rec);
    return AL_HIST_UPDATED;
}

static int al_insert_history_record_unguarded(int32_t start, int32_t end, int32_t sequence, char *history,
                             int overwrite)
{
    std::vector<alarm_history_rec> entries = al_history_entries(history);
    alarm_history_rec e{start, end, sequence};
    /* The place: just newer than the first entry (from the newest) that ends by e's start. */
    size_t pos = 0;
    // For entries 300-400 and 100-200, a new 200-300 passes the first (400 > 200) and stops at the
    // second (200 is not > 200), so it goes between them.
    while (pos < entries.size() && entries[pos].end > start)
        pos++;
    // A repeated period ends after its own start, so the loop has already stepped over it and it
    // is found at pos - 1.
    if (pos > 0 && entries[pos - 1].start == start && entries[pos - 1].end == end) {
        LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_DUP_PERIODS", start, end);
        return 0;
    }
    if (pos < entries.size() && entries[pos].start == start && entries[pos].end == end) {
        LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_DUP_PERIODS", start, end);
        return 0;
    }
    if (overwrite) {
        /* The block is at its largest: the oldest entry makes room. */
        LOG_MSG(LOG_WARNING, TAG_AL, "AL_LOSS_PRED_HIST", start, end);
        // A period older than all those held is itself the one to lose, and the block stays as it
        // was. Otherwise pos is still a valid place after the pop.
        if (pos >= entries.size())
            return 0;
        entries.pop_back();
    }
    entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(pos), e);
    put_entries(history, entries);
    return 0;
}

int al_insert_history_record(int32_t start, int32_t end, int32_t sequence, char *history,
                             int overwrite)
{
    return oom_guard(TAG_AL, static_cast<int>(AL_HIST_ERROR), [&] { return al_insert_history_record_unguarded(start, end, sequence, history, overwrite); });
}

static int al_update_predicate_result_unguarded(int32_t start, int32_t end, char *state, const alarm_def_rec *r)
{
    LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_HIST_PERIOD", static_cast<long long>(start), static_cast<long long>(end));
    if (end <= 0) {
        LOG_MSG(LOG_WARNING, TAG_AL, "AL_MSG_NO_END_TIME");
        return AL_HIST_NOT_KEPT;
    }
    if (start <= 0 || start >= end) {
        LOG_MSG(LOG_ERROR, TAG_AL, "AL_ERR_TIME_PERIODS", static_cast<long long>(start), static_cast<long long>(end));
        return AL_HIST_ERROR;
    }
    if (r->stability == 0)
        return AL_HIST_NOT_KEPT;
    alarm_state_rec rec = al_load_rec(state);
    if (!rec.history) {
        rec.history = al_new_history_block(AL_HIST_MIN, {});
        if (!rec.history)
            return AL_HIST_EXHAUSTED;
        al_store_rec(state, rec);
    }
    alarm_pred_history h = head_of(rec.history);
    // An empty block has no newest entry to measure the gap from, and a first entry needs no
    // ordering.
    if (!h.newest || h.count <= 0) {
        put_entries(rec.history, {alarm_history_rec{start, end, r->sequence}});
        return AL_HIST_UPDATED;
    }
    if (h.newest - h.header_end >= AL_HIST_ENTRY)
        return al_insert_history_record(start, end, r->sequence, rec.history, 0);
    al_clean_pred_history(state, r->validity);
    int g = al_resize_pred_history(state);
    // The resize may have freed the block this copy points at, so the record is read again before
    // its history is used.
    rec = al_load_rec(state);
    if (g == AL_HIST_UPDATED)
        return al_insert_history_record(start, end, r->sequence, rec.history, 0);
    if (g == AL_HIST_AT_MAX)
        return al_insert_history_record(start, end, r->sequence, rec.history, 1);
    LOG_MSG(LOG_ERROR, TAG_AL, "AL_ERROR_SHM", g);
    return g;
}

int al_update_predicate_result(int32_t start, int32_t end, char *state, const alarm_def_rec *r)
{
    return oom_guard(TAG_AL, static_cast<int>(AL_HIST_ERROR), [&] { return al_update_predicate_result_unguarded(start, end, state, r); });
}
