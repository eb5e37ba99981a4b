/* NC record resolution against the server and the shared cache: the
 * decision table (same start, within, before all, first sighting, rule X,
 * the reparent window) as one table of record
 * sequences with the statements that wrote the NC table counted, the rows it
 * leaves, a rebuilt cache that changes nothing, refusals, and forked loaders
 * sighting the same new elements at once. */
#include "nc_resolve_fixture.h"

#include <fstream>
#include <map>

#include "nc_cache.h"

using namespace ncr_test;
using oxt::log_mark;

namespace {

// Feeds records to nc_validate and compares the outcome three ways: what the call returns, how
// many statements wrote nc_cell, and which rows are left. The decision cases run a list of steps
// through resolve() on one cell, then restart the cache and send the last record again, so the
// state in shared memory is also checked against the one built from the table. The remaining tests
// take single properties: refusals, exact values, quoting, absent ids, the overflow flag, the log
// and several processes at once. Settings such as history, rules and the reparent window have to
// be in place before start().
struct step {
    long t;
    const char *bsc, *type;
    int result;
    char id;          /* equal letters: the same NC_ID; '-' not checked */
    char rehomed;
    int writes;       /* statements that wrote nc_cell */
    bool restart = false;   /* the cache is rebuilt from the table before this step */
};

// A null history or rules leaves that variable unset, which is the default behaviour. The rows are
// compared as a whole and in order, so an extra version fails a case as surely as a wrong one.
struct decision_case {
    const char *what;
    const char *history;   /* QOB_KEEP_NC_HISTORY */
    const char *rules;     /* rehoming rules file, or nullptr */
    int reparent;          /* reparent window after day start 0 */
    std::vector<step> steps;
    std::vector<std::string> rows;   /* cell|bsc|type|start|end|vendor|tech */
};

// The end of a version that is still open; resolve() sends the same number as ENDSTAMP.
const long OPEN = 2147483647;
// An expected row in the format of rows(). The closing 7 and 3 are the vendor and technology ids
// of hand_config, and c1 is the default cell of resolve().
std::string row(const char *bsc, const char *type, long start, long end)
{
    return std::string("c1|") + bsc + "|" + type + "|" + std::to_string(start) + "|" + std::to_string(end) + "|7|3";
}

void PrintTo(const decision_case &c, std::ostream *os) { *os << c.what; }

// NcResolveTest is not itself a parameterized fixture, so the parameter comes in through the
// interface class.
class Decision : public NcResolveTest, public ::testing::WithParamInterface<decision_case> {};

TEST_P(Decision, ResolvesWritesAndCountsStatements)
{
    const decision_case &c = GetParam();
    env_setting history("QOB_KEEP_NC_HISTORY", c.history);
    // Called after the variable has changed, so that this case's history setting is taken up and
    // not that of an earlier test. TearDown resets it again once the variable is back.
    keep_nc_history_reset();
    std::string rules_path = log_dir_ + "/rules";
    std::unique_ptr<env_setting> rules;
    if (c.rules) {
        std::ofstream(rules_path) << c.rules;
        // Held by a pointer because only some cases have rules. It is released at the end of the
        // test body, before TearDown restores the value from before SetUp.
        rules.reset(new env_setting("QOB_LOADER_REHOMING_CONFIG", rules_path.c_str()));
    }
    reparent_ = c.reparent;
    start();
    // Maps a letter to the NC_ID first returned for it. A known letter must bring the same id
    // again, and a new letter an id that no earlier letter has.
    std::map<char, int> ids;
    for (size_t i = 0; i < c.steps.size(); i++) {
        const step &s = c.steps[i];
        if (s.restart)
            start();
        // Counted before the call, so the difference belongs to this one record.
        int before = writes(), id = 0;
        char rehomed = 0;
        EXPECT_EQ(resolve(s.t, s.bsc, s.type, &id, &rehomed), s.result) << c.what << ", step " << i;
        EXPECT_EQ(writes() - before, s.writes) << c.what << ", step " << i;
        // A refused or held record has no NC_ID to compare; its return code and its statement
        // count have been checked already.
        if (s.result != NC_RESOLVED)
            continue;
        EXPECT_EQ(rehomed, s.rehomed) << c.what << ", step " << i;
        EXPECT_GT(id, 0);
        if (s.id != '-') {
            if (ids.count(s.id)) {
                EXPECT_EQ(id, ids[s.id]) << c.what << ", step " << i;
            } else {
                for (auto &kv : ids)
                    EXPECT_NE(id, kv.second) << c.what << ", step " << i << ": a new NC_ID was expected";
            }
            ids[s.id] = id;
        }
    }
    EXPECT_EQ(rows(), c.rows) << c.what;

    /* A restart rebuilds the cache from these rows: the last record changes nothing. */
    start();
    const step &last = c.steps.back();
    int before = writes(), id = 0;
    char rehomed = 0;
    // The code must be the same as before the restart, for refusals too. In the flapping case the
    // hold has to be worked out again from the versions: 17300 is 7200 s after the change at
    // 10100, which is not longer than the 7200 s stability, and 7300 s after the one at 10000.
    EXPECT_EQ(resolve(last.t, last.bsc, last.type, &id, &rehomed), last.result) << c.what << " after the rebuild";
    EXPECT_EQ(writes() - before, 0) << c.what << ": the rebuilt cache is the one it replaced";
    EXPECT_EQ(rows(), c.rows) << c.what << " after the rebuild";
}

// A step reads time, BSC, type, result, id letter, rehomed flag, statements. In the plain rule X
// case the record at 2000 closes the old row at 1999 and adds a row from 2000: new letter, flag 1,
// two statements. A record between two versions is bounded on both sides: b3 at 2000 runs to 2999,
// because b2 starts at 3000. An older record that goes before all takes over the negated start, so
// b2 gets -1000 and b1 turns from -5000 to 5000. Inside the reparent window the same rows arise,
// but the letter stays and the flag is 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, Decision,
    ::testing::Values(
        decision_case{"first sighting: a first record inserts the first version with its start negated", nullptr, nullptr, 0,
                      {{1000, "b1", "t1", 1, 'a', 0, 1}}, {row("b1", "t1", -1000, OPEN)}},
        decision_case{"within: an identical record later is kept without a statement", nullptr, nullptr, 0,
                      {{1000, "b1", "t1", 1, 'a', 0, 1}, {2000, "b1", "t1", 1, 'a', 0, 0},
                       {2000, "B1", "T1", 1, 'a', 0, 0}},
                      {row("b1", "t1", -1000, OPEN)}},
        decision_case{"within: an ordinary change later updates in place", nullptr, nullptr, 0,
                      {{1000, "b1", "t1", 1, 'a', 0, 1}, {2000, "b1", "t2", 1, 'a', 0, 1}},
                      {row("b1", "t2", -1000, OPEN)}},
        decision_case{"within, rule X: an allowed rehoming change later makes a new version, the old one closed", nullptr,
                      nullptr, 0, {{1000, "b1", "t1", 1, 'a', 0, 1}, {2000, "b2", "t1", 1, 'b', 1, 2}},
                      {row("b1", "t1", -1000, 1999), row("b2", "t1", 2000, OPEN)}},
        decision_case{"same start: the same rehoming change at the version's start is a duplicate", nullptr, nullptr, 0,
                      {{1000, "b1", "t1", 1, 'a', 0, 1}, {1000, "b2", "t1", 7, '-', 0, 0}},
                      {row("b1", "t1", -1000, OPEN)}},
        decision_case{"same start: an ordinary change at the version's start updates it", nullptr, nullptr, 0,
                      {{1000, "b1", "t1", 1, 'a', 0, 1}, {1000, "b1", "t2", 1, 'a', 0, 1}},
                      {row("b1", "t2", -1000, OPEN)}},
        decision_case{"history off: a rehoming change updates in place", "0", nullptr, 0,
                      {{1000, "b1", "t1", 1, 'a', 0, 1}, {2000, "b2", "t1", 1, 'a', 0, 1}},
                      {row("b2", "t1", -1000, OPEN)}},
        decision_case{"history off: an ordinary change at the start time is dropped", "0", nullptr, 0,
                      {{1000, "b1", "t1", 1, 'a', 0, 1}, {1000, "b1", "t2", 1, 'a', 0, 0}},
                      {row("b1", "t1", -1000, OPEN)}},
        decision_case{"ignored rule: the version and its value stay", nullptr, "ignore NC_CELL.BSC_NAME\n", 0,
                      {{1000, "b1", "t1", 1, 'a', 0, 1}, {2000, "b2", "t1", 1, 'a', 0, 0}},
                      {row("b1", "t1", -1000, OPEN)}},
        decision_case{"before all: a record older than every version moves the start back", nullptr, nullptr, 0,
                      {{2000, "b1", "t1", 1, 'a', 0, 1}, {1000, "b1", "t1", 1, 'a', 0, 1}},
                      {row("b1", "t1", -1000, OPEN)}},
        decision_case{"before all, rule X: an older record with another rehoming value goes before all", nullptr, nullptr, 0,
                      {{5000, "b1", "t1", 1, 'a', 0, 1}, {1000, "b2", "t1", 1, 'b', 1, 3}},
                      {row("b2", "t1", -1000, 4999), row("b1", "t1", 5000, OPEN)}},
        decision_case{"before all, rule X, after a rebuild: the old first version loses its negated start", nullptr, nullptr, 0,
                      {{5000, "b1", "t1", 1, 'a', 0, 1}, {1000, "b2", "t1", 1, 'b', 1, 3, true},
                       {6000, "b1", "t1", 1, 'a', 0, 0}},
                      {row("b2", "t1", -1000, 4999), row("b1", "t1", 5000, OPEN)}},
        decision_case{"end rule: inside the reparent window the element keeps its NC_ID", nullptr, nullptr, 86400,
                      {{5000, "b1", "t1", 1, 'a', 0, 1}, {1000, "b2", "t1", 1, 'a', 0, 3}},
                      {row("b2", "t1", -1000, 4999), row("b1", "t1", 5000, OPEN)}},
        decision_case{"within, rule X, between two versions: both neighbours closed", nullptr, nullptr, 0,
                      {{1000, "b1", "t1", 1, 'a', 0, 1}, {3000, "b2", "t1", 1, 'b', 1, 2},
                       {2000, "b3", "t1", 1, 'c', 1, 3}},
                      {row("b1", "t1", -1000, 1999), row("b3", "t1", 2000, 2999), row("b2", "t1", 3000, OPEN)}},
        decision_case{"within, backdate: a change that belongs to the next version moves its start back", nullptr, nullptr,
                      0,
                      {{1000, "b1", "t1", 1, 'a', 0, 1}, {3000, "b2", "t1", 1, 'b', 1, 2},
                       {2000, "b2", "t1", 1, 'b', 0, 2}},
                      {row("b1", "t1", -1000, 1999), row("b2", "t1", 2000, OPEN)}},
        decision_case{"flapping: a rehoming change back within the stability time is held", nullptr, nullptr, 0,
                      {{10000, "b1", "t1", 1, 'a', 0, 1}, {10100, "b2", "t1", 1, 'b', 1, 2},
                       {17300, "b1", "t1", 6, '-', 0, 0}},
                      {row("b1", "t1", -10000, 10099), row("b2", "t1", 10100, OPEN)}}));

