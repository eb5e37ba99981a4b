/*
 * Alarms end to end: ox_loader of the sample datasource with an NC table (so
 * the shared segment holds the NC and the alarm area), an alarm channel on a
 * real omniNames and the bridge double, and one alarm definition on
 * cell_traffic. Rows go in as LIF files; what the double records is what the
 * loader published, and lc_alarm_states holds what the last loader saved.
 */
#include "loader_run.h"
#include "ns_fixture.h"
#include "ns_json.h"

#include <ctime>
#include <functional>
#include <map>
#include <memory>

using oxrun::cell_record;
using oxrun::count_of;
using oxrun::eventually;
using oxrun::files_in;
using oxrun::lif_text;
using strings = std::vector<std::string>;

namespace {

/* The NC table nc_demo_cell paired with cell_traffic, as scripts/demo builds it. */
const char *const NC_TABLE_SQL = R"(
    DROP TABLE IF EXISTS nc_demo_cell;
    DROP SEQUENCE IF EXISTS nc_demo_cell_seq;
    CREATE SEQUENCE nc_demo_cell_seq MINVALUE 1 MAXVALUE 2147483647;
    CREATE TABLE nc_demo_cell (nc_id numeric(10) NOT NULL, cell_key varchar(64) NOT NULL,
      bsc_name varchar(64), timestamp timestamp(0) NOT NULL, vendor_id numeric(10),
      tech_id numeric(10), endstamp timestamp(0) NOT NULL, PRIMARY KEY (nc_id),
      UNIQUE (cell_key, timestamp));
    ALTER TABLE cell_traffic ADD COLUMN IF NOT EXISTS nc_id numeric(10);
    DELETE FROM lc_relations WHERE nc_tabname = 'nc_demo_cell';
    INSERT INTO lc_relations VALUES ('cell_traffic', 'nc_demo_cell', 'cell_key', NULL);
    DELETE FROM lc_rehoming_attributes WHERE table_name = 'NC_DEMO_CELL';
    INSERT INTO lc_rehoming_attributes VALUES ('NC_DEMO_CELL', 'BSC_NAME');
    INSERT INTO lc_loadmap (ruleset_id, blockname, tabname, colname, coltype, colorder, update_flag,
                            expression, default_expression, validation_rule, update_mode, colalias,
                            active, customised_flag) VALUES
      (100, 'CELLSTATS', 'cell_traffic', 'nc_id', 'NORM', 20, NULL, '@NC_ID', NULL, NULL, NULL, 'ncid_a', '1', NULL),
      (100, 'CELLSTATS', 'nc_demo_cell', 'cell_key', 'RETR', 21, NULL, 'CELL_NAME', NULL, NULL, NULL, 'nckey_a', '1', NULL),
      (100, 'CELLSTATS', 'nc_demo_cell', 'timestamp', 'STRT', 22, NULL, 'START_TIME', NULL, NULL, NULL, 'ncts_a', '1', NULL),
      (100, 'CELLSTATS', 'nc_demo_cell', 'bsc_name', 'NORM', 23, NULL, 'BSC_NAME', NULL, NULL, NULL, 'ncbsc_a', '1', NULL);
)";

/* Alarm 101 on cell_traffic: cleared below 5 drops, critical from 20, major from 5. */
const char *const ALARM_SQL = R"(
    TRUNCATE lc_alarm_definitions, lc_alarm_severity, lc_alarm_states;
    UPDATE lc_datasource SET alarm_channel_name = 'alarms' WHERE datasource_id = 100;
    INSERT INTO lc_alarm_definitions VALUES (100, 101, 'T', 'CELL_TRAFFIC', NULL, 86400, 500, 60,
      'CELL_NAME', 'Cell', 'HighDrop', 'QoS', 'call drops', 'T', 'F', 'perf', NULL);
    INSERT INTO lc_alarm_severity VALUES
      (100, 101, 1, 'Cleared', 'DROPS < 5', 'DROPS', 'Drop rate normal'),
      (100, 101, 2, 'Critical', 'DROPS >= 20', 'DROPS', 'Drop rate critical'),
      (100, 101, 3, 'Major', 'DROPS >= 5', 'DROPS', 'Drop rate major');
)";

