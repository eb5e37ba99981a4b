/*
 * Deferred-notification queues: per-key counters of rows on their way, the
 * notifications waiting behind them, and the list of keys whose count has
 * reached zero since the last flush.
 */
#include "lqm.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "eh_table.h"
#include "log.h"
#include "oom_guard.h"

// Holds back notifications for a key until the rows counted for that key have arrived.
// lqm_increment_count opens or raises a counter, lqm_add_item parks a notification behind it, and
// lqm_decrement_count lowers it. At zero the parked items go out at once in immediate mode, or
// wait on the ready list for lqm_flush. The table holds the counters and the ready list only
// borrows pointers to them. Nothing here takes a lock, so callers must serialize their use of a
// queue.
static const char *const MOD = "LQM";

// No function here assigns these. lqm_tidy does not reset them either, so a pointer kept here is
// stale once its queue is tidied.
lqm_queue *dataloaded_queue = nullptr;
lqm_queue *alarmevents_queue = nullptr;

namespace {

// Lives from the first increment of its key until it is dropped. A listed key may be counted up
// again before the flush, so listed does not imply a zero count.
struct lqm_counter {
    int count = 0;
    std::vector<void *> items;  /* FIFO: sent from the front */
    bool listed = false;        /* on the ready list */
    std::string key;            /* the whole key: the ready list and removal use it */
};

}  // namespace

struct lqm_queue {
    eh_table *counters = nullptr;         /* key -> lqm_counter */
    std::vector<lqm_counter *> ready;     /* keys that reached zero, in that order */
    lqm_callback callback = nullptr;
    int immediate = 0;
    // Raised when a counter enters the table and lowered in drop_counter, so lqm_key_count needs
    // no table walk.
    int keys = 0;
};

namespace {

// Leaves out the terminator: "ab" gives 2. This matches key.size() in drop_counter, so lookup and
// removal name the same bytes.
int32_t key_len(const char *key)
{
    return static_cast<int32_t>(std::strlen(key));
}

lqm_counter *find_counter(lqm_queue *q, const char *key)
{
    return static_cast<lqm_counter *>(eh_find(q->counters, key, key_len(key)));
}

void send_items(lqm_queue *q, lqm_counter *c, bool log_failures)
{
    for (void *item : c->items)
        if (q->callback(item) != 1 && log_failures)
            log_or_drop([&] {
                LOG_MSG(LOG_WARNING, MOD, "QUEUE_PROCESSING_FAIL", log_quote(c->key.c_str()));
            });
    c->items.clear();
}

/* Takes the counter out of the table and frees it; 0 when the table refused (FATAL). */
int drop_counter(lqm_queue *q, lqm_counter *c)
{
    // The removal reads the key stored inside the counter, so it has to come before the delete.
    int removed = eh_remove(q->counters, c->key.data(), static_cast<int32_t>(c->key.size()),
                            EH_FREE_ENTRY);
    q->keys--;
    delete c;
    if (removed != 1) {
        LOG_MSG(LOG_FATAL, MOD, "GEN_MSG_HASHTABLE_REMOVE");
        return 0;
    }
    return 1;
}

lqm_queue *lqm_init_unguarded(int size, lqm_callback cb)
{
    if (cb == nullptr) {
        LOG_MSG(LOG_FATAL, MOD, "GEN_MSG_PARAMETER_ERR");
        return nullptr;
    }
    lqm_queue *q = new (std::nothrow) lqm_queue;
    if (q == nullptr) {
        LOG_MSG(LOG_FATAL, MOD, "GEN_MSG_NO_MEMORY");
        return nullptr;
    }
    q->counters = eh_create(size > 0 ? size : 1);
    if (q->counters == nullptr) {
        LOG_MSG(LOG_FATAL, MOD, "GEN_MSG_HASHTABLE_CREATE_FAILED");
        delete q;
        return nullptr;
    }
    try {
        q->ready.reserve(static_cast<size_t>(size > 0 ? size : 1) / sizeof(void *) + 1);
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_FATAL, MOD, "GEN_MSG_NO_MEMORY");
        eh_free(q->counters, 0);
        delete q;
        return nullptr;
    }
    q->callback = cb;
    return q;
}

} // namespace

lqm_queue *lqm_init(int size, lqm_callback cb)
{
    return oom_guard(MOD, static_cast<lqm_queue *>(nullptr),
                     [&] { return lqm_init_unguarded(size, cb); });
}

void lqm_set_immediate(lqm_queue *q, int immediate)
{
    if (q)
        q->immediate = immediate;
}