// A null ts makes resolve() send the record time itself, so only the first case has a text, 1001,
// that disagrees with its time, 1000. The last type value has 17 two-byte characters for a
// varchar(16) column.
TEST_F(NcResolveTest, RefusedRecordsWriteNothing)
{
    start();
    int id = 0;
    char rehomed = 0;
    struct { const char *what; const char *key; const char *cell; const char *ts; const char *type; int result; } cases[] = {
        {"timestamp not the record time", "NC_MSG_TS_CONVERT_FAIL_1", "c1", "1001", "t", NC_INVALID},
        {"no access-key value", "NC_MSG_NO_KEY_COL_1", nullptr, nullptr, "t", NC_INVALID},
        {"a multibyte value over its column's characters", "NC_MSG_VALUE_TOO_WIDE", "c1", nullptr,
         "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4"
         "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4", NC_INSERT_FAILED},
    };
    // A fresh mark for each case, so a message from the one before cannot satisfy the check.
    for (auto &c : cases) {
        log_mark mark;
        EXPECT_EQ(resolve(1000, "b1", c.type, &id, &rehomed, c.cell, c.ts), c.result) << c.what;
        EXPECT_TRUE(mark.has(c.key)) << c.what;
    }
    EXPECT_EQ(writes(), 0);
    EXPECT_TRUE(rows().empty());
}

