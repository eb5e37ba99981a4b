/*
 * The alarm side of the channels, on a hand-built loader context against
 * the suite's database (alarm definitions and severities of one datasource),
 * a real omniNames and the bridge double: the alarm channel created on the
 * first open and connected on the next, the types it offers, the alarm
 * notification's pairs, a push with one reconnect and retry, the channel
 * kinds on the wire, and an alarm held in the alarm queue until its row's
 * count has dropped and the queue is flushed.
 */
#include "alarms.h"
#include "alloc_fault.h"
#include "ldevent.h"
#include "lc_context.h"
#include "ld_comm.h"
#include "log.h"
#include "lqm.h"
#include "ns_fixture.h"
#include "pg_test.h"
#include "scratch_dir.h"
#include "zefdb.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

using strings = std::vector<std::string>;

// SetUp's INSERT writes this id as a literal 41 for both rulesets, so the two must change
// together; with another value here the definitions would belong to a different datasource than ld
// does.
const int DS = 41;

// Passes null through, because strdup must not be given null and getenv returns null for an unset
// variable. The result comes from malloc and belongs to the caller, which releases it with free,
// as TearDown does.
char *copy(const char *text)
{
    return text ? strdup(text) : nullptr;
}

// The search resumes one character after the last hit, so overlapping hits count too: "aa" is
// found twice in "aaa". Callers looking for a log key append ": " so that a longer key starting
// with the same text is not counted.
size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

/* One definition row as the alarm engine loads it. */
alarm_def_rec *definition(int32_t sequence, const char *severity)
{
    // The row belongs to the caller: SetUp puts it into defs.rows and TearDown deletes it from
    // there. reportpred is not set here; NotificationPairs sets it for every case.
    alarm_def_rec *r = new alarm_def_rec;
    r->ruleset_id = 1;
    r->alarm_id = 101;
    r->al_key_class = "Cell";
    r->al_name = "HighDrop";
    r->al_type = "QoS";
    r->cause = "call drops";
    r->domain_name = "perf";
    r->report_id = 7;
    r->sequence = sequence;
    r->severity = severity;
    r->al_expression = "DROPS >= 20";
    r->al_text = "Drop rate critical";
    return r;
}

// Holds a loader context built by hand, without a running loader. The structures point at one
// another (handle to ld and run, ld to lc and ds, lc to defs), and all of them are members, so the
// pointers stay valid for the whole test. Tests change this state directly and then call the alarm
// functions on &ld or &handle.
class AlarmChannel : public oxpg::PgTest {
protected:
    void SetUp() override
    {
        oxpg::PgTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so without this
        // check the code below would go on without a usable database.
        if (HasFatalFailure())
            return;
        // Rows left under these two ruleset ids are removed first, since TearDown does not delete
        // them. Each test then starts with two rulesets and no definitions or severities, and adds
        // what it needs.
        ASSERT_EQ(db().exec(R"(
            DELETE FROM lc_alarm_severity WHERE ruleset_id IN (4101, 4102);
            DELETE FROM lc_alarm_definitions WHERE ruleset_id IN (4101, 4102);
            DELETE FROM lc_ruleset WHERE ruleset_id IN (4101, 4102);
            INSERT INTO lc_ruleset VALUES (4101, 41, 'cells'), (4102, 41, 'sites');)"),
                  "");
        ASSERT_GE(log_init(LOG_DEBUG, "en", logs.path.c_str(), OX_SOURCE_DIR "/nls", "al.log"), 0);
        // The naming service comes first because the bridge double is built on a reference to it;
        // TearDown releases the two in the opposite order.
        naming.reset(new ns_naming_service);
        bridge.reset(new ns_bridge_double(*naming));
        orb_text = "-ORBInitRef " + naming->init_ref();
        // ds.orb_args points into orb_text's own buffer, which is why the string is a member and
        // must not be changed after this line.
        ds.orb_args = orb_text.c_str();
        ld.db = zefdb_init(20, 10, 1);
        ASSERT_NE(ld.db, nullptr);
        ld.db_connect = copy(getenv("ORACLE_SID"));
        ld.db_user = copy(getenv("DB_USERNAME"));
        ld.db_password = copy(getenv("DB_PASSWORD"));
        // conn and conn2 share one connection here, so TearDown closes it once, through conn.
        ld.conn = ld.conn2 = zefdb_open(ld.db, ld.db_connect, ld.db_user, ld.db_password);
        ASSERT_NE(ld.conn, nullptr);
        ld.lc = &lc;
        ld.ds = &ds;
        ld.datasource_id = DS;
        // The name has to be on the heap: a failed al_channel_init releases it and leaves null,
        // and TearDown frees whatever is still there. A string literal would break both.
        ld.alarm_channel = strdup("alarms");
        // Index and sequence differ by one: rows[0] is the clear row with sequence 1, rows[1] is
        // Critical with sequence 2. The group set up below spans both.
        defs.rows = {definition(1, "Cleared"), definition(2, "Critical")};
        defs.count = 2;
        lc.alarm_defs = &defs;
        group.first = 0;
        group.count = 2;
        run.alarm_info.group = &group;
        run.alarm_info.chosen = 1;
        // -1 stands for an alarm with no earlier severity, the "a new alarm" case of
        // NotificationPairs.
        run.alarm_info.previous_seq = -1;
        run.alarm_info.key = strdup("cell-7");
        run.alarm_info.value = strdup("23");
        run.alarm_info.event_time = 1700000000;
        handle.ctx = &ld;
        handle.run = &run;
    }

