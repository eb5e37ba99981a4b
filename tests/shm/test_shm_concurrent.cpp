/* Eight processes attach one segment at once, allocate and insert under the
 * write lock, convert read locks to write locks in contention, look up each
 * other's entries under the read lock, and leave; the last one removes
 * segment and semaphores. */
#include <gtest/gtest.h>

#include "shm_fixture.h"
#include "zef_ht.h"

using namespace shm_test;

namespace {

const int nproc = 8;
const long items = 200;

int child_body(const char *name, channel &go, channel &report, channel &phase2)
{
    long long v;
    if (!go.receive(&v))
        return 9;
    auto *h = static_cast<zef_shm_header *>(zef_shm_attach(name, 4 << 20));
    if (!h)
        return 10;
    const long me = static_cast<long>(v);

    if (zef_shm_lock(name, 'W') != 1)
        return 11;
    auto *t = static_cast<zef_ht_table *>(zef_shm_get_metaptr());
    if (!t) {
        t = zef_ht_create(512);
        if (!t || !zef_shm_set_metaptr(t))
            return 12;
    }
    if (zef_shm_unlock(name) != 1)
        return 13;

    long wins = 0;
    for (long i = 0; i < items; i++) {
        /* An entry of its own, under the write lock. */
        std::string k = "c" + std::to_string(me) + "-" + std::to_string(i);
        if (zef_shm_lock(name, 'W') != 1)
            return 14;
        auto *val = static_cast<long *>(zef_shm_alloc(2 * sizeof(long)));
        if (!val)
            return 15;
        val[0] = me;
        val[1] = i;
        if (zef_ht_enter(t, k.data(), k.size(), val, 0) != 1)
            return 16;
        if (zef_shm_unlock(name) != 1)
            return 17;

        /* A contested entry: look under the read lock, convert, look again. */
        std::string u = "u" + std::to_string(i);
        if (zef_shm_lock(name, 'R') != 1)
            return 18;
        if (!zef_ht_find(t, u.data(), u.size())) {
            if (zef_shm_relock(name, 'W') != 1)
                return 19;
            int r = zef_ht_enter(t, u.data(), u.size(), reinterpret_cast<void *>(me + 1), EH_UNIQUE);
            if (r < 0)
                return 20;
            wins += r;
        }
        if (zef_shm_unlock(name) != 1)
            return 21;
    }
    report.send(wins);
    if (!phase2.receive(&v))
        return 22;

    if (zef_shm_lock(name, 'R') != 1)
        return 23;
    for (long c = 0; c < nproc; c++)
        for (long i = 0; i < items; i++) {
            std::string k = "c" + std::to_string(c) + "-" + std::to_string(i);
            auto *val = static_cast<long *>(zef_ht_find(t, k.data(), k.size()));
            if (!val || val[0] != c || val[1] != i)
                return 24;
            std::string u = "u" + std::to_string(i);
            zef_ht_entry *cur = nullptr;
            void *d = zef_ht_find_first(t, u.data(), u.size(), &cur);
            if (!d || zef_ht_find_next(t, u.data(), u.size(), &cur))
                return 25;   /* exactly one winner per contested key */
        }
    if (zef_shm_relock(name, 'W') != 1)
        return 26;
    if (sh_test_block(get_block(&h->control, 0)) != 1)
        return 27;
    if (zef_shm_unlock(name) != 1)
        return 28;
    return zef_shm_detach(name, 0) == 1 ? 0 : 29;
}

TEST(ShmConcurrent, EightProcessesShareOneSegment)
{
    segment_guard g("conc");
    channel go, report, phase2;
    children kids;
    for (int i = 0; i < nproc; i++)
        kids.spawn([&] { return child_body(g.name(), go, report, phase2); });
    for (int i = 0; i < nproc; i++)
        ASSERT_TRUE(go.send(i));
    long long total = 0;
    for (int i = 0; i < nproc; i++) {
        long long wins;
        ASSERT_TRUE(report.receive(&wins, 120000)) << "child " << i << " did not report";
        total += wins;
    }
    EXPECT_EQ(total, items);   /* every contested key won once, by one process */
    EXPECT_TRUE(segment_exists(g.key()));
    for (int i = 0; i < nproc; i++)
        ASSERT_TRUE(phase2.send(1));
    for (size_t i = 0; i < kids.size(); i++)
        EXPECT_EQ(kids.wait(i, 120), 0) << "child " << i;
    EXPECT_FALSE(segment_exists(g.key()));
    EXPECT_FALSE(semaphores_exist(g.key()));
}

/* Processes attaching and detaching over and over, so that attaches meet
 * the removal of the segment and of its semaphore set: no attach fails, and
 * whoever is attached is on the one segment that the key names. */
TEST(ShmConcurrent, AttachAndDetachRacesKeepOneSegment)
{
    segment_guard g("churn");
    channel go;
    children kids;
    for (int i = 0; i < nproc; i++)
        kids.spawn([&] {
            long long v;
            if (!go.receive(&v))
                return 9;
            for (int round = 0; round < 150; round++) {
                auto *h = static_cast<zef_shm_header *>(zef_shm_attach(g.name(), 1 << 20));
                if (!h)
                    return 1;
                if (zef_shm_lock(g.name(), 'R') != 1)
                    return 2;
                if (shmget(g.key(), 0, 0) != h->shmid)
                    return 3;   /* removed under us, or a second segment */
                if (zef_shm_unlock(g.name()) != 1)
                    return 4;
                if (zef_shm_detach(g.name(), 0) != 1)
                    return 5;
            }
            return 0;
        });
    for (int i = 0; i < nproc; i++)
        ASSERT_TRUE(go.send(i));
    for (size_t i = 0; i < kids.size(); i++)
        EXPECT_EQ(kids.wait(i, 120), 0) << "child " << i;
    EXPECT_FALSE(segment_exists(g.key()));
    EXPECT_FALSE(semaphores_exist(g.key()));
}

} // namespace