/* Values as the database holds them exactly: a rebuilt cache answers LOOKUP
 * as the cache it replaced and finds the same records unchanged. */
TEST_F(NcResolveTest, ScaledNumbersAndMultibyteTextsSurviveARebuildExactly)
{
    // Widths count characters, not bytes: the labels of c1 and c3 take six bytes each and still
    // fit varchar(3). 12.50 must keep its trailing zero, since the cached text is compared as a
    // string.
    struct { const char *cell, *capacity, *label; } cases[] = {
        {"c1", "999999.99", "\xc3\xa4\xc3\xb6\xc3\xbc"},   /* a float would give 1e+06 */
        {"c2", "12.50", "abc"},
        {"c3", "-0.01", "\xe2\x82\xac\xe2\x82\xac"},       /* three-byte characters */
    };
    start();
    int id = 0;
    char rehomed = 0;
    for (auto &c : cases)
        ASSERT_EQ(resolve(1000, "b1", "t1", &id, &rehomed, c.cell, nullptr, c.capacity, c.label), NC_RESOLVED)
            << c.cell;
    EXPECT_EQ(writes(), 3);
    start();
    for (auto &c : cases) {
        for (auto col : {std::make_pair("CAPACITY", c.capacity), std::make_pair("LABEL", c.label)}) {
            // 2000 lies inside the version that starts at 1000. The returned text belongs to the
            // caller, who frees it after the comparison.
            char *got = nc_lookup("nc_cell", col.first, 2000, c.cell, nc_);
            EXPECT_STREQ(got, col.second) << c.cell << " " << col.first;
            free(got);
        }
        // A value that came back in another form, such as 12.5 for 12.50, could pass for a change
        // here and add a statement to the count.
        EXPECT_EQ(resolve(2000, "b1", "t1", &id, &rehomed, c.cell, nullptr, c.capacity, c.label), NC_RESOLVED)
            << c.cell;
    }
    EXPECT_EQ(writes(), 3) << "an unchanged record after the rebuild writes nothing";
}

