/*
 * The record cache on its own, with a fake clock and recording callbacks:
 * the size settings, LRU order and eviction, the age flush that stops at the
 * first young row, write-now merges, and what happens to a row whose write
 * or merge fails (kept, never dropped; the record fails).
 */
#include "record_cache.h"
#include "rc_test_support.h"

#include <vector>

namespace {

// Time as the cache sees it: make() puts fake_clock into the cache, so a test sets the age of a
// row by assignment instead of sleeping.
time_t fake_now = 0;
time_t fake_clock() { return fake_now; }

std::vector<std::string> writes;   /* keys in write order */
// What record_write answers: 1 is a written row, any other value a failed write that leaves the
// row untouched.
int write_answer = 1;

// Notes the key before it looks at the answer, so writes lists attempts, failed ones included.
// After a success the row goes back to the pool here, unless keep is set; then the caller still
// needs it and has to return it.
int record_write(map_handle *, const char *key, row_object *row, char keep)
{
    writes.push_back(key);
    if (write_answer != 1)
        return write_answer;
    // Set in both cases: with keep, put() reads this flag to learn that the row has to go back to
    // the pool.
    row->release_flag = 1;
    if (!keep)
        mbm_release_block(row_objects, row->pool_block);
    return 1;
}

bool merge_fails = false;
// Merges in name only: the cached row survives unchanged and the incoming one is marked as no
// longer needed. A null answer reports a failed merge and leaves the incoming row's flag alone.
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
        write_answer = 1;
        merge_fails = false;
        fake_now = 1000;
    }
    void TearDown() override
    {
        // Has to come before the pools go, because the tidy writes the remaining rows and
        // record_write returns them to row_objects. A test that tidies the cache itself sets the
        // pointer to null, so that this does not happen twice.
        if (cache)
            rc_tidy(nullptr, cache);
        mbm_tidy(row_objects);
        mbm_tidy(data_cols);
        row_objects = data_cols = nullptr;
    }
    // The settings travel through the environment, so both must be set before rc_init reads them.
    // The answer is null when the size allows no cache.
    record_cache *make(const char *size, const char *maxtime)
    {
        env.set("QOB_LOADER_CACHE_SIZE", size);
        env.set("QOB_LOADER_CACHE_MAXTIME", maxtime);
        cache = rc_init("SID", 7, record_write, record_update, nullptr, nullptr);
        if (cache)
            cache->clock = fake_clock;
        return cache;
    }
    /* Inserts a row of key at time t; the insert's answer. */
    int put(const char *key, time_t t, char write_now = 0, row_object **written = nullptr)
    {
        fake_now = t;
        row_object *row = rct::pool_row("t", key, "/in/f1");
        // Zero means that the row is in use. If the flag is still 0 after the insert, the cache
        // holds the row and it must not be released.
        row->release_flag = 0;
        row_object *w = nullptr;
        int rc = rc_insert(nullptr, cache, row, key, write_now, &w);
        if (written)
            *written = w;
        // A row merged into a cached one comes back with flag 1 and is returned here, as the real
        // caller would do.
        if (row->release_flag == 1 && row != w)
            mbm_release_block(row_objects, row->pool_block);
        // A write-now merge hands out the cached row, so one put can return two blocks. The
        // pointer passed on through written may then belong to a released block; tests may only
        // compare it with null.
        if (w && w != row && w->release_flag == 1)
            mbm_release_block(row_objects, w->pool_block);
        return rc;
    }
    // The keys from the next row to evict to the most recently used one. Slots are linked by
    // index, and a negative index ends the list.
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
    // Not a plain clamp: 120000 becomes 80000, while 90000 and 100000 are kept. An age that is
    // unset or no number becomes -1, but a given -3 or 0 is stored as it is. A size that is unset,
    // malformed, zero, negative or too large for an int gives no cache.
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
        // The free list of a new cache starts at slot 0 and ends with -1 in the last slot.
        EXPECT_EQ(cache->free_head, 0);
        EXPECT_EQ(cache->slots[r.want_size - 1].next_free, -1);
        rc_tidy(nullptr, cache);
        cache = nullptr;
    }
}

