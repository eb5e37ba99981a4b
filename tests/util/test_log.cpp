/*
 * The logger end to end in a scratch directory: line format, level filter,
 * catalogue fallbacks, the size limit and roll-over, and recovery from a log
 * file that cannot be reopened.
 */
#include "log.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using oxt::read_file;
using oxt::scratch_dir;
using oxt::write_file;

// Each line is a key, a blank and the message text. The LOG_MSG_ entries are the ones the logger
// writes on its own account; the tests search for their texts.
const char kCatalogue[] =
    "GREET Hello %s\n"
    "PLAIN No conversions here\n"
    "COUNT %d items\n"
    "BIG %s|%d\n"
    "LOG_MSG_LOG_LEVEL_SET Level %s\n"
    "LOG_MSG_ASSERT_FAILED Missing key\n"
    "LOG_MSG_NO_OUTFILE Cannot open log\n"
    "LOG_MSG_BAD_MAXSIZE Bad size %s, using %d MB\n";

// A newline at the end of the file yields no extra element, so size() is the number of lines
// logged.
std::vector<std::string> lines_of(const std::string &path)
{
    std::vector<std::string> out;
    std::istringstream in(read_file(path));
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// Sorting puts "t.log" ahead of the rolled files, whose names extend it; the roll-over test relies
// on that.
std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                out.push_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A missing file gives -1, which keeps it apart from an existing empty one with size 0.
off_t size_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::string pid_text() { return "(" + std::to_string(static_cast<long>(getpid())) + ")"; }

class UtilLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A limit set in the caller's environment would otherwise change when files roll and add a
        // warning line.
        unsetenv("QOB_LOG_MAXSIZE");
        mkdir((dir / "nls").c_str(), 0755);
        mkdir((dir / "nls/en").c_str(), 0755);
        mkdir((dir / "log").c_str(), 0755);
        write_file(dir / "nls/en/zefdb_msg.msg", kCatalogue);
    }
    // The logger is global to the process, so it is closed here, before the member dir is
    // destroyed. Tests that have already closed it are fine: log_tidy then just returns -1.
    void TearDown() override
    {
        log_tidy();
        unsetenv("QOB_LOG_MAXSIZE");
    }
    int start(int level) { return log_init(level, "en", (dir / "log").c_str(), (dir / "nls").c_str(), "t.log"); }
    std::string log_path() { return dir / "log/t.log"; }
    std::vector<std::string> lines() { return lines_of(log_path()); }
    /* One BIG line of about 3000 bytes, numbered. */
    void big_line(int n, int level = LOG_INFO) { LOG_MSG(level, "TST", "BIG", std::string(3000, 'b'), n); }

    scratch_dir dir;
};

struct LineCase {
    int level;
    const char *word;
    const char *key;
    std::vector<log_arg> args;
    const char *text; /* what follows "(pid):" */
    bool tail;
};

// Arguments that do not fit the text are covered too: a number for %s leaves the conversion in
// place and is appended as "[7]", a missing argument leaves "%d" standing, and a surplus one is
// dropped. An unknown key is printed bare, without the blank after the colon. Only DEBUG, ERROR
// and FATAL lines carry the call site.
const LineCase kLines[] = {
    {LOG_INFO, "INFO", "GREET", {"Bob"}, " GREET: Hello Bob", false},
    {LOG_WARNING, "WARNING", "PLAIN", {5}, " PLAIN: No conversions here", false},
    {LOG_AUDIT, "AUDIT", "COUNT", {3}, " COUNT: 3 items", false},
    {LOG_DEBUG, "DEBUG", "COUNT", {4}, " COUNT: 4 items", true},
    {LOG_ERROR, "ERROR", "GREET", {7}, " GREET: Hello %s [7]", true},
    {LOG_FATAL, "FATAL", "COUNT", {}, " COUNT: %d items", true},
    {LOG_INFO, "INFO", "NOT_IN_CATALOGUE", {1}, "NOT_IN_CATALOGUE", false},
};

