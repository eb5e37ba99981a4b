/*
 * The running loader under signals: a SIGHUP reload takes a changed load map
 * and keeps loading, SIGTERM ends the loader with every row of its files in
 * the table, and a loader killed in the middle of a file leaves the file
 * locked with none of its rows loaded; the next loader releases the dead
 * loader's lock link, removes its data files and loads the file's rows exactly once.
 */
#include "loader_run.h"

namespace {

using oxrun::cell_record;
using oxrun::count_of;
using oxrun::eventually;
using oxrun::file_exists;
using oxrun::files_in;
using oxrun::lif_text;

const long T0 = 1700000000;

class Signals : public oxrun::LoaderRun {};

TEST_F(Signals, SighupReloadsTheLoadMapAndSigtermStopsWithEveryRowLoaded)
{
    pid_t pid = start();
    write_input("a.lif", lif_text("CELLSTATS", {cell_record("c1", T0)}));
    ASSERT_TRUE(log_reaches("FILE_PROCESSING_SUCCESSFULLY_7", 1)) << log();

    ASSERT_EQ(db().exec("UPDATE lc_loadmap SET expression = 'DROPS * 10' "
                        "WHERE ruleset_id = 100 AND colname = 'drops'"),
              "");
    ASSERT_EQ(kill(pid, SIGHUP), 0);
    ASSERT_TRUE(log_reaches("MAP_MSG_START_REINIT_LC_SIG_3", 1)) << log();

    write_input("b.lif", lif_text("CELLSTATS", {cell_record("c2", T0)}));
    ASSERT_TRUE(log_reaches("FILE_PROCESSING_SUCCESSFULLY_7", 2)) << log();
    write_input("c.lif", lif_text("CELLSTATS", {cell_record("c3", T0)}));
    EXPECT_EQ(stop(pid), 0) << log();

    /* c.lif may or may not have been taken before the stop: taken means loaded. */
    std::vector<std::string> rows = db().rows("SELECT cell_key, drops FROM cell_traffic ORDER BY 1");
    bool c_taken = !file_exists(in_dir() + "/c.lif");
    std::vector<std::string> want = {"c1|3", "c2|30"};
    if (c_taken)
        want.push_back("c3|30");
    EXPECT_EQ(rows, want) << log();
    EXPECT_EQ(count_of(log(), "MAP_MSG_INIT_ERR"), 0u) << log();
    EXPECT_NE(log().find("MAP_MSG_SHUTDOWN: "), std::string::npos) << log();
    EXPECT_TRUE(files_in(db().ext_dat_dir()).empty());
}

TEST_F(Signals, AKilledLoaderLoadsNothingOfItsFileAndARestartLoadsItOnce)
{
    const int records = 200000;
    std::vector<oxrun::lif_pairs> recs;
    recs.reserve(records);
    for (int i = 0; i < records; i++)
        recs.push_back(cell_record("k" + std::to_string(i), T0));
    write_input("big.lif", lif_text("CELLSTATS", recs));
    recs.clear();

    /* Killed while its rows are still going into the data file. */
    pid_t first = start();
    bool writing = eventually([&] {
        for (const auto &f : files_in(db().ext_dat_dir())) {
            struct stat st;
            if (stat((db().ext_dat_dir() + "/" + f).c_str(), &st) == 0 && st.st_size > 0)
                return true;
        }
        return false;
    }, 60000);
    ASSERT_TRUE(writing) << log();
    ASSERT_EQ(kill(first, SIGKILL), 0);
    EXPECT_EQ(wait_exit(first), 128 + SIGKILL);
    std::vector<std::string> left = files_in(db().ext_dat_dir());

    EXPECT_EQ(db().value("SELECT count(*) FROM cell_traffic"), "0");
    EXPECT_TRUE(file_exists(in_dir() + "/big.lif"));
    EXPECT_TRUE(file_exists(in_dir() + "/INUSE.big.lif")) << "the lock link stays";

    /* The next loader releases the dead loader's lock link and loads the file once. */
    load_files(1);
    EXPECT_NE(log().find("ISI_MSG_LOCK_RELEASED: Released the lock link " + in_dir() +
                         "/INUSE.big.lif of the loader with pid " + std::to_string(first) + ","),
              std::string::npos)
        << log();
    EXPECT_EQ(db().value("SELECT count(*) || ' ' || count(DISTINCT cell_key) || ' ' || sum(traffic) "
                         "FROM cell_traffic"),
              std::to_string(records) + " " + std::to_string(records) + " " +
                  std::to_string(3 * records))
        << log();
    EXPECT_FALSE(left.empty());
    for (const auto &f : left)
        EXPECT_FALSE(file_exists(db().ext_dat_dir() + "/" + f)) << f << " of the dead loader stays";
    EXPECT_EQ(oxrun::list_dir(in_dir()), (std::vector<std::string>{"bad", "good"}));
    EXPECT_EQ(files_in(in_dir() + "/good"), (std::vector<std::string>{"big.lif"}));
}

}  // namespace
