/*
 * Alarm state persistence against the real server: the history text both
 * ways, the save of the last loader (exact rows, only the last one writes,
 * one refused INSERT losing nothing else), the restore at the next start
 * (rows read and deleted, ageing, outdated and stably clear states dropped,
 * a key already live skipped, an orphan row dropped, an unreadable row).
 */
#include "al_fixture.h"

using namespace alt;

namespace {

TEST(AlHistoryText, RoundTripAndLeniency)
{
    std::vector<alarm_history_rec> h = {{1300, 1600, 2}, {1000, 1300, 2}};
    std::string text;
    ASSERT_EQ(al_predlist2string(&h, &text), 0);
    EXPECT_EQ(text, "|1300 1600 2|1000 1300 2|");
    std::vector<alarm_history_rec> back;
    ASSERT_TRUE(al_string2predlist(text, &back));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].start, 1000);
    std::vector<alarm_history_rec> empty;
    EXPECT_EQ(al_predlist2string(&empty, &text), 7);
    /* Empty segments are skipped, short ones dropped; no bars: not a history. */
    ASSERT_TRUE(al_string2predlist("||1 2 3||4 5|", &back));
    EXPECT_EQ(back.size(), 1u);
    EXPECT_FALSE(al_string2predlist("1 2 3", &back));
    /* The text stays below 2000 characters: older entries are dropped. */
    std::vector<alarm_history_rec> many(200, alarm_history_rec{1797552000, 1797552300, 3});
    ASSERT_EQ(al_predlist2string(&many, &text), 0);
    EXPECT_LT(text.size(), 2000u);
    EXPECT_EQ(text.back(), '|');
}

class AlPersist : public AlTest {
protected:
    /* The worked example's five rows. */
    void run_example()
    {
        const char *drops[] = {"8", "9", "25", "12", "2"};
        for (int i = 0; i < 5; i++)
            ASSERT_EQ(row({{"CELL_ID", "c17"}, {"DROPS", drops[i]}}, B + 300 * i, B + 300 * i + 300), AL_DONE);
    }
    /* The save of the last loader, then the removal with the lock still held. */
    int save_and_leave(const shm_test::segment_guard &g)
    {
        int r = al_state_tidy(&h_, 0);
        zef_shm_detach(g.name(), 0);
        return r;
    }
};

TEST_F(AlPersist, LastLoaderSavesTheWorkedExampleAndTheNextStartRestoresIt)
{
    ASSERT_EQ(db().exec(worked_example_sql()), "");
    ASSERT_EQ(load_defs(), 1);
    {
        shm_test::segment_guard g("al save");
        ASSERT_EQ(attach(g), 1);
        run_example();
        clock_value() = B + 2000;
        ASSERT_EQ(save_and_leave(g), 1);
        EXPECT_FALSE(shm_test::segment_exists(g.key()));
    }
    EXPECT_EQ(db().rows("SELECT alarm_id, ruleset_id, key_value, object_name, state_sequence, timestamp,"
                        " al_predicate_result FROM lc_alarm_states"),
              std::vector<std::string>{
                  "101|3|c17|cell_tab|1|1797553200|"
                  "|1797553200 1797553500 1|1797552900 1797553200 3|1797552600 1797552900 2|"
                  "1797552300 1797552600 3|1797552000 1797552300 3|"});
    /* The next start: the row is read, stored, deleted. */
    clock_value() = B + 3000;
    shm_test::segment_guard g("al restore");
    ASSERT_EQ(attach(g), 1);
    EXPECT_EQ(db().value("SELECT count(*) FROM lc_alarm_states"), "0");
    alarm_state_rec s = state(101, "c17");
    EXPECT_EQ(s.sequence, 1);
    EXPECT_EQ(s.state_time, B + 1200);
    EXPECT_EQ(al_history_entries(s.history).size(), 5u);
    EXPECT_EQ(al_find_state(meta(), "101:c17"), meta()->block + 2);
    EXPECT_TRUE(lock_free());
}

