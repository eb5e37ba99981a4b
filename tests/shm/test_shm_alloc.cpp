/* The chunk allocator on a block of process memory: sizes, classes, split,
 * merge, refusals, exhaustion, and a random run checked against a model. */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "sh_alloc.h"

namespace {

/* A block of n units with its block info, in 32-byte aligned memory. */
class block {
public:
    // The vector holds one unit more than the allocator is told about. The setup runs in the body,
    // after info_ has been zeroed by its initializer.
    explicit block(uint64_t units) : mem_(units + 1)
    {
        sh_set_block_info(&info_, mem_.data(), units * SH_UNIT);
    }
    sh_block_info *info() { return &info_; }
    // The chunk header sits one unit before the pointer that sh_malloc returns.
    sh_chunk_header *header(void *p) { return reinterpret_cast<sh_chunk_header *>(static_cast<char *>(p) - SH_UNIT); }
    // Goes through the lists from the lowest size class up, so the sizes come in class order and
    // not in address order.
    std::vector<uint64_t> free_chunk_sizes()
    {
        std::vector<uint64_t> sizes;
        for (auto *c : info_.free_list)
            for (; c; c = c->next)
                sizes.push_back(c->size);
        return sizes;
    }

private:
    struct alignas(32) unit { char b[SH_UNIT]; };
    std::vector<unit> mem_;
    sh_block_info info_{};
};

TEST(ShmAlloc, RequestSizesInUnits)
{
    // The units are bytes / 32 + 2 in whole numbers: 31 gives 0 + 2 = 2, 32 gives 1 + 2 = 3 and
    // 100 gives 3 + 2 = 5.
    struct { uint64_t bytes, units; } cases[] = {{1, 2}, {31, 2}, {32, 3}, {33, 3}, {63, 3}, {64, 4}, {100, 5}};
    for (auto c : cases) {
        block b(1000);
        void *p = sh_malloc(c.bytes, b.info());
        ASSERT_NE(p, nullptr) << c.bytes;
        EXPECT_EQ(b.info()->used_units, c.units) << c.bytes;
        EXPECT_EQ(b.header(p)->size, c.units) << c.bytes;
    }
    block b(1000);
    EXPECT_EQ(sh_malloc(0, b.info()), nullptr);
}

TEST(ShmAlloc, SizeClasses)
{
    // 1024 is still in class 16 and 1025 in 17, so an upper limit belongs to its own class. From
    // 262144 on the class stays at 24, the top list.
    struct { uint64_t units; int cls; } cases[] = {
        {2, 0}, {3, 1}, {5, 3}, {7, 4}, {8, 4}, {995, 16}, {1024, 16}, {1025, 17},
        {262144, 24}, {300000, 24}};
    for (auto c : cases)
        EXPECT_EQ(sh_size_class(c.units), c.cls) << c.units;
}

TEST(ShmAlloc, FreshBlockSplitsIntoUsedAndFreeRest)
{
    block b(1000);
    // By its size this chunk would be in class 16, but a fresh block starts on the top list
    // whatever its size.
    ASSERT_EQ(b.info()->free_list[24]->size, 1000u);   /* one chunk, top list */
    void *p = sh_malloc(100, b.info());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(b.header(p)->size, 5u);
    EXPECT_EQ(b.header(p)->magic, SH_MAGIC_USED);
    ASSERT_NE(b.info()->free_list[16], nullptr);
    // 1000 - 5 = 995 units, now filed by size in class 16.
    EXPECT_EQ(b.info()->free_list[16]->size, 995u);
    EXPECT_EQ(b.info()->free_list[24], nullptr);
    EXPECT_EQ(b.info()->free_units, 995u);
    EXPECT_EQ(sh_test_block(b.info()), 1);
}

TEST(ShmAlloc, SplitOnlyWhenTheRestIsWorthKeeping)
{
    // Of 6 units, 5 are needed and the single one left is too small for a chunk, so it stays with
    // the request. Of 7, the 2 left become a free chunk.
    struct { uint64_t chunk, taken, rest; } cases[] = {{6, 6, 0}, {7, 5, 2}};
    for (auto c : cases) {
        block b(c.chunk);
        void *p = sh_malloc(100, b.info());   /* 5 units */
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(b.header(p)->size, c.taken) << c.chunk;
        EXPECT_EQ(b.info()->free_units, c.rest) << c.chunk;
        EXPECT_EQ(sh_test_block(b.info()), 1);
    }
}

TEST(ShmAlloc, FreeMergesWithBothNeighbours)
{
    /* Free the outer chunks first, then the middle one, in every order of
     * the outer two: one free chunk must remain. */
    for (int order = 0; order < 2; order++) {
        block b(1000);
        void *a = sh_malloc(100, b.info());
        void *m = sh_malloc(100, b.info());
        void *c = sh_malloc(100, b.info());
        void *guard = sh_malloc(100, b.info());   /* keeps c from the big rest */
        ASSERT_TRUE(a && m && c && guard);
        ASSERT_EQ(sh_free(order ? c : a, b.info()), 1);
        ASSERT_EQ(sh_free(order ? a : c, b.info()), 1);
        // The middle chunk is still in use and keeps a and c apart, so nothing could merge yet.
        EXPECT_EQ(b.free_chunk_sizes().size(), 3u);   /* a, c, rest */
        ASSERT_EQ(sh_free(m, b.info()), 1);
        std::vector<uint64_t> sizes = b.free_chunk_sizes();
        ASSERT_EQ(sizes.size(), 2u);
        EXPECT_TRUE(sizes[0] == 15 || sizes[1] == 15);   /* a + m + c */
        EXPECT_EQ(sh_test_block(b.info()), 1);
        // The guard lies between the merged 15 units and the rest of 980, so freeing it joins 15 +
        // 5 + 980 = 1000.
        ASSERT_EQ(sh_free(guard, b.info()), 1);
        EXPECT_EQ(b.free_chunk_sizes(), std::vector<uint64_t>{1000});
    }
}

TEST(ShmAlloc, RefusedFreesChangeNothing)
{
    block b(1000);
    char *p = static_cast<char *>(sh_malloc(100, b.info()));
    char *q = static_cast<char *>(sh_malloc(100, b.info()));
    ASSERT_TRUE(p && q);
    ASSERT_EQ(sh_free(q, b.info()), 1);
    // A copy of the counters and list heads. Comparing it after each refusal shows that a bad
    // pointer altered none of them.
    const sh_block_info before = *b.info();

    char outside[64] = {};
    // p + 32 is a whole unit further but no chunk start, and p + 8 is not even on a unit. The
    // outside pointer has 32 bytes of the array before it, so a header read there stays within the
    // array.
    void *bad[] = {nullptr, p + 32, p + 8, q /* already freed */, outside + 32};
    for (void *x : bad) {
        EXPECT_EQ(sh_free(x, b.info()), 0);
        EXPECT_EQ(std::memcmp(&before, b.info(), sizeof before), 0);
    }
    // A missing block info has its own answer, distinct from the 0 for a refused pointer or a
    // block that was never set up.
    EXPECT_EQ(sh_free(p, nullptr), SH_BLOCK_ABSENT);
    sh_block_info unset{};
    EXPECT_EQ(sh_free(p, &unset), 0);
    EXPECT_EQ(sh_malloc(10, &unset), nullptr);
    EXPECT_EQ(sh_test_block(b.info()), 1);
}

TEST(ShmAlloc, ExhaustionAndRecovery)
{
    block b(1000);
    std::vector<void *> got;
    while (void *p = sh_malloc(200, b.info()))   /* 8 units each */
        got.push_back(p);
    // 200 bytes take 200 / 32 + 2 = 8 units, and 1000 / 8 = 125 leaves nothing over.
    EXPECT_EQ(got.size(), 1000u / 8);
    EXPECT_EQ(sh_malloc(200, b.info()), nullptr);
    EXPECT_LT(b.info()->free_units, 8u);
    EXPECT_EQ(sh_malloc(1u << 20, b.info()), nullptr);
    // Freeing every second block first leaves free chunks with used neighbours. The second loop
    // then has to merge on both sides until one chunk of 1000 is left.
    for (size_t i = 0; i < got.size(); i += 2)
        ASSERT_EQ(sh_free(got[i], b.info()), 1);
    for (size_t i = 1; i < got.size(); i += 2)
        ASSERT_EQ(sh_free(got[i], b.info()), 1);
    EXPECT_EQ(b.free_chunk_sizes(), std::vector<uint64_t>{1000});
    EXPECT_EQ(b.info()->used_list, nullptr);
}

TEST(ShmAlloc, RandomRunKeepsChunksDisjointAndListsConsistent)
{
    block b(20000);
    // The fixed seed makes each run repeat the same steps, so a failure can be reproduced.
    std::mt19937 rng(7);
    // Ordered by address, so an overlap can be ruled out by looking only at the two neighbours of
    // a new block.
    std::map<char *, std::pair<uint64_t, unsigned char>> live;   /* block -> size, fill byte */
    for (int step = 0; step < 20000; step++) {
        if (live.empty() || rng() % 3 != 0) {
            uint64_t size = 1 + rng() % (rng() % 8 == 0 ? 4000 : 200);
            char *p = static_cast<char *>(sh_malloc(size, b.info()));
            // A full block is no error here. The step is dropped, together with its consistency
            // check if one was due.
            if (!p)
                continue;
            /* A new block must not overlap a live one. */
            auto next = live.lower_bound(p);
            if (next != live.end()) {
                ASSERT_LE(p + size, next->first);
            }
            if (next != live.begin()) {
                auto prev = std::prev(next);
                ASSERT_LE(prev->first + prev->second.first, p);
            }
            auto fill = static_cast<unsigned char>(step);
            std::memset(p, fill, size);
            live[p] = {size, fill};
        } else {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            // The fill must have survived since the allocation. A changed byte means that the
            // allocator or another block wrote into this one.
            for (uint64_t i = 0; i < it->second.first; i++)
                ASSERT_EQ(static_cast<unsigned char>(it->first[i]), it->second.second);
            ASSERT_EQ(sh_free(it->first, b.info()), 1);
            live.erase(it);
        }
        if (step % 500 == 0) {
            ASSERT_EQ(sh_test_block(b.info()), 1) << step;
        }
    }
    for (auto &e : live)
        ASSERT_EQ(sh_free(e.first, b.info()), 1);
    EXPECT_EQ(b.free_chunk_sizes(), std::vector<uint64_t>{20000});
    EXPECT_EQ(sh_test_block(b.info()), 1);
}

TEST(ShmAlloc, ControlAreaSetup)
{
    // The sizes fit 8 + 248 bytes per block: 8 + 248 = 256 for one and 8 + 744 = 752 for three.
    EXPECT_EQ(sh_control_size(1), 256u);
    EXPECT_EQ(sh_control_size(3), 752u);
    std::vector<sh_block_info> mem(4);
    auto *control = reinterpret_cast<sh_control *>(mem.data());
    // One byte less than sh_control_size(3) has to be refused, and the exact size accepted.
    EXPECT_EQ(sh_init_memory_handling(3, control, 751, 1), 0);
    ASSERT_EQ(sh_init_memory_handling(3, control, 752, 1), 1);
    EXPECT_NE(get_block(control, 2), nullptr);
    EXPECT_EQ(get_block(control, 3), nullptr);
    EXPECT_EQ(get_block(control, -1), nullptr);
    EXPECT_EQ(get_block(nullptr, 0), nullptr);
    EXPECT_EQ(sh_set_block_info(nullptr, mem.data(), 1000), SH_BLOCK_ABSENT);
    EXPECT_EQ(sh_set_block_info(get_block(control, 0), nullptr, 1000), 0);
}

} // namespace
