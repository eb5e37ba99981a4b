/*
 * zef_shm: creation, attachment and removal of the installation's shared
 * segment, its reader/writer lock on three System V semaphores, the mark of
 * the write lock's holder in the header, and the allocator entry points over
 * the segment's one memory block.
 *
 * Divisions, in file order: the per-process state and the lock's
 * semaphore operations (fair to writers; SIGHUP held off while waiting);
 * error logging; the records of where this process maps each segment;
 * header checks and anchors; the write lock holder's mark and the damage
 * it reveals; finding, probing and creating the segment; identity and key;
 * attach and detach; the public lock calls; allocation; header anchors and
 * settings; the lock guard.
 *
 * Attaching runs under the segment's write lock from before the segment is
 * looked up until its header is checked or written, so two processes that
 * start at once never build two segments; detaching re-checks the attach
 * count under the same lock, so the last process never removes a segment
 * that another one has just attached.
 */
#include "zef_shm.h"
#include "zef_process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include <pthread.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include "eh_table.h"
#include "log.h"

/* The log tag of every message of the shared-segment module. */
const char *const MOD = "UTIL";

namespace {

/* Per process: where each segment is mapped, the current name, the lock held. */
eh_table *base_addresses = nullptr;
std::string last_name;          /* the entry of base_addresses looked up last, */
void *last_address = nullptr;   /* kept so that a lock and unlock pair hashes no name */
bool last_valid = false;
std::string current_name;
char current_lock = 0;
int lock_semid = -1;   /* the semaphore set of the held lock */
zef_shm_header *lock_header = nullptr;   /* the segment of the held lock */

/* Semaphores: 0 counts readers, 1 is the writer, 2 counts waiting writers.
 * A reader comes in only while no writer holds or waits; a writer that
 * cannot have the lock at once counts itself as waiting (which keeps new
 * readers out), then takes the lock and leaves the count in one step. */
enum { sem_readers = 0, sem_writer = 1, sem_writers_waiting = 2, sem_count = 3 };
sembuf read_lock_sops[] = {{sem_writer, 0, 0}, {sem_writers_waiting, 0, 0}, {sem_readers, +1, SEM_UNDO}};
sembuf write_lock_now_sops[] = {
    {sem_writer, 0, 0}, {sem_writers_waiting, 0, 0}, {sem_readers, 0, 0}, {sem_writer, +1, SEM_UNDO}};
sembuf write_wait_sops[] = {{sem_writers_waiting, +1, SEM_UNDO}};
sembuf write_unwait_sops[] = {{sem_writers_waiting, -1, SEM_UNDO}};
sembuf write_lock_waited_sops[] = {
    {sem_writer, 0, 0}, {sem_readers, 0, 0}, {sem_writer, +1, SEM_UNDO}, {sem_writers_waiting, -1, SEM_UNDO}};
sembuf read_unlock_sops[] = {{sem_readers, -1, SEM_UNDO}};
sembuf write_unlock_sops[] = {{sem_writer, -1, SEM_UNDO}};
sembuf write_to_read_sops[] = {{sem_writer, -1, SEM_UNDO}, {sem_writer, 0, 0}, {sem_readers, +1, SEM_UNDO}};
const size_t max_sops = 4;

const int32_t zero_key_substitute = 0x4f584c44;   /* a key of 0 would be private */
const int attach_attempts = 20;                   /* retries when the set vanishes */
const int sem_wait_attempts = 32;
unsigned creator_wait_unit_us = 1000000;          /* attempt i sleeps i units */
bool (*stop_requested)() = nullptr;
const int holder_exit_polls = 2000;               /* 1 ms each */

#if defined(__x86_64__)
/* Far from the program, its heap, the mmap area and the stack, and in the
 * part of the address space that AddressSanitizer leaves to the program. */
const uintptr_t default_hint = 0x2a0000000000ULL;
#else
const uintptr_t default_hint = 0;
#endif

union semun_arg {
    int val;
    semid_ds *buf;
    unsigned short *array;
};

unsigned long as_ulong(const void *p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

bool is_read(char c) { return c == 'R' || c == 'r'; }
bool is_write(char c) { return c == 'W' || c == 'w'; }

/* Holds SIGHUP off for its lifetime; a pending one is delivered at the end. */
class hup_hold {
public:
    hup_hold()
    {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &s, &old_);
    }
    ~hup_hold() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    hup_hold(const hup_hold &) = delete;
    hup_hold &operator=(const hup_hold &) = delete;

private:
    sigset_t old_;
};

/* One semop that may wait, resumed when a signal interrupts the wait unless
 * a stop has been requested meanwhile: 0 or the errno (EINTR: given up). */
int semop_resumed(int semid, sembuf *ops, size_t n)
{
    for (;;) {
        if (semop(semid, ops, n) == 0)
            return 0;
        if (errno != EINTR)
            return errno;
        if (stop_requested && stop_requested())
            return EINTR;
    }
}

/* One operation list without waiting: 0, or the errno (EAGAIN: it would
 * have to wait). */
int semop_now(int semid, const sembuf *ops, size_t n)
{
    sembuf now[max_sops];
    for (size_t i = 0; i < n; i++) {
        now[i] = ops[i];
        now[i].sem_flg = static_cast<short>(now[i].sem_flg | IPC_NOWAIT);
    }
    return semop(semid, now, n) == 0 ? 0 : errno;
}

/* One operation list: first without waiting, which is what nearly always
 * suffices; only a real wait holds SIGHUP off. 0 or the errno. */
int semop_locked(int semid, sembuf *ops, size_t n)
{
    int err = semop_now(semid, ops, n);
    if (err != EAGAIN && err != EINTR)
        return err;
    hup_hold hold;
    return semop_resumed(semid, ops, n);
}

/* The write lock: at once when nobody holds or waits for the lock; else as
 * a waiting writer, which no new reader passes. A wait given up takes the
 * writer off the waiting count again. 0 or the errno. */
int take_write_lock(int semid)
{
    int err = semop_now(semid, write_lock_now_sops, 4);
    if (err != EAGAIN && err != EINTR)
        return err;
    hup_hold hold;
    if ((err = semop_now(semid, write_wait_sops, 1)) != 0)
        return err;
    err = semop_resumed(semid, write_lock_waited_sops, 4);
    if (err && err != EIDRM && err != EINVAL)
        semop_now(semid, write_unwait_sops, 1);
    return err;
}

void sleep_units(unsigned n)
{
    unsigned long long us = static_cast<unsigned long long>(n) * creator_wait_unit_us;
    timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000 * 1000)};
    nanosleep(&ts, nullptr);
}