    // Runs even when SetUp stopped at a failed assertion, so conn and db are tested before use.
    // The texts need no test, because ld and run start out zeroed and free accepts null.
    void TearDown() override
    {
        if (ld.conn)
            zefdb_close(ld.db, ld.conn);
        if (ld.db)
            zefdb_tidy(ld.db);
        for (char *text : {ld.db_connect, ld.db_user, ld.db_password, ld.alarm_channel,
                           run.alarm_info.key, run.alarm_info.value})
            free(text);
        for (alarm_def_rec *r : defs.rows)
            delete r;
        log_tidy();
        bridge.reset();
        naming.reset();
    }

    // The values go into the statement as they are, so the caller supplies complete, quoted row
    // lists. A failed assertion leaves only this helper; the calling test goes on unless it checks
    // for the failure itself.
    void definitions(const std::string &values)
    {
        ASSERT_EQ(db().exec("INSERT INTO lc_alarm_definitions (ruleset_id, alarm_id, enabled, al_type, "
                            "domain_name) VALUES " + values),
                  "");
    }
    void severities(const std::string &values)
    {
        ASSERT_EQ(db().exec("INSERT INTO lc_alarm_severity (ruleset_id, alarm_id, sequence, severity) VALUES " +
                            values),
                  "");
    }
    /* Two alarms of one domain with two types, one disabled alarm of another domain. */
    void usual_definitions()
    {
        // One flag is 'T' and the other 't' on purpose: both count as enabled, and the first test
        // expects QoS as well as Load to be offered.
        definitions("(4101, 101, 'T', 'QoS', 'perf'), (4101, 102, 't', 'Load', 'perf'), "
                    "(4102, 103, 'F', 'Power', 'site')");
        severities("(4101, 101, 1, 'Cleared'), (4101, 101, 2, 'Critical')");
    }

    // Reads the file afresh on every call. The text grows over the whole test and is not reset by
    // clear_records, so counts taken from it cover everything since SetUp.
    std::string log() const { return logs.read("al.log"); }

    /* The usual definitions offered on an open alarm channel, and an alarm queue in front of it. */
    void open_channel_with_queue()
    {
        // The topic is listed before the open, so the channel is connected and not created.
        // Callers check HasFatalFailure afterwards, since an assertion here returns only from this
        // function, and they set both globals back to null at their end, because TearDown does
        // not.
        usual_definitions();
        ASSERT_TRUE(bridge->command("topics Alarm alarms"));
        ASSERT_EQ(al_channel_init(&ld), 1) << log();
        gbl_ld_comm = &ld;
        alarmevents_queue = lqm_init(16, send_al_event_callback);
        ASSERT_NE(alarmevents_queue, nullptr);
    }

