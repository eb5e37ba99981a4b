/*
 * The loader with a record cache that keeps rows past their file's end,
 * killed with SIGKILL at pinned moments (the OX_TEST_KILL_AT hook, no timing):
 * with every file in good/, between the steps of the restart that restores
 * the cache's journal, part-way through a file while evicted rows are being
 * written, and with a journal written but its generation not committed.
 * After the operator's usual step (removing the lock link of a file a
 * killed loader had open) and a clean run, every key is in the table once,
 * the addvalue column's sums are exact, and every input file ended in good/.
 * And the data-loaded events of rows a stop-now leaves in the journal: kept
 * beside it, they go out once, after the restart has loaded those rows.
 */
#include "loader_run.h"
#include "ns_fixture.h"
#include "ns_json.h"

namespace {

using oxrun::cell_record;
using oxrun::file_exists;
using oxrun::files_in;
using oxrun::lif_text;

const long T0 = 1700000000;
const int FILES = 10;
const int ROWS_PER_FILE = 100;

struct kill_moment {
    const char *name;
    const char *cache_size;
    const char *first_run_crash;    /* OX_TEST_KILL_AT of the first loader; "" none (killed when idle) */
    const char *restart_crash;      /* OX_TEST_KILL_AT of the first restart; "" none */
    /*
     * Every file f also carries key "shared" with traffic 2 * f (0: not at all): its
     * traffic in the end. Merged in the cache a later file's value replaces the
     * earlier one; rows of the key reaching the table separately are added.
     */
    int shared_traffic;
    bool restart_without_cache;     /* the loaders after the kill run with the cache off */
};

using oxrun::journal_files;

void PrintTo(const kill_moment &m, std::ostream *os)
{
    *os << m.name;
}

const kill_moment MOMENTS[] = {
    /* the journal of all ten files is loaded at the restart as one row of the key */
    {"AfterEveryFileWentToGood", "2000", "", "", 20, false},
    {"RestartTookTheJournal", "2000", "", "restore_taken", 20, false},
    {"RestartWroteTheJournalRowsIntoDataFiles", "2000", "", "restore_written", 20, false},
    {"RestartCommittedBeforeRemovingTheJournal", "2000", "", "journal_committed:1", 20, false},
    {"RestartWithoutTheCacheCommittedBeforeRemovingTheJournal", "2000", "", "journal_committed:1", 20,
     true},
    {"MidFlushOfEvictedRows", "100", "cache_write:250", "", 0, false},
    /* files 1-2 from their journal (4), then files 3-10 read again (20); never file 3 twice */
    {"JournalWrittenGenerationNotCommitted", "2000", "journal_written:3", "", 24, false},
};

class CacheFaults : public oxrun::LoaderRun, public ::testing::WithParamInterface<kill_moment> {
protected:
    void SetUp() override
    {
        oxrun::LoaderRun::SetUp();
        env_changes_["QOB_LOADER_DIR"] = dir_;
        env_changes_["QOB_LOADER_CACHE_MAXTIME"] = "3600";
        env_changes_["QOB_LOADER_CACHE_SIZE"] = GetParam().cache_size;
    }

    /* File f: its own keys, and (shared) the key every file carries with traffic 2 * f. */
    void write_files(bool shared)
    {
        for (int f = 1; f <= FILES; f++) {
            std::vector<oxrun::lif_pairs> recs;
            for (int i = 0; i < ROWS_PER_FILE; i++)
                recs.push_back(cell_record("f" + std::to_string(f) + "k" + std::to_string(i), T0));
            if (shared)
                recs.push_back(cell_record("shared", T0, {{"TCH_TRAFFIC", std::to_string(f)}}));
            write_input(name_of(f), lif_text("CELLSTATS", recs));
        }
    }

    static std::string name_of(int f)
    {
        char name[16];
        snprintf(name, sizeof name, "f%02d.lif", f);
        return name;
    }

    /* Runs a loader that kills itself at crash; its exit status. */
    int run_until_crash(const std::string &crash)
    {
        env_changes_["OX_TEST_KILL_AT"] = crash;
        pid_t pid = start();
        int status = wait_exit(pid, 60000);
        env_changes_.erase("OX_TEST_KILL_AT");
        return status;
    }

