/* The NC engine's segment access: creating or finding the NC area (the
 * creator keeps the write lock until it has built it), the overflow flag,
 * size limits, and the wrappers' lock handling on failure. */
#include <gtest/gtest.h>

#include <climits>

#include "htmem.h"
#include "zef_ht.h"
#include "shm_fixture.h"

using namespace shm_test;
using oxt::log_mark;

namespace {

nc_context context_for(const segment_guard &g)
{
    nc_context ctx{};
    ctx.shm_name = const_cast<char *>(g.name());
    return ctx;
}

TEST(ShmHtmem, CreatorBuildsUnderTheLockLaterProcessFindsTheBuiltArea)
{
    segment_guard g("ncarea");
    /* A second process, started while the first builds, must wait for the
     * build and then find the built area. */
    channel go, started, result;
    children kids;
    kids.spawn([&] {
        long long v;
        if (!go.receive(&v))
            return 4;
        nc_context other = context_for(g);
        started.send(1);
        int r = htmem_attach(&other, 1 << 20);
        result.send(r);
        if (r != 0 || zef_shm_islocked())
            return 1;
        if (!other.meta->desc_table || other.meta->stability != 7200 || other.meta->overflow)
            return 2;   /* found the area before it was built, or took it for abandoned */
        result.send(reinterpret_cast<long long>(other.meta));
        return htmem_detach(&other, g.name(), 0) == 1 ? 0 : 3;
    });

    nc_context ctx = context_for(g);
    ASSERT_EQ(htmem_attach(&ctx, 1 << 20), 1);
    ASSERT_NE(ctx.meta, nullptr);
    EXPECT_EQ(ctx.meta->desc_table, nullptr);
    EXPECT_EQ(ctx.meta->col_table, nullptr);
    EXPECT_EQ(ctx.meta->overflow, 0);
    EXPECT_EQ(ctx.meta->stability, 0);
    EXPECT_EQ(ctx.meta->building, 1);
    EXPECT_EQ(zef_shm_islocked(), 'W');   /* held for the build */

    long long v;
    ASSERT_TRUE(go.send(1));
    ASSERT_TRUE(started.receive(&v));
    EXPECT_FALSE(result.receive(&v, 300));   /* still waiting for the lock */
    ctx.meta->desc_table = reinterpret_cast<zef_ht_table *>(zef_shm_alloc(64));
    ctx.meta->stability = 7200;
    ASSERT_EQ(htmem_build_done(&ctx), 1);
    EXPECT_EQ(ctx.meta->building, 0);
    ASSERT_EQ(htmem_unlock(g.name()), 1);
    ASSERT_TRUE(result.receive(&v));
    EXPECT_EQ(v, 0);
    ASSERT_TRUE(result.receive(&v));
    EXPECT_EQ(v, reinterpret_cast<long long>(ctx.meta));
    EXPECT_EQ(kids.wait(0), 0);

    ASSERT_EQ(htmem_detach(&ctx, g.name(), 0), 1);
    EXPECT_EQ(ctx.meta, nullptr);
    EXPECT_FALSE(segment_exists(g.key()));
}

/* The last loader saves its alarm states under the write lock and detaches
 * still holding it: a loader starting meanwhile must find no segment (and
 * build a new one), never attach the old one the saver then leaves behind. */
TEST(ShmHtmem, DetachUnderTheWriteLockRemovesTheSegmentBeforeAStarterAttaches)
{
    segment_guard g("ncsaver");
    channel go, result;
    children kids;
    kids.spawn([&] {   /* started before the saver attaches: it inherits no mapping */
        long long v;
        if (!go.receive(&v))
            return 4;
        nc_context next = context_for(g);
        int r = htmem_attach(&next, 1 << 20);
        result.send(r);
        if (r == 1)
            htmem_unlock(g.name());
        return r >= 0 && htmem_detach(&next, g.name(), 0) == 1 ? 0 : 3;
    });
    nc_context ctx = context_for(g);
    ASSERT_EQ(htmem_attach(&ctx, 1 << 20), 1);
    ASSERT_EQ(htmem_build_done(&ctx), 1);
    ASSERT_EQ(htmem_unlock(g.name()), 1);
    ASSERT_EQ(htmem_lock(g.name(), 'W'), 1);   /* the save */
    ASSERT_TRUE(go.send(1));
    ASSERT_TRUE(wait_for_waiters(g.key(), 1, 1));   /* the starter waits for the saver */
    ASSERT_EQ(htmem_detach(&ctx, g.name(), 0), 1);
    EXPECT_EQ(zef_shm_islocked(), 0);
    long long v;
    ASSERT_TRUE(result.receive(&v));
    EXPECT_EQ(v, 1) << "the starter built a new area";
    EXPECT_EQ(kids.wait(0), 0);
    EXPECT_FALSE(segment_exists(g.key()));
}

/* A builder killed after htmem_attach answered 1, while another process
 * keeps the segment attached: the semaphore undo gives its write lock to the
 * loader waiting behind it, which must not take the unbuilt area for a
 * built one. */
TEST(ShmHtmem, AreaLeftByAKilledBuilderRaisesTheOverflowFlag)
{
    segment_guard g("ncdied");
    channel holding, attached, result, done;
    children kids;
    kids.spawn([&] {   /* keeps the segment, without an NC area */
        long long v;
        if (!zef_shm_attach(g.name(), 1 << 20) || !holding.send(1) || !done.receive(&v))
            return 1;
        return zef_shm_detach(g.name(), 0) == 1 ? 0 : 2;
    });
    long long v;
    ASSERT_TRUE(holding.receive(&v));
    kids.spawn([&] {
        nc_context builder = context_for(g);
        attached.send(htmem_attach(&builder, 1 << 20));
        pause();   /* killed mid-build */
        return 1;
    });
    ASSERT_TRUE(attached.receive(&v));
    ASSERT_EQ(v, 1);
    kids.spawn([&] {
        nc_context next = context_for(g);
        int r = htmem_attach(&next, 1 << 20);
        unsigned char flag = 0;
        nc_shm_overflow(&next, &flag);
        result.send(r * 10 + flag);
        return htmem_detach(&next, g.name(), 0) == 1 ? 0 : 3;
    });
    ASSERT_TRUE(wait_for_waiters(g.key(), 1, 1));   /* the next loader waits for the writer */
    log_mark mark;
    kill(kids.pid(1), SIGKILL);
    EXPECT_EQ(kids.wait(1), 128 + SIGKILL);
    ASSERT_TRUE(result.receive(&v));
    EXPECT_EQ(v, 1);   /* an existing area (0), with the flag raised (1) */
    EXPECT_TRUE(mark.has("NC_MSG_SHM_BUILD_ABANDONED"));
    EXPECT_EQ(kids.wait(2), 0);
    done.send(1);
    EXPECT_EQ(kids.wait(0), 0);
    EXPECT_FALSE(segment_exists(g.key()));
    EXPECT_EQ(htmem_build_done(nullptr), 0);
}

TEST(ShmHtmem, OverflowFlag)
{
    segment_guard g("overflow");
    nc_context ctx = context_for(g);
    unsigned char flag = 9;
    ASSERT_EQ(nc_shm_overflow(&ctx, &flag), 1);   /* no area: reads 0 */
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(nc_shm_set_overflow(&ctx, 1), 0);   /* cannot be raised without one */
    EXPECT_EQ(nc_shm_overflow(nullptr, &flag), 0);

    ASSERT_EQ(htmem_attach(&ctx, 1 << 20), 1);
    ASSERT_EQ(htmem_unlock(g.name()), 1);
    EXPECT_EQ(nc_shm_set_overflow(&ctx, 2), 0);
    ASSERT_EQ(nc_shm_overflow(&ctx, &flag), 1);
    EXPECT_EQ(flag, 0);

    /* Another process fills the segment and, as callers do when an insert
     * answers -1, raises the flag; this one sees it without a lock. */
    children kids;
    kids.spawn([&] {
        if (!htmem_lock(g.name(), 'W'))
            return 1;
        zef_ht_table *t = zef_ht_create(100);
        int r = 1;
        for (long i = 0; t && r == 1; i++) {
            std::string k = "element" + std::to_string(i);
            r = zef_ht_enter(t, k.data(), k.size(), nullptr, 0);
        }
        if (r != -1 || !nc_shm_set_overflow(&ctx, 1))
            return 2;
        return htmem_unlock(g.name()) ? 0 : 3;
    });
    ASSERT_EQ(kids.wait(0), 0);
    ASSERT_EQ(nc_shm_overflow(&ctx, &flag), 1);
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(htmem_detach(&ctx, g.name(), 0), 1);

    /* Only a new area clears it. */
    ASSERT_EQ(htmem_attach(&ctx, 1 << 20), 1);
    ASSERT_EQ(nc_shm_overflow(&ctx, &flag), 1);
    EXPECT_EQ(flag, 0);
    ASSERT_EQ(htmem_detach(&ctx, g.name(), 0), 1);
}

TEST(ShmHtmem, SizesPast32BitsCountAsFull)
{
    segment_guard g("sizes");
    nc_context ctx = context_for(g);
    ASSERT_EQ(htmem_attach(&ctx, 1 << 20), 1);   /* write lock held */
    log_mark mark;
    struct { int64_t size; bool ok; } allocs[] = {
        {100, true}, {0, false}, {-1, false}, {int64_t(INT32_MAX) + 1, false}, {int64_t(1) << 33, false},
        {2 << 20, false}};
    for (auto a : allocs)
        EXPECT_EQ(htmem_alloc(a.size) != nullptr, a.ok) << a.size;
    EXPECT_TRUE(mark.has("NC_MSG_SHM_ALLOC_FAILED"));

    char *p = static_cast<char *>(htmem_alloc(100));
    ASSERT_NE(p, nullptr);
    std::strcpy(p, "kept across growth");
    struct { int64_t old_len, new_size; bool ok; } grows[] = {
        {100, 100, false}, {100, 50, false}, {0, 200, false}, {100, int64_t(INT32_MAX) + 1, false},
        {100, 200, true}};
    for (auto c : grows) {
        char *n = static_cast<char *>(htmem_realloc(&ctx, p, c.old_len, c.new_size));
        EXPECT_EQ(n != nullptr, c.ok) << c.old_len << " " << c.new_size;
        if (n) {
            EXPECT_STREQ(n, "kept across growth");
            p = n;
        }
    }
    EXPECT_EQ(htmem_realloc(nullptr, p, 100, 300), nullptr);
    ASSERT_EQ(htmem_free(g.name(), p), 1);
    ASSERT_EQ(htmem_detach(&ctx, g.name(), 0), 1);   /* releases the lock too */
    EXPECT_EQ(zef_shm_islocked(), 0);
    EXPECT_FALSE(segment_exists(g.key()));
}

TEST(ShmHtmem, FailedFreeLeavesTheCallersLock)
{
    segment_guard g("free");
    nc_context ctx = context_for(g);
    ASSERT_EQ(htmem_attach(&ctx, 1 << 20), 1);
    void *p = htmem_alloc(64);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(htmem_relock(g.name(), 'R'), 1);
    log_mark mark;
    EXPECT_EQ(htmem_free(g.name(), p), 0);            /* needs the write lock */
    EXPECT_TRUE(mark.has("NC_MSG_SHM_FREE_FAILED"));
    EXPECT_EQ(zef_shm_islocked(), 'R');
    EXPECT_EQ(htmem_free(nullptr, p), 0);
    EXPECT_EQ(zef_shm_islocked(), 'R');
    ASSERT_EQ(htmem_relock(g.name(), 'W'), 1);
    EXPECT_EQ(htmem_free(g.name(), p), 1);
    EXPECT_EQ(htmem_free(g.name(), p), 0);            /* twice */
    EXPECT_EQ(zef_shm_islocked(), 'W');
    ASSERT_EQ(htmem_unlock(g.name()), 1);

    EXPECT_EQ(htmem_lock(nullptr, 'R'), 0);
    EXPECT_EQ(htmem_lock(g.name(), 'Q'), 0);
    EXPECT_EQ(htmem_attach(nullptr, 1 << 20), -1);
    nc_context nameless{};
    EXPECT_EQ(htmem_attach(&nameless, 1 << 20), -1);
    EXPECT_EQ(htmem_attach(&ctx, 0), -1);
    ASSERT_EQ(htmem_detach(&ctx, g.name(), 0), 1);
}

TEST(ShmHtmem, FailedAttachLeavesNothing)
{
    segment_guard g("noattach");
    nc_context ctx = context_for(g);
    /* Too small to hold the segment header and any chunk. */
    EXPECT_EQ(htmem_attach(&ctx, 100), -1);
    EXPECT_EQ(ctx.meta, nullptr);
    EXPECT_EQ(zef_shm_islocked(), 0);
    EXPECT_FALSE(segment_exists(g.key()));
    EXPECT_FALSE(semaphores_exist(g.key()));
}

TEST(ShmHtmem, Nccopy)
{
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_STREQ(nccopy(buf, "abcdef", 3), "abc");
}

} // namespace
