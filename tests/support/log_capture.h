/*
 * The one log capture of the test suites: the process log, started on first
 * use at DEBUG level with the tree's catalogue in a scratch directory of its
 * own (removed at exit), read back so that a test can check which message
 * keys a call logged. ctest runs every test in a process of its own.
 */
#ifndef OX_TESTS_LOG_CAPTURE_H
#define OX_TESTS_LOG_CAPTURE_H

#include <cstdlib>
#include <string>

#include "log.h"
#include "scratch_dir.h"

namespace oxt {

class log_capture {
public:
    static const std::string &path()
    {
        static const struct started {
            scratch_dir dir;
            std::string file;
            started() : file(dir.at("test.log"))
            {
                const char *source = std::getenv("OX_SOURCE_DIR");
                std::string nls = std::string(source ? source : OX_SOURCE_DIR) + "/nls";
                log_init(LOG_DEBUG, "en", dir.path.c_str(), nls.c_str(), "test.log");
            }
            ~started() { log_tidy(); }
        } log;
        return log.file;
    }
    static std::string text() { return read_file(path()); }
    static size_t size() { return text().size(); }
    /* What was logged after the mark (a size()). */
    static std::string since(size_t mark)
    {
        std::string all = text();
        return mark < all.size() ? all.substr(mark) : std::string();
    }
};

/* A mark in the log: checks see only what came after it. */
class log_mark {
public:
    log_mark() : from_(log_capture::size()) {}
    std::string text() const { return log_capture::since(from_); }
    bool has(const std::string &key) const { return text().find(key) != std::string::npos; }

private:
    size_t from_;
};

} // namespace oxt

#endif
