/*
 * Load events end to end: the loader runs with an event channel against a
 * real omniNames, the bridge double and the suite's database. What the
 * double records is what the loader published: one data-loaded event per
 * counted key value of a file, five string pairs each, on the Event topic.
 */
#include "loader_run.h"
#include "ns_fixture.h"
#include "ns_json.h"

#include <ctime>
#include <map>
#include <memory>
#include <utime.h>

using oxrun::cell_record;
using oxrun::count_of;
using oxrun::files_in;
using oxrun::lif_text;
using strings = std::vector<std::string>;

namespace {

// The expected strings in three_events and the SQL limits in the tests spell out times derived
// from this value, so they have to change with it.
const long T0 = 1700000000;
// Goes into the datasource row and the double's topic list, which must agree; some log and topic
// checks below write the name out.
const char *const CHANNEL = "ldevents";

// Runs the whole loader with two event keys. The naming service is there from SetUp on, but each
// test starts the bridge itself with start_bridge, because when it appears and which topics it
// lists is what several tests vary. The checks read the double's records, so they need a bridge to
// exist.
class EventsRun : public oxrun::LoaderRun {
protected:
    void SetUp() override
    {
        oxrun::LoaderRun::SetUp();
        if (HasFatalFailure())
            return;
        naming.reset(new ns_naming_service);
        ASSERT_EQ(db().exec(std::string("UPDATE lc_datasource SET event_channel_name = '") + CHANNEL +
                            "' WHERE datasource_id = 100"),
                  "");
        /* Two keys on the CELLSTATS block: the cell and the period. */
        ASSERT_EQ(db().exec("DELETE FROM lc_event_keys WHERE ruleset_id = 100"), "");
        // The keys name the block in lower case while the files write CELLSTATS, so the expected
        // events also depend on a match that ignores case.
        ASSERT_EQ(db().exec("INSERT INTO lc_event_keys VALUES "
                            "(100, 'cellstats', 'CELL_NAME', 'cell_loaded', 'CELL', 'perf'), "
                            "(100, 'cellstats', 'PERIOD', 'period_loaded', 'PERIOD', 'perf')"),
                  "");
    }

    void TearDown() override
    {
        oxrun::LoaderRun::TearDown();   /* the loader goes before the bridge */
        bridge.reset();
        naming.reset();
    }

    std::vector<std::string> orb() const { return {"-ORBInitRef", naming->init_ref()}; }

    // Without topics the double lists no channel. A second call replaces the double: the new one
    // is built before reset deletes the old one, and the records read afterwards are the new
    // one's.
    void start_bridge(const std::string &event_topics = "")
    {
        bridge.reset(new ns_bridge_double(*naming));
        if (!event_topics.empty()) {
            ASSERT_TRUE(bridge->command("topics Event " + event_topics));
        }
    }

    // Sets the file's modification time back, so that a.lif written with 10 and b.lif with 5 keep
    // that age order.
    void write_aged(const std::string &name, const std::string &text, int age_seconds)
    {
        write_input(name, text);
        struct utimbuf t;
        t.actime = t.modtime = time(nullptr) - age_seconds;
        ASSERT_EQ(utime((in_dir() + "/" + name).c_str(), &t), 0);
    }

    std::vector<ns_json> calls() const
    {
        std::vector<ns_json> out;
        for (const std::string &line : bridge->records())
            out.push_back(ns_json::parse(line));
        return out;
    }

    strings ops() const
    {
        strings out;
        for (const ns_json &c : calls())
            out.push_back(c["op"].text);
        return out;
    }

