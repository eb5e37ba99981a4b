/*
 * zef_shm: the System V shared segment that the loader processes of one
 * installation share, its header, its reader/writer lock (a set of three
 * semaphores: 0 counts readers, 1 is the writer, 2 counts the writers
 * waiting) and allocation from it.
 *
 * The lock is fair to writers: a writer first counts itself as waiting,
 * and no new reader comes in while any writer waits, so a writer waits only
 * for the readers already inside. Every change of a semaphore is undone by
 * the system when its process dies, waiting or holding.
 *
 * The holder of the write lock is named in the header (pid and start time)
 * while it holds it. A process that takes the write lock and finds the
 * name of a holder that is gone knows that holder died in the middle of a
 * change: the segment is marked damaged for good (logged once, with the
 * dead holder's pid), the NC area's overflow flag is raised so that every
 * loader stops and the next start builds a fresh segment, and nothing more
 * is allocated from or freed into it.
 *
 * Every process maps the segment at the address where its creator mapped it,
 * so that pointers stored inside are valid everywhere. The creator asks for
 * a fixed hint address (QOB_SHM_BASE_ADDRESS, hexadecimal; 0 lets the system
 * choose) and falls back to the system's choice.
 *
 * A process holds at most one lock at a time, whatever the segment. A lock
 * call first tries without waiting; while it really waits, SIGHUP is held
 * off and delivered once the call is done, and a wait that another signal
 * interrupts resumes unless a stop has been requested (zef_shm_set_stop_check).
 *
 * Pointers stored in the header (the allocator's block, the NC and alarm
 * metadata) are checked to lie in the data area before they are followed:
 * a broken header is logged and the request refused.
 */
#ifndef OX_ZEF_SHM_H
#define OX_ZEF_SHM_H

#include <cstddef>
#include <cstdint>

#include "sh_alloc.h"

/* ZEF_SHM_NC_OVERFLOW_OFFSET: where the NC metadata block (found through
 * the header's NC metadata pointer) keeps its one-byte overflow flag. */
enum {
    ZEF_SHM_NAME_MAX = 255,
    ZEF_SHM_IDENTITY_SIZE = 260,
    ZEF_SHM_DATA_OFFSET = 568,
    ZEF_SHM_NC_OVERFLOW_OFFSET = 16
};

/* At offset 0 of the segment; a shared-memory format, layout fixed. */
struct zef_shm_header {
    void *first_block;        /* first block ever allocated; 0 in a new segment */
    void *base;               /* where the creator mapped the segment */
    uint64_t size;            /* bytes, as requested at creation */
    int32_t shmid;
    int32_t semid;
    int32_t data_offset;      /* ZEF_SHM_DATA_OFFSET */
    char identity[ZEF_SHM_NAME_MAX + 1];   /* NUL-terminated */
    /* The write lock's holder while it holds it, else 0; minus the pid of
     * a holder that died holding it: the segment is damaged. The holder's
     * start time is kept in control.holder_start. */
    int32_t writer_pid;
    void *nc_meta;            /* NC metadata; 0 in a new segment */
    void *al_meta;            /* alarm metadata; 0 in a new segment */
    sh_control control;       /* allocator control area for one block */
};

static_assert(offsetof(zef_shm_header, base) == 8, "segment header layout");
static_assert(offsetof(zef_shm_header, size) == 16, "segment header layout");
static_assert(offsetof(zef_shm_header, shmid) == 24, "segment header layout");
static_assert(offsetof(zef_shm_header, semid) == 28, "segment header layout");
static_assert(offsetof(zef_shm_header, data_offset) == 32, "segment header layout");
static_assert(offsetof(zef_shm_header, identity) == 36, "segment header layout");
static_assert(offsetof(zef_shm_header, writer_pid) == 292, "segment header layout");
static_assert(offsetof(zef_shm_header, nc_meta) == 296, "segment header layout");
static_assert(offsetof(zef_shm_header, al_meta) == 304, "segment header layout");
static_assert(offsetof(zef_shm_header, control) == 312, "segment header layout");
static_assert(sizeof(zef_shm_header) == ZEF_SHM_DATA_OFFSET, "segment header layout");

