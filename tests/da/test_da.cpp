/*
 * Data availability against the real server: rows written through the bulk
 * output, the loader's load pass, and what reaches da_loaded_blocks,
 * jtl_loaded_table_interval and da_table_row_counts - after good and failed
 * files, for tables and blocks the settings do not name, restored rows,
 * counts over two files, a failed procedure call and a failed counter store.
 * The loader's zone is Europe/Berlin, so a UTC assumption shows in the days.
 */
#include "pdo_test_support.h"

#include <signal.h>

#include <optional>
#include <sys/resource.h>

#include "alloc_fault.h"
#include "da.h"
#include "lc_context.h"
#include "ldr_settings.h"
#include "map_context.h"
#include "map_process.h"

using pdot::PdoTest;

namespace {

/* 2009-01-05 10:00, 2009-01-05 23:45 and 2009-01-06 00:15 in Europe/Berlin. */
const int T10 = 1231146000;
// 49500 seconds (13 h 45 min) after T10, so a 900-second interval from here ends exactly at local
// midnight.
const int T2345 = 1231195500;
// Half an hour after T2345 and already the next local day, while in UTC it is still 23:15 on 5
// January. A day computed in UTC would therefore come out as the 5th instead of the 6th.
const int T0015 = 1231197300;

/*
 * Three traffic tables besides the bulk-output fixture's: cell_tab (dictionary
 * id 12, entity 77), other_tab (id 1, entity 0) and nodict_tab (not in the
 * dictionary); block CELLBLK (5) configured for the datasource, OTHERBLK (6)
 * not; one reporting interval of 900 seconds (frequency 3).
 */
const char *const kDaConfig =
    "DROP TABLE IF EXISTS cell_tab, other_tab, nodict_tab;"
    "CREATE TABLE cell_tab (cell varchar(40), start_time bigint, instance_id integer, cnt integer,"
    "  PRIMARY KEY (cell, start_time, instance_id));"
    "CREATE TABLE other_tab (LIKE cell_tab INCLUDING ALL);"
    "CREATE TABLE nodict_tab (LIKE cell_tab INCLUDING ALL);"
    "INSERT INTO lc_loadmap (ruleset_id, blockname, tabname, colname, update_mode)"
    "  SELECT 10, 'B', t, c, m FROM unnest(ARRAY['cell_tab', 'other_tab', 'nodict_tab']) t,"
    "  (VALUES ('cell', 'setvalue'), ('start_time', 'setvalue'), ('instance_id', 'setvalue'),"
    "          ('cnt', 'addvalue')) AS cols(c, m);"
    "TRUNCATE jtd_dict_table, da_blocknames, da_blockname_config, jt_frequency, da_loaded_blocks,"
    "  jtl_loaded_table_interval, da_table_row_counts;"
    "INSERT INTO jtd_dict_table VALUES (12, 'CELL_TAB', 77), (1, 'other_tab', 0);"
    "INSERT INTO da_blocknames VALUES (5, 'CellBlk'), (6, 'OTHERBLK');"
    "INSERT INTO da_blockname_config VALUES (5, 1);"
    "INSERT INTO jt_frequency VALUES (3, 900);";

// Counts the places where the text occurs. The search goes on one character after each hit, so
// overlapping hits count too: "aa" is found twice in "aaa".
size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

/* One row of a traffic table with its block and interval. */
struct fact_row {
    const char *table;
    // An empty string stands for a restored row, which belongs to no block.
    const char *block;
    const char *cell;
    // Both are in epoch seconds. Their difference is the interval length that selects the
    // frequency id and the counter, e.g. T10 to T10 + 900 gives 900.
    int start, end;
    int instance;
    // Null means "1". Text that is not a number can still be written to the data file and is
    // refused only when the database loads it.
    const char *cnt;
};

class DaTest : public PdoTest {
protected:
    void SetUp() override
    {
        // The zone is set before the base fixture and the settings are brought up, and tzset()
        // makes the C library take it over for the local-time conversions that follow.
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        PdoTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so it has to be
        // asked for here before its connection is used.
        if (HasFatalFailure())
            return;
        // The settings rows go in before load_da_data() is called for datasource 1, the one
        // da_blockname_config ties to block 5.
        ASSERT_EQ(db().exec(kDaConfig), "");
        lc.data_avail = load_da_data(zdb, conn, 1);
        ASSERT_NE(lc.data_avail, nullptr) << logged();
        comm.lc = &lc;
        run.da_blocks = eh_create(150);
        run.da_intervals = eh_create(150);
        run.da_tables = eh_create(150);
        handle.run = &run;
        // Called only once the context, the settings and the hash tables hang on the handle.
        ASSERT_TRUE(init()) << logged();
        mark();
    }
    void TearDown() override
    {
        // Closed before the files are unlinked below; a test may end while lines are still waiting
        // in an open file.
        dablocks_close_file();
        daintervals_close_file();
        // SetUp may have stopped early, which leaves some of these null.
        for (eh_table *t : {run.da_blocks, run.da_intervals, run.da_tables})
            if (t)
                eh_free(t, EH_FREE_DATA);
        free_data_avail_struct(lc.data_avail);
        // The base TearDown must not find a pointer to the context whose settings have just been
        // freed.
        comm.lc = nullptr;
        // da_files() asks db() for the directory, so this has to run before the base TearDown.
        for (const std::string &f : da_files())
            unlink(f.c_str());
        PdoTest::TearDown();
    }

