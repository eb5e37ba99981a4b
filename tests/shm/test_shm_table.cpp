/* The hash table in the shared segment: versions of one key walked both
 * ways, insertion at a cursor, the enter flags, walks, a full segment, and
 * freeing everything back to the allocator. */
#include <gtest/gtest.h>

#include "shm_fixture.h"
#include "zef_ht.h"

using namespace shm_test;

namespace {

/* An attached segment of its own, write-locked, for one test. */
class ShmTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        guard_.reset(new segment_guard("table"));
        header_ = static_cast<zef_shm_header *>(zef_shm_attach(guard_->name(), size_));
        ASSERT_NE(header_, nullptr);
        ASSERT_EQ(zef_shm_lock(guard_->name(), 'W'), 1);
    }
    void TearDown() override { guard_.reset(); }

    // Reads the free-unit counter of block 0. Tests compare it before and after a call to show
    // whether the call took or returned memory.
    uint64_t free_units() { return get_block(&header_->control, 0)->free_units; }
    // Stores a small number in the data pointer, so a walk can be compared with plain numbers. Tag
    // 0 would be a null pointer, which the lookups also return for "not found", so entries start
    // at tag 1.
    static void *tag(long v) { return reinterpret_cast<void *>(v); }
    // Collects the data of every live version of the key, oldest place in the chain first. The
    // cursor carries the position from one call to the next, and null data ends the loop.
    static std::vector<long> walk_forward(zef_ht_table *t, const std::string &key)
    {
        std::vector<long> seen;
        zef_ht_entry *c = nullptr;
        for (void *d = zef_ht_find_first(t, key.data(), key.size(), &c); d;
             d = zef_ht_find_next(t, key.data(), key.size(), &c))
            seen.push_back(reinterpret_cast<long>(d));
        return seen;
    }
    static std::vector<long> walk_backward(zef_ht_table *t, const std::string &key)
    {
        std::vector<long> seen;
        zef_ht_entry *c = nullptr;
        for (void *d = zef_ht_find_last(t, key.data(), key.size(), &c); d;
             d = zef_ht_find_prev(t, key.data(), key.size(), &c))
            seen.push_back(reinterpret_cast<long>(d));
        return seen;
    }

    uint64_t size_ = 1 << 20;
    std::unique_ptr<segment_guard> guard_;
    zef_shm_header *header_ = nullptr;
};