void log_sem_error(int err)
{
    switch (err) {
    case EINTR: LOG_MSG(LOG_ERROR, MOD, "UTIL_SHM_SIGNAL"); break;
    case EAGAIN: LOG_MSG(LOG_ERROR, MOD, "UTIL_SHM_DEADLOK"); break;
    case ENOMEM: LOG_MSG(LOG_ERROR, MOD, "UTIL_SHM_MEMORY"); break;
    case EACCES: LOG_MSG(LOG_ERROR, MOD, "UTIL_SHM_ACCESS"); break;
    case EINVAL: LOG_MSG(LOG_ERROR, MOD, "UTIL_SHM_SEMID"); break;
    case ERANGE: LOG_MSG(LOG_ERROR, MOD, "UTIL_SHM_RANGE"); break;
    case EIDRM: LOG_MSG(LOG_ERROR, MOD, "UTIL_SHM_DESTROYED"); break;
    default: break;
    }
}

/* Errors of the segment and semaphore calls of attach and detach. */
void log_ipc_error(int err, bool creating, uint64_t size)
{
    switch (err) {
    case EACCES:
    case EPERM: LOG_MSG(LOG_ERROR, MOD, "UTIL_SHM_ACCESS"); break;
    case EIDRM: LOG_MSG(LOG_ERROR, MOD, "UTIL_SHM_DESTROYED"); break;
    case ENOMEM:
    case ENOSPC: LOG_MSG(LOG_ERROR, MOD, "UTIL_SHM_MEMORY"); break;
    case EINVAL:
        if (creating)
            LOG_MSG(LOG_ERROR, MOD, "UTIL_SHM_WRONG_SIZE", static_cast<unsigned long long>(size));
        else
            LOG_MSG(LOG_ERROR, MOD, "UTIL_SHM_SHMID");
        break;
    default: break;
    }
}

bool valid_name(const char *name)
{
    if (name && *name && std::strlen(name) <= ZEF_SHM_NAME_MAX)
        return true;
    LOG_MSG(LOG_ERROR, MOD, "UTIL_SHM_INVALID_NAME", log_quote(name ? name : ""));
    return false;
}

void *recorded_address(const char *name, size_t len)
{
    if (last_valid && last_name.size() == len && last_name.compare(0, len, name, len) == 0)
        return last_address;
    if (!base_addresses)
        return nullptr;
    last_address = eh_find(base_addresses, name, static_cast<int32_t>(len));
    last_name.assign(name, len);
    last_valid = true;
    return last_address;
}

void *recorded_address(const std::string &name) { return recorded_address(name.data(), name.size()); }

bool record_address(const std::string &name, void *address)
{
    if (!base_addresses && !(base_addresses = eh_create(40)))
        return false;
    last_valid = false;
    return eh_enter(base_addresses, name.data(), static_cast<int32_t>(name.size()), address,
                    EH_REPLACE) == 1;
}

std::string header_identity(const zef_shm_header &h)
{
    return log_quote(std::string(h.identity, strnlen(h.identity, sizeof h.identity)).c_str());
}