TEST_F(UtilLog, LineFormatPerLevel)
{
    ASSERT_EQ(1, start(LOG_DEBUG));
    // The stamp has a fixed width: 3+1+3+1+2+1+8+1+4 characters and a closing blank make 25, which
    // is why the text is compared from substr(25) on. A one-digit day is padded with a blank.
    const std::string stamp = R"(^[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4} )";
    for (const LineCase &c : kLines) {
        size_t before = lines().size();
        log_message_long(c.level, "TST", log_message_args(c.key, c.args.data(), c.args.size()),
                         "f.cpp", "fn", 12);
        std::vector<std::string> now = lines();
        ASSERT_FALSE(now.empty());
        std::string expect = "TST " + std::string(c.word) + " " + pid_text() + ":" + c.text +
                             (c.tail ? " f.cpp::fn-12" : "");
        EXPECT_TRUE(std::regex_search(now.back(), std::regex(stamp)));
        EXPECT_EQ(expect, now.back().substr(25)) << c.key;
        // An unknown key costs two lines: the logger first reports the failed lookup under its own
        // name at FATAL, then writes the message.
        if (std::string(c.key) == "NOT_IN_CATALOGUE") {
            ASSERT_EQ(before + 2, now.size());
            EXPECT_NE(std::string::npos,
                      now[now.size() - 2].find("LOG FATAL " + pid_text() + ": LOG_MSG_ASSERT_FAILED: Missing key"));
        } else {
            EXPECT_EQ(before + 1, now.size());
        }
    }
    /* The macro names its own call site. */
    LOG_MSG(LOG_ERROR, "TST", "COUNT", 2);
    std::string last = lines().back();
    EXPECT_NE(std::string::npos, last.find(" COUNT: 2 items "));
    // TestBody is the method googletest generates for a test. The line number is left out so that
    // edits above do not break the check.
    EXPECT_NE(std::string::npos, last.find("test_log.cpp::TestBody-"));
}

TEST_F(UtilLog, LevelFilterAndLevelChanges)
{
    ASSERT_EQ(1, start(LOG_WARNING));
    EXPECT_EQ(LOG_WARNING, log_get_log_level());
    LOG_MSG(LOG_INFO, "TST", "COUNT", 1);
    LOG_MSG(LOG_WARNING, "TST", "COUNT", 2);
    // With a logger running, log_init with null names only changes the level; the later lines
    // still land in the same file.
    ASSERT_EQ(1, log_init(LOG_NO_LOGGING, nullptr, nullptr, nullptr, nullptr));
    LOG_MSG(LOG_FATAL, "TST", "COUNT", 3);
    LOG_MSG(LOG_AUDIT, "TST", "COUNT", 4);
    ASSERT_EQ(1, log_init(LOG_DEBUG, nullptr, nullptr, nullptr, nullptr));
    std::vector<std::string> l = lines();
    // The four lines are the level line of the start, COUNT 2, and one level line for each of the
    // two changes. COUNT 1 is below WARNING, and NO LOGGING drops even FATAL and AUDIT. Its own
    // level line is still written, tagged NO LOGGING instead of AUDIT.
    ASSERT_EQ(4u, l.size());
    EXPECT_NE(std::string::npos, l[0].find("LOG AUDIT " + pid_text() + ": LOG_MSG_LOG_LEVEL_SET: Level WARNING"));
    EXPECT_NE(std::string::npos, l[1].find(" COUNT: 2 items"));
    EXPECT_NE(std::string::npos, l[2].find("LOG NO LOGGING " + pid_text() + ": LOG_MSG_LOG_LEVEL_SET: Level NO LOGGING"));
    EXPECT_NE(std::string::npos, l[3].find("LOG AUDIT " + pid_text() + ": LOG_MSG_LOG_LEVEL_SET: Level DEBUG"));
}

TEST_F(UtilLog, StartingAtNoLoggingWritesOnlyTheLevelLine)
{
    ASSERT_EQ(1, start(LOG_NO_LOGGING));
    LOG_MSG(LOG_FATAL, "TST", "COUNT", 1);
    LOG_MSG(LOG_AUDIT, "TST", "COUNT", 2);
    std::vector<std::string> l = lines();
    ASSERT_EQ(1u, l.size());
    EXPECT_NE(std::string::npos, l[0].find("LOG NO LOGGING " + pid_text() + ": LOG_MSG_LOG_LEVEL_SET: Level NO LOGGING"));
}

