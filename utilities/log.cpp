/*
 * The process-wide logger: one append-only text file, one line per message,
 * flushed after every line and rolled over when it reaches its size limit.
 * Its state is the named block "LOG_FILE_INFO". Message texts come from the
 * catalogue and are formatted by the checked formatter (log_format.cpp).
 */
#include "log.h"

#include "eh_table.h"
#include "log_format.h"
#include "zef_file.h"
#include "zef_string.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

/* The log tag of every message of the utility module. */
const char *const MOD = "LOG";

namespace {

const char LOG_BLOCK_NAME[] = "LOG_FILE_INFO";
const char CATALOGUE_FILE[] = "zefdb_msg.msg";
const int64_t DEFAULT_SIZE_LIMIT = 52428800; /* 50 MB */
const int64_t MEGABYTE = 1048576;
const size_t MAX_FORMATTED = 3999;
const size_t MAX_MESSAGE = 4049;

struct log_file_info {
    char *path;            /* log directory "/" log name */
    FILE *stream;          /* open for appending, or none */
    eh_table *catalogue;   /* or none: bare keys */
    int level;
    int64_t size_limit;    /* bytes after which the file rolls over */
    bool reopen_pending;   /* a roll-over could not reopen the file: retry on the next line */
};

log_file_info *info() { return static_cast<log_file_info *>(zef_named_get(LOG_BLOCK_NAME)); }

const char *level_word(int level)
{
    static const char *const words[] = {"DEBUG", "INFO",  "WARNING",   "ERROR",
                                        "FATAL", "AUDIT", "NO LOGGING"};
    if (level < LOG_DEBUG || level > LOG_NO_LOGGING)
        return "UNKNOWN";
    return words[level];
}

std::string time_text()
{
    time_t now = time(nullptr);
    struct tm tm;
    char buf[64];
    if (!localtime_r(&now, &tm) || !asctime_r(&tm, buf) || strlen(buf) < 24)
        return "NO TIME";
    return std::string(buf, 24);
}

bool has_tail(int level) { return level == LOG_DEBUG || level == LOG_ERROR || level == LOG_FATAL; }

/* The size limit from QOB_LOG_MAXSIZE (megabytes); bad is set for a value that is not a positive number. */
int64_t size_limit_from_env(const char **bad)
{
    *bad = nullptr;
    const char *v = getenv("QOB_LOG_MAXSIZE");
    if (!v)
        return DEFAULT_SIZE_LIMIT;
    char *end = nullptr;
    errno = 0;
    long long mb = strtoll(v, &end, 10);
    while (end && (*end == ' ' || *end == '\t'))
        ++end;
    if (end == v || *end != '\0' || errno != 0 || mb <= 0 || mb > INT64_MAX / MEGABYTE) {
        *bad = v;
        return DEFAULT_SIZE_LIMIT;
    }
    return mb * MEGABYTE;
}

int64_t file_size(FILE *f)
{
    struct stat st;
    if (fstat(fileno(f), &st) != 0)
        return -1;
    return st.st_size;
}

/* The log file for appending; never a FIFO, which would hold the process until a reader comes. */
FILE *open_log_file(const char *path)
{
    int fd = zef_file_open_append(path);
    if (fd < 0)
        return nullptr;
    FILE *stream = fdopen(fd, "a");
    if (!stream)
        close(fd);
    return stream;
}

/* Renames path to rolled, or to rolled.N when that name is taken; never replaces a file. */
bool rename_rolled(const char *path, const std::string &rolled)
{
    for (int n = 0; n < 10000; ++n) {
        std::string target = n == 0 ? rolled : rolled + "." + std::to_string(n);
        if (renameat2(AT_FDCWD, path, AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
            return true;
        if (errno == EEXIST)
            continue;
        if (errno != EINVAL && errno != ENOSYS)
            return false;
        /* File system without no-replace renames: test, then rename. */
        struct stat st;
        if (lstat(target.c_str(), &st) == 0)
            continue;
        return rename(path, target.c_str()) == 0;
    }
    return false;
}

void write_line(log_file_info *li, int level, const char *module, const char *text,
                const char *file, const char *function, unsigned long line);

void roll_over(log_file_info *li)
{
    fclose(li->stream);
    li->stream = nullptr;

    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    char suffix[96];
    snprintf(suffix, sizeof suffix, ".%d-%.2d-%.2d-%.2d.%ld", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, static_cast<long>(t));
    std::string rolled = std::string(li->path) + suffix;

    li->stream = open_log_file(li->path);
    if (!li->stream) {
        li->reopen_pending = true;
        return;
    }
    /* Another loader writing the same file may have rolled it meanwhile. */
    int64_t size = file_size(li->stream);
    if (size >= 0 && size < li->size_limit)
        return;
    if (!rename_rolled(li->path, rolled))
        return; /* keep writing; the next line tries again */
    fclose(li->stream);
    li->stream = open_log_file(li->path);
    if (!li->stream)
        li->reopen_pending = true;
}

/* A roll-over that could not reopen the file is retried here, then reported. */
bool ensure_stream(log_file_info *li)
{
    if (li->stream)
        return true;
    if (!li->reopen_pending || !li->path)
        return false;
    li->stream = open_log_file(li->path);
    if (!li->stream)
        return false;
    li->reopen_pending = false;
    if (li->level <= LOG_ERROR) {
        char *text = log_message_var("LOG_MSG_NO_OUTFILE");
        if (text)
            write_line(li, LOG_ERROR, "LOG", text, __FILE__, __func__, __LINE__);
        free(text);
    }
    return li->stream != nullptr;
}

void write_line(log_file_info *li, int level, const char *module, const char *text,
                const char *file, const char *function, unsigned long line)
{
    std::string out = time_text();
    out += ' ';
    out += module ? module : "";
    out += ' ';
    out += level_word(level);
    out += " (" + std::to_string(static_cast<long>(getpid())) + "):";
    out += text;
    if (has_tail(level)) {
        char num[32];
        snprintf(num, sizeof num, "%lu", line);
        out += ' ';
        out += file ? file : "";
        out += "::";
        out += function ? function : "";
        out += '-';
        out += num;
    }
    out += '\n';
    fwrite(out.data(), 1, out.size(), li->stream);
    long pos = ftell(li->stream);
    if (pos >= 0 && pos >= li->size_limit)
        roll_over(li);
    if (li->stream)
        fflush(li->stream);
}

void log_level_set_line(int level)
{
    if (level >= LOG_DEBUG && level <= LOG_AUDIT)
        LOG_MSG(LOG_AUDIT, MOD, "LOG_MSG_LOG_LEVEL_SET", level_word(level));
    else if (level == LOG_NO_LOGGING)
        LOG_MSG(LOG_NO_LOGGING, MOD, "LOG_MSG_LOG_LEVEL_SET", level_word(level));
}

/* A message cut to MAX_MESSAGE bytes, as the heap copy log_message_long frees. */
char *heap_copy(const std::string &s)
{
    return zef_strdup(s.data(), s.size() > MAX_MESSAGE ? MAX_MESSAGE : s.size());
}

} // namespace

int log_init(int level, const char *lang, const char *log_dir, const char *nls_path,
             const char *log_name)
{
    if (log_file_info *li = info()) {
        li->level = level;
        log_level_set_line(level);
        return 1;
    }
    log_file_info *li =
        static_cast<log_file_info *>(zef_named_zalloc(LOG_BLOCK_NAME, sizeof(log_file_info)));
    if (!li)
        return -1;
    li->level = level;
    const char *bad_size = nullptr;
    li->size_limit = size_limit_from_env(&bad_size);

    std::string path = std::string(log_dir ? log_dir : "") + "/" + (log_name ? log_name : "");
    std::string cat_dir =
        std::string(nls_path ? nls_path : "") + "/" + (lang ? lang : "") + "/";
    li->path = zef_strdup(path);
    if (li->path)
        li->stream = open_log_file(li->path);
    if (!li->stream) {
        /* Nothing to write the failure to yet: the caller tries another place. */
        free(li->path);
        zef_named_free(LOG_BLOCK_NAME);
        return -1;
    }
    li->catalogue = zef_catopen(CATALOGUE_FILE, cat_dir.c_str());
    log_level_set_line(level);
    if (bad_size)
        LOG_MSG(LOG_WARNING, MOD, "LOG_MSG_BAD_MAXSIZE", log_quote(bad_size),
                static_cast<int>(DEFAULT_SIZE_LIMIT / MEGABYTE));
    return li->catalogue ? 1 : 0;
}

int log_get_log_level()
{
    log_file_info *li = info();
    return li ? li->level : LOG_NO_LOGGING;
}

/* Short of memory the message is dropped: logging never fails its caller. */
char *log_message_args(const char *key, const log_arg *args, size_t nargs)
{
    log_file_info *li = info();
    if (!li || !key)
        return nullptr;
    const char *text = li->catalogue ? zef_catgets(li->catalogue, key) : nullptr;
    if (!text)
        return zef_strdup(key);
    try {
        std::string out = " ";
        out += key;
        out += ": ";
        if (strchr(text, '%'))
            out += log_format_checked(text, args, nargs, MAX_FORMATTED);
        else
            out += text;
        return heap_copy(out);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void log_message_long(int level, const char *module, char *text, const char *file,
                      const char *function, unsigned long line)
{
    log_file_info *li = info();
    try {
        if (li && text && level >= li->level && ensure_stream(li))
            write_line(li, level, module, text, file, function, line);
    } catch (const std::bad_alloc &) {
        /* the line is lost, as a line on a full disk is */
    }
    free(text);
}

int log_tidy()
{
    log_file_info *li = info();
    if (!li)
        return -1;
    if (li->stream)
        fclose(li->stream);
    zef_catclose(li->catalogue);
    free(li->path);
    zef_named_free(LOG_BLOCK_NAME);
    return 1;
}

void log_trace_long(const char *module, const char *text, const char *file, unsigned long line)
{
    log_file_info *li = info();
    if (!li || !li->stream)
        return;
    if (file)
        fprintf(li->stream, "%s %s %s (%i): %s %s-%lu\n", time_text().c_str(),
                module ? module : "", "TRACE", static_cast<int>(getpid()), text ? text : "",
                file, line);
    else
        fprintf(li->stream, "%s: %s\n", module ? module : "", text ? text : "");
}

std::string log_quote(const char *text)
{
    if (!text)
        return "(null)";
    std::string out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        switch (*p) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (*p < 0x20 || *p == 0x7f) {
                char esc[8];
                snprintf(esc, sizeof esc, "\\x%02x", *p);
                out += esc;
            } else {
                out += static_cast<char>(*p);
            }
        }
    }
    return out;
}