/* Header of the named (or current) segment, or nullptr (logged). */
zef_shm_header *header_of(const char *name)
{
    const char *n = name ? name : current_name.c_str();
    void *a = recorded_address(n, std::strlen(n));
    if (!a)
        LOG_MSG(LOG_ERROR, MOD, "UTIL_SHM_NOT_INITIALISED", log_quote(n));
    return static_cast<zef_shm_header *>(a);
}

/* The allocator block of a segment mapped at h, when its control area
 * still describes the data area of that segment; else nullptr (logged). */
sh_block_info *block_of(zef_shm_header *h)
{
    sh_block_info *b = get_block(&h->control, 0);
    const uint64_t units = h->size > ZEF_SHM_DATA_OFFSET ? (h->size - ZEF_SHM_DATA_OFFSET) / SH_UNIT : 0;
    if (h->control.nblocks == 1 && b && b->set_up == 1 &&
        b->base == reinterpret_cast<char *>(h) + ZEF_SHM_DATA_OFFSET && b->total_units == units)
        return b;
    LOG_MSG(LOG_ERROR, MOD, "UTIL_SHM_BAD_HEADER", header_identity(*h),
            static_cast<unsigned long long>(h->size));
    return nullptr;
}

/* A pointer stored in the header, checked before anyone follows it: none,
 * or a block start of the data area (one unit past a chunk header). */
bool anchor_ok(zef_shm_header *h, const void *p, const char *what)
{
    if (!p)
        return true;
    sh_block_info *b = block_of(h);
    if (!b)
        return false;
    uintptr_t base = reinterpret_cast<uintptr_t>(b->base), at = reinterpret_cast<uintptr_t>(p);
    if (at >= base + SH_UNIT && at < base + b->total_units * SH_UNIT && (at - base) % SH_UNIT == 0)
        return true;
    LOG_MSG(LOG_ERROR, MOD, "UTIL_SHM_BAD_POINTER", what, as_ulong(p));
    return false;
}

/* Reads one anchor of the current segment's header: 1, or 0 (logged). */
int read_anchor(void *zef_shm_header::*field, const char *what, void **out)
{
    *out = nullptr;
    zef_shm_header *h = header_of(nullptr);
    if (!h)
        return 0;
    void *p = h->*field;
    if (!anchor_ok(h, p, what))
        return 0;
    *out = p;
    return 1;
}

/* ---- the write lock's holder ---- */

/* Whether the holder named by (pid, start) has gone: ended (a process not
 * yet reaped too, its semaphore changes already undone), or its pid taken
 * again by a process of another start time (its low bits are what the
 * header keeps). A status that cannot be read counts as not gone. The system
 * gives a killed holder's lock back on its way out, before it has ended: a
 * holder that still seems to run is given a moment to finish ending. */
bool holder_gone(pid_t pid, uint32_t start)
{
    for (int i = 0; i < holder_exit_polls; i++) {
        zef_process p = zef_process_of(pid);
        if (p.state == ZEF_PROCESS_GONE ||
            (p.state == ZEF_PROCESS_RUNNING && static_cast<uint32_t>(p.start) != start))
            return true;
        timespec ts{0, 1000000};
        nanosleep(&ts, nullptr);
    }
    return false;
}

/* This process's pid and start time, read once per process (again in a
 * forked child). */
struct self_name {
    pid_t pid = 0;
    uint32_t start = 0;
};
self_name self;

void forget_self() { self = self_name(); }

const self_name &own_name()
{
    if (self.pid == 0) {
        static bool registered = pthread_atfork(nullptr, nullptr, forget_self) == 0;
        (void)registered;
        self.pid = getpid();
        self.start = static_cast<uint32_t>(zef_process_of(self.pid).start);
    }
    return self;
}

bool damaged(const zef_shm_header *h) { return h->writer_pid < 0; }

/* Raises the overflow flag of the segment's NC area, when it has one:
 * every loader then stops after its file. */
void raise_overflow(zef_shm_header *h)
{
    void *m = h->nc_meta;
    if (m && anchor_ok(h, m, "NC"))
        __atomic_store_n(static_cast<unsigned char *>(m) + ZEF_SHM_NC_OVERFLOW_OFFSET,
                         static_cast<unsigned char>(1), __ATOMIC_SEQ_CST);
}

/* Under the write lock: reads the mark that the last holder left. A mark
 * of a holder that has gone means it died in the middle of a change: the
 * segment is marked damaged for good and the fleet stopped. False when the
 * segment is damaged. */