TEST_F(UtilLog, NoLoggerDropsEverythingAndAFailedStartLeavesNone)
{
    EXPECT_EQ(LOG_NO_LOGGING, log_get_log_level());
    // Without a logger no text is built, so callers get null here.
    EXPECT_EQ(nullptr, log_message_var("COUNT", 1));
    // log_message_long takes over the heap text and must free it even when it writes nothing; a
    // leak checker would report it otherwise.
    log_message_long(LOG_FATAL, "TST", strdup(" freed anyway"), "f", "g", 1);
    EXPECT_EQ(-1, log_tidy());

    EXPECT_EQ(-1, log_init(LOG_DEBUG, "en", (dir / "no/such/dir").c_str(), (dir / "nls").c_str(), "t.log"));
    EXPECT_EQ(LOG_NO_LOGGING, log_get_log_level());
    // A failed start must give its named block back. Names are unique in the registry, so a block
    // left behind would keep the name occupied.
    EXPECT_EQ(nullptr, zef_named_get("LOG_FILE_INFO"));
    EXPECT_EQ(1, start(LOG_DEBUG)) << "a later start works";
}

struct CatalogueFallback {
    const char *name;
    const char *content; /* nullptr: no catalogue file */
    int init_result;
    const char *greet_line; /* what follows "(pid):" for GREET("x") */
    bool assert_line;       /* an unknown-key report precedes it */
};

// A result of 0 means the logger runs without a catalogue: a duplicate key or an entry without
// text rejects the whole file, so even the first GREET is not used. In that state unknown keys are
// not reported. With "OTHER text" the catalogue loads, GREET is missing, and so is the key of the
// report about it; that report is then printed bare instead of causing another one.
const CatalogueFallback kFallbacks[] = {
    {"no_file", nullptr, 0, "GREET", false},
    {"duplicate_key", "GREET Hi %s\nGREET Again\n", 0, "GREET", false},
    {"line_ends_after_blank", "GREET \n", 0, "GREET", false},
    {"assert_key_missing_no_recursion", "OTHER text\n", 1, "GREET", true},
    {"present", "GREET Hi %s\n", 1, " GREET: Hi x", false},
};

TEST_F(UtilLog, CatalogueFallbacksPrintTheBareKey)
{
    for (const CatalogueFallback &c : kFallbacks) {
        SCOPED_TRACE(c.name);
        // Removing both files keeps a case from seeing the previous one's catalogue or lines; for
        // a null content the catalogue stays absent.
        remove((dir / "nls/en/zefdb_msg.msg").c_str());
        remove(log_path().c_str());
        if (c.content)
            write_file(dir / "nls/en/zefdb_msg.msg", c.content);
        ASSERT_EQ(c.init_result, start(LOG_INFO));
        LOG_MSG(LOG_INFO, "TST", "GREET", "x");
        std::vector<std::string> l = lines();
        // The level line of the start and the GREET line make at least two, so indexing size() - 2
        // below is valid.
        ASSERT_GE(l.size(), 2u);
        EXPECT_EQ("TST INFO " + pid_text() + ":" + c.greet_line, l.back().substr(25));
        bool has_assert = l[l.size() - 2].find("FATAL " + pid_text() + ":LOG_MSG_ASSERT_FAILED ") != std::string::npos;
        EXPECT_EQ(c.assert_line, has_assert) << l[l.size() - 2];
        // The logger must be closed between cases, or the next start would find it running instead
        // of loading the new catalogue.
        log_tidy();
    }
}

struct SizeCase {
    const char *value; /* nullptr: unset */
    bool warns;
};

// The values are in MB. 2048 MB is 2^31 bytes and 4096 MB is 2^32, which would turn negative or
// zero in 32 bits, yet both must be accepted. The 20-digit value exceeds 64 bits and is refused
// like text, zero, a negative number, trailing characters or an empty string.
const SizeCase kSizes[] = {
    {nullptr, false}, {"2", false}, {"2048", false}, {"4096", false}, {"abc", true},
    {"0", true},      {"-3", true}, {"12x", true},   {"", true},      {"99999999999999999999", true},
};