TEST_F(ShmTable, VersionsOfOneKeyInEntryOrderBothWays)
{
    /* One bucket: the versions share their chain with other keys. */
    zef_ht_table *t = zef_ht_create(1);
    ASSERT_NE(t, nullptr);
    const std::string k = "element-7";
    // After the loop below, the single chain holds 90, 1, 91, 2, 92, 3, 93, so each step between
    // versions of k has to pass an entry of another key.
    ASSERT_EQ(zef_ht_enter(t, "other", 5, tag(90), 0), 1);
    for (long v : {1, 2, 3}) {
        ASSERT_EQ(zef_ht_enter(t, k.data(), k.size(), tag(v), 0), 1);
        ASSERT_EQ(zef_ht_enter(t, "other", 5, tag(90 + v), 0), 1);
    }
    EXPECT_EQ(walk_forward(t, k), (std::vector<long>{1, 2, 3}));
    EXPECT_EQ(walk_backward(t, k), (std::vector<long>{3, 2, 1}));
    // A plain find gives the first version in the chain, not the newest.
    EXPECT_EQ(zef_ht_find(t, k.data(), k.size()), tag(1));

    /* At the end the cursor stays on the last entry. */
    zef_ht_entry *c = nullptr;
    zef_ht_find_last(t, k.data(), k.size(), &c);
    zef_ht_entry *last = c;
    // The end is reported by the null result alone. Because the cursor is not cleared, a caller
    // can still insert next to the entry where the walk stopped.
    EXPECT_EQ(zef_ht_find_next(t, k.data(), k.size(), &c), nullptr);
    EXPECT_EQ(c, last);
    zef_ht_find_first(t, k.data(), k.size(), &c);
    zef_ht_entry *first = c;
    EXPECT_EQ(zef_ht_find_prev(t, k.data(), k.size(), &c), nullptr);
    EXPECT_EQ(c, first);

    /* Insert before the second version: first, new, second, third. */
    zef_ht_find_first(t, k.data(), k.size(), &c);
    // The cursor now stands on version 2, and insert_at places the new entry ahead of it.
    zef_ht_find_next(t, k.data(), k.size(), &c);
    ASSERT_EQ(zef_ht_insert_at(t, &c, k.data(), k.size(), tag(15)), 1);
    // A successful insert moves the cursor to the new entry.
    EXPECT_EQ(c->data, tag(15));
    EXPECT_EQ(walk_forward(t, k), (std::vector<long>{1, 15, 2, 3}));
    EXPECT_EQ(walk_backward(t, k), (std::vector<long>{3, 2, 15, 1}));

    /* Before the chain head, and after the last entry. */
    c = nullptr;
    // "other" was entered first, so its entry 90 is the chain head and 89 has to become the new
    // head.
    zef_ht_find_first(t, "other", 5, &c);
    ASSERT_EQ(zef_ht_insert_at(t, &c, "other", 5, tag(89)), 1);
    zef_ht_find_last(t, k.data(), k.size(), &c);
    ASSERT_EQ(zef_ht_insert_after(t, &c, k.data(), k.size(), tag(4)), 1);
    EXPECT_EQ(walk_forward(t, k), (std::vector<long>{1, 15, 2, 3, 4}));
    EXPECT_EQ(walk_backward(t, "other"), (std::vector<long>{93, 92, 91, 90, 89}));

    /* Removed versions are skipped both ways. */
    ASSERT_EQ(zef_ht_remove(t, k.data(), k.size(), 0), 1);
    // The remove took the first live version, 1, so the inserted 15 now leads.
    EXPECT_EQ(walk_forward(t, k), (std::vector<long>{15, 2, 3, 4}));
    EXPECT_EQ(walk_backward(t, k), (std::vector<long>{4, 3, 2, 15}));
}

// A refused insert returns 0, leaves the cursor where it was and takes no memory. This differs
// from the -1 of a full segment.
TEST_F(ShmTable, InsertAtRefusalsAllocateNothing)
{
    zef_ht_table *t = zef_ht_create(8);
    // Same bucket count and same key as t, so the key falls in the same bucket number of both
    // tables. Only the chain itself shows that in_other belongs elsewhere.
    zef_ht_table *other = zef_ht_create(8);
    ASSERT_TRUE(t && other);
    ASSERT_EQ(zef_ht_enter(t, "key-a", 5, tag(1), 0), 1);
    ASSERT_EQ(zef_ht_enter(other, "key-a", 5, tag(2), 0), 1);
    zef_ht_entry *in_t = nullptr, *in_other = nullptr, *none = nullptr;
    zef_ht_find_first(t, "key-a", 5, &in_t);
    zef_ht_find_first(other, "key-a", 5, &in_other);

    struct { const char *what; zef_ht_entry **cursor; const char *key; } cases[] = {
        {"no entry", &none, "key-a"},
        {"other key", &in_t, "key-b"},
        {"other table's chain", &in_other, "key-a"},
    };
    for (auto &c : cases) {
        uint64_t before = free_units();
        // Kept for comparison, since a successful insert would have moved the cursor.
        zef_ht_entry *kept = *c.cursor;
        EXPECT_EQ(zef_ht_insert_at(t, c.cursor, c.key, 5, tag(9)), 0) << c.what;
        EXPECT_EQ(zef_ht_insert_after(t, c.cursor, c.key, 5, tag(9)), 0) << c.what;
        EXPECT_EQ(free_units(), before) << c.what;
        EXPECT_EQ(*c.cursor, kept) << c.what;
    }
    EXPECT_EQ(walk_forward(t, "key-a"), std::vector<long>{1});
}

