/* Text, file and time helpers: word splitting, case conversion, date literals, file moves. */
#include "zef_util.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

namespace {

using oxt::read_file;
using oxt::scratch_dir;
using oxt::write_file;

// Checks string, time and file helpers against exact results, with small tables driving the
// splitting, date and failing-move cases. Process-wide state is put back after use: the UtilTime
// fixture restores TZ, and the move tests restore the umask, file size limit and signal handler
// they change. Moves across file systems need a scratch directory under /dev/shm that same_fs
// finds on another device; without one, those checks are skipped or left out. After a failed move
// the tests look at both ends, source and destination.
struct SplitCase {
    const char *text;
    std::vector<std::string> words;
    size_t slots; /* pointers before the copy of the text */
};

// In these rows slots is the number of white-space characters plus one, which no word count can
// exceed: "  a  b " has five, so six pointers precede the copy although only two words are found.
const SplitCase kSplits[] = {
    {"  a  b ", {"a", "b"}, 6},
    {"one", {"one"}, 1},
    {"\tx\ny\v z\r", {"x", "y", "z"}, 6},
    {"   ", {}, 4},
};

TEST(UtilStrings, SplitAtWhiteSpaceInOneBlock)
{
    for (const SplitCase &c : kSplits) {
        SCOPED_TRACE(c.text);
        // Starts at -1 so that a count of 0 must have been written by the call.
        int argc = -1;
        char **argv = zef_strtoargv(c.text, &argc);
        ASSERT_NE(nullptr, argv);
        ASSERT_EQ(static_cast<int>(c.words.size()), argc);
        const char *copy = reinterpret_cast<const char *>(argv + c.slots);
        // The first word sits at the same offset in the copy as in the text, so strspn skips the
        // leading white space: two bytes for "  a  b ". With no words the compared length is 0.
        EXPECT_EQ(0, memcmp(copy + strspn(c.text, " \t\n\v\r"),
                            c.words.empty() ? "" : c.words[0].c_str(),
                            c.words.empty() ? 0 : c.words[0].size()))
            << "the copy follows the pointer array";
        for (int i = 0; i < argc; ++i) {
            EXPECT_EQ(c.words[i], argv[i]);
            EXPECT_GE(argv[i], copy);
            EXPECT_LT(argv[i], copy + strlen(c.text));
        }
        // The words point into the same block as the pointer array, so this one free releases them
        // too.
        free(argv);
    }
    int argc = -1;
    EXPECT_EQ(nullptr, zef_strtoargv("", &argc));
    EXPECT_EQ(0, argc);
    EXPECT_EQ(nullptr, zef_strtoargv(nullptr, &argc));
}

TEST(UtilStrings, CaseConversionLeavesOtherBytesAlone)
{
    char buf[32];
    // The bytes \xc3\xa9 are one UTF-8 letter and must come through unchanged. The character after
    // them must not be a hex digit, or the escape would absorb it.
    EXPECT_STREQ("ABC\xc3\xa9Z_9", strupper(buf, "abc\xc3\xa9z_9"));
    EXPECT_STREQ("abc\xc3\xa9z_9", strlower(buf, "ABC\xc3\xa9Z_9"));
    char inplace[] = "MiXeD 12";
    // Source and destination may be the same buffer, and the destination pointer is returned.
    EXPECT_EQ(inplace, strupper(inplace, inplace));
    EXPECT_STREQ("MIXED 12", inplace);
    EXPECT_STREQ("mixed 12", strlower(inplace, inplace));
}

// Pins the time zone to UTC around each test, because the expected literals and epoch values hold
// only there.
class UtilTime : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *tz = getenv("TZ");
        // Copied into a string because the later setenv may invalidate the pointer from getenv.
        // had_ tells an unset TZ from an empty one, so TearDown can restore either.
        saved_ = tz ? tz : "";
        had_ = tz != nullptr;
        setenv("TZ", "UTC", 1);
        // The C library keeps its own zone data, so a changed TZ is certain to take effect only
        // after tzset.
        tzset();
    }
    void TearDown() override
    {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::string saved_;
    bool had_ = false;
};