// A raw quote would end the SQL literal early and turn the rest of the value into statement text.
// The key, the rehoming value and the ordinary value each carry one, and the row must come back
// unaltered.
TEST_F(NcResolveTest, AQuoteInAValueIsOneStatementAndComesBackAsWritten)
{
    start();
    int id = 0;
    char rehomed = 0;
    ASSERT_EQ(resolve(1000, "b'1", "it's); --", &id, &rehomed, "c'1"), NC_RESOLVED);
    EXPECT_EQ(writes(), 1);
    EXPECT_EQ(db().rows("SELECT cell_name, bsc_name, cell_type FROM nc_cell"),
              std::vector<std::string>{"c'1|b'1|it's); --"});
    /* Cached as written: the same record is kept. */
    ASSERT_EQ(resolve(2000, "b'1", "it's); --", &id, &rehomed, "c'1"), NC_RESOLVED);
    // Still one statement: the cached texts are the plain values, without any quoting added for
    // the database.
    EXPECT_EQ(writes(), 1);
}

TEST_F(NcResolveTest, AbsentVendorAndTechnologyGiveNullWithOneWarning)
{
    // Leaves vendor and technology out of the configuration. Records are still resolved, and their
    // rows hold NULL in both id columns.
    start(false);
    int id = 0;
    char rehomed = 0;
    log_mark mark;
    ASSERT_EQ(resolve(1000, "b1", "t1", &id, &rehomed, "c1"), NC_RESOLVED);
    ASSERT_EQ(resolve(1000, "b1", "t1", &id, &rehomed, "c2"), NC_RESOLVED);
    EXPECT_TRUE(mark.has("NC_MSG_NO_CONFIGURED_ID"));
    EXPECT_EQ(db().rows("SELECT count(*) FROM nc_cell WHERE vendor_id IS NULL AND tech_id IS NULL"),
              std::vector<std::string>{"2"});
}

TEST_F(NcResolveTest, RaisedOverflowFlagWritesNothing)
{
    start();
    // Raised by hand after a normal start, so the refusal comes from the flag and not from a
    // segment that is really full. stop() removes the segment, and the flag goes with it.
    nc_shm_set_overflow(nc_, 1);
    int id = 0;
    char rehomed = 0;
    log_mark mark;
    EXPECT_EQ(resolve(1000, "b1", "t1", &id, &rehomed), NC_INSERT_FAILED);
    EXPECT_TRUE(mark.has("NC_MSG_SHM_OVERFLOW"));
    EXPECT_EQ(writes(), 0);
}