TEST_F(ShmTable, EnterFlags)
{
    zef_ht_table *t = zef_ht_create(4);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(zef_ht_enter(t, "k", 1, tag(1), EH_UNIQUE), 1);
    EXPECT_EQ(zef_ht_enter(t, "k", 1, tag(2), EH_UNIQUE), 0);
    // With both flags set, EH_UNIQUE decides: a live entry refuses the call and nothing is
    // replaced.
    EXPECT_EQ(zef_ht_enter(t, "k", 1, tag(3), EH_UNIQUE | EH_REPLACE), 0);
    // EH_REPLACE alone leaves 4 as the only live version of the key.
    EXPECT_EQ(zef_ht_enter(t, "k", 1, tag(4), EH_REPLACE), 1);
    EXPECT_EQ(walk_forward(t, "k"), std::vector<long>{4});

    /* A removed entry keeps its place and is reused by the next key of its
     * length, ahead of entries appended after it. */
    EXPECT_EQ(zef_ht_enter(t, "k", 1, tag(5), 0), 1);
    // Removes 4, the first version, and leaves its entry free in front of 5.
    ASSERT_EQ(zef_ht_remove(t, "k", 1, 0), 1);
    EXPECT_EQ(walk_forward(t, "k"), std::vector<long>{5});
    // Taken after the remove, so an unchanged count shows that entering 6 reused the entry of 4.
    // That is also why 6 comes before 5 in the walk.
    uint64_t before = free_units();
    EXPECT_EQ(zef_ht_enter(t, "k", 1, tag(6), EH_UNIQUE), 0);   /* 5 is live */
    EXPECT_EQ(zef_ht_enter(t, "k", 1, tag(6), 0), 1);
    EXPECT_EQ(free_units(), before);
    EXPECT_EQ(walk_forward(t, "k"), (std::vector<long>{6, 5}));

    // An absent key and a bucket count of zero are refused by return value, 0 and null.
    EXPECT_EQ(zef_ht_remove(t, "absent", 6, 0), 0);
    EXPECT_EQ(zef_ht_create(0), nullptr);
}

TEST_F(ShmTable, HashUsesTheConstantMixingTable)
{
    /* h = 2h + byte + hltab[h mod 64], from the last byte to the first. */
    EXPECT_EQ(zef_ht_hash("a", 1), 97u + 0x3100d2bfu);
    /* Last byte 2 gives 0x3100d2c1, whose index 1 picks the second value. */
    EXPECT_EQ(zef_ht_hash("a\x02", 2), 2 * 0x3100d2c1ull + 97 + 0x3118e3deull);
    // Last byte 3 gives 0x3100d2c2, and 0xc2 mod 64 is 2, the third value. The ull suffix is
    // needed because the sum, 0x96acb957, does not fit a 32-bit int.
    EXPECT_EQ(zef_ht_hash("a\x03", 2), 2 * 0x3100d2c2ull + 97 + 0x34ab1372ull);
    EXPECT_EQ(zef_ht_hash("", 0), 0u);

    /* A child process finds what this one entered. */
    zef_ht_table *t = zef_ht_create(1000);
    ASSERT_NE(t, nullptr);
    for (long i = 0; i < 500; i++) {
        std::string k = "key" + std::to_string(i);
        ASSERT_EQ(zef_ht_enter(t, k.data(), k.size(), tag(i + 1), 0), 1);
    }
    // The child takes a read lock of its own, so the write lock held since SetUp is given up
    // first.
    ASSERT_EQ(zef_shm_unlock(guard_->name()), 1);
    children kids;
    // The child uses the pointer t as it stands, which works only with the segment at the same
    // address in both processes. Its exit codes tell the failed step: 1 lock, 2 lookup, 3 unlock.
    kids.spawn([&] {
        if (zef_shm_lock(guard_->name(), 'R') != 1)
            return 1;
        for (long i = 0; i < 500; i++) {
            std::string k = "key" + std::to_string(i);
            if (zef_ht_find(t, k.data(), k.size()) != tag(i + 1))
                return 2;
        }
        return zef_shm_unlock(guard_->name()) == 1 ? 0 : 3;
    });
    EXPECT_EQ(kids.wait(0), 0);
}

