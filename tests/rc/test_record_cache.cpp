/*
 * The record cache on its own, with a fake clock and recording callbacks:
 * the size settings, LRU order and eviction, the age flush that stops at the
 * first young row, write-now merges, and what happens to a row whose write
 * or merge fails (kept, never dropped; the record fails).
 */
#include "record_cache.h"
#include "rc_test_support.h"

#include <functional>
#include <set>
#include <vector>

#include "alloc_fault.h"
#include "log_capture.h"

namespace {

time_t fake_now = 0;
time_t fake_clock() { return fake_now; }

// An attempt is listed here even when the writer answers with a failure, while the list below
// takes successes alone. Comparing the two tells a row that was tried from one that went out.
std::vector<std::string> writes;   /* keys in write order */
std::vector<std::string> written;  /* keys whose write went through */
int write_answer = 1;

int record_write(map_handle *, const char *key, row_object *row, char keep)
{
    oxt::alloc_fault_hold hold; /* the loader's writer, not the cache's own allocations */
    writes.push_back(key);
    // A failing write returns before the release flag is touched, so the row still belongs to the
    // cache, which has to hold on to it.
    if (write_answer != 1)
        return write_answer;
    written.push_back(key);
    row->release_flag = 1;
    // With keep set the block stays out of the pool and whoever asked for the row returns it.
    // Without it the row goes back here, so it must not be used after the call.
    if (!keep)
        mbm_release_block(row_objects, row->pool_block);
    return 1;
}

bool merge_fails = false;
// Stands in for the merge: the cached row survives and the incoming one is given up through its
// release flag, with no values combined. On failure it returns null and leaves the incoming row's
// flag alone, so a flag found set afterwards was set by the cache.
row_object *record_update(const char *, row_object *cached, row_object *incoming)
{
    if (merge_fails)
        return nullptr;
    incoming->release_flag = 1;
    return cached;
}

class RecordCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        row_objects = mbm_init(4, map_create_row_object, map_clear_row_object, map_free_row_object);
        data_cols = mbm_init(16, map_create_data_col, map_clear_data_col, map_free_data_col);
        writes.clear();
        written.clear();
        write_answer = 1;
        merge_fails = false;
        fake_now = 1000;
    }
    void TearDown() override
    {
        // The tidy writes the rows still held and the writer releases them into the row pool, so
        // it has to run before the pools are torn down. Tests that tidy by themselves set the
        // pointer to null to avoid a second tidy here.
        if (cache)
            rc_tidy(nullptr, cache);
        mbm_tidy(row_objects);
        mbm_tidy(data_cols);
        row_objects = data_cols = nullptr;
    }
    // The settings go into the environment first because rc_init takes size and age from there.
    // The pointer is overwritten, so a cache made earlier in the same test must be tidied before
    // the next call.
    record_cache *make(const char *size, const char *maxtime)
    {
        env.set("QOB_LOADER_CACHE_SIZE", size);
        env.set("QOB_LOADER_CACHE_MAXTIME", maxtime);
        cache = rc_init("SID", 7, record_write, record_update, nullptr, nullptr);
        // The clock can be replaced only once the cache exists. With refused settings rc_init
        // gives null, and the caller gets that null to check.
        if (cache)
            cache->clock = fake_clock;
        return cache;
    }
    /* Inserts a row of key at time t; the insert's answer. */
    int put(const char *key, time_t t, char write_now = 0, row_object **written = nullptr)
    {
        fake_now = t;
        row_object *row = rct::pool_row("t", key, "/in/f1");
        // Cleared so that a 1 found after the insert was put there by the insert or its callbacks.
        row->release_flag = 0;
        row_object *w = nullptr;
        int rc = rc_insert(nullptr, cache, row, key, write_now, &w);
        if (written)
            *written = w;
        // The incoming row and the written row can be two blocks. In a write-now merge the
        // incoming one is given up by the merge and the cached one comes back through w after its
        // write, so each is checked and returned on its own.
        if (row->release_flag == 1 && row != w)
            mbm_release_block(row_objects, row->pool_block);
        if (w && w != row && w->release_flag == 1)
            mbm_release_block(row_objects, w->pool_block);
        return rc;
    }
    // Walks the next links from lru_head until a negative index. The first key is the least
    // recently used one, the next to be evicted; the last is the most recent.
    std::vector<std::string> lru() const
    {
        std::vector<std::string> keys;
        for (int i = cache->lru_head; i >= 0; i = cache->slots[i].next)
            keys.push_back(cache->slots[i].key);
        return keys;
    }
    rct::EnvGuard env;
    record_cache *cache = nullptr;
};