class AlarmsRun : public oxrun::LoaderRun {
protected:
    void SetUp() override
    {
        oxrun::LoaderRun::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(db().exec(NC_TABLE_SQL), "");
        ASSERT_EQ(db().exec(ALARM_SQL), "");
        naming.reset(new ns_naming_service);
        bridge.reset(new ns_bridge_double(*naming));
        ASSERT_TRUE(bridge->command("topics Alarm alarms"));
        /* Recent rows: the states' histories are kept for a day. */
        base = (static_cast<long>(time(nullptr)) / 900) * 900 - 7200;
    }

    void TearDown() override
    {
        oxrun::LoaderRun::TearDown();   /* the loader goes before the bridge */
        bridge.reset();
        naming.reset();
    }

    std::vector<std::string> orb() const { return {"-ORBInitRef", naming->init_ref()}; }

    /* One cell's rows of 300 s, each "offset from base:drops". */
    std::string rows(const std::vector<std::pair<long, std::string>> &drops) const
    {
        std::vector<oxrun::lif_pairs> records;
        for (const auto &d : drops)
            records.push_back(cell_record("c17", base + d.first,
                                          {{"PERIOD", "300"}, {"DROPS", d.second}, {"BSC_NAME", "bsc-a"}}));
        return lif_text("CELLSTATS", records);
    }

    /* The published alarm notifications, each "severity|attribute|trend|event time - base". */
    strings alarms() const
    {
        strings out;
        for (const std::string &line : bridge->records()) {
            ns_json call = ns_json::parse(line);
            if (call["op"].text != "publishToTopic")
                continue;
            EXPECT_EQ(call["type"].text, "Alarm");
            EXPECT_EQ(call["topic"].text, "alarms");
            std::map<std::string, std::string> pairs;
            for (const ns_json &p : call["data"].items)
                pairs[p["name"].text] = p["value"].text;
            EXPECT_EQ(pairs["ALARM_ID"], "101");
            EXPECT_EQ(pairs["MANAGED_OBJECT_INSTANCE"], "c17");
            out.push_back(pairs["ALARM_SEVERITY"] + "|" + pairs["MONITORED_ATTRIBUTE"] + "|" +
                          pairs["TREND_INDICATION"] + "|" +
                          std::to_string(std::stol(pairs["EVENT_TIME"]) - base));
        }
        return out;
    }

    std::unique_ptr<ns_naming_service> naming;
    std::unique_ptr<ns_bridge_double> bridge;
    long base = 0;
};

/*
 * The worked example split over two runs: the first raises and escalates,
 * its loader (the last one) saves the state; the second restores it, so a
 * row under the major limit is refused as a de-escalation and a clear row
 * clears the critical alarm.
 */
TEST_F(AlarmsRun, RowsRaiseAlarmsTheLastLoaderSavesTheStateAndTheNextStartRestoresIt)
{
    write_input("a.lif", rows({{0, "8"}, {300, "9"}, {600, "25"}}));
    load_files(1, orb());
    EXPECT_EQ(files_in(in_dir() + "/good"), strings{"a.lif"}) << log();
    EXPECT_EQ(count_of(log(), "MAP_NO_SHM_FOR_ALARMS"), 0u) << log();
    EXPECT_EQ(alarms(), (strings{"Major|8|More Severe|0", "Critical|25|More Severe|600"})) << log();
    EXPECT_EQ(db().rows("SELECT alarm_id, ruleset_id, key_value, lower(object_name), state_sequence, "
                        "timestamp - " + std::to_string(base) + " FROM lc_alarm_states"),
              strings{"101|100|c17|cell_traffic|2|600"})
        << log();

    write_input("b.lif", rows({{900, "12"}, {1200, "2"}}));
    pid_t pid = start(orb());
    EXPECT_TRUE(eventually([&] { return files_finished() >= 2; }, 60000)) << log();
    EXPECT_EQ(stop(pid), 0) << log();
    EXPECT_EQ(alarms(), (strings{"Major|8|More Severe|0", "Critical|25|More Severe|600",
                                 "Cleared|2|Less Severe|1200"}))
        << log();
    EXPECT_EQ(db().value("SELECT count(*) FROM lc_alarm_states WHERE state_sequence = 2"), "0") << log();
}

