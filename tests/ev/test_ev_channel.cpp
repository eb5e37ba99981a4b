/*
 * The event channel's steps one by one, on a hand-built loader context
 * against the suite's database, a real omniNames and the bridge double:
 * what fails the channel open and what does not, the library's log sink,
 * and events off when the datasource has no event keys.
 */
#include "ldevent.h"
#include "lc_context.h"
#include "log.h"
#include "ns_fixture.h"
#include "pg_test.h"
#include "scratch_dir.h"
#include "zefdb.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

using strings = std::vector<std::string>;

char *copy(const char *text)
{
    return text ? strdup(text) : nullptr;
}

class EventChannel : public oxpg::PgTest {
protected:
    void SetUp() override
    {
        oxpg::PgTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_GE(log_init(LOG_DEBUG, "en", logs.path.c_str(), OX_SOURCE_DIR "/nls", "ev.log"), 0);
        naming.reset(new ns_naming_service);
        bridge.reset(new ns_bridge_double(*naming));
        orb_text = "-ORBInitRef " + naming->init_ref();
        ds.orb_args = orb_text.c_str();
        keys[0] = {const_cast<char *>("CELLSTATS"), const_cast<char *>("CELL_NAME"),
                   const_cast<char *>("cell_loaded"), const_cast<char *>("CELL"), const_cast<char *>("perf")};
        key_list.keys = keys;
        key_list.count = 1;
        lc.event_keys = &key_list;
        ld.db = zefdb_init(20, 10, 1);
        ASSERT_NE(ld.db, nullptr);
        ld.db_connect = copy(getenv("ORACLE_SID"));
        ld.db_user = copy(getenv("DB_USERNAME"));
        ld.db_password = copy(getenv("DB_PASSWORD"));
        ld.conn = ld.conn2 = zefdb_open(ld.db, ld.db_connect, ld.db_user, ld.db_password);
        ASSERT_NE(ld.conn, nullptr);
        ld.lc = &lc;
        ld.ds = &ds;
        ld.event_channel = strdup("ldevents");
    }

    void TearDown() override
    {
        if (ld.conn)
            zefdb_close(ld.db, ld.conn);
        if (ld.db)
            zefdb_tidy(ld.db);
        for (char *text : {ld.db_connect, ld.db_user, ld.db_password, ld.event_channel})
            free(text);
        log_tidy();
        bridge.reset();
        naming.reset();
    }

    std::string log() const { return logs.read("ev.log"); }

    strings ops() const
    {
        strings out;
        for (const std::string &line : bridge->records()) {
            size_t at = line.find("\"op\":\"");
            out.push_back(line.substr(at + 6, line.find('"', at + 6) - at - 6));
        }
        return out;
    }

    oxt::scratch_dir logs;
    std::unique_ptr<ns_naming_service> naming;
    std::unique_ptr<ns_bridge_double> bridge;
    std::string orb_text;
    datasource_data ds{};
    event_key_rec keys[1];
    event_key_list key_list{};
    lc_context lc{};
    ld_comm ld{};
};

TEST_F(EventChannel, OpensConnectsAndOffersWithOneRenewalOfTheConnection)
{
    ASSERT_TRUE(bridge->command("topics Event ldevents"));
    ASSERT_EQ(ldevent_init(&ld), 1) << log();
    EXPECT_EQ(ld.events_on, 1);
    EXPECT_EQ(ldevent_library_started(), 1);
    EXPECT_NE(ld.conn, nullptr);
    EXPECT_EQ(ld.conn, ld.conn2);
    EXPECT_NE(log().find("MAP_MSG_RECONNECTED: "), std::string::npos) << log();
    EXPECT_EQ(ops(), strings{"availableTopics"}) << "listed: connected without a call";
    EXPECT_EQ(ldevent_tidy("ldevents", NS_EVENT_CHANNEL), 1);
}

TEST_F(EventChannel, WhiteSpaceOnlyOrbStringFailsWithoutALibraryCall)
{
    ds.orb_args = "  \t ";
    EXPECT_EQ(ld_channel_init(&ld, "ldevents", NS_EVENT_CHANNEL), 0);
    EXPECT_EQ(ldevent_library_started(), 0);
    EXPECT_NE(log().find("MAP_MSG_EVENT_NS_ORB_ERR_1: "), std::string::npos) << log();
    EXPECT_TRUE(bridge->records().empty());
}

TEST_F(EventChannel, FailedRenewalOfTheConnectionFailsTheOpen)
{
    free(ld.db_connect);
    ld.db_connect = strdup("no_such_database_for_the_loader");
    EXPECT_EQ(ldevent_init(&ld), 0);
    EXPECT_EQ(ld.events_on, 0);
    EXPECT_EQ(ld.event_channel, nullptr) << "the name is released";
    EXPECT_EQ(ld.conn, nullptr);
    EXPECT_NE(log().find("MAP_MSG_RECONNECT_FAIL: "), std::string::npos) << log();
    EXPECT_TRUE(bridge->records().empty()) << "no channel call after the failed renewal";
}

TEST_F(EventChannel, NoEventKeysLeavesEventsOffAndNothingToSend)
{
    lc.event_keys = nullptr;
    ASSERT_EQ(ldevent_init(&ld), 1);
    EXPECT_EQ(ld.events_on, 0);
    EXPECT_EQ(ldevent_send(&ld), 7);
    EXPECT_EQ(ld.alarm_counter_3, 0);
}

TEST_F(EventChannel, BridgeAwayAtOpenKeepsEventsOnWithTheChannelPending)
{
    bridge.reset();
    ASSERT_EQ(ldevent_init(&ld), 1);
    EXPECT_EQ(ld.events_on, 1);
    EXPECT_NE(ld.event_channel, nullptr);
    EXPECT_NE(log().find("MAP_MSG_EVENT_CHANNEL_PENDING_1: "), std::string::npos) << log();
}

TEST_F(EventChannel, LibraryLinesAreLoggedAtTheirLevels)
{
    struct level_case {
        int library;
        const char *loader;
    } cases[] = {{NS_LOG_DEBUG, "DEBUG"}, {NS_LOG_INFO, "INFO"},   {NS_LOG_AUDIT, "AUDIT"},
                 {NS_LOG_WARNING, "WARNING"}, {NS_LOG_ERROR, "ERROR"}, {NS_LOG_FATAL, "FATAL"},
                 {7, "DEBUG"},               {-1, "DEBUG"}};
    for (const level_case &c : cases) {
        std::string text = "line %s of level " + std::to_string(c.library);
        EXPECT_EQ(map_log_callback(static_cast<ns_log_level>(c.library), text.c_str()), 0);
        std::string expected = std::string("LOADER ") + c.loader + " (" + std::to_string(getpid()) +
                               "): MAP_MSG_NS_1: Notification library: " + text;
        EXPECT_NE(log().find(expected), std::string::npos) << expected << "\n" << log();
    }
    EXPECT_EQ(map_log_callback(NS_LOG_ERROR, nullptr), 2);
}

}  // namespace
