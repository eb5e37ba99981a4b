/*
 * The deferred-notification queues: notifications wait while rows of their
 * key are on their way and go out in arrival order once the count is back
 * at zero (at once in immediate mode, else at the next flush); a key counted
 * again before the flush keeps them; a long key is kept whole.
 */
#include "lqm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> sent;

int send(void *n)
{
    std::string *text = static_cast<std::string *>(n);
    sent.push_back(*text);
    delete text;
    return 1;
}

void *note(const char *text) { return new std::string(text); }

class Queue : public ::testing::Test {
protected:
    void SetUp() override
    {
        sent.clear();
        q = lqm_init(16, send);
        ASSERT_NE(q, nullptr);
    }
    void TearDown() override
    {
        if (q)
            lqm_tidy(q);
    }
    lqm_queue *q = nullptr;
};

TEST_F(Queue, AnItemWaitsForItsKeysLastRowInBothModes)
{
    for (int immediate : {0, 1}) {
        SCOPED_TRACE(immediate ? "immediate" : "at the flush");
        sent.clear();
        lqm_set_immediate(q, immediate);
        ASSERT_EQ(lqm_increment_count(q, "K"), 1);
        ASSERT_EQ(lqm_increment_count(q, "K"), 1);
        ASSERT_EQ(lqm_add_item(q, "K", note("n1")), 1);
        ASSERT_EQ(lqm_add_item(q, "K", note("n2")), 1);
        EXPECT_EQ(lqm_decrement_count(q, "K"), 1);
        lqm_flush(q);
        EXPECT_TRUE(sent.empty()) << "one row of K is still on its way";
        EXPECT_EQ(lqm_decrement_count(q, "K"), 1);
        if (!immediate) {
            EXPECT_TRUE(sent.empty());
            lqm_flush(q);
        }
        EXPECT_EQ(sent, (std::vector<std::string>{"n1", "n2"}));
        EXPECT_EQ(lqm_key_count(q), 0);
    }
}

TEST_F(Queue, KeysWithoutRowsAndEmptyKeys)
{
    EXPECT_EQ(lqm_add_item(q, "never", note("now")), 1);
    EXPECT_EQ(sent, (std::vector<std::string>{"now"}));
    EXPECT_EQ(lqm_decrement_count(q, "never"), 0);

    ASSERT_EQ(lqm_increment_count(q, "E"), 1);
    EXPECT_EQ(lqm_decrement_count(q, "E"), 1);
    EXPECT_EQ(lqm_key_count(q), 0) << "a key at zero with nothing queued disappears";
    EXPECT_EQ(lqm_decrement_count(q, "E"), 0);
}

TEST_F(Queue, AKeyThatReachesZeroTwiceIsListedOnceAndOneCountedAgainWaits)
{
    lqm_increment_count(q, "K");
    lqm_add_item(q, "K", note("a"));
    lqm_decrement_count(q, "K");
    lqm_increment_count(q, "K");
    lqm_decrement_count(q, "K");
    lqm_flush(q);
    EXPECT_EQ(sent, (std::vector<std::string>{"a"}));
    lqm_flush(q);
    EXPECT_EQ(sent.size(), 1u);

    /* zero with an item, counted again before the load pass: the item waits for the new row */
    sent.clear();
    lqm_increment_count(q, "L");
    lqm_add_item(q, "L", note("b"));
    lqm_decrement_count(q, "L");
    lqm_increment_count(q, "L");
    lqm_flush(q);
    EXPECT_TRUE(sent.empty()) << "the new row of L is not loaded yet";
    EXPECT_EQ(lqm_decrement_count(q, "L"), 1) << "its counter is still there";
    lqm_flush(q);
    EXPECT_EQ(sent, (std::vector<std::string>{"b"}));
}

TEST_F(Queue, ALongKeyIsKeptWholeAndTidySendsWhatWaits)
{
    std::string long_key(300, 'k');
    std::string other = long_key.substr(0, 255);
    lqm_increment_count(q, long_key.c_str());
    lqm_increment_count(q, other.c_str());
    lqm_add_item(q, long_key.c_str(), note("long"));
    lqm_decrement_count(q, long_key.c_str());
    lqm_flush(q);
    EXPECT_EQ(sent, (std::vector<std::string>{"long"}));
    EXPECT_EQ(lqm_key_count(q), 1) << "the 255-character prefix key is another key";
    lqm_increment_count(q, long_key.c_str());   /* a fresh counter, not a freed one */
    EXPECT_EQ(lqm_decrement_count(q, long_key.c_str()), 1);

    sent.clear();
    lqm_increment_count(q, "T");
    lqm_increment_count(q, "T");
    lqm_add_item(q, "T", note("t"));
    EXPECT_EQ(lqm_tidy(q), 1);
    q = nullptr;
    EXPECT_EQ(sent, (std::vector<std::string>{"t"})) << "tidy sends what waits, whatever the count";
}

}  // namespace

namespace {

void take(const char *key, void *n, void *arg)
{
    std::string *text = static_cast<std::string *>(n);
    static_cast<std::vector<std::string> *>(arg)->push_back(std::string(key) + ":" + *text);
    delete text;
}

/* At a stop, what still waits for rows is taken away; what no longer waits is sent by the tidy. */
TEST_F(Queue, TakingWaitingItemsLeavesThoseWhoseRowsAreLoaded)
{
    ASSERT_EQ(lqm_increment_count(q, "held"), 1);
    ASSERT_EQ(lqm_increment_count(q, "done"), 1);
    ASSERT_EQ(lqm_add_item(q, "held", note("h1")), 1);
    ASSERT_EQ(lqm_add_item(q, "held", note("h2")), 1);
    ASSERT_EQ(lqm_add_item(q, "done", note("d1")), 1);
    ASSERT_EQ(lqm_decrement_count(q, "done"), 1);   /* ready, not flushed yet */
    std::vector<std::string> taken;
    lqm_take_waiting(q, take, &taken);
    EXPECT_EQ(taken, (std::vector<std::string>{"held:h1", "held:h2"}));
    EXPECT_TRUE(sent.empty());
    lqm_tidy(q);
    q = nullptr;
    EXPECT_EQ(sent, (std::vector<std::string>{"d1"})) << "taken items are never sent as well";
}

}  // namespace
