/*
 * Lock links: a file in work is claimed by a second hard link beside it,
 * named with the prefix "INUSE.". Creating a link is atomic, so of several
 * processes that claim the same file exactly one succeeds; the others see
 * EEXIST. A link counts only when the file's name still holds the file
 * linked afterwards (see held_by_name). The same mechanism guards the
 * loader's pid file.
 *
 * The first lock of the process installs a clean-up handler for SIGSEGV and
 * SIGUSR2 that removes the link last taken before the process dies, so a
 * crash does not leave a file locked for ever.
 */
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "isi.h"
#include "isi_lock.h"
#include "log.h"
#include "oom_guard.h"

namespace {

const char *const MOD = "ISI";

volatile sig_atomic_t armed = 0;
char armed_path[ISI_LOCK_PATH_SIZE];
bool handler_installed = false;
struct sigaction previous_segv;
struct sigaction previous_usr2;

void crash_cleanup(int sig)
{
    if (armed) {
        unlink(armed_path);
        armed = 0;
    }
    sigaction(sig, sig == SIGSEGV ? &previous_segv : &previous_usr2, nullptr);
    raise(sig);
}

void install_crash_cleanup()
{
    if (handler_installed)
        return;
    handler_installed = true;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = crash_cleanup;
    sigfillset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &previous_segv);
    sigaction(SIGUSR2, &sa, &previous_usr2);
}

void arm(const char *path)
{
    armed = 0;
    snprintf(armed_path, sizeof armed_path, "%s", path);
    armed = 1;
}

/* Disarms the clean-up when it guards this link (another lock may be armed since). */
void disarm(const char *path)
{
    if (armed && strcmp(armed_path, path) == 0)
        armed = 0;
}

/*
 * 0 when the name still holds the file that the new lock link holds. link()
 * resolves its source before it makes the link, so a link that lands just
 * after another process moved the file away and removed its own link holds
 * the file already disposed of: ENOENT when the name is gone, EEXIST when it
 * holds another file by now (a later take may lock that one).
 */
int held_by_name(const char *name_path, const char *link_path)
{
    struct stat by_name, by_link;
    if (lstat(link_path, &by_link) != 0)
        return errno;
    if (lstat(name_path, &by_name) != 0)
        return errno;
    if (by_name.st_dev != by_link.st_dev || by_name.st_ino != by_link.st_ino)
        return EEXIST;
    return 0;
}

} // namespace

void (*isi_link_made_hook)(const char *lock_path) = nullptr;

static int inuse_unguarded(const char *dir, const char *name, char **lock)
{
    if (!dir && !name) {
        /* Release: remove the link held in *lock, free the buffer. */
        if (!lock || !*lock)
            return 0;
        int res = 0;
        if ((*lock)[0] != '\0') {
            disarm(*lock);
            res = unlink(*lock);
        }
        free(*lock);
        *lock = nullptr;
        return res;
    }
    if (!dir || !name || !lock || !*lock) {
        errno = EINVAL;
        return ISI_NOT_LOCKED;
    }
    install_crash_cleanup();
    char *buf = *lock;
    buf[0] = '\0';
    std::string dir_s(dir), name_s(name);
    if (dir_s.size() + name_s.size() + 7 > ISI_LOCK_PATH_SIZE) {
        errno = ENAMETOOLONG;
        LOG_MSG(LOG_WARNING, MOD, "ISI_MSG_LINK_FAILED",
                log_quote((dir_s + "INUSE." + name_s).c_str()), strerror(errno));
        return ISI_NOT_LOCKED;
    }
    snprintf(buf, ISI_LOCK_PATH_SIZE, "%sINUSE.%s", dir, name);
    std::string target = dir_s + name_s;
    if (link(target.c_str(), buf) != 0) {
        int err = errno;
        /* EEXIST: another process holds the file; ENOENT: it is gone. */
        if (err != EEXIST && err != ENOENT)
            LOG_MSG(LOG_WARNING, MOD, "ISI_MSG_LINK_FAILED", log_quote(buf), strerror(err));
        buf[0] = '\0';
        errno = err;
        return ISI_NOT_LOCKED;
    }
    if (isi_link_made_hook)
        isi_link_made_hook(buf);
    int err = held_by_name(target.c_str(), buf);
    if (err != 0) {
        unlink(buf);
        buf[0] = '\0';
        errno = err;
        return ISI_NOT_LOCKED;
    }
    arm(buf);
    return ISI_LOCKED;
}

int inuse(const char *dir, const char *name, char **lock)
{
    return oom_guard(MOD, static_cast<int>(ISI_NOT_LOCKED),
                     [&] { return inuse_unguarded(dir, name, lock); });
}

static int lock_generic_file_unguarded(const char *path, char **lock, int tries)
{
    if (!path || !lock || tries < 0)
        return ISI_NOT_LOCKED;
    FILE *f = fopen(path, "a");
    if (!f)
        return ISI_NOT_LOCKED;
    fclose(f);
    /* A path without a directory part names a file of the working directory. */
    const char *slash = strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    std::string dir(path, static_cast<size_t>(name - path));
    std::unique_ptr<char, void (*)(void *)> buf(static_cast<char *>(malloc(ISI_LOCK_PATH_SIZE)),
                                                free);
    if (!buf) {
        LOG_MSG(LOG_ERROR, MOD, "UTIL_MSG_OUT_OF_MEMORY");
        return ISI_NOT_LOCKED;
    }
    buf.get()[0] = '\0';
    for (int i = 0; i < tries; i++) {
        char *b = buf.get();
        if (inuse(dir.c_str(), name, &b) == ISI_LOCKED) {
            *lock = buf.release();
            return ISI_LOCKED;
        }
        if (errno != EEXIST)
            break;
    }
    return ISI_NOT_LOCKED;
}

int lock_generic_file(const char *path, char **lock, int tries)
{
    return oom_guard(MOD, static_cast<int>(ISI_NOT_LOCKED),
                     [&] { return lock_generic_file_unguarded(path, lock, tries); });
}

void unlock_generic_file(char **lock)
{
    if (!lock || !*lock)
        return;
    /* The name for the log, copied without an allocation: the link goes first. */
    char held[ISI_LOCK_PATH_SIZE];
    snprintf(held, sizeof held, "%s", *lock);
    if (inuse(nullptr, nullptr, lock) != 0) {
        int err = errno;
        oom_guard(MOD, [&] {
            LOG_MSG(LOG_WARNING, MOD, "ISI_MSG_UNLINK_FAILED", log_quote(held), strerror(err));
        });
    }
}

void keep_lock_link(char **lock)
{
    if (!lock || !*lock)
        return;
    /* The crash clean-up must not remove it either. */
    disarm(*lock);
    free(*lock);
    *lock = nullptr;
}