    /* One row through the bulk output; with `only_the_write`, allocation failures reach only that. */
    int write_row(const fact_row &r, bool only_the_write = false)
    {
        std::optional<oxt::alloc_fault_hold> hold;
        if (only_the_write)
            hold.emplace();
        mbm_block *b = mbm_get_block(row_objects);
        row_object *row = static_cast<row_object *>(b->obj);
        row->pool_block = b;
        em_addstr(&row->table_name, r.table);
        em_addstr(&row->block_name, r.block);
        row->start_time = r.start;
        row->end_time = r.end;
        const std::string start = std::to_string(r.start), instance = std::to_string(r.instance);
        const std::pair<const char *, const char *> cols[] = {
            {"cell", r.cell}, {"start_time", start.c_str()}, {"instance_id", instance.c_str()},
            {"cnt", r.cnt ? r.cnt : "1"}};
        for (const auto &c : cols) {
            data_col *col = col_get_column(c.first, 1, 'S', nullptr, nullptr, "setvalue");
            col_add_data(col, nullptr, nullptr, strdup(c.second));
            row_enter_column_name(row, col);
        }
        hold.reset();
        int rc = pdo_write_row(&handle, row);
        mbm_release_block(row_objects, b);
        return rc;
    }

    /* One input file: its rows written, then the end-of-file load pass and emptying. */
    int load_file_of(const std::vector<fact_row> &rows)
    {
        // EXPECT and not ASSERT: a row that fails is reported and the remaining ones are still
        // written. ASSERT could not be used in a function that returns a value.
        for (const fact_row &r : rows)
            EXPECT_EQ(write_row(r), 1) << r.table << " " << r.cell << "\n" << logged();
        // The answer is kept across map_tidy_data(), which empties the run's data so that the next
        // file starts from nothing.
        int pass = map_load_pass(&handle);
        map_tidy_data(&handle);
        return pass;
    }

    /* The DA files (DABLK*, DATAB*) in the directory. */
    std::vector<std::string> da_files() const
    {
        std::vector<std::string> out;
        const std::string dir = db().ext_dat_dir();
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d))
                if (!strncmp(e->d_name, "DABLK", 5) || !strncmp(e->d_name, "DATAB", 5))
                    out.push_back(dir + "/" + e->d_name);
            closedir(d);
        }
        // readdir gives no fixed order. Sorted, the DABLK files come before the DATAB ones, and
        // tests can index the result.
        std::sort(out.begin(), out.end());
        return out;
    }

    std::vector<std::string> blocks() const
    {
        // The columns of a row are joined with '|'. Sorting by value and start time makes the
        // result comparable with a literal list, whatever order the rows were stored in.
        return db().rows("SELECT block_id, instance_id, entity_id, element_value, start_time, "
                         "end_time FROM da_loaded_blocks ORDER BY element_value, start_time");
    }
    std::vector<std::string> intervals() const
    {
        return db().rows("SELECT vendor_id, table_name, frequency_id, start_time, end_time "
                         "FROM jtl_loaded_table_interval ORDER BY table_name, start_time");
    }
    std::vector<std::string> counts() const
    {
        // The first two columns are numbers and sort as such: the counter over 900 seconds comes
        // before the one over 3600.
        return db().rows("SELECT table_id, interval_seconds, start_day, row_count "
                         "FROM da_table_row_counts ORDER BY 1, 2, 3");
    }
    std::string data_rows() const
    {
        // One string for all three tables: "2/0/2" means two rows in cell_tab, none in other_tab
        // and two in nodict_tab.
        return db().value("SELECT (SELECT count(*) FROM cell_tab) || '/' || "
                          "(SELECT count(*) FROM other_tab) || '/' || (SELECT count(*) FROM nodict_tab)");
    }

    // comm.lc and handle.run point at these two members, so TearDown has to finish with them
    // before the fixture object goes away.
    lc_context lc{};
    map_state run{};
};

