/* The shared segment: creation, header, identity and key, attach by later
 * processes at the creator's address, foreign and abandoned segments, the
 * reader/writer lock rules, and removal by the last process to detach. */
#include <gtest/gtest.h>

#include <atomic>
#include <sys/mman.h>

#include "shm_fixture.h"

using namespace shm_test;
using oxt::log_mark;

namespace {

const uint64_t seg_size = 1 << 20;

class env_var {
public:
    env_var(const char *name, const char *value) : name_(name)
    {
        const char *old = getenv(name);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~env_var()
    {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char *name_;
    bool had_;
    std::string old_;
};

TEST(ShmSegment, NewSegmentHeaderAndRemovalByItsOnlyUser)
{
    env_var inst("QOB_INSTALL_INSTANCE", nullptr);
    env_var hint("QOB_SHM_BASE_ADDRESS", nullptr);
    segment_guard g("new");
    log_mark mark;
    auto *h = static_cast<zef_shm_header *>(zef_shm_attach(g.name(), seg_size));
    ASSERT_NE(h, nullptr);
#if defined(__x86_64__)
    /* The default hint, free also beside the sanitizers' shadow memory. */
    EXPECT_EQ(h, reinterpret_cast<void *>(0x2a0000000000ULL));
#endif
    EXPECT_TRUE(mark.has("UTIL_NEW_SHM"));
    EXPECT_TRUE(mark.has("UTIL_SHM_INSTALL_INSTANCE_NOT_SET_0"));
    EXPECT_EQ(h->base, static_cast<void *>(h));
    EXPECT_EQ(h->size, seg_size);
    EXPECT_EQ(h->data_offset, 568);
    EXPECT_EQ(std::string(h->identity), std::string(g.name()) + ":0");
    EXPECT_EQ(h->nc_meta, nullptr);
    EXPECT_EQ(h->first_block, nullptr);
    EXPECT_EQ(h->shmid, shmget(g.key(), 0, 0));
    EXPECT_EQ(h->semid, semget(g.key(), 0, 0));
    EXPECT_EQ(zef_shm_nof_attached(g.name()), 1);

    /* Allocation goes to the data area; the first block is recorded once. */
    void *p = zef_shm_alloc(100);
    void *q = zef_shm_alloc(100);
    ASSERT_TRUE(p && q);
    EXPECT_EQ(h->first_block, p);
    EXPECT_GE(static_cast<char *>(p), reinterpret_cast<char *>(h) + 568);
    EXPECT_LT(static_cast<char *>(q), reinterpret_cast<char *>(h) + seg_size);

    /* A second attach of the same name is refused and keeps the first. */
    EXPECT_EQ(zef_shm_attach(g.name(), seg_size), nullptr);
    EXPECT_TRUE(mark.has("UTIL_SHM_ALREADY_ATTACHED"));
    EXPECT_EQ(zef_shm_set_metaptr(p), 1);
    EXPECT_EQ(h->nc_meta, p);
    EXPECT_EQ(zef_shm_get_metaptr(), p);
    EXPECT_EQ(zef_shm_set_al_metaptr(q), 1);
    EXPECT_EQ(zef_shm_get_al_metaptr(), q);

    ASSERT_EQ(zef_shm_detach(g.name(), 0), 1);
    EXPECT_FALSE(segment_exists(g.key()));
    EXPECT_FALSE(semaphores_exist(g.key()));
    EXPECT_EQ(zef_shm_get_metaptr(), nullptr);   /* nothing attached any more */
    EXPECT_EQ(zef_shm_detach(g.name(), 0), 1);   /* unknown now: nothing to do */

    /* The next attach builds it anew. */
    h = static_cast<zef_shm_header *>(zef_shm_attach(g.name(), seg_size));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->nc_meta, nullptr);
    ASSERT_EQ(zef_shm_detach(nullptr, 0), 1);   /* the current one */
    EXPECT_FALSE(segment_exists(g.key()));
}

TEST(ShmSegment, IdentityAndKey)
{
    char id[ZEF_SHM_IDENTITY_SIZE];
    {
        env_var inst("QOB_INSTALL_INSTANCE", nullptr);
        ASSERT_TRUE(zef_shm_identity("db1", id, sizeof id));
        EXPECT_STREQ(id, "db1:0");
    }
    std::string long_name(250, 'n');
    {
        env_var inst("QOB_INSTALL_INSTANCE", "inst7");
        ASSERT_TRUE(zef_shm_identity("db1", id, sizeof id));
        EXPECT_STREQ(id, "db1:inst7:0");
        EXPECT_FALSE(zef_shm_identity(long_name.c_str(), id, sizeof id));   /* past 255 */
    }
    /* Bytes weigh 2^28, 2^27, ... and count as signed. */
    struct { const char *identity; int32_t key; } cases[] = {
        {"a", static_cast<int32_t>(97u << 28)},
        {"ab", static_cast<int32_t>((97u << 28) + (98u << 27))},
        {"\xff", static_cast<int32_t>(0xf0000000u)},
        {"\x10", 0x4f584c44},   /* 16 * 2^28 wraps to 0, which would be private */
    };
    for (auto c : cases)
        EXPECT_EQ(zef_shm_key(c.identity), c.key) << c.identity;
    /* The weights repeat after 28 bytes. */
    std::string first28 = "x" + std::string(27, 'y');
    EXPECT_EQ(static_cast<uint32_t>(zef_shm_key((first28 + "a").c_str())) -
                  static_cast<uint32_t>(zef_shm_key(first28.c_str())),
              97u << 28);
}

TEST(ShmSegment, LockRules)
{
    segment_guard g("lock");
    ASSERT_NE(zef_shm_attach(g.name(), seg_size), nullptr);
    log_mark mark;
    const int32_t k = g.key();
    struct expect_sems { int readers, writer; };
    auto sems = [&] { return expect_sems{semaphore_value(k, 0), semaphore_value(k, 1)}; };

    EXPECT_EQ(zef_shm_unlock(g.name()), 1);   /* nothing held */
    EXPECT_EQ(zef_shm_lock(g.name(), 'x'), 0);
    EXPECT_TRUE(mark.has("UTIL_SHM_UNKNOWN_LOCKTYPE"));

    ASSERT_EQ(zef_shm_lock(g.name(), 'R'), 1);
    EXPECT_EQ(sems().readers, 1);
    EXPECT_EQ(zef_shm_lock(g.name(), 'W'), 0);
    EXPECT_TRUE(mark.has("UTIL_SHM_ALREADY_LOCKED"));
    EXPECT_EQ(zef_shm_islocked(), 'R');
    void *p = zef_shm_alloc(64);   /* allocation checks no lock */
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(zef_shm_free(p), 0);
    EXPECT_TRUE(mark.has("UTIL_SHM_LOCK_REQUIRED"));
    EXPECT_EQ(zef_shm_realloc(p, 128, 64), nullptr);
    EXPECT_EQ(zef_shm_detach(g.name(), 0), 0);
    EXPECT_TRUE(mark.has("UTIL_SHM_LOCKED"));
    EXPECT_EQ(zef_shm_nof_attached(g.name()), 0);

    ASSERT_EQ(zef_shm_relock(g.name(), 'r'), 1);   /* same kind: nothing to do */
    EXPECT_EQ(sems().readers, 1);
    ASSERT_EQ(zef_shm_relock(g.name(), 'W'), 1);
    EXPECT_EQ(sems().readers, 0);
    EXPECT_EQ(sems().writer, 1);
    EXPECT_EQ(zef_shm_islocked(), 'W');

    std::memset(p, 7, 64);
    void *n = zef_shm_realloc(p, 128, 64);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(static_cast<unsigned char *>(n)[63], 7);
    EXPECT_EQ(zef_shm_realloc(n, 32, 64), nullptr);   /* smaller than the old length */
    EXPECT_EQ(zef_shm_free(n), 1);

    ASSERT_EQ(zef_shm_relock(g.name(), 'R'), 1);
    EXPECT_EQ(sems().readers, 1);
    EXPECT_EQ(sems().writer, 0);
    ASSERT_EQ(zef_shm_unlock(g.name()), 1);
    EXPECT_EQ(sems().readers, 0);
    EXPECT_EQ(zef_shm_islocked(), 0);

    ASSERT_EQ(zef_shm_relock(g.name(), 'W'), 1);   /* no lock held: a plain write lock */
    EXPECT_EQ(sems().writer, 1);
    ASSERT_EQ(zef_shm_unlock(g.name()), 1);
    EXPECT_EQ(sems().writer, 0);

    EXPECT_EQ(zef_shm_lock("oxt_not_attached_at_all", 'R'), 0);
    EXPECT_TRUE(mark.has("UTIL_SHM_NOT_INITIALISED"));
}

int guard_unlock_failures = 0;
const zef_shm_lock_calls counted_calls = {zef_shm_lock, zef_shm_relock, zef_shm_unlock,
                                          [] { guard_unlock_failures++; }};

/* The lock guard gives back what this process holds through it on every way
 * out, never a lock that someone else in the process took, and reports a
 * release that fails. */
TEST(ShmSegment, LockGuardGivesBackItsOwnLockOnly)
{
    segment_guard g("guard");
    ASSERT_NE(zef_shm_attach(g.name(), seg_size), nullptr);
    {
        zef_shm_lock_guard lock(g.name());
        ASSERT_TRUE(lock.take('R'));
        ASSERT_TRUE(lock.take('W'));   /* converted */
        EXPECT_EQ(zef_shm_islocked(), 'W');
    }
    EXPECT_EQ(zef_shm_islocked(), 0);
    EXPECT_EQ(semaphore_value(g.key(), 1), 0);

    ASSERT_EQ(zef_shm_lock(g.name(), 'R'), 1);
    {
        zef_shm_lock_guard inner(g.name());
        EXPECT_FALSE(inner.take('W'));   /* a lock is held already */
        EXPECT_FALSE(inner.held());
    }
    EXPECT_EQ(zef_shm_islocked(), 'R');   /* the outer lock stays */
    ASSERT_EQ(zef_shm_unlock(g.name()), 1);

    {
        zef_shm_lock_guard lock(g.name(), counted_calls);
        ASSERT_TRUE(lock.take('W'));
        semctl(semget(g.key(), 0, 0), 0, IPC_RMID);   /* the release cannot succeed */
    }
    EXPECT_EQ(guard_unlock_failures, 1);
}

/* Read to write: when the write lock cannot be had after the read lock was
 * given up (here the set is removed while the change waits for a reader),
 * the caller holds no lock and is told. */
TEST(ShmSegment, ReadToWriteChangeThatFailsLeavesNoLock)
{
    segment_guard g("relock");
    ASSERT_NE(zef_shm_attach(g.name(), seg_size), nullptr);
    channel reading, converting;
    children kids;
    kids.spawn([&] {   /* a reader that stays */
        if (zef_shm_lock(g.name(), 'R') != 1)
            return 1;
        reading.send(1);
        pause();
        return 0;
    });
    kids.spawn([&] {
        long long v;
        if (!reading.receive(&v) || zef_shm_lock(g.name(), 'R') != 1)
            return 1;
        log_mark mark;
        converting.send(1);
        if (zef_shm_relock(g.name(), 'W') != 0)
            return 2;
        if (zef_shm_islocked() != 0)
            return 3;
        return mark.has("UTIL_SHM_RELOCK_LOST") ? 0 : 4;
    });
    long long v;
    ASSERT_TRUE(converting.receive(&v));
    ASSERT_TRUE(wait_for_waiters(g.key(), 0, 1));   /* the change waits for the reader */
    EXPECT_EQ(semaphore_value(g.key(), 0), 1);   /* its own read lock is given up */
    semctl(semget(g.key(), 0, 0), 0, IPC_RMID);
    EXPECT_EQ(kids.wait(1), 0);
    kill(kids.pid(0), SIGKILL);
    kids.wait(0);
    /* A process that attaches now makes a new set, which this one, still
     * attached, then locks through the segment header too. */
    channel attached, leave;
    kids.spawn([&] {
        if (zef_shm_detach(g.name(), 0) != 1)   /* start as a fresh process */
            return 3;
        if (!zef_shm_attach(g.name(), seg_size))
            return 1;
        attached.send(1);
        long long w;
        leave.receive(&w);
        return zef_shm_detach(g.name(), 0) == 1 ? 0 : 2;
    });
    ASSERT_TRUE(attached.receive(&v));
    ASSERT_TRUE(semaphores_exist(g.key()));
    EXPECT_EQ(zef_shm_lock(g.name(), 'W'), 1);
    EXPECT_EQ(semaphore_value(g.key(), 1), 1);
    EXPECT_EQ(zef_shm_unlock(g.name()), 1);
    leave.send(1);
    EXPECT_EQ(kids.wait(2), 0);
    EXPECT_EQ(zef_shm_detach(g.name(), 0), 1);
    EXPECT_FALSE(segment_exists(g.key()));
    EXPECT_FALSE(semaphores_exist(g.key()));
}

/* A segment that another program made on our key is reported, never used,
 * never removed, whether or not that program still has it attached; so is
 * one in use that names our identity but whose header is not one we wrote. */
TEST(ShmSegment, ForeignSegmentOnTheKeyIsLeftAlone)
{
    struct {
        const char *what;
        bool our_identity, still_attached;
        const char *reported;
    } cases[] = {
        {"foreign, abandoned", false, false, "UTIL_SHM_WRONG_NAME"},
        {"foreign, in use", false, true, "UTIL_SHM_WRONG_NAME"},
        {"our identity, bad header, in use", true, true, "UTIL_SHM_BAD_HEADER"},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        segment_guard g("foreign");
        int id = shmget(g.key(), 4096, IPC_CREAT | IPC_EXCL | 0600);
        ASSERT_GE(id, 0);
        char *mine = static_cast<char *>(shmat(id, nullptr, 0));
        ASSERT_NE(mine, reinterpret_cast<char *>(-1));
        std::memset(mine, 0x5a, 4096);
        if (c.our_identity)
            ASSERT_TRUE(zef_shm_identity(g.name(), mine + 36, ZEF_SHM_IDENTITY_SIZE));
        else
            std::strcpy(mine + 36, "someone_else:0");
        if (!c.still_attached)
            shmdt(mine);

        log_mark mark;
        EXPECT_EQ(zef_shm_attach(g.name(), seg_size), nullptr);
        EXPECT_TRUE(mark.has(c.reported));
        EXPECT_FALSE(mark.has("UTIL_ABANDONED_SHM_DETECTED"));
        EXPECT_FALSE(mark.has("UTIL_SHM_ATTACH_SUCCESS"));
        EXPECT_EQ(shmget(g.key(), 0, 0), id);
        EXPECT_EQ(zef_shm_get_nattch(id), c.still_attached ? 1 : 0);
        EXPECT_FALSE(semaphores_exist(g.key()));   /* ours, made for nothing: gone */
        if (!c.still_attached)
            mine = static_cast<char *>(shmat(id, nullptr, 0));
        EXPECT_EQ(mine[0], 0x5a);
        EXPECT_EQ(mine[4095], 0x5a);
        shmdt(mine);
    }
}

/* Abandoned segments (nobody attached) are removed and made anew when they
 * are ours or were never filled in. */
TEST(ShmSegment, AbandonedSegmentIsRebuilt)
{
    {   /* ours: a process that died without detaching */
        segment_guard g("abandoned");
        children kids;
        kids.spawn([&] {
            auto *h = static_cast<zef_shm_header *>(zef_shm_attach(g.name(), seg_size));
            if (!h)
                return 1;
            h->nc_meta = h;   /* something a fresh segment must not have */
            return 0;
        });
        ASSERT_EQ(kids.wait(0), 0);
        int old_id = shmget(g.key(), 0, 0);
        ASSERT_GE(old_id, 0);
        ASSERT_EQ(zef_shm_get_nattch(old_id), 0);
        log_mark mark;
        auto *h = static_cast<zef_shm_header *>(zef_shm_attach(g.name(), seg_size));
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(mark.has("UTIL_ABANDONED_SHM_DETECTED"));
        EXPECT_EQ(h->nc_meta, nullptr);
        EXPECT_NE(h->shmid, old_id);
        EXPECT_EQ(zef_shm_detach(g.name(), 0), 1);
    }
    {   /* never filled in: its creator died before writing the header */
        segment_guard g("zeroed");
        int id = shmget(g.key(), 8192, IPC_CREAT | IPC_EXCL | 0600);
        ASSERT_GE(id, 0);
        log_mark mark;
        ASSERT_NE(zef_shm_attach(g.name(), seg_size), nullptr);
        EXPECT_TRUE(mark.has("UTIL_ABANDONED_SHM_DETECTED"));
        EXPECT_EQ(zef_shm_nof_attached(g.name()), 1);
        EXPECT_EQ(zef_shm_detach(g.name(), 0), 1);
        EXPECT_FALSE(segment_exists(g.key()));
    }
}

/* A later process maps the segment at the creator's address even when the
 * system would choose another, and whatever size it asks for. */
TEST(ShmSegment, LaterProcessMapsAtTheCreatorsBase)
{
    segment_guard g("base");
    /* The creator is a child; this process attaches while it is there. */
    channel ready, done;
    children kids;
    kids.spawn([&] {
        auto *ch = static_cast<zef_shm_header *>(zef_shm_attach(g.name(), seg_size));
        if (!ch)
            return 1;
        void *block = zef_shm_alloc(64);
        std::strcpy(static_cast<char *>(block), "written by the creator");
        zef_shm_set_metaptr(block);
        ready.send(reinterpret_cast<long long>(ch));
        long long v;
        done.receive(&v);
        return zef_shm_detach(g.name(), 0) == 1 ? 0 : 2;
    });
    long long base = 0;
    ASSERT_TRUE(ready.receive(&base));
    log_mark mark;
    auto *mine = static_cast<zef_shm_header *>(zef_shm_attach(g.name(), 4 * seg_size));
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(reinterpret_cast<long long>(mine), base);
    EXPECT_TRUE(mark.has("UTIL_BASE_ADDRESS_DIFFER"));
    EXPECT_EQ(mine->size, seg_size);   /* the creator's size counts */
    EXPECT_STREQ(static_cast<char *>(zef_shm_get_metaptr()), "written by the creator");
    EXPECT_EQ(zef_shm_nof_attached(g.name()), 2);
    ASSERT_EQ(zef_shm_detach(g.name(), 0), 1);
    EXPECT_TRUE(segment_exists(g.key()));   /* the child is still attached */
    done.send(1);
    EXPECT_EQ(kids.wait(0), 0);
    EXPECT_FALSE(segment_exists(g.key()));
    EXPECT_FALSE(semaphores_exist(g.key()));
}

/* A process whose copy of the creator's address range is taken fails with
 * a clear error and records nothing. */
TEST(ShmSegment, BaseAddressTakenFailsCleanly)
{
    segment_guard g("taken");
    channel addr, go;
    children kids;
    kids.spawn([&] {
        long long base;
        if (!addr.receive(&base))
            return 1;
        void *blocker = mmap(reinterpret_cast<void *>(base), 4096, PROT_READ,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (blocker != reinterpret_cast<void *>(base))
            return 2;
        log_mark mark;
        if (zef_shm_attach(g.name(), seg_size) != nullptr)
            return 3;
        if (!mark.has("UTIL_SHM_BASE_UNAVAILABLE"))
            return 4;
        if (zef_shm_get_metaptr() != nullptr || zef_shm_lock(g.name(), 'R') != 0)
            return 5;
        munmap(blocker, 4096);
        if (zef_shm_attach(g.name(), seg_size) != reinterpret_cast<void *>(base))
            return 6;   /* once the range is free again it works */
        return zef_shm_detach(g.name(), 0) == 1 ? 0 : 7;
    });
    void *h = zef_shm_attach(g.name(), seg_size);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(addr.send(reinterpret_cast<long long>(h)));
    EXPECT_EQ(kids.wait(0), 0);
    EXPECT_EQ(zef_shm_nof_attached(g.name()), 1);
    ASSERT_EQ(zef_shm_detach(g.name(), 0), 1);
    EXPECT_FALSE(segment_exists(g.key()));
}

TEST(ShmSegment, CreatorUsesTheConfiguredHintAddress)
{
    struct { const char *hint; bool at_hint; } cases[] = {{"2b0000000000", true}, {"0", false}};
    for (auto c : cases) {
        env_var hint("QOB_SHM_BASE_ADDRESS", c.hint);
        segment_guard g("hint");
        void *h = zef_shm_attach(g.name(), seg_size);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h == reinterpret_cast<void *>(0x2b0000000000ULL), c.at_hint) << c.hint;
        ASSERT_EQ(zef_shm_detach(g.name(), 0), 1);
    }
    {   /* a hint that is taken falls back to the system's choice */
        env_var hint("QOB_SHM_BASE_ADDRESS", "2b0000000000");
        void *blocker = mmap(reinterpret_cast<void *>(0x2b0000000000ULL), 4096, PROT_READ,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        ASSERT_EQ(blocker, reinterpret_cast<void *>(0x2b0000000000ULL));
        segment_guard g("hint");
        void *h = zef_shm_attach(g.name(), seg_size);
        EXPECT_NE(h, nullptr);
        EXPECT_NE(h, blocker);
        munmap(blocker, 4096);
        ASSERT_EQ(zef_shm_detach(g.name(), 0), 1);
    }
}

/* Only the last process to detach removes segment and semaphores, in
 * whichever order the processes leave. */
TEST(ShmSegment, LastDetacherRemovesEarlierOnesDoNot)
{
    for (bool parent_first : {true, false}) {
        segment_guard g("last");
        channel attached, leave, left;
        children kids;
        kids.spawn([&] {
            if (!zef_shm_attach(g.name(), seg_size))
                return 1;
            attached.send(1);
            long long v;
            if (!leave.receive(&v))
                return 2;
            if (zef_shm_detach(g.name(), 0) != 1)
                return 3;
            left.send(1);
            return 0;
        });
        long long v;
        ASSERT_TRUE(attached.receive(&v));
        ASSERT_NE(zef_shm_attach(g.name(), seg_size), nullptr);
        ASSERT_EQ(zef_shm_nof_attached(g.name()), 2);
        if (parent_first) {
            ASSERT_EQ(zef_shm_detach(g.name(), 0), 1);
            EXPECT_TRUE(segment_exists(g.key()));
            EXPECT_TRUE(semaphores_exist(g.key()));
            leave.send(1);
            ASSERT_TRUE(left.receive(&v));
        } else {
            leave.send(1);
            ASSERT_TRUE(left.receive(&v));
            EXPECT_TRUE(segment_exists(g.key()));
            EXPECT_EQ(zef_shm_nof_attached(g.name()), 1);
            ASSERT_EQ(zef_shm_detach(g.name(), 0), 1);
        }
        EXPECT_EQ(kids.wait(0), 0);
        EXPECT_FALSE(segment_exists(g.key())) << parent_first;
        EXPECT_FALSE(semaphores_exist(g.key())) << parent_first;
    }
}

/* The system gives back the write lock of a process that dies holding it. */
TEST(ShmSegment, KilledWriterDoesNotBlockTheOthers)
{
    segment_guard g("killed");
    ASSERT_NE(zef_shm_attach(g.name(), seg_size), nullptr);
    channel locked;
    children kids;
    kids.spawn([&] {
        /* attached through the fork */
        if (zef_shm_lock(g.name(), 'W') != 1)
            return 1;
        locked.send(1);
        pause();
        return 0;
    });
    long long v;
    ASSERT_TRUE(locked.receive(&v));
    EXPECT_EQ(semaphore_value(g.key(), 1), 1);
    kill(kids.pid(0), SIGKILL);
    EXPECT_EQ(kids.wait(0), 128 + SIGKILL);
    ASSERT_EQ(semaphore_value(g.key(), 1), 0);   /* undone: a lock below cannot hang */
    ASSERT_EQ(zef_shm_lock(g.name(), 'W'), 1);
    ASSERT_EQ(zef_shm_unlock(g.name()), 1);
    ASSERT_EQ(zef_shm_detach(g.name(), 0), 1);
    EXPECT_FALSE(segment_exists(g.key()));
}

std::atomic<int> hup_seen{0};
std::atomic<int> readers_when_hup{-1};
std::atomic<int> usr1_seen{0};
int hup_semid = -1;

void on_hup(int)
{
    readers_when_hup = semctl(hup_semid, 0, GETVAL);
    hup_seen++;
}
void on_usr1(int) { usr1_seen++; }

/* A lock wait holds SIGHUP off and delivers it once the lock is taken; an
 * unrelated signal interrupts the wait without failing the lock. */
TEST(ShmSegment, SighupHeldDuringLockWaitAndDeliveredAfter)
{
    segment_guard g("hup");
    ASSERT_NE(zef_shm_attach(g.name(), seg_size), nullptr);
    channel go, waiting;
    children kids;
    kids.spawn([&] {   /* attached through the fork, holding no lock */
        hup_semid = semget(g.key(), 0, 0);
        struct sigaction sa {};
        sa.sa_handler = on_hup;
        sigaction(SIGHUP, &sa, nullptr);
        sa.sa_handler = on_usr1;   /* no SA_RESTART: the wait sees EINTR */
        sigaction(SIGUSR1, &sa, nullptr);
        long long v;
        if (!go.receive(&v))
            return 5;
        waiting.send(1);
        if (zef_shm_lock(g.name(), 'R') != 1)
            return 1;
        if (hup_seen != 1)
            return 2;   /* not delivered, or delivered twice */
        if (readers_when_hup != 1)
            return 3;   /* delivered before the lock was taken */
        if (usr1_seen != 1)
            return 4;
        zef_shm_unlock(g.name());
        zef_shm_detach(g.name(), 0);
        return 0;
    });
    ASSERT_EQ(zef_shm_lock(g.name(), 'W'), 1);
    go.send(1);
    long long v;
    ASSERT_TRUE(waiting.receive(&v));
    ASSERT_TRUE(wait_for_waiters(g.key(), 1, 1));   /* the child waits for the writer */
    kill(kids.pid(0), SIGHUP);
    kill(kids.pid(0), SIGUSR1);
    usleep(100000);
    ASSERT_EQ(zef_shm_unlock(g.name()), 1);
    EXPECT_EQ(kids.wait(0), 0);
    ASSERT_EQ(zef_shm_detach(g.name(), 0), 1);
    EXPECT_FALSE(segment_exists(g.key()));
}

volatile sig_atomic_t stop_asked = 0;
void on_stop(int) { stop_asked = 1; }
bool stop_pending() { return stop_asked != 0; }

/* A lock wait interrupted by a signal gives up once a stop has been asked
 * for, holding no lock; while none has, it resumes and gets the lock. */
TEST(ShmSegment, StopRequestEndsALockWait)
{
    for (bool stop : {true, false}) {
        segment_guard g("stop");
        ASSERT_NE(zef_shm_attach(g.name(), seg_size), nullptr);
        channel go, outcome;
        children kids;
        kids.spawn([&] {   /* attached through the fork, holding no lock */
            struct sigaction sa {};
            sa.sa_handler = stop ? on_stop : on_usr1;
            sigaction(SIGUSR1, &sa, nullptr);
            zef_shm_set_stop_check(stop_pending);
            long long v;
            if (!go.receive(&v))
                return 5;
            int r = zef_shm_lock(g.name(), 'W');
            /* 100 more while still counted as a waiting writer */
            outcome.send(r * 10 + (zef_shm_islocked() ? 1 : 0) + (semaphore_value(g.key(), 2) ? 100 : 0));
            zef_shm_unlock(g.name());
            return zef_shm_detach(g.name(), 0) == 1 ? 0 : 6;
        });
        log_mark mark;
        ASSERT_EQ(zef_shm_lock(g.name(), 'W'), 1);
        go.send(1);
        ASSERT_TRUE(wait_for_waiters(g.key(), 1, 1));   /* the child waits for the writer */
        kill(kids.pid(0), SIGUSR1);
        long long v = -1;
        if (stop) {
            ASSERT_TRUE(outcome.receive(&v, 5000)) << "the wait went on after the stop";
            EXPECT_EQ(v, 0);   /* failed, holding nothing, no longer waiting */
            EXPECT_TRUE(mark.has("UTIL_SHM_SIGNAL"));
            EXPECT_EQ(semaphore_value(g.key(), 1), 1);   /* only this process's lock */
            EXPECT_EQ(zef_shm_unlock(g.name()), 1);
        } else {
            EXPECT_FALSE(outcome.receive(&v, 300));   /* still waiting */
            EXPECT_EQ(zef_shm_unlock(g.name()), 1);
            ASSERT_TRUE(outcome.receive(&v));
            EXPECT_EQ(v, 11);
        }
        EXPECT_EQ(kids.wait(0), 0) << stop;
        ASSERT_EQ(zef_shm_detach(g.name(), 0), 1);
        EXPECT_FALSE(segment_exists(g.key()));
    }
}

/* A set on the key that nobody operates on. One that a creator killed
 * between making it and its first operation left is, once the wait for
 * that creator is over, removed when it guards no segment (and the attach
 * goes on) and left alone beside one; one of another build, with fewer
 * semaphores than this build's lock, is reported and left alone at once. */
TEST(ShmSegment, LeftOrForeignSemaphoreSetOnTheKey)
{
    zef_shm_set_creator_wait_unit(1000);   /* 496 ms in all */
    struct {
        int nsems;
        bool with_segment;
        const char *logged;
        bool attaches;
    } cases[] = {
        {3, false, "UTIL_SHM_STALE_SEM_REMOVED", true},
        {3, true, "UTIL_SHM_SEM_TIMEOUT", false},
        {2, false, "UTIL_SHM_SEM_LAYOUT", false},
    };
    for (const auto &c : cases) {
        segment_guard g("stale");
        int semid = semget(g.key(), c.nsems, IPC_CREAT | IPC_EXCL | 0660);   /* never operated on */
        ASSERT_GE(semid, 0);
        int shmid = c.with_segment ? shmget(g.key(), seg_size, IPC_CREAT | IPC_EXCL | 0660) : -1;
        log_mark mark;
        void *p = zef_shm_attach(g.name(), seg_size);
        EXPECT_TRUE(mark.has(c.logged)) << c.logged;
        if (c.attaches) {
            ASSERT_NE(p, nullptr);
            EXPECT_NE(semget(g.key(), 0, 0), semid);   /* a set of its own */
            ASSERT_EQ(zef_shm_detach(g.name(), 0), 1);
            EXPECT_FALSE(semaphores_exist(g.key()));
        } else {
            EXPECT_EQ(p, nullptr) << c.logged;
            EXPECT_FALSE(mark.has("UTIL_SHM_STALE_SEM_REMOVED")) << c.logged;
            EXPECT_EQ(semget(g.key(), 0, 0), semid) << c.logged;
            if (shmid >= 0)
                shmctl(shmid, IPC_RMID, nullptr);
        }
    }
    zef_shm_set_creator_wait_unit(1000000);
}

} // namespace
