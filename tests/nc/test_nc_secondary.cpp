/*
 * The secondary pass against the real server and a real shared segment: the
 * test schema's master nc_cell with its secondary nc_site (NC_ID by column
 * default), the cache built from the database by nc_init, then master
 * records handed to nc_upd_secondary_tables as the resolution hands them;
 * after each case the database rows and the cached versions must agree, also
 * when an allocation of the pass fails.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "lc_context.h"
#include "lc_loadmap.h"
#include "ld_comm.h"
#include "log.h"
#include "nc_cache.h"
#include "nc_engine.h"
#include "nc_resolve.h"
#include "nc_secondary.h"
#include "pg_test.h"
#include "shm_fixture.h"
#include "alloc_fault.h"
#include "zef_ht.h"
#include "zef_shm.h"
#include "zefdb.h"

namespace {

/* The schema of tests/fixtures/nc_secondary_schema.sql. */
std::string schema()
{
    std::ifstream in(std::string(OX_SOURCE_DIR) + "/tests/fixtures/nc_secondary_schema.sql");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// 2023-11-14 22:13:20 UTC. The first version of an element is stored with its start negated, which
// the database shows as 1916-02-18 01:46:40.
const long T0 = 1700000000;

std::string env(const char *n)
{
    // An unset variable becomes an empty string, since a std::string must not be built from a null
    // pointer.
    const char *v = getenv(n);
    return v ? v : "";
}

/*
 * The connect string of this test process's loaders, which is also their
 * segment's name: the suite's database through PGDATABASE, and a name whose
 * segment key no other test process gets (shm_test::unique_name placed at a
 * multiple of 28 bytes, where the key weighs it as there). Forked loaders
 * inherit it and so share one segment.
 */
const std::string &segment_connect()
{
    // Built once per process, so every later call gives the same name, also in a child forked
    // after the first call.
    static const std::string connect = [] {
        // The connect string names no database itself; libpq then takes it from PGDATABASE.
        setenv("PGDATABASE", env("ORACLE_SID").c_str(), 1);
        std::string c = "application_name=ncsec";
        // "application_name=ncsec" has 22 characters. Six x fill it up to 28, so the unique name
        // starts at offset 28.
        c.resize(28, 'x');
        return c + shm_test::unique_name();
    }();
    return connect;
}

/* One loader's view: a connection, the configuration's relations and the NC context. */
struct Loader {
    zefdb_ctx *db = nullptr;
    zefdb_handle *conn = nullptr;
    lc_context lc{};
    // Vendor 7 and technology 3 are the values expected as "7|3" in the nc_site rows.
    vendor_data vendor{7, const_cast<char *>("7"), const_cast<char *>("v")};
    tech_data tech{3, const_cast<char *>("3")};
    nc_context *nc = nullptr;
    // The nine column records of nc_cell. The value arrays passed along with them are matched by
    // position, so both must keep the same order.
    std::vector<const nc_col_rec *> cols;

    // Opens the connection, loads the relations and builds or joins the cache, each step needing
    // the one before. It returns false at the first failure and leaves what was already opened to
    // the destructor. A table without exactly nine columns fails too, because the value arrays
    // have nine entries.
    bool open()
    {
        db = zefdb_init(20, 10, 1);
        conn = zefdb_open(db, segment_connect().c_str(), env("DB_USERNAME").c_str(),
                          env("DB_PASSWORD").c_str());
        if (!conn)
            return false;
        lc.relations = load_relations_data(db, conn);
        lc.vendor = &vendor;
        lc.technology = &tech;
        nc = lc.relations ? nc_init(db, conn, &lc) : nullptr;
        if (!nc)
            return false;
        nc_table_desc *d = htable_find_desc("nc_cell", nc);
        cols.assign(9, nullptr);
        return d && htable_col_list(d, cols.data(), 9) == 9;
    }
    ~Loader()
    {
        // The context goes first because it was given the relations and the connection, then the
        // relations, the connection and last the database context. Each check lets a half-opened
        // loader be destroyed.
        if (nc)
            nc_tidy(nc, 0);
        if (lc.relations)
            free_relations(lc.relations);
        if (conn)
            zefdb_close(db, conn);
        if (db)
            zefdb_tidy(db);
    }
    /* A master record of nc_cell: NC_ID, CELL_NAME, SITE_NAME, BSC_NAME, timestamp, CELL_TYPE, ... */
    int master(long t, const char *site, const char *bsc, const char *type, const char *ncid = "11")
    {
        // Holds the text that values[4] points to, so it has to live until the pass has returned.
        // The time is passed twice, as this text and as the number t.
        std::string ts = std::to_string(t);
        const char *values[9] = {ncid, "c1", site, bsc, ts.c_str(), type, "7", "3", "2147483647"};
        // Zero tells the pass that the caller holds no lock. It must be zero again afterwards,
        // whatever the result.
        char locked = 0;
        int r = nc_upd_secondary_tables("NC_CELL", cols.data(), values, 4, 9, t, nc, &locked);
        EXPECT_EQ(locked, 0) << "no lock is left held";
        return r;
    }
    /* The cached versions of a key, newest first: "start ncid bsc type end". */
    std::vector<std::string> cached(const char *table, const char *key)
    {
        std::vector<std::string> out;
        // The descriptor, the entries and the records lie in the shared segment, so the whole walk
        // runs under the read lock. A failed lock gives a line that no expected list contains, and
        // the comparison fails visibly.
        if (htmem_lock(nc->shm_name, 'R') != 1)
            return {"lock failed"};
        nc_table_desc *d = htable_find_desc(table, nc);
        zef_ht_entry *cur = nullptr;
        int32_t len = static_cast<int32_t>(strlen(key));
        for (void *p = d ? zef_ht_find_first(d->version_index, key, len, &cur) : nullptr; p;
             p = zef_ht_find_next(d->version_index, key, len, &cur)) {
            auto *e = static_cast<nc_record_entry *>(p);
            nc_record *rec = htable_record(d, e);
            // The start is printed as the cache holds it. A version added by a pass shows
            // 1700000000, one loaded from a negated database row shows -1700000000.
            std::string line = std::to_string(e->version_time);
            for (const char *c : {"NC_ID", "BSC_NAME", "CELL_TYPE", "ENDSTAMP"}) {
                // A column the table lacks is left out of the line. nc_area has no CELL_TYPE, so
                // its version reads "1700000000 1 b1 2147483647".
                const nc_col_rec *col = htable_find_col(d, c);
                if (!col)
                    continue;
                char buf[128];
                nc_slot_text(col, rec + col->offset, buf, sizeof buf);
                line += std::string(" ") + buf;
            }
            out.push_back(line);
        }
        // Reached for an unknown table as well, which gives an empty list; the lock is returned
        // before the caller sees the lines.
        htmem_unlock(nc->shm_name);
        return out;
    }
};

class NcSecondary : public oxpg::PgTest {
protected:
    void SetUp() override
    {
        oxpg::PgTest::SetUp();
        if (HasFatalFailure())
            return;
        // The expected dates are written in UTC, so the zone is set before any connection is made.
        setenv("TZ", "UTC", 1);
        tzset();
        // Equal minimum and maximum fix the segment at 5242880 bytes, whatever the tables hold.
        setenv("QOB_SHM_MIN_SIZE", "5242880", 1);
        setenv("QOB_SHM_MAX_SIZE", "5242880", 1);
        const std::string &log = oxt::log_capture::path();
        setenv("QOB_LOG", log.substr(0, log.rfind('/')).c_str(), 1);  // the rehoming log
        unsetenv("QOB_LOADER_REHOMING_CONFIG");
        segment_connect();  // named before any fork: forked loaders share it
        ASSERT_EQ(db().exec(schema()), "");
    }
    void TearDown() override
    {
        /* Whatever a failed case left: the segment of this database's name. */
        int32_t key = shm_test::key_of(segment_connect());
        int id = shmget(key, 0, 0);
        if (id >= 0)
            shmctl(id, IPC_RMID, nullptr);
        id = semget(key, 0, 0);
        if (id >= 0)
            semctl(id, 0, IPC_RMID);
    }
    /* The database rows of a secondary table: "ncid site bsc start type vendor tech end". */
    std::vector<std::string> rows(const char *table)
    {
        // nc_area has neither site, cell type, vendor nor technology, so it gets a shorter column
        // list.
        std::string cols = std::string(table) == "nc_area"
                               ? "nc_id, bsc_name, timestamp, endstamp"
                               : "nc_id, site_name, bsc_name, timestamp, cell_type, vendor_id, "
                                 "tech_id, endstamp";
        // Sorting by the absolute time puts the versions in order of their real start. The 1916
        // date counts as 1700000000 and comes before 1700003600.
        return db().rows("SELECT " + cols + " FROM " + table + " ORDER BY abs(extract(epoch FROM "
                         "timestamp)), nc_id");
    }
};

/* One master record of a case: its time and values, and the pass's result. */
struct Step {
    long t;
    const char *site, *bsc, *type;
    // 1 for a pass that succeeded, also when it had nothing to write; 7 for a duplicate start.
    int result;
};

struct Case {
    const char *name;
    const char *seed;               /* SQL run before the cache is built */
    // Run in order through one loader, so each step meets the cache and rows the earlier ones
    // left.
    std::vector<Step> steps;
    std::vector<std::string> site;  /* nc_site rows at the end */
    std::vector<std::string> cache; /* cached versions of s1, newest first */
};

TEST_F(NcSecondary, EdgeCasesDatabaseAndCacheAgree)
{
    const std::string first = "1916-02-18 01:46:40";  // the date of -T0
    // The text of 2147483647, the end of a version that has no successor.
    const std::string open = "2038-01-19 03:14:07";
    // A changed BSC_NAME makes a new version, a changed CELL_TYPE is written into the existing
    // one. A version ends one second before the next starts: with b1 at T0 and b2 at T0 + 7200, a
    // b3 at T0 + 3600 closes b1 at 1700003599 and ends itself at 1700007199. The NC_IDs follow the
    // order of arrival, so b3 has 3 although it lies between 1 and 2. When an older version comes
    // in front, it takes the negated start and the former first one becomes positive.
    const std::vector<Case> cases = {
        {"a master without the secondary key value: skipped", "",
         {{T0, "", "b1", "macro", 1}}, {}, {}},
        {"first sighting: negated start, open end, NC_ID by default", "",
         {{T0, "s1", "b1", "macro", 1}},
         {"1|s1|b1|" + first + "|macro|7|3|" + open},
         {"1700000000 1 b1 macro 2147483647"}},
        {"the same record again: nothing written", "",
         {{T0, "s1", "b1", "macro", 1}, {T0 + 60, "s1", "b1", "macro", 1}},
         {"1|s1|b1|" + first + "|macro|7|3|" + open},
         {"1700000000 1 b1 macro 2147483647"}},
        {"reference change later: a new version, the previous one closed at t - 1", "",
         {{T0, "s1", "b1", "macro", 1}, {T0 + 3600, "s1", "b2", "macro", 1}},
         {"1|s1|b1|" + first + "|macro|7|3|2023-11-14 23:13:19",
          "2|s1|b2|2023-11-14 23:13:20|macro|7|3|" + open},
         {"1700003600 2 b2 macro 2147483647", "1700000000 1 b1 macro 1700003599"}},
        {"attribute change only: the version updated in place", "",
         {{T0, "s1", "b1", "macro", 1}, {T0 + 3600, "s1", "b1", "micro", 1}},
         {"1|s1|b1|" + first + "|micro|7|3|" + open},
         {"1700000000 1 b1 micro 2147483647"}},
        {"reference change at the stored start with history kept: duplicate", "",
         {{T0, "s1", "b1", "macro", 1}, {T0, "s1", "b2", "macro", 7}},
         {"1|s1|b1|" + first + "|macro|7|3|" + open},
         {"1700000000 1 b1 macro 2147483647"}},
        {"a record older than the element: its version moves back", "",
         {{T0, "s1", "b1", "macro", 1}, {T0 - 3600, "s1", "b1", "micro", 1}},
         {"1|s1|b1|1916-02-18 02:46:40|micro|7|3|" + open},
         {"1699996400 1 b1 micro 2147483647"}},
        {"a new version between two: both neighbours closed", "",
         {{T0, "s1", "b1", "macro", 1}, {T0 + 7200, "s1", "b2", "macro", 1},
          {T0 + 3600, "s1", "b3", "macro", 1}},
         {"1|s1|b1|" + first + "|macro|7|3|2023-11-14 23:13:19",
          "3|s1|b3|2023-11-14 23:13:20|macro|7|3|2023-11-15 00:13:19",
          "2|s1|b2|2023-11-15 00:13:20|macro|7|3|" + open},
         {"1700007200 2 b2 macro 2147483647", "1700003600 3 b3 macro 1700007199",
          "1700000000 1 b1 macro 1700003599"}},
        {"between two, the later one already has it: it moves back", "",
         {{T0, "s1", "b1", "macro", 1}, {T0 + 7200, "s1", "b2", "macro", 1},
          {T0 + 3600, "s1", "b2", "macro", 1}},
         {"1|s1|b1|" + first + "|macro|7|3|2023-11-14 23:13:19",
          "2|s1|b2|2023-11-14 23:13:20|macro|7|3|" + open},
         {"1700003600 2 b2 macro 2147483647", "1700000000 1 b1 macro 1700003599"}},
        {"NC_ID 256 from the database (low byte 0) compares as 256",
         "SELECT setval('nc_site_seq', 300); INSERT INTO nc_site VALUES (256, 's1', 'b1', "
         "to_timestamp(-1700000000), 'macro', 7, 3, to_timestamp(2147483647));",
         {{T0 + 3600, "s1", "b1", "micro", 1}},
         {"256|s1|b1|" + first + "|micro|7|3|" + open},
         {"-1700000000 256 b1 micro 2147483647"}},
        {"a version of the rebuilt cache gets its successor",
         "INSERT INTO nc_site VALUES (256, 's1', 'b1', to_timestamp(-1700000000), 'macro', 7, 3, "
         "to_timestamp(2147483647)); SELECT setval('nc_site_seq', 300);",
         {{T0 + 3600, "s1", "b2", "macro", 1}},
         {"256|s1|b1|" + first + "|macro|7|3|2023-11-14 23:13:19",
          "301|s1|b2|2023-11-14 23:13:20|macro|7|3|" + open},
         {"1700003600 301 b2 macro 2147483647", "-1700000000 256 b1 macro 1700003599"}},
        {"an older reference before a first version of the rebuilt cache: one negated start",
         "INSERT INTO nc_site VALUES (256, 's1', 'b1', to_timestamp(-1700000000), 'macro', 7, 3, "
         "to_timestamp(2147483647)); SELECT setval('nc_site_seq', 300);",
         {{T0 - 3600, "s1", "b2", "macro", 1}, {T0 + 3600, "s1", "b1", "macro", 1}},
         {"301|s1|b2|1916-02-18 02:46:40|macro|7|3|2023-11-14 22:13:19",
          "256|s1|b1|2023-11-14 22:13:20|macro|7|3|" + open},
         {"1700000000 256 b1 macro 2147483647", "1699996400 301 b2 macro 1699999999"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The restarted sequences make NC_ID begin at 1 in each case. The seed runs in the same
        // call, after the truncation, and may move the sequence: setval to 300 makes the next id
        // 301.
        ASSERT_EQ(db().exec("TRUNCATE nc_cell, nc_site, nc_area; ALTER SEQUENCE nc_site_seq "
                            "RESTART; ALTER SEQUENCE nc_area_seq RESTART;" +
                            std::string(c.seed)),
                  "");
        // Opened after the seed, because nc_init reads the seeded rows into the cache. It lives
        // for one case only.
        Loader l;
        ASSERT_TRUE(l.open());
        for (const Step &s : c.steps)
            EXPECT_EQ(l.master(s.t, s.site, s.bsc, s.type), s.result) << "at " << s.t;
        // The rows come from the database and the versions from the segment, so a pass that wrote
        // just one of them is caught.
        EXPECT_EQ(rows("nc_site"), c.site);
        EXPECT_EQ(l.cached("nc_site", "s1"), c.cache);
    }
}

/* A record of nc_cell through the resolution, as the record road hands it over. */
int validate(Loader &l, long t, const char *bsc, const char *type, int *nc_id)
{
    // Both structures and the handle start zeroed, and only the fields set below differ from that.
    ld_comm ld{};
    map_state run{};
    map_handle h{};
    ld.hierarchy_mode = 1;
    ld.nc = l.nc;
    ld.lc = &l.lc;
    run.day_start_text = const_cast<char *>("0");
    h.ctx = &ld;
    h.run = &run;
    std::string ts = std::to_string(t);
    // NC_ID is not among the columns; the resolution finds or assigns it and hands it back through
    // nc_id.
    std::vector<std::string> n{"CELL_NAME", "timestamp", "SITE_NAME", "BSC_NAME", "CELL_TYPE",
                               "ENDSTAMP"};
    std::vector<std::string> v{"c1", ts, "s1", bsc, type, "2147483647"};
    std::vector<char *> names, values;
    for (size_t i = 0; i < n.size(); i++) {
        // The resolution takes writable char pointers. Both string vectors are complete by now, so
        // no reallocation can move the text these point to.
        names.push_back(&n[i][0]);
        values.push_back(&v[i][0]);
    }
    char rehomed = 0;
    return nc_validate(&h, "nc_cell", names.data(), values.data(), static_cast<int>(n.size()), t,
                       l.nc, &rehomed, nc_id);
}

TEST_F(NcSecondary, MasterWritesThroughTheResolutionCarryTheirSecondaries)
{
    Loader l;
    ASSERT_TRUE(l.open());
    int id = 0;
    ASSERT_EQ(validate(l, T0, "b1", "macro", &id), 1) << "a master insert with its secondary pass";
    EXPECT_EQ(id, 1);
    EXPECT_EQ(rows("nc_site"),
              std::vector<std::string>{"1|s1|b1|1916-02-18 01:46:40|macro|7|3|2038-01-19 03:14:07"});
    EXPECT_EQ(l.cached("nc_site", "s1"), std::vector<std::string>{"1700000000 1 b1 macro 2147483647"});
    // The same master insert also carries the second secondary table, keyed by b1.
    EXPECT_EQ(rows("nc_area").size(), 1u);

    /* BSC_NAME is no rehoming attribute of nc_cell: the master version is updated in place,
     * while for nc_site it is a reference column: a new secondary version. */
    ASSERT_EQ(validate(l, T0 + 3600, "b2", "macro", &id), 1);
    // Still 1: the master keeps its version and its id, while nc_site below gets a second row.
    EXPECT_EQ(id, 1);
    EXPECT_EQ(db().value("SELECT count(*) FROM nc_cell"), "1");
    EXPECT_EQ(rows("nc_site"),
              (std::vector<std::string>{"1|s1|b1|1916-02-18 01:46:40|macro|7|3|2023-11-14 23:13:19",
                                        "2|s1|b2|2023-11-14 23:13:20|macro|7|3|2038-01-19 03:14:07"}));
    EXPECT_EQ(l.cached("nc_site", "s1"),
              (std::vector<std::string>{"1700003600 2 b2 macro 2147483647",
                                        "1700000000 1 b1 macro 1700003599"}));
    EXPECT_EQ(validate(l, T0 + 3600, "b2", "macro", &id), 1) << "the same record: nothing new";
    EXPECT_EQ(rows("nc_site").size(), 2u);
}

TEST_F(NcSecondary, EveryRelationOfTheMasterInOrderAndNoneForOthers)
{
    Loader l;
    ASSERT_TRUE(l.open());
    const char *values[9] = {"1", "c1", "s1", "b1", "1700000000", "macro", "7", "3", "2147483647"};
    char locked = 0;
    // The call succeeds with nothing to do, which differs from a failure: 1 and no rows.
    EXPECT_EQ(nc_upd_secondary_tables("nc_site", l.cols.data(), values, 4, 9, T0, l.nc, &locked), 1);
    EXPECT_TRUE(rows("nc_site").empty()) << "no relation names nc_site as its master";
    /* The resolution calls the pass holding the read lock it took after the master insert. */
    ASSERT_EQ(htmem_lock(l.nc->shm_name, 'R'), 1);
    // One tells the pass that the caller already holds the read lock. The pass takes that lock
    // over and must return with it released and the flag at 0.
    locked = 1;
    // The table name is in lower case here and in upper case in Loader::master(), and both find
    // the relations.
    EXPECT_EQ(nc_upd_secondary_tables("nc_cell", l.cols.data(), values, 4, 9, T0, l.nc, &locked), 1);
    EXPECT_EQ(locked, 0);
    EXPECT_EQ(rows("nc_site").size(), 1u);
    EXPECT_EQ(rows("nc_area"), std::vector<std::string>{"1|b1|1916-02-18 01:46:40|2038-01-19 03:14:07"})
        << "a secondary without vendor and technology columns";
    EXPECT_EQ(l.cached("nc_area", "b1"), std::vector<std::string>{"1700000000 1 b1 2147483647"});
}

TEST_F(NcSecondary, AQuoteInAValueIsOneValue)
{
    Loader l;
    ASSERT_TRUE(l.open());
    // The first record goes through the insert and the second through the update in place, as only
    // the cell type changes, so the quotes pass through both statements.
    EXPECT_EQ(l.master(T0, "s'1", "b'); DELETE FROM nc_cell; --", "macro"), 1);
    EXPECT_EQ(db().value("SELECT bsc_name FROM nc_site WHERE site_name = 's''1'"),
              "b'); DELETE FROM nc_cell; --");
    EXPECT_EQ(l.master(T0 + 60, "s'1", "b'); DELETE FROM nc_cell; --", "mi'cro"), 1);
    EXPECT_EQ(db().value("SELECT cell_type FROM nc_site WHERE site_name = 's''1'"), "mi'cro");
}

// The type is 17 characters of two bytes each, 34 bytes in all. It is one character too long for
// the column although the bytes fit the slot, so the limit has to be counted in characters. The
// pass answers 4.
TEST_F(NcSecondary, AValueBeyondItsColumnIsRefusedBeforeTheStatement)
{
    Loader l;
    ASSERT_TRUE(l.open());
    /* varchar(16) takes 16 characters; the cache slot has room for their bytes. */
    EXPECT_EQ(l.master(T0, "s1", "b1", "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4"
                                       "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4"),
              4);
    // Neither side may keep a trace of the refused value, or the cache and the table would
    // disagree.
    EXPECT_TRUE(rows("nc_site").empty());
    EXPECT_TRUE(l.cached("nc_site", "s1").empty());
}

TEST_F(NcSecondary, WithoutHistoryAReferenceChangeUpdatesInPlace)
{
    /* QOB_KEEP_NC_HISTORY is read once per process: this test runs again in a
     * process of its own with the variable set, and checks there. */
    if (env("QOB_KEEP_NC_HISTORY") != "0") {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Set before the exec, so the new process finds it at its first read. It also makes
            // the condition above false there, which keeps the child from starting another copy of
            // itself.
            setenv("QOB_KEEP_NC_HISTORY", "0", 1);
            // Runs this same binary again, with the filter reduced to this one test.
            execl("/proc/self/exe", "test_nc_secondary",
                  "--gtest_filter=NcSecondary.WithoutHistoryAReferenceChangeUpdatesInPlace",
                  static_cast<char *>(nullptr));
            // Reached only when execl fails. _exit ends the child without running the test
            // framework's remaining code a second time.
            _exit(127);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        // A child killed by a signal has no exit status, so this is checked before the status is
        // read.
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 0) << "the run without history failed";
        return;
    }
    Loader l;
    ASSERT_TRUE(l.open());
    EXPECT_EQ(l.master(T0, "s1", "b1", "macro"), 1);
    EXPECT_EQ(l.master(T0 + 3600, "s1", "b2", "macro"), 1);
    // With history kept, a reference change at the stored start answers 7; here it is written into
    // the one version.
    EXPECT_EQ(l.master(T0, "s1", "b3", "micro"), 1);  // at the stored start
    EXPECT_EQ(l.cached("nc_site", "s1"),
              std::vector<std::string>{"1700000000 1 b3 micro 2147483647"});
    EXPECT_EQ(rows("nc_site"), std::vector<std::string>{
                                   "1|s1|b3|1916-02-18 01:46:40|micro|7|3|2038-01-19 03:14:07"})
        << "one version, every changed column written into it";
}

TEST_F(NcSecondary, ForkedLoadersWritingOneElementMakeOneRowPerVersion)
{
    /* Each loader is its own process on one segment; they start writing together. */
    const int loaders = 4;
    // The start gate: each child blocks in a read until the parent writes one byte for it.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < loaders; i++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A child holding its own copy of the write end would never see the end of the pipe if
            // the parent went away, and would block in the read.
            close(go[1]);
            int bad = 0;
            {
                // The inner block destroys the loader before _exit, which runs no destructors, so
                // the context and connection are closed properly.
                Loader l;
                if (!l.open())
                    _exit(90);
                char b;
                if (read(go[0], &b, 1) != 1)
                    _exit(91);
                // From the second round on, both records are already stored and must succeed
                // without writing. The other loaders write the same two records meanwhile.
                for (int round = 0; round < 20; round++) {
                    bad += l.master(T0, "s1", "b1", "macro") != 1;
                    bad += l.master(T0 + 3600, "s1", "b2", "macro") != 1;
                }
                if (l.cached("nc_site", "s1").size() != 2)
                    bad += 60;
            }
            // An exit status has only eight bits. 40 failed passes and the 60 for a wrong cache
            // make 100, which is cut to 99 so that it cannot wrap to 0.
            _exit(bad > 99 ? 99 : bad);
        }
        kids.push_back(pid);
    }
    close(go[0]);
    // Exactly one byte for each loader. The parent writes after the last fork, and a loader that
    // is still opening finds its byte waiting in the pipe.
    std::string bytes(loaders, 'g');
    ASSERT_EQ(write(go[1], bytes.data(), bytes.size()), (ssize_t)bytes.size());
    close(go[1]);
    for (pid_t k : kids) {
        int st = 0;
        waitpid(k, &st, 0);
        EXPECT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 0) << "failed passes (60 and more: not two cached versions)";
    }
    // The ids 1 and 2 also show that no loader drew a number for a row it then lost, since a
    // sequence does not take a value back.
    EXPECT_EQ(rows("nc_site"),
              (std::vector<std::string>{
                  "1|s1|b1|1916-02-18 01:46:40|macro|7|3|2023-11-14 23:13:19",
                  "2|s1|b2|2023-11-14 23:13:20|macro|7|3|2038-01-19 03:14:07"}))
        << "one row per version";
}

