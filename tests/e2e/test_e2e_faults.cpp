/*
 * The loader's promise under faults of its environment: a loader killed at a
 * pinned moment of its load transaction, the database server restarted or
 * stopped in the middle of a pass, the data-file directory full or read-only.
 * After the fault and, where it kills the loader, a plain restart, every row
 * of every input file is in its table exactly once (every key once, the
 * addvalue sums exact), every file is in good/, and no failed-file row or
 * leftover data file remains. The loaders run against a private cluster of
 * the test, so that stopping the server touches no other tes
 */
#include "loader_run.h"

#include <sys/mount.h>
#include <utime.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

namespace {

using oxrun::cell_record;
using oxrun::count_of;
using oxrun::eventually;
using oxrun::file_exists;
using oxrun::files_in;
using oxrun::lif_text;
using oxrun::list_dir;

const long T0 = 1700000000;

class FaultRun : public oxrun::LoaderRun {
protected:
    void SetUp() override
    {
        oxrun::LoaderRun::SetUp();
        if (HasFatalFailure())
            return;
        cluster_ = std::make_unique<oxpg::PrivateCluster>();
        ASSERT_TRUE(cluster_->ok()) << cluster_->error();
        private_db_.name_ = db().name();
        private_db_.ext_dat_dir_ = dir_ + "/ext";
        ASSERT_EQ(mkdir(private_db_.ext_dat_dir_.c_str(), 0755), 0);
        ASSERT_EQ(cluster_->create_kit_database(private_db_.name_), "");
        db_ = &private_db_;
        ASSERT_EQ(db().exec("UPDATE ox_compat.directories SET directory_path = '" +
                            private_db_.ext_dat_dir_ + "' WHERE directory_name = 'EXT_DAT_DIR'"),
                  "");
        ASSERT_EQ(db().exec(oxrun::read_file(source_dir() + "/db/sample/demo_datasource.sql")), "");
        set_error_action("1,1");
        ASSERT_EQ(db().exec("CREATE TABLE lc_loadmap_kept AS SELECT * FROM lc_loadmap "
                            "WHERE lower(tabname) = 'cell_traffic'; "
                            "DELETE FROM lc_loadmap WHERE lower(tabname) = 'cell_traffic'"),
                  "");
        ASSERT_EQ(db().exec("INSERT INTO lc_loadmap SELECT * FROM lc_loadmap_kept"), "");
        hold_dir_ = dir_ + "/hold";
        ASSERT_EQ(mkdir(hold_dir_.c_str(), 0755), 0);
    }

    void TearDown() override
    {
        oxrun::LoaderRun::TearDown(); /* the loaders first: they hold the mounts */
        while (!mounts_.empty()) {
            umount2(mounts_.back().c_str(), MNT_DETACH);
            mounts_.pop_back();
        }
        cluster_.reset();
    }

    /*
     * Starts from nothing: empty tables and directories, a fresh log and two
     * input files; with b_fails, b.lif is taken first and fails for a value of
     * its own (c4's LOAD is out of range under REJECT ROW).
     */
    void fresh_case(bool b_fails)
    {
        ASSERT_EQ(db().exec("TRUNCATE cell_traffic, da_failed_loading_files, qob_load_ledger"), "");
        std::string in = "'" + in_dir() + "'";
        system(("rm -f " + in + "/*.lif " + in + "/INUSE.* " + in + "/good/* " + in + "/bad/* '" +
                hold_dir_ + "'/* '" + private_db_.ext_dat_dir_ + "'/*")
                   .c_str());
        unlink(log_path().c_str());
        env_changes_.clear();
        write_input("a.lif", lif_text("CELLSTATS", {cell_record("c1", T0), cell_record("c2", T0)}));
        write_input("b.lif", lif_text("CELLSTATS",
                                      {cell_record("c3", T0),
                                       cell_record("c4", T0, {{"LOAD", b_fails ? "150" : "50"}})}));
        struct utimbuf older = {time(nullptr) - 60, time(nullptr) - 60};
        if (b_fails) {
            ASSERT_EQ(utime((in_dir() + "/b.lif").c_str(), &older), 0);
        }
    }

