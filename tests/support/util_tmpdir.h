/* A scratch directory for the utility tests, removed with everything in it. */
#ifndef OX_TESTS_UTIL_TMPDIR_H
#define OX_TESTS_UTIL_TMPDIR_H

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ftw.h>
#include <iterator>
#include <string>
#include <unistd.h>

class TempDir {
public:
    explicit TempDir(const char *base = "/tmp")
    {
        std::string tmpl = std::string(base) + "/ox_util_XXXXXX";
        if (mkdtemp(&tmpl[0]))
            path_ = tmpl;
    }
    ~TempDir()
    {
        if (!path_.empty())
            nftw(path_.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    static int remove_one(const char *p, const struct stat *, int, struct FTW *)
    {
        ::remove(p);
        return 0;
    }
    std::string path_;
};

inline void write_file(const std::string &path, const std::string &content)
{
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

#endif