using rows = std::vector<std::string>;

class DaFacts : public DaTest {};

TEST_F(DaFacts, EdgeCasesFromRowsToTheDatabase)
{
    struct edge_case {
        const char *name;
        std::vector<std::vector<fact_row>> files;
        int pass;            /* what the last file's load pass answers */
        rows blocks, intervals, counts;
        const char *data;    /* rows in cell_tab/other_tab/nodict_tab */
        const char *key;     /* a log key expected exactly once, or none */
    };
    const edge_case cases[] = {
        {"one block line per block, table, first value and start (the first instance); one "
         "interval line per start; one counter per table, interval and day",
         {{{"cell_tab", "CELLBLK", "c1", T10, T10 + 900, 3, nullptr},
           {"cell_tab", "CELLBLK", "c1", T10, T10 + 900, 4, nullptr},
           {"cell_tab", "CELLBLK", "c1", T2345, T2345 + 900, 3, nullptr}}},
         1,
         {"5|3|77|c1|2009-01-05 10:00:00|2009-01-05 10:15:00",
          "5|3|77|c1|2009-01-05 23:45:00|2009-01-06 00:00:00"},
         {"7|CELL_TAB|3|2009-01-05 10:00:00|2009-01-05 10:15:00",
          "7|CELL_TAB|3|2009-01-05 23:45:00|2009-01-06 00:00:00"},
         {"12|900|2009-01-05 00:00:00|3"},
         "3/0/0", nullptr},
        {"a day, a week and an hour without a reporting interval get 8, 9 and 0; the day is "
         "the loader's local day",
         {{{"cell_tab", "CELLBLK", "c2", T0015, T0015 + 86400, 0, nullptr},
           {"cell_tab", "CELLBLK", "c3", T10, T10 + 604800, 0, nullptr},
           {"cell_tab", "CELLBLK", "c4", T2345, T2345 + 3600, 0, nullptr}}},
         1,
         {"5|0|77|c2|2009-01-06 00:15:00|2009-01-07 00:15:00",
          "5|0|77|c3|2009-01-05 10:00:00|2009-01-12 10:00:00",
          "5|0|77|c4|2009-01-05 23:45:00|2009-01-06 00:45:00"},
         {"7|CELL_TAB|9|2009-01-05 10:00:00|2009-01-12 10:00:00",
          "7|CELL_TAB|0|2009-01-05 23:45:00|2009-01-06 00:45:00",
          "7|CELL_TAB|8|2009-01-06 00:15:00|2009-01-07 00:15:00"},
         {"12|3600|2009-01-05 00:00:00|1", "12|86400|2009-01-06 00:00:00|1",
          "12|604800|2009-01-05 00:00:00|1"},
         "3/0/0", nullptr},
        {"a block that is not configured writes no block line; its interval and count stand",
         {{{"cell_tab", "OTHERBLK", "c1", T10, T10 + 900, 1, nullptr}}},
         1, {},
         {"7|CELL_TAB|3|2009-01-05 10:00:00|2009-01-05 10:15:00"},
         {"12|900|2009-01-05 00:00:00|1"},
         "1/0/0", "DA_BLOCKS_NOT_CONFIGURED"},
        {"a table missing from the settings: its rows load, its facts are skipped with one "
         "WARNING, and the open DA files keep their lines",
         {{{"cell_tab", "CELLBLK", "c1", T10, T10 + 900, 1, nullptr},
           {"nodict_tab", "CELLBLK", "n1", T10, T10 + 900, 1, nullptr},
           {"nodict_tab", "CELLBLK", "n2", T10, T10 + 900, 1, nullptr},
           {"cell_tab", "CELLBLK", "c2", T10, T10 + 900, 1, nullptr}}},
         1,
         {"5|1|77|c1|2009-01-05 10:00:00|2009-01-05 10:15:00",
          "5|1|77|c2|2009-01-05 10:00:00|2009-01-05 10:15:00"},
         {"7|CELL_TAB|3|2009-01-05 10:00:00|2009-01-05 10:15:00"},
         {"12|900|2009-01-05 00:00:00|2"},
         "2/0/2", "DA_TABLE_NOT_RECORDED: No data availability is recorded for table nodict_tab:"},
        {"entity id 0 skips the block line only; counters of table 1 over 2900 s and table 12 "
         "over 900 s stay apart",
         {{{"other_tab", "CELLBLK", "o1", T10, T10 + 2900, 1, nullptr},
           {"cell_tab", "CELLBLK", "c1", T10, T10 + 900, 1, nullptr}}},
         1,
         {"5|1|77|c1|2009-01-05 10:00:00|2009-01-05 10:15:00"},
         {"7|CELL_TAB|3|2009-01-05 10:00:00|2009-01-05 10:15:00",
          "7|other_tab|0|2009-01-05 10:00:00|2009-01-05 10:48:20"},
         {"1|2900|2009-01-05 00:00:00|1", "12|900|2009-01-05 00:00:00|1"},
         "1/1/0", "DA_TABLE_NOT_RECORDED: No data availability is recorded for table other_tab:"},
        {"a restored row (no block, start and end 0) loads and records nothing",
         {{{"cell_tab", "", "r1", 0, 0, 1, nullptr}}},
         1, {}, {}, {}, "1/0/0", nullptr},
        {"a load with a refused row discards the file's facts",
         {{{"cell_tab", "CELLBLK", "c1", T10, T10 + 900, 1, nullptr},
           {"cell_tab", "CELLBLK", "c2", T10, T10 + 900, 1, "not a number"}}},
         MAP_LOAD_PARTIAL, {}, {}, {}, "1/0/0", nullptr},
        {"counters accumulate over two files; a fact of both files is stored once",
         {{{"cell_tab", "CELLBLK", "c1", T10, T10 + 900, 1, nullptr}},
          {{"cell_tab", "CELLBLK", "c1", T10, T10 + 900, 2, nullptr},
           {"cell_tab", "CELLBLK", "c2", T10, T10 + 900, 1, nullptr}}},
         1,
         {"5|1|77|c1|2009-01-05 10:00:00|2009-01-05 10:15:00",
          "5|1|77|c2|2009-01-05 10:00:00|2009-01-05 10:15:00"},
         {"7|CELL_TAB|3|2009-01-05 10:00:00|2009-01-05 10:15:00"},
         {"12|900|2009-01-05 00:00:00|3"},
         "3/0/0", nullptr},
    };
    for (const edge_case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(db().exec("TRUNCATE cell_tab, other_tab, nodict_tab, da_loaded_blocks, "
                            "jtl_loaded_table_interval, da_table_row_counts"),
                  "");
        mark();
        int pass = 1;
        for (const auto &file : c.files)
            pass = load_file_of(file);
        EXPECT_EQ(pass, c.pass) << logged();
        EXPECT_EQ(blocks(), c.blocks) << logged();
        EXPECT_EQ(intervals(), c.intervals);
        EXPECT_EQ(counts(), c.counts);
        EXPECT_EQ(data_rows(), c.data);
        EXPECT_TRUE(da_files().empty()) << "DA files left behind";
        EXPECT_FALSE(daintervals_isFileOpen());
        if (c.key) {
            EXPECT_EQ(count_of(logged(), c.key), 1u) << logged();
        }
    }
}