bool inspect_holder_mark(zef_shm_header *h)
{
    const int32_t pid = h->writer_pid;
    if (pid < 0) {
        raise_overflow(h);   /* also for an NC area made since */
        return false;
    }
    if (pid == 0)
        return true;
    const self_name &me = own_name();
    const uint32_t start = h->control.holder_start;
    if (pid == me.pid && start == me.start)
        return true;
    if (!holder_gone(pid, start))
        return true;   /* alive: the lock was taken from it from outside */
    LOG_MSG(LOG_ERROR, MOD, "UTIL_SHM_WRITER_DIED", static_cast<int>(pid));
    h->writer_pid = -pid;
    raise_overflow(h);
    return false;
}

void name_holder(zef_shm_header *h)
{
    if (!h || damaged(h))
        return;
    /* The start time first: a holder that dies between the two stores
     * leaves no mark, and had changed nothing yet. */
    const self_name &me = own_name();
    h->control.holder_start = me.start;
    __atomic_store_n(&h->writer_pid, me.pid, __ATOMIC_RELEASE);
}

/* The write lock just taken: check the last holder's mark, then name this
 * process (a damaged segment keeps its mark). */
void claim_holder_mark(zef_shm_header *h)
{
    if (inspect_holder_mark(h))
        name_holder(h);
}

/* Before the write lock is given up: the change is complete. */
void release_holder_mark(zef_shm_header *h)
{
    if (h && !damaged(h))
        h->writer_pid = 0;
}

uintptr_t address_hint()
{
    const char *v = getenv("QOB_SHM_BASE_ADDRESS");
    if (!v || !*v)
        return default_hint;
    char *end = nullptr;
    errno = 0;
    unsigned long long a = strtoull(v, &end, 16);
    if (errno || *end) {
        LOG_MSG(LOG_WARNING, MOD, "UTIL_SHM_BAD_ADDRESS_HINT", log_quote(v));
        return default_hint;
    }
    return static_cast<uintptr_t>(a) & ~static_cast<uintptr_t>(SHMLBA - 1);
}

/* ---- attaching ---- */

enum class step { ok, vanished, failed };

/* Creates the semaphore set, or opens it and waits until its creator used it. */
step open_semaphores(int32_t key, int *semid, bool *created)
{
    *created = false;
    int id = semget(key, sem_count, IPC_CREAT | IPC_EXCL | 0660);
    if (id >= 0) {
        *semid = id;
        *created = true;
        return step::ok;
    }
    if (errno != EEXIST) {
        log_ipc_error(errno, false, 0);
        return step::failed;
    }
    /* Opened without IPC_CREAT: a set removed meanwhile is re-created by the
     * exclusive path on the next attempt, never silently by this one. */
    id = semget(key, sem_count, 0660);
    if (id < 0) {
        if (errno == ENOENT || errno == EIDRM)
            return step::vanished;
        if (errno == EINVAL) {
            /* Fewer semaphores than this build's lock needs: not ours to use. */
            LOG_MSG(LOG_ERROR, MOD, "UTIL_SHM_SEM_LAYOUT", key, static_cast<int>(sem_count));
            return step::failed;
        }
        log_ipc_error(errno, false, 0);
        return step::failed;
    }
    for (int i = 0; i < sem_wait_attempts; i++) {
        semid_ds ds;
        semun_arg arg;
        arg.buf = &ds;
        if (semctl(id, 0, IPC_STAT, arg) < 0) {
            if (errno == EIDRM || errno == EINVAL)
                return step::vanished;
            log_ipc_error(errno, false, 0);
            return step::failed;
        }
        if (ds.sem_otime != 0) {
            *semid = id;
            return step::ok;
        }
        sleep_units(static_cast<unsigned>(i));
    }
    /* A creator killed before its first operation leaves a set that nobody
     * will ever use; with no segment on the key it guards nothing, so it is
     * removed and the attach starts again. */
    if (shmget(key, 0, 0660) < 0 && errno == ENOENT) {
        LOG_MSG(LOG_WARNING, MOD, "UTIL_SHM_STALE_SEM_REMOVED", key);
        if (semctl(id, 0, IPC_RMID) == 0 || errno == EIDRM || errno == EINVAL)
            return step::vanished;
        log_ipc_error(errno, false, 0);
        return step::failed;
    }
    errno = ETIMEDOUT;
    LOG_MSG(LOG_ERROR, MOD, "UTIL_SHM_SEM_TIMEOUT", key);
    return step::failed;
}

enum class header_kind { ours, zero, foreign };

/* Classifies an existing segment by its header, mapped read-only where the
 * system chooses; *mapped_at tells the log where that was. */
