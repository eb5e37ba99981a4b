/*
 * The record cache proper: creation from the loader settings, insert and
 * merge, the LRU and free lists threaded through the slot array, eviction,
 * the age and full flushes, teardown and the statistics lines. What a row
 * is and how it is written or merged is the callbacks' business
 * (cache_callbacks.cpp); the dump file is cache_dump.cpp's.
 */
#include "record_cache.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "eh_table.h"
#include "log.h"
#include "oom_guard.h"
#include "row_object.h"
#include "zef_test_hook.h"

// Holds rows in a fixed array of slots and merges rows that arrive under the same key, so that
// several inserts can become one write. Each slot is either on the free list or on the LRU list;
// the index maps a key to its slot. rc_insert merges, places or writes through a row, and evicts
// from the LRU head when no slot is free. Rows leave through remove_slot and the write callback,
// and those it does not write collect in failed until rc_tidy tries them again and dumps the rest.
// Nothing here locks, so calls on one cache must not overlap.
static const char *const MOD = "CACHE";
static const int SIZE_WARNING = 80000;
static const int SIZE_LIMIT = 100000;
static const int SIZE_RESET = 80000;

record_cache *row_cache = nullptr;

namespace {

time_t system_clock()
{
    return time(nullptr);
}

time_t now_of(const record_cache *c)
{
    return c->clock ? c->clock() : system_clock();
}

/* The whole text as a decimal int; false when it is not one. */
bool whole_int(const char *text, int *value)
{
    // strtol reports overflow only through errno, which therefore has to be 0 beforehand. "12x"
    // and an empty text are refused, while leading blanks are accepted because strtol skips them.
    // The INT_MIN and INT_MAX tests matter where long is wider than int.
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < INT_MIN || v > INT_MAX)
        return false;
    *value = static_cast<int>(v);
    return true;
}

