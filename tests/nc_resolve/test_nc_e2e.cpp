/*
 * NC elements end to end: the sample datasource with its traffic block
 * paired with an NC table, loaded by ox_loader from LIF files: the NC rows
 * (a first version with its start negated, a new version after a rehoming
 * change) and traffic rows that carry the NC identifier of the version
 * valid at their time.
 */
#include "loader_run.h"

namespace {

using oxrun::cell_record;
using oxrun::lif_text;

// 1700000000 is 2023-11-14 22:13:20 UTC, so T0 + 1800 is the 22:43:20 expected in the rehoming
// log.
const long T0 = 1700000000;

class NcEndToEnd : public oxrun::LoaderRun {
protected:
    void SetUp() override
    {
        oxrun::LoaderRun::SetUp();
        if (HasFatalFailure())
            return;
        // Pairs cell_traffic with nc_demo_cell through cell_key and extends the CELLSTATS map: one
        // row fills the traffic table's nc_id from @NC_ID, three feed the NC table's key, start
        // and bsc_name. vendor_id and tech_id get no map row here, yet the test expects 7 and 3 in
        // them.
        ASSERT_EQ(db().exec(
                      "DROP TABLE IF EXISTS nc_demo_cell; DROP SEQUENCE IF EXISTS nc_demo_cell_seq;"
                      "CREATE SEQUENCE nc_demo_cell_seq MINVALUE 1 MAXVALUE 2147483647;"
                      "CREATE TABLE nc_demo_cell (nc_id numeric(10) NOT NULL, cell_key varchar(64) NOT NULL,"
                      " bsc_name varchar(64), timestamp timestamp(0) NOT NULL, vendor_id numeric(10),"
                      " tech_id numeric(10), endstamp timestamp(0) NOT NULL, PRIMARY KEY (nc_id),"
                      " UNIQUE (cell_key, timestamp));"
                      "ALTER TABLE cell_traffic ADD COLUMN IF NOT EXISTS nc_id numeric(10);"
                      "DELETE FROM lc_relations WHERE nc_tabname = 'nc_demo_cell'; INSERT INTO lc_relations VALUES ('cell_traffic', 'nc_demo_cell', 'cell_key', NULL);"
                      "DELETE FROM lc_rehoming_attributes;"
                      "INSERT INTO lc_rehoming_attributes VALUES ('NC_DEMO_CELL', 'BSC_NAME');"
                      "INSERT INTO lc_loadmap (ruleset_id, blockname, tabname, colname, coltype, colorder,"
                      " update_flag, expression, default_expression, validation_rule, update_mode, colalias,"
                      " active, customised_flag) VALUES"
                      " (100, 'CELLSTATS', 'cell_traffic', 'nc_id', 'NORM', 9, NULL, '@NC_ID', NULL, NULL,"
                      "  NULL, 'ncid_a', '1', NULL),"
                      " (100, 'CELLSTATS', 'nc_demo_cell', 'cell_key', 'RETR', 10, NULL, 'CELL_NAME', NULL,"
                      "  NULL, NULL, 'nckey_a', '1', NULL),"
                      " (100, 'CELLSTATS', 'nc_demo_cell', 'timestamp', 'STRT', 11, NULL, 'START_TIME', NULL,"
                      "  NULL, NULL, 'ncts_a', '1', NULL),"
                      " (100, 'CELLSTATS', 'nc_demo_cell', 'bsc_name', 'NORM', 12, NULL, 'BSC', NULL, NULL,"
                      "  NULL, 'ncbsc_a', '1', NULL)"),
                  "");
    }
};

TEST_F(NcEndToEnd, TrafficRowsCarryTheNcIdOfTheVersionValidAtTheirTime)
{
    // The first file gives each cell its first version, whose start is stored negated.
    write_input("a.lif", lif_text("CELLSTATS", {cell_record("c1", T0, {{"BSC", "b1"}}),
                                                cell_record("c2", T0, {{"BSC", "b1"}})}));
    load_files(1);
    // The record at T0 + 900 repeats b1 and so adds no version; the one at T0 + 1800 brings b2 and
    // starts a new one.
    write_input("b.lif", lif_text("CELLSTATS", {cell_record("c1", T0 + 900, {{"BSC", "b1"}}),
                                                cell_record("c1", T0 + 1800, {{"BSC", "b2"}})}));
    load_files(2);   /* the log counts the first file too */
    // The b1 version of c1 ends one second before its successor starts: 1700001800 - 1 =
    // 1700001799. A version with no successor keeps the end 2147483647.
    EXPECT_EQ(db().rows("SELECT cell_key, bsc_name, extract(epoch from timestamp)::bigint,"
                        " extract(epoch from endstamp)::bigint, vendor_id, tech_id FROM nc_demo_cell"
                        " ORDER BY cell_key, abs(extract(epoch from timestamp))"),
              (std::vector<std::string>{"c1|b1|-1700000000|1700001799|7|3", "c1|b2|1700001800|2147483647|7|3",
                                        "c2|b1|-1700000000|2147483647|7|3"}))
        << log();
    // The join through nc_id shows which version a traffic row points to: c1 at T0 + 900 gets the
    // b1 version although the same file also brings b2.
    EXPECT_EQ(db().rows("SELECT t.cell_key, t.start_time, n.bsc_name FROM cell_traffic t"
                        " JOIN nc_demo_cell n ON n.nc_id = t.nc_id ORDER BY t.cell_key, t.start_time"),
              (std::vector<std::string>{"c1|1700000000|b1", "c1|1700000900|b1", "c1|1700001800|b2",
                                        "c2|1700000000|b1"}))
        << log();
    std::string rehoming = oxrun::read_file(dir_ + "/log/rehoming.log");
    // The search starts at the comma before processed because the fields ahead of it hold the time
    // of writing, which differs from run to run; the newline at the end pins the last field to b2.
    EXPECT_NE(rehoming.find(",processed,2023-11-14 22:43:20,nc_demo_cell,c1,BSC_NAME,b1,b2\n"), std::string::npos)
        << rehoming;
}

} // namespace
