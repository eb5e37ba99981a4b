/*
 * The alarm engine with the loader's sender installed: the worked example's
 * rows evaluated against a real segment raise, escalate and clear the alarm,
 * and each change reaches the bridge double as one notification on the
 * alarm channel with the pairs the definition rows and the row give.
 */
#include "al_fixture.h"

#include "ldevent.h"
#include "ns_fixture.h"
#include "ns_json.h"

using namespace alt;

namespace {

// The fixture puts a real naming service and a bridge double behind the ctx_ that AlTest owns,
// then installs al_event_send so that the engine's state changes leave the process. A test feeds
// rows and reads the result back from the bridge's records through published(). ds_ and orb_text
// are members because ctx_ and ds_ keep raw pointers to them for the whole test.
class AlarmEngineSend : public AlTest {
protected:
    void SetUp() override
    {
        AlTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so without this
        // check the set-up would go on over a half-built base.
        if (HasFatalFailure())
            return;
        naming.reset(new ns_naming_service);
        bridge.reset(new ns_bridge_double(*naming));
        ASSERT_TRUE(bridge->command("topics Alarm alarms"));
        orb_text = "-ORBInitRef " + naming->init_ref();
        ds_.orb_args = orb_text.c_str();
        ctx_.ds = &ds_;
        ctx_.datasource_id = 7;
        // These are heap copies because TearDown hands them to free. The three environment
        // variables must be set, as strdup takes no null pointer.
        ctx_.db_connect = strdup(std::getenv("ORACLE_SID"));
        ctx_.db_user = strdup(std::getenv("DB_USERNAME"));
        ctx_.db_password = strdup(std::getenv("DB_PASSWORD"));
        ctx_.alarm_channel = strdup("alarms");
        al_set_event_sender(al_event_send);
    }

    void TearDown() override
    {
        for (char *text : {ctx_.db_connect, ctx_.db_user, ctx_.db_password, ctx_.alarm_channel})
            std::free(text);
        AlTest::TearDown();
        // The bridge was built on *naming, so it has to go first.
        bridge.reset();
        naming.reset();
    }

    /* The published notifications, each as "NAME=value" pairs. */
    std::vector<std::map<std::string, std::string>> published() const
    {
        std::vector<std::map<std::string, std::string>> out;
        for (const std::string &line : bridge->records()) {
            ns_json call = ns_json::parse(line);
            if (call["op"].text != "publishToTopic")
                continue;
            EXPECT_EQ(call["type"].text, "Alarm");
            // A repeated name would overwrite the earlier pair, so the map's size counts distinct
            // names.
            std::map<std::string, std::string> pairs;
            for (const ns_json &p : call["data"].items)
                pairs[p["name"].text] = p["value"].text;
            out.push_back(pairs);
        }
        return out;
    }

    std::unique_ptr<ns_naming_service> naming;
    std::unique_ptr<ns_bridge_double> bridge;
    std::string orb_text;
    datasource_data ds_{};
};

TEST_F(AlarmEngineSend, EachStateChangeIsOneNotificationOnTheAlarmChannel)
{
    ASSERT_EQ(db().exec(worked_example_sql()), "");
    ASSERT_EQ(load_defs(), 1);
    ASSERT_EQ(al_channel_init(&ctx_), 1);
    conn_ = ctx_.conn;   /* the open renewed the connection */
    shm_test::segment_guard g("al engine send");
    ASSERT_EQ(attach(g), 1);
    struct change {
        int64_t start;
        const char *drops;
        const char *severity;   /* none: no notification */
        const char *trend;
    } rows[] = {
        {0, "8", "Major", "More Severe"},
        {300, "9", nullptr, nullptr},
        {600, "25", "Critical", "More Severe"},
        {900, "12", nullptr, nullptr},
        {1200, "2", "Cleared", "Less Severe"},
    };
    size_t expected = 0;
    for (const change &r : rows) {
        SCOPED_TRACE(r.start);
        ASSERT_EQ(row({{"CELL_ID", "c17"}, {"DROPS", r.drops}}, B + r.start, B + r.start + 300), AL_DONE);
        std::vector<std::map<std::string, std::string>> got = published();
        // published() returns everything since the start, so a silent row must leave the total as
        // it was. Over the five rows the total runs 1, 1, 2, 2, 3.
        if (r.severity == nullptr) {
            EXPECT_EQ(got.size(), expected);
            continue;
        }
        ASSERT_EQ(got.size(), ++expected);
        const std::map<std::string, std::string> &n = got.back();
        // The size check catches an extra or a lost pair, including those not compared by value
        // below.
        EXPECT_EQ(n.size(), 12u);
        EXPECT_EQ(n.at("ALARM_ID"), "101");
        EXPECT_EQ(n.at("ALARM_SEVERITY"), r.severity);
        EXPECT_EQ(n.at("MANAGED_OBJECT_INSTANCE"), "c17");
        EXPECT_EQ(n.at("MANAGED_OBJECT_CLASS"), "Cell");
        EXPECT_EQ(n.at("MONITORED_ATTRIBUTE"), r.drops);
        EXPECT_EQ(n.at("TREND_INDICATION"), r.trend);
        // The event carries the start of the row's period, not its end: the row at 600 ends at 900
        // and reports B + 600.
        EXPECT_EQ(n.at("EVENT_TIME"), std::to_string(B + r.start));
    }
    EXPECT_EQ(ctx_.alarms_sent, 3);
    EXPECT_EQ(ldevent_tidy("alarms", NS_ALARM_CHANNEL), 1);
}

}  // namespace