/* A bad or oversized value must neither wrap the limit nor make every line roll the file. */
TEST_F(UtilLog, SizeLimitFromEnvironment)
{
    for (const SizeCase &c : kSizes) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        remove(log_path().c_str());
        if (c.value)
            setenv("QOB_LOG_MAXSIZE", c.value, 1);
        else
            unsetenv("QOB_LOG_MAXSIZE");
        ASSERT_EQ(1, start(LOG_INFO));
        // A limit that wrapped to zero or below would roll the file on these few lines, and the
        // directory check would find more than t.log.
        for (int i = 0; i < 3; ++i)
            LOG_MSG(LOG_INFO, "TST", "COUNT", i);
        log_tidy();
        std::string text = read_file(log_path());
        EXPECT_EQ(c.warns, text.find("WARNING " + pid_text() + ": LOG_MSG_BAD_MAXSIZE: Bad size") != std::string::npos);
        if (c.warns) {
            EXPECT_NE(std::string::npos, text.find("using 50 MB"));
        }
        EXPECT_EQ(std::vector<std::string>{"t.log"}, names_in(dir / "log"));
    }
}

/* Rolled names: path + ".Y-m-d-H.<epoch seconds>", optionally + ".<counter>". */
const std::regex kRolled(R"(t\.log\.([0-9]{4})-([0-9]{2})-([0-9]{2})-([0-9]{2})\.([0-9]+)(\.([0-9]+))?)");

// Builds the name a roll-over at second t takes when there is no clash; t = 0 gives
// "t.log.1970-01-01-00.0". tm_year counts from 1900 and tm_mon from 0, hence the additions.
std::string rolled_name(time_t t)
{
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[64];
    snprintf(buf, sizeof buf, "t.log.%d-%.2d-%.2d-%.2d.%ld", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, static_cast<long>(t));
    return buf;
}

TEST_F(UtilLog, RollOverAtTheLimitKeepsTheLineAndNeverOverwrites)
{
    // rolled_name works in UTC. With TZ set to UTC local time agrees with it, so the date parts
    // can be compared.
    setenv("TZ", "UTC", 1);
    tzset();
    setenv("QOB_LOG_MAXSIZE", "1", 1);
    ASSERT_EQ(1, start(LOG_INFO));

    /* Roll until n files were rolled; returns the number of the line that crossed the limit. */
    auto roll = [&](size_t rolled_files) {
        for (int n = 0; n < 2000; ++n) {
            big_line(n);
            // The directory holds t.log besides the rolled files, hence the + 1. Checking after
            // each line pins down which one caused the roll.
            if (names_in(dir / "log").size() == rolled_files + 1)
                return n;
        }
        return -1;
    };

    int crossing = roll(1);
    ASSERT_GE(crossing, 0);
    std::vector<std::string> names = names_in(dir / "log");
    ASSERT_EQ(2u, names.size());
    ASSERT_EQ("t.log", names[0]);
    names.erase(names.begin());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(names[0], m, kRolled)) << names[0];
    // Group 5 is the epoch second; group 6 is the optional counter with its dot.
    EXPECT_FALSE(m[6].matched) << "no counter without a clash";
    EXPECT_EQ(rolled_name(std::stol(m[5])), names[0]) << "date part agrees with the epoch part";
    off_t rolled_size = size_of(dir / ("log/" + names[0]));
    EXPECT_GE(rolled_size, 1048576);
    // The size is tested after a line is written, so the file may exceed the limit by at most one
    // line, which is under 3200 bytes.
    EXPECT_LT(rolled_size, 1048576 + 3200);
    std::string last = lines_of(dir / ("log/" + names[0])).back();
    EXPECT_NE(std::string::npos, last.find("|" + std::to_string(crossing))) << "the rolled file keeps the crossing line";
    // The roll reopens the path at once: an empty file exists before the next message comes.
    EXPECT_EQ(0, size_of(log_path()));

    /* Every name the next roll-overs could take already exists: they get counters. */
    time_t now = time(nullptr);
    // The next two roll-overs are expected within these seconds, so each finds its plain name
    // taken. names[0] is left out because it holds the real first log.
    for (time_t t = now - 1; t <= now + 20; ++t)
        if (rolled_name(t) != names[0])
            write_file(dir / ("log/" + rolled_name(t)), "older\n");
    // This count already includes t.log, so roll(before) waits for exactly one more file, and
    // roll(before + 1) for the one after it.
    size_t before = names_in(dir / "log").size();
    ASSERT_GE(roll(before), 0);
    ASSERT_GE(roll(before + 1), 0);
    int with_counter = 0;
    for (const std::string &n : names_in(dir / "log")) {
        if (!std::regex_match(n, m, kRolled))
            continue;
        // Only the two new files may have a counter, and they must hold a full log; the plain
        // names must still contain the planted text.
        if (m[6].matched) {
            ++with_counter;
            EXPECT_GE(size_of(dir / ("log/" + n)), 1048576);
        } else if (n != names[0]) {
            EXPECT_EQ("older\n", read_file(dir / ("log/" + n))) << n << " was overwritten";
        }
    }
    EXPECT_EQ(2, with_counter);
    unsetenv("TZ");
    tzset();
}