TEST_F(UtilTime, DateLiteralsAndParsing)
{
    // 90061 is 86400 + 3600 + 60 + 1, one day, hour, minute and second past the epoch, so a slip
    // in any one field shows.
    struct { const char *epoch; const char *literal; } cases[] = {
        {"0", "to_date('1970-01-01 00:00:00','YYYY-MM-DD HH24:Mi:SS')"},
        {"90061", "to_date('1970-01-02 01:01:01','YYYY-MM-DD HH24:Mi:SS')"},
        {"1797499800", "to_date('2026-12-17 09:30:00','YYYY-MM-DD HH24:Mi:SS')"},
    };
    for (const auto &c : cases) {
        char *s = get_db_date_string(c.epoch);
        ASSERT_NE(nullptr, s);
        EXPECT_STREQ(c.literal, s);
        // The returned literal belongs to the caller, who must free it.
        free(s);
    }
    EXPECT_EQ(nullptr, get_db_date_string(nullptr));
    char *s = get_db_date_string_from_int(1797499800);
    EXPECT_STREQ("to_date('2026-12-17 09:30:00','YYYY-MM-DD HH24:Mi:SS')", s);
    free(s);

    time_t t = 0;
    EXPECT_EQ(1, get_time_t("2026-12-17 09:30:00", &t));
    EXPECT_EQ(1797499800, t);
    // Failed parsing returns 0 and also overwrites the earlier value of t with -1.
    EXPECT_EQ(0, get_time_t("17/12/2026", &t));
    EXPECT_EQ(-1, t);

    struct tm tm;
    memset(&tm, 0, sizeof tm);
    // Seeded with 1 to show that the parser resets it to -1, the value that leaves mktime to work
    // out daylight saving itself.
    tm.tm_isdst = 1;
    const char *text = "12:34 rest";
    // The result points at the first character not consumed: "12:34" is five long, so it is text +
    // 5.
    EXPECT_EQ(text + 5, zef_strptime_sunos(text, "%H:%M", &tm));
    EXPECT_EQ(-1, tm.tm_isdst);
    EXPECT_EQ(34, tm.tm_min);
    EXPECT_EQ(nullptr, zef_strptime_sunos("xx", "%H", &tm));
}

