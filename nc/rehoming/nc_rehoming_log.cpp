/*
 * The rehoming log: one comma-separated line per rehoming event (applied,
 * ignored, refused as flapping), queued while a file is processed and
 * appended after it. Several loaders may share the log directory: each line
 * is one append, and a rotation renames the file only while it is still the
 * one at the path (checked under a lock on the file), so two loaders never
 * rotate each other's new file. The file is created without following a
 * symbolic link planted at its path.
 */
#include "nc_rehoming.h"

#include "eh_table.h"
#include "log.h"
#include "zef_string.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static const char *const MOD = "NC";
static const int64_t DEFAULT_MAXSIZE = 1048576;

static const char *event_word(int event)
{
    switch (event) {
    case REHOMING_IGNORED: return "ignored";
    case REHOMING_PROCESSED: return "processed";
    case REHOMING_FLAPPING: return "flapping";
    default: return nullptr;
    }
}

/* A field of the line: backslash, the separator, CR and LF escaped, so that a
 * value can neither add a field nor forge a line. */
static std::string field(const char *text)
{
    std::string out;
    for (const char *p = text; *p != '\0'; p++) {
        switch (*p) {
        case '\\': out += "\\\\"; break;
        case ',': out += "\\,"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default: out += *p;
        }
    }
    return out;
}

static std::string local_stamp(time_t t, const char *format)
{
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, format, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string rehoming_log_line(time_t now, int event, long when, const char *table,
                              const char *key, const char *column, const char *old_value,
                              const char *new_value)
{
    const char *word = event_word(event);
    if (word == nullptr)
        return std::string();
    const char *stamp = "%d-%.2d-%.2d %.2d:%.2d:%.2d";
    return std::to_string(static_cast<long long>(now)) + "," + local_stamp(now, stamp) + "," +
           word + "," + local_stamp(static_cast<time_t>(when), stamp) + "," + field(table) + "," +
           field(key) + "," + field(column) + "," + field(old_value ? old_value : "") + "," +
           field(new_value) + "\n";
}

/* Appending, created 0644 when missing, never through a symbolic link. */
static FILE *open_log(const char *path)
{
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, "a");
    if (f == nullptr)
        close(fd);
    return f;
}

int init_rehoming_log(nc_context *nc)
{
    if (nc == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return 0;
    }
    const char *dir = std::getenv("QOB_LOG");
    if (dir == nullptr || dir[0] == '\0') {
        LOG_MSG(LOG_ERROR, MOD, "LOG_MSG_QOB_LOG_UNSET", "the loader log only: no rehoming log is kept");
        return 0;
    }
    const char *name = std::getenv("QOB_LOADER_REHOMING_LOG");
    if (name == nullptr || name[0] == '\0')
        name = "rehoming.log";
    const std::string path = std::string(dir) + "/" + name;
    nc->rehoming_log_path = zef_strdup(path.c_str());
    if (nc->rehoming_log_path == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
        return 0;
    }
    nc->rehoming_log_file = open_log(path.c_str());
    if (nc->rehoming_log_file == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_FILE_ERR_OPEN_2", log_quote(path.c_str()),
                std::strerror(errno));
        return 0;
    }
    nc->rehoming_log_maxsize = DEFAULT_MAXSIZE;
    if (const char *max = std::getenv("QOB_LOADER_REHOMING_LOG_MAXSIZE")) {
        char *end = nullptr;
        long long v = std::strtoll(max, &end, 10);
        if (end != max && v > 0)
            nc->rehoming_log_maxsize = v;
    }
    return 1;
}

/* The "ignored" set is keyed without the event time: the same ignored change
 * is logged once per process, whatever records carry it. */
static std::string ignored_key(const char *table, const char *key, const char *column,
                               const char *old_value, const char *new_value)
{
    return std::string(table) + '\t' + key + '\t' + column + '\t' + old_value + '\t' + new_value;
}

static bool remember(eh_table **table, const std::string &key, char *data)
{
    if (*table == nullptr && (*table = eh_create(10)) == nullptr)
        return false;
    return eh_enter(*table, key.data(), static_cast<int32_t>(key.size()), data, 0) == 1;
}