double percent(uint64_t part, uint64_t whole)
{
    return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

void print_stats(const rc_stats &s, int level, bool file)
{
    const char *k1 = file ? "CACHE_FILE_STATS_PRT1" : "CACHE_TOTAL_STATS_PRT1";
    const char *k2 = file ? "CACHE_FILE_STATS_PRT2_2" : "CACHE_TOTAL_STATS_PRT2_2";
    const char *k3 = file ? "CACHE_FILE_STATS_PRT3_6" : "CACHE_TOTAL_STATS_PRT3_6";
    const char *k4 = file ? "CACHE_FILE_STATS_PRT4_2" : "CACHE_TOTAL_STATS_PRT4_2";
    double ev = 0, ag = 0, other_pct = 0;
    uint64_t other = 0;
    // With 10 rows written, 3 evicted and 2 aged, this gives 30 and 20 percent, leaving 5 rows and
    // 50 percent as other: full flushes and immediate writes. Without any writes all of these stay
    // 0. The comparison before the subtraction keeps the unsigned difference from wrapping.
    if (s.written > 0) {
        ev = percent(s.evicted, s.written);
        ag = percent(s.aged, s.written);
        uint64_t gone = s.aged + s.evicted;
        other = s.written > gone ? s.written - gone : 0;
        other_pct = 100.0 - ev - ag;
    }
    LOG_MSG(level, MOD, k1);
    LOG_MSG(level, MOD, k2, static_cast<unsigned long long>(s.calls),
            static_cast<unsigned long long>(s.written));
    LOG_MSG(level, MOD, k3, static_cast<unsigned long long>(s.written ? s.evicted : 0), ev,
            static_cast<unsigned long long>(s.written ? s.aged : 0), ag,
            static_cast<unsigned long long>(other), other_pct);
    LOG_MSG(level, MOD, k4, percent(s.merges, s.calls), percent(s.inserts, s.calls));
}

void count_call(record_cache *c)
{
    if (c->total.calls == UINT64_MAX) {
        LOG_MSG(LOG_ERROR, MOD, "CACHE_TOTAL_STATS_OVERFLOW");
        rc_print_total_stats(c, 0, 1);
    }
    if (c->file.calls == UINT64_MAX) {
        LOG_MSG(LOG_ERROR, MOD, "CACHE_FILE_STATS_OVERFLOW");
        rc_print_file_stats(c);
    }
    c->file.calls++;
    c->total.calls++;
    c->changed = true;   /* an insert or a merge: the journal is behind */
}

void count(uint64_t rc_stats::*field, record_cache *c)
{
    c->file.*field += 1;
    c->total.*field += 1;
}

// A neighbour of -1 means the slot is at that end of the list, so the head or tail moves instead
// of a neighbour's link. The slot must be on the list: for one that is not, both links are -1 and
// the whole list would be emptied.
void lru_unlink(record_cache *c, int i)
{
    cache_slot &s = c->slots[i];
    if (s.prev >= 0)
        c->slots[s.prev].next = s.next;
    else
        c->lru_head = s.next;
    if (s.next >= 0)
        c->slots[s.next].prev = s.prev;
    else
        c->lru_tail = s.prev;
    s.prev = s.next = -1;
}

void lru_append(record_cache *c, int i)
{
    cache_slot &s = c->slots[i];
    s.prev = c->lru_tail;
    s.next = -1;
    if (c->lru_tail >= 0)
        c->slots[c->lru_tail].next = i;
    else
        c->lru_head = i;
    c->lru_tail = i;
}

// The tail is the most recently used end. The insert time is left alone, so a merge saves a row
// from eviction for longer but does not make it younger.
void move_to_tail(record_cache *c, int i)
{
    if (c->lru_tail == i)
        return;
    lru_unlink(c, i);
    lru_append(c, i);
}

/*
 * Room on the failed list for `more` rows, made before any row leaves its
 * slot for a write: a row whose write then fails is always kept. False
 * (logged) when the list cannot grow; nothing has moved then.
 */
bool room_for_failed(record_cache *c, size_t more)
{
    size_t need = c->failed.size() + more;
    if (need <= c->failed.capacity())
        return true;
    try {
        c->failed.reserve(std::max(need, 2 * c->failed.capacity()));
        return true;
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
        return false;
    }
}

/* A row the write callback did not write stays in the cache's keeping (room made before). */
void keep_failed(record_cache *c, row_object *row)
{
    c->changed = true;
    c->failed.push_back(row);
}

int write_row(map_handle *h, record_cache *c, const char *key, row_object *row, char keep)
{
    zef_test_moment("cache_write");
    int ok = c->cb.write ? c->cb.write(h, key, row, keep) : 0;
    if (ok != 1)
        keep_failed(c, row);
    return ok;
}

/*
 * Frees the slot and writes its row (keep as for the write callback). The
 * slot leaves the index and the lists before the write: the key text is
 * the row's and goes with it when the row returns to its pool.
 */
row_object *free_slot(record_cache *c, int i)
{
    cache_slot &s = c->slots[i];
    row_object *row = s.row;
    c->changed = true;
    lru_unlink(c, i);
    eh_remove(c->index, s.key, s.key_len, EH_FREE_ENTRY);
    s.key = nullptr;
    s.key_len = 0;
    s.row = nullptr;
    s.insert_time = 0;
    s.next_free = c->free_head;
    c->free_head = i;
    return row;
}

/* A row the cache lets go of without writing it: back to its pool. */
void release_unwritten(row_object *row)
{
    row->release_flag = 1;
    if (row_objects && row->pool_block && !mbm_release_block(row_objects, row->pool_block))
        log_or_drop([&] {
            LOG_MSG(LOG_ERROR, MOD, "CACHE_ROW_RELEASE_FAIL", log_quote(row_text(&row->row_key)));
        });
}

/* The slot's row written (kept as failed when the write fails); 0 also when there is no room to keep it. */
int remove_slot(map_handle *h, record_cache *c, int i, char keep)
{
    if (!room_for_failed(c, 1))
        return 0;
    row_object *row = free_slot(c, i);
    if (row == nullptr)
        return 1;
    count(&rc_stats::written, c);
    return write_row(h, c, row_text(&row->row_key), row, keep);
}

/* 1 placed; 0 the index refused the key (the row is then the caller's). */
int place_row(map_handle *h, record_cache *c, row_object *row, const char *key, int32_t len)
{
    if (c->free_head < 0) {
        if (!room_for_failed(c, 1))
            return 0;
        LOG_MSG(LOG_DEBUG, MOD, "CACHE_FULL_FLUSH");
        count(&rc_stats::evicted, c);
        remove_slot(h, c, c->lru_head, 0);
    }
    int i = c->free_head;
    if (eh_enter(c->index, key, len, &c->slots[i], 0) != 1) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
        return 0;
    }
    cache_slot &s = c->slots[i];
    c->free_head = s.next_free;
    s.next_free = -1;
    s.key = key;
    s.key_len = len;
    s.row = row;
    s.insert_time = now_of(c);
    if (s.insert_time == 0)
        s.insert_time = 1;   /* 0 marks a free slot */
    lru_append(c, i);
    return 1;
}

