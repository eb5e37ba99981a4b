/*
 * The loader context against the real server: start-up to an idle context
 * and its orderly stop, every start-up step failing in turn (the sanitizer
 * tree checks that nothing leaks or is freed twice), the settings read at
 * start (work area, reparent time, time zone, naming reference), input
 * pick-up, reload in place and a failed reload followed by the stop-request
 * teardown.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "eh_table.h"
#include "isi.h"
#include "lc_context.h"
#include "lc_test_support.h"
#include "map_context.h"
#include "map_init_faults.h"
#include "pdo.h"
#include "pg_test.h"

namespace {

/* Environment variables of one test, restored when it ends. */
class EnvGuard {
public:
    // Each variable's first change records its earlier value; a null value unsets the variable
    // instead of setting it to an empty string.
    void set(const std::string &name, const char *value)
    {
        // Only the first call for a name records anything. If QOB_SORT_AREA_SIZE is cleared, set
        // to 1000 and cleared again, the destructor still goes back to what it was before the
        // first call.
        if (!saved_.count(name)) {
            const char *old = std::getenv(name.c_str());
            // The flag keeps "was not set" apart from "was set to an empty string", which the text
            // alone could not tell.
            saved_[name] = old ? std::make_pair(true, std::string(old)) : std::make_pair(false, std::string());
        }
        if (value)
            setenv(name.c_str(), value, 1);
        else
            unsetenv(name.c_str());
    }
    ~EnvGuard()
    {
        for (const auto &kv : saved_) {
            if (kv.second.first)
                setenv(kv.first.c_str(), kv.second.second.c_str(), 1);
            else
                unsetenv(kv.first.c_str());
        }
        // TZ may be among the variables put back, and the C library keeps its own copy of the zone
        // until tzset() reads the variable again.
        tzset();
    }

private:
    // Name to (was it set, old text); the text has a meaning only when the flag is true.
    std::map<std::string, std::pair<bool, std::string>> saved_;
};

// Unset before each test and again before each row of the settings test, so neither the caller's
// environment nor an earlier row decides what a start reads.
const char *const SETTINGS[] = {"QOB_ORA_WORK_AREA_POLICY", "QOB_SORT_AREA_SIZE",
                                "QOB_HASH_AREA_SIZE", "QOB_LOADER_REPARENT_TIME",
                                "QOB_LOADER_CACHE_SIZE", "QOB_ALARM_CONTINUE_ONERROR"};

// Fixture that runs the loader context inside the test process, with its own temporary directory
// and the sample datasource 100 ("DEMO"). Tests change the configuration, the environment or nv_
// first and then call start(), which reads them through args(). env_ is a member, so the
// environment is put back only after TearDown() has run.
class MapContext : public oxpg::PgTest {
protected:
    void SetUp() override
    {
        oxpg::PgTest::SetUp();
        // A fatal assertion in the base SetUp() returns from that function only, so without this
        // check the set-up would go on without a usable database.
        if (HasFatalFailure())
            return;
        oxt::log_capture::path();
        // mkdtemp() writes the final name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/ox_ctx.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The parent comes first in the list because mkdir() does not create missing parents.
        for (const char *sub : {"/in", "/in/good", "/in/bad"})
            ASSERT_EQ(mkdir((dir_ + sub).c_str(), 0755), 0);
        pid_path_ = dir_ + "/qob_loader.pid";
        std::string sample = lct::read_file(lct::source_dir() + "/db/sample/demo_datasource.sql");
        ASSERT_FALSE(sample.empty());
        ASSERT_EQ(db().exec(sample), "");
        configure("UPDATE lc_loader_config SET dir_path = '" + dir_ + "/in/', timezone = 'UTC' "
                  "WHERE datasource_id = 100");
        for (const char *name : SETTINGS)
            env_.set(name, nullptr);
        account_.user = std::getenv("DB_USERNAME");
        account_.password = std::getenv("DB_PASSWORD");
        account_.oracle_sid = std::getenv("ORACLE_SID");
        set_datasource("DEMO");
        // Taken as the last step, so logged() does not show what the set-up itself wrote.
        mark_ = oxt::log_capture::size();
    }

