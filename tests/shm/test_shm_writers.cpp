/* Writers of the shared segment: a writer is served beside readers that
 * re-take the read lock back to back, and a writer killed in the middle of
 * an allocation leaves a segment that the next writer finds damaged. */
#include <gtest/gtest.h>

#include <chrono>

#include "htmem.h"
#include "shm_fixture.h"
#include "zef_ht.h"

using namespace shm_test;
using oxt::log_mark;

namespace {

static_assert(offsetof(nc_meta, overflow) == ZEF_SHM_NC_OVERFLOW_OFFSET, "NC overflow flag");

const uint64_t seg_size = 1 << 20;

using clock_type = std::chrono::steady_clock;

long long micros_since(clock_type::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - t0).count();
}

/* In the segment: the table the readers look up in, one progress count
 * per reader and the word that stops them. */
struct reader_board {
    zef_ht_table *table;
    long stop;
    long holds[8];
};
const int table_keys = 1000, lookups_per_hold = 400;

std::string key_of_record(int i) { return "NE" + std::to_string(i * 7919 % 100000) + "/cell"; }

/* Re-takes the read lock back to back, resolving a few records under each
 * hold as a loader does, until told to stop; gives up after 20 s, so that
 * a writer starved by it shows as a wait of that length, not a hang. */
int busy_reader(const char *name, reader_board *board, int me)
{
    std::vector<std::string> keys;
    for (int i = 0; i < table_keys; i++)
        keys.push_back(key_of_record(i));
    const auto t0 = clock_type::now();
    for (size_t next = me; !__atomic_load_n(&board->stop, __ATOMIC_SEQ_CST) && micros_since(t0) < 20000000;) {
        if (zef_shm_lock(name, 'R') != 1)
            return 1;
        for (int i = 0; i < lookups_per_hold; i++, next = (next + 13) % keys.size()) {
            const std::string &k = keys[next];
            if (!zef_ht_find(board->table, k.data(), static_cast<int32_t>(k.size())))
                return 3;
        }
        __atomic_add_fetch(&board->holds[me], 1, __ATOMIC_SEQ_CST);
        if (zef_shm_unlock(name) != 1)
            return 2;
    }
    return 0;
}

size_t count_of(const std::string &text, const std::string &key)
{
    size_t n = 0;
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
        n++;
    return n;
}

long holds_of(reader_board *b, int r) { return __atomic_load_n(&b->holds[r], __ATOMIC_SEQ_CST); }

/* Every way of waiting for the write lock, each in its own process and
 * repeated with gaps: the longest wait (us) goes back through the channel. */
struct writer_kind {
    const char *what;
    int (*take_and_give_back)(const char *name);
};

const writer_kind writer_kinds[] = {
    {"write lock",
     [](const char *name) { return zef_shm_lock(name, 'W') == 1 && zef_shm_unlock(name) == 1 ? 0 : 1; }},
    {"read to write change",
     [](const char *name) {
         return zef_shm_lock(name, 'R') == 1 && zef_shm_relock(name, 'W') == 1 && zef_shm_unlock(name) == 1
                    ? 0
                    : 1;
     }},
    {"detach and attach again",
     [](const char *name) {
         return zef_shm_detach(name, 0) == 1 && zef_shm_attach(name, seg_size) ? 0 : 1;
     }},
};

TEST(ShmWriters, WritersAreServedBesideBackToBackReadersWhoStillProgress)
{
    const int nreaders = 8, rounds = 20;
    segment_guard g("fair");
    ASSERT_NE(zef_shm_attach(g.name(), seg_size), nullptr);
    ASSERT_EQ(zef_shm_lock(g.name(), 'W'), 1);
    auto *board = static_cast<reader_board *>(zef_shm_alloc(sizeof(reader_board)));
    ASSERT_NE(board, nullptr);
    std::memset(board, 0, sizeof *board);
    ASSERT_NE(board->table = zef_ht_create(table_keys), nullptr);
    for (int i = 0; i < table_keys; i++) {
        std::string k = key_of_record(i);
        ASSERT_EQ(zef_ht_enter(board->table, k.data(), static_cast<int32_t>(k.size()), board, 0), 1);
    }
    ASSERT_EQ(zef_shm_unlock(g.name()), 1);

    children readers;
    for (int r = 0; r < nreaders; r++)
        readers.spawn([&, r] { return busy_reader(g.name(), board, r); });
    for (int r = 0; r < nreaders; r++)   /* every reader under way */
        for (int t = 0; t < 3000 && holds_of(board, r) < 100; t++)
            usleep(1000);

    long before[nreaders];
    for (int r = 0; r < nreaders; r++)
        before[r] = holds_of(board, r);
    log_mark mark;
    const size_t nkinds = sizeof writer_kinds / sizeof writer_kinds[0];
    channel longest[nkinds];
    children writers;
    for (size_t w = 0; w < nkinds; w++)
        writers.spawn([&, w] {
            const writer_kind &k = writer_kinds[w];
            long long worst = 0;
            for (int i = 0; i < rounds; i++) {
                const auto t0 = clock_type::now();
                if (k.take_and_give_back(g.name()) != 0)
                    return 1;
                worst = std::max(worst, micros_since(t0));
                usleep(3000);   /* writers come and go */
            }
            return longest[w].send(worst) ? 0 : 2;
        });
    for (size_t w = 0; w < nkinds; w++) {
        long long worst = -1;
        EXPECT_TRUE(longest[w].receive(&worst, 60000)) << writer_kinds[w].what;
        EXPECT_LT(worst, 1000000) << "the longest wait (us) of a " << writer_kinds[w].what;
        EXPECT_EQ(writers.wait(w), 0) << writer_kinds[w].what;
    }
    for (int r = 0; r < nreaders; r++)
        EXPECT_GT(holds_of(board, r), before[r]) << "reader " << r << " made no progress beside the writers";

    __atomic_store_n(&board->stop, 1L, __ATOMIC_SEQ_CST);
    for (size_t r = 0; r < readers.size(); r++)
        EXPECT_EQ(readers.wait(r), 0) << "reader " << r;
    EXPECT_EQ(semaphore_value(g.key(), 2), 0);   /* no writer left counted as waiting */

    /* Writers that gave the lock back in good order leave no damage. */
    ASSERT_EQ(zef_shm_lock(g.name(), 'W'), 1);
    EXPECT_NE(zef_shm_alloc(100), nullptr);
    ASSERT_EQ(zef_shm_unlock(g.name()), 1);
    EXPECT_FALSE(mark.has("UTIL_SHM_WRITER_DIED"));
}