    /* The double's calls as "op type topic". */
    strings calls() const
    {
        strings out;
        for (const std::string &line : bridge->records()) {
            // Finds "name":" in the record and takes the text up to the next quote, so it reads
            // string values only and would stop at an escaped quote. A record without the field
            // gives the empty text.
            auto field = [&](const char *name) {
                std::string key = std::string("\"") + name + "\":\"";
                size_t at = line.find(key);
                if (at == std::string::npos)
                    return std::string();
                at += key.size();
                return line.substr(at, line.find('"', at) - at);
            };
            std::string call = field("op") + " " + field("type");
            // A call without a topic ends after its type, as in "availableTopics Alarm"; a push
            // reads "publishToTopic Alarm alarms".
            if (!field("topic").empty())
                call += " " + field("topic");
            out.push_back(call);
        }
        return out;
    }

    size_t publishes() const
    {
        // 14 is the length of "publishToTopic". Pushes the bridge answered with an exception count
        // as well, so this is the number of attempts since the last clear_records and can exceed
        // ld.alarms_sent.
        size_t n = 0;
        for (const std::string &call : calls())
            n += call.compare(0, 14, "publishToTopic") == 0;
        return n;
    }

    oxt::scratch_dir logs;
    std::unique_ptr<ns_naming_service> naming;
    // Declared after naming, so that it is also destroyed before it when the members are released
    // without TearDown's resets.
    std::unique_ptr<ns_bridge_double> bridge;
    std::string orb_text;
    datasource_data ds{};
    lc_context lc{};
    alarm_def_array defs;
    alarm_ht_rec group;
    map_state run{};
    map_handle handle{};
    ld_comm ld{};
};

TEST_F(AlarmChannel, CreatedOnTheFirstOpenConnectedOnTheNextAndOfferedTheEnabledTypes)
{
    usual_definitions();
    /* First start: the bridge has no such topic and refuses the connect, so it is created. */
    ASSERT_TRUE(bridge->command("outcome connectToTopic raise bridge"));
    ASSERT_EQ(al_channel_init(&ld), 1) << log();
    EXPECT_EQ(ld.alarms_on, 1);
    EXPECT_EQ(calls(), (strings{"availableTopics Alarm", "connectToTopic Alarm alarms", "availableTopics Alarm",
                                "createTopic Alarm alarms", "availableTopics Alarm"}))
        << "the connect after the create finds the channel listed";
    /* The enabled (domain, type) pairs; the disabled alarm's type is not offered. */
    std::string text = log();
    EXPECT_NE(text.find("MAP_MSG_AL_TYPE_OFFERED_2: Alarm type offered: domain perf, type QoS"), std::string::npos)
        << text;
    EXPECT_NE(text.find("domain perf, type Load"), std::string::npos) << text;
    EXPECT_EQ(text.find("type Power"), std::string::npos) << text;

    /* A second start: the bridge lists the channel, which is connected as it is. */
    ASSERT_TRUE(bridge->command("topics Alarm alarms"));
    bridge->clear_records();
    ASSERT_EQ(al_channel_init(&ld), 1) << log();
    // A listed topic needs no connectToTopic call; the listing alone is enough to take the channel
    // as connected.
    EXPECT_EQ(calls(), strings{"availableTopics Alarm"});
    // The log still holds the line of the first open, so the two opens of this test give 1 + 1 =
    // 2.
    EXPECT_EQ(count_of(log(), "MAP_MSG_RECONNECTED: "), 2u) << "each open renews the connection";
    EXPECT_EQ(ldevent_tidy("alarms", NS_ALARM_CHANNEL), 1);
}