header_kind probe_header(int shmid, uint64_t segsz, const char *identity, zef_shm_header *copy,
                         void **mapped_at)
{
    void *p = shmat(shmid, nullptr, SHM_RDONLY);
    *mapped_at = p;
    if (p == reinterpret_cast<void *>(-1)) {
        int err = errno;
        LOG_MSG(LOG_FATAL, MOD, "UTIL_ERROR_ATTACHING_TO_SHM", shmid, err, strerror(err));
        return header_kind::foreign;
    }
    size_t n = segsz < sizeof(zef_shm_header) ? static_cast<size_t>(segsz) : sizeof(zef_shm_header);
    std::memset(copy, 0, sizeof *copy);
    std::memcpy(copy, p, n);
    shmdt(p);
    const unsigned char *b = reinterpret_cast<const unsigned char *>(copy);
    bool zero = true;
    for (size_t i = 0; i < n && zero; i++)
        zero = b[i] == 0;
    if (zero)
        return header_kind::zero;
    if (n == sizeof(zef_shm_header) &&
        strnlen(copy->identity, sizeof copy->identity) < sizeof copy->identity &&
        std::strcmp(copy->identity, identity) == 0)
        return header_kind::ours;
    return header_kind::foreign;
}

/* A header of our identity that this process can trust to map at its base. */
bool header_consistent(const zef_shm_header &h, int shmid, uint64_t segsz)
{
    uintptr_t base = reinterpret_cast<uintptr_t>(h.base);
    return h.data_offset == ZEF_SHM_DATA_OFFSET && h.size == segsz && h.shmid == shmid && base != 0 &&
           base % SHMLBA == 0;
}

void *create_segment(int32_t key, uint64_t size, int semid, const char *identity)
{
    LOG_MSG(LOG_INFO, MOD, "UTIL_NEW_SHM");
    if (size < ZEF_SHM_DATA_OFFSET + 2 * SH_UNIT) {
        LOG_MSG(LOG_ERROR, MOD, "UTIL_SHM_WRONG_SIZE", static_cast<unsigned long long>(size));
        return nullptr;
    }
    int shmid = shmget(key, size, IPC_CREAT | IPC_EXCL | 0660);
    if (shmid < 0) {
        int err = errno;
        LOG_MSG(LOG_FATAL, MOD, "UTIL_ERROR_CREATING_SHM", err, strerror(err));
        log_ipc_error(err, true, size);
        return nullptr;
    }
    void *p = reinterpret_cast<void *>(-1);
    if (uintptr_t hint = address_hint())
        p = shmat(shmid, reinterpret_cast<void *>(hint), 0);
    if (p == reinterpret_cast<void *>(-1))
        p = shmat(shmid, nullptr, 0);
    if (p == reinterpret_cast<void *>(-1)) {
        int err = errno;
        LOG_MSG(LOG_FATAL, MOD, "UTIL_ERROR_ATTACHING_TO_SHM", shmid, err, strerror(err));
        log_ipc_error(err, false, size);
        shmctl(shmid, IPC_RMID, nullptr);
        return nullptr;
    }
    LOG_MSG(LOG_INFO, MOD, "UTIL_SHM_ATTACH_SUCCESS", shmid);

    zef_shm_header *h = static_cast<zef_shm_header *>(p);
    std::memset(h, 0, sizeof *h);
    h->base = p;
    h->size = size;
    h->shmid = shmid;
    h->semid = semid;
    h->data_offset = ZEF_SHM_DATA_OFFSET;
    std::snprintf(h->identity, sizeof h->identity, "%s", identity);
    if (sh_init_memory_handling(1, &h->control, sizeof h->control, 1) != 1 ||
        sh_set_block_info(get_block(&h->control, 0), static_cast<char *>(p) + ZEF_SHM_DATA_OFFSET,
                          size - ZEF_SHM_DATA_OFFSET) != 1) {
        shmdt(p);
        shmctl(shmid, IPC_RMID, nullptr);
        return nullptr;
    }
    return p;
}

/* Maps an existing segment of our identity at its creator's address. */
void *map_existing(int shmid, const zef_shm_header &h, void *probe_at)
{
    if (probe_at != h.base)
        LOG_MSG(LOG_INFO, MOD, "UTIL_BASE_ADDRESS_DIFFER", as_ulong(probe_at), as_ulong(h.base));
    void *p = shmat(shmid, h.base, 0);
    if (p == reinterpret_cast<void *>(-1)) {
        int err = errno;
        LOG_MSG(LOG_FATAL, MOD, "UTIL_ERROR_ATTACHING_TO_SHM", shmid, err, strerror(err));
        LOG_MSG(LOG_ERROR, MOD, "UTIL_SHM_BASE_UNAVAILABLE", as_ulong(h.base),
                static_cast<unsigned long long>(h.size));
        return nullptr;
    }
    LOG_MSG(LOG_INFO, MOD, "UTIL_SHM_ATTACH_SUCCESS", shmid);
    return p;
}