/* A writer killed while it waits for the lock is no longer counted as
 * waiting, so readers come in again. */
TEST(ShmWriters, KilledWaitingWriterLetsReadersInAgain)
{
    segment_guard g("waiter");
    ASSERT_NE(zef_shm_attach(g.name(), seg_size), nullptr);
    children kids;
    ASSERT_GT(spawn_lock_holder(kids, g.name(), 'R'), 0);   /* a reader that stays */
    pid_t writer = kids.spawn([&] { return zef_shm_lock(g.name(), 'W') == 1 ? 0 : 1; });
    for (int t = 0; t < 1000 && semaphore_value(g.key(), 2) != 1; t++)
        usleep(10000);
    ASSERT_EQ(semaphore_value(g.key(), 2), 1);   /* counted as waiting */
    kill(writer, SIGKILL);
    EXPECT_EQ(kids.wait(1), 128 + SIGKILL);
    EXPECT_EQ(semaphore_value(g.key(), 2), 0);

    channel read;
    kids.spawn([&] {
        if (zef_shm_lock(g.name(), 'R') != 1)
            return 1;
        read.send(1);
        return zef_shm_unlock(g.name()) == 1 ? 0 : 2;
    });
    long long v;
    EXPECT_TRUE(read.receive(&v, 10000)) << "a new reader is kept out";
    EXPECT_EQ(kids.wait(2), 0);
}

/* Where the killed writer stops: in the middle of an allocation, the lists
 * changed and the counters not yet. */
channel *parked_at = nullptr;
void park_mid_change()
{
    parked_at->send(1);
    pause();
}

TEST(ShmWriters, WriterKilledMidChangeLeavesTheSegmentDamagedForEveryone)
{
    segment_guard g("dead");
    nc_context ctx{};
    ctx.shm_name = const_cast<char *>(g.name());
    ASSERT_EQ(htmem_attach(&ctx, seg_size), 1);
    ASSERT_EQ(htmem_build_done(&ctx), 1);
    ASSERT_EQ(htmem_unlock(g.name()), 1);

    channel parked;
    children kids;
    pid_t writer = kids.spawn([&] {
        parked_at = &parked;
        sh_set_change_pause(park_mid_change);
        if (zef_shm_lock(g.name(), 'W') != 1)
            return 1;
        zef_shm_alloc(100);
        return 2;
    });
    long long v;
    ASSERT_TRUE(parked.receive(&v));
    log_mark mark;
    kill(writer, SIGKILL);

    /* Taken before the killed writer is reaped, as a loader may well do. */
    ASSERT_EQ(zef_shm_lock(g.name(), 'W'), 1);
    const std::string logged = mark.text();
    EXPECT_EQ(count_of(logged, "UTIL_SHM_WRITER_DIED"), 1u) << logged;
    EXPECT_NE(logged.find(std::to_string(writer)), std::string::npos) << "the dead holder's pid";
    unsigned char overflow = 0;
    ASSERT_EQ(nc_shm_overflow(&ctx, &overflow), 1);
    EXPECT_EQ(overflow, 1);
    EXPECT_EQ(zef_shm_alloc(100), nullptr);
    EXPECT_EQ(kids.wait(0), 128 + SIGKILL);
    ASSERT_EQ(zef_shm_unlock(g.name()), 1);

    /* Later writers, here and in another process, find it damaged still,
     * and nobody logs it again. */
    for (int again = 0; again < 2; again++) {
        ASSERT_EQ(zef_shm_lock(g.name(), 'W'), 1);
        EXPECT_EQ(zef_shm_alloc(32), nullptr);
        ASSERT_EQ(zef_shm_unlock(g.name()), 1);
    }
    kids.spawn([&] {
        if (zef_shm_lock(g.name(), 'W') != 1)
            return 1;
        return zef_shm_alloc(32) == nullptr && zef_shm_unlock(g.name()) == 1 ? 0 : 2;
    });
    EXPECT_EQ(kids.wait(1), 0);
    EXPECT_EQ(count_of(mark.text(), "UTIL_SHM_WRITER_DIED"), 1u);

    ASSERT_EQ(htmem_detach(&ctx, g.name(), 0), 1);
    EXPECT_FALSE(segment_exists(g.key()));   /* the next start builds a fresh one */
}

} // namespace