// An offer answers 1 when types were offered, 2 when there was nothing to offer and -1 on a
// failure. Having nothing to offer does not fail the open: al_channel_init answers 1 for both 1
// and 2, and -1 only for the failed offer.
TEST_F(AlarmChannel, OfferOutcomes)
{
    struct offer_case {
        const char *what;
        const char *definitions;   /* VALUES of lc_alarm_definitions, or none */
        const char *severities;    /* VALUES of lc_alarm_severity, or none */
        int offer;                 /* al_event_publish_offer */
        int init;                  /* al_channel_init */
        const char *key;           /* the line that says why */
    } cases[] = {
        {"no severity rows", "(4101, 101, 'T', 'QoS', 'perf')", nullptr, 2, 1, "LC_MSG_AL_SEV_NONE_DEFINED"},
        {"every definition disabled", "(4101, 101, 'F', 'QoS', 'perf')", "(4101, 101, 1, 'Cleared')", 2, 1,
         "LC_MSG_AL_DEF_NONE_ENABLED"},
        {"a disabled definition of its own domain", "(4101, 101, 'T', 'QoS', 'perf'), (4102, 103, 'F', 'P', 'site')",
         "(4101, 101, 1, 'Cleared')", 1, 1, "MAP_MSG_AL_TYPE_OFFERED_2"},
        {"an enabled definition without a domain", "(4101, 101, 'T', 'QoS', NULL)", "(4101, 101, 1, 'Cleared')",
         -1, -1, "LC_MSG_NULL_VALUE_FOUND"},
    };
    ASSERT_TRUE(bridge->command("topics Alarm alarms"));
    for (const offer_case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(db().exec("DELETE FROM lc_alarm_severity WHERE ruleset_id IN (4101, 4102); "
                            "DELETE FROM lc_alarm_definitions WHERE ruleset_id IN (4101, 4102)"),
                  "");
        definitions(c.definitions);
        if (c.severities)
            severities(c.severities);
        // The log is cumulative over the cases, so the expected count is relative: the direct
        // offer writes the line once and the offer made inside al_channel_init writes it again,
        // hence before + 2.
        size_t before = count_of(log(), std::string(c.key) + ": ");
        EXPECT_EQ(al_event_publish_offer(&ld), c.offer) << log();
        EXPECT_EQ(al_channel_init(&ld), c.init) << log();
        EXPECT_EQ(count_of(log(), std::string(c.key) + ": "), before + 2) << log();
        // The cases before the last leave alarms_on at 1, so the 0 expected in the last one shows
        // that a failed open switches it off.
        EXPECT_EQ(ld.alarms_on, c.init == 1 ? 1 : 0);
        if (ld.alarm_channel == nullptr) {
            EXPECT_EQ(c.init, -1) << "only a failed open releases the name";
            ld.alarm_channel = strdup("alarms");
        }
    }
}

TEST_F(AlarmChannel, FailedOfferDisconnectsAndReleasesTheName)
{
    // The definition is enabled but its type is empty. The offer fails only after the channel has
    // been connected, which is why the last call seen on the bridge is the disconnect.
    definitions("(4101, 101, 'T', '', 'perf')");
    severities("(4101, 101, 1, 'Cleared')");
    ASSERT_TRUE(bridge->command("topics Alarm alarms"));
    EXPECT_EQ(al_channel_init(&ld), -1);
    EXPECT_EQ(ld.alarms_on, 0);
    EXPECT_EQ(ld.alarm_channel, nullptr);
    EXPECT_EQ(calls().back(), "disconectFromTopic Alarm alarms");
}