    void TearDown() override
    {
        // The fault step is a global: left set by a test that ended early, it would make the next
        // test's start fail.
        map_init_fault_step = MAP_STEP_NONE;
        // Undone latest first, so a change that builds on an earlier one is gone before the
        // earlier one is reverted.
        for (auto it = reverts_.rbegin(); it != reverts_.rend(); ++it)
            EXPECT_EQ(db().exec(*it), "") << *it;
        std::free(nv_.name);
        std::free(nv_.version);
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

  public:
    /* A configuration change for this test; revert runs when it ends. */
    void configure(const std::string &apply, const std::string &revert = "")
    {
        // A failed statement returns here, before the revert is queued, so only changes that took
        // effect are undone. It returns from configure() alone; the calling test goes on.
        ASSERT_EQ(db().exec(apply), "") << apply;
        if (!revert.empty())
            reverts_.push_back(revert);
    }

    void set_datasource(const char *name)
    {
        // nv_ starts zeroed, so the first call frees null pointers, which does nothing. The names
        // come from strdup() because they are released with free(), here and in TearDown().
        std::free(nv_.name);
        std::free(nv_.version);
        nv_ = name_and_version_rec{};
        nv_.name = strdup(name);
        nv_.version = strdup("1");
        nv_.reread_timeout = LC_REREAD_DEFAULT_TIMEOUT;
    }

    // The arguments point into the fixture instead of holding copies, so they are valid only while
    // it lives. An empty naming_ref_ is passed as a null pointer, meaning no reference was given.
    map_init_args args() const
    {
        return {1, const_cast<name_and_version_rec *>(&nv_), naming_ref_.empty() ? nullptr : &naming_ref_,
                &account_, 0, &pid_path_, 0, 1};
    }
    // Null when the start fails. On success the caller owns the handle and has to end it with
    // stop() or map_tidy().
    map_handle *start() { return map_init(nullptr, MAP_INIT_BUILD, args()); }
    int stop(map_handle *h) { return map_tidy(h, pid_path_.c_str(), MAP_TIDY_STOP); }

  public:   /* the failure table's set-up steps reach these */
    // Log text written since mark_. A test moves mark_ forward to look at one step without the
    // messages of the steps before it.
    std::string logged() const { return oxt::log_capture::since(mark_); }
    // map_init() runs in this very process, so the PID expected in the file is the test's own.
    std::string own_line() const { return "Ruleset 100, PID " + std::to_string(getpid()); }
    bool pid_line_present() const
    {
        return lct::read_file(pid_path_).find(own_line()) != std::string::npos;
    }

    std::string dir_, pid_path_, naming_ref_;
    db_account account_;
    name_and_version_rec nv_{};
    EnvGuard env_;
    size_t mark_ = 0;
    std::vector<std::string> reverts_;
};

// Follows one context through its life: start, idle, one file taken, the file tidied, stop. The
// refused calls in between have to leave it usable for the next step.
TEST_F(MapContext, StartsIdleTakesAFileAndStopsInOrder)
{
    map_handle *h = start();
    ASSERT_NE(h, nullptr) << logged();
    ld_comm *ctx = h->ctx;
    EXPECT_NE(ctx->conn, nullptr);
    // Both members hold the same handle. That is also why clearing only conn further down does not
    // lose the connection.
    EXPECT_EQ(ctx->conn, ctx->conn2);
    ASSERT_NE(ctx->ds, nullptr);
    EXPECT_EQ(ctx->ds->datasource_id, 100);
    EXPECT_EQ(ctx->datasource_id, 100);
    EXPECT_NE(ctx->pdo, nullptr) << logged();
    EXPECT_NE(ctx->nc, nullptr);
    EXPECT_EQ(gbl_ld_comm, ctx);
    EXPECT_EQ(h->run->state, MAP_STATE_IDLE);
    EXPECT_EQ(h->run->start_time, -1);
    EXPECT_EQ(h->run->alarm_info.previous_seq, -1);
    EXPECT_STREQ(ctx->db_user, account_.user.c_str());
    EXPECT_TRUE(pid_line_present());
    EXPECT_NE(logged().find("MAP_MSG_INIT_ARG_3: "), std::string::npos) << logged();
    // The start logs its arguments, and the password must not be among them.
    EXPECT_EQ(logged().find(account_.password), std::string::npos);
    /* the work-area statements are accepted by the server as the no-ops they are there */
    EXPECT_EQ(logged().find("GEN_MSG_QUERY_EXEC_ERROR"), std::string::npos) << logged();

    EXPECT_EQ(map_get_input(h, ""), -1);   /* no file yet */
    std::ofstream(dir_ + "/in/a.lif") << "#%kuv 1.0\n";
    ASSERT_EQ(map_get_input(h, ""), 1) << logged();
    EXPECT_STREQ(h->run->input_file, "a.lif");
    EXPECT_EQ(h->run->state, MAP_STATE_RECORD);
    EXPECT_EQ(h->run->file_ok, 1);

    /* No connection: no file is taken, its rows could not be loaded. */
    char *open_file = h->run->input_file;
    // The name is set aside so that the call finds no input in hand, and put back afterwards so
    // that the teardown still deals with a.lif.
    h->run->input_file = nullptr;
    zefdb_handle *conn = ctx->conn;
    ctx->conn = nullptr;
    EXPECT_EQ(map_get_input(h, ""), -1);
    ctx->conn = conn;
    h->run->input_file = open_file;

    EXPECT_EQ(map_tidy(h, pid_path_.c_str(), 5), -1);   /* an unknown mode touches nothing */
    EXPECT_TRUE(pid_line_present());
    // This mode ends the work on the current file only; the handle stays valid and still needs the
    // stop below.
    EXPECT_EQ(map_tidy(h, pid_path_.c_str(), MAP_TIDY_FILE), 1);
    EXPECT_EQ(h->run->state, MAP_STATE_TIDIED);

    EXPECT_EQ(stop(h), 1) << logged();
    EXPECT_FALSE(pid_line_present());
    EXPECT_EQ(gbl_ld_comm, nullptr);
    EXPECT_EQ(map_tidy(nullptr, pid_path_.c_str(), MAP_TIDY_STOP), -1);
    /* the file taken but not processed is not counted as good */
    EXPECT_EQ(access((dir_ + "/in/bad/a.lif").c_str(), F_OK), 0);
    // Together with the check above this shows a move: the file is in the bad directory and
    // nothing is left under its in-use name.
    EXPECT_NE(access((dir_ + "/in/INUSE.a.lif").c_str(), F_OK), 0);
}

// Each row makes one start fail, either by an injected fault or by a real cause, and expects a
// null handle, the row's message key in the log, no PID line and no global context. The cause is
// then undone for the next row. The successful start at the end shows that the failures left
// nothing behind that blocks a later one.
TEST_F(MapContext, EachStartUpStepFailingReleasesWhatWasBuilt)
{
    struct row {
        const char *name;
        int fault;                              /* injected after the step ran, or none */
        std::function<void(MapContext *)> set;  /* a real cause, or none */
        const char *key;
    };
    const row rows[] = {
        {"run state", MAP_STEP_RUN_STATE, nullptr, "UTIL_MSG_OUT_OF_MEMORY"},
        {"database layer", MAP_STEP_DB, nullptr, "MAP_MSG_INIT_ERR"},
        {"account copy", MAP_STEP_ACCOUNT, nullptr, "UTIL_MSG_OUT_OF_MEMORY"},
        {"manual work area without a sort size", 0,
         [](MapContext *t) { t->env_.set("QOB_ORA_WORK_AREA_POLICY", "MANUAL"); },
         "MAP_SORT_AREA_SIZE_ENV_VAR_1"},
        {"unknown datasource", 0, [](MapContext *t) { t->set_datasource("NOPE"); },
         "MAP_MSG_INIT_ERR"},
        {"configuration", MAP_STEP_CONFIG, nullptr, "MAP_MSG_INIT_ERR"},
        {"data-availability tables", MAP_STEP_DA_TABLES, nullptr, "PDO_MSG_HASHTABLE_CREATE_FAILED"},
        {"event channel named", 0,
         [](MapContext *t) {
             // The sample has no channel name, so the revert goes back to NULL.
             t->configure("UPDATE lc_datasource SET event_channel_name = 'EVT' WHERE datasource_id = 100",
                          "UPDATE lc_datasource SET event_channel_name = NULL WHERE datasource_id = 100");
         },
         "MAP_MSG_EVENT_NOT_INIT"},
        {"time zone that is a path", 0,
         [](MapContext *t) {
             t->configure("UPDATE lc_loader_config SET timezone = '/etc/passwd' WHERE datasource_id = 100",
                          "UPDATE lc_loader_config SET timezone = 'UTC' WHERE datasource_id = 100");
         },
         "MAP_TIMEZONE_INVALID"},
        {"naming reference with white space", 0,
         [](MapContext *t) { t->naming_ref_ = "-ORBInitRef NameService=corbaloc::h:1/NameService -ORBx y"; },
         "MAP_NAMING_REF_INVALID"},
        {"datasource step", MAP_STEP_DATASOURCE, nullptr, "MAP_MSG_INIT_ERR"},
        {"an NC table whose NC_ID is not among its first two columns", 0,
         [](MapContext *t) {
             // NC_ID is the third column here, after cell_key and cell_type, which is what the row
             // is about. The relation and the load map entry tie the table to ruleset 100 so that
             // the start looks at it. The revert removes both before it drops the table.
             t->configure("CREATE TABLE nc_cell (cell_key varchar(20), cell_type varchar(8), "
                          "nc_id numeric(10), timestamp timestamp(0), endstamp timestamp(0)); "
                          "INSERT INTO lc_relations (source_tabname, nc_tabname, access_key) "
                          "VALUES ('cell_traffic', 'nc_cell', 'cell_key'); "
                          "INSERT INTO lc_loadmap (ruleset_id, blockname, tabname, colname, coltype, "
                          "colorder, expression, colalias, active) VALUES "
                          "(100, 'CELLSTATS', 'nc_cell', 'cell_key', 'RETR', 1, 'CELL_NAME', "
                          "'nc_cell_a', '1')",
                          "DELETE FROM lc_relations WHERE nc_tabname = 'nc_cell'; "
                          "DELETE FROM lc_loadmap WHERE tabname = 'nc_cell'; DROP TABLE nc_cell");
         },
         "NC_MSG_TABLE_FORMAT_ERROR"},
        {"NC context", MAP_STEP_NC, nullptr, "MAP_MSG_INIT_ERR"},
        {"expression engine", MAP_STEP_EXPR, nullptr, "MAP_MSG_INIT_ERR"},
        {"missing input directory", 0,
         [](MapContext *t) { std::system(("rm -rf '" + t->dir_ + "/in'").c_str()); },
         "ISI_MSG_NO_INPUT_DIR"},
        {"input source", MAP_STEP_INPUT, nullptr, "MAP_MSG_INIT_ERR"},
        {"pools", MAP_STEP_POOLS, nullptr, "MAP_COL_POOL_CREATE_FAIL"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Several rows expect the same key, such as MAP_MSG_INIT_ERR, so a message from an earlier
        // row must not satisfy a later one.
        mark_ = oxt::log_capture::size();
        map_init_fault_step = r.fault;
        // A std::function made from nullptr is empty and tests false, so rows with only an
        // injected fault skip this.
        if (r.set)
            r.set(this);
        map_handle *h = start();
        // Switched off straight after the start, so neither the stop below nor the next row's
        // start meets this fault.
        map_init_fault_step = MAP_STEP_NONE;
        if (h != nullptr) {
            ADD_FAILURE() << "the start did not fail:\n" << logged();
            stop(h);
            continue;
        }
        // The colon and blank end the key, so a longer key that merely begins with the same text
        // does not match.
        EXPECT_NE(logged().find(std::string(r.key) + ": "), std::string::npos) << logged();
        EXPECT_FALSE(pid_line_present());
        EXPECT_EQ(gbl_ld_comm, nullptr);
        /* undo the real cause for the next row */
        for (auto it = reverts_.rbegin(); it != reverts_.rend(); ++it)
            EXPECT_EQ(db().exec(*it), "");
        // TearDown() runs whatever is still queued, and a second DROP TABLE nc_cell would fail
        // there.
        reverts_.clear();
        env_.set("QOB_ORA_WORK_AREA_POLICY", nullptr);
        set_datasource("DEMO");
        naming_ref_.clear();
        // Needed only after the row that deletes the input directory; for the others the call
        // fails because the directory exists, and the result is ignored. Only /in is made again,
        // not its good and bad subdirectories.
        mkdir((dir_ + "/in").c_str(), 0755);
    }
    /* and the loader still starts afterwards */
    map_handle *h = start();
    ASSERT_NE(h, nullptr) << logged();
    EXPECT_EQ(stop(h), 1);
}

// Each row sets some environment variables, starts, and compares the log, the reparent time and
// the cache flag. A refused value does not fail the start: 86400 is taken as it is, while 86401,
// -1 and "600x" are logged and leave the time at 0. With a sort size of 1000 and no hash size, the
// hash size becomes 2000.
TEST_F(MapContext, StartUpSettingsAreReadAsWritten)
{
    struct row {
        const char *name;
        std::map<std::string, const char *> env;
        std::vector<std::string> logged;
        int reparent_time;
    };
    const row rows[] = {
        {"nothing set", {}, {"MAP_ORA_WORK_AREA_POLICY_ENV_VAR_1: ", "Work-area policy: AUTO",
                             "MAP_OBJ_REPARENT_ENV_VARIABLE_1: "}, 0},
        {"manual with a sort size only",
         {{"QOB_ORA_WORK_AREA_POLICY", "Manual"}, {"QOB_SORT_AREA_SIZE", "1000"}},
         {"Work-area policy: Manual", "Sort area size: 1000", "MAP_HASH_AREA_SIZE_ENV_VAR_1: ",
          "Hash area size: 2000"}, 0},
        {"any other policy is AUTO", {{"QOB_ORA_WORK_AREA_POLICY", "fast"}},
         {"Work-area policy: AUTO"}, 0},
        {"a whole day of reparenting", {{"QOB_LOADER_REPARENT_TIME", "86400"}},
         {"MAP_OBJ_REPARENT_ENV_VARIABLE_3: "}, 86400},
        {"a second too many", {{"QOB_LOADER_REPARENT_TIME", "86401"}},
         {"MAP_OBJ_REPARENT_ENV_VARIABLE_2: "}, 0},
        {"negative", {{"QOB_LOADER_REPARENT_TIME", "-1"}}, {"MAP_OBJ_REPARENT_ENV_VARIABLE_2: "}, 0},
        {"trailing text", {{"QOB_LOADER_REPARENT_TIME", "600x"}},
         {"MAP_OBJ_REPARENT_ENV_VARIABLE_2: "}, 0},
        {"a cache size builds the cache", {{"QOB_LOADER_CACHE_SIZE", "1000"}},
         {"CACHE_RUNNING_IN_CACHE_MODE_2: "}, 0},
        {"a cache size with trailing text builds none", {{"QOB_LOADER_CACHE_SIZE", "12x"}},
         {"CACHE_INVALID_CACHE_SIZE: ", "CACHE_RUNNING_IN_NOCACHE_MODE: "}, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        for (const char *name : SETTINGS)
            env_.set(name, nullptr);
        for (const auto &kv : r.env)
            env_.set(kv.first, kv.second);
        mark_ = oxt::log_capture::size();
        map_handle *h = start();
        ASSERT_NE(h, nullptr) << logged();
        EXPECT_EQ(h->ctx->reparent_time, r.reparent_time);
        // The expectation is read partly from the row's name: a cache size is set and the name
        // does not contain "none". The "12x" row has the word and so expects 0. Renaming a cache
        // row can therefore change what is checked.
        bool cached = r.env.count("QOB_LOADER_CACHE_SIZE") && std::string(r.name).find("none") == std::string::npos;
        // cache_enabled is a global, so the "12x" row, which follows the one that builds a cache,
        // also shows that the flag does not carry over from one start to the next.
        EXPECT_EQ(cache_enabled, cached ? 1 : 0);
        for (const auto &part : r.logged)
            EXPECT_NE(logged().find(part), std::string::npos) << part << " in\n" << logged();
        EXPECT_EQ(logged().find("GEN_MSG_QUERY_EXEC_ERROR"), std::string::npos) << logged();
        EXPECT_EQ(stop(h), 1);
    }
}

// Accepted zones are checked through the local hour of time 0: Tokyo is nine hours ahead and gives
// 9, Buenos Aires three hours behind and gives 21 of the day before. Etc/GMT+3 gives 21 too,
// because the sign in these names counts hours west. Several refused spellings lead to the real
// Tokyo file, so it is the form of the name that is refused, not a missing zone.
TEST_F(MapContext, TheConfiguredTimeZoneIsTakenOnlyAsAZoneName)
{
    struct row {
        const char *zone;
        bool accepted;
        int hour_at_epoch;   /* local hour of time 0 once accepted */
    } const rows[] = {
        {"Asia/Tokyo", true, 9},
        {"America/Argentina/Buenos_Aires", true, 21},
        {"Etc/GMT+3", true, 21},
        {"UTC", true, 0},
        {":Asia/Tokyo", false, 0},
        {"/usr/share/zoneinfo/Asia/Tokyo", false, 0},
        {"Asia/../Asia/Tokyo", false, 0},
        {"Asia//Tokyo", false, 0},
        {"Asia/ Tokyo", false, 0},
        {"Asia/\tTokyo", false, 0},
    };
    // Records the original TZ for the destructor. The loop uses setenv() directly and an accepted
    // start changes the variable as well, and neither is recorded.
    env_.set("TZ", "UTC");
    for (const row &r : rows) {
        SCOPED_TRACE(r.zone);
        // Back to a known zone for each row: a zone accepted earlier would otherwise still be in
        // force, and the refused rows check that TZ still reads "UTC".
        setenv("TZ", "UTC", 1);
        tzset();
        configure("UPDATE lc_loader_config SET timezone = " + std::string("'") + r.zone +
                  "' WHERE datasource_id = 100");
        mark_ = oxt::log_capture::size();
        map_handle *h = start();
        EXPECT_EQ(h != nullptr, r.accepted) << logged();
        if (h) {
            time_t zero = 0;
            struct tm local;
            // localtime_r() is not required to read TZ again, so a right hour shows that the start
            // made the C library take the zone over, not just that it set the variable.
            localtime_r(&zero, &local);
            EXPECT_EQ(local.tm_hour, r.hour_at_epoch);
            EXPECT_NE(logged().find("MAP_TIMEZONE_1: "), std::string::npos);
            EXPECT_EQ(stop(h), 1);
        } else {
            EXPECT_NE(logged().find("MAP_TIMEZONE_INVALID: "), std::string::npos) << logged();
            // A refused name must be turned down before TZ is touched.
            EXPECT_STREQ(std::getenv("TZ"), "UTC");
        }
    }
    // The rows above queue no revert, since each overwrites the one before; this puts the
    // fixture's value back.
    configure("UPDATE lc_loader_config SET timezone = 'UTC' WHERE datasource_id = 100");
}

// A reload works on the existing handle, and that makes its failure different from a failed first
// start: the null result does not release the handle. The caller still owns it, partly emptied,
// and has to end it with map_tidy().
TEST_F(MapContext, AReloadRebuildsInPlaceAndAFailedOneEndsInTheStopTeardown)
{
    map_handle *h = start();
    ASSERT_NE(h, nullptr) << logged();
    pdo_context *old_pdo = h->ctx->pdo;
    ASSERT_NE(old_pdo, nullptr);
    // Set to something other than idle, so the idle state checked after the reload must come from
    // the reload itself.
    h->run->state = MAP_STATE_EXHAUSTED;

    mark_ = oxt::log_capture::size();
    // The same pointer comes back, so whoever holds the handle can keep using it.
    EXPECT_EQ(map_init(h, MAP_INIT_RELOAD, args()), h) << logged();
    EXPECT_NE(logged().find("MAP_MSG_LC_REINIT_ARG_3: "), std::string::npos) << logged();
    EXPECT_EQ(h->run->state, MAP_STATE_IDLE);
    EXPECT_EQ(h->ctx->ldstat, nullptr);
    EXPECT_NE(h->ctx->conn, nullptr);
    EXPECT_EQ(h->ctx->conn, h->ctx->conn2);
    EXPECT_NE(h->ctx->pdo, nullptr);
    EXPECT_NE(h->ctx->isi, nullptr);
    EXPECT_EQ(gbl_ld_comm, h->ctx);
    EXPECT_TRUE(pid_line_present());
    EXPECT_EQ(map_reinit_alarms_def(h, 100), 1);   /* alarms off: nothing to reload */
    EXPECT_EQ(map_init(h, 2, args()), nullptr);    /* no such type */

    /* The reload fails after the old configuration is gone. */
    configure("UPDATE lc_loader_config SET timezone = 'no zone' WHERE datasource_id = 100",
              "UPDATE lc_loader_config SET timezone = 'UTC' WHERE datasource_id = 100");
    mark_ = oxt::log_capture::size();
    EXPECT_EQ(map_init(h, MAP_INIT_RELOAD, args()), nullptr);
    EXPECT_EQ(h->ctx->nc, nullptr);   /* released before the failed step, never rebuilt */
    EXPECT_EQ(h->ctx->isi, nullptr);
    // The stop has to succeed on a context whose nc and isi are already null.
    EXPECT_EQ(map_tidy(h, pid_path_.c_str(), MAP_TIDY_STOP), 1) << logged();
    EXPECT_FALSE(pid_line_present());
}

// The same fault is judged by the type of start: a first start goes on without pdo and logs that
// no performance data is loaded, while a reload returns null. The handle survives the failed
// reload and is torn down at the end.
TEST_F(MapContext, WithoutBulkOutputTheStartWarnsButAReloadFails)
{
    // Read before the change below, as the revert is built from it.
    std::string dir = db().value("SELECT directory_path FROM ox_compat.directories "
                                 "WHERE directory_name = 'EXT_DAT_DIR'");
    configure("UPDATE ox_compat.directories SET directory_path = '/nonexistent/ext' "
              "WHERE directory_name = 'EXT_DAT_DIR'",
              "UPDATE ox_compat.directories SET directory_path = '" + dir +
                  "' WHERE directory_name = 'EXT_DAT_DIR'");
    map_handle *h = start();
    ASSERT_NE(h, nullptr) << logged();
    EXPECT_EQ(h->ctx->pdo, nullptr);
    EXPECT_NE(logged().find("MAP_NO_PERF_DATA_LOADED: "), std::string::npos) << logged();
    EXPECT_EQ(map_init(h, MAP_INIT_RELOAD, args()), nullptr);
    EXPECT_EQ(map_tidy(h, pid_path_.c_str(), MAP_TIDY_STOP_NOW), 1) << logged();
    EXPECT_FALSE(pid_line_present());
}

} // namespace

namespace {

// Writes one row into a data file by hand and then ends the context in one of three ways. Where
// the data is loaded, the table holds the row and the file is gone; after a stop-now the table
// stays empty, the file remains and the log reports it.
TEST_F(MapContext, AReloadOrAStopRequestLoadsTheDataFilesAndStopNowLeavesThemNamed)
{
    struct row {
        const char *name;
        int mode;   /* a map_tidy mode, or MAP_INIT_RELOAD */
        bool loaded;
    } const rows[] = {
        {"reload", MAP_INIT_RELOAD, true},
        {"stop request", MAP_TIDY_STOP, true},
        {"stop now", MAP_TIDY_STOP_NOW, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Every round writes the same row and expects a count of 1 or 0, so what an earlier round
        // loaded must go first.
        ASSERT_EQ(db().exec("DELETE FROM cell_traffic"), "");
        map_handle *h = start();
        ASSERT_NE(h, nullptr) << logged();
        ASSERT_NE(h->ctx->pdo, nullptr) << logged();
        ASSERT_EQ(pdo_create_file(h->ctx->pdo, "cell_traffic"), 1) << logged();
        // The length, 12, is that of "cell_traffic" without its terminating zero; it has to change
        // along with the name.
        auto *file = static_cast<pdofiles_rec *>(eh_find(h->ctx->pdo->files, "cell_traffic", 12));
        ASSERT_NE(file, nullptr);
        // A copy, because the path is needed after the teardown, when the record it came from can
        // no longer be relied on.
        const std::string path = file->path;
        std::fputs("C1|900|1800||3|4|north|50|\n", file->file);
        // Moves the line out of the stdio buffer, so it is in the file before the reload or the
        // teardown begins.
        std::fflush(file->file);

        mark_ = oxt::log_capture::size();
        // The mode column mixes two sets of constants, so this test needs MAP_INIT_RELOAD to
        // differ from the tidy modes used in the table.
        if (r.mode == MAP_INIT_RELOAD) {
            EXPECT_EQ(map_init(h, MAP_INIT_RELOAD, args()), h) << logged();
            // Counted before the stop, which loads data files too; checked only afterwards, the
            // row could not be credited to the reload.
            EXPECT_EQ(db().value("SELECT count(*) FROM cell_traffic"), "1") << logged();
            EXPECT_EQ(stop(h), 1) << logged();
        } else {
            EXPECT_EQ(map_tidy(h, pid_path_.c_str(), r.mode), 1) << logged();
        }
        EXPECT_EQ(access(path.c_str(), F_OK) == 0, !r.loaded) << logged();
        EXPECT_EQ(db().value("SELECT count(*) FROM cell_traffic"), r.loaded ? "1" : "0") << logged();
        if (!r.loaded) {
            EXPECT_NE(logged().find("PDO_FILE_LEFT: "), std::string::npos) << logged();
            // A stop-now keeps the file, so the test removes it itself.
            unlink(path.c_str());
        }
        EXPECT_FALSE(pid_line_present());
    }
}

} // namespace
