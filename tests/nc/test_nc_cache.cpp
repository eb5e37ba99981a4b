/*
 * The NC table cache against the server: the build from the dictionary and
 * the rows, the version chain and its lookup, the slots of every storage
 * type, growth of a data area with version handles still good, a full
 * segment, and the builds that must fail (with every loader stopped).
 */
#include "nc_test_support.h"

#include <climits>

#include "zef_ht.h"

using nct::at;

namespace {

// Adds nothing to NcTest. TEST_F takes the suite name from the class, and the fixture's SetUp
// gives each test a segment guard and a connection of its own, while the NC context does not exist
// until the test calls build().
class NcCache : public nct::NcTest {};

TEST_F(NcCache, BuildsEveryVersionAndLooksThemUpByTime)
{
    sql(nct::cell_table_ddl());
    // c1 gets two adjoining versions, -100 to 199 and 200 onwards, so a lookup can land in, before
    // or after either. c2 starts before the epoch and carries a quote and NULLs.
    sql("INSERT INTO nc_cell VALUES "
        "(1, 'c1', 'b1', " + at(-100) + ", 'macro', 1.5, 7, NULL, " + at(199) + "), "
        "(2, 'c1', 'b2', " + at(200) + ", NULL, NULL, 7, 3, " + at(2147483647) + "), "
        "(3, 'c2', NULL, " + at(-300) + ", 'it''s', 0.1, NULL, NULL, " + at(2147483647) + ")");
    relations({{"nc_cell", "CELL_NAME"}});
    ASSERT_EQ(build(), 1) << oxt::log_capture::text();
    EXPECT_EQ(overflow(), 0);
    nc_table_desc *d = htable_find_desc("nc_cell", nc_);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(htable_find_desc("NC_CELL", nc_), nullptr) << "names match byte for byte";

    /* A first version keeps the sign of its stored start: it is valid before it too. */
    struct lookup_case {
        const char *key;
        int64_t t;
        int64_t found, next;   /* version times; INT64_MIN: none */
    } cases[] = {
        {"c1", 150, -100, 200}, {"c1", 250, 200, INT64_MIN}, {"c1", -150, INT64_MIN, -100},
        {"c1", 0, 200, INT64_MIN}, {"c2", 5, -300, INT64_MIN}, {"c3", 5, INT64_MIN, INT64_MIN},
    };
    // c1 holds 200 and -100. At 150 the newest start not above it is -100, and next is the newer
    // 200. At -150 nothing has started, so next is the oldest version. Time 0 is no instant here
    // but asks for the newest version: c1 answers 200, where a comparison with 0 would give -100.
    for (const lookup_case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " at " + std::to_string(c.t));
        nc_record_entry *next = nullptr;
        nc_record_entry *e = htable_lookup(d, c.key, c.t, &next);
        EXPECT_EQ(e ? e->version_time : INT64_MIN, c.found);
        EXPECT_EQ(next ? next->version_time : INT64_MIN, c.next);
    }

    nc_record_entry *old = htable_lookup(d, "c1", 150, nullptr);
    nc_record_entry *cur = htable_lookup(d, "c1", 0, nullptr);
    nc_record_entry *c2 = htable_lookup(d, "c2", 0, nullptr);
    // slot() passes these handles on to htable_record, so a failed lookup has to stop the test
    // here.
    ASSERT_TRUE(old && cur && c2);
    struct slot_case {
        nc_record_entry *e;
        const char *column, *text;
    } slots[] = {
        {old, "NC_ID", "1"},        {old, "BSC_NAME", "b1"},   {old, "TIMESTAMP", "-100"},
        {old, "ENDSTAMP", "199"},   {old, "LOAD_F", "1.5"},    {old, "VENDOR_ID", "7"},
        {old, "TECH_ID", "NULL"},   {cur, "CELL_TYPE", "NULL"}, {cur, "TECH_ID", "3"},
        {cur, "ENDSTAMP", "2147483647"}, {c2, "CELL_TYPE", "it's"}, {c2, "LOAD_F", "0.1"},
        {c2, "BSC_NAME", "NULL"},
    };
    for (const slot_case &s : slots)
        EXPECT_EQ(slot(d, s.e, s.column), s.text) << s.column;
    /* The integer really is binary: 7 in the slot's first four bytes. */
    const nc_col_rec *vendor = htable_find_col(d, "VENDOR_ID");
    int32_t v = 0;
    ASSERT_EQ(nc_slot_int(htable_record(d, old) + vendor->offset, vendor->width, &v), 1);
    EXPECT_EQ(v, 7);
    /* A two-character column still holds the "NULL" marker whole. */
    EXPECT_GE(htable_find_col(d, "BSC_NAME")->width, 5);
    // Column names match byte for byte too: the same column is found above as BSC_NAME.
    EXPECT_EQ(htable_lookup_colval(d, htable_record(d, cur), "bsc_name"), nullptr);

