/*
 * The one scratch directory of the test suites: a fresh directory under
 * /tmp (or another base, e.g. /dev/shm for a second file system), removed
 * with everything in it when the object goes, and the small file helpers
 * the suites share.
 */
#ifndef OX_TESTS_SCRATCH_DIR_H
#define OX_TESTS_SCRATCH_DIR_H

#include <ftw.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace oxt {

inline void write_file(const std::string &path, const std::string &content)
{
    std::ofstream(path, std::ios::binary) << content;
}

/* The whole file, or "" when it cannot be read. */
inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class scratch_dir {
public:
    explicit scratch_dir(const char *base = "/tmp") : path(make(base)) {}
    ~scratch_dir()
    {
        if (path.size() > 1)
            nftw(path.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
    }
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;

    /* The directory, ending with "/" ("" when it could not be made). */
    const std::string path;

    std::string at(const std::string &name) const { return path + name; }
    std::string operator/(const std::string &name) const { return at(name); }

    /* Writes a file with the given contents and, when given, modification time. */
    void write(const std::string &name, const std::string &text, time_t mtime = 0) const
    {
        write_file(at(name), text);
        if (mtime) {
            struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
            utimes(at(name).c_str(), tv);
        }
    }
    std::string read(const std::string &name) const { return read_file(at(name)); }
    bool exists(const std::string &name) const
    {
        struct stat st;
        return lstat(at(name).c_str(), &st) == 0;
    }

private:
    static std::string make(const char *base)
    {
        std::string tmpl = std::string(base) + "/ox_test_XXXXXX";
        return mkdtemp(&tmpl[0]) ? tmpl + "/" : std::string();
    }
    static int remove_one(const char *p, const struct stat *, int, struct FTW *)
    {
        std::remove(p);
        return 0;
    }
};

} // namespace oxt

#endif