/*
 * Short of memory, every allocation of one master record's pass failed in
 * turn: the pass writes the secondary whole (the rows and cached versions of
 * an unhindered pass) or answers a failure, never throws, leaves no lock
 * held and leaks nothing (LSan).
 */
TEST_F(NcSecondary, APassIsWholeOrFailsWithTheLockGivenBackAtEveryAllocation)
{
    struct memory_case {
        const char *what;
        bool seen_before; /* a first pass of the element ran unhindered */
    } cases[] = {{"a new secondary element", false}, {"a change of a secondary attribute", true}};
    for (const memory_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Made in the first lambda and released in the second, so that the rows and the cache can
        // be examined after the pass.
        std::unique_ptr<Loader> l;
        int result = 0;
        char locked = 0;
        std::vector<std::string> whole_rows, whole_cache;
        unsigned long allocations = oxt::alloc_fault_each(
            [&] {
                // Declared outside the inner block because values points into it during the pass.
                std::string ts;
                const char *values[9] = {};
                {
                    // Keeps the preparation out of the failing allocations, so that only the pass
                    // itself is counted and hindered. The hold ends with the block.
                    oxt::alloc_fault_hold hold;
                    // Each run starts from a fresh schema and a new loader, so a pass that failed
                    // halfway cannot influence the next. An ASSERT in here leaves only the lambda.
                    ASSERT_EQ(db().exec(schema()), "");
                    l.reset(new Loader);
                    ASSERT_TRUE(l->open());
                    // The earlier pass stored b1. The hindered one brings b2 and micro at T0 + 60,
                    // so it has a previous version to close as well as a new one to write.
                    if (c.seen_before) {
                        ASSERT_EQ(l->master(T0, "s1", "b1", "macro"), 1);
                    }
                    ts = std::to_string(T0 + 60);
                    const char *v[9] = {"11",    "c1", "s1", "b2",        ts.c_str(),
                                        "micro", "7",  "3",  "2147483647"};
                    // The array v ends with this block, but the texts it points to do not, so
                    // copying the pointers is enough.
                    std::copy(v, v + 9, values);
                    locked = 0;
                }
                result = nc_upd_secondary_tables("NC_CELL", l->cols.data(), values, 4, 9, T0 + 60,
                                                 l->nc, &locked);
            },
            [&](unsigned long n, bool failed) {
                oxt::alloc_fault_hold hold;
                EXPECT_EQ(locked, 0) << "allocation " << n;
                EXPECT_EQ(zef_shm_islocked(), 0) << "allocation " << n;
                // Run 0 has no failed allocation. Its rows and cached versions are the measure for
                // the later runs, so it has to come first.
                if (n == 0) {
                    ASSERT_EQ(result, 1);
                    whole_rows = rows("nc_site");
                    whole_cache = l->cached("nc_site", "s1");
                } else if (result == 1) {
                    EXPECT_EQ(rows("nc_site"), whole_rows) << "allocation " << n;
                    EXPECT_EQ(l->cached("nc_site", "s1"), whole_cache) << "allocation " << n;
                } else {
                    // Without an allocation that really failed, the pass has no reason to answer
                    // anything but 1.
                    EXPECT_TRUE(failed) << "allocation " << n;
                }
                // Closes this run's context and connection before the next run creates the schema
                // again.
                l.reset();
            });
        EXPECT_GT(allocations, 0u);
    }
}

} // namespace