/* A cache in the making, freed with rc_free unless it is handed out. */
struct cache_free {
    void operator()(record_cache *c) const { rc_free(c); }
};
using cache_owner = std::unique_ptr<record_cache, cache_free>;

record_cache *rc_init_unguarded(const char *name, int datasource_id, rc_write_fn write,
                                rc_update_fn update, rc_dump_fn dump, rc_restore_fn restore)
{
    const char *size_text = std::getenv("QOB_LOADER_CACHE_SIZE");
    int size = 0;
    if (size_text == nullptr) {
        LOG_MSG(LOG_INFO, MOD, "CACHE_RUNNING_IN_NOCACHE_MODE");
        return nullptr;
    }
    if (!whole_int(size_text, &size)) {
        LOG_MSG(LOG_ERROR, MOD, "CACHE_INVALID_CACHE_SIZE", log_quote(size_text));
        LOG_MSG(LOG_INFO, MOD, "CACHE_RUNNING_IN_NOCACHE_MODE");
        return nullptr;
    }
    if (size <= 0) {
        LOG_MSG(LOG_INFO, MOD, "CACHE_RUNNING_IN_NOCACHE_MODE");
        return nullptr;
    }
    if (size > SIZE_LIMIT) {
        LOG_MSG(LOG_ERROR, MOD, "CACHE_SIZE_ERROR_1", size);
        LOG_MSG(LOG_ERROR, MOD, "CACHE_SIZE_RESET", SIZE_RESET);
        size = SIZE_RESET;
    } else if (size > SIZE_WARNING) {
        LOG_MSG(LOG_WARNING, MOD, "CACHE_SIZE_WARNING_1", size);
    }
    int maxtime = -1;
    const char *age_text = std::getenv("QOB_LOADER_CACHE_MAXTIME");
    if (age_text == nullptr) {
        LOG_MSG(LOG_WARNING, MOD, "CACHE_NO_CACHE_MAXTIME");
    } else if (!whole_int(age_text, &maxtime)) {
        LOG_MSG(LOG_WARNING, MOD, "CACHE_INVALID_CACHE_MAXTIME", log_quote(age_text));
        maxtime = -1;
    }
    LOG_MSG(LOG_INFO, MOD, "CACHE_RUNNING_IN_CACHE_MODE_2", size, maxtime);

    cache_owner c(new record_cache());
    c->name = name ? name : "";
    c->failed.reserve(16);
    c->index = eh_create(size);
    c->slots =
        static_cast<cache_slot *>(std::calloc(static_cast<size_t>(size), sizeof(cache_slot)));
    if (c->index == nullptr || c->slots == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
        return nullptr;
    }
    c->datasource_id = datasource_id;
    c->size = size;
    c->maxtime = maxtime;
    c->cb = rc_callbacks{write, update, dump, restore};
    c->lru_head = c->lru_tail = -1;
    for (int i = 0; i < size; i++)
        c->slots[i] = cache_slot{nullptr, 0, nullptr, 0, -1, -1, i + 1 < size ? i + 1 : -1};
    c->free_head = 0;
    return c.release();
}

} // namespace