// Twenty keys in seven buckets make some chains longer than one entry. The order of a visit
// depends on the hash, so the test checks only the count and the sum: 210 less the removed 3 is
// 207, over 19 entries.
TEST_F(ShmTable, VisitWalksLiveEntriesOnly)
{
    zef_ht_table *t = zef_ht_create(7);
    ASSERT_NE(t, nullptr);
    long sum = 0;
    for (long i = 1; i <= 20; i++) {
        std::string k = "v" + std::to_string(i);
        ASSERT_EQ(zef_ht_enter(t, k.data(), k.size(), tag(i), 0), 1);
        sum += i;
    }
    ASSERT_EQ(zef_ht_remove(t, "v3", 2, 0), 1);
    sum -= 3;
    zef_ht_visit_cursor c{};
    long seen = 0, count = 0;
    for (void *d = zef_ht_visit(t, &c); d; d = zef_ht_visit_next(t, &c)) {
        seen += reinterpret_cast<long>(d);
        count++;
    }
    EXPECT_EQ(count, 19);
    EXPECT_EQ(seen, sum);
    // The finished cursor stands one past the last bucket, 6, and a further call from there still
    // returns null.
    EXPECT_EQ(c.bucket, 7);
    EXPECT_EQ(zef_ht_visit_next(t, &c), nullptr);
}

TEST_F(ShmTable, FullSegmentLeavesTheTableUnchanged)
{
    zef_ht_table *t = zef_ht_create(64);
    ASSERT_NE(t, nullptr);
    long n = 0;
    int r;
    std::string k;
    // Fills until an enter does not return 1. At the exit k is the key that failed and n the
    // number of entries that succeeded.
    for (;;) {
        k = "fill" + std::to_string(n);
        if ((r = zef_ht_enter(t, k.data(), k.size(), tag(n + 1), 0)) != 1)
            break;
        n++;
    }
    EXPECT_EQ(r, -1);
    // Guards against a loop that stopped early for a reason other than a full segment.
    EXPECT_GT(n, 1000);
    EXPECT_EQ(zef_ht_find(t, k.data(), k.size()), nullptr);
    zef_ht_visit_cursor c{};
    long count = 0;
    for (void *d = zef_ht_visit(t, &c); d; d = zef_ht_visit_next(t, &c))
        count++;
    EXPECT_EQ(count, n);
    EXPECT_EQ(zef_ht_create(64), nullptr);
    zef_ht_entry *cur = nullptr;
    zef_ht_find_first(t, "fill0", 5, &cur);
    // The cursor and key match, so the call is not refused with 0 but gets as far as the
    // allocation, which fails with -1.
    EXPECT_EQ(zef_ht_insert_at(t, &cur, "fill0", 5, tag(7)), -1);
    EXPECT_EQ(sh_test_block(get_block(&header_->control, 0)), 1);
}

TEST_F(ShmTable, FreeReturnsEverythingAndNeedsTheWriteLock)
{
    // Taken before the table exists, so the last comparison covers the table, its entries and
    // their data.
    uint64_t before = free_units();
    zef_ht_table *t = zef_ht_create(16);
    ASSERT_NE(t, nullptr);
    for (long i = 0; i < 100; i++) {
        // Ten keys with ten versions each, so the free has to release repeated keys too.
        std::string k = "f" + std::to_string(i % 10);
        // The data comes from the segment's own allocator because EH_FREE_DATA hands it back
        // there; a tag would not do here.
        void *data = zef_shm_alloc(48);
        ASSERT_NE(data, nullptr);
        ASSERT_EQ(zef_ht_enter(t, k.data(), k.size(), data, 0), 1);
    }
    // Under a read lock the free must return 0 and release nothing, leaving the table whole for
    // the second attempt.
    ASSERT_EQ(zef_shm_relock(guard_->name(), 'R'), 1);
    uint64_t used = free_units();
    EXPECT_EQ(zef_ht_free(t, EH_FREE_DATA), 0);
    EXPECT_EQ(free_units(), used);
    ASSERT_EQ(zef_shm_relock(guard_->name(), 'W'), 1);
    EXPECT_EQ(zef_ht_free(t, EH_FREE_DATA), 1);
    EXPECT_EQ(free_units(), before);
    EXPECT_EQ(sh_test_block(get_block(&header_->control, 0)), 1);
}

} // namespace