TEST_F(NcResolveTest, RehomingEventsReachTheLogAfterTheFlush)
{
    start();
    int id = 0;
    char rehomed = 0;
    ASSERT_EQ(resolve(1000, "b1", "t1", &id, &rehomed), NC_RESOLVED);
    ASSERT_EQ(resolve(2000, "b2", "t1", &id, &rehomed), NC_RESOLVED);
    /* A first version after a rehoming change is no event of its own. */
    ASSERT_EQ(resolve(2000, "b1", "t1", &id, &rehomed, "c2"), NC_RESOLVED);
    // Events wait in a queue of the context; the file is read only after this flush.
    ASSERT_EQ(flush_rehoming_log_queue(nc_), 1);
    std::ifstream in(log_dir_ + "/rehoming.log");
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    // The time of writing comes first in the line and varies, so the search begins at the kind.
    // 2000 s after the epoch is 00:33:20.
    EXPECT_NE(line.find(",processed,1970-01-01 00:33:20,nc_cell,c1,BSC_NAME,b1,b2"), std::string::npos) << line;
    // A second line would mean that the first sighting of c1 or c2 had been logged as a rehoming.
    EXPECT_FALSE(std::getline(in, line)) << line;
}

/* Eight loaders start on one installation and see the same new elements at
 * once: one row per element in the database and one version in the cache. */
TEST_F(NcResolveTest, ForkedLoadersInsertEachNewElementOnce)
{
    const int kids = 8, elements = 20;
    shm_test::children ch;
    for (int k = 0; k < kids; k++) {
        ch.spawn([&, k] {
            // Each child opens its own connection, as one inherited over fork cannot be shared
            // between processes. The members are overwritten in the child's own memory, so
            // resolve() works there unchanged and the parent keeps its handles.
            db_ctx_ = zefdb_init(20, 10, 1);
            conn_ = zefdb_open(db_ctx_, getenv("ORACLE_SID"), getenv("DB_USERNAME"), getenv("DB_PASSWORD"));
            if (conn_ == nullptr)
                return 10;
            // Local to the child and alive until after nc_tidy, because the context points into
            // it. The installation instance from SetUp is inherited, so the children meet in the
            // same segment.
            hand_config cfg;
            nc_ = nc_init(db_ctx_, conn_, &cfg.lc);
            if (nc_ == nullptr)
                return 11;
            ld_.nc = nc_;
            int bad = 0;
            for (int e = 0; e < elements; e++) {
                int id = 0;
                char rehomed = 0;
                // Each loader begins at another element and wraps around, loader 3 going from e3
                // to e19 and then e0 to e2. They cross one another's paths at different points
                // while each still covers the 20 elements.
                std::string cell = "e" + std::to_string((e + k) % elements);
                if (resolve(1000, "b1", "t1", &id, &rehomed, cell.c_str()) != NC_RESOLVED || id <= 0)
                    bad++;
            }
            // Other loaders may still be inserting, so the descriptor and the versions are read
            // under the lock.
            htmem_lock(nc_->shm_name, 'R');
            nc_table_desc *desc = htable_find_desc("nc_cell", nc_);
            for (int e = 0; desc != nullptr && e < elements; e++) {
                std::string cell = "e" + std::to_string(e);
                // After a version is found, a lookup one second before its start must come back
                // empty; a hit there is another version of the same element.
                nc_record_entry *v = htable_lookup(desc, cell.c_str(), 0, nullptr);
                if (v == nullptr || htable_lookup(desc, cell.c_str(), v->version_time - 1, nullptr) != nullptr)
                    bad += 100;   /* none, or a second version */
            }
            htmem_unlock(nc_->shm_name);
            nc_tidy(nc_, 0);
            nc_ = nullptr;
            // An exit status keeps only 8 bits, so the count is capped: 5 bad versions and 12 bad
            // records make 512, which would arrive as 0.
            return desc == nullptr ? 12 : bad > 99 ? 99 : bad;
        });
    }
    for (int k = 0; k < kids; k++)
        EXPECT_EQ(ch.wait(k, 120), 0) << "loader " << k;
    // The two counts belong together: 20 rows with 20 distinct names leave room for exactly one
    // row per element.
    EXPECT_EQ(db().value("SELECT count(*) FROM nc_cell"), std::to_string(elements));
    EXPECT_EQ(db().value("SELECT count(DISTINCT cell_name) FROM nc_cell"), std::to_string(elements));
}

} // namespace
