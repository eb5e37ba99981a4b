/*
 * Alarm evaluation of written rows: the worked example as a case table
 * (rows in, states and notifications out), the stability window, the
 * ageing-row group, the limit of open alarms, keys the state cannot hold,
 * predicate errors, exhaustion with and without continue mode, two loaders
 * sharing one state, and the write lock given back on every path.
 */
#include "al_fixture.h"

using namespace alt;

namespace {

struct example_row {
    int64_t start;           /* relative to B; periods of 300 s */
    const char *drops;
    int state_seq;           /* after the row */
    int64_t state_time;      /* relative to B */
    int history;             /* entries after the row */
    int notified_seq;        /* 0: no notification */
    int64_t event_time;      /* relative to B */
    const char *value;
    int previous;
};

TEST_F(AlTest, WorkedExampleRaisesEscalatesRefusesDeescalationAndClears)
{
    ASSERT_EQ(db().exec(worked_example_sql()), "");
    ASSERT_EQ(load_defs(), 1);
    shm_test::segment_guard g("al worked example");
    ASSERT_EQ(attach(g), 1);
    const std::vector<example_row> rows = {
        {0, "8", 3, 0, 1, 3, 0, "8", -1},
        {300, "9", 3, 0, 2, 0, 0, nullptr, 0},
        {600, "25", 2, 600, 3, 2, 600, "25", 3},
        {900, "12", 2, 600, 4, 0, 0, nullptr, 0},
        {1200, "2", 1, 1200, 5, 1, 1200, "2", 2},
    };
    for (const example_row &r : rows) {
        SCOPED_TRACE(r.start);
        outbox().clear();
        ASSERT_EQ(row({{"CELL_ID", "c17"}, {"DROPS", r.drops}}, B + r.start, B + r.start + 300), AL_DONE);
        alarm_state_rec s = state(101, "c17");
        EXPECT_EQ(s.sequence, r.state_seq);
        EXPECT_EQ(s.state_time, B + r.state_time);
        EXPECT_STREQ(s.object_name, "cell_tab");
        EXPECT_EQ(s.ruleset_id, 3);
        EXPECT_EQ(al_history_entries(s.history).size(), static_cast<size_t>(r.history));
        if (r.notified_seq == 0) {
            EXPECT_TRUE(outbox().empty());
            continue;
        }
        ASSERT_EQ(outbox().size(), 1u);
        EXPECT_EQ(outbox()[0].sequence, r.notified_seq);
        EXPECT_EQ(outbox()[0].key, "c17");
        EXPECT_EQ(outbox()[0].value, r.value);
        EXPECT_EQ(outbox()[0].event_time, B + r.event_time);
        EXPECT_EQ(outbox()[0].previous, r.previous);
        EXPECT_TRUE(outbox()[0].with_row_key);
    }
    /* The first state sits at offset 2; the newest entry of the 512-byte block at H+452. */
    EXPECT_EQ(al_find_state(meta(), "101:c17"), meta()->block + 2);
    alarm_state_rec s = state(101, "c17");
    alarm_pred_history head;
    std::memcpy(&head, s.history, sizeof head);
    EXPECT_EQ(head.newest - s.history, 452);
    /* Validity and event time never leak into the next row's expressions. */
    EXPECT_EQ(run_.alarm_info.validity, 0);
    EXPECT_EQ(run_.alarm_info.event_time, 0);
    EXPECT_TRUE(lock_free());
}

TEST_F(AlTest, StabilityRaisesOnlyWhenStableAndClearsOnlyWhenStable)
{
    /* 900 s of stability at 60 %: three 300-s periods in the window, two must agree. */
    ASSERT_EQ(db().exec(worked_example_sql(900, 60)), "");
    ASSERT_EQ(load_defs(), 1);
    shm_test::segment_guard g("al stability");
    ASSERT_EQ(attach(g), 1);
    struct step { const char *drops; int state_seq; bool notified; };
    const std::vector<step> steps = {
        {"8", 1, false},     /* 300/900 = 33 %: present, not raised */
        {"9", 3, true},      /* 600/900 = 66 %: raised */
        {"2", 3, false},     /* clear 33 %: not yet */
        {"2", 1, true},      /* clear 66 %: cleared */
        {"30", 1, false},    /* critical 33 % */
    };
    int64_t start = B;
    for (const step &s : steps) {
        outbox().clear();
        ASSERT_EQ(row({{"CELL_ID", "c1"}, {"DROPS", s.drops}}, start, start + 300), AL_DONE);
        EXPECT_EQ(state(101, "c1").sequence, s.state_seq) << s.drops << " at " << start - B;
        EXPECT_EQ(outbox().size(), s.notified ? 1u : 0u) << s.drops << " at " << start - B;
        start += 300;
    }
    /* The worked example's pitfall: 60 % of 500 s at 70 % required is never met. */
    EXPECT_EQ(check_state_stability(3, 500, {{300, 600, 3}, {0, 300, 3}}, nullptr), 60);
    /* Periods of years: the percentage is computed without wrapping. */
    int64_t t = 0;
    EXPECT_EQ(check_state_stability(2, 60000000, {{30000000, 60000000, 2}}, &t), 50);
    EXPECT_EQ(t, 30000000);
    /* An entry that starts before the window ends the walk uncounted. */
    EXPECT_EQ(check_state_stability(2, 400, {{300, 600, 2}, {0, 300, 2}}, nullptr), 75);
    EXPECT_EQ(check_state_stability(2, 400, {}, nullptr), -1);
}

TEST_F(AlTest, ReverseStabilityKeepsARaisedAlarmFromClearing)
{
    /* Kept as the rule reads: with a negative stability only a higher sequence passes. */
    ASSERT_EQ(db().exec(worked_example_sql(-600, 50)), "");
    ASSERT_EQ(load_defs(), 1);
    shm_test::segment_guard g("al reverse");
    ASSERT_EQ(attach(g), 1);
    ASSERT_EQ(row({{"CELL_ID", "r"}, {"DROPS", "8"}}, B, B + 300), AL_DONE);
    ASSERT_EQ(state(101, "r").sequence, 3);
    for (int i = 1; i <= 3; i++)
        ASSERT_EQ(row({{"CELL_ID", "r"}, {"DROPS", "1"}}, B + 300 * i, B + 300 * i + 300), AL_DONE);
    EXPECT_EQ(state(101, "r").sequence, 3);
}

TEST_F(AlTest, AgeingRowGroupKeepsTheStateAtTheClearRowAndNotifiesWithTheAgeingRow)
{
    ASSERT_EQ(db().exec(
                  "INSERT INTO lc_alarm_definitions VALUES (3, 7, 'T', 'cell_tab', NULL, 86400, 0, 0,"
                  " 'CELL_ID', 'Cell', 'Stale', 'QoS', 'c', 'T', 'F', 'perf', NULL);"
                  "INSERT INTO lc_alarm_severity VALUES (3, 7, 0, 'Aged', 'AGE', 'AGE', 'aged'),"
                  " (3, 7, 1, 'Cleared', 'X = 0', 'X', 'ok'), (3, 7, 2, 'Major', 'X = 2', 'X', 'bad')"),
              "");
    ASSERT_EQ(load_defs(), 1);
    shm_test::segment_guard g("al ageing row");
    ASSERT_EQ(attach(g), 1);
    ASSERT_EQ(row({{"CELL_ID", "a"}, {"X", "2"}, {"AGE", "0"}}, B, B + 300), AL_DONE);
    EXPECT_EQ(state(7, "a").sequence, 2);
    outbox().clear();
    /* Only the ageing row holds (any nonzero value, here 256): the clear row's state. */
    ASSERT_EQ(row({{"CELL_ID", "a"}, {"X", "5"}, {"AGE", "256"}}, B + 300, B + 600), AL_DONE);
    EXPECT_EQ(state(7, "a").sequence, 1);
    ASSERT_EQ(outbox().size(), 1u);
    EXPECT_EQ(outbox()[0].sequence, 0);
    EXPECT_EQ(outbox()[0].severity, "Aged");
    /* Neither holds: no change. */
    outbox().clear();
    ASSERT_EQ(row({{"CELL_ID", "a"}, {"X", "5"}, {"AGE", "0"}}, B + 600, B + 900), AL_DONE);
    EXPECT_TRUE(outbox().empty());
}

TEST_F(AlTest, OpenAlarmLimitCountsRaisedStatesAndFreesOnClear)
{
    ASSERT_EQ(db().exec(worked_example_sql(0, 0)), "");
    ASSERT_EQ(load_defs(), 1);
    shm_test::segment_guard g("al max alarms");
    ASSERT_EQ(attach(g), 1);
    ctx_.max_alarms = 1;
    oxt::log_mark mark;
    ASSERT_EQ(row({{"CELL_ID", "c17"}, {"DROPS", "8"}}, B, B + 300), AL_DONE);
    ASSERT_EQ(row({{"CELL_ID", "c18"}, {"DROPS", "8"}}, B, B + 300), AL_DONE);
    EXPECT_EQ(state(101, "c18").alarm_id, 0);       /* refused: no state */
    EXPECT_TRUE(mark.has("AL_MAX_ALARMS_REACHED"));
    ASSERT_EQ(row({{"CELL_ID", "c17"}, {"DROPS", "1"}}, B + 300, B + 600), AL_DONE);
    EXPECT_EQ(state(101, "c17").sequence, 1);
    ASSERT_EQ(row({{"CELL_ID", "c18"}, {"DROPS", "8"}}, B + 300, B + 600), AL_DONE);
    EXPECT_EQ(state(101, "c18").sequence, 3);       /* the clear freed the count */
}

/*
 * The limit means "raised at once": a reload of the definitions (and one that
 * rebuilds the segment too, saving and restoring the states) still finds the
 * two raised alarms, so a third is refused.
 */
TEST_F(AlTest, OpenAlarmLimitHoldsAcrossReloads)
{
    ASSERT_EQ(db().exec(worked_example_sql(0, 0)), "");
    struct reload_case {
        const char *what;
        bool rebuild_segment;
    } cases[] = {{"definitions reloaded", false}, {"segment rebuilt too", true}};
    for (const reload_case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(db().exec("TRUNCATE lc_alarm_states"), "");
        ASSERT_EQ(load_defs(), 1);
        auto g = std::make_unique<shm_test::segment_guard>(c.what);
        ASSERT_EQ(attach(*g), 1);
        ctx_.max_alarms = 2;
        for (const char *key : {"c17", "c18"})
            ASSERT_EQ(row({{"CELL_ID", key}, {"DROPS", "8"}}, B, B + 300), AL_DONE);
        ASSERT_EQ(state(101, "c18").sequence, 3);
        if (c.rebuild_segment) {
            ASSERT_EQ(al_state_tidy(&h_, 0), 1);
            zef_shm_detach(g->name(), 0);
            g = std::make_unique<shm_test::segment_guard>(std::string(c.what) + " again");
        }
        al_tidy_lc(&lc_);
        ASSERT_EQ(load_defs(), 1);
        if (c.rebuild_segment) {
            ASSERT_EQ(attach(*g), 1);
        }
        outbox().clear();
        oxt::log_mark mark;
        ASSERT_EQ(row({{"CELL_ID", "c19"}, {"DROPS", "8"}}, B + 300, B + 600), AL_DONE);
        EXPECT_EQ(state(101, "c19").alarm_id, 0);
        EXPECT_TRUE(outbox().empty());
        EXPECT_TRUE(mark.has("AL_MAX_ALARMS_REACHED"));
        /* A clear frees one place, also after the reload. */
        ASSERT_EQ(row({{"CELL_ID", "c17"}, {"DROPS", "1"}}, B + 300, B + 600), AL_DONE);
        ASSERT_EQ(row({{"CELL_ID", "c19"}, {"DROPS", "8"}}, B + 600, B + 900), AL_DONE);
        EXPECT_EQ(state(101, "c19").sequence, 3);
        zef_shm_detach(g->name(), 0);
        al_tidy_lc(&lc_);
    }
}

/*
 * Two alarms on one table, one of them ending the row (its predicate cannot
 * be evaluated): a group before it is still raised and notified, a group
 * after it is not evaluated, and each raised state's value is its own.
 */
TEST_F(AlTest, AGroupThatEndsTheRowStopsOnlyTheGroupsAfterIt)
{
    struct order_case {
        const char *what;
        int broken_alarm;        /* its predicate divides by 0 */
        std::vector<int> raised; /* alarm ids with a state and a notification */
    } cases[] = {
        {"the later group ends the row", 6, {5}},
        {"the earlier group ends the row", 5, {}},
        {"none ends it", 0, {5, 6}},
    };
    for (const order_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string sql = "TRUNCATE lc_alarm_definitions, lc_alarm_severity;";
        for (int id : {5, 6}) {
            std::string a = std::to_string(id);
            sql += "INSERT INTO lc_alarm_definitions VALUES (3, " + a +
                   ", 'T', 't', NULL, 3600, 0, 0, 'ID', 'c', 'n', 't', 'c', 'F', 'F', 'd', NULL);"
                   "INSERT INTO lc_alarm_severity VALUES (3, " + a + ", 1, 'C', 'X < 1', 'X', 'ok'), (3, " + a +
                   ", 2, 'M', '" + (id == c.broken_alarm ? "1 / 0" : "X >= 1") + "', 'X * " + a + "', 'bad');";
        }
        ASSERT_EQ(db().exec(sql), "");
        al_tidy_lc(&lc_);
        ASSERT_EQ(load_defs(), 1);
        shm_test::segment_guard g(c.what);
        ASSERT_EQ(attach(g), 1);
        outbox().clear();
        EXPECT_EQ(row({{"ID", "a"}, {"X", "2"}}, B + 1000, B + 1300, "t"), c.broken_alarm ? AL_IGNORED : AL_DONE);
        std::vector<int> stored, notified;
        for (int id : {5, 6})
            if (state(id, "a").sequence == 2)
                stored.push_back(id);
        for (const sent &n : outbox()) {
            notified.push_back(n.alarm_id);
            EXPECT_EQ(n.value, std::to_string(2 * n.alarm_id));
            EXPECT_EQ(n.event_time, B + 1000);
        }
        EXPECT_EQ(stored, c.raised);
        EXPECT_EQ(notified, c.raised);
        EXPECT_TRUE(lock_free());
        zef_shm_detach(g.name(), 0);
    }
}

struct outcome_case {
    const char *what;
    const char *scope;
    int validity;
    const char *predicate;
    std::map<std::string, std::string> pairs;
    int64_t start;
    int result;
    bool state_made;
    const char *log_key;
};

TEST_F(AlTest, RowOutcomesForScopeKeysAndPredicateErrors)
{
    const std::string long_key(128, 'k');
    const std::vector<outcome_case> cases = {
        {"in scope", "NULL", 3600, "X >= 1", {{"ID", "a"}, {"X", "1"}}, B + 1000, AL_DONE, true, nullptr},
        {"validity 0 is never in scope", "NULL", 0, "X >= 1", {{"ID", "a"}, {"X", "1"}}, B + 1000, AL_DONE, false, nullptr},
        {"a row older than the validity", "NULL", 3600, "X >= 1", {{"ID", "a"}, {"X", "1"}}, B + 1800 - 7200, AL_DONE, false, nullptr},
        {"scope 256 is in scope (the whole value)", "'S'", 3600, "X >= 1", {{"ID", "a"}, {"X", "1"}, {"S", "256"}}, B + 1000, AL_DONE, true, nullptr},
        {"scope 0 is out", "'S'", 3600, "X >= 1", {{"ID", "a"}, {"X", "1"}, {"S", "0"}}, B + 1000, AL_DONE, false, nullptr},
        {"a predicate of 257 does not choose the row", "NULL", 3600, "X", {{"ID", "a"}, {"X", "257"}}, B + 1000, AL_DONE, false, nullptr},
        {"a predicate error ignores the alarm, the row stays", "NULL", 3600, "1 / 0", {{"ID", "a"}}, B + 1000, AL_IGNORED, false, "AL_MSG_IGNORE_ALARM"},
        {"no key ignores the alarm", "NULL", 3600, "X >= 1", {{"X", "1"}}, B + 1000, AL_IGNORED, false, "AL_MSG_ERR_CREATE_KEY"},
        {"a key of 128 characters ignores the alarm", "NULL", 3600, "X >= 1", {{"ID", long_key}, {"X", "1"}}, B + 1000, AL_IGNORED, false, "AL_MSG_KEY_TOO_LONG"},
    };
    for (const outcome_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string scope = std::string(c.scope) == "NULL" ? "NULL" : "'S'";
        ASSERT_EQ(db().exec("TRUNCATE lc_alarm_definitions, lc_alarm_severity;"
                            "INSERT INTO lc_alarm_definitions VALUES (3, 5, 'T', 't', " + scope + ", " +
                            std::to_string(c.validity) + ", 0, 0, 'ID', 'c', 'n', 't', 'c', 'F', 'F', 'd', NULL);"
                            "INSERT INTO lc_alarm_severity VALUES (3, 5, 1, 'C', '0', 'X', 'ok'),"
                            " (3, 5, 2, 'M', '" + std::string(c.predicate) + "', 'X', 'bad')"),
                  "");
        ASSERT_EQ(load_defs(), 1);
        shm_test::segment_guard g(c.what);
        ASSERT_EQ(attach(g), 1);
        oxt::log_mark mark;
        EXPECT_EQ(row(c.pairs, c.start, c.start + 300, "t"), c.result);
        const char *key = c.pairs.count("ID") ? c.pairs.at("ID").c_str() : "";
        EXPECT_EQ(al_find_state(meta(), al_state_key(5, key)) != nullptr, c.state_made);
        if (c.log_key) {
            EXPECT_TRUE(mark.has(c.log_key));
        }
        EXPECT_TRUE(lock_free());
        zef_shm_detach(g.name(), 0);
    }
}

TEST_F(AlTest, ExhaustionStopsEveryLoaderOrSwitchesAlarmsOffInContinueMode)
{
    ASSERT_EQ(db().exec(worked_example_sql(0, 0)), "");
    ASSERT_EQ(load_defs(), 1);
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        shm_test::segment_guard g("al exhaustion");
        ASSERT_EQ(attach(g), 1);
        setenv("QOB_ALM_SHM_MAX_SIZE", "1", 1);
        ctx_.alarm_continue_onerror = mode;
        int r = AL_DONE, i = 0;
        for (; i < 3000 && r == AL_DONE; i++)
            r = row({{"CELL_ID", "k" + std::to_string(i)}, {"DROPS", "8"}}, B, B + 300);
        EXPECT_EQ(i - 1, (AL_DATA_BLOCK_SIZE - 2) / AL_STATE_REC_SIZE);   /* 2520 states fit */
        unsigned char flag = 0;
        nc_shm_overflow(&nc_, &flag);
        if (mode == 0) {
            EXPECT_EQ(r, AL_ERROR);
            EXPECT_EQ(flag, 1);
        } else {
            EXPECT_EQ(r, AL_CONTINUE);
            EXPECT_EQ(ctx_.alarm_continue_onerror, 2);
            EXPECT_EQ(flag, 0);
        }
        EXPECT_TRUE(lock_free());
        unsetenv("QOB_ALM_SHM_MAX_SIZE");
        zef_shm_detach(g.name(), 0);
    }
}