TEST_F(AlPersist, OnlyTheLastLoaderWritesAndARefusedInsertLosesNoOtherState)
{
    ASSERT_EQ(db().exec(worked_example_sql(0, 0)), "");
    ASSERT_EQ(load_defs(), 1);
    shm_test::segment_guard g("al last loader");
    ASSERT_EQ(attach(g), 1);
    for (const char *key : {"a", "o'brien", "c"})
        ASSERT_EQ(row({{"CELL_ID", key}, {"DROPS", "8"}}, B, B + 300), AL_DONE);
    /* Another loader still attached: its tidy writes nothing. */
    shm_test::children kids;
    kids.spawn([&] { return al_state_tidy(&h_, 0) == 1 ? 0 : 1; });
    EXPECT_EQ(kids.wait(0), 0);
    EXPECT_EQ(db().value("SELECT count(*) FROM lc_alarm_states"), "0");
    /* The table refuses one key: the other two are still saved. */
    ASSERT_EQ(db().exec("ALTER TABLE lc_alarm_states ADD CONSTRAINT no_a CHECK (key_value <> 'a')"), "");
    oxt::log_mark mark;
    EXPECT_EQ(save_and_leave(g), 0);
    EXPECT_TRUE(mark.has("AL_MSG_SAVE_INCOMPLETE"));
    EXPECT_EQ(db().exec("ALTER TABLE lc_alarm_states DROP CONSTRAINT no_a"), "");
    EXPECT_EQ(db().rows("SELECT key_value, state_sequence FROM lc_alarm_states ORDER BY 1"),
              (std::vector<std::string>{"c|3", "o'brien|3"}));
}

struct restore_case {
    const char *what;
    const char *rows;        /* VALUES of lc_alarm_states */
    int init;                /* al_state_init */
    std::vector<std::string> states;   /* "key:sequence" stored */
    const char *log_key;
    bool rows_deleted;
};

TEST_F(AlPersist, RestoreDecidesPerRow)
{
    ASSERT_EQ(db().exec(worked_example_sql()), "");
    ASSERT_EQ(load_defs(), 1);
    /* now = B + 1800; validity 86400, stability 500. */
    const std::vector<restore_case> cases = {
        {"a raised state is stored", "(101,3,'k',  'cell_tab',3,1797552000,'|1797552000 1797552300 3|')", 1, {"k:3"}, nullptr, true},
        {"no history: stored", "(101,3,'k','cell_tab',2,1797552000,NULL)", 1, {"k:2"}, nullptr, true},
        {"outdated without a recent entry: dropped", "(101,3,'k','cell_tab',3,1797400000,'|1797400000 1797400300 3|')", 1, {}, nullptr, true},
        {"stably clear: dropped", "(101,3,'k','cell_tab',1,1797467400,'|1797467400 1797553800 1|')", 1, {}, "AL_MSG_STABILITY_CLEAR", true},
        {"an orphan (no definition): dropped", "(999,3,'k','cell_tab',3,1797552000,NULL)", 1, {}, "AL_MSG_NO_MATCHING_DEF", true},
        {"clear but not stably: stored", "(101,3,'k','cell_tab',1,1797467400,'|1797510000 1797553800 1|')", 1, {"k:1"}, nullptr, true},
        {"a duplicate key: the first stored, the second skipped",
         "(101,3,'k','cell_tab',3,1797552000,NULL),(101,3,'k','cell_tab',2,1797552000,NULL)", 1, {"k:3"},
         "AL_MSG_STATE_ALREADY_LIVE", true},
        {"another datasource's row is left alone", "(101,9,'k','cell_tab',3,1797552000,NULL)", 1, {}, nullptr, false},
        {"an unreadable history fails the start and keeps the rows", "(101,3,'k','cell_tab',3,1797552000,'1 2 3')", 0, {}, "AL_MSG_BAD_HIST_TEXT", false},
        {"an empty key fails the start and keeps the rows", "(101,3,'','cell_tab',3,1797552000,NULL)", 0, {}, "LC_MSG_NULL_VALUE_FOUND", false},
    };
    for (const restore_case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(db().exec(std::string("TRUNCATE lc_alarm_states; INSERT INTO lc_alarm_states VALUES ") + c.rows), "");
        int rows_before = std::stoi(db().value("SELECT count(*) FROM lc_alarm_states"));
        shm_test::segment_guard g(c.what);
        oxt::log_mark mark;
        EXPECT_EQ(attach(g), c.init);
        std::vector<std::string> got;
        for (const char *p = meta()->block + 2; p < meta()->cursor; p += AL_STATE_REC_SIZE) {
            alarm_state_rec r;
            std::memcpy(&r, p, sizeof r);
            got.push_back(std::string(r.key) + ":" + std::to_string(r.sequence));
        }
        EXPECT_EQ(got, c.states);
        if (c.log_key) {
            EXPECT_TRUE(mark.has(c.log_key));
        }
        int rows_after = std::stoi(db().value("SELECT count(*) FROM lc_alarm_states"));
        EXPECT_EQ(rows_after, c.rows_deleted ? 0 : rows_before);
        EXPECT_TRUE(lock_free());
        zef_shm_detach(g.name(), 0);
    }
}

