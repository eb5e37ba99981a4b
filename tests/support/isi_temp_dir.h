/* A scratch input directory for the input-source tests, removed afterwards. */
#ifndef OX_TESTS_ISI_TEMP_DIR_H
#define OX_TESTS_ISI_TEMP_DIR_H

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>

struct isi_temp_dir {
    std::string path; /* ends with "/" */

    isi_temp_dir()
    {
        char tmpl[] = "/tmp/ox_isi_XXXXXX";
        path = std::string(mkdtemp(tmpl)) + "/";
    }
    ~isi_temp_dir()
    {
        std::string cmd = "rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0)
            perror("rm");
    }
    std::string at(const std::string &name) const { return path + name; }

    /* Writes a file with the given contents and, when given, modification time. */
    void write(const std::string &name, const std::string &text, time_t mtime = 0) const
    {
        FILE *f = fopen(at(name).c_str(), "wb");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        if (mtime) {
            struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
            utimes(at(name).c_str(), tv);
        }
    }
    bool exists(const std::string &name) const
    {
        struct stat st;
        return lstat(at(name).c_str(), &st) == 0;
    }
    std::string read(const std::string &name) const
    {
        std::string out;
        if (FILE *f = fopen(at(name).c_str(), "rb")) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0)
                out.append(buf, n);
            fclose(f);
        }
        return out;
    }
};

#endif
