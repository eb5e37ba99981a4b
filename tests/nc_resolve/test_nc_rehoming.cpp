/* Rehoming: the rules file over the installation's rehoming attributes, the
 * flapping state machine and its replay from an element's versions in the
 * shared segment, and the rehoming log (exact line, once per ignored change,
 * no line written twice after a failed write, rotation by two loaders). */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <dirent.h>
#include <sys/resource.h>

#include "eh_table.h"
#include "nc_cache.h"
#include "nc_rehoming.h"
#include "pg_test.h"
#include "shm_fixture.h"
#include "zef_ht.h"
#include "zefdb.h"

using namespace shm_test;
using oxt::log_mark;

namespace {

// Tests rehoming from the inside out: the rules file and the configured attributes first, then the
// flapping step on a bare record, its replay over versions in a shared segment, and last the log
// with its queue, flush and rotation. Each fixture owns one context and tidies it in its
// destructor, so a test can stop at a failed assertion without leaving state behind. Paths, time
// zone and limits travel through the process environment, which is why they are set before the
// init or read call that depends on them and restored at the end of the scope.
struct env_var {
    std::string name;
    bool had;
    std::string old;
    env_var(const char *n, const std::string &v) : name(n)
    {
        const char *o = getenv(n);
        had = o != nullptr;
        if (had)
            old = o;
        setenv(n, v.c_str(), 1);
    }
    ~env_var()
    {
        if (had)
            setenv(name.c_str(), old.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

std::string temp_dir()
{
    char tmpl[] = "/tmp/ox_rehoming_XXXXXX";
    return mkdtemp(tmpl);
}

void remove_tree(const std::string &dir)
{
    std::string cmd = "rm -rf '" + dir + "'";
    (void)system(cmd.c_str());
}

// A file that cannot be opened reads as an empty string.
std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

/* A context whose configuration holds the given attributes (as
 * lc_rehoming_attributes would enter them), with default stability 7200. */
struct config_fixture {
    nc_meta meta{};
    nc_context nc{};
    config_fixture(std::initializer_list<std::pair<const char *, const char *>> attrs)
    {
        // The context is otherwise zero, with no database or segment; the rule and lookup
        // functions under test get by with the attribute tables and this meta.
        meta.stability = 7200;
        nc.meta = &meta;
        // get_nc_tab creates the table at its first mention and returns the same one later,
        // whatever the case of the name, so "NC_CELL" and "nc_cell" fill one table. The 0 is the
        // ignore flag: attributes start out as allowed.
        for (auto &a : attrs)
            set_nc_col(get_nc_tab(&nc, a.first, (int)strlen(a.first)), a.second,
                       (int)strlen(a.second), 0, 7200);
    }
    ~config_fixture() { tidy_rehoming_config(&nc); }
    // Puts both settings into one text, such as "allow/7200", so that one comparison checks them
    // together; "none" means the attribute is not configured. The last argument 0 asks for a
    // lookup without the warning.
    std::string attr(const char *t, const char *c)
    {
        rehoming_attr *a = get_rehoming_attr(&nc, t, c, 0);
        if (a == nullptr)
            return "none";
        return std::string(a->ignore ? "ignore" : "allow") + "/" + std::to_string(a->stability);
    }
};

// One rules file and what it must lead to. The three attribute states are compared for failing
// files too, because lines before the bad one keep their effect.
struct rules_case {
    const char *what;
    const char *file;
    int result;
    const char *key_logged;   /* "" for none */
    const char *cell_bsc, *cell_lac, *site_bsc;
};

// gtest finds this by argument-dependent lookup and shows the case by its description instead of
// as raw bytes.
void PrintTo(const rules_case &c, std::ostream *os) { *os << c.what; }

class RehomingRules : public ::testing::TestWithParam<rules_case> {};

TEST_P(RehomingRules, ApplyOverTheConfiguredAttributesInFileOrder)
{
    const rules_case &c = GetParam();
    std::string dir = temp_dir();
    std::string path = dir + "/rules";
    // The temporary stream is closed at the end of this statement, so the rules are on disk before
    // they are read.
    std::ofstream(path) << c.file;
    env_var rules("QOB_LOADER_REHOMING_CONFIG", path);
    // Mixed case on purpose: the lookups below use other spellings than these and must still reach
    // the same attributes.
    config_fixture f{{"NC_CELL", "BSC_NAME"}, {"nc_cell", "lac"}, {"NC_SITE", "BSC_NAME"}};
    log_mark mark;
    EXPECT_EQ(read_rehoming_config(&f.nc), c.result) << c.what;
    if (c.key_logged[0] != '\0') {
        EXPECT_TRUE(mark.has(c.key_logged)) << c.what;
    }
    EXPECT_EQ(f.attr("nc_cell", "bsc_name"), c.cell_bsc) << c.what;
    EXPECT_EQ(f.attr("NC_CELL", "LAC"), c.cell_lac) << c.what;
    EXPECT_EQ(f.attr("NC_SITE", "BSC_NAME"), c.site_bsc) << c.what;
    remove_tree(dir);
}

// Seconds are optional and are inherited: after "allow nc_site 600" the line "ignore nc_cell.lac"
// gives ignore/600, while BSC_NAME, named by neither line, stays at allow/7200. A line without
// seconds and with none before it leaves the 7200 alone. An unconfigured column only warns, the
// result is still 1 and the next line is applied. A syntax error returns 0 and ends the reading:
// after "ignore NC_SITE" and "permit ALL", the final "ignore ALL" has no effect on NC_CELL.
INSTANTIATE_TEST_SUITE_P(
    Cases, RehomingRules,
    ::testing::Values(
        rules_case{"ignore ALL, then allow one column with 900 s", "ignore ALL\nallow NC_CELL.BSC_NAME 900\n",
                   1, "", "allow/900", "ignore/7200", "ignore/7200"},
        rules_case{"a table line covers its columns; case does not matter", "IGNORE nc_cell 300\n", 1, "",
                   "ignore/300", "ignore/300", "allow/7200"},
        rules_case{"seconds carry over from the last line that had them",
                   "allow nc_site 600\nignore nc_cell.lac\n", 1, "", "allow/7200", "ignore/600",
                   "allow/600"},
        rules_case{"a later line overrides an earlier one", "ignore nc_cell.lac 10\nallow nc_cell.lac 20\n",
                   1, "", "allow/7200", "allow/20", "allow/7200"},
        rules_case{"an unconfigured column is warned about and skipped", "ignore NC_CELL.CELL_TYPE\nignore NC_SITE\n",
                   1, "NC_NOT_A_REHOMING_ATTR", "allow/7200", "allow/7200", "ignore/7200"},
        rules_case{"a bad word stops the file; earlier lines stay", "ignore NC_SITE\npermit ALL\nignore ALL\n", 0,
                   "NC_REHOMING_CONFIG_SYNTAX_ERROR", "allow/7200", "allow/7200", "ignore/7200"},
        rules_case{"an empty line stops the file", "ignore NC_SITE\n\nignore ALL\n", 0,
                   "NC_REHOMING_CONFIG_SYNTAX_ERROR", "allow/7200", "allow/7200", "ignore/7200"},
        rules_case{"a line without a target stops the file", "ignore\n", 0,
                   "NC_REHOMING_CONFIG_SYNTAX_ERROR", "allow/7200", "allow/7200", "allow/7200"}));

// Two situations that must not be confused: with no rules file named the call succeeds, logs a
// message and leaves rehoming allowed, whereas a named file that cannot be opened is a failure.
TEST(RehomingConfig, UnsetRulesFileMeansAllowedAndAMissingOneFails)
{
    config_fixture f{{"NC_CELL", "BSC_NAME"}};
    {
        unsetenv("QOB_LOADER_REHOMING_CONFIG");
        log_mark mark;
        EXPECT_EQ(read_rehoming_config(&f.nc), 1);
        EXPECT_TRUE(mark.has("NC_ERROR_REHOMING_CONFIG_FILE"));
        EXPECT_EQ(is_rehoming_allowed(&f.nc, "nc_cell", "bsc_name"), 1);
    }
    env_var rules("QOB_LOADER_REHOMING_CONFIG", "/nonexistent/rules");
    log_mark mark;
    EXPECT_EQ(read_rehoming_config(&f.nc), 0);
    EXPECT_TRUE(mark.has("NC_ERROR_OPEN_REHOMING_CONFIG_FILE"));

    // With no configuration at all the answer is 0 plus a log message, so a caller that looks only
    // at the result sees an ordinary attribute.
    nc_context empty{};
    log_mark mark2;
    EXPECT_EQ(is_rehoming_attr(&empty, "NC_CELL", "BSC_NAME"), 0);
    EXPECT_TRUE(mark2.has("NC_REHOME_CONFIG_NOT_INITIALISED"));
}

class RehomingAttributes : public oxpg::PgTest {};

// An empty attribute table makes the init fail, and a second init on the same context must then
// succeed, so the failure may leave nothing in the way. The rows carry no stability of their own;
// the 900 comes from meta.
TEST_F(RehomingAttributes, ReadFromTheInstallationWithTheAreaDefaultStability)
{
    zefdb_ctx *ctx = zefdb_init(20, 10, 1);
    zefdb_handle *h = zefdb_open(ctx, getenv("ORACLE_SID"), getenv("DB_USERNAME"), getenv("DB_PASSWORD"));
    ASSERT_NE(h, nullptr);
    nc_meta meta{};
    meta.stability = 900;
    nc_context nc{};
    nc.db = ctx;
    nc.conn = h;
    nc.meta = &meta;
    // A rules file left in the environment could change the ignore flag and the stability checked
    // below.
    unsetenv("QOB_LOADER_REHOMING_CONFIG");

    ASSERT_EQ(db().exec("DELETE FROM lc_rehoming_attributes"), "");
    log_mark mark;
    EXPECT_EQ(init_rehoming_config(&nc), 0);
    EXPECT_TRUE(mark.has("NC_LC_REHOMING_ATTRIBUTES_EMPTY"));
    EXPECT_TRUE(mark.has("NC_ERR_REHOMING_CONF_INIT"));

    // One row in lower and one in upper case: both belong to the same table and are found in
    // either spelling.
    ASSERT_EQ(db().exec("INSERT INTO lc_rehoming_attributes VALUES ('nc_cell','bsc_name'), ('NC_CELL','LAC')"), "");
    EXPECT_EQ(init_rehoming_config(&nc), 1);
    rehoming_attr *a = get_rehoming_attr(&nc, "nc_cell", "BSC_NAME", 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->stability, 900);
    EXPECT_EQ(a->ignore, 0);
    EXPECT_EQ(is_rehoming_attr(&nc, "NC_CELL", "lac"), 1);
    EXPECT_EQ(is_rehoming_attr(&nc, "NC_CELL", "CELL_TYPE"), 0);
    tidy_rehoming_config(&nc);
    zefdb_close(ctx, h);
    zefdb_tidy(ctx);
}

/* The state after each step of a change every 100 s with stability 7200. */
TEST(Flapping, ChangesEveryHundredSecondsHoldThenLetThrough)
{
    nc_flap_rec f{};
    const int32_t s = 7200, t0 = 1000000;
    // The zeroed record was last seen at 0, so this change comes 1000000 s later, far more than S,
    // and the record becomes ACTIVE with its last change at t0.
    nc_flap_step(&f, t0, s);   /* after a quiet time longer than S */
    EXPECT_EQ(f.state, NC_FLAP_ACTIVE);
    EXPECT_EQ(f.last_change, t0);
    // While changes keep coming, the state flips once S has passed since the last flip. At +7100
    // it is still ACTIVE, at +7200 the full 7200 s are reached and it goes to HOLD; the next flip
    // is due at +14400, so +14300 is still HOLD.
    struct { int32_t at; int32_t state; } steps[] = {
        {t0 + 100, NC_FLAP_ACTIVE}, {t0 + 7100, NC_FLAP_ACTIVE}, {t0 + 7200, NC_FLAP_HOLD},
        {t0 + 7300, NC_FLAP_HOLD},  {t0 + 14300, NC_FLAP_HOLD},  {t0 + 14400, NC_FLAP_ACTIVE},
        {t0 + 14500, NC_FLAP_ACTIVE}};
    int32_t t = t0;
    for (auto &st : steps) {
        for (t += 100; t <= st.at; t += 100)
            nc_flap_step(&f, t, s);
        // The loop ends one interval past st.at. Stepping back makes the next round begin at st.at
        // + 100, so no change is skipped or fed twice.
        t -= 100;
        EXPECT_EQ(f.state, st.state) << "at +" << st.at - t0;
    }
    /* Into HOLD again, then a quiet period longer than S: ACTIVE at once. */
    for (t += 100; t <= t0 + 21600; t += 100)
        nc_flap_step(&f, t, s);
    ASSERT_EQ(f.state, NC_FLAP_HOLD);
    // One second more than S since the last change seen counts as quiet; a gap of exactly S would
    // not. HOLD is left at once, without waiting for S to pass since the last flip.
    nc_flap_step(&f, f.last_seen + s + 1, s);
    EXPECT_EQ(f.state, NC_FLAP_ACTIVE);
}

/* A table in a real segment with versions of one key, its flapping hash empty. */
struct flap_table {
    segment_guard g{"flap"};
    nc_context nc{};
    nc_table_desc *desc = nullptr;
    explicit flap_table(std::initializer_list<int64_t> starts)
    {
        // Borrowed from the guard, which is declared first and therefore outlives the context.
        nc.shm_name = const_cast<char *>(g.name());
        EXPECT_EQ(htmem_attach(&nc, 1 << 20), 1);
        nc.meta->stability = 7200;
        // The descriptor, its hashes and the records are allocated with the segment's allocator,
        // so they can only be made after htmem_attach.
        desc = static_cast<nc_table_desc *>(zef_shm_alloc(sizeof(nc_table_desc)));
        memset(desc, 0, sizeof *desc);
        desc->version_index = zef_ht_create(8);
        desc->flapping = zef_ht_create(8);
        for (int64_t s : starts) {   /* oldest first: each goes to the head */
            auto *e = static_cast<nc_record_entry *>(zef_shm_alloc(sizeof(nc_record_entry)));
            memset(e, 0, sizeof *e);
            strcpy(e->key, "c1");
            e->version_time = s;
            zef_ht_entry *cur = nullptr;
            // The first version of the key has no chain to go in front of and is entered normally.
            // Later ones are inserted before the current head, which leaves the chain newest
            // first.
            if (zef_ht_find_first(desc->version_index, "c1", 2, &cur) != nullptr)
                zef_ht_insert_at(desc->version_index, &cur, "c1", 2, e);
            else
                zef_ht_enter(desc->version_index, "c1", 2, e, 0);
        }
        htmem_build_done(&nc);
    }
    // The name and the attachment are needed for the unlock, so the detach comes last.
    ~flap_table()
    {
        tidy_rehoming_config(&nc);
        htmem_unlock(g.name());
        htmem_detach(&nc, g.name(), 0);
    }
};

TEST(Flapping, ReplaysTheVersionsAroundAChangeOutOfSequence)
{
    /* A rebuilt first version (negated), then versions 100 s apart. */
    const int32_t t0 = 1000000;
    // The negated start must count as t0. Were it left out, the first change would be t0+100 and
    // the flip to HOLD would come at t0+7300 instead of t0+7200, which the check of last_change
    // below would show.
    flap_table ft{-t0, t0 + 100, t0 + 7200, t0 + 7300};
    // A value no state is compared with, so an output that was never set does not pass for a
    // result.
    int32_t state = -1;
    /* Replay: ACTIVE at t0, HOLD at t0+7200 (>= S since the last change),
     * stays HOLD at t0+7300; a change at t0+7400 is refused. */
    ASSERT_EQ(nc_flap_state_at(&ft.nc, "c1", t0 + 7400, ft.desc, "NC_CELL", nullptr, nullptr, &state), 1);
    EXPECT_EQ(state, NC_FLAP_HOLD);
    // The flapping hash began empty: the first call has created the record. The pointer stays in
    // use below, as the second call updates the same record in place.
    auto *rec = static_cast<nc_flap_rec *>(zef_ht_find(ft.desc->flapping, "c1", 2));
    ASSERT_NE(rec, nullptr);
    EXPECT_STREQ(rec->key, "c1");
    EXPECT_EQ(rec->last_seen, t0 + 7400);

    /* Out of sequence (before the record's last change): replayed from the
     * versions, the state at t0+50 is ACTIVE, and the record is brought up
     * to date with the versions after it. */
    ASSERT_EQ(nc_flap_state_at(&ft.nc, "c1", t0 + 50, ft.desc, "NC_CELL", nullptr, nullptr, &state), 1);
    EXPECT_EQ(state, NC_FLAP_ACTIVE);
    // It drops back from t0+7400 to the newest version. The refused change at t0+7400 left no
    // version, so a record rebuilt from the versions knows nothing of it.
    EXPECT_EQ(rec->last_seen, t0 + 7300);

    EXPECT_EQ(rec->state, NC_FLAP_HOLD);
    EXPECT_EQ(rec->last_change, t0 + 7200);

    /* Out of sequence at exactly the start of a version. */
    log_mark mark;
    // A change cannot be placed before or after a version that starts at the same second, so the
    // call returns 0 instead of choosing a state.
    EXPECT_EQ(nc_flap_state_at(&ft.nc, "c1", t0 + 100, ft.desc, "NC_CELL", nullptr, nullptr, &state), 0);
    EXPECT_TRUE(mark.has("NC_MSG_RECORD_EXISTS"));
}

// When several columns change together the longest stability decides: 7200 for BSC_NAME and 9000
// for LAC give 9000.
TEST(Flapping, StabilityIsTheLargestOfTheChangedConfiguredColumns)
{
    config_fixture f{{"NC_CELL", "BSC_NAME"}, {"NC_CELL", "LAC"}};
    get_rehoming_attr(&f.nc, "NC_CELL", "LAC", 0)->stability = 9000;
    nc_col_rec bsc{}, lac{}, other{};
    strcpy(bsc.name, "BSC_NAME");
    strcpy(lac.name, "LAC");
    strcpy(other.name, "CELL_TYPE");
    const nc_col_rec *cols[] = {&bsc, &lac, &other};
    // Indexes into cols, ended by -1. Index 2 is CELL_TYPE, which has no rehoming attribute.
    const signed char both[] = {0, 1, -1}, bsc_only[] = {0, -1}, unconfigured[] = {2, -1};
    EXPECT_EQ(nc_flap_stability(&f.nc, "nc_cell", cols, both), 9000);
    EXPECT_EQ(nc_flap_stability(&f.nc, "nc_cell", cols, bsc_only), 7200);
    // Different from both configured values, so the result shows that an unconfigured column falls
    // back to meta.
    f.meta.stability = 1000;
    EXPECT_EQ(nc_flap_stability(&f.nc, "nc_cell", cols, unconfigured), 1000);
    nc_flap_rec rec{};
    // With 0 as the fallback no usable stability is left, and the update refuses with 0 and a log
    // message.
    f.meta.stability = 0;
    log_mark mark;
    EXPECT_EQ(nc_flap_update(&rec, 100, &f.nc, "nc_cell", cols, unconfigured), 0);
    EXPECT_TRUE(mark.has("GEN_MSG_INVALID_FUNC_ARGS"));
}

struct log_fixture {
    std::string dir = temp_dir();
    env_var tz{"TZ", "UTC"};
    env_var qlog{"QOB_LOG", dir};
    nc_context nc{};
    // TZ has been set by the member above; tzset makes the C library use it before a time is
    // formatted.
    log_fixture() { tzset(); }
    // The log is tidied before its directory is removed. TZ and QOB_LOG are restored afterwards,
    // when the members are destroyed.
    ~log_fixture()
    {
        tidy_rehoming_log(&nc);
        remove_tree(dir);
        unsetenv("QOB_LOADER_REHOMING_LOG");
        unsetenv("QOB_LOADER_REHOMING_LOG_MAXSIZE");
    }
    std::string text() { return slurp(dir + "/rehoming.log"); }
};

// The time of writing stands first, as a number and as text, and the time of the event follows the
// kind: 1699999000 is 1000 s, or 16:40, before 22:13:20 and prints as 21:56:40. The texts follow
// the local zone, hence UTC.
TEST(RehomingLog, ExactLineWithEscapedValues)
{
    env_var tz("TZ", "UTC");
    tzset();
    EXPECT_EQ(rehoming_log_line(1700000000, REHOMING_PROCESSED, 1699999000, "nc_cell", "c1", "BSC_NAME",
                                "b1", "b2"),
              "1700000000,2023-11-14 22:13:20,processed,2023-11-14 21:56:40,nc_cell,c1,BSC_NAME,b1,b2\n");
    // Commas, line ends and backslashes in values are escaped, so one event stays one line and can
    // be split into its fields. A null value gives an empty field.
    EXPECT_EQ(rehoming_log_line(0, REHOMING_IGNORED, 0, "t", "a,b", "C", nullptr, "x\ny\\z\r"),
              "0,1970-01-01 00:00:00,ignored,1970-01-01 00:00:00,t,a\\,b,C,,x\\ny\\\\z\\r\n");
    // 4 is none of the known kinds; the result is an empty text instead of a line with a made-up
    // kind.
    EXPECT_EQ(rehoming_log_line(0, 4, 0, "t", "k", "C", "", "x"), "");
}

// Ignored events are told apart without their time, so 100, 200 and 300 make one line. Processed
// ones include it: 100 twice and 200 once make two lines, which gives three in the file.
TEST(RehomingLog, IgnoredOncePerProcessProcessedOncePerEvent)
{
    log_fixture f;
    ASSERT_EQ(init_rehoming_log(&f.nc), 1);
    EXPECT_EQ(f.nc.rehoming_log_maxsize, 1048576);
    for (long when : {100L, 200L, 300L})
        rehoming_log(&f.nc, REHOMING_IGNORED, when, "nc_cell", "c1", "BSC_NAME", "b1", "b2");
    rehoming_log(&f.nc, REHOMING_PROCESSED, 100, "nc_cell", "c1", "BSC_NAME", "b1", "b2");
    rehoming_log(&f.nc, REHOMING_PROCESSED, 100, "nc_cell", "c1", "BSC_NAME", "b1", "b2");
    rehoming_log(&f.nc, REHOMING_PROCESSED, 200, "nc_cell", "c1", "BSC_NAME", "b1", "b2");
    EXPECT_EQ(flush_rehoming_log_queue(&f.nc), 1);
    // What has been logged as ignored is remembered beyond the flush; forgetting it with the queue
    // would add a second ignored line here.
    rehoming_log(&f.nc, REHOMING_IGNORED, 400, "nc_cell", "c1", "BSC_NAME", "b1", "b2");
    EXPECT_EQ(flush_rehoming_log_queue(&f.nc), 1);
    std::string text = f.text();
    auto count = [&](const std::string &what) {
        size_t n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
            n++;
        return n;
    };
    EXPECT_EQ(count(",ignored,"), 1u) << text;
    EXPECT_EQ(count(",processed,"), 2u) << text;
    EXPECT_EQ(count("\n"), 3u) << text;
}

TEST(RehomingLog, AFailedWriteKeepsOnlyTheLinesNotWritten)
{
    log_fixture f;
    ASSERT_EQ(init_rehoming_log(&f.nc), 1);
    // Used only for its length. The queued lines differ from it in digits, not in width, as their
    // event times 100 to 102 have three digits too.
    const std::string one = rehoming_log_line(time(nullptr), REHOMING_PROCESSED, 100, "nc_cell", "c1", "B", "", "x");
    /* In a child with a file-size limit that lets one line through. */
    children kids;
    kids.spawn([&] {
        // By default this signal ends the process when a write passes the limit. Ignored, it lets
        // the write fail with an error that the flush can report.
        signal(SIGXFSZ, SIG_IGN);
        for (int i = 0; i < 3; i++)
            rehoming_log(&f.nc, REHOMING_PROCESSED, 100 + i, "nc_cell", "c1", "B", "", "x");
        struct rlimit lim{};
        getrlimit(RLIMIT_FSIZE, &lim);
        const rlim_t soft = lim.rlim_cur;
        // Room for the first line and two bytes of the second, so the failure falls in the middle
        // of the queue. Only the soft limit is lowered, which is why it can be raised again.
        lim.rlim_cur = one.size() + 2;
        setrlimit(RLIMIT_FSIZE, &lim);
        if (flush_rehoming_log_queue(&f.nc) != 0)
            return 1;
        int left = 0;
        eh_visit_cursor c{};
        for (void *d = eh_visit(f.nc.rehoming_log_queue, &c); d; d = eh_visit_next(f.nc.rehoming_log_queue, &c))
            left++;
        // The line that was written has left the queue and the other two are still there. The
        // return codes 1 to 3 tell which stage went wrong.
        if (left != 2)
            return 2;
        lim.rlim_cur = soft;
        setrlimit(RLIMIT_FSIZE, &lim);
        return flush_rehoming_log_queue(&f.nc) == 1 ? 0 : 3;
    });
    ASSERT_EQ(kids.wait(0), 0);
    std::string text = f.text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
    // Cut at the kind, because the time of writing may differ between the two flushes. Three lines
    // with three different rests mean that none was lost and none written twice.
    std::set<std::string> distinct;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        distinct.insert(line.substr(line.find(",processed,")));
    EXPECT_EQ(distinct.size(), 3u) << text;
}

// The log's path is already a link to another file: opening must fail, and the file behind the
// link keeps its text.
TEST(RehomingLog, PlantedSymlinkIsNotFollowed)
{
    log_fixture f;
    std::string target = f.dir + "/elsewhere";
    std::ofstream(target) << "keep\n";
    ASSERT_EQ(symlink(target.c_str(), (f.dir + "/rehoming.log").c_str()), 0);
    log_mark mark;
    EXPECT_EQ(init_rehoming_log(&f.nc), 0);
    EXPECT_TRUE(mark.has("GEN_MSG_FILE_ERR_OPEN_2"));
    EXPECT_EQ(slurp(target), "keep\n");
}

TEST(RehomingLog, TwoLoadersRotateTheSharedLogWithoutLosingALine)
{
    log_fixture f;
    // A line here is 77 bytes, so the 600 lines come to about 46 kB against a limit of 2000 and
    // force many rotations while both processes are writing.
    env_var max("QOB_LOADER_REHOMING_LOG_MAXSIZE", "2000");
    children kids;
    for (int p = 0; p < 2; p++) {
        kids.spawn([&, p] {
            // A context per process, opened after the fork, so the two loaders share the files and
            // no open handle.
            nc_context nc{};
            if (init_rehoming_log(&nc) != 1)
                return 1;
            for (int round = 0; round < 60; round++) {
                // round * 10 + i differs for each line of a loader, since i stays below 5, and the
                // key names the loader. No two lines are equal, so a repeated one can only come
                // from the log.
                for (int i = 0; i < 5; i++)
                    rehoming_log(&nc, REHOMING_PROCESSED, round * 10 + i, "nc_cell",
                                 ("p" + std::to_string(p)).c_str(), "B", "", "x");
                // Flushing in each round gives the other loader many chances to rotate between two
                // writes.
                if (flush_rehoming_log_queue(&nc) != 1)
                    return 2;
            }
            tidy_rehoming_log(&nc);
            return 0;
        });
    }
    ASSERT_EQ(kids.wait(0), 0);
    ASSERT_EQ(kids.wait(1), 0);
    // A multiset keeps repeated lines visible; a set would hide them.
    std::multiset<std::string> lines;
    int rotated = 0;
    DIR *d = opendir(f.dir.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.rfind("rehoming.log", 0) != 0)
            continue;
        // "rehoming.log." takes positions 0 to 12 and the year 13 to 16, which puts the hyphens at
        // 17, 20 and 23 and the dot before the epoch at 26. A length over 27 demands at least one
        // character of epoch.
        if (n != "rehoming.log") {
            rotated++;
            /* rehoming.log.YYYY-MM-DD-HH.<epoch> */
            EXPECT_EQ(n.size() > 27 && n[17] == '-' && n[20] == '-' && n[23] == '-' && n[26] == '.', true) << n;
        }
        std::istringstream in(slurp(f.dir + "/" + n));
        for (std::string line; std::getline(in, line);) {
            size_t c = line.find(",processed,");
            ASSERT_NE(c, std::string::npos) << line;
            lines.insert(line.substr(c));   /* without the time of writing */
        }
    }
    closedir(d);
    EXPECT_GT(rotated, 0);
    // 2 loaders, 60 rounds and 5 lines each. Together with the check for repeats below, the total
    // shows that no line went missing.
    EXPECT_EQ(lines.size(), 600u);
    for (auto &l : lines)
        EXPECT_EQ(lines.count(l), 1u) << l;
}

} // namespace