void rehoming_log(nc_context *nc, int event, long when, const char *table, const char *key,
                  const char *column, const char *old_value, const char *new_value)
{
    if (nc == nullptr || nc->rehoming_log_file == nullptr || table == nullptr || key == nullptr ||
        column == nullptr || new_value == nullptr || event_word(event) == nullptr)
        return;
    if (old_value == nullptr)
        old_value = "";
    try {
        const std::string ikey = ignored_key(table, key, column, old_value, new_value);
        if (event == REHOMING_IGNORED && nc->rehoming_logged != nullptr &&
            eh_find(nc->rehoming_logged, ikey.data(), static_cast<int32_t>(ikey.size())) != nullptr)
            return;
        char head[64];
        std::snprintf(head, sizeof head, "%s\t%ld\t", event_word(event), when);
        const std::string ekey = std::string(head) + ikey;
        if (nc->rehoming_log_queue != nullptr &&
            eh_find(nc->rehoming_log_queue, ekey.data(), static_cast<int32_t>(ekey.size())) != nullptr)
            return;
        const std::string line = rehoming_log_line(time(nullptr), event, when, table, key, column,
                                                   old_value, new_value);
        char *copy = zef_strdup(line.c_str());
        if (copy == nullptr || !remember(&nc->rehoming_log_queue, ekey, copy)) {
            std::free(copy);
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
            return;
        }
        /* The set holds no data of its own: its entries point at a constant. */
        static char marker[] = "";
        if (event == REHOMING_IGNORED && !remember(&nc->rehoming_logged, ikey, marker))
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
    }
}

/* Renames the file when it is still the one at the path, then opens the path
 * anew. Another loader that rotated first has left a new file at the path:
 * then this one only reopens. */
static int rotate(nc_context *nc)
{
    FILE *old = nc->rehoming_log_file;
    const int fd = fileno(old);
    const char *path = nc->rehoming_log_path;
    flock(fd, LOCK_EX);
    struct stat open_st {}, path_st {};
    if (fstat(fd, &open_st) == 0 && lstat(path, &path_st) == 0 && open_st.st_dev == path_st.st_dev &&
        open_st.st_ino == path_st.st_ino) {
        const time_t now = time(nullptr);
        struct tm tm {};
        localtime_r(&now, &tm);
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, ".%d-%.2d-%.2d-%.2d.%lld", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, static_cast<long long>(now));
        /* Two rotations in one second get one name: the later one takes a
         * counter, so that no rotated file is ever replaced. */
        std::string target = std::string(path) + suffix;
        bool linked = link(path, target.c_str()) == 0;
        for (int n = 1; !linked && errno == EEXIST && n < 1000; n++) {
            target = std::string(path) + suffix + "." + std::to_string(n);
            linked = link(path, target.c_str()) == 0;
        }
        if (!linked || unlink(path) != 0)
            LOG_MSG(LOG_WARNING, MOD, "NC_REHOMING_LOG_ROTATE_FAILED", log_quote(path),
                    std::strerror(errno));
    }
    nc->rehoming_log_file = open_log(path);
    const int open_errno = errno;
    flock(fd, LOCK_UN);
    std::fclose(old);
    if (nc->rehoming_log_file == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_FILE_ERR_OPEN_2", log_quote(path), std::strerror(open_errno));
        return 0;
    }
    return 1;
}

static bool write_all(int fd, const char *text)
{
    size_t left = std::strlen(text);
    while (left > 0) {
        ssize_t n = write(fd, text, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

int flush_rehoming_log_queue(nc_context *nc)
{
    if (nc == nullptr || nc->rehoming_log_queue == nullptr || nc->rehoming_log_file == nullptr)
        return 1;
    struct stat st {};
    if (fstat(fileno(nc->rehoming_log_file), &st) == 0 && st.st_size > nc->rehoming_log_maxsize &&
        rotate(nc) != 1)
        return 0;
    eh_table *queue = nc->rehoming_log_queue;
    const int fd = fileno(nc->rehoming_log_file);
    eh_visit_cursor c{};
    for (void *d = eh_visit(queue, &c); d != nullptr; d = eh_visit_next(queue, &c)) {
        eh_entry *e = c.entry;
        /* One write per line (an append of its own), and a line leaves the
         * queue once written, so a failed write never writes it twice. */
        if (!write_all(fd, static_cast<const char *>(d))) {
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_FILE_ERR_WRITE_1", log_quote(nc->rehoming_log_path),
                    std::strerror(errno));
            return 0;
        }
        std::free(d);
        e->data = nullptr;
        e->in_use = 0;
    }
    eh_free(queue, 0);
    nc->rehoming_log_queue = nullptr;
    return 1;
}

void tidy_rehoming_log(nc_context *nc)
{
    if (nc == nullptr)
        return;
    if (nc->rehoming_log_file != nullptr) {
        flush_rehoming_log_queue(nc);
        std::fclose(nc->rehoming_log_file);
        nc->rehoming_log_file = nullptr;
    }
    if (nc->rehoming_log_queue != nullptr) {
        eh_free(nc->rehoming_log_queue, EH_FREE_DATA);
        nc->rehoming_log_queue = nullptr;
    }
    if (nc->rehoming_logged != nullptr) {
        eh_free(nc->rehoming_logged, 0);
        nc->rehoming_logged = nullptr;
    }
    std::free(nc->rehoming_log_path);
    nc->rehoming_log_path = nullptr;
}