/* The late report of the failed reopen is an ERROR line like any other: a
 * logger set to FATAL leaves it out. A FIFO in the path's place is refused
 * like a directory, without waiting for a reader. */
TEST_F(UtilLog, FailedReopenAtRollOverIsRetriedOnTheNextMessage)
{
    setenv("QOB_LOG_MAXSIZE", "1", 1);
    for (bool fifo : {false, true})
        for (int level : {LOG_INFO, LOG_FATAL}) {
            SCOPED_TRACE(std::string(fifo ? "fifo " : "directory ") + std::to_string(level));
            remove(log_path().c_str());
            remove((dir / "log/moved").c_str());
            ASSERT_EQ(1, start(level));
            /* The open stream keeps writing to the moved file; the path cannot be opened meanwhile. */
            ASSERT_EQ(0, rename(log_path().c_str(), (dir / "log/moved").c_str()));
            ASSERT_EQ(0, fifo ? mkfifo(log_path().c_str(), 0644) : mkdir(log_path().c_str(), 0755));
            alarm(20);   /* a blocking open of the FIFO ends the test here */
            int n = 0;
            // The lines are written at the logger's own level; at FATAL, INFO lines would be
            // filtered out and the file would not fill.
            while (size_of(dir / "log/moved") < 1048576 && n < 2000)
                big_line(n++, level);
            ASSERT_GE(size_of(dir / "log/moved"), 1048576);
            // The roll has closed the old stream and the path is still blocked, so this message is
            // lost: it must not appear in "moved".
            LOG_MSG(level, "TST", "GREET", "lost while the path is taken");
            alarm(0);
            ASSERT_EQ(0, remove(log_path().c_str()));
            LOG_MSG(level, "TST", "GREET", "after");

            std::vector<std::string> l = lines();
            const bool reported = level <= LOG_ERROR;
            // The first message after the path is free reopens the file, writes the held-back
            // report if the level admits ERROR, then itself: two lines at INFO, one at FATAL. A
            // reopen writes no level line.
            ASSERT_EQ(reported ? 2u : 1u, l.size());
            if (reported) {
                EXPECT_NE(std::string::npos, l[0].find("LOG ERROR " + pid_text() + ": LOG_MSG_NO_OUTFILE: Cannot open log"));
            }
            EXPECT_NE(std::string::npos, l.back().find(" GREET: Hello after"));
            EXPECT_EQ(std::string::npos, read_file(dir / "log/moved").find("lost while"));
            log_tidy();
        }
}

/* Only a regular file takes the log: a FIFO is refused at once, with or
 * without a reader, and no logger is left behind. */
