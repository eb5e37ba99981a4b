/*
 * The loader with the record cache, end to end against the real server:
 * partial rows of one key merged over several files, eviction with a cache
 * smaller than the key space, a reload that writes and loads the cached
 * rows, a stop-now signal with a full cache and the restart that loads every
 * row exactly once, and the overflow stop of a loader that cannot make its
 * data files: dump, stop, restart, rows loaded.
 */
#include "loader_run.h"

#include <utime.h>

namespace {

using oxrun::cell_record;
using oxrun::count_of;
using oxrun::files_in;
using oxrun::lif_text;

// Every record in these tests carries this one time, so records of the same cell differ only in
// the values passed to cell_record.
const long T0 = 1700000000;

// Each test sets QOB_LOADER_CACHE_SIZE itself before it starts the loader; that size against the
// number of keys decides whether rows wait in the cache or are evicted.
class CacheRun : public oxrun::LoaderRun {
protected:
    void SetUp() override
    {
        oxrun::LoaderRun::SetUp();
        env_changes_["QOB_LOADER_DIR"] = dir_;
        // The age limit is set high because the tests that expect an empty table while rows wait
        // rely on no row leaving the cache by age.
        env_changes_["QOB_LOADER_CACHE_MAXTIME"] = "3600";
    }
    // Backdates the file's modification time, so that a.lif at 30 seconds is older than b.lif at
    // 20 and the values of b.lif count as the newer ones. Call it before the loader starts: until
    // utime runs, the file shows its real time.
    void write_aged(const std::string &name, const std::string &text, int age_seconds)
    {
        write_input(name, text);
        struct utimbuf t;
        t.actime = t.modtime = time(nullptr) - age_seconds;
        ASSERT_EQ(utime((in_dir() + "/" + name).c_str(), &t), 0);
    }
    // The range is half open: cells(0, 5) gives k0 to k4. Each record has the default 3 drops,
    // from which the sums expected of totals() follow.
    std::vector<oxrun::lif_pairs> cells(int from, int to)
    {
        std::vector<oxrun::lif_pairs> recs;
        for (int i = from; i < to; i++)
            recs.push_back(cell_record("k" + std::to_string(i), T0));
        return recs;
    }
    std::string dump_dir() const { return dir_ + "/loader_cache"; }
    std::vector<std::string> dumps_in_dir() const { return oxrun::journal_files(dump_dir()); }
    // Rows, distinct keys and summed drops as one text, such as "3 3 9". A row loaded twice raises
    // the first number above the second, or the sum if the table merged it. On an empty table sum
    // is NULL and so is the whole text, which matches no expected value.
    std::string totals()
    {
        return db().value("SELECT count(*) || ' ' || count(DISTINCT cell_key) || ' ' || sum(drops) "
                          "FROM cell_traffic");
    }
};

TEST_F(CacheRun, PartialRowsOfAKeyMergeOverFilesAndEvictedRowsAreLoaded)
{
    env_changes_["QOB_LOADER_CACHE_SIZE"] = "2";
    write_aged("a.lif", lif_text("CELLSTATS", {cell_record("c1", T0), cell_record("c2", T0)}), 30);
    write_aged("b.lif", lif_text("CELLSTATS", {cell_record("c1", T0, {{"DROPS", "9"}, {"TCH_TRAFFIC", "2.5"}})}), 20);
    load_files(2);
    /* b.lif's one call merged into the cached c1 */
    EXPECT_EQ(count_of(log(), "CACHE_FILE_STATS_PRT4_2: "), 2u) << log();
    EXPECT_NE(log().find("100.00% of the calls merged"), std::string::npos) << log();
    EXPECT_EQ(db().rows("SELECT cell_key, traffic::float8, drops FROM cell_traffic ORDER BY 1"),
              (std::vector<std::string>{"c1|5|9", "c2|3|3"}))
        << "the newer values of c1, one line; the database did not add traffic twice\n" << log();

    /* five keys through a cache of two: three evicted during the file, two written at the stop */
    write_input("c.lif", lif_text("CELLSTATS", cells(0, 5)));
    // Only c.lif is new; the 3 includes the two files loaded before.
    load_files(3);
    EXPECT_EQ(db().value("SELECT count(*) FROM cell_traffic WHERE cell_key LIKE 'k%'"), "5") << log();
    EXPECT_NE(log().find("3 evicted"), std::string::npos) << log();
    EXPECT_TRUE(files_in(db().ext_dat_dir()).empty());
}

TEST_F(CacheRun, AReloadWritesAndLoadsTheCachedRows)
{
    env_changes_["QOB_LOADER_CACHE_SIZE"] = "10";
    write_input("a.lif", lif_text("CELLSTATS", cells(0, 3)));
    pid_t pid = start();
    // Without this wait the count of 0 below would also hold for a file not yet read.
    ASSERT_TRUE(log_reaches("FILE_PROCESSING_SUCCESSFULLY_6", 1)) << log();
    EXPECT_EQ(db().value("SELECT count(*) FROM cell_traffic"), "0") << "the rows wait in the cache";
    ASSERT_EQ(kill(pid, SIGHUP), 0);
    ASSERT_TRUE(log_reaches("MAP_MSG_START_REINIT_LC_SIG_3", 1)) << log();
    // Checked before the stop, because a stop writes cached rows too and would hide a reload that
    // did not.
    EXPECT_TRUE(oxrun::eventually([&] { return totals() == "3 3 9"; })) << totals() << log();
    EXPECT_EQ(stop(pid), 0) << log();
    EXPECT_EQ(totals(), "3 3 9");
}

TEST_F(CacheRun, StopNowWithAFullCacheDumpsItsRowsAndTheRestartLoadsEachOnce)
{
    // As many places as keys: the cache fills up but evicts nothing, so all 500 rows must come
    // through the dump.
    env_changes_["QOB_LOADER_CACHE_SIZE"] = "500";
    write_input("a.lif", lif_text("CELLSTATS", cells(0, 500)));
    pid_t pid = start();
    ASSERT_TRUE(log_reaches("FILE_PROCESSING_SUCCESSFULLY_6", 1)) << log();
    EXPECT_EQ(db().value("SELECT count(*) FROM cell_traffic"), "0") << "the rows wait in the cache";
    ASSERT_EQ(kill(pid, SIGUSR2), 0);
    wait_exit(pid);
    std::vector<std::string> dumps = dumps_in_dir();
    ASSERT_EQ(dumps.size(), 1u) << log();
    EXPECT_EQ(dumps[0].find("VIDireve_cache-"), 0u);
    struct stat st;
    ASSERT_EQ(stat(dump_dir().c_str(), &st), 0);
    // A restore does not read a directory that others can write, so the restart below depends on
    // this mode.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(db().value("SELECT count(*) FROM cell_traffic"), "0") << "stop now does no database work";

    pid = start();
    ASSERT_TRUE(log_reaches("CACHE_DUMPFILE_LOADED", 1)) << log();
    EXPECT_TRUE(oxrun::eventually([&] { return totals() == "500 500 1500"; })) << totals() << log();
    EXPECT_EQ(stop(pid), 0) << log();
    EXPECT_EQ(totals(), "500 500 1500");
    EXPECT_TRUE(dumps_in_dir().empty());
}

TEST_F(CacheRun, ALoaderThatCannotMakeItsDataFilesDumpsStopsAndTheRestartLoadsTheRows)
{
    env_changes_["QOB_LOADER_CACHE_SIZE"] = "2";
    pid_t pid = start();
    ASSERT_TRUE(log_reaches("LOG_MSG_LOG_LEVEL_SET", 1)) << log();
    sleep(1);
    std::string ext = db().ext_dat_dir();
    // Moved only once the loader is up, so the failure meets the eviction that the third of four
    // keys forces, not the start.
    ASSERT_EQ(rename(ext.c_str(), (ext + ".aside").c_str()), 0);
    write_input("a.lif", lif_text("CELLSTATS", cells(0, 4)));
    int status = wait_exit(pid, 30000);
    // Put back before the checks, so a failed one does not leave the directory moved; the restart
    // needs it too.
    ASSERT_EQ(rename((ext + ".aside").c_str(), ext.c_str()), 0);
    EXPECT_NE(status, -1) << "the loader stops by itself\n" << log();
    EXPECT_EQ(log().find("MAP_MSG_SHUTDOWN_LDR"), std::string::npos) << "no shared segment here\n"
                                                                      << log();
    EXPECT_NE(log().find("MAP_MSG_LOCAL_STOP"), std::string::npos) << log();
    ASSERT_EQ(dumps_in_dir().size(), 1u) << log();
    EXPECT_EQ(db().value("SELECT count(*) FROM cell_traffic"), "0");

    pid = start();
    ASSERT_TRUE(log_reaches("CACHE_DUMPFILE_LOADED", 1)) << log();
    // All four rows arrive, 4 times 3 drops, including the one whose eviction could not be
    // written.
    EXPECT_TRUE(oxrun::eventually([&] { return totals() == "4 4 12"; })) << totals() << log();
    EXPECT_EQ(stop(pid), 0) << log();
    EXPECT_TRUE(dumps_in_dir().empty());
}

}  // namespace