TEST_F(RecordCache, SettingsGiveTheSizeAndAgeOrNoCache)
{
    struct row {
        const char *size, *maxtime;
        int want_size, want_maxtime;   /* size 0: no cache */
    };
    // A size with trailing letters, of zero, below zero or too large for an int gives no cache.
    // Too large a size is not cut to the limit: 100000 is taken as it stands, but 120000 becomes
    // 80000. An age that is unset or not a number becomes -1, while 0 and -3 are kept as given.
    const row rows[] = {
        {nullptr, "10", 0, 0},     {"12x", "10", 0, 0},     {"0", "10", 0, 0},
        {"-5", "10", 0, 0},        {"99999999999", nullptr, 0, 0},
        {"120000", "10", 80000, 10}, {"90000", "10", 90000, 10}, {"100000", "-3", 100000, -3},
        {"5", nullptr, 5, -1},     {"5", "ten", 5, -1},     {"1", "0", 1, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.size ? r.size : "(unset)") + " / " + (r.maxtime ? r.maxtime : "(unset)"));
        make(r.size, r.maxtime);
        if (r.want_size == 0) {
            EXPECT_EQ(cache, nullptr);
            continue;
        }
        ASSERT_NE(cache, nullptr);
        EXPECT_EQ(cache->size, r.want_size);
        EXPECT_EQ(cache->maxtime, r.want_maxtime);
        // A new cache has all its slots on the free list, starting at slot 0 and ending with -1 in
        // the last slot. For size 5 the end is slot 4; for size 1, slot 0 is both head and end.
        EXPECT_EQ(cache->free_head, 0);
        EXPECT_EQ(cache->slots[r.want_size - 1].next_free, -1);
        rc_tidy(nullptr, cache);
        cache = nullptr;
    }
}

TEST_F(RecordCache, TheLeastRecentlyUsedRowIsEvictedAndAMergeMovesItsRowToTheEnd)
{
    // With a single slot, B can enter only by pushing A out, so one write and one eviction are
    // expected.
    ASSERT_NE(make("1", "100"), nullptr);
    put("A", 1000);
    put("B", 1001);
    EXPECT_EQ(writes, (std::vector<std::string>{"A"}));
    EXPECT_EQ(lru(), (std::vector<std::string>{"B"}));
    EXPECT_EQ(cache->file.evicted, 1u);
    rc_tidy(nullptr, cache);
    cache = nullptr;

    // The tidy above has just written B, so the list is emptied before the second half counts its
    // own writes.
    writes.clear();
    ASSERT_NE(make("3", "100"), nullptr);
    put("A", 1000);
    put("B", 1000);
    put("C", 1000);
    // A is cached already, so this put merges and moves A to the end: A, B, C becomes B, C, A. D
    // then finds the three slots full and evicts B, not A, although A was inserted first.
    put("A", 1000);
    EXPECT_EQ(lru(), (std::vector<std::string>{"B", "C", "A"}));
    EXPECT_EQ(cache->file.merges, 1u);
    put("D", 1000);
    EXPECT_EQ(writes, (std::vector<std::string>{"B"}));
    EXPECT_EQ(lru(), (std::vector<std::string>{"C", "A", "D"}));
    // The five puts split into four inserts (A, B, C, D) and one merge (the second A). A merge
    // counts as a call but not as an insert.
    EXPECT_EQ(cache->file.calls, 5u);
    EXPECT_EQ(cache->file.inserts, 4u);
}