TEST_F(DaFacts, AFailedProcedureCallKeepsItsFileAndTheNextLinesGoToANewOne)
{
    // With the procedure renamed the call fails in the server, while the interval file itself is
    // complete and readable.
    ASSERT_EQ(db().exec("ALTER PROCEDURE da_load.intervals_load_file RENAME TO intervals_gone"), "");
    ASSERT_EQ(write_row({"cell_tab", "CELLBLK", "c1", T10, T10 + 900, 1, nullptr}), 1);
    EXPECT_TRUE(daintervals_isFileOpen());
    const std::vector<std::string> before = da_files();
    // One row opens both files, one for block lines and one for interval lines.
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(daintervals_load_file(&handle), 0);
    EXPECT_FALSE(daintervals_isFileOpen()) << "the kept file is forgotten";
    // Put back before the block load, so only the interval file has met a failure.
    ASSERT_EQ(db().exec("ALTER PROCEDURE da_load.intervals_gone RENAME TO intervals_load_file"), "");
    EXPECT_EQ(dablocks_load_file(&handle), 1) << logged();
    const std::vector<std::string> kept = da_files();
    ASSERT_EQ(kept.size(), 1u);
    // Skips the directory and the slash to compare the start of the bare file name.
    EXPECT_EQ(kept[0].compare(db().ext_dat_dir().size() + 1, 5, "DATAB"), 0) << kept[0];
    // Times in the file are local and written as day, month name, two-digit year and time: T10
    // becomes 05Jan09100000, and 900 seconds later is 05Jan09101500.
    EXPECT_EQ(pdot::file_text(kept[0]), "7|CELL_TAB|3|05Jan09100000|05Jan09101500\n");
    EXPECT_NE(logged().find("DA_FILE_LEFT: The data-availability file " + kept[0] + " for"),
              std::string::npos)
        << logged();

    map_tidy_data(&handle);
    ASSERT_EQ(write_row({"cell_tab", "CELLBLK", "c1", T2345, T2345 + 900, 1, nullptr}), 1);
    // The kept interval file plus a new block file and a new interval file for this row.
    EXPECT_EQ(da_files().size(), 3u) << "a new interval file beside the kept one";
    EXPECT_EQ(daintervals_load_file(&handle), 1);
    // Only the 23:45 line arrives. The 10:00 line is still in the kept file, which the new load
    // does not pick up.
    EXPECT_EQ(intervals(), (rows{"7|CELL_TAB|3|2009-01-05 23:45:00|2009-01-06 00:00:00"}));
    // The kept interval file and the block file, which this test does not load a second time.
    EXPECT_EQ(da_files().size(), 2u);
    unlink(kept[0].c_str());
}

