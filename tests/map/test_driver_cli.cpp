/*
 * The ox_loader program from outside: its answers to the command line and
 * the account check, its start-up (environment, log, fallbacks), and a
 * running daemon of the sample datasource (against the suite's database) in
 * the foreground and the background that writes its log with catalogue
 * texts, steps its log level on SIGUSR1 and ends cleanly on SIGTERM.
 */
#include <gtest/gtest.h>

#include "scratch_dir.h"
#include "pg_test.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using env_map = std::map<std::string, std::string>;

// A status of -1 means that wait_for gave up and killed the program. No real exit gives it, so a
// hang fails each comparison with an expected 0 or 1.
struct outcome {
    int status = -1;   /* exit status, or 128 + signal */
    std::string out, err;
};

// Reads from the current offset to the end, so the caller must first seek back a file that the
// child has written. A read error ends the loop as the end of file does, and the text collected so
// far is returned.
std::string read_fd(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

using oxt::read_file;

// stat follows symbolic links, so a link whose target does not exist counts as missing here.
bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Tells a log or pid file written by the loader from a FIFO that a test has put at the same path:
// the FIFO exists too, but S_ISREG is false for it.
bool regular_file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A death by signal must not look like a clean end: a daemon killed by an uncaught SIGTERM (15)
// gives 143, while one that handles the signal and returns gives its own exit status.
int decode(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/* Starts the program with exactly env as its environment; its pid. */
pid_t spawn(const std::vector<std::string> &args, const env_map &env, int out_fd, int err_fd)
{
    // The "NAME=value" strings are built before the fork and outlive the block below. The child's
    // envp holds pointers into them, which must stay valid until execve has copied them.
    std::vector<std::string> env_text;
    for (const auto &kv : env)
        env_text.push_back(kv.first + "=" + kv.second);
    pid_t child = fork();
    if (child == 0) {
        // The program path is passed as argv[0], the word that the usage check later expects to
        // find in the printed usage line.
        std::vector<char *> argv{const_cast<char *>(OX_LOADER_BIN)};
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char *> envp;
        for (auto &e : env_text)
            envp.push_back(const_cast<char *>(e.c_str()));
        // execve finds the end of both arrays by their null pointer, so argv and envp each need
        // one as the last element.
        envp.push_back(nullptr);
        // Only standard output and standard error are redirected; descriptor 0 stays as inherited.
        // The duplicates share their file offset with the parent's descriptors, so the parent
        // finds the offset behind whatever the child wrote.
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        execve(OX_LOADER_BIN, argv.data(), envp.data());
        // Reached only when execve fails. _exit leaves out the exit handlers and stdio buffers
        // copied from the test process, which would otherwise run or be written a second time. The
        // caller sees status 127.
        _exit(127);
    }
    return child;
}

/* Waits up to ms for child; its decoded status, or -1 (then it is killed). */
int wait_for(pid_t child, int ms)
{
    // WNOHANG keeps each check from blocking, so the limit holds for a program that never ends.
    // Only the sleeps are counted, not the clock: 20000 ms means at most 2000 checks, and the real
    // time can be somewhat longer.
    for (int waited = 0; waited < ms; waited += 10) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child)
            return decode(status);
        usleep(10000);
    }
    // SIGKILL cannot be caught, so the blocking waitpid after it returns and collects the child.
    // Neither a running daemon nor a zombie is left for the next test.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -1;
}

/* Runs the program to its end. */
outcome run(const std::vector<std::string> &args, const env_map &env)
{
    // The output goes to files, not pipes, because nothing reads it before the program has ended.
    // A full pipe would block the program, and wait_for would take that for a hang.
    char out_path[] = "/tmp/ox_cli_out_XXXXXX", err_path[] = "/tmp/ox_cli_err_XXXXXX";
    int out_fd = mkstemp(out_path), err_fd = mkstemp(err_path);
    outcome o;
    o.status = wait_for(spawn(args, env, out_fd, err_fd), 20000);
    // The child's writes moved the shared offset to the end. Without going back to 0, read_fd
    // would return empty text for both streams.
    lseek(out_fd, 0, SEEK_SET);
    lseek(err_fd, 0, SEEK_SET);
    o.out = read_fd(out_fd);
    o.err = read_fd(err_fd);
    close(out_fd);
    close(err_fd);
    unlink(out_path);
    unlink(err_path);
    return o;
}