TEST_F(RecordCache, TheAgeFlushStopsAtTheFirstRowThatIsNotOldEnough)
{
    ASSERT_NE(make("10", "10"), nullptr);
    put("A", 0 + 1000);
    put("B", 5 + 1000);
    put("A", 8 + 1000);   /* merged: order B, A; A keeps its insert time */
    fake_now = 12 + 1000;
    rc_flush(nullptr, cache, 1);
    EXPECT_TRUE(writes.empty()) << "B at the head is 7 s old, although A is 12 s old";
    // Now B is 11 s old and A 16 s, both past the limit of 10 s, so the flush gets through the
    // whole list in LRU order and leaves it empty.
    fake_now = 16 + 1000;
    rc_flush(nullptr, cache, 1);
    EXPECT_EQ(writes, (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(cache->file.aged, 2u);
    EXPECT_EQ(cache->lru_head, -1);
}

TEST_F(RecordCache, FlushModesAndAWriteNowMerge)
{
    ASSERT_NE(make("4", "100"), nullptr);
    put("A", 1000);
    put("B", 1000);
    // Mode 3 writes nothing and leaves both rows cached. Mode 2, further down, writes B although
    // it is about 1 s old against a limit of 100 s, so it does not look at the age.
    rc_flush(nullptr, cache, 3);
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(lru().size(), 2u);

    row_object *written = nullptr;
    uint64_t before = cache->file.written;
    // The key is cached, so the incoming row is merged and the merged row is written at once. It
    // then leaves the LRU list, which is why only B is left there.
    EXPECT_EQ(put("A", 1001, 1, &written), 1);
    EXPECT_EQ(writes, (std::vector<std::string>{"A"}));
    // Compared with null and nothing more: put() has already handed the block back to the pool, so
    // the row behind the pointer must not be read.
    EXPECT_NE(written, nullptr);
    EXPECT_EQ(cache->file.written, before + 1);
    EXPECT_EQ(lru(), (std::vector<std::string>{"B"}));
    EXPECT_EQ(cache->free_head >= 0, true);

    rc_flush(nullptr, cache, 2);
    EXPECT_EQ(writes, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(cache->lru_head, -1);
}

TEST_F(RecordCache, ARowWhoseWriteFailsIsKeptAndWrittenAtTidy)
{
    ASSERT_NE(make("1", "100"), nullptr);
    put("A", 1000);
    // Set after A is cached, so the first write to fail is the one that the eviction makes.
    write_answer = 0;
    put("B", 1001);   /* A is evicted and its write fails */
    // The count takes in both places a row can be held: B in the one slot and A on the failed
    // list.
    EXPECT_EQ(rc_row_count(cache), 2) << "the failed row is not dropped with its slot";
    ASSERT_EQ(cache->failed.size(), 1u);
    EXPECT_STREQ(row_text(&cache->failed[0]->row_key), "A");
    EXPECT_EQ(cache->failed[0]->release_flag, 0) << "a failed row stays out of the pool";

    write_answer = 1;
    // The failed attempt at A is in the list already. Without this the tidy's own order could not
    // be read from it.
    writes.clear();
    EXPECT_EQ(rc_tidy(nullptr, cache), 1);
    cache = nullptr;
    EXPECT_EQ(writes, (std::vector<std::string>{"A", "B"})) << "the failed row goes first";
    // The tidy's writes go through the fake writer, which puts a row back in the pool when it is
    // not asked to keep it. An empty in-use list therefore shows that neither A nor B was left
    // behind.
    EXPECT_EQ(row_objects->in_use_list, nullptr) << "every row is back in the pool";
}

TEST_F(RecordCache, AFailedMergeFailsTheRecordAndReleasesTheIncomingRow)
{
    ASSERT_NE(make("2", "100"), nullptr);
    put("A", 1000);
    merge_fails = true;
    fake_now = 1001;
    // Built by hand instead of through put(), which would return the row to the pool before its
    // release flag could be checked.
    row_object *row = rct::pool_row("t", "A", "/in/f2");
    row->release_flag = 0;
    row_object *written = nullptr;
    EXPECT_EQ(rc_insert(nullptr, cache, row, "A", 0, &written), 0);
    // The fake merge does not touch the flag when it fails, so this 1 comes from rc_insert itself.
    EXPECT_EQ(row->release_flag, 1) << "the caller returns it to the pool";
    EXPECT_EQ(written, nullptr);
    mbm_release_block(row_objects, row->pool_block);
    // The failed merge leaves the row that was cached before in its place.
    EXPECT_EQ(lru(), (std::vector<std::string>{"A"}));
}

/*
 * Short of memory, at every allocation of the call failed in turn: the call
 * answers rather than throws, and no row is lost or written twice. Each row
 * is cached, kept as failed, written once, or handed back to the caller
 * (release_flag); the tidy then writes what is held and the pool is whole.
 */
enum memory_call { INSERT, INSERT_NOW, WRITE_ALL, INIT };

// One call under test and the state it starts from. The setup runs with allocation failures held
// off, so the failures hit the call alone.
struct memory_case {
    const char *what;
    const char *size;
    std::vector<const char *> before; /* keys cached first, in this order */
    int failing_before;               /* of those, how many from the front failed their write */
    int answer;                       /* the writer's answer during the call */
    memory_call call;
    const char *key; /* of the incoming row */
};

TEST_F(RecordCache, NoRowIsLostOrWrittenTwiceAtEveryAllocation)
{
    oxt::log_capture::path(); /* DEBUG lines quote keys: their allocations count too */
    /* Keys too long for a short string: quoting them in a log line allocates. */
    const char *const kA = "cell-0001/row-key-A";
    const char *const kB = "cell-0001/row-key-B";
    const char *const kC = "cell-0001/row-key-C";
    // In the case that writes all, A fails its write during the setup and sits on the failed list,
    // while B and C fill the two slots. The writer then refuses all three, and they must still be
    // there for the tidy.
    const memory_case cases[] = {
        {"a new key", "3", {kA}, 0, 1, INSERT, kB},
        {"a merge", "3", {kA}, 0, 1, INSERT, kA},
        {"an eviction whose write fails", "1", {kA}, 0, 0, INSERT, kB},
        {"a write-now whose write fails", "2", {}, 0, 0, INSERT_NOW, kB},
        {"a write-now merge", "2", {kA, kB}, 0, 1, INSERT_NOW, kA},
        {"a write of all with a failed row", "2", {kA, kB, kC}, 1, 0, WRITE_ALL, nullptr},
        {"a new cache", "3", {}, 0, 1, INIT, nullptr},
    };
    for (const memory_case &c : cases) {
        SCOPED_TRACE(c.what);
        int answer = 0;
        row_object *row = nullptr;
        row_object *out = nullptr;
        unsigned long allocations = oxt::alloc_fault_each(
            [&] {
                {
                    // The hold ends with this block, before the call below, so allocations of the
                    // setup are neither counted nor failed.
                    oxt::alloc_fault_hold hold;
                    ASSERT_NE(make(c.size, "100"), nullptr);
                    for (size_t i = 0; i < c.before.size(); i++) {
                        write_answer = static_cast<int>(i) < c.failing_before ? 0 : 1;
                        // Rows meant to fail are put as write-now with a writer that answers 0,
                        // which sends them straight to the failed list. A plain put would just
                        // cache them.
                        put(c.before[i], 1000, static_cast<int>(i) < c.failing_before);
                    }
                    ASSERT_EQ(cache->failed.size(), static_cast<size_t>(c.failing_before));
                    written.clear();
                    write_answer = c.answer;
                    fake_now = 1001;
                    out = nullptr;
                    row = c.key ? rct::pool_row("t", c.key, "/in/f2") : nullptr;
                    if (row)
                        row->release_flag = 0;
                }
                switch (c.call) {
                case INSERT:
                case INSERT_NOW:
                    answer = rc_insert(nullptr, cache, row, c.key, c.call == INSERT_NOW, &out);
                    break;
                case WRITE_ALL: answer = rc_write_all(nullptr, cache); break;
                case INIT:
                    // The setup's cache holds no rows in this case, so it can be freed without a
                    // tidy before the new one is built. The new cache may be null when its
                    // allocation fails.
                    rc_free(cache);
                    cache = rc_init("SID", 7, record_write, record_update, nullptr, nullptr);
                    answer = cache ? 1 : 0;
                    break;
                }
            },
            [&](unsigned long n, bool failed) {
                oxt::alloc_fault_hold hold;
                // Where the writer itself answers 0, the call may fail without any allocation
                // failing, so those cases are left out of this check.
                if (answer != 1 && c.answer == 1) {
                    EXPECT_TRUE(failed) << "allocation " << n;
                }
                /* What the caller holds goes back to the pool, as the loader does. */
                if (row && row->release_flag == 1 && row != out)
                    mbm_release_block(row_objects, row->pool_block);
                // The line before skips the row when out points to it too, so a block known under
                // both names goes back once, from here.
                if (out && out->release_flag == 1)
                    mbm_release_block(row_objects, out->pool_block);
                // The writer works again from here, so the tidy can write both the cached rows and
                // those whose write failed during the call.
                write_answer = 1;
                if (cache) {
                    EXPECT_EQ(rc_tidy(nullptr, cache), 1) << "allocation " << n;
                }
                cache = nullptr;
                // A multiset keeps duplicates, so a key written twice counts 2; a plain set would
                // hide it.
                std::multiset<std::string> once(written.begin(), written.end());
                for (const std::string &k : once)
                    EXPECT_EQ(once.count(k), 1u)
                        << "allocation " << n << ": " << k << " written twice";
                // A row that is neither cached, kept as failed, written nor handed back would
                // still be on this list.
                EXPECT_EQ(row_objects->in_use_list, nullptr)
                    << "allocation " << n << ": a row out of the pool";
            });
        // Guards against a case that meets no allocation at all and so would prove nothing.
        EXPECT_GT(allocations, 0u);
    }
}

}  // namespace