TEST_F(DaFacts, ACounterStoreFailureOnTheSecondOfThreeStoresTheFirstAndDropsTheRest)
{
    // The trigger lets other interval lengths pass and raises an error for 1800, so one chosen
    // counter fails while the ones around it could be stored.
    ASSERT_EQ(db().exec("CREATE OR REPLACE FUNCTION refuse_1800() RETURNS trigger LANGUAGE plpgsql "
                        "AS $$ BEGIN IF NEW.interval_seconds = 1800 THEN RAISE 'refused'; END IF; "
                        "RETURN NEW; END $$;"
                        "CREATE TRIGGER refuse_1800 BEFORE INSERT ON da_table_row_counts "
                        "FOR EACH ROW EXECUTE FUNCTION refuse_1800()"),
              "");
    // Written out of order on purpose of the check below: the counters are stored by ascending
    // interval, so 900 goes in, 1800 is refused and 3600 is never tried. Stored in the order
    // written, 3600 would have reached the table.
    for (int seconds : {3600, 900, 1800})
        ASSERT_EQ(write_row({"cell_tab", "CELLBLK", "c1", T10, T10 + seconds, 1, nullptr}), 1);
    EXPECT_EQ(datables_load_data(&handle), 0);
    EXPECT_EQ(counts(), (rows{"12|900|2009-01-05 00:00:00|1"}));
    // The one counted here is the 3600 counter behind the refused one.
    EXPECT_EQ(count_of(logged(), "DA_COUNTERS_DROPPED: 1 row counters"), 1u) << logged();
    eh_visit_cursor cur;
    // The first visit answers null only when the table holds no entry.
    EXPECT_EQ(eh_visit(run.da_tables, &cur), nullptr) << "every counter is gone";
    EXPECT_EQ(datables_load_data(&handle), 0) << "none left to store";
    EXPECT_NE(logged().find("DA_MSG_HASHTABLE_SEARCH_FAILED"), std::string::npos);
    // While it exists the trigger refuses every 1800-second counter, so it is taken off again.
    ASSERT_EQ(db().exec("DROP TRIGGER refuse_1800 ON da_table_row_counts"), "");
}

TEST_F(DaFacts, ADaFileThatCannotBeWrittenLeavesTheRowWritten)
{
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit small = old_limit;
    small.rlim_cur = 30; /* the data line fits, no DA line does */
    signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int rc = write_row({"cell_tab", "CELLBLK", "c9", T10, T10 + 900, 3, nullptr});
    /* The DA lines reach their files when they are flushed for the load. */
    int pass = map_load_pass(&handle);
    std::vector<std::string> left = da_files();
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(pass, 1) << logged();
    EXPECT_TRUE(left.empty()) << "a DA file that failed is dropped";
    EXPECT_FALSE(daintervals_isFileOpen());
    EXPECT_EQ(data_rows(), "1/0/0");
    EXPECT_TRUE(blocks().empty());
    EXPECT_EQ(counts(), (rows{"12|900|2009-01-05 00:00:00|1"})) << "the count was in memory";
}

TEST_F(DaFacts, TheFactsOfAFileThatFailedWhileRowsCameAreWrittenAgainByLaterRows)
{
    /* Room for the data lines of the rows, not for their block lines when the DA buffer is written. */
    const int kRows = 2000;
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit limit = old_limit;
    limit.rlim_cur = 56 * 1024;
    signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    int failed = 0;
    for (int i = 0; i < kRows; i++) {
        const std::string cell = "c" + std::to_string(i);
        failed += write_row({"cell_tab", "CELLBLK", cell.c_str(), T10, T10 + 900, 1, nullptr}) != 1;
    }
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, SIG_DFL);
    ASSERT_EQ(failed, 0) << "every data line fits";
    /* The same facts again in the same input file, now that the disk takes them. */
    ASSERT_EQ(write_row({"cell_tab", "CELLBLK", "c0", T10, T10 + 900, 1, nullptr}), 1);
    ASSERT_EQ(write_row({"cell_tab", "CELLBLK", "c1", T10, T10 + 900, 1, nullptr}), 1);
    EXPECT_EQ(map_load_pass(&handle), 1) << logged();
    EXPECT_EQ(
        db().value("SELECT count(*) FROM da_loaded_blocks WHERE element_value IN ('c0', 'c1')"),
        "2")
        << "the facts of the dropped file are written again";
    EXPECT_EQ(db().value("SELECT count(*) FROM da_loaded_blocks WHERE element_value = 'c" +
                         std::to_string(kRows - 1) + "'"),
              "1")
        << "the rows after the failure went to a new file";
}