    /* The column index of the segment names the table of every column. */
    nc_col_table_rec *ct = static_cast<nc_col_table_rec *>(zef_ht_find(nc_->meta->col_table, "CELL_NAME", 9));
    ASSERT_NE(ct, nullptr);
    EXPECT_STREQ(ct->table, "nc_cell");
    // Set because the lc_relations row names CELL_NAME as the access key.
    EXPECT_EQ(ct->key_flag, 1);
}

// The child is forked before a segment exists and held back until build() has returned. Its
// htable_init must then answer 0 for an area found, where the parent's answered 1 for one created.
TEST_F(NcCache, EmptyTableAndSecondProcessAttachWithoutTouchingTheArea)
{
    sql(nct::cell_table_ddl());
    relations({{"nc_cell", "CELL_NAME"}});
    /* The second loader starts before the first has attached; it never reads the database. */
    shm_test::channel built, result;
    shm_test::children kids;
    std::string name = guard_->name();
    kids.spawn([&] {
        long long v;
        if (!built.receive(&v))
            return 4;
        nc_stats none{};
        nc_context other{};
        other.shm_name = const_cast<char *>(name.c_str());
        other.stats = &none;
        // ctx_ and h_ are the parent's, inherited through the fork, so a query from here would run
        // over the connection the parent is using.
        int r = htable_init(100, &other, ctx_, h_);
        nc_table_desc *d = r == 0 ? htable_find_desc("nc_cell", &other) : nullptr;
        result.send(reinterpret_cast<long long>(d));
        return r == 0 && htmem_detach(&other, name.c_str(), 0) == 1 ? 0 : 1;
    });
    ASSERT_EQ(build(), 1) << oxt::log_capture::text();
    nc_table_desc *d = htable_find_desc("nc_cell", nc_);
    ASSERT_NE(d, nullptr);
    // A table without rows still gets its index and data area, which run-time inserts need.
    EXPECT_EQ(d->version_index->nbuckets, 50);
    EXPECT_EQ(d->area_size, 655360);
    EXPECT_EQ(d->used, 0);
    ASSERT_TRUE(built.send(1));
    long long seen = 0;
    ASSERT_TRUE(result.receive(&seen));
    // Equal addresses mean both processes map the segment at the same place, so pointers stored
    // inside it, such as data_area, hold in both.
    EXPECT_EQ(seen, reinterpret_cast<long long>(d));
    EXPECT_EQ(kids.wait(0), 0);
    EXPECT_EQ(d->used, 0);
}