/* Polls cond every 20 ms for up to ms. */
template <typename F> bool eventually(F cond, int ms = 10000)
{
    // The condition may be called many times, so it must be repeatable. The callers pass lambdas
    // that read the log or /proc again on each call.
    for (int waited = 0; waited < ms; waited += 20) {
        if (cond())
            return true;
        usleep(20000);
    }
    // One last check after the deadline: a condition that came true during the final sleep still
    // counts, and a limit of 0 ms still gets one try.
    return cond();
}

/* The daemon has installed its signal table once it catches SIGTERM. */
bool catches_sigterm(pid_t pid)
{
    // The tests wait for this before they send a signal, because a SIGTERM that arrives before the
    // handler is installed kills the process by default. For a process that is gone the file does
    // not open, the loop reads nothing and the answer is false.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // SigCgt is a hexadecimal mask in which signal n has bit n - 1. SIGTERM is 15, so a mask of
    // 0000000000004000 shifted right by 14 gives 1.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    return false;
}

// readlink adds no terminator, so the returned length decides how much of buf is used. A closed
// descriptor or an ended process gives an empty string, which never equals "/dev/null".
std::string fd_target(pid_t pid, int fd)
{
    char buf[256] = {0};
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The search goes on one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
int count_of(const std::string &text, const std::string &part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// Newlines at the end are skipped first, so a finished log gives its last written line and not an
// empty one. For "a\nb\n" end is 2, begin is 1 and the result is "b". Text that is empty or holds
// only newlines gives "".
std::string last_line(const std::string &text)
{
    size_t end = text.find_last_not_of('\n');
    if (end == std::string::npos)
        return "";
    size_t begin = text.rfind('\n', end);
    return text.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1) + 1);
}

// The banner and the version line are expected on standard error, the usage and the option list on
// standard output. The checks for position 0 rely on these exact texts.
const char BANNER[] = "Tesmak LIF Data Loader\n";
const char VERSION_LINE[] = "OXLOADER Version 1.1\n";
const char USAGE[] = "Usage:  ";
const char OPTIONS[] = "        -loadmodealias               Columns in the traffic tables are "
                       "loaded using the column alias\n";

// The leading space and the line breaks belong to the expected text, since callers compare it from
// position 0 or as the whole output. Several missing variables give several of these blocks one
// after the other.
std::string account_error(const char *variable)
{
    return std::string(" Loader Error: Could not start the loader\n as the ") + variable +
           " environment variable is not set correctly\n";
}