// A failed stat also gives false, which reads as different file systems, so callers rule out an
// empty path first.
bool same_fs(const std::string &a, const std::string &b)
{
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// Gives 0 when the file cannot be examined, and drops the file type and set-id bits.
mode_t mode_of(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(UtilFileMove, RenameOrCopyKeepingContentsAndMode)
{
    scratch_dir here;
    write_file(here / "a", "payload");
    ASSERT_EQ(0, zef_file_move((here / "a").c_str(), (here / "b").c_str()));
    EXPECT_EQ(0, zef_file_exists((here / "a").c_str()));
    EXPECT_EQ("payload", read_file(here / "b"));

    scratch_dir other("/dev/shm");
    if (other.path.empty() || same_fs(here.path, other.path))
        GTEST_SKIP() << "no second file system to move across";
    std::string big(300000, 'z');
    write_file(here / "c", big);
    chmod((here / "c").c_str(), 0640);
    // Under this mask a file created with 0640 would end up 0600, so finding 0640 below shows that
    // the mode was set regardless of the mask. The old mask is restored before any assertion can
    // leave the test.
    mode_t old_mask = umask(077);
    int r = zef_file_move((here / "c").c_str(), (other / "c").c_str());
    umask(old_mask);
    ASSERT_EQ(0, r);
    EXPECT_EQ(0, zef_file_exists((here / "c").c_str()));
    EXPECT_EQ(big, read_file(other / "c"));
    EXPECT_EQ(0640u, mode_of(other / "c"));
}

/* A file already under the new name is never replaced, on one file system or across two. */
TEST(UtilFileMove, NeverReplacesAnExistingFile)
{
    scratch_dir here;
    scratch_dir other("/dev/shm");
    std::vector<std::string> targets = {here / "b"};
    if (!other.path.empty() && !same_fs(here.path, other.path))
        targets.push_back(other / "b");
    for (const std::string &to : targets) {
        SCOPED_TRACE(to);
        write_file(here / "a", "new");
        write_file(to, "earlier");
        // Cleared first so that a stale EEXIST cannot satisfy the check below.
        errno = 0;
        EXPECT_EQ(-1, zef_file_move((here / "a").c_str(), to.c_str()));
        EXPECT_EQ(EEXIST, errno);
        EXPECT_EQ("new", read_file(here / "a"));
        EXPECT_EQ("earlier", read_file(to));
    }
}

// One way to obstruct the destination "f" before a move between file systems.
struct MoveFailure {
    const char *name;
    void (*prepare)(const scratch_dir &dst); /* makes the copy fail */
    bool dest_kept;                      /* a file already at the destination stays as it was */
};

void dest_exists(const scratch_dir &dst) { write_file(dst / "f", "someone else's"); }
// The link dangles, since "target" is never created; a copy that opened "f" through it would bring
// "target" into being.
void dest_symlink(const scratch_dir &dst) { symlink((dst / "target").c_str(), (dst / "f").c_str()); }

const MoveFailure kFailures[] = {
    {"destination_exists", dest_exists, true},
    {"destination_is_a_symlink", dest_symlink, false},
};

TEST(UtilFileMove, FailedCopyKeepsSourceAndLeavesNoCopy)
{
    scratch_dir src;
    scratch_dir dst("/dev/shm");
    if (dst.path.empty() || same_fs(src.path, dst.path))
        GTEST_SKIP() << "no second file system to move across";
    for (const MoveFailure &c : kFailures) {
        SCOPED_TRACE(c.name);
        // Rewritten for each row, so that one row's outcome cannot affect the next.
        write_file(src / "f", "source data");
        c.prepare(dst);
        EXPECT_EQ(-1, zef_file_move((src / "f").c_str(), (dst / "f").c_str()));
        EXPECT_EQ("source data", read_file(src / "f"));
        if (c.dest_kept) {
            EXPECT_EQ("someone else's", read_file(dst / "f"));
        }
        EXPECT_EQ(0, zef_file_exists((dst / "target").c_str())) << "nothing written through a link";
        // Clears the way for the next row; remove takes away a link itself, not what it points to.
        remove((dst / "f").c_str());
    }
    write_file(src / "f", "source data");
    EXPECT_EQ(-1, zef_file_move((src / "f").c_str(), (dst / "no/such/dir/f").c_str()));
    EXPECT_EQ("source data", read_file(src / "f"));
    // A missing source must fail without leaving an empty "g" behind.
    EXPECT_EQ(-1, zef_file_move((src / "missing").c_str(), (dst / "g").c_str()));
    EXPECT_EQ(0, zef_file_exists((dst / "g").c_str()));

    /* Permission bits do not bind root, so this case only runs unprivileged. */
    if (geteuid() != 0) {
        ASSERT_EQ(0, mkdir((dst / "ro").c_str(), 0555));
        EXPECT_EQ(-1, zef_file_move((src / "f").c_str(), (dst / "ro/f").c_str()));
        EXPECT_EQ("source data", read_file(src / "f"));
        chmod((dst / "ro").c_str(), 0755);
    }
}

/* A write that fails halfway (file size limit: root is bound by it too) removes the partial copy. */
TEST(UtilFileMove, WriteFailureMidCopyRemovesPartialCopy)
{
    scratch_dir src;
    scratch_dir dst("/dev/shm");
    if (dst.path.empty() || same_fs(src.path, dst.path))
        GTEST_SKIP() << "no second file system to move across";
    std::string data(200000, 'd');
    write_file(src / "f", data);

    struct rlimit old_limit;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old_limit));
    struct rlimit small = old_limit;
    // Only the soft limit is lowered, so an unprivileged process can raise it again. At 100000
    // bytes, the 200000-byte copy must fail partway.
    small.rlim_cur = 100000;
    // By default SIGXFSZ ends the process; ignored, it lets the write past the limit fail with
    // EFBIG instead. It is therefore set before the limit and restored after it.
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    int r = zef_file_move((src / "f").c_str(), (dst / "f").c_str());
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);

    EXPECT_EQ(-1, r);
    EXPECT_EQ(0, zef_file_exists((dst / "f").c_str()));
    EXPECT_EQ(data, read_file(src / "f"));
}

} // namespace
