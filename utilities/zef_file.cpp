/*
 * File moving for the input intake: a rename that never replaces an existing
 * file where possible, otherwise a copy that is checked at every step, so
 * that the source is removed only once a complete copy stands under the new
 * name. Also the checked open of the files the process appends to.
 */
#include "zef_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool copy_contents(int in, int out)
{
    char buf[65536];
    for (;;) {
        ssize_t r = read(in, buf, sizeof buf);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return false;
        if (r == 0)
            return true;
        if (!write_all(out, buf, static_cast<size_t>(r)))
            return false;
    }
}

/*
 * Renames from to to unless to exists: 1 done, 0 refused or failed (errno
 * set; EEXIST when to exists), -1 when the file system offers no such rename.
 * A file system without the no-replace rename gets a hard link and unlink,
 * which refuses an existing name in the same way.
 */
int rename_noreplace(const char *from, const char *to)
{
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 1;
    if (errno != EINVAL && errno != ENOSYS)
        return 0;
    if (link(from, to) != 0)
        return errno == EEXIST ? 0 : -1;
    if (unlink(from) == 0)
        return 1;
    int err = errno;
    unlink(to);
    errno = err;
    return 0;
}

/* Copies from into the new file to and removes from; 0, or -1 with errno set and no copy left. */
int copy_then_remove(const char *from, const char *to)
{
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return -1;
    struct stat st;
    int err = fstat(in, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    if (err) {
        close(in);
        errno = err;
        return -1;
    }
    mode_t mode = st.st_mode & 0777;
    int out = open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (out < 0) {
        err = errno;
        close(in);
        errno = err;
        return -1;
    }
    bool ok = copy_contents(in, out);
    ok = ok && fchmod(out, mode) == 0; /* the umask must not narrow the source's mode */
    ok = ok && fsync(out) == 0;
    err = ok ? 0 : errno;
    if (close(out) != 0 && ok) {
        ok = false;
        err = errno;
    }
    close(in);
    if (ok && unlink(from) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(to);
        errno = err;
        return -1;
    }
    return 0;
}

} // namespace

int zef_file_move(const char *from, const char *to)
{
    if (!from || !to) {
        errno = EINVAL;
        return -1;
    }
    /* An earlier file under the new name is never replaced: it would be lost. */
    int r = rename_noreplace(from, to);
    if (r == 1)
        return 0;
    if (r == 0 && errno == EEXIST)
        return -1;
    return copy_then_remove(from, to);
}

int zef_file_exists(const char *path)
{
    struct stat st;
    return path && stat(path, &st) == 0 ? 1 : 0;
}

int zef_file_open_append(const char *path)
{
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0666);
    if (fd < 0)
        return -1;
    struct stat st;
    int error = 0;
    if (fstat(fd, &st) != 0) {
        error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        error = EINVAL;
    } else {
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
            error = errno;
    }
    if (error != 0) {
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}
