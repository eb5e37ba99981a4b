/*
 * The event channel's steps one by one, on a hand-built loader context
 * against the suite's database, a real omniNames and the bridge double:
 * what fails the channel open and what does not, the library's log sink,
 * events off when the datasource has no event keys, and every step short of
 * memory at each of its allocations in turn.
 */
#include "alloc_fault.h"
#include "eh_table.h"
#include "expr.h"
#include "isi.h"
#include "lc_context.h"
#include "ld_comm.h"
#include "ldevent.h"
#include "lqm.h"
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

// getenv gives null for an unset variable and strdup must not be given one, so null is passed
// through. The copies are released with free, which accepts null.
char *copy(const char *text)
{
    return text ? strdup(text) : nullptr;
}

// The search resumes one character after the start of a match, so overlapping matches count too:
// "aa" is found twice in "aaa".
size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// The fixture wires ld by hand to a loader context with one event key, a datasource with the ORB
// arguments and an open database connection, so that a test can call one channel function at a
// time. What the function did is then read from the fields of ld, the log file and the bridge's
// records.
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
        // The record's fields are non-const pointers, hence the casts. The texts are still
        // literals and must not be written to or freed.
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
        // Both pointers name one connection, so TearDown closes it through conn alone.
        ld.conn = ld.conn2 = zefdb_open(ld.db, ld.db_connect, ld.db_user, ld.db_password);
        ASSERT_NE(ld.conn, nullptr);
        ld.lc = &lc;
        ld.ds = &ds;
        // The name must come from the heap, because a failed ldevent_init releases it and leaves
        // the field null.
        ld.event_channel = strdup("ldevents");
    }

    void TearDown() override
    {
        // conn is null after a failed renewal, and a set-up that stopped early may have neither a
        // connection nor a database handle.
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

    size_t publishes() const
    {
        size_t n = 0;
        for (const std::string &op : ops())
            n += op == "publishToTopic";
        return n;
    }

    strings ops() const
    {
        strings out;
        for (const std::string &line : bridge->records()) {
            // The 6 is the length of the searched text, so at + 6 is where the value starts. In
            // {"op":"createTopic"} the match is at 1, the value starts at 7 and its closing quote
            // is at 18, which gives a length of 18 - 1 - 6 = 11. Each record must spell the field
            // exactly so, without blanks.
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
    // Before the open both pointers named the same connection, so the renewal has to move both.
    // One left behind would still name the old connection.
    EXPECT_EQ(ld.conn, ld.conn2);
    EXPECT_NE(log().find("MAP_MSG_RECONNECTED: "), std::string::npos) << log();
    EXPECT_EQ(ops(), strings{"availableTopics"}) << "listed: connected without a call";
    EXPECT_EQ(ldevent_tidy("ldevents", NS_EVENT_CHANNEL), 1);
}

TEST_F(EventChannel, WhiteSpaceOnlyOrbStringFailsWithoutALibraryCall)
{
    // The text is neither null nor empty, so a plain check for a missing string would let it
    // through. Only splitting it shows that it holds no argument.
    ds.orb_args = "  \t ";
    EXPECT_EQ(ld_channel_init(&ld, "ldevents", NS_EVENT_CHANNEL), 0);
    EXPECT_EQ(ldevent_library_started(), 0);
    EXPECT_NE(log().find("MAP_MSG_EVENT_NS_ORB_ERR_1: "), std::string::npos) << log();
    EXPECT_TRUE(bridge->records().empty());
}

TEST_F(EventChannel, FailedRenewalOfTheConnectionFailsTheOpen)
{
    // The replacement is again a heap copy, since TearDown frees whatever the field holds by then.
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
    // With events off the answer is 7, which a caller can tell from the 1 and 0 that EventMemory
    // expects of a send with events on.
    EXPECT_EQ(ldevent_send(&ld), 7);
    EXPECT_EQ(ld.alarm_counter_3, 0);
}

TEST_F(EventChannel, BridgeAwayAtOpenKeepsEventsOnWithTheChannelPending)
{
    // Only the bridge goes and the naming service stays up. Unlike a failed renewal of the
    // connection, this must not fail the open or release the channel name.
    bridge.reset();
    ASSERT_EQ(ldevent_init(&ld), 1);
    EXPECT_EQ(ld.events_on, 1);
    EXPECT_NE(ld.event_channel, nullptr);
    EXPECT_NE(log().find("MAP_MSG_EVENT_CHANNEL_PENDING_1: "), std::string::npos) << log();
}

TEST_F(EventChannel, LibraryLinesAreLoggedAtTheirLevels)
{
    // The last two levels, 7 and -1, lie outside the library's named ones and must fall back to
    // DEBUG.
    struct level_case {
        int library;
        const char *loader;
    } cases[] = {{NS_LOG_DEBUG, "DEBUG"}, {NS_LOG_INFO, "INFO"},   {NS_LOG_AUDIT, "AUDIT"},
                 {NS_LOG_WARNING, "WARNING"}, {NS_LOG_ERROR, "ERROR"}, {NS_LOG_FATAL, "FATAL"},
                 {7, "DEBUG"},               {-1, "DEBUG"}};
    for (const level_case &c : cases) {
        // The %s has to reach the log unchanged, which proves that the library's line is passed as
        // an argument and not used as a format. The level number makes each line different, so a
        // search cannot be satisfied by the line of an earlier case.
        std::string text = "line %s of level " + std::to_string(c.library);
        EXPECT_EQ(map_log_callback(static_cast<ns_log_level>(c.library), text.c_str()), 0);
        std::string expected = std::string("LOADER ") + c.loader + " (" + std::to_string(getpid()) +
                               "): MAP_MSG_NS_1: Notification library: " + text;
        EXPECT_NE(log().find(expected), std::string::npos) << expected << "\n" << log();
    }
    EXPECT_EQ(map_log_callback(NS_LOG_ERROR, nullptr), 2);
}

/*
 * The statistics and the events of a file short of memory: two event keys
 * on one block (the row's table and NC element, new values in every row),
 * the run state of one row, a statistics table and a data-loaded queue.
 */
class EventMemory : public EventChannel {
protected:
    void SetUp() override
    {
        EventChannel::SetUp();
        if (HasFatalFailure())
            return;
        two_keys[0] = {const_cast<char *>("CELLSTATS"), const_cast<char *>("@TABLENAME"),
                       const_cast<char *>("table_loaded"), const_cast<char *>("TABLE"),
                       const_cast<char *>("perf")};
        two_keys[1] = {const_cast<char *>("CELLSTATS"), const_cast<char *>("@NC_ID"),
                       const_cast<char *>("cell_loaded"), const_cast<char *>("CELL"),
                       const_cast<char *>("perf")};
        // This replaces the single key of the base set-up. lc already points at key_list, so
        // changing the list is enough.
        key_list.keys = two_keys;
        key_list.count = 2;
        block = {const_cast<char *>("CELLSTATS"), 0, 2};
        blocks.by_object_name = eh_create(8);
        ASSERT_NE(blocks.by_object_name, nullptr);
        // The key length 9 leaves out the terminating null of CELLSTATS. The table is given the
        // address of a fixture member, so block has to outlive it.
        ASSERT_EQ(eh_enter(blocks.by_object_name, "CELLSTATS", 9, &block, EH_UNIQUE), 1);
        lc.block_keys = &blocks;
        ld.expr = expr_init(0, nullptr);
        ASSERT_NE(ld.expr, nullptr);
        // The flag is set by hand because this set-up opens no channel. A test that publishes
        // calls ldevent_init itself.
        ld.events_on = 1;
        rec.block_name = "CELLSTATS";
        run.rec = &rec;
        handle.ctx = &ld;
        handle.run = &run;
        isi.current_file = "E1.lif";
        ld.isi = &isi;
        ASSERT_EQ(ldstat_init(&ld), 1);
    }

    void TearDown() override
    {
        if (dataloaded_queue)
            lqm_tidy(dataloaded_queue);
        dataloaded_queue = nullptr;
        // gbl_ld_comm and dataloaded_queue outlive the fixture, while ld is a member of it. Both
        // are reset so that the next test does not find a pointer to a destroyed object.
        gbl_ld_comm = nullptr;
        if (ld.ldstat)
            ldstat_tidy(&ld);
        if (ld.expr)
            expr_tidy(ld.expr);
        if (blocks.by_object_name)
            eh_free(blocks.by_object_name, 0);
        EventChannel::TearDown();
    }

    /* The next row's values: "t<n>" under the first key, "n<n>" under the second. */
    void next_row(int n)
    {
        // The hold keeps the test's own string allocations out of the injected failures, so that
        // only the loader's code is made to run short.
        oxt::alloc_fault_hold hold;
        table_text = "t" + std::to_string(n);
        nc_text = "n" + std::to_string(n);
        // The run points into the two strings, so these pointers last only until the next call. A
        // statistics entry has to keep its own text: t0 is still found after many later rows.
        run.table_name = &table_text[0];
        run.nc_id = &nc_text[0];
        run.start_time = 1700000000 + n;
        run.end_time = 1700000900 + n;
    }

    /* The count of a value in the statistics, -1 when it has no entry. */
    int64_t count_of_value(const std::string &value)
    {
        oxt::alloc_fault_hold hold;
        // A cursor of -1 and null starts the visit at the beginning, so each lookup searches the
        // whole table afresh.
        eh_visit_cursor cursor = {-1, nullptr};
        for (ldstat_entry *e = ldstat_fetch(ld.ldstat, &cursor); e;
             e = ldstat_fetch(ld.ldstat, &cursor))
            if (value == e->key_value)
                return e->count;
        return -1;
    }

    event_key_rec two_keys[2];
    block_key_rec block{};
    block_key_index blocks{};
    input_record rec{};
    map_state run{};
    map_handle handle{};
    isi_handle isi{};
    std::string table_text, nc_text;
};

TEST_F(EventMemory, ARowIsCountedUnderAllItsKeysOrNoneAtEveryAllocation)
{
    int n = 0;
    int result = 0;
    // The first function is run again and again with the failure moved to another allocation, and
    // the second checks each attempt. As n grows after every check, each attempt brings values not
    // seen before, such as t3 and n3. A count can therefore only be 1 for a row taken or -1 for a
    // row refused, and a leftover from an earlier attempt cannot pass for either.
    unsigned long allocations = oxt::alloc_fault_each(
        [&] {
            next_row(n);
            result = ldstat_update(&handle);
        },
        [&](unsigned long at, bool failed) {
            const int64_t table = count_of_value("t" + std::to_string(n));
            const int64_t cell = count_of_value("n" + std::to_string(n));
            if (result == 1) {
                EXPECT_EQ(table, 1) << "allocation " << at;
                EXPECT_EQ(cell, 1) << "allocation " << at;
            } else {
                // A refused row is acceptable only when an allocation really failed in this
                // attempt.
                EXPECT_TRUE(failed) << "allocation " << at;
                EXPECT_EQ(table, -1) << "half a row counted at allocation " << at;
                EXPECT_EQ(cell, -1) << "half a row counted at allocation " << at;
            }
            n++;
        });
    EXPECT_GT(allocations, 1u);
    /* A value met again is counted on, without a new entry. */
    next_row(0);
    ASSERT_EQ(ldstat_update(&handle), 1);
    // Attempt 0 already counted t0 once, so the same value must now stand at 2.
    EXPECT_EQ(count_of_value("t0"), 2);
}

TEST_F(EventMemory, AnEventIsBuiltWholeOrNotAtAllAtEveryAllocation)
{
    next_row(0);
    ASSERT_EQ(ldstat_update(&handle), 1);
    eh_visit_cursor cursor = {-1, nullptr};
    ldstat_entry *entry = ldstat_fetch(ld.ldstat, &cursor);
    ASSERT_NE(entry, nullptr);
    ns_notification *n = nullptr;
    // The entry is made and fetched beforehand, so the failures fall on the formatting alone. Each
    // notification that does come back is freed in the check, as the next attempt overwrites n.
    oxt::alloc_fault_each([&] { n = ldevent_format(&ld, entry); },
                          [&](unsigned long at, bool failed) {
                              if (n == nullptr) {
                                  EXPECT_TRUE(failed) << "allocation " << at;
                                  return;
                              }
                              EXPECT_EQ(n->n_data, 5) << "allocation " << at;
                              for (int i = 0; i < n->n_data; i++) {
                                  EXPECT_NE(n->data[i].name, nullptr) << "allocation " << at;
                                  EXPECT_NE(n->data[i].value.string_value, nullptr)
                                      << "allocation " << at;
                              }
                              ldevent_tidy_notif(n);
                          });
}

/*
 * The file's events handed to the data-loaded queue: held while a row of
 * the file is on its way, or given at once to the queue's sender when none
 * is (here a sender without a loader context, which frees them unsent).
 * Every event is taken whole or freed once, and the flush publishes each
 * held one once.
 */
TEST_F(EventMemory, QueuedEventsAreAllOrNothingAtEveryAllocation)
{
    next_row(0);
    ASSERT_EQ(ldstat_update(&handle), 1);
    ASSERT_TRUE(bridge->command("topics Event ldevents"));
    ASSERT_EQ(ldevent_init(&ld), 1) << log();
    /* Two rows, four values: events enough for a queue's room to grow. */
    next_row(1);
    // Rows 0 and 1 leave the entries t0, n0, t1 and n1, which become the four events counted
    // below.
    ASSERT_EQ(ldstat_update(&handle), 1);
    struct queue_case {
        const char *what;
        bool rows_on_their_way;
        int sent; /* ldevent_send when no allocation failed */
    } cases[] = {{"held for the file's rows", true, 1}, {"given to the sender at once", false, 0}};
    for (const queue_case &c : cases) {
        SCOPED_TRACE(c.what);
        // The queue's sender finds its loader context through this global. With null it has
        // nowhere to publish, which is why the second case expects 0 even when no allocation
        // fails.
        gbl_ld_comm = c.rows_on_their_way ? &ld : nullptr;
        bridge->clear_records();
        int result = 0;
        oxt::alloc_fault_each(
            [&] {
                {
                    // Each attempt gets a new queue and a zero counter, set up under the hold, so
                    // events held by the attempt before cannot be counted again.
                    oxt::alloc_fault_hold hold;
                    ld.alarm_counter_4 = 0;
                    dataloaded_queue = lqm_init(16, send_dl_event_callback);
                    ASSERT_NE(dataloaded_queue, nullptr);
                    if (c.rows_on_their_way) {
                        // The count is kept under the same name as isi.current_file. While it is
                        // above zero the file's events stay in the queue.
                        ASSERT_TRUE(lqm_increment_count(dataloaded_queue, "E1.lif"));
                    }
                }
                result = ldevent_send(&ld);
            },
            [&](unsigned long at, bool failed) {
                // The check flushes the queue and builds strings itself, so it runs under the hold
                // too. The failures thus stay within ldevent_send.
                oxt::alloc_fault_hold hold;
                if (result != c.sent) {
                    EXPECT_TRUE(failed) << "allocation " << at;
                    EXPECT_EQ(result, 0) << "allocation " << at;
                }
                EXPECT_EQ(publishes(), 0u) << "nothing goes out before the file's rows are loaded";
                if (c.rows_on_their_way) {
                    if (result == 1) {
                        EXPECT_EQ(ld.alarm_counter_4, 4) << "allocation " << at;
                    }
                    // This takes the count for E1.lif from 1 back to 0, as if its row had been
                    // loaded, and so lets the flush send what was held.
                    ASSERT_TRUE(lqm_decrement_count(dataloaded_queue, "E1.lif"));
                    lqm_flush(dataloaded_queue);
                    // The comparison is with the counter and not with 4, because it must also hold
                    // for an attempt that failed.
                    EXPECT_EQ(publishes(), static_cast<size_t>(ld.alarm_counter_4))
                        << "each held event out once, at allocation " << at;
                }
                for (const std::string &line : bridge->records())
                    if (line.find("publishToTopic") != std::string::npos) {
                        // Five is the number of pairs ldevent_format gives an event, so a lower
                        // count would mean a truncated one.
                        EXPECT_EQ(count_of(line, "\"name\":"), 5u) << "every event whole: " << line;
                    }
                EXPECT_EQ(lqm_tidy(dataloaded_queue), 1);
                // Without this TearDown would tidy the same queue a second time.
                dataloaded_queue = nullptr;
                bridge->clear_records();
            });
    }
}

/* A channel open whose connection renewal fails, short of memory anywhere: events off, name released. */
TEST_F(EventMemory, AFailedOpenEndsTheSameAtEveryAllocation)
{
    /* A name longer than a short string's room: every line that quotes it allocates. */
    const char *const name = "loader_data_loaded_events";
    ASSERT_TRUE(bridge->command(std::string("topics Event ") + name));
    // This open still has the good database name and must succeed. It shows that the topic and the
    // ORB arguments are in order, so the failures below come from the connection.
    ASSERT_EQ(ld_channel_init(&ld, name, NS_EVENT_CHANNEL), 1) << log();
    free(ld.db_connect);
    ld.db_connect = strdup("no_such_database_for_the_loader");
    int result = 1;
    unsigned long allocations = oxt::alloc_fault_each(
        [&] {
            {
                // Every failed open releases the name and turns events off, so both are put back
                // before the next one. Otherwise later attempts would begin in the expected end
                // state and prove nothing. The free meets null from the second attempt on, which
                // is harmless.
                oxt::alloc_fault_hold hold;
                free(ld.event_channel);
                ld.event_channel = strdup(name);
                ld.events_on = 1;
            }
            result = ldevent_init(&ld);
        },
        [&](unsigned long at, bool) {
            // The flag for a failed allocation is ignored here, because the bad database name
            // fails the open in any case and the end state must be the same with or without it.
            EXPECT_EQ(result, 0) << "allocation " << at;
            EXPECT_EQ(ld.events_on, 0) << "allocation " << at;
            EXPECT_EQ(ld.event_channel, nullptr) << "the name is released at allocation " << at;
        });
    EXPECT_GT(allocations, 0u);
}

}  // namespace