TEST_F(AlTest, TwoLoadersShareOneState)
{
    ASSERT_EQ(db().exec(worked_example_sql(0, 0)), "");
    ASSERT_EQ(load_defs(), 1);
    shm_test::segment_guard g("al two loaders");
    ASSERT_EQ(attach(g), 1);
    ASSERT_EQ(row({{"CELL_ID", "c17"}, {"DROPS", "8"}}, B, B + 300), AL_DONE);
    /* A second loader (another process on the same segment) clears it. */
    shm_test::children kids;
    kids.spawn([&] {
        /* The child keeps the mapping across fork: another attached process. */
        if (zef_shm_nof_attached(g.name()) != 2)
            return 1;
        outbox().clear();
        if (row({{"CELL_ID", "c17"}, {"DROPS", "1"}}, B + 300, B + 600) != AL_DONE)
            return 2;
        return outbox().size() == 1 && outbox()[0].previous == 3 ? 0 : 3;
    });
    EXPECT_EQ(kids.wait(0), 0);
    EXPECT_EQ(state(101, "c17").sequence, 1);
    /* This loader sees the cleared state: the same clear again is no change. */
    outbox().clear();
    ASSERT_EQ(row({{"CELL_ID", "c17"}, {"DROPS", "1"}}, B + 600, B + 900), AL_DONE);
    EXPECT_TRUE(outbox().empty());
}

} // namespace