    /*
     * The published events by key value: "expression|earliest|latest|count".
     * Every pair must be a string pair named as the event defines them.
     */
    std::map<std::string, std::string> events() const
    {
        // Keyed by key value, so a second event for the same value overwrites the first. Repeated
        // pushes do not show here; count_op finds them.
        std::map<std::string, std::string> out;
        for (const ns_json &c : calls()) {
            if (c["op"].text != "publishToTopic")
                continue;
            EXPECT_EQ(c["topic"].text, CHANNEL);
            EXPECT_EQ(c["type"].text, "Event");
            EXPECT_EQ(c["header"].size(), 0u);
            const ns_json &data = c["data"];
            EXPECT_EQ(data.size(), 5u);
            // The indexes below need all five pairs. ASSERT cannot be used in a function that
            // returns a value, so the call is skipped by hand.
            if (data.size() != 5u)
                continue;
            strings names, values;
            for (size_t i = 0; i < 5; i++) {
                EXPECT_EQ(data[i]["tc"].text, "18") << "a string pair";
                names.push_back(data[i]["name"].text);
                values.push_back(data[i]["value"].text);
            }
            // The order matters as well as the names, since the next line picks the values by
            // position.
            EXPECT_EQ(names, (strings{"expression", "key value", "earliest time", "latest time", "count"}));
            // For c1 this gives "CELL_NAME|1700000000|1700001800|2" under the key "c1".
            out[values[1]] = values[0] + "|" + values[2] + "|" + values[3] + "|" + values[4];
        }
        return out;
    }

    size_t count_op(const std::string &op) const
    {
        size_t n = 0;
        // The comparison is done first and adds 1 or 0.
        for (const std::string &o : ops())
            n += o == op;
        return n;
    }

    /* The three records of the usual file: c1 twice, c2 once, all of period 900. */
    std::string three_records() const
    {
        return lif_text("CELLSTATS", {cell_record("c1", T0), cell_record("c1", T0 + 900),
                                      cell_record("c2", T0 + 1800)});
    }

    // The earliest time is the first start and the latest is the last end, each record lasting 900
    // s. c1 starts at T0 and T0 + 900, so it ends at T0 + 1800 with count 2. The period key has
    // the value 900 in all three records, so its event runs to T0 + 2700 with count 3.
    const std::map<std::string, std::string> three_events = {
        {"c1", "CELL_NAME|1700000000|1700001800|2"},
        {"c2", "CELL_NAME|1700001800|1700002700|1"},
        {"900", "PERIOD|1700000000|1700002700|3"}};