/*
 * A supervisor restarting a loader whose start fails on an unreadable row:
 * the readable row before it was restored into the segment, and the save at
 * the teardown must not write it beside the row it came from.
 */
TEST_F(AlPersist, AFailedStartLeavesTheSavedRowsAsTheyWereAttemptAfterAttempt)
{
    ASSERT_EQ(db().exec(worked_example_sql()), "");
    ASSERT_EQ(load_defs(), 1);
    ASSERT_EQ(db().exec("INSERT INTO lc_alarm_states VALUES"
                        " (101,3,'k','cell_tab',3,1797552000,'|1797552000 1797552300 3|'),"
                        " (101,3,'bad','cell_tab',3,1797552000,'1 2 3')"),
              "");
    const char *const rows_sql = "SELECT key_value, state_sequence, al_predicate_result FROM lc_alarm_states ORDER BY 1";
    const std::vector<std::string> before = db().rows(rows_sql);
    ASSERT_EQ(before.size(), 2u);
    for (int attempt = 1; attempt <= 3; attempt++) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        shm_test::segment_guard g("al failed start");
        oxt::log_mark mark;
        EXPECT_EQ(attach(g), 0);
        EXPECT_TRUE(mark.has("AL_MSG_BAD_HIST_TEXT"));
        EXPECT_EQ(state(101, "k").alarm_id, 0) << "the restored state is taken out again";
        EXPECT_TRUE(lock_free());
        EXPECT_EQ(save_and_leave(g), 1);
        EXPECT_EQ(db().rows(rows_sql), before);
    }
}

TEST_F(AlPersist, AgeingAtStartSendsTheClearOfARaisedAlarm)
{
    ASSERT_EQ(db().exec(
                  "INSERT INTO lc_alarm_definitions VALUES (3, 7, 'T', 'cell_tab', NULL, 86400, 0, 0,"
                  " 'CELL_ID', 'Cell', 'Stale', 'QoS', 'c', 'T', 'F', 'perf', NULL);"
                  "INSERT INTO lc_alarm_severity VALUES (3, 7, 0, 'Aged', '1', 'X', 'aged'),"
                  " (3, 7, 1, 'Cleared', 'X = 0', 'X', 'ok'), (3, 7, 2, 'Major', 'X = 2', 'X', 'bad');"
                  "INSERT INTO lc_alarm_states VALUES (7, 3, 'old', 'cell_tab', 2, 1797552000, NULL),"
                  " (7, 3, 'calm', 'cell_tab', 1, 1797552000, NULL)"),
              "");
    ASSERT_EQ(load_defs(), 1);
    shm_test::segment_guard g("al ageing");
    ASSERT_EQ(attach(g), 1);
    ASSERT_EQ(outbox().size(), 1u);          /* the clear state is not aged */
    EXPECT_EQ(outbox()[0].key, "old");
    EXPECT_EQ(outbox()[0].sequence, 1);      /* chosen: the clear row */
    EXPECT_EQ(outbox()[0].value, "NULL");
    EXPECT_FALSE(outbox()[0].with_row_key);  /* sent at once, never queued */
    /* Without stability an aged state is dropped. */
    EXPECT_EQ(state(7, "old").alarm_id, 0);
    EXPECT_EQ(db().value("SELECT count(*) FROM lc_alarm_states"), "0");
}

} // namespace
