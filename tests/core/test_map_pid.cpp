/*
 * The shared pid file: lines of ended loaders dropped, live ones kept in
 * order, the own line added once and removed once, a relative path locked
 * in the working directory, a held lock skipped with a WARNING, and a
 * symbolic link at the path never followed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lc_test_support.h"
#include "map_context.h"

namespace {

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// the same to the tests.
std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_text(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

/* A process id that has just ended (reaped). */
pid_t ended_pid()
{
    pid_t child = fork();
    // _exit ends the child without running the exit handlers or flushing the stdio buffers it
    // inherited from the test process.
    if (child == 0)
        _exit(0);
    // Until it is reaped the child stays a zombie, and the process id of a zombie still counts as
    // existing.
    waitpid(child, nullptr, 0);
    return child;
}

std::string line(int ds, pid_t pid)
{
    return "Ruleset " + std::to_string(ds) + ", PID " + std::to_string(pid) + "\n";
}

class MapPid : public ::testing::Test {
protected:
    void SetUp() override
    {
        oxt::log_capture::path();   /* the log runs at DEBUG */
        char tmpl[] = "/tmp/ox_pid.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/qob_loader.pid";
        mark_ = oxt::log_capture::size();
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string logged() const { return oxt::log_capture::since(mark_); }

    std::string dir_, path_;
    size_t mark_ = 0;
};

TEST_F(MapPid, LinesOfEndedLoadersAreDroppedAndTheOwnLineComesAndGoes)
{
    const std::string live = line(3, getppid()), dead = line(4, ended_pid());
    const std::string own = line(12, getpid());
    // The parent process is still running, so its line has to stay. The third line does not have
    // the form that line() builds and must survive in its place.
    write_text(path_, dead + live + "a line of another writer\n");

    // The last argument chooses the action: 0 adds the own line, 1 removes it.
    EXPECT_EQ(map_write_pid(12, nullptr, path_.c_str(), 0), MAP_PID_DONE);
    EXPECT_EQ(read_text(path_), live + "a line of another writer\n" + own);
    EXPECT_NE(logged().find("MAP_PID_WRITE: "), std::string::npos) << logged();

    EXPECT_EQ(map_write_pid(12, nullptr, path_.c_str(), 1), MAP_PID_DONE);
    EXPECT_EQ(read_text(path_), live + "a line of another writer\n");
    EXPECT_NE(logged().find("MAP_PID_REMOVE: "), std::string::npos) << logged();
}

TEST_F(MapPid, AnExistingOrMissingLineLeavesTheFileAsItIs)
{
    const std::string own = line(12, getpid()), dead = line(4, ended_pid());
    struct row {
        const char *name;
        std::string content;
        int remove;
        int result;
        const char *key;
    } const rows[] = {
        {"add a line already present", own + dead, 0, MAP_PID_LINE_EXISTS, "MAP_PID_EXISTS: "},
        {"remove a missing line", dead, 1, MAP_PID_LINE_MISSING, "MAP_PID_NOT_EXISTS: "},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        write_text(path_, r.content);
        struct stat before, after;
        ASSERT_EQ(stat(path_.c_str(), &before), 0);
        size_t mark = oxt::log_capture::size();
        EXPECT_EQ(map_write_pid(12, nullptr, path_.c_str(), r.remove), r.result);
        ASSERT_EQ(stat(path_.c_str(), &after), 0);
        EXPECT_EQ(read_text(path_), r.content);
        EXPECT_EQ(before.st_ino, after.st_ino) << "the file was rewritten";
        EXPECT_NE(oxt::log_capture::since(mark).find(r.key), std::string::npos);
    }
}

TEST_F(MapPid, ARelativePathIsLockedBesideTheFileInTheWorkingDirectory)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    // The results are collected first and checked after the return to the old directory, since a
    // relative path means something else there.
    int added = map_write_pid(5, nullptr, "bare.pid", 0);
    std::string text = read_text("bare.pid");
    bool link_left = access("INUSE.bare.pid", F_OK) == 0;
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(added, MAP_PID_DONE) << logged();
    EXPECT_EQ(text, line(5, getpid()));
    EXPECT_FALSE(link_left);
}

TEST_F(MapPid, AHeldLockSkipsTheRewriteWithAWarning)
{
    write_text(path_, line(3, getppid()));
    // A hard link named INUSE. plus the file name, in the same directory, is the lock; making it
    // here plays another process that holds it.
    ASSERT_EQ(link(path_.c_str(), (dir_ + "/INUSE.qob_loader.pid").c_str()), 0);
    EXPECT_EQ(map_write_pid(12, nullptr, path_.c_str(), 0), MAP_PID_ERROR);
    EXPECT_EQ(read_text(path_), line(3, getppid()));
    EXPECT_NE(logged().find("MAP_PID_LOCK_FAILED: "), std::string::npos) << logged();
}

TEST_F(MapPid, ASymbolicLinkAtThePathIsNotFollowed)
{
    const std::string target = dir_ + "/precious";
    write_text(target, "keep me\n");
    ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
    EXPECT_EQ(map_write_pid(12, nullptr, path_.c_str(), 0), MAP_PID_ERROR);
    EXPECT_EQ(read_text(target), "keep me\n");
    EXPECT_NE(logged().find("GEN_MSG_FILE_ERR_OPEN_2: "), std::string::npos) << logged();
}

} // namespace