/* An "Alarm" reload request replaces the definitions: a new limit applies to the next rows. */
TEST_F(AlarmsRun, AnAlarmReloadRequestReloadsTheDefinitions)
{
    pid_t pid = start(orb());
    ASSERT_TRUE(log_reaches("MAP_MSG_INIT_ARG_3", 1)) << log();
    ASSERT_EQ(db().exec("UPDATE lc_alarm_severity SET al_expression = 'DROPS >= 50' "
                        "WHERE alarm_id = 101 AND sequence = 3"),
              "");
    ASSERT_EQ(db().exec("INSERT INTO lc_reread VALUES (100, localtimestamp(0) + interval '2 seconds', "
                        "'Alarm')"),
              "");
    ASSERT_TRUE(log_reaches("MAP_RELOADING_ALARMS_CONFIGURATION", 1)) << log();
    EXPECT_TRUE(log_reaches("MAP_ALARMS_CONFIGURATION_RELOADED", 1)) << "the end of the reload is logged too\n"
                                                                     << log();
    write_input("a.lif", rows({{0, "8"}, {300, "60"}}));
    ASSERT_TRUE(eventually([&] { return files_finished() >= 1; }, 60000)) << log();
    EXPECT_EQ(stop(pid), 0) << log();
    EXPECT_EQ(alarms(), strings{"Critical|60|More Severe|300"}) << "8 is no longer major\n" << log();
    EXPECT_EQ(db().exec("DELETE FROM lc_reread"), "");
}

/*
 * A bridge gone after the start, or one that hangs on every call: the push,
 * its reconnect and its retry fail, the alarm is lost with a WARNING, and the
 * file is judged by its rows alone.
 */
TEST_F(AlarmsRun, ABridgeAwayOrSilentLosesTheAlarmButNeverTheFile)
{
    struct bridge_case {
        const char *what;
        std::function<void(ns_bridge_double &)> spoil;
    } cases[] = {
        {"away", [](ns_bridge_double &b) { b.process().stop(); }},
        {"silent", [](ns_bridge_double &b) {
             for (const char *op : {"publishToTopic", "availableTopics", "connectToTopic", "createTopic"})
                 for (int i = 0; i < 3; i++)
                     ASSERT_TRUE(b.command(std::string("outcome ") + op + " delay 30000"));
         }},
    };
    for (const bridge_case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(db().exec("TRUNCATE cell_traffic, da_failed_loading_files, lc_alarm_states"), "");
        pid_t pid = start(orb());
        ASSERT_TRUE(log_reaches("MAP_MSG_INIT_ARG_3", 1)) << log();
        c.spoil(*bridge);
        std::string name = std::string(c.what) + ".lif";
        write_input(name, rows({{0, "25"}}));
        ASSERT_TRUE(eventually([&] { return files_finished() >= 1; }, 60000)) << log();
        EXPECT_EQ(stop(pid), 0) << log();
        EXPECT_EQ(files_in(in_dir() + "/good"), strings{name}) << log();
        EXPECT_EQ(db().value("SELECT count(*) FROM cell_traffic"), "1") << log();
        EXPECT_EQ(failed_rows(), strings{}) << log();
        EXPECT_EQ(count_of(log(), "MAP_MSG_AL_NOTIF_LOST_1: "), 1u) << log();
        /* The next case gets a fresh bridge and a fresh log. */
        bridge.reset();
        bridge.reset(new ns_bridge_double(*naming));
        ASSERT_TRUE(bridge->command("topics Alarm alarms"));
        system(("rm -f '" + in_dir() + "/good/'* '" + log_path() + "'").c_str());
    }
}

/* With the record cache the notification is queued with its row and goes out once, the row loaded. */
TEST_F(AlarmsRun, WithTheRecordCacheTheQueuedAlarmGoesOutOnceWithItsRowLoaded)
{
    env_changes_["QOB_LOADER_CACHE_SIZE"] = "500";
    write_input("a.lif", rows({{0, "8"}}));
    load_files(1, orb());
    EXPECT_EQ(alarms(), strings{"Major|8|More Severe|0"}) << log();
    EXPECT_EQ(db().value("SELECT count(*) FROM cell_traffic WHERE cell_key = 'c17'"), "1") << log();
}

}  // namespace