/* Finds, checks or creates the segment; the caller holds the write lock. */
void *attach_locked(int32_t key, uint64_t size, int semid, const char *identity)
{
    int shmid = shmget(key, 0, 0660);
    if (shmid < 0) {
        if (errno != ENOENT) {
            log_ipc_error(errno, false, size);
            return nullptr;
        }
        return create_segment(key, size, semid, identity);
    }
    shmid_ds ds;
    if (shmctl(shmid, IPC_STAT, &ds) < 0) {
        log_ipc_error(errno, false, size);
        return nullptr;
    }
    zef_shm_header h;
    void *probe_at = nullptr;
    header_kind kind = probe_header(shmid, ds.shm_segsz, identity, &h, &probe_at);
    if (kind == header_kind::foreign || (kind == header_kind::zero && ds.shm_nattch > 0)) {
        LOG_MSG(LOG_ERROR, MOD, "UTIL_SHM_WRONG_NAME", log_quote(identity), header_identity(h));
        return nullptr;
    }
    if (ds.shm_nattch == 0) {
        /* Abandoned: nobody uses it, and it is ours or was never filled. */
        LOG_MSG(LOG_INFO, MOD, "UTIL_ABANDONED_SHM_DETECTED");
        if (shmctl(shmid, IPC_RMID, nullptr) < 0) {
            int err = errno;
            LOG_MSG(LOG_FATAL, MOD, "UTIL_ERROR_DELETING_ABANDONED_SHM", err, strerror(err));
            log_ipc_error(err, false, size);
            return nullptr;
        }
        return create_segment(key, size, semid, identity);
    }
    if (!header_consistent(h, shmid, ds.shm_segsz)) {
        LOG_MSG(LOG_ERROR, MOD, "UTIL_SHM_BAD_HEADER", log_quote(identity),
                static_cast<unsigned long long>(ds.shm_segsz));
        return nullptr;
    }
    auto *mapped = static_cast<zef_shm_header *>(map_existing(shmid, h, probe_at));
    /* Mapped at its base, the allocator's block must start at the data area
     * of this very mapping: else every pointer inside leads astray. */
    if (mapped && !block_of(mapped)) {
        shmdt(mapped);
        return nullptr;
    }
    /* A set removed from outside and made anew: every process finds the
     * set through the header, so they all move to the one now in use. */
    if (mapped && mapped->semid != semid)
        mapped->semid = semid;
    if (mapped)
        inspect_holder_mark(mapped);
    return mapped;
}

/* A set with no segment (or one that we just created for a refused attach)
 * serves nobody: remove it so that nothing is left behind. */
void drop_unused_semaphores(int32_t key, int semid, bool created)
{
    if (created || (shmget(key, 0, 0660) < 0 && errno == ENOENT))
        semctl(semid, 0, IPC_RMID);
}

} // namespace

bool zef_shm_identity(const char *name, char *out, size_t out_size)
{
    const char *inst = getenv("QOB_INSTALL_INSTANCE");
    int n = inst ? std::snprintf(out, out_size, "%s:%s:%d", name, inst, 0)
                 : std::snprintf(out, out_size, "%s:%d", name, 0);
    return n >= 0 && static_cast<size_t>(n) < out_size && n <= ZEF_SHM_NAME_MAX;
}

int32_t zef_shm_key(const char *identity)
{
    uint32_t key = 0;
    for (size_t i = 0; identity[i]; i++) {
        int32_t byte = static_cast<signed char>(identity[i]);
        key += static_cast<uint32_t>(byte) * (1u << (28 - i % 28));
    }
    int32_t k = static_cast<int32_t>(key);
    return k == IPC_PRIVATE ? zero_key_substitute : k;
}

void *zef_shm_attach(const char *name, uint64_t size)
{
    if (!valid_name(name))
        return nullptr;
    if (recorded_address(name)) {
        /* The existing attachment stays as it is. */
        LOG_MSG(LOG_ERROR, MOD, "UTIL_SHM_ALREADY_ATTACHED", log_quote(name));
        return nullptr;
    }
    char identity[ZEF_SHM_IDENTITY_SIZE];
    if (!zef_shm_identity(name, identity, sizeof identity)) {
        LOG_MSG(LOG_ERROR, MOD, "UTIL_SHM_INVALID_NAME", log_quote(name));
        return nullptr;
    }
    if (!getenv("QOB_INSTALL_INSTANCE"))
        LOG_MSG(LOG_WARNING, MOD, "UTIL_SHM_INSTALL_INSTANCE_NOT_SET_0");
    int32_t key = zef_shm_key(identity);
    LOG_MSG(LOG_INFO, MOD, "UTIL_SHM_ID_TO_BE_USED", key);

    for (int attempt = 0; attempt < attach_attempts; attempt++) {
        int semid = -1;
        bool created = false;
        step s = open_semaphores(key, &semid, &created);
        if (s == step::vanished)
            continue;
        if (s == step::failed)
            return nullptr;

        void *address = nullptr;
        {
            int err = take_write_lock(semid);
            if (err == EIDRM || err == EINVAL)
                continue;   /* the last process removed the set meanwhile */
            if (err) {
                log_sem_error(err);
                if (created)
                    semctl(semid, 0, IPC_RMID);
                return nullptr;
            }
            address = attach_locked(key, size, semid, identity);
            if (address && !record_address(name, address)) {
                LOG_MSG(LOG_ERROR, MOD, "UTIL_MSG_OUT_OF_MEMORY");
                shmdt(address);
                address = nullptr;
            }
            if (!address)
                drop_unused_semaphores(key, semid, created);
            semop_locked(semid, write_unlock_sops, 1);
        }
        if (address)
            current_name = name;
        return address;
    }
    LOG_MSG(LOG_ERROR, MOD, "UTIL_SHM_DESTROYED");
    return nullptr;
}