TEST_F(RecordCache, TheLeastRecentlyUsedRowIsEvictedAndAMergeMovesItsRowToTheEnd)
{
    ASSERT_NE(make("1", "100"), nullptr);
    put("A", 1000);
    put("B", 1001);
    EXPECT_EQ(writes, (std::vector<std::string>{"A"}));
    EXPECT_EQ(lru(), (std::vector<std::string>{"B"}));
    EXPECT_EQ(cache->file.evicted, 1u);
    rc_tidy(nullptr, cache);
    cache = nullptr;

    writes.clear();
    ASSERT_NE(make("3", "100"), nullptr);
    put("A", 1000);
    put("B", 1000);
    put("C", 1000);
    // The second A merges and moves its row from the front to the end: A, B, C becomes B, C, A. So
    // D, which finds no free slot, pushes out B and not A.
    put("A", 1000);
    EXPECT_EQ(lru(), (std::vector<std::string>{"B", "C", "A"}));
    EXPECT_EQ(cache->file.merges, 1u);
    put("D", 1000);
    EXPECT_EQ(writes, (std::vector<std::string>{"B"}));
    EXPECT_EQ(lru(), (std::vector<std::string>{"C", "A", "D"}));
    // Each put is one call: four inserts (A, B, C, D) and one merge.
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
    // Now B is 11 s old and A 16 s, both beyond the limit of 10, so the walk from the head takes
    // both.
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
    // Mode 3 writes nothing and keeps the rows. Mode 2, further down, writes them all whatever
    // their age; mode 1 is the age flush.
    rc_flush(nullptr, cache, 3);
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(lru().size(), 2u);

    row_object *written = nullptr;
    uint64_t before = cache->file.written;
    // A is merged, written and taken out of the cache in one call; B stays behind.
    EXPECT_EQ(put("A", 1001, 1, &written), 1);
    EXPECT_EQ(writes, (std::vector<std::string>{"A"}));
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
    write_answer = 0;
    put("B", 1001);   /* A is evicted and its write fails */
    // One slot, two rows: B in the slot and A in the list of failed rows.
    EXPECT_EQ(rc_row_count(cache), 2) << "the failed row is not dropped with its slot";
    ASSERT_EQ(cache->failed.size(), 1u);
    EXPECT_STREQ(row_text(&cache->failed[0]->row_key), "A");
    EXPECT_EQ(cache->failed[0]->release_flag, 0) << "a failed row stays out of the pool";

    write_answer = 1;
    writes.clear();
    EXPECT_EQ(rc_tidy(nullptr, cache), 1);
    cache = nullptr;
    EXPECT_EQ(writes, (std::vector<std::string>{"A", "B"})) << "the failed row goes first";
    // Holds only if A, B and their blocks all went through a successful record_write without keep.
    EXPECT_EQ(row_objects->in_use_list, nullptr) << "every row is back in the pool";
}

TEST_F(RecordCache, AFailedMergeFailsTheRecordAndReleasesTheIncomingRow)
{
    ASSERT_NE(make("2", "100"), nullptr);
    put("A", 1000);
    merge_fails = true;
    fake_now = 1001;
    // Calls rc_insert directly, because put() would release the row and its flag could no longer
    // be checked.
    row_object *row = rct::pool_row("t", "A", "/in/f2");
    row->release_flag = 0;
    row_object *written = nullptr;
    EXPECT_EQ(rc_insert(nullptr, cache, row, "A", 0, &written), 0);
    EXPECT_EQ(row->release_flag, 1) << "the caller returns it to the pool";
    EXPECT_EQ(written, nullptr);
    mbm_release_block(row_objects, row->pool_block);
    // The failed merge costs the new record only; the row cached before stays where it was.
    EXPECT_EQ(lru(), (std::vector<std::string>{"A"}));
}

}  // namespace
