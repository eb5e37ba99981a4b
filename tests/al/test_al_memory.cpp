/*
 * The alarm engine short of memory: every allocation of a row's evaluation
 * failed in turn (tests/support/alloc_fault.h). A state is stored whole or
 * not at all, a notification is handed on whole or not at all, the write
 * lock is given back, and nothing leaks (LSan in the sanitizer build).
 */
#include "al_fixture.h"
#include "alloc_fault.h"

using namespace alt;

namespace {

/* The fixture's sender, its own allocations neither counted nor failed. */
int capture_held(map_handle *h, const char *row_key)
{
    oxt::alloc_fault_hold hold;
    return capture(h, row_key);
}

struct memory_case {
    const char *what;
    const char *before;   /* DROPS of an unarmed first row, or none */
    const char *drops;    /* DROPS of the armed row */
    int32_t was;          /* sequence before the armed row (0: no state) */
    int32_t becomes;      /* sequence after it, when it went through */
};

TEST_F(AlTest, AStateChangeIsAllOrNothingAtEveryAllocation)
{
    ASSERT_EQ(db().exec(worked_example_sql()), "");
    ASSERT_EQ(load_defs(), 1);
    shm_test::segment_guard g("al memory");
    ASSERT_EQ(attach(g), 1);
    al_set_event_sender(capture_held);
    const memory_case cases[] = {
        {"a new raised state", nullptr, "8", 0, 3},
        {"an escalation of a stored state", "8", "25", 3, 2},
    };
    for (const memory_case &c : cases) {
        SCOPED_TRACE(c.what);
        unsigned long run = 0;
        std::string key;
        int result = AL_ERROR;
        unsigned long allocations = oxt::alloc_fault_each(
            [&] {
                {
                    oxt::alloc_fault_hold hold;
                    key = std::string(c.what).substr(0, 3) + std::to_string(run++);
                    if (c.before) {
                        ASSERT_EQ(row({{"CELL_ID", key}, {"DROPS", c.before}}, B, B + 300), AL_DONE);
                    }
                    outbox().clear();
                    set_row({{"CELL_ID", key}, {"DROPS", c.drops}}, B + 300, B + 600);
                }
                result = al_process_alarms(&lc_, &h_, "rowkey");
            },
            [&](unsigned long n, bool failed) {
                oxt::alloc_fault_hold hold;
                alarm_state_rec s = state(101, key.c_str());
                if (result == AL_DONE) {
                    EXPECT_EQ(s.sequence, c.becomes) << "allocation " << n;
                    ASSERT_EQ(outbox().size(), 1u) << "allocation " << n;
                    EXPECT_EQ(outbox()[0].key, key);
                    EXPECT_EQ(outbox()[0].value, c.drops);
                } else {
                    EXPECT_TRUE(failed) << "allocation " << n;
                    EXPECT_TRUE(outbox().empty()) << "allocation " << n;
                    /* The state as it was, or whole in its new sequence (the value's failure comes after). */
                    EXPECT_TRUE(s.sequence == c.was || s.sequence == c.becomes) << "allocation " << n;
                    if (s.sequence != 0) {
                        EXPECT_EQ(std::string(s.key), key);
                        EXPECT_FALSE(al_history_entries(s.history).empty()) << "allocation " << n;
                    }
                }
                EXPECT_TRUE(lock_free()) << "allocation " << n;
            });
        EXPECT_GT(allocations, 0u);
    }
}

} // namespace