TEST_F(DaFacts, AFileOfFactsLoadsWholeOrNotAtAllAtEveryAllocation)
{
    /*
     * Two rows of one interval, written and their facts loaded after the data
     * file: two block lines and one interval line when nothing fails.
     */
    const rows whole_blocks{"5|1|77|c1|2009-01-05 10:00:00|2009-01-05 10:15:00",
                            "5|1|77|c2|2009-01-05 10:00:00|2009-01-05 10:15:00"};
    const rows whole_intervals{"7|CELL_TAB|3|2009-01-05 10:00:00|2009-01-05 10:15:00"};
    int pass = 0;
    oxt::alloc_fault_each(
        [&] {
            for (const char *cell : {"c1", "c2"})
                write_row({"cell_tab", "CELLBLK", cell, T10, T10 + 900, 1, nullptr}, true);
            {
                oxt::alloc_fault_hold hold; /* the data file's load is the bulk output's */
                pass = pdo_load_files(&handle);
            }
            dablocks_load_file(&handle);
            datables_load_data(&handle);
            daintervals_load_file(&handle);
            oxt::alloc_fault_hold hold;
            map_tidy_data(&handle);
        },
        [&](unsigned long n, bool) {
            SCOPED_TRACE("allocation " + std::to_string(n));
            const rows b = blocks(), i = intervals();
            if (n == 0) {
                EXPECT_EQ(pass, 1) << logged();
                EXPECT_EQ(b, whole_blocks);
                EXPECT_EQ(i, whole_intervals);
            }
            /* Each line loaded is whole; one that could not be written is missing, never cut. */
            for (const std::string &line : b)
                EXPECT_NE(std::find(whole_blocks.begin(), whole_blocks.end(), line),
                          whole_blocks.end())
                    << line;
            EXPECT_TRUE(i.empty() || i == whole_intervals) << (i.empty() ? "" : i[0]);
            /* A file whose call failed stays for the operator: named, and of whole lines. */
            for (const std::string &f : da_files()) {
                EXPECT_NE(logged().find("DA_FILE_LEFT: The data-availability file " + f),
                          std::string::npos)
                    << f << "\n"
                    << logged();
                const std::string text = pdot::file_text(f);
                EXPECT_TRUE(!text.empty() && text.back() == '\n') << f << ": " << text;
                unlink(f.c_str());
            }
            EXPECT_FALSE(daintervals_isFileOpen());
            mark();
            ASSERT_EQ(db().exec("TRUNCATE cell_tab, da_loaded_blocks, jtl_loaded_table_interval,"
                                " da_table_row_counts"),
                      "");
        });
}

TEST_F(DaFacts, LoadsWithoutFilesCallNothingAndAZeroIntervalEndsTheFrequencySearch)
{
    // With no file open there is nothing to load, which counts as success; the missing log key
    // shows that no procedure was called.
    EXPECT_EQ(dablocks_load_file(&handle), 1);
    EXPECT_EQ(daintervals_load_file(&handle), 1);
    EXPECT_EQ(logged().find("PDO_LOAD_"), std::string::npos) << logged();
    EXPECT_EQ(find_frequency_id(&handle, 900), 3);
    // The entry with length 0 stands before the one that matches. The search for 900 stops at it
    // and answers 0, although {3, 900} follows.
    intervalname_rec zero[] = {{4, 0}, {3, 900}};
    intervalname_rec *saved = lc.data_avail->intervals;
    int saved_count = lc.data_avail->interval_count;
    lc.data_avail->intervals = zero;
    lc.data_avail->interval_count = 2;
    EXPECT_EQ(find_frequency_id(&handle, 900), 0);
    // TearDown frees lc.data_avail, so the real array has to be back in place and not this local
    // one.
    lc.data_avail->intervals = saved;
    lc.data_avail->interval_count = saved_count;
    EXPECT_NE(logged().find("GEN_MSG_PARAMETER_ERR"), std::string::npos);
}

} // namespace

