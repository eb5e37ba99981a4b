/*
 * The shared pid file: one line "Ruleset <datasource id>, PID <pid>" per
 * running loader of the installation. Every rewrite happens under the file's
 * lock link and drops the lines of processes that have ended. The new
 * content goes to a temporary file beside it that is then renamed over it,
 * so a reader never sees half a file and a symbolic link planted at the
 * path is replaced, never followed.
 */
#include "map_context.h"

#include "isi.h"
#include "log.h"
#include "log_tags.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

static const char *const MOD = "MAP";
static const int LOCK_ATTEMPTS = 100;
static const long LOCK_PAUSE_NS = 10 * 1000 * 1000;   /* 10 ms between attempts */

namespace {

/* Closes a descriptor when it goes out of scope. */
struct fd_guard {
    int fd;
    ~fd_guard()
    {
        if (fd >= 0)
            close(fd);
    }
};

/* Holds the pid file's lock link; removed when it goes out of scope. */
struct pid_lock {
    char *link = nullptr;
    ~pid_lock() { unlock_generic_file(&link); }
};

void pause_briefly()
{
    struct timespec left = {0, LOCK_PAUSE_NS};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

/* Short pauses between attempts: a loader starting or stopping holds the lock briefly. */
bool take_lock(const char *path, pid_lock *lock)
{
    for (int i = 0; i < LOCK_ATTEMPTS; i++) {
        if (i > 0)
            pause_briefly();
        if (lock_generic_file(path, &lock->link, 1) == 0)
            return true;
    }
    return false;
}

bool read_all(int fd, std::string *text)
{
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        text->append(buf, static_cast<size_t>(n));
    }
}

/* A line in the writer's own format whose process has ended. */
bool names_ended_process(const std::string &line)
{
    int datasource = 0, pid = 0;
    char tail = 0;
    if (std::sscanf(line.c_str(), "Ruleset %d, PID %d%c", &datasource, &pid, &tail) != 2)
        return false;
    return pid <= 0 || getpgid(pid) < 0;
}

/* The lines of the file without those of ended processes, in order, without newlines. */
std::vector<std::string> kept_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && !names_ended_process(line))
            lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

bool write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

/* Writes the lines to a temporary file beside path and renames it over path. */
bool replace_file(const std::string &path, const std::vector<std::string> &lines, mode_t mode)
{
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    std::vector<char> temp(path.begin(), path.end());
    const char suffix[] = ".XXXXXX";
    temp.insert(temp.end(), suffix, suffix + sizeof suffix);   /* with its zero byte */
    fd_guard out{mkstemp(temp.data())};
    if (out.fd < 0)
        return false;
    bool written = fchmod(out.fd, mode) == 0 && write_all(out.fd, text) && fsync(out.fd) == 0;
    if (!written || rename(temp.data(), path.c_str()) != 0) {
        unlink(temp.data());
        return false;
    }
    return true;
}

} // namespace

int map_write_pid(int datasource_id, nc_context *, const char *pid_path, int remove)
{
    if (pid_path == nullptr || *pid_path == '\0') {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return MAP_PID_ERROR;
    }
    try {
        const std::string path(pid_path);
        {
            fd_guard probe{open(pid_path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                                0644)};
            if (probe.fd < 0) {
                LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_FILE_ERR_OPEN_2", log_quote(pid_path),
                        std::strerror(errno));
                return MAP_PID_ERROR;
            }
        }
        pid_t pid = getpid();
        if (pid <= 0) {
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INTERNAL");
            return MAP_PID_ERROR;
        }
        char own[64];
        std::snprintf(own, sizeof own, "%s %i, %s %i", "Ruleset", datasource_id, "PID",
                      static_cast<int>(pid));

        pid_lock lock;
        if (!take_lock(pid_path, &lock)) {
            /* Rewriting without the lock could lose another loader's line. */
            LOG_MSG(LOG_WARNING, MOD, "MAP_PID_LOCK_FAILED", log_quote(pid_path), own);
            return MAP_PID_ERROR;
        }

        fd_guard in{open(pid_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
        std::string text;
        struct stat st;
        if (in.fd < 0 || fstat(in.fd, &st) != 0 || !read_all(in.fd, &text)) {
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_FILE_ERR_OPEN_2", log_quote(pid_path),
                    std::strerror(errno));
            return MAP_PID_ERROR;
        }
        std::vector<std::string> lines = kept_lines(text);
        bool present = false;
        for (auto it = lines.begin(); it != lines.end(); ++it) {
            if (*it == own) {
                present = true;
                if (remove)
                    lines.erase(it);
                break;
            }
        }
        if (!remove && present) {
            LOG_MSG(LOG_WARNING, MOD, "MAP_PID_EXISTS", own);
            return MAP_PID_LINE_EXISTS;
        }
        if (remove && !present) {
            LOG_MSG(LOG_WARNING, MOD, "MAP_PID_NOT_EXISTS", own);
            return MAP_PID_LINE_MISSING;
        }
        if (!remove)
            lines.push_back(own);
        if (!replace_file(path, lines, st.st_mode & 0777)) {
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_FILE_ERR_OPEN_2", log_quote(pid_path),
                    std::strerror(errno));
            return MAP_PID_ERROR;
        }
        LOG_MSG(LOG_DEBUG, MOD, remove ? "MAP_PID_REMOVE" : "MAP_PID_WRITE", own);
        return MAP_PID_DONE;
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_ERROR, TAG_NC, "GEN_MSG_NO_MEMORY");
        return MAP_PID_ERROR;
    }
}