TEST_F(AlarmChannel, NotificationPairs)
{
    // No channel is opened in this test; formatting works on the context alone, so the flag is set
    // by hand.
    ld.alarms_on = 1;
    // The trend compares the previous sequence with that of the chosen row. Sequence 1 means
    // clear, and above it a lower number is more severe: 3 to 2 is "More Severe", 2 to 1 is "Less
    // Severe", 1 to 2 is "More Severe" again, and 2 to 2 is "No Change". Without use_trend the
    // pair is still sent, with an empty value.
    struct pair_case {
        const char *what;
        unsigned char reportpred;
        unsigned char use_trend;
        int16_t previous;
        int chosen;    /* 0: the clear row (sequence 1), 1: Critical (sequence 2) */
        const char *trend;
    } cases[] = {
        {"a new alarm", 0, 1, -1, 1, "More Severe"},
        {"cleared", 1, 1, 2, 0, "Less Severe"},
        {"raised from clear", 0, 1, 1, 1, "More Severe"},
        {"more severe than before", 0, 1, 3, 1, "More Severe"},
        {"unchanged", 0, 1, 2, 1, "No Change"},
        {"no trend asked", 1, 0, 3, 1, ""},
    };
    for (const pair_case &c : cases) {
        SCOPED_TRACE(c.what);
        alarm_def_rec *row = defs.rows[static_cast<size_t>(c.chosen)];
        // The row and alarm_info are shared by all cases, so every input is set anew; otherwise
        // the value of the case before would carry over.
        row->reportpred = c.reportpred;
        run.alarm_info.use_trend = c.use_trend;
        run.alarm_info.previous_seq = c.previous;
        ns_notification *n = al_event_format(&ld, row, &run.alarm_info);
        ASSERT_NE(n, nullptr);
        EXPECT_STREQ(n->domain_name, "perf");
        EXPECT_STREQ(n->type_name, "QoS");
        EXPECT_STREQ(n->event_name, "HighDrop");
        EXPECT_EQ(n->n_header, 0);
        strings got;
        for (int i = 0; i < n->n_data; i++) {
            EXPECT_EQ(n->data[i].type, NS_STRING);
            got.push_back(std::string(n->data[i].name) + "=" + n->data[i].value.string_value);
        }
        strings want = {"ALARM_ID=101",
                        "REPORT_ID=7",
                        "SPECIFIC_PROBLEM=HighDrop",
                        "MANAGED_OBJECT_INSTANCE=cell-7",
                        "MANAGED_OBJECT_CLASS=Cell",
                        "EVENT_TYPE=QoS",
                        "EVENT_TIME=1700000000",
                        "PROBABLE_CAUSE=call drops",
                        std::string("TREND_INDICATION=") + c.trend,
                        "MONITORED_ATTRIBUTE=23",
                        "ADDITIONAL_TEXT=Drop rate critical",
                        std::string("ALARM_SEVERITY=") + row->severity};
        // The predicate is the one optional pair and comes last, so a notification has 12 pairs
        // without it and 13 with it.
        if (c.reportpred)
            want.push_back("ALARM_PREDICATE=DROPS >= 20");
        EXPECT_EQ(got, want);
        // The texts in got are copies, so the notification can be released once the comparison is
        // done.
        al_event_tidy_notif(n);
    }
}

TEST_F(AlarmChannel, LongInputTextsAreCutAtACharacterAndTimesKeepTheirFullValue)
{
    free(run.alarm_info.key);
    // The two-byte character fills bytes 1024 and 1025. A plain cut at 1024 bytes would keep half
    // of it, so the whole character is dropped and 1023 bytes remain.
    std::string key = std::string(1023, 'k') + "\xc3\xa9" + "tail";   /* a two-byte character across the limit */
    run.alarm_info.key = strdup(key.c_str());
    free(run.alarm_info.value);
    run.alarm_info.value = nullptr;
    // Above the 32-bit range, whose unsigned maximum is 4294967295, so a narrower type anywhere on
    // the way to the text would change the digits.
    run.alarm_info.event_time = 4102444800123LL;
    ns_notification *n = al_event_format(&ld, defs.rows[1], &run.alarm_info);
    ASSERT_NE(n, nullptr);
    // The indexes follow the pair order of NotificationPairs: 3 is MANAGED_OBJECT_INSTANCE, 6 is
    // EVENT_TIME and 9 is MONITORED_ATTRIBUTE.
    EXPECT_EQ(std::string(n->data[3].value.string_value), std::string(1023, 'k'));
    EXPECT_STREQ(n->data[6].value.string_value, "4102444800123");
    EXPECT_STREQ(n->data[9].value.string_value, "") << "no monitored value: the empty text";
    EXPECT_EQ(count_of(log(), "MAP_MSG_AL_VALUE_TRUNCATED_2: "), 1u) << log();
    al_event_tidy_notif(n);
}