int zef_shm_get_nattch(int shmid)
{
    shmid_ds ds;
    if (shmctl(shmid, IPC_STAT, &ds) < 0)
        return -1;
    return static_cast<int>(ds.shm_nattch);
}

int zef_shm_detach(const char *name, int)
{
    if (is_read(current_lock)) {
        LOG_MSG(LOG_ERROR, MOD, "UTIL_SHM_LOCKED");
        return 0;
    }
    std::string n = name ? std::string(name) : current_name;
    void *address = recorded_address(n);
    if (!address)
        return 1;
    zef_shm_header *h = static_cast<zef_shm_header *>(address);
    const int shmid = h->shmid, semid = h->semid;
    const bool held = is_write(current_lock) && lock_semid == semid;

    /* The count is read under the write lock: attachers hold it while they
     * attach, and every detacher holds it while it decides, so of several
     * processes leaving at once exactly the last one sees itself alone. */
    bool set_gone = false;
    if (!held) {
        int err = take_write_lock(semid);
        if (err == EIDRM || err == EINVAL) {
            set_gone = true;   /* removed from outside: nobody can lock any more */
        } else if (err) {
            log_sem_error(err);
            return 0;
        }
    }
    const bool last = zef_shm_get_nattch(shmid) == 1;
    if (held)
        release_holder_mark(h);

    if (shmdt(address) < 0) {
        LOG_MSG(LOG_ERROR, MOD, "UTIL_SHM_INVALID_ADDRESS", as_ulong(address));
        if (!held && !set_gone)
            semop_locked(semid, write_unlock_sops, 1);
        return 0;
    }
    record_address(n, nullptr);
    int result = 1;
    if (last) {
        if (shmctl(shmid, IPC_RMID, nullptr) < 0) {
            log_ipc_error(errno, false, 0);
            result = 0;
        }
        if (!set_gone && semctl(semid, 0, IPC_RMID) < 0) {
            int err = errno;
            log_ipc_error(err, false, 0);
            result = 0;
            if (err != EIDRM && err != EINVAL)
                semop_locked(semid, write_unlock_sops, 1);
        }
    } else if (!set_gone) {
        /* Also a lock held before: on a segment this process no longer maps
         * it is of no use and would only block the others. */
        semop_locked(semid, write_unlock_sops, 1);
    }
    if (held) {
        current_lock = 0;
        lock_semid = -1;
        lock_header = nullptr;
    }
    return result;
}

int zef_shm_nof_attached(const char *name)
{
    if (is_read(current_lock)) {
        LOG_MSG(LOG_ERROR, MOD, "UTIL_SHM_LOCKED");
        return 0;
    }
    zef_shm_header *h = header_of(name);
    if (!h)
        return 0;
    int n = zef_shm_get_nattch(h->shmid);
    return n < 0 ? 0 : n;
}

/* ---- locking ---- */

int zef_shm_lock(const char *name, char type)
{
    if (!is_read(type) && !is_write(type)) {
        LOG_MSG(LOG_ERROR, MOD, "UTIL_SHM_UNKNOWN_LOCKTYPE", std::string(1, type));
        return 0;
    }
    if (current_lock) {
        LOG_MSG(LOG_ERROR, MOD, "UTIL_SHM_ALREADY_LOCKED");
        return 0;
    }
    zef_shm_header *h = header_of(name);
    if (!h)
        return 0;
    int semid = h->semid;
    int err = is_read(type) ? semop_locked(semid, read_lock_sops, 3) : take_write_lock(semid);
    if (err) {
        log_sem_error(err);
        return 0;
    }
    current_lock = type;
    lock_semid = semid;
    lock_header = h;
    if (is_write(type))
        claim_holder_mark(h);
    return 1;
}