    /* A loader started before the input files arrive, so that a fault can come between. */
    void start_idle()
    {
        for (const char *name : {"a.lif", "b.lif"})
            ASSERT_EQ(rename((in_dir() + "/" + name).c_str(), (dir_ + "/" + name).c_str()), 0);
        live_ = start();
        ASSERT_TRUE(log_reaches("MAP_MSG_INIT_ARG_3", 1)) << log();
    }
    void show_inputs()
    {
        for (const char *name : {"a.lif", "b.lif"})
            ASSERT_EQ(rename((dir_ + "/" + name).c_str(), (in_dir() + "/" + name).c_str()), 0);
    }

    void hold_at(const char *moment)
    {
        env_changes_["OX_TEST_HOLD_AT"] = moment;
        env_changes_["OX_TEST_HOLD_DIR"] = hold_dir_;
    }
    bool wait_held() { return eventually([&] { return file_exists(hold_dir_ + "/held"); }); }
    void release_hold() { ASSERT_EQ(system(("touch '" + hold_dir_ + "/go'").c_str()), 0); }
    bool wait_failing()
    {
        return log_reaches("MAP_MSG_ENVIRONMENT_FAILING", 1, 60000);
    }

    /* Fills a small tmpfs over the data-file directory to its last byte. */
    void mount_full()
    {
        const std::string &ext = private_db_.ext_dat_dir_;
        ASSERT_EQ(mount("tmpfs", ext.c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0)
            << "mounting a tmpfs needs root: " << strerror(errno);
        mounts_.push_back(ext);
        system(("dd if=/dev/zero of='" + ext + "/filler' bs=4k 2>/dev/null").c_str());
        ASSERT_TRUE(file_exists(ext + "/filler"));
    }
    void mount_read_only()
    {
        const std::string &ext = private_db_.ext_dat_dir_;
        ASSERT_EQ(mount(ext.c_str(), ext.c_str(), nullptr, MS_BIND, nullptr), 0)
            << "a bind mount needs root: " << strerror(errno);
        mounts_.push_back(ext);
        ASSERT_EQ(mount(nullptr, ext.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
                  0)
            << strerror(errno);
    }
    void unmount_last()
    {
        ASSERT_FALSE(mounts_.empty());
        ASSERT_EQ(umount2(mounts_.back().c_str(), MNT_DETACH), 0) << strerror(errno);
        mounts_.pop_back();
    }

    std::vector<std::string> key_sums() const
    {
        return db().rows("SELECT cell_key, count(*), sum(traffic)::float8, sum(drops) "
                         "FROM cell_traffic GROUP BY cell_key ORDER BY cell_key");
    }

    std::unique_ptr<oxpg::PrivateCluster> cluster_;
    oxpg::Database private_db_;
    std::string hold_dir_;
    std::vector<std::string> mounts_;
    pid_t live_ = 0; /* the loader a fault started and left running */
};

TEST_F(FaultRun, EveryRowOnceAndEveryFileInGoodWhateverFailsAndWhenever)
{
    struct fault_case {
        const char *name;
        /* Runs the fault on a fresh case; the files must then finish in one loader. */
        std::function<void()> fault;
        const char *log_key; /* a line the fault must leave, once */
        bool b_fails = false; /* b.lif fails for its own content */
    };
    auto kill_at = [this](const char *moment) {
        return [this, moment] {
            env_changes_["OX_TEST_KILL_AT"] = moment;
            pid_t pid = start();
            EXPECT_EQ(wait_exit(pid, 60000), 128 + SIGKILL) << log();
            env_changes_.erase("OX_TEST_KILL_AT");
        };
    };
    const fault_case cases[] = {
        {"killed before the load", kill_at("before_load"), "PDO_DEAD_FILE_REMOVED"},
        {"killed after the commit, before the disposal", kill_at("after_commit"),
         "MAP_MSG_FILE_ALREADY_LOADED"},
        {"killed after the commit of a failed file, before the disposal", kill_at("after_commit"),
         "MAP_MSG_FILE_ALREADY_LOADED", true},
        {"server restarted before the commit",
         [this] {
             hold_at("before_commit");
             live_ = start();
             ASSERT_TRUE(wait_held()) << log();
             ASSERT_EQ(cluster_->restart(), 0);
             release_hold();
         },
         "MAP_MSG_ENVIRONMENT_RECOVERED"},
        {"server stopped in the middle of the pass",
         [this] {
             hold_at("before_load");
             live_ = start();
             ASSERT_TRUE(wait_held()) << log();
             cluster_->stop();
             release_hold();
             ASSERT_TRUE(wait_failing()) << log();
             ASSERT_EQ(cluster_->start_again(), 0);
         },
         "MAP_MSG_ENVIRONMENT_RECOVERED"},
        {"data-file directory full",
         [this] {
             start_idle();
             mount_full();
             show_inputs();
             ASSERT_TRUE(wait_failing()) << log();
             unlink((private_db_.ext_dat_dir_ + "/filler").c_str());
         },
         "MAP_MSG_ENVIRONMENT_RECOVERED"},
        {"data-file directory read-only from the start",
         [this] {
             mount_read_only();
             live_ = start();
             ASSERT_TRUE(wait_failing()) << log();
             unmount_last();
         },
         "MAP_MSG_ENVIRONMENT_RECOVERED"},
        {"data-file directory read-only",
         [this] {
             start_idle();
             mount_read_only();
             show_inputs();
             ASSERT_TRUE(wait_failing()) << log();
             unmount_last();
         },
         "MAP_MSG_ENVIRONMENT_RECOVERED"},
        {"server stopped under a commit that moves the record cache's journal",
         [this] {
             env_changes_["QOB_LOADER_DIR"] = dir_;
             env_changes_["QOB_LOADER_CACHE_SIZE"] = "100";
             env_changes_["QOB_LOADER_CACHE_MAXTIME"] = "3600";
             hold_at("before_commit");
             pid_t first = start();
             ASSERT_TRUE(wait_held()) << log();
             cluster_->stop();
             release_hold();
             /* whether that commit landed cannot be told: the loader stops */
             EXPECT_NE(wait_exit(first, 60000), -1) << log();
             ASSERT_EQ(cluster_->start_again(), 0);
             env_changes_.erase("OX_TEST_HOLD_AT");
         },
         "MAP_MSG_COMMIT_UNSETTLED"},
        {"the server refuses the ledger row",
         [this] {
             ASSERT_EQ(db().exec("CREATE FUNCTION refuse_ledger() RETURNS trigger LANGUAGE plpgsql AS "
                                 "$$ BEGIN RAISE EXCEPTION 'no room left'; END $$; "
                                 "CREATE TRIGGER refuse_ledger BEFORE INSERT ON qob_load_ledger "
                                 "FOR EACH ROW EXECUTE FUNCTION refuse_ledger()"),
                       "");
             live_ = start();
             ASSERT_TRUE(wait_failing()) << log();
             ASSERT_EQ(db().exec("DROP TRIGGER refuse_ledger ON qob_load_ledger; "
                                 "DROP FUNCTION refuse_ledger()"),
                       "");
         },
         "MAP_MSG_ENVIRONMENT_RECOVERED"},
    };
    const std::vector<std::string> once = {"c1|1|3|3", "c2|1|3|3", "c3|1|3|3",
                                           "c4|1|3|3"};
    const std::vector<std::string> both = {"a.lif", "b.lif"}, a_only = {"a.lif"},
                                   b_only = {"b.lif"}, none;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_case(c.b_fails);
        if (HasFatalFailure())
            return;
        live_ = 0;
        c.fault();
        if (HasFatalFailure())
            return;
        pid_t pid = live_ ? live_ : start();
        EXPECT_TRUE(eventually(
            [&] {
                return files_in(in_dir() + "/good").size() + files_in(in_dir() + "/bad").size() ==
                       2;
            },
            90000))
            << log();
        EXPECT_EQ(stop(pid), 0) << log();
        while (!mounts_.empty())
            unmount_last();

        std::vector<std::string> keys = once;
        if (c.b_fails)
            keys.pop_back(); /* c4's row was refused */
        EXPECT_EQ(key_sums(), keys) << log();
        EXPECT_EQ(files_in(in_dir() + "/good"), c.b_fails ? a_only : both);
        EXPECT_EQ(files_in(in_dir() + "/bad"), c.b_fails ? b_only : none) << log();
        EXPECT_TRUE(files_in(in_dir()).empty());
        EXPECT_TRUE(files_in(private_db_.ext_dat_dir_).empty()) << "data files left behind";
        std::vector<std::string> failed = failed_rows();
        EXPECT_EQ(failed.size(), c.b_fails ? 1u : 0u);
        if (c.b_fails && failed.size() == 1) {
            EXPECT_NE(failed[0].find("|b.lif|t|"), std::string::npos) << failed[0];
        }
        EXPECT_EQ(db().value("SELECT count(*) FROM qob_load_ledger"), "2");
        EXPECT_EQ(count_of(log(), std::string(c.log_key) + ": "), 1u) << log();
        EXPECT_EQ(count_of(log(), "PDO_LOAD_PDO_FILE_FAILED: "), 0u) << "no line says a file stays";
        EXPECT_EQ(count_of(log(), "MAP_MSG_ENVIRONMENT_FAILING: "),
                  count_of(log(), "MAP_MSG_ENVIRONMENT_RECOVERED: "))
            << "one line on entering the failing state, one on leaving it";
    }
}

}  // namespace

namespace {

/* A load the server refuses as a whole leaves nothing of the file, and its failed-file row says so. */
TEST_F(FaultRun, AFileWhoseLoadIsRefusedClaimsNoRows)
{
    const oxrun::lif_pairs too_high = {{"LOAD", "150"}};
    struct refused_case {
        const char *name;
        const char *action; /* REJECT FILE ends at once; REJECT ROW at the end of the file */
        const char *audit;
    } const cases[] = {
        {"the failure exit", "0,0", "FILE_PROCESSING_FAILED_5: File x.lif failed: 0 records"},
        {"the end of the file", "1,1", "FILE_PROCESSING_FAILED_7: File x.lif failed: 0 records"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_case(false);
        ASSERT_EQ(system(("rm -f '" + in_dir() + "'/*.lif").c_str()), 0);
        set_error_action(c.action);
        ASSERT_EQ(db().exec("DELETE FROM lc_loadmap WHERE lower(tabname) = 'cell_traffic'; "
                            "INSERT INTO lc_loadmap SELECT * FROM lc_loadmap_kept"),
                  "");
        pid_t pid = start();
        ASSERT_TRUE(log_reaches("MAP_MSG_INIT_ARG_3", 1)) << log();
        /* the procedure now refuses the table: it left the load map */
        ASSERT_EQ(db().exec("DELETE FROM lc_loadmap WHERE lower(tabname) = 'cell_traffic'"), "");
        write_input("x.lif",
                    lif_text("CELLSTATS", {cell_record("c1", T0), cell_record("c2", T0, too_high)}));
        EXPECT_TRUE(eventually([&] { return files_in(in_dir() + "/bad").size() == 1; })) << log();
        EXPECT_EQ(stop(pid), 0) << log();
        EXPECT_EQ(db().value("SELECT count(*) FROM cell_traffic"), "0");
        EXPECT_EQ(failed_rows(), (std::vector<std::string>{"31|x.lif|f|File Failed"})) << log();
        EXPECT_EQ(count_of(log(), c.audit), 1u) << log();
        EXPECT_TRUE(files_in(private_db_.ext_dat_dir_).empty());
    }
}

} // namespace

namespace {

/*
 * A key one character longer than its column is a refused row, never stored
 * cut: cut, it would become the key of the other row and merge with it.
 */
TEST_F(FaultRun, AValueOneCharacterTooLongIsRefusedNotCut)
{
    fresh_case(false);
    ASSERT_EQ(system(("rm -f '" + in_dir() + "'/*.lif").c_str()), 0);
    const std::string fits(64, 'k'), too_long = fits + "x";
    write_input("x.lif", lif_text("CELLSTATS", {cell_record(fits, T0), cell_record(too_long, T0)}));
    load_files(1);
    EXPECT_EQ(key_sums(), (std::vector<std::string>{fits + "|1|3|3"})) << log();
    EXPECT_EQ(files_in(in_dir() + "/bad"), (std::vector<std::string>{"x.lif"})) << log();
    EXPECT_EQ(failed_rows(), (std::vector<std::string>{"31|x.lif|t|File Failed"})) << log();
    /* The refused line is kept with an error naming the table, the column and its limit. */
    std::string error = db().value("SELECT string_agg(error, ';') FROM qob_load.rejects");
    for (const char *part : {"cell_traffic", "cell_key", "64"})
        EXPECT_NE(error.find(part), std::string::npos) << part << " in: " << error;
}

} // namespace
