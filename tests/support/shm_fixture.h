/*
 * Helpers of the shared-segment tests: a segment name unique to the test
 * process, a guard that removes the segment and semaphore set of that name
 * whatever happens, forked children that report through exit codes and
 * pipes; the log to look for message keys in is the process log
 * (log_capture.h).
 */
#ifndef OX_TESTS_SHM_FIXTURE_H
#define OX_TESTS_SHM_FIXTURE_H

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log_capture.h"
#include "zef_shm.h"

namespace shm_test {

inline int32_t key_of(const std::string &name)
{
    char identity[ZEF_SHM_IDENTITY_SIZE];
    zef_shm_identity(name.c_str(), identity, sizeof identity);
    return zef_shm_key(identity);
}

inline bool segment_exists(int32_t key) { return shmget(key, 0, 0) >= 0; }
inline bool semaphores_exist(int32_t key) { return semget(key, 0, 0) >= 0; }

inline int semaphore_value(int32_t key, int which)
{
    int id = semget(key, 0, 0);
    return id < 0 ? -1 : semctl(id, which, GETVAL);
}

/* Waits until at least n processes wait for semaphore `which` of the set to
 * reach zero (every lock request waits that way); false after 10 s. */
inline bool wait_for_waiters(int32_t key, int which, int n)
{
    for (int t = 0; t < 1000; t++) {
        int id = semget(key, 0, 0);
        if (id >= 0 && semctl(id, which, GETZCNT) >= n)
            return true;
        usleep(10000);
    }
    return false;
}

/*
 * A segment name whose key no other test process gets. The key weighs the
 * byte at position i by 2^(28 - i), so names that differ only in a few
 * digits easily share a key ("13" and "21" side by side weigh the same).
 * Here (pid, counter) is written in octal digits three positions apart in
 * 28 otherwise fixed bytes: each digit then outweighs all smaller ones
 * together, so different numbers always give different keys.
 */
inline std::string unique_name()
{
    static unsigned counter = 0;
    uint64_t n = static_cast<uint64_t>(getpid()) * 64 + counter++ % 64;
    std::string s(28, 'o');
    for (int slot = 9; slot >= 0; slot--) {
        s[slot * 3] = static_cast<char>('0' + n % 8);
        n /= 8;
    }
    return s;
}

/* Removes all that a test's segment may leave, whatever happens. */
class segment_guard {
public:
    explicit segment_guard(const std::string & /* what the test is about */)
    {
        oxt::log_capture::path(); /* starts the process log */
        name_ = unique_name();
        key_ = key_of(name_);
    }
    ~segment_guard()
    {
        zef_shm_unlock(name_.c_str());
        zef_shm_detach(name_.c_str(), 0);
        int id = shmget(key_, 0, 0);
        if (id >= 0)
            shmctl(id, IPC_RMID, nullptr);
        id = semget(key_, 0, 0);
        if (id >= 0)
            semctl(id, 0, IPC_RMID);
    }
    segment_guard(const segment_guard &) = delete;
    segment_guard &operator=(const segment_guard &) = delete;

    const char *name() const { return name_.c_str(); }
    int32_t key() const { return key_; }

private:
    std::string name_;
    int32_t key_;
};

/* A pipe whose reads give up after a deadline instead of hanging. */
class channel {
public:
    channel()
    {
        if (pipe(fd_) != 0)
            fd_[0] = fd_[1] = -1;
    }
    ~channel()
    {
        close_read();
        close_write();
    }
    channel(const channel &) = delete;
    channel &operator=(const channel &) = delete;

    bool send(long long v) { return write(fd_[1], &v, sizeof v) == static_cast<ssize_t>(sizeof v); }
    bool receive(long long *v, int timeout_ms = 30000)
    {
        pollfd p{fd_[0], POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1)
            return false;
        return read(fd_[0], v, sizeof *v) == static_cast<ssize_t>(sizeof *v);
    }
    void close_read()
    {
        if (fd_[0] >= 0)
            close(fd_[0]);
        fd_[0] = -1;
    }
    void close_write()
    {
        if (fd_[1] >= 0)
            close(fd_[1]);
        fd_[1] = -1;
    }

private:
    int fd_[2];
};

/* Forked children: each runs a function and leaves with its result as exit
 * code (0 good), never returning into the test framework. Children still
 * running when the set goes away are killed and reaped. */
class children {
public:
    ~children()
    {
        for (pid_t p : pids_)
            if (p > 0) {
                kill(p, SIGKILL);
                waitpid(p, nullptr, 0);
            }
    }
    pid_t spawn(const std::function<int()> &body)
    {
        pid_t p = fork();
        if (p == 0) {
            int rc = 100;
            try {
                rc = body();
            } catch (...) {
                rc = 101;
            }
            _exit(rc);
        }
        pids_.push_back(p);
        return p;
    }
    /* Exit code of child i, or 128 + signal; -1 when it did not end in time. */
    int wait(size_t i, int timeout_s = 60)
    {
        for (int t = 0; t < timeout_s * 100; t++) {
            int st = 0;
            pid_t r = waitpid(pids_[i], &st, WNOHANG);
            if (r == pids_[i]) {
                pids_[i] = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            usleep(10000);
        }
        return -1;
    }
    pid_t pid(size_t i) const { return pids_[i]; }
    size_t size() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

/* A child, attached through the fork, that takes the lock of the given
 * type and keeps it until it is killed; returns once it holds the lock,
 * or -1 when it could not take it. */
inline pid_t spawn_lock_holder(children &kids, const char *name, char type)
{
    channel locked;
    pid_t pid = kids.spawn([&] {
        if (zef_shm_lock(name, type) != 1)
            return 1;
        locked.send(1);
        pause();
        return 0;
    });
    long long v;
    return locked.receive(&v) ? pid : -1;
}

} // namespace shm_test

#endif