TEST_F(AlarmChannel, PushWithOneReconnectAndRetry)
{
    usual_definitions();
    ASSERT_TRUE(bridge->command("topics Alarm alarms"));
    ASSERT_EQ(al_channel_init(&ld), 1) << log();
    struct retry_case {
        const char *what;
        int failures;   /* pushes that raise TRANSIENT */
        int sent;       /* alarms counted as sent */
        size_t pushes;
    } cases[] = {
        {"first push", 0, 1, 1},
        {"one dropped push", 1, 1, 2},
        {"both pushes dropped: given up with a warning", 2, 0, 2},
    };
    for (const retry_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each scripted outcome is used up by one push. At most two are queued and a send makes up
        // to two pushes, so none is left over for the next case.
        for (int i = 0; i < c.failures; i++)
            ASSERT_TRUE(bridge->command("outcome publishToTopic raise TRANSIENT"));
        bridge->clear_records();
        ld.alarms_sent = 0;
        // The answer is 1 even when both pushes were dropped; only alarms_sent tells whether the
        // alarm went out. The null row key sends at once, without the queue.
        EXPECT_EQ(al_event_send(&handle, nullptr), 1) << log();
        EXPECT_EQ(ld.alarms_sent, c.sent);
        EXPECT_EQ(publishes(), c.pushes);
    }
    ld.alarms_on = 0;
    EXPECT_EQ(al_event_send(&handle, nullptr), 0) << "alarms off";
}

TEST_F(AlarmChannel, ReconnectThatFindsNoAlarmTypesLosesTheAlarmWithAWarning)
{
    usual_definitions();
    ASSERT_TRUE(bridge->command("topics Alarm alarms"));
    ASSERT_EQ(al_channel_init(&ld), 1) << log();
    /* The channel is gone from the bridge and its severities from the database. */
    ASSERT_TRUE(bridge->command("topics Alarm"));
    ASSERT_TRUE(bridge->command("outcome connectToTopic raise bridge"));
    // With no severities the offer made during the reconnect answers 2, as in OfferOutcomes: the
    // channel is back but carries no alarm types, so the push is not repeated.
    ASSERT_EQ(db().exec("DELETE FROM lc_alarm_severity WHERE ruleset_id = 4101"), "");
    bridge->clear_records();
    EXPECT_EQ(al_event_send(&handle, nullptr), 1) << "the row that raised it stands\n" << log();
    EXPECT_EQ(ld.alarms_sent, 0);
    EXPECT_EQ(publishes(), 0u);
    EXPECT_EQ(count_of(log(), "MAP_MSG_AL_NOTIF_LOST_1: "), 1u) << log();
    strings got = calls();
    EXPECT_NE(std::find(got.begin(), got.end(), "createTopic Alarm alarms"), got.end());
    EXPECT_EQ(got.back(), "availableTopics Alarm") << "re-created and connected, then no second push";
    EXPECT_NE(log().find("MAP_MSG_EVENT_PUB_OFFER_FAIL_1: "), std::string::npos) << log();
}

TEST_F(AlarmChannel, ChannelKindsOnTheWireBothWays)
{
    usual_definitions();
    lc.event_keys = nullptr;
    ld.event_channel = strdup("ldevents");
    /* Each name listed under the other kind only: neither channel is found. */
    ASSERT_TRUE(bridge->command("topics Event alarms"));
    ASSERT_TRUE(bridge->command("topics Alarm ldevents"));
    ASSERT_EQ(al_channel_init(&ld), 1) << log();
    ASSERT_EQ(ldevent_init(&ld), 1) << log();
    // Each open finds its name missing from the listing of its own kind and therefore issues a
    // connect, which the double accepts as no failure was scripted.
    EXPECT_EQ(calls(), (strings{"availableTopics Alarm", "connectToTopic Alarm alarms", "availableTopics Event",
                                "connectToTopic Event ldevents"}));
    EXPECT_EQ(al_event_send(&handle, nullptr), 1);
    EXPECT_EQ(publishes(), 0u) << "an event topic named alarms is not the alarm channel";
    EXPECT_EQ(ld.alarms_sent, 0);

    ASSERT_TRUE(bridge->command("topics Event ldevents"));
    ASSERT_TRUE(bridge->command("topics Alarm alarms"));
    bridge->clear_records();
    ASSERT_EQ(al_event_send(&handle, nullptr), 1);
    EXPECT_EQ(ld.alarms_sent, 1);
    // Closing a channel lists the topics of its kind and then disconnects, which gives the last
    // four calls expected below.
    EXPECT_EQ(ldevent_tidy("ldevents", NS_EVENT_CHANNEL), 1);
    EXPECT_EQ(ldevent_tidy("alarms", NS_ALARM_CHANNEL), 1);
    EXPECT_EQ(calls(), (strings{"availableTopics Alarm", "publishToTopic Alarm alarms", "availableTopics Event",
                                "disconectFromTopic Event ldevents", "availableTopics Alarm",
                                "disconectFromTopic Alarm alarms"}));
    // TearDown does not free the event channel name, so the test that set it does.
    free(ld.event_channel);
}