namespace {

class DaProcedures : public DaTest {
protected:
    // Places a hand-made file in the directory the load procedures read from, and returns its full
    // path.
    std::string put(const std::string &name, const std::string &text)
    {
        std::string path = db().ext_dat_dir() + "/" + name;
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before a procedure is called.
        std::ofstream(path, std::ios::binary) << text;
        // Makes the file readable for the database server, which may run under another user.
        chmod(path.c_str(), 0644);
        return path;
    }
};

TEST_F(DaProcedures, BadLinesGoToTheRejectsAndBadNamesFailTheCall)
{
    put("DABLKmixed1", "5|3|77|c1|05Jan09100000|05Jan09101500|05Jan09110000\n"
                       "5|3|77|only four\n"
                       "5|x|77|c2|05Jan09100000|05Jan09101500|05Jan09110000\n"
                       "5|3|77|c3|31Feb09100000|05Jan09101500|05Jan09110000\n"
                       "5|3|77|c4|5Jan09100000|05Jan09101500|05Jan09110000\n"
                       "5|4|77|c1|05Jan09100000|05Jan09101500|05Jan09110000\n");
    load_file_result out;
    // Bad lines do not fail the call: it answers 0, and the return code PARTIAL tells that some
    // were rejected.
    ASSERT_EQ(da_blocks_load_file(zdb, conn, "DABLKmixed1", "da_loaded_blocks", &out), 0) << logged();
    EXPECT_STREQ(out.return_code, "PARTIAL");
    EXPECT_STREQ(out.bad_file_name, "qob_load.rejects:DABLKmixed1");
    EXPECT_EQ(blocks(), (rows{"5|3|77|c1|2009-01-05 10:00:00|2009-01-05 10:15:00"}))
        << "the good line, the first of its fact";
    EXPECT_EQ(db().rows("SELECT line_no FROM qob_load.rejects WHERE file_name = 'DABLKmixed1' "
                        "ORDER BY 1"),
              (rows{"2", "3", "4", "5"}));

    // The content is valid, so a refusal below can only come from the file name or the table.
    put("DATABgood1", "7|CELL_TAB|3|05Jan09100000|05Jan09101500\n");
    struct {
        const char *file, *table;
        bool blocks; /* which procedure */
    } refused[] = {
        {"../DATABgood1", "jtl_loaded_table_interval", false},
        {"DATABgood1", "cell_tab", false},
        {"DATABgood1", "da_loaded_blocks", true},
        {"DABLKmissing", "da_loaded_blocks", true},
    };
    // In turn: a name that leaves the directory, a table that is not the procedure's target, an
    // interval file given to the block procedure, and a file that does not exist.
    for (const auto &r : refused) {
        SCOPED_TRACE(std::string(r.file) + " into " + r.table);
        int rc = r.blocks ? da_blocks_load_file(zdb, conn, r.file, r.table, &out)
                          : da_intervals_load_file(zdb, conn, r.file, r.table, &out);
        EXPECT_EQ(rc, -1);
    }
    EXPECT_TRUE(intervals().empty());
    char message[512];
    EXPECT_EQ(da_tables_load_data(zdb, conn, 99, 900, 1, "2009Jan05000000", message), -1)
        << "not a dictionary table";
    // The counter call wants the day as 2009Jan05000000; the form used in the DA files is refused.
    EXPECT_EQ(da_tables_load_data(zdb, conn, 12, 900, 1, "05Jan09000000", message), -1);
    EXPECT_EQ(da_tables_load_data(zdb, conn, 12, 900, 2, "2009Jan05000000", message), 0);
    // The two refused calls left nothing, so only the count of 2 from the last call is there.
    EXPECT_EQ(counts(), (rows{"12|900|2009-01-05 00:00:00|2"}));
}

/* Clean files go in by COPY, the others line by line: the same facts either way, never a value cut. */
TEST_F(DaProcedures, EveryWayInKeepsTheFirstLineOfAFactAndRefusesValuesTooLong)
{
    ASSERT_EQ(db().exec("TRUNCATE da_loaded_blocks, jtl_loaded_table_interval; DELETE FROM qob_load.rejects"), "");
    const std::string t = "|05Jan09100000|05Jan09101500|05Jan09110000\n";
    const std::string long_value(4001, 'v'), long_table(129, 'T');
    struct {
        const char *why, *file;
        std::string text;
        bool blocks;
        const char *code;
        rows stored, rejected;
    } cases[] = {
        {"clean blocks: the first line of a fact wins", "DABLKclean1",
         "5||77|c1" + t + "5|9|77|c1|05Jan09100000|05Jan09120000|05Jan09110000\n5|3|77|" + t + "5|3|77|c1" + t,
         true, "SUCCESS", {"5|3|77||2009-01-05 10:00:00|2009-01-05 10:15:00",
                           "5|<NULL>|77|c1|2009-01-05 10:00:00|2009-01-05 10:15:00"}, {}},
        {"an element value past its 4000 characters; stored facts stay", "DABLKlong1",
         "6|3|77|" + long_value + t + "6|3|77|c9" + t + "5|3|77|c1" + t, true, "PARTIAL", {"5|3|77||2009-01-05 10:00:00|2009-01-05 10:15:00",
                                            "5|<NULL>|77|c1|2009-01-05 10:00:00|2009-01-05 10:15:00",
                                            "6|3|77|c9|2009-01-05 10:00:00|2009-01-05 10:15:00"},
         {"DABLKlong1|1|da_loaded_blocks.element_value"}},
        {"clean intervals, an empty table name skipped", "DATABclean1",
         "7|CELL_TAB|3|05Jan09100000|05Jan09101500\n7||3|05Jan09100000|05Jan09101500\n", false, "SUCCESS",
         {"7|CELL_TAB|3|2009-01-05 10:00:00|2009-01-05 10:15:00"}, {}},
        {"a table name past its 128 characters", "DATABlong1",
         "7|" + long_table + "|3|05Jan09100000|05Jan09101500\n", false, "PARTIAL",
         {"7|CELL_TAB|3|2009-01-05 10:00:00|2009-01-05 10:15:00"},
         {"DATABlong1|1|jtl_loaded_table_interval.table_name"}},
        {"a time field of another length on the COPY way", "DATABtime1",
         "7|X_TAB|3|05Jan091000000|05Jan09101500\n7|Y_TAB|3|05Jan09100000|05Jan09101500\n", false, "PARTIAL",
         {"7|CELL_TAB|3|2009-01-05 10:00:00|2009-01-05 10:15:00",
          "7|Y_TAB|3|2009-01-05 10:00:00|2009-01-05 10:15:00"},
         {"DATABtime1|1|-"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_EQ(db().exec("DELETE FROM qob_load.rejects"), "");
        put(c.file, c.text);
        load_file_result out;
        int rc = c.blocks ? da_blocks_load_file(zdb, conn, c.file, "da_loaded_blocks", &out)
                          : da_intervals_load_file(zdb, conn, c.file, "jtl_loaded_table_interval", &out);
        ASSERT_EQ(rc, 0) << logged();
        EXPECT_STREQ(out.return_code, c.code) << out.return_message;
        EXPECT_EQ(c.blocks ? blocks() : intervals(), c.stored);
        EXPECT_EQ(db().rows("SELECT file_name || '|' || line_no || '|' || coalesce((regexp_match(error, "
                            "'too long for (\\S+),'))[1], '-') FROM qob_load.rejects ORDER BY line_no"),
                  c.rejected);
    }
}

} // namespace

namespace {

TEST_F(DaFacts, TheIdlePassLoadsTheFactsWhateverTheDataLoadAnswered)
{
    /* Rows written between files (as a cache flush does), one refused by the data load. */
    ASSERT_EQ(write_row({"cell_tab", "CELLBLK", "c1", T10, T10 + 900, 1, nullptr}), 1);
    // The write still answers 1, because the value is checked only when the database loads the
    // file.
    ASSERT_EQ(write_row({"cell_tab", "CELLBLK", "c2", T10, T10 + 900, 1, "not a number"}), 1);
    // Unlike the end-of-file pass, where a failed load discards the facts, this pass loads them in
    // any case.
    map_flush_and_load(&handle);
    EXPECT_EQ(data_rows(), "1/0/0") << logged();
    EXPECT_EQ(blocks().size(), 2u) << "the facts are loaded although the data load failed";
    // The counter counts rows written, so the refused row is included: 2 here against 1 row in
    // cell_tab.
    EXPECT_EQ(counts(), (rows{"12|900|2009-01-05 00:00:00|2"}));
    EXPECT_TRUE(da_files().empty());

    /* Without bulk output the counters are dropped, nothing is stored. */
    ASSERT_EQ(write_row({"cell_tab", "CELLBLK", "c3", T2345, T2345 + 900, 1, nullptr}), 1);
    pdo_context *pdo = comm.pdo;
    // Without the bulk-output context the pass has no way to store the counter that the row above
    // has just created.
    comm.pdo = nullptr;
    map_flush_and_load(&handle);
    // Put back before the checks, because the fixture still needs it in TearDown.
    comm.pdo = pdo;
    eh_visit_cursor cur;
    EXPECT_EQ(eh_visit(run.da_tables, &cur), nullptr);
    // Still 2. The third row falls on the same day with the same interval length, so storing its
    // counter would have made it 3.
    EXPECT_EQ(counts(), (rows{"12|900|2009-01-05 00:00:00|2"}));
}

} // namespace