/* Identity string of a segment name ("name:instance:0" or "name:0"). */
bool zef_shm_identity(const char *name, char *out, size_t out_size);
/* IPC key of an identity string; never 0 (IPC_PRIVATE). */
int32_t zef_shm_key(const char *identity);

void *zef_shm_attach(const char *name, uint64_t size);
int zef_shm_detach(const char *name, int unused);
int zef_shm_nof_attached(const char *name);

/* type: 'R'/'r' shared read lock, 'W'/'w' exclusive write lock. */
int zef_shm_lock(const char *name, char type);
/* Converts the held lock (or takes one). Read to write releases the read lock
 * first; when the write lock then cannot be had, the process holds no lock. */
int zef_shm_relock(const char *name, char type);
int zef_shm_unlock(const char *name);

/* Both refuse a damaged segment (none, 0). */
void *zef_shm_alloc(uint64_t size);
int zef_shm_free(void *p);
void *zef_shm_realloc(void *p, uint64_t new_size, uint64_t old_len);

/* The NC metadata pointer of the current segment: none when it is unset, no
 * segment is current, or the stored pointer is broken (logged). */
void *zef_shm_get_metaptr();
/* The same, telling the cases apart: 1 with *p (none when unset), or 0 with
 * *p none when no segment is current or the stored pointer does not lie in
 * the data area on a block boundary (UTIL_SHM_BAD_POINTER). */
int zef_shm_read_metaptr(void **p);
int zef_shm_set_metaptr(void *p);
void *zef_shm_get_al_metaptr();
int zef_shm_read_al_metaptr(void **p);
int zef_shm_set_al_metaptr(void *p);

int zef_shm_select(const char *name);
/* The lock held: 0 none, else its character ('R', 'r', 'W' or 'w'). */
int zef_shm_islocked();
int zef_shm_get_nattch(int shmid);

/* Installs the question that a lock wait interrupted by a signal asks: when
 * it answers true (a stop of the process has been requested), the wait gives
 * up (UTIL_SHM_SIGNAL; the call fails and the lock is not held); without a
 * check, or while it answers false, the wait resumes. The driver installs it
 * at start-up; nullptr removes it. */
void zef_shm_set_stop_check(bool (*stop_requested)());

/* An attach that finds the semaphore set of its key made but never used
 * waits for its creator: attempt i (0 to 31) sleeps i units, 496 units in
 * all, before the set counts as left by a killed creator. The unit is one
 * second; only the tests shorten it. */
void zef_shm_set_creator_wait_unit(unsigned microseconds);

/* The lock calls a zef_shm_lock_guard makes: these functions themselves
 * (zef_shm_plain_calls), or a layer's wrappers with its own messages.
 * unlock_failed, when set, reports a release that failed. */
struct zef_shm_lock_calls {
    int (*lock)(const char *name, char type);
    int (*relock)(const char *name, char type);
    int (*unlock)(const char *name);
    void (*unlock_failed)();
};
extern const zef_shm_lock_calls zef_shm_plain_calls;

/*
 * The segment lock of one piece of work, given back on every way out.
 * take() takes the lock, or converts the one this guard holds. A take that
 * fails while another lock of this process is held leaves that one alone;
 * a conversion that fails leaves the guard holding what the process still
 * holds (a failed change to read keeps the write lock, a failed change to
 * write keeps nothing), so that it is given back all the same.
 */
class zef_shm_lock_guard {
public:
    explicit zef_shm_lock_guard(const char *name, const zef_shm_lock_calls &calls = zef_shm_plain_calls)
        : name_(name), calls_(&calls)
    {
    }
    ~zef_shm_lock_guard() { release(); }
    zef_shm_lock_guard(const zef_shm_lock_guard &) = delete;
    zef_shm_lock_guard &operator=(const zef_shm_lock_guard &) = delete;

    bool take(char type);
    void release();
    bool held() const { return held_; }

private:
    const char *name_;
    const zef_shm_lock_calls *calls_;
    bool held_ = false;
};

#endif
