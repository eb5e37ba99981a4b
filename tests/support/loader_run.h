/*
 * Test support for suites that run the ox_loader program against the suite's
 * database: a private installation directory (input directory with good/
 * and bad/, log directory, pid file), the sample datasource of
 * db/sample/demo_datasource.sql, LIF files written into the input
 * directory, and the loader started in the foreground, signalled and waited
 * for. The program's path comes in as OX_LOADER_BIN.
 */
#ifndef OX_TESTS_LOADER_RUN_H
#define OX_TESTS_LOADER_RUN_H

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "pg_test.h"

namespace oxrun {

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline bool file_exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

/* Names in a directory (no "." or ".."), sorted. */
inline std::vector<std::string> list_dir(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

/* Plain files of a directory (subdirectories left out). */
inline std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> out;
    for (const auto &n : list_dir(dir)) {
        struct stat st;
        if (lstat((dir + "/" + n).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            out.push_back(n);
    }
    return out;
}

/* The record cache's journal and dump files in a dump directory (the journal's lock file is none). */
inline std::vector<std::string> journal_files(const std::string &dir)
{
    std::vector<std::string> left;
    for (const std::string &n : files_in(dir))
        if (n.size() < 4 || n.compare(n.size() - 4, 4, "lock") != 0)
            left.push_back(n);
    return left;
}

inline size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

template <typename F> bool eventually(F cond, int ms = 20000)
{
    for (int waited = 0; waited < ms; waited += 20) {
        if (cond())
            return true;
        usleep(20000);
    }
    return cond();
}

/* One LIF record of block CELLSTATS: identifier/value pairs in order. */
using lif_pairs = std::vector<std::pair<std::string, std::string>>;

/* A LIF file: header, FILENAME, then one block per record. */
inline std::string lif_text(const std::string &block, const std::vector<lif_pairs> &records)
{
    std::string text = "#%kuv 1.0\nFILENAME lif_name_pair.lif\n";
    for (const auto &rec : records) {
        text += block + " {\n";
        for (const auto &kv : rec)
            text += kv.first + " " + kv.second + "\n";
        text += "}\n";
    }
    return text;
}

/* A record of the sample's CELLSTATS block; extra pairs replace or add to the defaults. */
inline lif_pairs cell_record(const std::string &cell, long start, lif_pairs changes = {})
{
    lif_pairs rec = {{"CELL_NAME", cell},    {"START_TIME", std::to_string(start)},
                     {"PERIOD", "900"},      {"TCH_TRAFFIC", "1.5"},
                     {"DROPS", "3"},         {"LABEL", "\"north\""},
                     {"LOAD", "50"}};
    for (const auto &c : changes) {
        bool replaced = false;
        for (auto &kv : rec)
            if (kv.first == c.first) {
                kv.second = c.second;
                replaced = true;
            }
        if (!replaced)
            rec.push_back(c);
    }
    lif_pairs out;
    for (const auto &kv : rec)
        if (kv.second != "<absent>")
            out.push_back(kv);
    return out;
}

/*
 * The installation of one test: the suite's database with the sample
 * datasource whose input directory is this test's, and the loader program.
 */
class LoaderRun : public oxpg::PgTest {
protected:
    void SetUp() override
    {
        oxpg::PgTest::SetUp();
        if (HasFatalFailure())
            return;
        char tmpl[] = "/tmp/ox_run.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        chmod(dir_.c_str(), 0755);
        for (const char *sub : {"/in", "/in/good", "/in/bad", "/log"})
            ASSERT_EQ(mkdir((dir_ + sub).c_str(), 0755), 0);
        std::string sample = read_file(source_dir() + "/db/sample/demo_datasource.sql");
        ASSERT_FALSE(sample.empty());
        ASSERT_EQ(db().exec(sample), "");
        /* Tests run in one process share the suite's database. */
        ASSERT_EQ(db().exec("TRUNCATE cell_traffic, da_failed_loading_files"), "");
        set_error_action("1,1");
    }

    void TearDown() override
    {
        for (pid_t pid : running_)
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        if (!dir_.empty() && !getenv("OX_KEEP_TEST_DIRS"))
            system(("rm -rf '" + dir_ + "'").c_str());
    }

    static std::string source_dir()
    {
        const char *s = getenv("OX_SOURCE_DIR");
        return s ? s : OX_SOURCE_DIR;
    }

    /* "<error action>,<loader action>" of the sample datasource. */
    void set_error_action(const std::string &action)
    {
        ASSERT_EQ(db().exec("UPDATE lc_loader_config SET dir_path = '" + in_dir() +
                            "/', error_action_type = '" + action +
                            "' WHERE datasource_id = 100"),
                  "");
    }

    std::string in_dir() const { return dir_ + "/in"; }
    std::string log_path() const { return dir_ + "/log/loader.log"; }
    std::string log() const { return read_file(log_path()); }

    /* Writes a LIF file into the input directory through a temporary name. */
    void write_input(const std::string &name, const std::string &text)
    {
        std::string tmp = dir_ + "/.tmp_input";
        {
            std::ofstream out(tmp, std::ios::binary);
            out << text;
        }
        ASSERT_EQ(rename(tmp.c_str(), (in_dir() + "/" + name).c_str()), 0);
    }

    std::map<std::string, std::string> environment() const
    {
        std::map<std::string, std::string> env;
        for (const char *pass : {"PATH", "PGHOST", "PGPORT", "PGUSER", "DB_USERNAME",
                                 "DB_PASSWORD", "ORACLE_SID", "ASAN_OPTIONS", "LSAN_OPTIONS",
                                 "UBSAN_OPTIONS"})
            if (const char *v = getenv(pass))
                env[pass] = v;
        env["HOME"] = dir_;
        env["TZ"] = "UTC";
        env["QOB_NLS_PATH"] = source_dir() + "/nls";
        env["QOB_NLS_LANG"] = "en";
        env["QOB_LOG"] = dir_ + "/log";
        env["QOB_DB_LOGNAME"] = "loader.log";
        env["QOB_LDR_PID_FILE"] = dir_ + "/pid";
        env["QOB_INSTALL_INSTANCE"] = "run" + std::to_string(getpid());
        for (const auto &kv : env_changes_)
            env[kv.first] = kv.second;
        return env;
    }

    /* Starts a foreground loader of the sample datasource; its pid. */
    pid_t start(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args{OX_LOADER_BIN, "-name",   "DEMO", "-version",
                                      "1",           "-foreground", "-wakeup", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<std::string> env_text;
        for (const auto &kv : environment())
            env_text.push_back(kv.first + "=" + kv.second);
        pid_t child = fork();
        if (child == 0) {
            std::vector<char *> argv, envp;
            for (auto &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            for (auto &e : env_text)
                envp.push_back(const_cast<char *>(e.c_str()));
            envp.push_back(nullptr);
            int null_fd = open("/dev/null", O_RDWR);
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        running_.push_back(child);
        return child;
    }

    /* Waits up to ms for the loader; its exit status, 128 + signal, or -1 (then it is killed). */
    int wait_exit(pid_t pid, int ms = 30000)
    {
        for (int waited = 0; waited <= ms; waited += 10) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                forget(pid);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(10000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        forget(pid);
        return -1;
    }

    /* SIGTERM and the orderly end: the exit status. */
    int stop(pid_t pid)
    {
        kill(pid, SIGTERM);
        return wait_exit(pid);
    }

    /* Waits until the log holds `n` lines with the key (default 30 s). */
    bool log_reaches(const std::string &key, size_t n, int ms = 30000)
    {
        return eventually([&] { return count_of(log(), key + ": ") >= n; }, ms);
    }

    /* The files the loader took are all finished: AUDIT lines of processed files. */
    size_t files_finished() const
    {
        std::string text = log();
        return count_of(text, "FILE_PROCESSING_SUCCESSFULLY_7: ") +
               count_of(text, "FILE_PROCESSING_FAILED_7: ") +
               count_of(text, "FILE_PROCESSING_SUCCESSFULLY_6: ") +
               count_of(text, "FILE_PROCESSING_FAILED_6: ") +
               count_of(text, "MAP_MSG_FILE_ALREADY_LOADED: ") +
               count_of(text, "FILE_PROCESSING_FAILED_5: ");
    }

    /* Runs one loader until `files` input files are finished, then stops it. */
    void load_files(size_t files, std::vector<std::string> extra = {})
    {
        pid_t pid = start(extra);
        bool done = eventually([&] { return files_finished() >= files; }, 60000);
        EXPECT_TRUE(done) << log();
        EXPECT_EQ(stop(pid), 0) << log();
    }

    std::vector<std::string> traffic_rows() const
    {
        return db().rows(
            "SELECT cell_key, start_time, end_time, to_char(tstamp, 'YYYY-MM-DD HH24:MI:SS'), "
            "traffic::float8, drops, label, load_pct::float8, note FROM cell_traffic "
            "ORDER BY cell_key, start_time");
    }

    std::vector<std::string> failed_rows() const
    {
        return db().rows("SELECT file_type_id, file_name, records_loaded, reason "
                         "FROM da_failed_loading_files ORDER BY file_name");
    }

    std::string dir_;
    std::map<std::string, std::string> env_changes_;

private:
    void forget(pid_t pid)
    {
        for (auto &p : running_)
            if (p == pid)
                p = 0;
    }
    std::vector<pid_t> running_;
};

}  // namespace oxrun

#endif