/* Versions stored at run time: equal times, growth of the area, handles that stay good. */
TEST_F(NcCache, InsertKeepsTheChainNewestFirstAndHandlesSurviveGrowth)
{
    sql(nct::cell_table_ddl());
    relations({{"nc_cell", "CELL_NAME"}});
    ASSERT_EQ(build(), 1) << oxt::log_capture::text();
    nc_table_desc *d = htable_find_desc("nc_cell", nc_);
    nctab_stats *st = nc_find_stats(nc_, "nc_cell");
    ASSERT_TRUE(d && st);
    const nc_col_rec *cols[16];
    int32_t n = htable_col_list(d, cols, 16);
    // The value and type arrays in insert below are written out for these nine columns in this
    // order; a change to cell_table_ddl() must be carried over there.
    ASSERT_EQ(n, 9);
    std::vector<const char *> names;
    std::vector<int32_t> widths;
    for (int32_t i = 0; i < n; i++) {
        names.push_back(cols[i]->name);
        widths.push_back(cols[i]->width);
    }
    // Stores one version and returns its handle, or null when refused. It takes no lock itself, so
    // the caller must hold the write lock. The time goes in twice, as the chain's sort key and as
    // the text of the TIMESTAMP column.
    auto insert = [&](const char *key, int64_t t, const std::string &id, const char *type) {
        std::string ts = std::to_string(t);
        const char *values[] = {id.c_str(), key, nullptr, ts.c_str(), type, nullptr, nullptr, nullptr, "2147483647"};
        int32_t types[] = {NC_TYPE_INT, NC_TYPE_TEXT, NC_TYPE_NULL, NC_TYPE_INT, NC_TYPE_TEXT,
                           NC_TYPE_NULL, NC_TYPE_NULL, NC_TYPE_NULL, NC_TYPE_INT};
        return nc_shm_insert(st, d, key, t, n, names.data(), values, widths.data(), types, nc_, 0);
    };
    ASSERT_EQ(htmem_lock(nc_->shm_name, 'W'), 1);
    nc_record_entry *a = insert("e", 100, "1", "first");
    nc_record_entry *b = insert("e", 100, "2", "second");
    nc_record_entry *c = insert("e", 50, "3", "older");
    ASSERT_TRUE(a && b && c);
    nc_record_entry *next = nullptr;
    EXPECT_EQ(htable_lookup(d, "e", 100, &next), b) << "among equal times the last inserted comes first";
    // At 99 both versions of time 100 are still ahead, so c is found, and next is its direct
    // neighbour a rather than the chain's head b.
    EXPECT_EQ(htable_lookup(d, "e", 99, &next), c);
    EXPECT_EQ(next, a) << "the chain runs b, a, c";
    // Rows count versions, not keys: all three belong to "e".
    EXPECT_EQ(st->rows, 3);

    /* Enough versions to grow the area several times; the first handles still read right. */
    char *first_area = d->data_area;
    int32_t first_size = d->area_size;
    for (int i = 0; i < 5000; i++)
        ASSERT_NE(insert(("k" + std::to_string(i)).c_str(), 1000 + i, std::to_string(10 + i), "x"), nullptr) << i;
    EXPECT_NE(d->data_area, first_area);
    // From the 655360 bytes of an empty table this asks for at least 1277952, which a single
    // growth by half, to 983040, would not reach.
    EXPECT_GE(d->area_size, static_cast<int32_t>(first_size * 1.5 * 1.3));
    // slot() has htable_record work out the address on every call. The entry handle is what
    // survives growth; a record pointer kept from before it may point into the old area.
    EXPECT_EQ(slot(d, a, "CELL_TYPE"), "first");
    EXPECT_EQ(slot(d, b, "NC_ID"), "2");
    EXPECT_EQ(slot(d, htable_lookup(d, "k4999", 0, nullptr), "NC_ID"), "5009");

    /* A value that does not fit its slot is refused before anything is written. */
    int32_t used = d->used;
    // As many characters as the slot has bytes, which leaves no room for the terminating NUL.
    const std::string slot_wide(static_cast<size_t>(htable_find_col(d, "CELL_TYPE")->width), 'w');
    EXPECT_EQ(insert("e", 300, "4", slot_wide.c_str()), nullptr);
    // The number is above 2147483647, the largest a four-byte integer slot can hold.
    EXPECT_EQ(insert("e", 300, "99999999999", "ok"), nullptr);
    EXPECT_EQ(insert(std::string(255, 'k').c_str(), 300, "5", "ok"), nullptr);
    EXPECT_EQ(d->used, used);
    // The refused versions had time 300. Had one been linked into the chain, it would now be the
    // newest in place of b.
    EXPECT_EQ(htable_lookup(d, "e", 0, nullptr), b);
    // A refused value is the caller's error and must not stop the loaders as a full segment does.
    EXPECT_EQ(overflow(), 0);
    htmem_unlock(nc_->shm_name);
}