    /*
     * A clean loader until every file is in good/, then the orderly stop. A last
     * file of its own ("zz.lif") shows that the loader has reached its main loop.
     */
    void run_to_the_end()
    {
        write_input("zz.lif", lif_text("CELLSTATS", {cell_record("marker", T0)}));
        pid_t pid = start();
        EXPECT_TRUE(oxrun::eventually(
            [&] { return files_in(in_dir() + "/good").size() == static_cast<size_t>(FILES) + 1; },
            60000))
            << log();
        EXPECT_EQ(stop(pid), 0) << log();
    }

    std::vector<std::string> good_files() const
    {
        std::vector<std::string> names;
        for (int f = 1; f <= FILES; f++)
            names.push_back(name_of(f));
        names.push_back("zz.lif");
        return names;
    }
};

TEST_P(CacheFaults, EveryRowIsLoadedOnceAndEveryFileEndsInGood)
{
    const kill_moment &m = GetParam();
    write_files(m.shared_traffic != 0);

    if (*m.first_run_crash) {
        ASSERT_EQ(run_until_crash(m.first_run_crash), 128 + SIGKILL) << log();
    } else {
        pid_t pid = start();
        ASSERT_TRUE(log_reaches("FILE_PROCESSING_SUCCESSFULLY_6", FILES, 60000)) << log();
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        ASSERT_EQ(wait_exit(pid), 128 + SIGKILL);
        EXPECT_EQ(files_in(in_dir() + "/good").size(), static_cast<size_t>(FILES))
            << "in good/ before the kill";
    }
    if (m.restart_without_cache)
        env_changes_.erase("QOB_LOADER_CACHE_SIZE");
    if (*m.restart_crash) {
        ASSERT_EQ(run_until_crash(m.restart_crash), 128 + SIGKILL) << log();
    }
    run_to_the_end();

    int keys = FILES * ROWS_PER_FILE;
    EXPECT_EQ(db().value("SELECT count(*) || ' ' || count(DISTINCT cell_key) || ' ' || "
                         "sum(traffic)::float8 FROM cell_traffic WHERE cell_key LIKE 'f%'"),
              std::to_string(keys) + " " + std::to_string(keys) + " " + std::to_string(3 * keys))
        << log();
    if (m.shared_traffic) {
        EXPECT_EQ(db().rows("SELECT traffic::float8 FROM cell_traffic WHERE cell_key = 'shared'"),
                  (std::vector<std::string>{std::to_string(m.shared_traffic)}))
            << log();
    }
    EXPECT_EQ(files_in(in_dir() + "/good"), good_files()) << log();
    EXPECT_TRUE(files_in(in_dir() + "/bad").empty());
    EXPECT_EQ(journal_files(dir_ + "/loader_cache"), std::vector<std::string>{}) << "the clean stop leaves no journal";
}

INSTANTIATE_TEST_SUITE_P(KillMoments, CacheFaults, ::testing::ValuesIn(MOMENTS),
                         [](const ::testing::TestParamInfo<kill_moment> &info) {
                             return std::string(info.param.name);
                         });

class CacheNotes : public oxrun::LoaderRun {
protected:
    void SetUp() override
    {
        oxrun::LoaderRun::SetUp();
        if (HasFatalFailure())
            return;
        env_changes_["QOB_LOADER_DIR"] = dir_;
        env_changes_["QOB_LOADER_CACHE_MAXTIME"] = "3600";
        env_changes_["QOB_LOADER_CACHE_SIZE"] = "500";
        naming.reset(new ns_naming_service);
        bridge.reset(new ns_bridge_double(*naming));
        ASSERT_TRUE(bridge->command("topics Event ldevents"));
        ASSERT_EQ(db().exec("UPDATE lc_datasource SET event_channel_name = 'ldevents' "
                            "WHERE datasource_id = 100; "
                            "DELETE FROM lc_event_keys WHERE ruleset_id = 100; "
                            "INSERT INTO lc_event_keys VALUES "
                            "(100, 'cellstats', 'CELL_NAME', 'cell_loaded', 'CELL', 'perf')"),
                  "");
    }
    void TearDown() override
    {
        oxrun::LoaderRun::TearDown();   /* the loader goes before the bridge */
        bridge.reset();
        naming.reset();
    }
    /* The key values of the published data-loaded events, in publishing order. */
    std::vector<std::string> published() const
    {
        std::vector<std::string> keys;
        for (const std::string &line : bridge->records()) {
            ns_json call = ns_json::parse(line);
            if (call["op"].text == "publishToTopic" && call["data"].size() > 1)
                keys.push_back(call["data"][1]["value"].text);
        }
        return keys;
    }
    std::vector<std::string> orb() const { return {"-ORBInitRef", naming->init_ref()}; }