int zef_shm_relock(const char *name, char type)
{
    if (!is_read(type) && !is_write(type)) {
        LOG_MSG(LOG_ERROR, MOD, "UTIL_SHM_UNKNOWN_LOCKTYPE", std::string(1, type));
        return 0;
    }
    if (!current_lock)
        return zef_shm_lock(name, type);
    if (!header_of(name))
        return 0;
    if (is_read(type) == is_read(current_lock))
        return 1;

    if (is_write(current_lock)) {
        release_holder_mark(lock_header);
        int err = semop_locked(lock_semid, write_to_read_sops, 3);
        if (err) {
            name_holder(lock_header);
            log_sem_error(err);
            return 0;
        }
        current_lock = type;
        return 1;
    }
    /* Read to write: leave as a reader, then queue as a writer. Two readers
     * converting at once thus never wait for each other's read count. */
    int err = semop_locked(lock_semid, read_unlock_sops, 1);
    if (err) {
        log_sem_error(err);
        return 0;
    }
    err = take_write_lock(lock_semid);
    if (err) {
        log_sem_error(err);
        LOG_MSG(LOG_ERROR, MOD, "UTIL_SHM_RELOCK_LOST");
        current_lock = 0;
        lock_semid = -1;
        lock_header = nullptr;
        return 0;
    }
    current_lock = type;
    claim_holder_mark(lock_header);
    return 1;
}

int zef_shm_unlock(const char *name)
{
    if (!current_lock)
        return 1;
    if (!header_of(name))
        return 0;
    if (is_write(current_lock))
        release_holder_mark(lock_header);
    int err = is_read(current_lock) ? semop_locked(lock_semid, read_unlock_sops, 1)
                                    : semop_locked(lock_semid, write_unlock_sops, 1);
    if (err) {
        if (is_write(current_lock))
            name_holder(lock_header);
        log_sem_error(err);
        return 0;
    }
    current_lock = 0;
    lock_semid = -1;
    lock_header = nullptr;
    return 1;
}

int zef_shm_islocked() { return current_lock; }

/* ---- allocation ---- */

void *zef_shm_alloc(uint64_t size)
{
    zef_shm_header *h = header_of(nullptr);
    if (!h || damaged(h))
        return nullptr;
    sh_block_info *b = block_of(h);
    void *p = b ? sh_malloc(size, b) : nullptr;
    if (p && !h->first_block)
        h->first_block = p;
    return p;
}

int zef_shm_free(void *p)
{
    if (!is_write(current_lock)) {
        LOG_MSG(LOG_ERROR, MOD, "UTIL_SHM_LOCK_REQUIRED");
        return 0;
    }
    zef_shm_header *h = header_of(nullptr);
    if (!h || damaged(h))
        return 0;
    sh_block_info *b = block_of(h);
    return b && sh_free(p, b) == 1 ? 1 : 0;
}

void *zef_shm_realloc(void *p, uint64_t new_size, uint64_t old_len)
{
    if (!p || old_len == 0 || new_size < old_len)
        return nullptr;
    if (!is_write(current_lock)) {
        LOG_MSG(LOG_ERROR, MOD, "UTIL_SHM_LOCK_REQUIRED");
        return nullptr;
    }
    void *n = zef_shm_alloc(new_size);
    if (!n)
        return nullptr;
    std::memcpy(n, p, old_len);
    zef_shm_free(p);
    return n;
}

/* ---- header anchors ---- */

int zef_shm_read_metaptr(void **p) { return read_anchor(&zef_shm_header::nc_meta, "NC", p); }

int zef_shm_read_al_metaptr(void **p) { return read_anchor(&zef_shm_header::al_meta, "alarm", p); }

void *zef_shm_get_metaptr()
{
    void *p;
    zef_shm_read_metaptr(&p);
    return p;
}

int zef_shm_set_metaptr(void *p)
{
    zef_shm_header *h = header_of(nullptr);
    if (!h)
        return 0;
    h->nc_meta = p;
    return 1;
}

void *zef_shm_get_al_metaptr()
{
    void *p;
    zef_shm_read_al_metaptr(&p);
    return p;
}

int zef_shm_set_al_metaptr(void *p)
{
    zef_shm_header *h = header_of(nullptr);
    if (!h)
        return 0;
    h->al_meta = p;
    return 1;
}

void zef_shm_set_stop_check(bool (*check)()) { stop_requested = check; }

void zef_shm_set_creator_wait_unit(unsigned microseconds) { creator_wait_unit_us = microseconds; }

int zef_shm_select(const char *name)
{
    if (!name || std::strlen(name) > ZEF_SHM_NAME_MAX)
        return 0;
    current_name = name;
    return 1;
}

/* ---- the lock guard ---- */

const zef_shm_lock_calls zef_shm_plain_calls = {zef_shm_lock, zef_shm_relock, zef_shm_unlock, nullptr};

bool zef_shm_lock_guard::take(char type)
{
    if (!held_)
        return (held_ = calls_->lock(name_, type) == 1);
    const bool ok = calls_->relock(name_, type) == 1;
    held_ = ok || zef_shm_islocked() != 0;
    return ok;
}

void zef_shm_lock_guard::release()
{
    if (!held_)
        return;
    held_ = false;
    if (calls_->unlock(name_) != 1 && calls_->unlock_failed)
        calls_->unlock_failed();
}