char lqm_increment_count(lqm_queue *q, const char *key)
{
    if (q == nullptr || key == nullptr) {
        LOG_MSG(LOG_FATAL, MOD, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    try {
        lqm_counter *c = find_counter(q, key);
        if (c == nullptr) {
            /* Owned here until the table holds it. */
            std::unique_ptr<lqm_counter> made(new lqm_counter);
            made->key = key;
            if (eh_enter(q->counters, key, key_len(key), made.get(), EH_UNIQUE) != 1) {
                LOG_MSG(LOG_FATAL, MOD, "GEN_MSG_NO_MEMORY");
                return 0;
            }
            c = made.release();
            q->keys++;
        }
        c->count++;
        log_or_drop([&] {
            LOG_MSG(LOG_DEBUG, MOD, "QUEUE_COUNTER_INCREMENT_2", log_quote(key), c->count);
        });
        return 1;
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_FATAL, MOD, "GEN_MSG_NO_MEMORY");
        return 0;
    }
}

char lqm_decrement_count(lqm_queue *q, const char *key)
{
    if (q == nullptr || key == nullptr)
        return 0;
    lqm_counter *c = find_counter(q, key);
    if (c == nullptr)
        return 0;
    /*
     * A key whose items wait for the next flush goes on the ready list before
     * its count reaches zero: short of memory the count stays as it was, and
     * the items are never left behind a zero count that no flush would see.
     */
    if (c->count == 1 && !q->immediate && !c->listed && !c->items.empty()) {
        try {
            q->ready.push_back(c);
        } catch (const std::bad_alloc &) {
            LOG_MSG(LOG_FATAL, MOD, "GEN_MSG_NO_MEMORY");
            return 0;
        }
        c->listed = true;
    }
    c->count--;
    log_or_drop(
        [&] { LOG_MSG(LOG_DEBUG, MOD, "QUEUE_COUNTER_DECREMENT_2", log_quote(key), c->count); });
    if (c->count != 0)
        return 1;
    log_or_drop([&] { LOG_MSG(LOG_DEBUG, MOD, "QUEUE_FLUSH_1", log_quote(key)); });
    if (c->items.empty() && !c->listed) {
        log_or_drop([&] { LOG_MSG(LOG_DEBUG, MOD, "QUEUE_FLUSH_EMPTY_1", log_quote(key)); });
        return static_cast<char>(drop_counter(q, c));
    }
    if (q->immediate) {
        if (c->listed)
            return 1;   /* the next flush sends it and removes it from the list */
        send_items(q, c, true);
        return static_cast<char>(drop_counter(q, c));
    }
    return 1;
}

char lqm_add_item(lqm_queue *q, const char *key, void *notification)
{
    if (q == nullptr || key == nullptr || notification == nullptr) {
        LOG_MSG(LOG_FATAL, MOD, "GEN_MSG_PARAMETER_ERR");
        return LQM_REFUSED;
    }
    lqm_counter *c = find_counter(q, key);
    if (c == nullptr) {
        log_or_drop([&] { LOG_MSG(LOG_DEBUG, MOD, "QUEUE_FLUSH_IMMEDIATE_1", log_quote(key)); });
        if (q->callback(notification) == 1)
            return LQM_TAKEN;
        log_or_drop([&] { LOG_MSG(LOG_WARNING, MOD, "QUEUE_PROCESSING_FAIL", log_quote(key)); });
        return LQM_SEND_FAILED; /* the sender had it: it is freed */
    }
    log_or_drop([&] { LOG_MSG(LOG_DEBUG, MOD, "QUEUE_ADD_ITEM_2", log_quote(key), c->count); });
    try {
        c->items.push_back(notification);
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_FATAL, MOD, "UTIL_MSG_OUT_OF_MEMORY");
        return LQM_REFUSED;
    }
    return LQM_TAKEN;
}

int lqm_flush(lqm_queue *q)
{
    if (q == nullptr)
        return 1;
    std::vector<lqm_counter *> ready;
    ready.swap(q->ready);
    for (lqm_counter *c : ready) {
        c->listed = false;
        if (c->count > 0)
            continue;   /* counted again: its items wait for its rows */
        if (c->items.empty())
            log_or_drop(
                [&] { LOG_MSG(LOG_DEBUG, MOD, "QUEUE_FLUSH_EMPTY_1", log_quote(c->key.c_str())); });
        send_items(q, c, true);
        drop_counter(q, c);
    }
    return 1;
}

void lqm_take_waiting(lqm_queue *q, lqm_take_fn take, void *arg)
{
    if (q == nullptr || take == nullptr)
        return;
    eh_visit_cursor cursor;
    for (void *p = eh_visit(q->counters, &cursor); p; p = eh_visit_next(q->counters, &cursor)) {
        lqm_counter *c = static_cast<lqm_counter *>(p);
        if (c->count <= 0)
            continue;
        for (void *item : c->items)
            take(c->key.c_str(), item, arg);
        c->items.clear();
    }
}

int lqm_tidy(lqm_queue *q)
{
    if (q == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    // These pointers would dangle once the loop below deletes the counters.
    q->ready.clear();
    eh_visit_cursor cursor;
    for (void *p = eh_visit(q->counters, &cursor); p; p = eh_visit_next(q->counters, &cursor)) {
        lqm_counter *c = static_cast<lqm_counter *>(p);
        // Whatever still waits is sent whatever its count, and failures are not logged.
        send_items(q, c, false);
        delete c;
    }
    eh_free(q->counters, 0);
    delete q;
    return 1;
}

int lqm_key_count(const lqm_queue *q)
{
    return q ? q->keys : 0;
}
