/*
 * Alarm definitions from the real tables (groups, order, defaults, caps, the
 * refusals), and the shared alarm area: record offsets, the state key, data
 * block growth to its limit, and the predicate history (ordered insert,
 * cleaning, growth, the largest block losing its oldest entry).
 */
#include "al_fixture.h"

using namespace alt;

namespace {

TEST_F(AlTest, DefinitionsGroupPerObjectAndAlarmInAscendingSequence)
{
    ASSERT_EQ(db().exec(worked_example_sql()), "");
    // Alarm 55's sequence 2 is inserted before its sequence 1, so the ascending order expected
    // below has to come from the load and not from the order of insertion. The lower-case 't' of
    // alarm 55 counts as enabled, like 'T'.
    ASSERT_EQ(db().exec(
                  "INSERT INTO lc_alarm_definitions VALUES (4, 55, 't', 'cell_tab', '', -600, -600, 50,"
                  " 'CELL_ID', 'Cell', 'Low', 'QoS', 'c', 'F', 'T', 'perf', 9),"
                  " (3, 60, 'T', 'other_tab', 'X > 1', 157788001, 157788001, 50, 'K', 'k', 'n', 't', 'c', 'F', 'F', 'd', 1),"
                  " (3, 61, 'F', 'cell_tab', NULL, 60, 0, 0, 'K', 'k', 'n', 't', 'c', 'F', 'F', 'd', 1),"
                  " (9, 70, 'T', 'cell_tab', NULL, 60, 0, 0, 'K', 'k', 'n', 't', 'c', 'F', 'F', 'd', 1);"
                  "INSERT INTO lc_alarm_severity VALUES (4, 55, 2, 'Minor', '1', 'X', 't'),"
                  " (4, 55, 1, 'Clear', '0', 'X', 't'), (3, 60, 1, 'C', '0', 'X', 't'),"
                  " (3, 61, 1, 'C', '0', 'X', 't'), (9, 70, 1, 'C', '0', 'X', 't')"),
              "");
    ASSERT_EQ(load_defs(), 1);
    // Three rows of alarm 101, two of 55 and one of 60 make 6, so count is the number of severity
    // rows, not of alarms.
    ASSERT_EQ(lc_.alarm_defs->count, 6);   /* disabled 61 and datasource 8's 70 are not loaded */

    alarm_ht_rec *g = al_find_first(&lc_, "cell_tab");
    ASSERT_NE(g, nullptr);
    std::vector<std::pair<int, std::vector<int>>> groups;
    // A group is a run of neighbouring rows, g->first to g->first + g->count - 1. al_find_next is
    // given no group to continue from, so the walk has to begin with al_find_first.
    for (; g; g = al_find_next(&lc_, "cell_tab")) {
        std::vector<int> seqs;
        for (int i = 0; i < g->count; i++)
            seqs.push_back(al_def_row(&lc_, g->first + i)->sequence);
        groups.push_back({al_def_row(&lc_, g->first)->alarm_id, seqs});
    }
    /* In the order of the raw names: 'CELL_TAB' before 'cell_tab'. */
    std::vector<std::pair<int, std::vector<int>>> want = {{101, {1, 2, 3}}, {55, {1, 2}}};
    EXPECT_EQ(groups, want);

    const alarm_def_rec *low = al_def_row(&lc_, al_id_find_alarm(&lc_, "55")->first);
    EXPECT_EQ(low->scope, "FIELD_NO_VALIDATION");        /* empty scope */
    EXPECT_EQ(low->validity, AL_MAX_PERIOD);             /* negative validity takes the cap */
    EXPECT_EQ(low->stability, -600);                     /* reverse stability stays */
    EXPECT_EQ(low->report_id, 9);
    // The second of the two 'F'/'T' flags in the inserted definition sets reportpred.
    EXPECT_EQ(low->reportpred, 1);
    // The 157788001 stored for alarm 60 comes back as the cap in both fields, whereas alarm 55's
    // -600 was replaced in validity alone.
    const alarm_def_rec *big = al_def_row(&lc_, al_id_find_alarm(&lc_, "60")->first);
    EXPECT_EQ(big->validity, AL_MAX_PERIOD);
    EXPECT_EQ(big->stability, AL_MAX_PERIOD);
    // Rows of a group ascend by sequence from 1 here, so first + 2 is the row of sequence 3.
    const alarm_def_rec *major = al_def_row(&lc_, al_id_find_alarm(&lc_, "101")->first + 2);
    // Names are held in lower case after the load, which lets a lookup of "cell_tab" reach a
    // definition whose raw name is 'CELL_TAB'.
    EXPECT_EQ(major->object_name, "cell_tab");
    EXPECT_EQ(major->al_key, "cell_id");
    EXPECT_EQ(major->report_id, 0);
    EXPECT_EQ(major->severity, "Major");
    EXPECT_EQ(al_find_first(&lc_, "no_such_tab"), nullptr);
}

TEST_F(AlTest, DefinitionsWithoutRowsLoadEmptyAndABadRowKeepsNothing)
{
    oxt::log_mark mark;
    // Empty tables are a successful load: the result is 1 with a count of 0 and a logged message,
    // unlike the failure below, which returns 0.
    ASSERT_EQ(load_defs(), 1);
    EXPECT_EQ(lc_.alarm_defs->count, 0);
    EXPECT_EQ(al_find_first(&lc_, "cell_tab"), nullptr);
    EXPECT_TRUE(mark.has("LC_MSG_NO_DATA_FOUND"));
    /* A reload after definitions were added (the "Alarm" request): tidy, init, load. */
    ASSERT_EQ(db().exec(worked_example_sql()), "");
    ASSERT_EQ(al_tidy_lc(&lc_), 1);
    ASSERT_EQ(load_defs(), 1);
    EXPECT_EQ(lc_.alarm_defs->count, 3);
    /* A NULL severity fails the whole load: no partial set. */
    ASSERT_EQ(db().exec("UPDATE lc_alarm_severity SET severity = NULL WHERE sequence = 3"), "");
    EXPECT_EQ(load_defs(), 0);
    // The three definitions of the previous load are gone too. After a failed reload no alarm can
    // be found, rather than the old set staying in force.
    EXPECT_EQ(lc_.alarm_defs->count, 0);
    EXPECT_EQ(al_find_first(&lc_, "cell_tab"), nullptr);
}

TEST_F(AlTest, StatesSitAtFixedOffsetsAndKeysOfTwoAlarmsNeverCollide)
{
    shm_test::segment_guard g("al offsets");
    ASSERT_EQ(attach(g), 1);
    alarm_state_heap a, b;
    std::memset(&a.rec, 0, sizeof a.rec);
    std::memset(&b.rec, 0, sizeof b.rec);
    // Without a separator both keys would read "123" (1 + "23" and 12 + "3"). The colon keeps them
    // apart.
    a.rec.alarm_id = 1;
    std::strcpy(a.rec.key, "23");
    b.rec.alarm_id = 12;
    std::strcpy(b.rec.key, "3");
    // The test takes the write lock itself around the direct calls to the store and find
    // functions, and gives it back at the end.
    ASSERT_EQ(htmem_lock(g.name(), 'W'), 1);
    EXPECT_EQ(store_state_shm(&a, meta()), 0);
    EXPECT_EQ(store_state_shm(&b, meta()), 0);   /* "1:23" and "12:3" */
    EXPECT_EQ(store_state_shm(&b, meta()), 2);   /* an existing key uses no space */
    // The first record starts at offset 2 of the block. Two new records move the cursor by two
    // record sizes, and the third store, answered with 2, moves it by nothing.
    EXPECT_EQ(meta()->cursor - meta()->block, 2 + 2 * AL_STATE_REC_SIZE);
    EXPECT_EQ(al_find_state(meta(), "1:23"), meta()->block + 2);
    EXPECT_EQ(al_find_state(meta(), "12:3"), meta()->block + 2 + AL_STATE_REC_SIZE);
    htmem_unlock(g.name());
}

TEST_F(AlTest, DataBlockGrowsByHalvesToItsLimitAndThenRefuses)
{
    shm_test::segment_guard g("al growth");
    // A segment of 32 MiB leaves ample room beyond the data block, so the growth is ended by the
    // limit set on the next line.
    ASSERT_EQ(attach(g, 32u << 20), 1);
    // The limit counts in MiB: "2" stops the block at 2097152 bytes. It is set after the attach
    // and still applies, so it is not fixed when the segment is attached.
    setenv("QOB_ALM_SHM_MAX_SIZE", "2", 1);
    ASSERT_EQ(htmem_lock(g.name(), 'W'), 1);
    std::vector<int64_t> sizes = {meta()->end - meta()->block};
    int r = 0;
    alarm_state_heap s;
    std::memset(&s.rec, 0, sizeof s.rec);
    s.rec.alarm_id = 5;
    // The loop is meant to end by r, not by i. About 2520 records fit in 1 MiB and so about 5040
    // in 2 MiB, which 6000 attempts overrun.
    for (int i = 0; i < 6000 && r == 0; i++) {
        std::snprintf(s.rec.key, sizeof s.rec.key, "k%d", i);
        r = store_state_shm(&s, meta());
        // The store grows the block by itself when it needs room, so both bounds are read again
        // from meta() after each call. A saved block pointer could be stale after a move.
        if (sizes.back() != meta()->end - meta()->block)
            sizes.push_back(meta()->end - meta()->block);
    }
    EXPECT_EQ(r, 3);
    EXPECT_EQ(sizes, (std::vector<int64_t>{1048576, 1572864, 2097152}));
    /* Lowered below the current size: no shrink, the store answers 3. */
    setenv("QOB_ALM_SHM_MAX_SIZE", "1", 1);
    EXPECT_EQ(al_resize_data_block(meta()), 3);
    EXPECT_EQ(meta()->end - meta()->block, 2097152);
    /* Every record stored before and after the moves is found. */
    EXPECT_NE(al_find_state(meta(), "5:k0"), nullptr);
    // Key k5000 lies beyond what 1.5 MiB can hold, so it was stored after the last growth, while
    // k0 was carried through both.
    EXPECT_NE(al_find_state(meta(), "5:k5000"), nullptr);
    htmem_unlock(g.name());
    // The environment belongs to the process, so a limit left behind would also apply to later
    // tests.
    unsetenv("QOB_ALM_SHM_MAX_SIZE");
}

/* A shared state with a history built from entries (newest first). */
struct history_case {
    const char *what;
    std::vector<alarm_history_rec> before;
    alarm_history_rec insert;
    // Passed as the last argument of the insert. With 1 the number of entries stays as it was: the
    // oldest is dropped, or the new one itself if it is older than all the others.
    int overwrite;
    std::vector<alarm_history_rec> after;
};

TEST_F(AlTest, HistoryInsertKeepsTimeOrder)
{
    shm_test::segment_guard g("al history");
    ASSERT_EQ(attach(g), 1);
    // Entries are {start, end, sequence}. A duplicate is recognised by its period alone: inserting
    // {200, 300, 3} over {200, 300, 2} leaves sequence 2 in place.
    const std::vector<history_case> cases = {
        {"empty", {}, {100, 200, 2}, 0, {{100, 200, 2}}},
        {"newest", {{100, 200, 2}}, {200, 300, 3}, 0, {{200, 300, 3}, {100, 200, 2}}},
        {"middle", {{300, 400, 2}, {100, 200, 2}}, {200, 300, 3}, 0,
         {{300, 400, 2}, {200, 300, 3}, {100, 200, 2}}},
        {"duplicate period ignored", {{200, 300, 2}, {100, 200, 2}}, {200, 300, 3}, 0,
         {{200, 300, 2}, {100, 200, 2}}},
        {"older than all, room", {{200, 300, 2}}, {100, 200, 3}, 0, {{200, 300, 2}, {100, 200, 3}}},
        {"older than all, full block", {{200, 300, 2}}, {100, 200, 3}, 1, {{200, 300, 2}}},
        {"full block loses its oldest", {{200, 300, 2}, {100, 200, 2}}, {300, 400, 1}, 1,
         {{300, 400, 1}, {200, 300, 2}}},
    };
    ASSERT_EQ(htmem_lock(g.name(), 'W'), 1);
    int n = 0;
    for (const history_case &c : cases) {
        alarm_state_heap s;
        std::memset(&s.rec, 0, sizeof s.rec);
        s.rec.alarm_id = 9;
        // Each case gets its own key (h0, h1 and so on), because storing an existing key would
        // answer 2 instead of 0.
        std::snprintf(s.rec.key, sizeof s.rec.key, "h%d", n++);
        s.has_history = true;
        s.history = c.before;
        ASSERT_EQ(store_state_shm(&s, meta()), 0) << c.what;
        char *p = al_find_state(meta(), al_state_key(9, s.rec.key));
        alarm_state_rec rec;
        // Records start at offset 2, so p need not be aligned for the struct and the bytes are
        // copied out. The copied history pointer still leads to the shared block, so the insert
        // below changes the stored state.
        std::memcpy(&rec, p, sizeof rec);
        // The result is 0 also when the entry is ignored as a duplicate or dropped as too old, so
        // a caller cannot tell from it that something was added.
        EXPECT_EQ(al_insert_history_record(c.insert.start, c.insert.end, c.insert.sequence,
                                           rec.history, c.overwrite),
                  0);
        EXPECT_EQ(al_history_entries(rec.history), c.after) << c.what;
    }
    htmem_unlock(g.name());
}

TEST_F(AlTest, FullHistoryIsCleanedThenGrowsToItsLargestThenLosesTheOldest)
{
    ASSERT_EQ(db().exec(worked_example_sql(500, 60)), "");
    ASSERT_EQ(load_defs(), 1);
    shm_test::segment_guard g("al history growth");
    ASSERT_EQ(attach(g), 1);
    // Only alarm 101 is loaded here, so row 2, counted from 0, is its sequence 3.
    const alarm_def_rec *major = al_def_row(&lc_, 2);
    alarm_state_heap s;
    std::memset(&s.rec, 0, sizeof s.rec);
    s.rec.alarm_id = 101;
    std::strcpy(s.rec.key, "c17");
    s.has_history = true;
    ASSERT_EQ(htmem_lock(g.name(), 'W'), 1);
    ASSERT_EQ(store_state_shm(&s, meta()), 0);
    char *p = al_find_state(meta(), "101:c17");
    // The record is copied anew on every call because growth can give it another history block.
    // last_byte is inside the block, hence the + 1.
    auto block_size = [&] {
        alarm_state_rec rec;
        std::memcpy(&rec, p, sizeof rec);
        alarm_pred_history head;
        std::memcpy(&head, rec.history, sizeof head);
        return head.last_byte - rec.history + 1;
    };
    /* Periods of 300 s, all within the validity window of the clock. */
    clock_value() = B + 300 * 200;
    std::vector<int64_t> sizes;
    // The 200 periods span 60000 s, less than the 86400 s of validity, so cleaning finds nothing
    // to drop and a full block has to grow.
    for (int i = 0; i < 200; i++) {
        ASSERT_EQ(al_update_predicate_result(static_cast<int32_t>(B + 300 * i),
                                             static_cast<int32_t>(B + 300 * (i + 1)), p, major),
                  0);
        if (sizes.empty() || sizes.back() != block_size())
            sizes.push_back(block_size());
    }
    // The block doubles twice and then stays at 2048 bytes. Further updates still return 0, each
    // new entry pushing out the oldest.
    EXPECT_EQ(sizes, (std::vector<int64_t>{512, 1024, 2048}));
    alarm_state_rec rec;
    std::memcpy(&rec, p, sizeof rec);
    std::vector<alarm_history_rec> h = al_history_entries(rec.history);
    ASSERT_EQ(h.size(), static_cast<size_t>(AL_HIST_MAX_ENTRIES));
    EXPECT_EQ(h.front().start, static_cast<int32_t>(B + 300 * 199));
    // Newest and oldest starts together show that one unbroken run of the latest periods was kept.
    EXPECT_EQ(h.back().start, static_cast<int32_t>(B + 300 * (200 - AL_HIST_MAX_ENTRIES)));
    /* Cleaning with the clock a day later drops every entry older than the validity. */
    clock_value() = B + 300 * 200 + 86400 - 300 * 10;
    al_clean_pred_history(p, 86400);
    std::memcpy(&rec, p, sizeof rec);
    // The cutoff is B + 143400 - 86400 = B + 57000, the start of entry 190. That entry is kept and
    // 189 is dropped, which leaves 190 to 199, ten entries.
    EXPECT_EQ(al_history_entries(rec.history).size(), 10u);
    htmem_unlock(g.name());
}

TEST_F(AlTest, StoredHistoryLongerThanABlockKeepsItsNewestEntries)
{
    shm_test::segment_guard g("al long history");
    ASSERT_EQ(attach(g), 1);
    alarm_state_heap s;
    std::memset(&s.rec, 0, sizeof s.rec);
    s.rec.alarm_id = 4;
    std::strcpy(s.rec.key, "long");
    s.has_history = true;
    // Counting down gives the newest-first order a history is held in, with starts from 3000 to
    // 10. Cutting the tail therefore loses the oldest entries.
    for (int i = 300; i > 0; i--)
        s.history.push_back({i * 10, i * 10 + 10, 2});
    alarm_state_heap next = s;
    std::strcpy(next.rec.key, "next");
    // Twenty equal entries are stored as they are: the duplicate check of the insert does not
    // apply when a whole history is stored.
    next.history.assign(20, alarm_history_rec{5, 6, 3});
    ASSERT_EQ(htmem_lock(g.name(), 'W'), 1);
    ASSERT_EQ(store_state_shm(&s, meta()), 0);
    // Stored straight after the long history, so that a write past the end of that history's block
    // would show up as damage here.
    ASSERT_EQ(store_state_shm(&next, meta()), 0);
    alarm_state_rec rec;
    std::memcpy(&rec, al_find_state(meta(), "4:long"), sizeof rec);
    std::vector<alarm_history_rec> h = al_history_entries(rec.history);
    ASSERT_EQ(h.size(), static_cast<size_t>(AL_HIST_MAX_ENTRIES));
    EXPECT_EQ(h.front().start, 3000);
    /* The other state's block is intact: 20 entries in max(512, 36*20+32) = 752 bytes. */
    std::memcpy(&rec, al_find_state(meta(), "4:next"), sizeof rec);
    alarm_pred_history head;
    std::memcpy(&head, rec.history, sizeof head);
    EXPECT_EQ(head.last_byte - rec.history + 1, 752);
    EXPECT_EQ(al_history_entries(rec.history), next.history);
    htmem_unlock(g.name());
}

} // namespace