TEST_F(UtilLog, AFifoInPlaceOfTheLogFileIsRefusedWithoutWaiting)
{
    ASSERT_EQ(0, mkfifo(log_path().c_str(), 0644));
    for (bool with_reader : {true, false}) {
        SCOPED_TRACE(with_reader ? "with a reader" : "without a reader");
        // With a reader present, opening the FIFO for writing would succeed, so the refusal must
        // come from the file type. Without one, a blocking open would wait. The reader itself
        // opens without blocking, since no writer exists yet.
        int reader = with_reader ? open(log_path().c_str(), O_RDONLY | O_NONBLOCK) : -1;
        alarm(20);   /* a blocking open ends the test here */
        EXPECT_EQ(-1, start(LOG_DEBUG));
        alarm(0);
        EXPECT_EQ(nullptr, zef_named_get("LOG_FILE_INFO"));
        if (reader >= 0) {
            char byte;
            // With no writer read returns 0, or -1 if nothing is available; a positive count would
            // mean that log text had arrived.
            EXPECT_LE(read(reader, &byte, 1), 0) << "nothing was written into the FIFO";
            close(reader);
        }
    }
    ASSERT_EQ(0, remove(log_path().c_str()));
    EXPECT_EQ(1, start(LOG_DEBUG)) << "a regular file takes the log";
}

/* A symbolic link planted at the log's path is refused: nothing is created
 * or appended at its target. */
TEST_F(UtilLog, ALinkInPlaceOfTheLogFileIsRefusedAndItsTargetUntouched)
{
    const std::string target = dir / "log/planted_target";
    // The link dangles on purpose: an open that followed it with creation would bring the target
    // into being, which the lstat below would show.
    ASSERT_EQ(0, symlink(target.c_str(), log_path().c_str()));
    EXPECT_EQ(-1, start(LOG_DEBUG));
    EXPECT_EQ(nullptr, zef_named_get("LOG_FILE_INFO"));
    struct stat st;
    EXPECT_NE(0, lstat(target.c_str(), &st)) << "the link's target was created";
    ASSERT_EQ(0, remove(log_path().c_str()));
    EXPECT_EQ(1, start(LOG_DEBUG)) << "a regular file takes the log";
}

TEST(UtilLogQuote, ControlCharactersAndBackslashAreEscaped)
{
    // Newline, return and tab get their short forms, other control bytes and 0x7f become \x with
    // two hex digits, and the backslash is doubled so that escapes stay unambiguous. Bytes from
    // 0x80 up pass unchanged, which keeps UTF-8 text readable.
    struct { const char *in; const char *out; } cases[] = {
        {"plain text", "plain text"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {"back\\slash", "back\\\\slash"},
        {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.out, log_quote(c.in));
    EXPECT_EQ("(null)", log_quote(nullptr));
}

TEST(UtilNamedBlocks, RegistryAndLogSlot)
{
    EXPECT_EQ(nullptr, zef_named_get("NEVER_ALLOCATED"));
    EXPECT_EQ(0, zef_named_free("NEVER_ALLOCATED"));

    void *a = zef_named_zalloc("LOG_FILE_INFOX", 16); /* begins like the slot's name: ordinary */
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(0, static_cast<unsigned char *>(a)[15]);
    EXPECT_EQ(nullptr, zef_named_malloc("LOG_FILE_INFOX", 8)) << "names are unique";
    EXPECT_EQ(a, zef_named_get("LOG_FILE_INFOX"));
    // The slot's name must be matched in full: a block whose name merely begins with it does not
    // fill the slot.
    EXPECT_EQ(nullptr, zef_named_get("LOG_FILE_INFO"));

    void *slot = zef_named_malloc("LOG_FILE_INFO", 8);
    ASSERT_NE(nullptr, slot);
    EXPECT_EQ(nullptr, zef_named_malloc("LOG_FILE_INFO", 8)) << "the slot is taken";
    EXPECT_EQ(slot, zef_named_get("LOG_FILE_INFO"));
    EXPECT_EQ(1, zef_named_free("LOG_FILE_INFO"));
    EXPECT_EQ(nullptr, zef_named_get("LOG_FILE_INFO"));

    EXPECT_EQ(1, zef_named_free("LOG_FILE_INFOX"));
    EXPECT_EQ(nullptr, zef_named_get("LOG_FILE_INFOX"));
    EXPECT_EQ(0, zef_named_free("LOG_FILE_INFOX"));
    // Freeing releases the name as well, so the same name can be allocated again.
    void *again = zef_named_malloc("LOG_FILE_INFOX", 4);
    EXPECT_NE(nullptr, again);
    EXPECT_EQ(1, zef_named_free("LOG_FILE_INFOX"));
}

} // namespace