TEST_F(NcCache, AFullSegmentRaisesTheFlagAndNeverWrapsASize)
{
    setenv("QOB_SHM_MIN_SIZE", "5242880", 1);
    // SetUp clears this variable, so it is set here, before build() sizes the segment. With
    // minimum and maximum equal the size is fixed.
    setenv("QOB_SHM_MAX_SIZE", "5242880", 1);
    sql(nct::cell_table_ddl());
    // 60000 rows in 5242880 bytes leave about 87 bytes for a row's record, key and index entry
    // together, too little for nine slots and their bookkeeping.
    sql("INSERT INTO nc_cell SELECT g, 'c' || g, 'b', " + at(100) + ", repeat('t', 16), 1, 7, 3, " +
        at(2147483647) + " FROM generate_series(1, 60000) g");
    relations({{"nc_cell", "CELL_NAME"}});
    oxt::log_mark mark;
    EXPECT_EQ(build(), -1);
    EXPECT_EQ(overflow(), 1) << "every loader stops, the next start builds a fresh segment";
    EXPECT_TRUE(mark.has("NC_MSG_SHM_ALLOC_FAILED")) << oxt::log_capture::text();
    EXPECT_TRUE(mark.has("NC_MSG_TAB_CANNOT_CREATE")) << oxt::log_capture::text();
    // The failed build is still marked as finished, so a later loader is stopped by the overflow
    // flag and does not take the area for one left by a killed builder.
    EXPECT_EQ(nc_->meta->building, 0);
    unsetenv("QOB_SHM_MAX_SIZE");
}

TEST_F(NcCache, BadTablesFailTheBuildAndStopEveryLoader)
{
    struct bad_case {
        const char *name, *ddl;
        std::string rows;
        const char *key;
    } cases[] = {
        {"NC_ID as the third column",
         "CREATE TABLE nc_bad (cell_name varchar(8), cell_type varchar(8), nc_id numeric(10), "
         "timestamp timestamp(0), endstamp timestamp(0))",
         "", "NC_MSG_TABLE_FORMAT_ERROR"},
        {"an unbounded text longer than its slot",
         "CREATE TABLE nc_bad (nc_id numeric(10), cell_name varchar(8), cell_type text, "
         "timestamp timestamp(0), endstamp timestamp(0))",
         "INSERT INTO nc_bad VALUES (1, 'c', repeat('x', 5000), " + at(1) + ", " + at(2) + ")",
         "NC_MSG_CORRUPT_METADATA"},
        {"a row without its key",
         "CREATE TABLE nc_bad (nc_id numeric(10), cell_name varchar(8), timestamp timestamp(0), "
         "endstamp timestamp(0))",
         "INSERT INTO nc_bad VALUES (1, NULL, " + at(1) + ", " + at(2) + ")", "NC_MSG_INVAL_RET_KEY"},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.name);
        sql(std::string("DROP TABLE IF EXISTS nc_bad; ") + c.ddl);
        // The first case has no rows: its column order alone must fail the build.
        if (!c.rows.empty())
            sql(c.rows);
        relations({{"nc_bad", "CELL_NAME"}});
        // A new mark for every case, so a message logged by an earlier one cannot satisfy the
        // check.
        oxt::log_mark mark;
        EXPECT_EQ(build(), -1);
        EXPECT_EQ(overflow(), 1);
        EXPECT_TRUE(mark.has(c.key)) << oxt::log_capture::text();
        // The flag stays up for the life of an area, so the segment has to go before the next case
        // builds. Clearing nc_ afterwards keeps TearDown from tidying the same context again.
        nc_tidy(nc_, 0);
        nc_ = nullptr;
    }
    sql("DROP TABLE nc_bad");
}

} // namespace