record_cache *rc_init(const char *name, int datasource_id, rc_write_fn write, rc_update_fn update,
                      rc_dump_fn dump, rc_restore_fn restore)
{
    return oom_guard(MOD, static_cast<record_cache *>(nullptr), [&] {
        return rc_init_unguarded(name, datasource_id, write, update, dump, restore);
    });
}

int rc_insert(map_handle *h, record_cache *c, row_object *row, const char *key, char write_now,
              row_object **written)
{
    if (c == nullptr || row == nullptr || key == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    /* A row written now may fail its write: there must be room to keep it before anything moves. */
    if (write_now && !room_for_failed(c, 1)) {
        row->release_flag = 1;
        return 0;
    }
    count_call(c);
    int32_t len = static_cast<int32_t>(std::strlen(key));
    cache_slot *slot = static_cast<cache_slot *>(eh_find(c->index, key, len));
    if (slot != nullptr) {
        int i = static_cast<int>(slot - c->slots);
        count(&rc_stats::merges, c);
        row_object *merged = c->cb.update ? c->cb.update(key, slot->row, row) : nullptr;
        log_or_drop([&] { LOG_MSG(LOG_DEBUG, MOD, "CACHE_UPDATE_1", log_quote(key)); });
        if (merged == nullptr) {
            /* Columns already moved belong to the cached row (their holder): the rest goes back. */
            row->release_flag = 1;
            return 0;
        }
        if (!write_now) {
            move_to_tail(c, i);
            return 1;
        }
        row_object *cached = slot->row;
        remove_slot(h, c, i, 1);
        log_or_drop([&] { LOG_MSG(LOG_DEBUG, MOD, "CACHE_FLUSH_IMMEDIATE_1", log_quote(key)); });
        if (written)
            *written = cached;
        return 1;
    }
    if (!write_now) {
        count(&rc_stats::inserts, c);
        log_or_drop([&] { LOG_MSG(LOG_DEBUG, MOD, "CACHE_INSERT_1", log_quote(key)); });
        if (place_row(h, c, row, key, len) != 1) {
            row->release_flag = 1;
            return 0;
        }
        return 1;
    }
    write_row(h, c, key, row, 1);
    log_or_drop([&] { LOG_MSG(LOG_DEBUG, MOD, "CACHE_FLUSH_IMMEDIATE_1", log_quote(key)); });
    count(&rc_stats::inserts, c);
    count(&rc_stats::written, c);
    if (written)
        *written = row;
    return 1;
}

int rc_flush(map_handle *h, record_cache *c, int mode)
{
    if (c == nullptr)
        return 1;
    if (mode == 1) {
        LOG_MSG(LOG_DEBUG, MOD, "CACHE_FLUSH_PERIODIC");
        time_t now = now_of(c);
        /* Short of room to keep a failed row the rest stay cached for a later flush. */
        while (c->lru_head >= 0 && now - c->slots[c->lru_head].insert_time > c->maxtime &&
               room_for_failed(c, 1)) {
            count(&rc_stats::aged, c);
            remove_slot(h, c, c->lru_head, 0);
        }
    } else if (mode == 2) {
        LOG_MSG(LOG_DEBUG, MOD, "CACHE_FLUSH_FULL");
        while (c->lru_head >= 0 && room_for_failed(c, 1))
            remove_slot(h, c, c->lru_head, 0);
    }
    return 1;
}

int rc_write_all(map_handle *h, record_cache *c)
{
    if (c == nullptr)
        return 1;
    /* Rows whose earlier write failed go first, as they came; room to keep every row again first. */
    std::vector<row_object *> retry;
    try {
        retry.reserve(c->failed.size() + static_cast<size_t>(rc_row_count(c)));
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
        return 0;
    }
    retry.swap(c->failed);
    bool wrote = c->lru_head >= 0 || !retry.empty();
    if (wrote)
        LOG_MSG(LOG_INFO, MOD, "CACHE_TIDY_FLUSH");
    for (row_object *row : retry)
        write_row(h, c, row_text(&row->row_key), row, 0);
    while (c->lru_head >= 0)
        remove_slot(h, c, c->lru_head, 0);
    if (wrote)
        LOG_MSG(LOG_INFO, MOD, "CACHE_TIDY_FLUSH_COMPLETE");
    return c->failed.empty() ? 1 : 0;
}

record_cache *rc_carrier(const char *name, int datasource_id)
{
    return oom_guard(MOD, static_cast<record_cache *>(nullptr), [&] {
        cache_owner c(new record_cache());
        c->name = name ? name : "";
        c->datasource_id = datasource_id;
        c->lru_head = c->lru_tail = c->free_head = -1;
        return c.release();
    });
}

void rc_free(record_cache *c)
{
    if (c == nullptr)
        return;
    if (c->index)
        eh_free(c->index, 0);
    std::free(c->slots);
    if (row_cache == c)
        row_cache = nullptr;
    delete c;
}

int rc_tidy(map_handle *h, record_cache *c)
{
    if (c == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    int ok = 1;
    rc_write_all(h, c);
    /* What still could not be written (or not even tried, short of memory) is saved for the next start. */
    if (rc_row_count(c) > 0 && rc_dump(c) != 1)
        ok = 0;
    rc_print_total_stats(c, 0, 1);
    rc_free(c);
    return ok;
}

void rc_discard(record_cache *c)
{
    if (c == nullptr)
        return;
    while (c->lru_head >= 0)
        if (row_object *row = free_slot(c, c->lru_head))
            release_unwritten(row);
    for (row_object *row : c->failed)
        release_unwritten(row);
    c->failed.clear();
    c->parked.clear();
    c->changed = true;
}

int rc_park_failed(record_cache *c)
{
    if (c == nullptr || c->failed.empty())
        return 1;
    try {
        rc_parked park;
        char *bytes = nullptr;
        size_t len = 0;
        FILE *mem = open_memstream(&bytes, &len);
        if (mem == nullptr)
            throw std::bad_alloc();
        int ok = 1;
        for (row_object *row : c->failed)
            ok = ok && dump_object(row, mem) == 1;
        ok = std::fclose(mem) == 0 && ok;
        if (ok)
            park.bytes.assign(bytes, len);
        std::free(bytes);
        if (!ok)
            return 0;   /* logged by dump_object; the rows stay failed */
        park.rows = static_cast<int>(c->failed.size());
        c->parked.push_back(std::move(park));
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
        return 0;
    }
    for (row_object *row : c->failed)
        release_unwritten(row);
    c->failed.clear();
    c->changed = true;
    return 1;
}

int rc_print_file_stats(record_cache *c)
{
    if (c == nullptr)
        return 0;
    print_stats(c->file, LOG_INFO, true);
    c->file = rc_stats{};
    return 1;
}

// Unlike the file figures, which start over after each print, the totals are cleared only when
// reset is set.
int rc_print_total_stats(record_cache *c, char debug, char reset)
{
    if (c == nullptr)
        return 0;
    print_stats(c->total, debug ? LOG_DEBUG : LOG_INFO, false);
    if (reset)
        c->total = rc_stats{};
    return 1;
}

// Failed rows hold no slot any more, so they are counted apart from the LRU walk, and no row is
// counted twice. The walk takes time in proportion to the rows held.
int rc_row_count(const record_cache *c)
{
    if (c == nullptr)
        return 0;
    int n = static_cast<int>(c->failed.size());
    for (int i = c->lru_head; i >= 0; i = c->slots[i].next)
        n++;
    return n;
}