TEST_F(AlarmChannel, QueuedAlarmWaitsForItsRowsThenGoesOutOnce)
{
    open_channel_with_queue();
    if (HasFatalFailure())
        return;
    bridge->clear_records();

    /* One row of key K is still on its way (in the cache or an unloaded data file). */
    ASSERT_TRUE(lqm_increment_count(alarmevents_queue, "cell_tab|K"));
    // 1 also covers an alarm that was only queued; alarms_queued and alarms_sent tell the two
    // apart.
    ASSERT_EQ(al_event_send(&handle, "cell_tab|K"), 1);
    EXPECT_EQ(ld.alarms_queued, 1);
    EXPECT_EQ(publishes(), 0u) << "held while its row is not loaded";

    // The count falls from 1 to 0, which makes the alarm ready but does not send it; lqm_flush
    // does.
    ASSERT_TRUE(lqm_decrement_count(alarmevents_queue, "cell_tab|K"));
    EXPECT_EQ(publishes(), 0u) << "not before the load pass flushes the queue";
    lqm_flush(alarmevents_queue);
    EXPECT_EQ(publishes(), 1u);
    EXPECT_EQ(ld.alarms_sent, 1);

    /* An alarm without a row key is sent at once, cache or not. */
    ASSERT_EQ(al_event_send(&handle, nullptr), 1);
    EXPECT_EQ(publishes(), 2u);
    EXPECT_EQ(lqm_tidy(alarmevents_queue), 1);
    alarmevents_queue = nullptr;
    gbl_ld_comm = nullptr;
}

/*
 * Short of memory at any allocation of the send, the alarm is queued whole
 * or not at all, and nothing leaks: the flush publishes one whole
 * notification per send that queued one.
 */
TEST_F(AlarmChannel, AQueuedNotificationIsAllOrNothingAtEveryAllocation)
{
    open_channel_with_queue();
    if (HasFatalFailure())
        return;
    // This count stays at 1 during the whole fault loop, so every alarm that gets queued is held
    // there and nothing is published before the flush.
    ASSERT_TRUE(lqm_increment_count(alarmevents_queue, "cell_tab|K"));
    bridge->clear_records();
    long queued = 0;
    int answer = 0;
    oxt::alloc_fault_each(
        [&] {
            // alarms_queued keeps growing over the repeated sends, so the difference shows whether
            // this one queued its alarm.
            long before = ld.alarms_queued;
            answer = al_event_send(&handle, "cell_tab|K");
            queued += ld.alarms_queued - before;
        },
        [&](unsigned long n, bool failed) {
            // Any answer but 1 is accepted only for a run in which the allocation really failed.
            if (answer != 1) {
                EXPECT_TRUE(failed) << "allocation " << n;
            }
        });
    // Without this check, a loop that queued nothing would still pass the comparison below, as 0
    // publishes equal 0 queued.
    EXPECT_GT(queued, 0);
    ASSERT_TRUE(lqm_decrement_count(alarmevents_queue, "cell_tab|K"));
    lqm_flush(alarmevents_queue);
    EXPECT_EQ(publishes(), static_cast<size_t>(queued)) << log();
    for (const std::string &line : bridge->records())
        if (line.find("publishToTopic") != std::string::npos) {
            // Twelve is the full set of pairs without ALARM_PREDICATE; a smaller count would mean
            // that a half-built notification got into the queue.
            EXPECT_EQ(count_of(line, "\"name\":"), 12u) << "every published alarm whole: " << line;
        }
    EXPECT_EQ(lqm_tidy(alarmevents_queue), 1);
    alarmevents_queue = nullptr;
    gbl_ld_comm = nullptr;
}

}  // namespace