// Refused options end with status 0 just as -h does, so the tests tell the cases apart by what is
// printed and where.
TEST(DriverCommandLine, AnswersVersionUsageAndRefusals)
{
    struct row {
        const char *name;
        std::vector<std::string> args;
        bool usage;             /* banner, usage and option list, status 0 */
        const char *message;    /* printed on standard output before the usage, or "" */
    } const rows[] = {
        {"no arguments", {}, true, ""},
        {"-v", {"-v"}, false, ""},
        {"-version", {"-version"}, false, ""},
        {"--version", {"--version"}, false, ""},
        {"-version first prints only the banner", {"-version", "3", "-name", "X"}, false, ""},
        {"-h", {"-h"}, true, ""},
        {"fewer than three arguments", {"-name", "X"}, true, ""},
        {"-name twice", {"-name", "X", "-version", "3", "-name", "Y"}, true, ""},
        {"-background with -foreground", {"-name", "X", "-version", "3", "-background", "-foreground"}, true, ""},
        {"-foreground twice", {"-name", "X", "-version", "3", "-foreground", "-foreground"}, true, ""},
        {"both load modes", {"-name", "X", "-version", "3", "-loadmodeuuid", "-loadmodealias"}, true, ""},
        {"-mode is not an option", {"-name", "X", "-version", "3", "-mode", "1"}, true, ""},
        {"a word that is no option", {"-name", "X", "-version", "3", "extra"}, true, ""},
        {"-version missing", {"-name", "X", "-delete", "-foreground"}, true, ""},
        {"a name of blanks", {"-name", "   ", "-version", "3"}, true, "Nothing to process"},
        {"an empty name", {"-name", "", "-version", "3"}, true, "1 or more parameters are empty/invalid"},
        {"an empty naming reference", {"-name", "X", "-version", "3", "-ORBInitRef", ""}, true,
         "1 or more parameters are empty/invalid"},
        {"-name as the last word", {"-loglevel", "1", "-version", "3", "-name"}, true,
         "1 or more parameters are empty/invalid"},
        {"-loglevel 2x", {"-name", "X", "-version", "3", "-loglevel", "2x"}, true, ""},
        {"-loglevel -1", {"-name", "X", "-version", "3", "-loglevel", "-1"}, true, ""},
        {"-loglevel empty", {"-name", "X", "-version", "3", "-loglevel", ""}, true, ""},
        {"-loglevel beyond int", {"-name", "X", "-version", "3", "-loglevel", "4294967296"}, true, ""},
        {"-wakeup as the last word", {"-name", "X", "-version", "3", "-wakeup"}, true, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // The environment is empty, so a run that got as far as the account check would end with
        // status 1. Status 0 therefore shows that the answer came from the command line alone.
        outcome o = run(r.args, {});
        EXPECT_EQ(o.status, 0);
        // Position 0 means that nothing is written to standard error before the banner.
        EXPECT_EQ(o.err.find(BANNER), 0u) << o.err;
        EXPECT_NE(o.err.find(VERSION_LINE), std::string::npos) << o.err;
        if (r.usage) {
            // The message is joined directly to the usage, so an empty message also requires that
            // the usage is the very first output. A row that expects no message fails if one is
            // printed.
            EXPECT_EQ(o.out.find(std::string(r.message) + USAGE + OX_LOADER_BIN + "  {\n"), 0u)
                << o.out;
            EXPECT_NE(o.out.find(OPTIONS), std::string::npos);
        } else {
            // A version request leaves standard output empty: neither the usage nor an account
            // error may follow the banner.
            EXPECT_EQ(o.out, "");
        }
    }
}

// With no account in the environment, an accepted option list cannot get further than the account
// check. Its error is the sign that the parser let the words through.
TEST(DriverCommandLine, AcceptedOptionListsReachTheAccountCheck)
{
    // These are the counterparts of refusals above: a name with blanks around it passes while one
    // of blanks only does not, and "0x2" and "010" pass while "2x" does not. A level of 9 and a
    // wake-up of 0 are accepted here and corrected only at start-up.
    const std::vector<std::string> accepted[] = {
        {"-name", "  ABC ", "-version", "3"},
        {"-name", "X", "-version", "3", "-loglevel", "0x2"},
        {"-name", "X", "-version", "3", "-loglevel", "9"},
        {"-name", "X", "-version", "3", "-loglevel", "010", "-wakeup", "0"},
        {"-delete", "-name", "X", "-loadmodealias", "-ORBInitRef", "NameService=corbaloc::h:1/NameService",
         "-version", "3", "-background"},
    };
    for (const auto &args : accepted) {
        std::string words;
        for (const auto &a : args)
            words += " " + a;
        SCOPED_TRACE(words);
        outcome o = run(args, {});
        EXPECT_EQ(o.status, 1);
        // Only the start is compared, because with nothing set the errors for the other account
        // variables follow this one.
        EXPECT_EQ(o.out.find(account_error("DB_USERNAME")), 0u) << o.out;
        // An empty standard error shows that no banner was printed, so this is not one of the
        // usage answers.
        EXPECT_EQ(o.err, "");
    }
}

// A variable set to an empty string is reported exactly like one that is not set.
TEST(DriverCommandLine, AnIncompleteAccountIsReportedOnStandardOutputWithStatus1)
{
    struct row {
        const char *name;
        env_map env;
        std::vector<const char *> missing;   /* error lines, in order */
    } const rows[] = {
        {"nothing set", {}, {"DB_USERNAME", "DB_PASSWORD", "ORACLE_SID"}},
        {"user and password missing", {{"ORACLE_SID", "ORCL"}}, {"DB_USERNAME", "DB_PASSWORD"}},
        {"password missing", {{"DB_USERNAME", "u"}, {"ORACLE_SID", "ORCL"}}, {"DB_PASSWORD"}},
        {"empty user", {{"DB_USERNAME", ""}, {"DB_PASSWORD", "p"}, {"ORACLE_SID", "ORCL"}}, {"DB_USERNAME"}},
        {"ORACLE_SID missing", {{"DB_USERNAME", "u"}, {"DB_PASSWORD", "p"}}, {"ORACLE_SID"}},
        {"empty ORACLE_SID", {{"DB_USERNAME", "u"}, {"DB_PASSWORD", "p"}, {"ORACLE_SID", ""}}, {"ORACLE_SID"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        outcome o = run({"-name", "X", "-version", "3", "-foreground"}, r.env);
        // The whole output is compared with the joined blocks, so the order counts and a variable
        // that is set may not be reported. "nothing set" expects three blocks, "password missing"
        // just the one for DB_PASSWORD.
        std::string expected;
        for (const char *variable : r.missing)
            expected += account_error(variable);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, expected);
        EXPECT_EQ(o.err, "");
    }
}

/*
 * A private installation: log directory, home, the repository's catalogue,
 * and the sample datasource DEMO in the suite's database, whose input
 * directory is this test's.
 */
class DriverDaemon : public oxpg::PgTest {
  protected:
    // The base class goes first because it provides the database behind db(). A failed ASSERT
    // there only leaves that function, hence the check that stops this one before it uses the
    // database.
    void SetUp() override
    {
        oxpg::PgTest::SetUp();
        if (HasFatalFailure())
            return;
        // mkdtemp writes the final name into tmpl. dir_ is set only after it succeeded, so
        // TearDown has nothing to remove when no directory was made.
        char tmpl[] = "/tmp/ox_daemon_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // mkdir creates one level at a time, so "/in" has to come before "/in/good" and "/in/bad".
        for (const char *sub : {"/log", "/home", "/in", "/in/good", "/in/bad"})
            mkdir((dir_ + sub).c_str(), 0755);
        null_fd_ = open("/dev/null", O_WRONLY);
        std::string sample = read_file(std::string(OX_SOURCE_DIR) + "/db/sample/demo_datasource.sql");
        ASSERT_FALSE(sample.empty());
        ASSERT_EQ(db().exec(sample), "");
        // The sample's input directory is replaced by this test's own empty one, so the daemon
        // finds no files to load. The path keeps its final "/", which dir_ itself lacks.
        ASSERT_EQ(db().exec("UPDATE lc_loader_config SET dir_path = '" + dir_ +
                            "/in/' WHERE datasource_id = 100"), "");
    }
    // Google Test calls this even when SetUp stopped half way, so both members are checked for the
    // values they have before they are set.
    void TearDown() override
    {
        if (null_fd_ >= 0)
            close(null_fd_);
        if (!dir_.empty())
            std::system(("rm -rf " + dir_).c_str());
    }
    // spawn passes on nothing beyond this map, so the caller's shell cannot change a result except
    // through the variables copied by name below. Those are left out when they are not set. Tests
    // change single entries of the returned copy.
    env_map installation() const
    {
        env_map env = {{"QOB_LOG", dir_ + "/log"},
                       {"HOME", dir_ + "/home"},
                       {"QOB_NLS_PATH", std::string(OX_SOURCE_DIR) + "/nls"},
                       {"QOB_NLS_LANG", "en"},
                       {"QOB_DB_LOGNAME", "loader.log"}};
        /* the suite's database: its server and the loader's account */
        for (const char *pass : {"PGHOST", "PGPORT", "PGUSER", "DB_USERNAME", "DB_PASSWORD",
                                 "ORACLE_SID", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char *v = std::getenv(pass))
                env[pass] = v;
        return env;
    }
    // Both output streams go to /dev/null, so tests that start the daemon this way judge it by its
    // log, its signals and its exit status.
    pid_t start(const env_map &env, std::vector<std::string> extra = {})
    {
        std::vector<std::string> args{"-name", "DEMO", "-version", "1", "-foreground"};
        args.insert(args.end(), extra.begin(), extra.end());
        return spawn(args, env, null_fd_, null_fd_);
    }
    // The file is read again on each call, which is what lets eventually() wait for a line that is
    // not written yet.
    std::string log() const { return read_file(dir_ + "/log/loader.log"); }

    std::string dir_; /* the scratch directory without the final "/" */
    int null_fd_ = -1;
};

TEST_F(DriverDaemon, ForegroundRunLogsWithCatalogueTextsAndEndsCleanlyOnSigterm)
{
    pid_t pid = start(installation());
    ASSERT_TRUE(eventually([&] { return catches_sigterm(pid); }));
    // start() already gives descriptors 1 and 2 as /dev/null, but spawn leaves 0 as inherited, so
    // the check of descriptor 0 looks at what the loader itself makes of its input.
    for (int fd = 0; fd <= 2; fd++)
        EXPECT_EQ(fd_target(pid, fd), "/dev/null") << "descriptor " << fd;

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    // Status 0 means that the handler took the signal and the program ended by its normal path;
    // the default action would give 143.
    EXPECT_EQ(wait_for(pid, 10000), 0);

    std::string text = log();
    // The tag holds the pid of the spawned process. Finding it in the lines shows that a
    // foreground run logs from that very process and not from a forked one.
    std::string tag = " (" + std::to_string(pid) + "): ";
    EXPECT_NE(text.find(" LOG AUDIT" + tag + "LOG_MSG_LOG_LEVEL_SET: Log level set to INFO\n"),
              std::string::npos) << text;
    EXPECT_NE(text.find(" MAP AUDIT" + tag + "MAP_MSG_INIT_ARG_3: The loader of datasource 100 "
                        "has started"), std::string::npos) << text;
    /* the build runs with every component, the loader context is there */
    EXPECT_EQ(count_of(text, "MAP_MSG_COMPONENT_UNAVAILABLE"), 0) << text;
    EXPECT_EQ(text.find("(map_init) is not available"), std::string::npos) << text;
    EXPECT_NE(text.find(" MAP AUDIT" + tag + "MAP_MSG_TERM_REQUEST_SIG: "), std::string::npos);
    EXPECT_NE(last_line(text).find(" MAP AUDIT" + tag + "MAP_MSG_SHUTDOWN: The loader of datasource "),
              std::string::npos) << text;
    EXPECT_EQ(text.find("pw-never-shown"), std::string::npos);
}

TEST_F(DriverDaemon, ReloadRequestRowsReloadTheConfigurationOrTheAlarmDefinitions)
{
    pid_t pid = start(installation());
    ASSERT_TRUE(eventually([&] { return catches_sigterm(pid); }));
    // Installed handlers do not yet prove that start-up is over. The rows below must be newer than
    // the loader's bookmark, so the test also waits for the line that reports the start.
    ASSERT_TRUE(eventually([&] { return log().find("MAP_MSG_INIT_ARG_3: ") != std::string::npos; }));
    /* requests newer than the bookmark the loader took from the database clock at start */
    const std::string later = "localtimestamp(0) + interval '2 seconds'";
    ASSERT_EQ(db().exec("INSERT INTO lc_reread VALUES (100, " + later + ", 'loadmap')"), "");
    EXPECT_TRUE(eventually([&] { return log().find("MAP_MSG_LC_REINIT_ARG_3: ") != std::string::npos; }))
        << log();
    // This row lies four seconds ahead of the clock and the first one two. It stays newer than the
    // first request even when both inserts fall into the same second, so it is not taken for one
    // already handled.
    ASSERT_EQ(db().exec("INSERT INTO lc_reread VALUES (100, " + later + " + interval '2 seconds', "
                        "'Alarm')"), "");
    EXPECT_TRUE(eventually([&] {
        return log().find("MAP_RELOADING_ALARMS_CONFIGURATION: ") != std::string::npos;
    })) << log();
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(wait_for(pid, 10000), 0);
    EXPECT_NE(last_line(log()).find("MAP_MSG_SHUTDOWN: "), std::string::npos) << log();
    EXPECT_EQ(log().find("MAP_MSG_INIT_ERR"), std::string::npos) << log();
    // The rows carry times in the future and the database belongs to the whole suite, so they are
    // removed before another daemon could find them.
    EXPECT_EQ(db().exec("DELETE FROM lc_reread"), "");
}

TEST_F(DriverDaemon, SigusrOneStepsTheLogLevelRoundTheSevenLevels)
{
    pid_t pid = start(installation());
    ASSERT_TRUE(eventually([&] { return catches_sigterm(pid); }));
    // The daemon starts at INFO, so the list begins with the level after it. The seventh step
    // comes back to INFO and closes the circle.
    const char *const words[] = {"WARNING", "ERROR", "FATAL", "AUDIT", "NO LOGGING", "DEBUG", "INFO"};
    for (int step = 0; step < 7; step++) {
        SCOPED_TRACE(words[step]);
        ASSERT_EQ(kill(pid, SIGUSR1), 0);
        // Start-up writes the first such line and each step one more, so step 0 waits for 2 lines
        // and step 6 for 8. Waiting also keeps the signals apart: a second SIGUSR1 sent while one
        // is pending would merge with it and a step would be lost.
        ASSERT_TRUE(eventually([&] { return count_of(log(), "Log level set to ") == step + 2; }))
            << log();
        std::string line = last_line(log());
        std::string wanted = std::string("Log level set to ") + words[step];
        // Compares the end of the line. The min keeps the subtraction from wrapping when the line
        // is shorter than the wanted text, which would make substr throw instead of reporting a
        // mismatch.
        EXPECT_EQ(line.substr(line.size() - std::min(line.size(), wanted.size())), wanted) << log();
    }
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(wait_for(pid, 10000), 0);
    /* The step's own line is written only where the level lets INFO through: from 1 and from 0. */
    EXPECT_EQ(count_of(log(), "MAP_MSG_REINIT_LOG_SIG: "), 2) << log();
}

TEST_F(DriverDaemon, BackgroundRunDetachesAndEndsCleanlyOnSigterm)
{
    /* The daemon's parent ends at once; we adopt the daemon to collect its status. */
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // Without -foreground the spawned process is only the launcher, and its quick end with status
    // 0 is what a calling shell would see.
    pid_t parent = spawn({"-name", "DEMO", "-version", "1"}, installation(), null_fd_, null_fd_);
    EXPECT_EQ(wait_for(parent, 10000), 0);

    // The test knows only the launcher's pid, so it takes the daemon's from the first audit line
    // of the log.
    pid_t daemon = 0;
    ASSERT_TRUE(eventually([&] {
        std::string text = log();
        size_t at = text.find(" LOG AUDIT (");
        if (at == std::string::npos)
            return false;
        // " LOG AUDIT (" has 12 characters, so the number starts at at + 12, and atol stops at the
        // closing bracket.
        daemon = static_cast<pid_t>(std::atol(text.c_str() + at + 12));
        return daemon > 0 && catches_sigterm(daemon);
    })) << log();
    EXPECT_NE(daemon, parent);
    // A session id equal to its own pid makes the daemon the leader of a new session, away from
    // the terminal of the test. A further fork after setsid would break this check.
    EXPECT_EQ(getsid(daemon), daemon);
    for (int fd = 0; fd <= 2; fd++)
        EXPECT_EQ(fd_target(daemon, fd), "/dev/null") << "descriptor " << fd;

    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    // waitpid works only on children, so this relies on the adoption set up at the top. Without it
    // the call would never see the daemon end.
    EXPECT_EQ(wait_for(daemon, 10000), 0);
    EXPECT_NE(last_line(log()).find("MAP_MSG_SHUTDOWN: "), std::string::npos) << log();
    // Switched off again so that processes orphaned in later tests are not adopted by this one.
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(DriverDaemon, StartUpFindsItsEnvironmentOrFailsWithAnErrorLine)
{
    struct row {
        const char *name;
        env_map changes;             /* "" as a value removes the variable */
        std::vector<std::string> args;
        // Decides which of the other fields are used: a row that runs needs a log_file and is
        // checked by the log fields and pid_file, while a row that fails is checked by out_has.
        bool runs;                   /* keeps running until SIGTERM */
        const char *log_file;        /* under dir_, or nullptr: no log */
        std::vector<std::string> log_has;
        const char *out_has;         /* for the failures: on standard output */
        const char *pid_file = nullptr;   /* under dir_: must exist afterwards */
        const char *log_lacks = nullptr;
        std::vector<const char *> fifos = {};   /* under dir_: made FIFOs before the start */
    };
    // This directory is never created. A missing directory is unusable for root as well, while one
    // with its permissions removed would still be writable for root.
    const std::string missing_dir = dir_ + "/missing";
    // The name holds a real line break. Written raw, it would start a second line in the log, so
    // the rows that use such values demand the two characters \n and forbid the break itself.
    const std::string forged_home = dir_ + "/home\nforged";
    mkdir(forged_home.c_str(), 0755);
    // The log falls back from QOB_LOG to HOME, the pid file from QOB_LDR_PID_FILE to the log
    // directory. With QOB_LOG pointing to the missing directory and no pid path given, the pid
    // file fails first, although HOME could take the log. Rows that use this directory to test the
    // log therefore also set a usable QOB_LDR_PID_FILE.
    const row rows[] = {
        {"QOB_NLS_PATH unset", {{"QOB_NLS_PATH", ""}}, {}, false, nullptr, {}, "QOB_NLS_PATH"},
        {"QOB_NLS_LANG unset", {{"QOB_NLS_LANG", ""}}, {}, false, nullptr, {}, "QOB_NLS_LANG"},
        {"QOB_DB_LOGNAME unset", {{"QOB_DB_LOGNAME", ""}}, {}, false, nullptr, {}, "QOB_DB_LOGNAME"},
        {"neither QOB_LOG nor HOME", {{"QOB_LOG", ""}, {"HOME", ""}}, {}, false, nullptr, {}, "HOME"},
        {"QOB_LOG unset: the log goes to HOME", {{"QOB_LOG", ""}}, {}, true, "home/loader.log",
         {"LOG_MSG_QOB_LOG_UNSET: "}, ""},
        {"an unusable QOB_LOG is retried in HOME",
         {{"QOB_LOG", missing_dir}, {"QOB_LDR_PID_FILE", dir_ + "/pid"}}, {}, true,
         "home/loader.log", {"LOG_MSG_QOB_LOG_UNSET: "}, ""},
        {"an unusable QOB_LOG without HOME fails",
         {{"QOB_LOG", missing_dir}, {"QOB_LDR_PID_FILE", dir_ + "/pid"}, {"HOME", ""}}, {}, false,
         nullptr, {}, "log"},
        {"a missing catalogue keeps the log in QOB_LOG with bare keys", {{"QOB_NLS_LANG", "xx"}}, {},
         true, "log/loader.log", {"):MAP_MSG_SHUTDOWN\n"}, "", nullptr, "LOG_MSG_QOB_LOG_UNSET"},
        {"an unwritable pid file falls back to the log directory",
         {{"QOB_LDR_PID_FILE", missing_dir + "/pid"}}, {}, true, "log/loader.log", {}, "",
         "log/qob_loader.pid"},
        {"no writable pid file fails", {{"QOB_LOG", missing_dir}}, {}, false, nullptr, {}, "pid file"},
        {"a too small heap limit is replaced and logged", {{"QOB_LOADER_MAX_HEAP_SIZE", "1000"}}, {},
         true, "log/loader.log", {"GEN_MSG_MAX_HEAP_TOO_SMALL: QOB_LOADER_MAX_HEAP_SIZE \"1000\" "
                                  "is below 134217728; the heap limit is 1073741824 bytes"}, ""},
        {"a FIFO as the pid file fails at once", {}, {}, false, nullptr, {}, "pid file", nullptr,
         nullptr, {"log/qob_loader.pid"}},
        {"a FIFO named by QOB_LDR_PID_FILE falls back to the log directory",
         {{"QOB_LDR_PID_FILE", dir_ + "/pid"}}, {}, true, "log/loader.log", {}, "",
         "log/qob_loader.pid", nullptr, {"pid"}},
        {"a FIFO as the log file in QOB_LOG moves the log to HOME", {}, {}, true, "home/loader.log",
         {"LOG_MSG_QOB_LOG_UNSET: "}, "", nullptr, nullptr, {"log/loader.log"}},
        {"a FIFO as the log file in QOB_LOG and in HOME fails at once", {}, {}, false, nullptr, {},
         "log", nullptr, nullptr, {"log/loader.log", "home/loader.log"}},
        {"QOB_LOG unset and a HOME that cannot hold the log fails",
         {{"QOB_LOG", ""}, {"HOME", missing_dir}, {"QOB_LDR_PID_FILE", dir_ + "/pid"}}, {}, false,
         nullptr, {}, "log"},
        {"HOME reaches the log quoted", {{"QOB_LOG", ""}, {"HOME", forged_home}}, {}, true,
         "home\nforged/loader.log",
         {"LOG_MSG_QOB_LOG_UNSET: QOB_LOG is not set or not usable; the log is written in " +
          dir_ + "/home\\nforged\n"},
         "", nullptr, "\nforged"},
        {"QOB_LOADER_MAX_HEAP_SIZE reaches the log quoted",
         {{"QOB_LOADER_MAX_HEAP_SIZE", "1000\nforged"}}, {}, true, "log/loader.log",
         {"QOB_LOADER_MAX_HEAP_SIZE \"1000\\nforged\" is below 134217728"}, "", nullptr,
         "\nforged"},
        {"a wake-up period of 0 becomes 1", {}, {"-wakeup", "0"}, true, "log/loader.log",
         {"LOG_MSG_QOB_INVALID_WAKEUP: "}, ""},
        {"a log level above 6 starts as INFO", {}, {"-loglevel", "9"}, true, "log/loader.log",
         {"LOG_MSG_LOG_LEVEL_SET: Log level set to INFO\n"}, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Logs, pid files and FIFOs of the previous row are removed, as an old log could satisfy
        // the text checks of this one or break the check that a failed start leaves none.
        std::system(("rm -rf " + dir_ + "/log/* " + dir_ + "/home/* " + dir_ + "/pid").c_str());
        env_map env = installation();
        for (const auto &kv : r.changes) {
            if (kv.second.empty())
                env.erase(kv.first);
            else
                env[kv.first] = kv.second;
        }
        // Opening a FIFO for writing normally blocks until someone reads it, and nobody does here.
        // A loader that opened it plainly would hang, which the time limits below turn into a
        // failed row. The FIFOs are made after the clean-up, which would delete them.
        for (const char *fifo : r.fifos)
            ASSERT_EQ(mkfifo((dir_ + "/" + fifo).c_str(), 0644), 0) << fifo;
        char out_path[] = "/tmp/ox_cli_out_XXXXXX";
        int out_fd = mkstemp(out_path);
        std::vector<std::string> args{"-name", "DEMO", "-version", "1", "-foreground"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        pid_t pid = spawn(args, env, out_fd, null_fd_);
        if (r.runs) {
            // EXPECT and not ASSERT: after a failure the process must still be signalled and
            // collected, and the remaining rows must still run.
            EXPECT_TRUE(eventually([&] { return catches_sigterm(pid); }));
            kill(pid, SIGTERM);
            EXPECT_EQ(wait_for(pid, 10000), 0);
            std::string text = read_file(dir_ + "/" + r.log_file);
            for (const auto &part : r.log_has)
                EXPECT_NE(text.find(part), std::string::npos) << part << " in\n" << text;
            EXPECT_NE(last_line(text).find("MAP_MSG_SHUTDOWN"), std::string::npos) << text;
            if (r.log_lacks) {
                EXPECT_EQ(text.find(r.log_lacks), std::string::npos) << text;
            }
            if (r.pid_file) {
                EXPECT_TRUE(file_exists(dir_ + "/" + r.pid_file));
            }
        } else {
            // The program has to end by itself with status 1. A start that hangs on a FIFO would
            // be killed after ten seconds and give -1.
            EXPECT_EQ(wait_for(pid, 10000), 1);
            // Some rows leave a FIFO at these very paths, so only a regular file counts as a log
            // that was written.
            EXPECT_FALSE(regular_file_exists(dir_ + "/log/loader.log"));
            EXPECT_FALSE(regular_file_exists(dir_ + "/home/loader.log"));
            lseek(out_fd, 0, SEEK_SET);
            std::string out = read_fd(out_fd);
            // The common first line has to open the output, and out_has then names the cause: the
            // missing variable, the log or the pid file.
            EXPECT_EQ(out.find(" Loader Error: Could not start the loader\n"), 0u) << out;
            EXPECT_NE(out.find(r.out_has), std::string::npos) << out;
        }
        close(out_fd);
        unlink(out_path);
    }
}

/*
 * A symbolic link planted at the pid file's path is never followed: the
 * loader creates nothing at its target and keeps its pid in the log directory.
 */
TEST_F(DriverDaemon, APlantedLinkAtThePidPathIsNotFollowed)
{
    // Nothing exists at the target, so a loader that followed the link while creating its pid file
    // would bring this file into being, and its existence alone is the proof.
    const std::string target = dir_ + "/planted_target";
    ASSERT_EQ(symlink(target.c_str(), (dir_ + "/pid").c_str()), 0);
    env_map env = installation();
    env["QOB_LDR_PID_FILE"] = dir_ + "/pid";
    pid_t pid = start(env);
    ASSERT_TRUE(eventually([&] { return catches_sigterm(pid); })) << log();
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(wait_for(pid, 10000), 0);
    EXPECT_FALSE(file_exists(target));
    // The refused path must not cost the pid file: it is expected as a regular file in the log
    // directory, the same fallback as for an unwritable path.
    EXPECT_TRUE(regular_file_exists(dir_ + "/log/qob_loader.pid"));
    EXPECT_NE(last_line(log()).find("MAP_MSG_SHUTDOWN"), std::string::npos) << log();
}

}  // namespace