    std::unique_ptr<ns_naming_service> naming;
    std::unique_ptr<ns_bridge_double> bridge;
};

TEST_F(EventsRun, FileWithTwoEventKeysPublishesOneEventPerKeyValue)
{
    /* First start: the channel is not there, so connecting fails and it is created. */
    start_bridge();
    // The outcome is set before the loader starts, as connecting is part of its start.
    ASSERT_TRUE(bridge->command("outcome connectToTopic raise bridge"));
    write_aged("a.lif", three_records(), 10);
    load_files(1, orb());
    EXPECT_EQ(events(), three_events) << log();
    EXPECT_EQ(count_op("createTopic"), 1u);
    EXPECT_EQ(files_in(in_dir() + "/good"), strings{"a.lif"});
    // Three events from two keys: c1, c2 and the shared period 900.
    EXPECT_EQ(count_of(log(), "MAP_MSG_EVENT_SENT_2: 3 event(s) published on the channel ldevents"), 1u)
        << log();
    EXPECT_GE(count_of(log(), "MAP_MSG_NS_1: Notification library: "), 1u) << "library lines reach the log";
    EXPECT_EQ(count_op("disconectFromTopic"), 1u) << "the channel is closed at teardown";

    /* Second start: the channel is listed and only connected to. */
    bridge->clear_records();
    write_aged("b.lif", lif_text("CELLSTATS", {cell_record("c3", T0)}), 5);
    // The number of finished files includes a.lif from the first start.
    load_files(2, orb());
    // The records were cleared in between, so both zeros speak of the second start alone. The
    // double still lists the channel that the first start created.
    EXPECT_EQ(count_op("createTopic"), 0u);
    EXPECT_EQ(count_op("connectToTopic"), 0u);
    EXPECT_EQ(events(), (std::map<std::string, std::string>{{"c3", "CELL_NAME|1700000000|1700000900|1"},
                                                            {"900", "PERIOD|1700000000|1700000900|1"}}));
    EXPECT_TRUE(failed_rows().empty());
}

TEST_F(EventsRun, FileThatCountsNothingSendsNothingAndSucceeds)
{
    start_bridge(CHANNEL);
    // The block is there but has no records, so neither key gets a value to count.
    write_aged("empty.lif", lif_text("CELLSTATS", {}), 10);
    load_files(1, orb());
    EXPECT_EQ(count_op("publishToTopic"), 0u);
    EXPECT_EQ(files_in(in_dir() + "/good"), strings{"empty.lif"}) << log();
    EXPECT_TRUE(failed_rows().empty());
}

TEST_F(EventsRun, KeyThatCannotBeEvaluatedCountsNothingAndFailsNoRow)
{
    /* The only key names a pair the records do not have: every evaluation fails. */
    ASSERT_EQ(db().exec("UPDATE lc_event_keys SET event_key = 'NO_SUCH_PAIR + 1' WHERE event_key = 'PERIOD'"), "");
    // Leaves one key, so three rows give exactly three failed evaluations.
    ASSERT_EQ(db().exec("DELETE FROM lc_event_keys WHERE event_key = 'CELL_NAME'"), "");
    start_bridge(CHANNEL);
    write_aged("a.lif", three_records(), 10);
    std::vector<std::string> options = orb();
    options.insert(options.end(), {"-loglevel", "0"});
    load_files(1, options);
    EXPECT_EQ(files_in(in_dir() + "/good"), strings{"a.lif"}) << log();
    EXPECT_EQ(count_op("publishToTopic"), 0u);
    EXPECT_EQ(count_of(log(), "MAP_MSG_EVENT_UPDATE_ERR: "), 3u) << "one line per row, the row kept\n" << log();
    // The limits are the first and last start times of three_records, T0 and T0 + 1800.
    EXPECT_EQ(db().rows("SELECT cell_key FROM cell_traffic WHERE start_time >= 1700000000 AND "
                        "start_time <= 1700001800 ORDER BY cell_key, start_time"),
              (strings{"c1", "c1", "c2"}));
    EXPECT_TRUE(failed_rows().empty());
}

TEST_F(EventsRun, BridgeDownAtStartThenBackLater)
{
    /* No bridge is bound: the loader starts and loads all the same. */
    pid_t pid = start(orb());
    // The file is written only after this line appears, so the loader has certainly opened without
    // a bridge.
    ASSERT_TRUE(log_reaches("MAP_MSG_EVENT_CHANNEL_PENDING_1", 1)) << log();
    write_aged("a.lif", three_records(), 10);
    ASSERT_TRUE(oxrun::eventually([&] { return files_finished() >= 1; }, 30000)) << log();
    // A file whose events fail ends in bad although its rows stay in the table.
    EXPECT_EQ(files_in(in_dir() + "/bad"), strings{"a.lif"}) << "its events could not be published";
    // One line for the file, not one for each of its three events.
    EXPECT_EQ(count_of(log(), "MAP_MSG_EVENT_PUBLISH_ERR: "), 1u) << log();

    /* The bridge comes up: the next file's events go out. */
    start_bridge(CHANNEL);
    write_aged("b.lif", three_records(), 5);
    ASSERT_TRUE(oxrun::eventually([&] { return files_finished() >= 2; }, 30000)) << log();
    EXPECT_EQ(stop(pid), 0) << log();
    EXPECT_EQ(files_in(in_dir() + "/good"), strings{"b.lif"}) << log();
    // c1 counts 2, not 4: the counts of a.lif, whose events failed, are not carried into b.lif,
    // which has the same records.
    EXPECT_EQ(events(), three_events);
    EXPECT_GE(db().rows("SELECT cell_key FROM cell_traffic WHERE cell_key = 'c1'").size(), 1u)
        << "the rows of both files are in the table";
}

TEST_F(EventsRun, HangingBridgeTimesOutAndLoadingGoesOn)
{
    start_bridge(CHANNEL);
    /* The first event's push and its retry both hang. */
    ASSERT_TRUE(bridge->command("outcome publishToTopic delay 30000"));
    // Each command sets the outcome of one call, so the pushes of b.lif are answered normally. The
    // delay of 30 s is longer than the 25 s wait below, so a.lif can only finish in time if the
    // loader gives up on a push.
    ASSERT_TRUE(bridge->command("outcome publishToTopic delay 30000"));
    pid_t pid = start(orb());
    write_aged("a.lif", three_records(), 10);
    time_t before = time(nullptr);
    ASSERT_TRUE(oxrun::eventually([&] { return files_finished() >= 1; }, 25000)) << log();
    // Below the delay of a single push, so waiting out even one of them would fail here.
    EXPECT_LE(time(nullptr) - before, 20) << "two pushes of a few seconds each";
    EXPECT_EQ(files_in(in_dir() + "/bad"), strings{"a.lif"});

    write_aged("b.lif", three_records(), 5);
    ASSERT_TRUE(oxrun::eventually([&] { return files_finished() >= 2; }, 25000)) << log();
    EXPECT_EQ(stop(pid), 0) << log();
    EXPECT_EQ(files_in(in_dir() + "/good"), strings{"b.lif"}) << log();
}

TEST_F(EventsRun, DroppedPushIsReconnectedAndSentOnce)
{
    start_bridge(CHANNEL);
    // Affects one push only; its retry gets the normal answer.
    ASSERT_TRUE(bridge->command("outcome publishToTopic raise TRANSIENT"));
    write_aged("a.lif", three_records(), 10);
    load_files(1, orb());
    EXPECT_EQ(files_in(in_dir() + "/good"), strings{"a.lif"}) << log();
    // The double records the failed push too, so three events take 1 + 3 calls.
    EXPECT_EQ(count_op("publishToTopic"), 4u) << "one dropped push and three that arrived";
    EXPECT_EQ(count_of(log(), "MAP_MSG_EVENT_PUBLISH_ERR_1: "), 1u) << log();
    // The retry is not counted as a further event.
    EXPECT_EQ(count_of(log(), "MAP_MSG_EVENT_SENT_2: 3 event(s)"), 1u) << log();
}

TEST_F(EventsRun, BridgeRestartedUnderANewReferenceIsFoundAgain)
{
    start_bridge(CHANNEL);
    // The same loader process runs across the change of bridge, so it still holds the old double's
    // reference when b.lif arrives.
    pid_t pid = start(orb());
    write_aged("a.lif", three_records(), 10);
    ASSERT_TRUE(oxrun::eventually([&] { return files_finished() >= 1; }, 30000)) << log();
    // Checked now because these records go away with the old double.
    EXPECT_EQ(events(), three_events);

    start_bridge(CHANNEL);   /* the old double goes, a new one is bound in its place */
    write_aged("b.lif", three_records(), 5);
    ASSERT_TRUE(oxrun::eventually([&] { return files_finished() >= 2; }, 30000)) << log();
    EXPECT_EQ(stop(pid), 0) << log();
    // The stale reference must not cost b.lif its place in good.
    EXPECT_EQ(files_in(in_dir() + "/good"), (strings{"a.lif", "b.lif"})) << log();
    EXPECT_EQ(events(), three_events) << "the second file's events reached the new bridge";
}

TEST_F(EventsRun, WithTheRecordCacheEventsGoOutOnlyAfterTheirRowsAreLoaded)
{
    // Has to be set before load_files starts the loader, which reads its environment from there.
    env_changes_["QOB_LOADER_CACHE_SIZE"] = "500";
    start_bridge(CHANNEL);
    write_aged("a.lif", three_records(), 10);
    load_files(1, orb());
    EXPECT_EQ(files_in(in_dir() + "/good"), strings{"a.lif"}) << log();
    EXPECT_EQ(events(), three_events) << log();
    std::string text = log();
    // With the cache the end of the file sends nothing itself. The three events wait in the queue
    // and go out one by one, each with its own line, instead of one line for 3 events.
    EXPECT_EQ(count_of(text, "MAP_MSG_EVENT_SENT_2: 0 event(s)"), 1u) << "all three queued at the file's end\n"
                                                                        << text;
    EXPECT_EQ(count_of(text, "MAP_MSG_EVENT_SENT_2: 1 event(s)"), 3u) << "each sent by the queue\n" << text;
    size_t loaded = text.find("PDO_LOAD_SUCCESS_PDO_FILE: ");
    size_t first_sent = text.find("MAP_MSG_EVENT_SENT_2: 1 event(s)");
    ASSERT_NE(loaded, std::string::npos) << text;
    // A missing event line would give npos, which is also greater than loaded; the count of 3
    // above rules that out.
    EXPECT_LT(loaded, first_sent) << "the rows are in the table before their events go out";
}

/* One datasource's alarm definitions in the kit tables: two types of one domain. */
void alarm_definitions(const oxpg::Database &db, const std::string &domain)
{
    ASSERT_EQ(db.exec(R"(
        DELETE FROM lc_alarm_severity WHERE ruleset_id = 100;
        DELETE FROM lc_alarm_definitions WHERE ruleset_id = 100;
        UPDATE lc_datasource SET alarm_channel_name = 'alarms' WHERE datasource_id = 100;
        INSERT INTO lc_alarm_severity (ruleset_id, alarm_id, sequence, severity) VALUES (100, 1, 1, 'Cleared');)"),
              "");
    // The domain is pasted in as SQL, so a caller passes a name with its quotes, "'perf'", or a
    // bare NULL.
    ASSERT_EQ(db.exec("INSERT INTO lc_alarm_definitions (ruleset_id, alarm_id, enabled, al_type, domain_name) "
                      "VALUES (100, 1, 'T', 'QoS', " + domain + "), (100, 2, 'T', 'Load', " + domain + ")"),
              "");
}

// Covers both channels in one run: each renews the database connection when it opens, both alarm
// types are offered, and load events still go out although the alarms themselves are off.
TEST_F(EventsRun, AlarmChannelOpenedAndOfferedAtStartAndClosedAtTeardown)
{
    alarm_definitions(db(), "'perf'");
    // Lists the Event topic only; the Alarm topic is added by the next command, so neither channel
    // has to be created.
    start_bridge(CHANNEL);
    ASSERT_TRUE(bridge->command("topics Alarm alarms"));
    write_aged("a.lif", three_records(), 10);
    std::vector<std::string> options = orb();
    options.insert(options.end(), {"-loglevel", "0"});
    load_files(1, options);
    EXPECT_EQ(files_in(in_dir() + "/good"), strings{"a.lif"}) << log();
    // One line for each of the two types, QoS and Load.
    EXPECT_EQ(count_of(log(), "MAP_MSG_AL_TYPE_OFFERED_2: "), 2u) << log();
    EXPECT_EQ(count_of(log(), "MAP_MSG_RECONNECTED: "), 2u) << "one renewal per channel\n" << log();
    EXPECT_EQ(count_of(log(), "MAP_NO_SHM_FOR_ALARMS: "), 1u) << "no NC area: no alarm states, alarms off\n"
                                                              << log();
    EXPECT_EQ(events(), three_events);
    strings closed;
    for (const ns_json &c : calls())
        if (c["op"].text == "disconectFromTopic")
            closed.push_back(c["type"].text + " " + c["topic"].text);
    // The vector keeps the order of the calls, so this also checks that the event channel is
    // closed before the alarm channel.
    EXPECT_EQ(closed, (strings{"Event ldevents", "Alarm alarms"}));
}

// Unlike a missing bridge, which only leaves the channel pending, a definition with a null domain
// ends the loader.
TEST_F(EventsRun, AlarmTypesThatCannotBeReadStopTheStart)
{
    alarm_definitions(db(), "NULL");
    // Both topics are listed, so the null domain is the only thing that differs from a working
    // start.
    start_bridge(CHANNEL);
    ASSERT_TRUE(bridge->command("topics Alarm alarms"));
    pid_t pid = start(orb());
    // No stop is sent: the loader has to end by itself, with a non-zero status.
    EXPECT_NE(wait_exit(pid), 0) << log();
    EXPECT_EQ(count_of(log(), "MAP_MSG_ALARM_NOT_INIT: "), 1u) << log();
    EXPECT_EQ(count_of(log(), "LC_MSG_NULL_VALUE_FOUND: "), 1u) << log();
}

}  // namespace
