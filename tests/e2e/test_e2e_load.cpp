/*
 * The loader end to end on LIF files: ox_loader in the foreground against
 * the suite's database with the sample datasource, checked by the rows of
 * the traffic table, where the input files went, the AUDIT lines and the
 * failed-file rows.
 */
#include "loader_run.h"

#include <utime.h>

namespace {

using oxrun::cell_record;
using oxrun::count_of;
using oxrun::files_in;
using oxrun::lif_text;

// Adds file ageing to the loader fixture for tests where several input files must be taken in a
// known order. Tests with one file call write_input directly.
class EndToEnd : public oxrun::LoaderRun {
protected:
    /* Input files are taken oldest first: give each a distinct, increasing time. */
    void write_aged(const std::string &name, const std::string &text, int age_seconds)
    {
        write_input(name, text);
        // A larger age means an older file, so age 20 is taken before age 10 however quickly the
        // two were written.
        struct utimbuf t;
        t.actime = t.modtime = time(nullptr) - age_seconds;
        // ASSERT leaves only the function it stands in, which must return void; after a failure
        // here the calling test still runs on.
        ASSERT_EQ(utime((in_dir() + "/" + name).c_str(), &t), 0);
    }
};

const long T0 = 1700000000;  /* 2023-11-14 22:13:20 UTC */

TEST_F(EndToEnd, GoodFilesLoadTheirRowsAndMergeByFieldAction)
{
    /* A row already in the table: 'A' adds to it, the column outside the load map stays. */
    ASSERT_EQ(db().exec("INSERT INTO cell_traffic (cell_key, start_time, traffic, note) "
                        "VALUES ('c3', 1700000900, 10, 'keep')"),
              "");
    // c1 comes again in b.lif, so this file must go first. The absent label of c2 shows up in the
    // table as 'unknown', not as NULL.
    write_aged("a.lif",
               lif_text("CELLSTATS", {cell_record("c1", T0),
                                      cell_record("c2", T0, {{"LABEL", "<absent>"}})}),
               20);
    // The second c1 record has the same key and start time and so merges into the first one's row.
    // c3 starts 900 seconds later to hit the row inserted above.
    write_aged("b.lif",
               lif_text("CELLSTATS",
                        {cell_record("c1", T0, {{"TCH_TRAFFIC", "2"}, {"DROPS", "5"},
                                                {"LABEL", "\"south\""}}),
                         cell_record("c3", T0 + 900)}),
               10);
    load_files(2);

    // Traffic adds up: c1 gets 3 from a.lif and 4 from b.lif, 7 in all, and the 10 of c3 grows by
    // 3 to 13. Drops are not summed: c1 ends with the later 5, not 8. The note of c3 shows that
    // the merge updates the row instead of replacing it.
    EXPECT_EQ(traffic_rows(),
              (std::vector<std::string>{
                  "c1|1700000000|1700000900|2023-11-14 22:13:20|7|5|south|50|<NULL>",
                  "c2|1700000000|1700000900|2023-11-14 22:13:20|3|3|unknown|50|<NULL>",
                  "c3|1700000900|1700001800|2023-11-14 22:28:20|13|3|north|50|keep"}))
        << log();
    EXPECT_EQ(files_in(in_dir() + "/good"), (std::vector<std::string>{"a.lif", "b.lif"}));
    EXPECT_TRUE(files_in(in_dir()).empty());
    EXPECT_TRUE(files_in(db().ext_dat_dir()).empty()) << "data files left after the load";
    EXPECT_EQ(count_of(log(), "FILE_PROCESSING_SUCCESSFULLY_7: File a.lif loaded: 2 records"), 1u)
        << log();
    EXPECT_EQ(count_of(log(), "FILE_PROCESSING_SUCCESSFULLY_7: File b.lif loaded: 2 records"), 1u);
    EXPECT_TRUE(failed_rows().empty());
}

// Each case loads one x.lif with a LOAD of 150 as the value to refuse. The cases vary the error
// action and the place of the bad record, because rows loaded before a REJECT FILE stay in the
// table.
TEST_F(EndToEnd, ErrorActionsDecideWhatAnInvalidValueDoes)
{
    struct row {
        const char *name;
        const char *action;                  /* error action, loader action */
        std::vector<oxrun::lif_pairs> records;
        std::vector<std::string> keys;       /* cell keys in the table afterwards */
        const char *disposed_to;             /* "good" or "bad" */
        const char *audit;
        // The third field is t when rows of the file were loaded before it failed and f when none
        // were; a good file leaves no row.
        std::vector<std::string> failed;     /* da_failed_loading_files */
    };
    const oxrun::lif_pairs too_high = {{"LOAD", "150"}};
    const row rows[] = {
        {"REJECT ROW loads the other rows and fails the file", "1,1",
         {cell_record("c1", T0), cell_record("c2", T0, too_high), cell_record("c3", T0)},
         {"c1", "c3"}, "bad", "FILE_PROCESSING_FAILED_7: File x.lif failed: 2 records",
         {"31|x.lif|t|File Failed"}},
        {"REJECT FILE on the first record fails the file before any row", "0,0",
         {cell_record("c2", T0, too_high), cell_record("c1", T0)},
         {}, "bad", "FILE_PROCESSING_FAILED_5: File x.lif failed: 0 records",
         {"31|x.lif|f|File Failed"}},
        {"REJECT FILE after a loaded record says so in the failed-file row", "0,0",
         {cell_record("c1", T0), cell_record("c2", T0, too_high)},
         {"c1"}, "bad", "FILE_PROCESSING_FAILED_5: File x.lif failed: 1 records",
         {"31|x.lif|t|File Failed"}},
        {"USE DEFAULT stores the default and the file is good", "2,1",
         {cell_record("c2", T0, too_high)},
         {"c2"}, "good", "FILE_PROCESSING_SUCCESSFULLY_7: File x.lif loaded: 1 records", {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(db().exec("TRUNCATE cell_traffic, da_failed_loading_files"), "");
        // The log goes too, since each case expects its audit line exactly once. The stars stand
        // outside the quotes so that the shell expands them.
        system(("rm -f '" + in_dir() + "'/good/* '" + in_dir() + "'/bad/* '" + log_path() + "'")
                   .c_str());
        set_error_action(r.action);
        write_input("x.lif", lif_text("CELLSTATS", r.records));
        load_files(1);

        EXPECT_EQ(db().rows("SELECT cell_key FROM cell_traffic ORDER BY 1"), r.keys) << log();
        EXPECT_EQ(files_in(in_dir() + "/" + r.disposed_to), (std::vector<std::string>{"x.lif"}));
        // The number in the line counts the records loaded, not those read: REJECT ROW reports 2
        // for a file of 3.
        EXPECT_EQ(count_of(log(), r.audit), 1u) << log();
        EXPECT_EQ(failed_rows(), r.failed);
        EXPECT_TRUE(files_in(db().ext_dat_dir()).empty());
    }
    /* USE DEFAULT replaced the refused value with the column's default. */
    EXPECT_EQ(db().value("SELECT load_pct FROM cell_traffic WHERE cell_key = 'c2'"), "0");
}

// Neither file has anything to load, yet both end as good: finding no matching block is not an
// error.
TEST_F(EndToEnd, UnknownBlocksOnlyAndAnEmptyFileSucceedWithNoRecords)
{
    write_aged("u.lif", lif_text("OTHERBLOCK", {cell_record("c1", T0), cell_record("c2", T0)}), 20);
    write_aged("empty.lif", lif_text("CELLSTATS", {}), 10);
    load_files(2, {"-loglevel", "0"});
    EXPECT_TRUE(traffic_rows().empty());
    EXPECT_EQ(files_in(in_dir() + "/good"), (std::vector<std::string>{"empty.lif", "u.lif"}));
    // u.lif holds two records, but records whose block is not in the load map are not counted.
    EXPECT_EQ(count_of(log(), "FILE_PROCESSING_SUCCESSFULLY_7: File u.lif loaded: 0 records"), 1u)
        << log();
    EXPECT_EQ(count_of(log(), "FILE_PROCESSING_SUCCESSFULLY_7: File empty.lif loaded: 0 records"),
              1u);
    EXPECT_NE(log().find("MAP_MSG_BLK_MATCH_ERR"), std::string::npos) << "logged at DEBUG";
    EXPECT_TRUE(failed_rows().empty());
}

TEST_F(EndToEnd, ARecordWithTwoLoadMapBlocksGivesTwoRowsAndCountsOnce)
{
    // A second table under the same block name makes one record yield two rows. The map must be in
    // place before load_files, and the DROP lets the test run again on the same database.
    ASSERT_EQ(db().exec(
                  "DROP TABLE IF EXISTS cell_drops;"
                  "CREATE TABLE cell_drops (cell_key varchar(64), start_time bigint, "
                  "end_time bigint, drops integer, PRIMARY KEY (cell_key, start_time));"
                  "INSERT INTO lc_loadmap (ruleset_id, blockname, tabname, colname, coltype, "
                  "colorder, expression, colalias, active) VALUES "
                  "(100, 'CELLSTATS', 'cell_drops', 'cell_key', 'RETR', 1, 'CELL_NAME', 'k', '1'),"
                  "(100, 'CELLSTATS', 'cell_drops', 'start_time', 'STRT', 2, 'START_TIME', 's', '1'),"
                  "(100, 'CELLSTATS', 'cell_drops', 'end_time', 'ENDT', 3, 'START_TIME + 60', 'e', '1'),"
                  "(100, 'CELLSTATS', 'cell_drops', 'drops', 'NORM', 4, 'DROPS + 100', 'd', '1')"),
              "");
    write_input("two.lif", lif_text("CELLSTATS", {cell_record("c1", T0)}));
    load_files(1);
    // Worked out from T0 and the record's 3 drops: end_time is 1700000000 + 60 and drops is 3 +
    // 100.
    EXPECT_EQ(db().rows("SELECT cell_key, start_time, end_time, drops FROM cell_drops"),
              (std::vector<std::string>{"c1|1700000000|1700000060|103"}))
        << log();
    EXPECT_EQ(db().rows("SELECT cell_key, drops FROM cell_traffic"),
              (std::vector<std::string>{"c1|3"}));
    EXPECT_EQ(count_of(log(), "FILE_PROCESSING_SUCCESSFULLY_7: File two.lif loaded: 1 records"), 1u)
        << log();
}

// An apostrophe ends an SQL string literal, so a name pasted unescaped into the insert would break
// the statement. The LOAD of -1 makes the file fail after c1 has been loaded, hence the t in the
// row.
TEST_F(EndToEnd, AQuoteInTheFileNameReachesTheFailedFileRowIntact)
{
    write_input("o'brien.lif",
                lif_text("CELLSTATS", {cell_record("c1", T0), cell_record("c2", T0, {{"LOAD", "-1"}})}));
    load_files(1);
    EXPECT_EQ(failed_rows(), (std::vector<std::string>{"31|o'brien.lif|t|File Failed"})) << log();
    EXPECT_EQ(files_in(in_dir() + "/bad"), (std::vector<std::string>{"o'brien.lif"}));
    /* The row's time is today's, not a date of another century. */
    EXPECT_EQ(db().value("SELECT abs(extract(epoch FROM load_time - localtimestamp(0))) < 86400 "
                         "FROM da_failed_loading_files"),
              "t");
}

// Written as they are, a separator would add a column to the data line and a line break would
// start a new row. load_pct is read along with the label because a shifted value would show up
// there.
TEST_F(EndToEnd, AValueHoldingTheSeparatorOrALineBreakFailsItsRowNeverShiftsIt)
{
    write_aged("sep1.lif",
               lif_text("CELLSTATS", {cell_record("g1", T0),
                                      cell_record("c1", T0, {{"LABEL", "\"a|b\""}})}),
               20);
    write_aged("sep2.lif",
               lif_text("CELLSTATS", {cell_record("g2", T0),
                                      cell_record("c2", T0, {{"LABEL", "\"line\nbreak\""}})}),
               10);
    load_files(2);
    /* Only the good rows before each refusal, with their own values in their own columns. */
    EXPECT_EQ(db().rows("SELECT cell_key, label, load_pct FROM cell_traffic ORDER BY 1"),
              (std::vector<std::string>{"g1|north|50", "g2|north|50"}))
        << log();
    EXPECT_EQ(files_in(in_dir() + "/bad"), (std::vector<std::string>{"sep1.lif", "sep2.lif"}));
    EXPECT_EQ(failed_rows(), (std::vector<std::string>{"31|sep1.lif|t|File Failed",
                                                       "31|sep2.lif|t|File Failed"}));
    // One refusal per file. The colon and blank end the message key, so a longer key with the same
    // start is not counted.
    EXPECT_EQ(count_of(log(), "MAP_MSG_PDO_ERR: "), 2u) << log();
    EXPECT_TRUE(files_in(db().ext_dat_dir()).empty());
}

}  // namespace
