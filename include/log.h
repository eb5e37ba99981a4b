/*
 * The process-wide logger with its message catalogue, and the registry of
 * named heap blocks that keeps the logger's state.
 *
 * Call pattern at every call site (LOG_MSG does exactly this):
 *   if (log_get_log_level() <= LOG_ERROR)
 *       log_message_long(LOG_ERROR, "MOD", log_message_var("KEY", args...),
 *                        __FILE__, __func__, __LINE__);
 * log_message_long frees the text. Catalogue texts are formats supplied by the
 * installation; log_message_var keeps the type of every argument, and the
 * checked formatter prints a conversion that does not fit its argument
 * literally (arguments appended) and refuses %n, so no catalogue text can
 * crash the process or write memory.
 */
#ifndef OX_LOG_H
#define OX_LOG_H

#include <cstddef>
#include <cstdint>
#include <string>

enum log_level {
    LOG_DEBUG = 0,
    LOG_INFO = 1,
    LOG_WARNING = 2,
    LOG_ERROR = 3,
    LOG_FATAL = 4,
    LOG_AUDIT = 5,
    LOG_NO_LOGGING = 6
};

/* 1 running with a catalogue, 0 running without one (bare keys), -1 not started. */
int log_init(int level, const char *lang, const char *log_dir, const char *nls_path,
             const char *log_name);
int log_get_log_level();
/*
 * One argument of a message, with its type kept so that the catalogue text's
 * conversions can be checked against what the call site passed.
 */
struct log_arg {
    enum kind_t { NONE, INT, UINT, DOUBLE, STR } kind;
    long long i;
    unsigned long long u;
    double d;
    const char *s;

    log_arg() : kind(NONE), i(0), u(0), d(0), s(nullptr) {}
    log_arg(int v) : kind(INT), i(v), u(0), d(0), s(nullptr) {}
    log_arg(long v) : kind(INT), i(v), u(0), d(0), s(nullptr) {}
    log_arg(long long v) : kind(INT), i(v), u(0), d(0), s(nullptr) {}
    log_arg(unsigned v) : kind(UINT), i(0), u(v), d(0), s(nullptr) {}
    log_arg(unsigned long v) : kind(UINT), i(0), u(v), d(0), s(nullptr) {}
    log_arg(unsigned long long v) : kind(UINT), i(0), u(v), d(0), s(nullptr) {}
    log_arg(double v) : kind(DOUBLE), i(0), u(0), d(v), s(nullptr) {}
    log_arg(const char *v) : kind(STR), i(0), u(0), d(0), s(v) {}
    log_arg(const std::string &v) : kind(STR), i(0), u(0), d(0), s(v.c_str()) {}
};

/* Text of a message (heap string for log_message_long), or nullptr. */
char *log_message_args(const char *key, const log_arg *args, size_t nargs);

template <typename... A>
char *log_message_var(const char *key, const A &...a)
{
    const log_arg args[] = {log_arg(a)..., log_arg()};
    return log_message_args(key, args, sizeof...(A));
}
void log_message_long(int level, const char *module, char *text, const char *file,
                      const char *function, unsigned long line);
int log_tidy();
void log_trace_long(const char *module, const char *text, const char *file, unsigned long line);

/* Catalogue: an eh_table from key to text. */
struct eh_table;
eh_table *zef_catopen(const char *file_name, const char *directory);
const char *zef_catgets(eh_table *catalogue, const char *key);
int zef_catclose(eh_table *catalogue);

/* Named heap blocks; "LOG_FILE_INFO" has a slot of its own. */
void *zef_named_malloc(const char *name, uint64_t size);
void *zef_named_zalloc(const char *name, uint64_t size);
void *zef_named_get(const char *name);
int zef_named_free(const char *name);

/* A copy of outside text fit to quote in a log line: control characters escaped. */
std::string log_quote(const char *text);

#define LOG_MSG(level, module, ...)                                                   \
    do {                                                                              \
        if (log_get_log_level() <= (level))                                           \
            log_message_long((level), (module), log_message_var(__VA_ARGS__),         \
                             __FILE__, __func__, __LINE__);                           \
    } while (0)

#endif