    std::unique_ptr<ns_naming_service> naming;
    std::unique_ptr<ns_bridge_double> bridge;
};

TEST_F(CacheNotes, EventsOfRowsLeftInTheJournalGoOutOnceAfterTheRestartLoadedThem)
{
    write_input("a.lif", lif_text("CELLSTATS", {cell_record("c1", T0), cell_record("c2", T0)}));
    pid_t pid = start(orb());
    ASSERT_TRUE(log_reaches("FILE_PROCESSING_SUCCESSFULLY_6", 1)) << log();
    ASSERT_EQ(kill(pid, SIGUSR2), 0);
    wait_exit(pid);
    EXPECT_EQ(db().value("SELECT count(*) FROM cell_traffic"), "0");
    EXPECT_TRUE(published().empty()) << "no event describes rows that are not in the table\n" << log();
    EXPECT_EQ(journal_files(dir_ + "/loader_cache").size(), 2u) << "the journal and its notifications";

    size_t before = log().size();
    pid = start(orb());
    EXPECT_TRUE(oxrun::eventually([&] { return published().size() == 2; })) << log();
    /* A file of its own shows the loader in its main loop before the stop. */
    write_input("b.lif", lif_text("CELLSTATS", {cell_record("c3", T0)}));
    EXPECT_TRUE(oxrun::eventually([&] { return file_exists(in_dir() + "/good/b.lif"); })) << log();
    EXPECT_EQ(stop(pid), 0) << log();
    std::vector<std::string> keys = published();
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"c1", "c2", "c3"})) << "each once\n" << log();
    EXPECT_EQ(db().value("SELECT count(*) FROM cell_traffic"), "3");
    std::string restart = log().substr(before);
    size_t loaded = restart.find("PDO_LOAD_SUCCESS_PDO_FILE: ");
    ASSERT_NE(loaded, std::string::npos) << restart;
    EXPECT_LT(loaded, restart.find("MAP_MSG_EVENT_SENT_2: 1 event(s)")) << restart;
    EXPECT_TRUE(journal_files(dir_ + "/loader_cache").empty());
}

/*
 * One loader of a datasource owns its record cache's journal: a second loader
 * with the cache does not start, one without it leaves the journal alone, so
 * the rows waiting in the first loader's cache reach the table once, when
 * that loader writes them.
 */
class CacheOwner : public oxrun::LoaderRun {
protected:
    void SetUp() override
    {
        oxrun::LoaderRun::SetUp();
        env_changes_["QOB_LOADER_DIR"] = dir_;
        env_changes_["QOB_LOADER_CACHE_MAXTIME"] = "3600";
        env_changes_["QOB_LOADER_CACHE_SIZE"] = "2000";
    }
};

TEST_F(CacheOwner, ASecondLoaderOfTheDatasourceLeavesTheFirstsJournalAlone)
{
    std::vector<oxrun::lif_pairs> recs;
    for (int i = 0; i < ROWS_PER_FILE; i++)
        recs.push_back(cell_record("k" + std::to_string(i), T0));
    write_input("a.lif", lif_text("CELLSTATS", recs));
    pid_t first = start();
    ASSERT_TRUE(log_reaches("FILE_PROCESSING_SUCCESSFULLY_6", 1)) << log();
    EXPECT_EQ(db().value("SELECT count(*) FROM cell_traffic"), "0") << "the rows wait in the cache";

    pid_t second = start();
    EXPECT_NE(wait_exit(second, 60000), 0) << log();
    EXPECT_TRUE(log_reaches("MAP_CACHE_JOURNAL_HELD", 1)) << log();

    env_changes_.erase("QOB_LOADER_CACHE_SIZE");
    pid_t third = start();
    EXPECT_TRUE(log_reaches("MAP_CACHE_JOURNAL_LEFT", 1)) << log();
    EXPECT_EQ(stop(third), 0) << log();
    EXPECT_EQ(db().value("SELECT count(*) FROM cell_traffic"), "0") << log();

    /* the first loader's orderly stop writes its cached rows: each once */
    EXPECT_EQ(stop(first), 0) << log();
    EXPECT_EQ(db().value("SELECT count(*) || ' ' || count(DISTINCT cell_key) FROM cell_traffic"),
              std::to_string(ROWS_PER_FILE) + " " + std::to_string(ROWS_PER_FILE))
        << log();
}

}  // namespace