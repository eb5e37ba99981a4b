/* Growable buffer: the three growth rules, hand-over of storage, insertion. */
#include "em_buffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

enum class Op { AddN, AddStr, AddC };

// Each case must keep prefill within start_capacity, since the test asserts that filling causes no
// growth.
struct GrowthCase {
    const char *name;
    uint64_t start_capacity;
    uint64_t prefill;      /* bytes already in the buffer */
    Op op;
    // Must be 1 for AddC, because the expected contents gain n bytes whatever the operation.
    uint64_t n;            /* bytes added (AddC adds one) */
    uint64_t capacity;     /* expected afterwards */
};

// The halves of the first two rules round up or down as the sums show: AddN takes 6 as half of 11,
// while AddStr takes 5 as half of 11. B_exact_fit also shows that the terminator of an added
// string claims no room of its own: 4 + 6 bytes fill a capacity of 10 without growth.
const GrowthCase kGrowth[] = {
    {"A_from_nothing", 0, 0, Op::AddN, 10, 16},      /* need 10: 10 + 5 + 1 */
    {"A_exact_fit", 10, 4, Op::AddN, 6, 10},
    {"A_one_over", 10, 4, Op::AddN, 7, 18},          /* need 11: 11 + 6 + 1 */
    {"B_from_nothing", 0, 0, Op::AddStr, 10, 16},    /* need 10: 11 + 5 */
    {"B_exact_fit", 10, 4, Op::AddStr, 6, 10},
    {"B_one_over", 10, 3, Op::AddStr, 8, 18},        /* need 11: 12 + 6 */
    {"C_from_nothing", 0, 0, Op::AddC, 1, 3},        /* 0 + 1 + 2 */
    {"C_with_room", 5, 4, Op::AddC, 1, 5},
    {"C_full", 4, 4, Op::AddC, 1, 9},                /* 4 + 3 + 2 */
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of the raw bytes of the struct.
void PrintTo(const GrowthCase &c, std::ostream *os) { *os << c.name; }

class UtilEmGrowth : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(UtilEmGrowth, NewCapacityAndContentsKept)
{
    const GrowthCase &c = GetParam();
    em_buffer b;
    ASSERT_EQ(1, em_start(&b, c.start_capacity));
    std::string expect(c.prefill, 'p');
    if (c.prefill) {
        ASSERT_EQ(1, em_addn(&b, expect.data(), c.prefill));
    }
    ASSERT_EQ(c.start_capacity, em_size(&b)) << "prefill must not grow the buffer";
    std::string add(c.n, 'x');
    switch (c.op) {
    case Op::AddN: ASSERT_EQ(1, em_addn(&b, add.data(), c.n)); break;
    case Op::AddStr: ASSERT_EQ(1, em_addstr(&b, add.c_str())); break;
    case Op::AddC: ASSERT_EQ(1, em_addc(&b, 'x')); break;
    }
    expect += add;
    EXPECT_EQ(c.capacity, em_size(&b));
    // A fatal check, so that memcmp below never reads past the buffer's contents when the length
    // is wrong.
    ASSERT_EQ(expect.size(), em_len(&b));
    EXPECT_EQ(0, memcmp(expect.data(), em_base(&b), expect.size()));
    em_abort(&b);
}

INSTANTIATE_TEST_SUITE_P(Rules, UtilEmGrowth, ::testing::ValuesIn(kGrowth),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(UtilEmBuffer, EndHandsOverOrFreesStorage)
{
    em_buffer b;
    ASSERT_EQ(1, em_start(&b, 32));
    /* Empty buffer with storage: em_end frees it (the leak checker would see otherwise). */
    EXPECT_EQ(nullptr, em_end(&b));
    EXPECT_EQ(0u, em_size(&b));
    EXPECT_EQ(nullptr, em_base(&b));

    ASSERT_EQ(1, em_start(&b, 32));
    // Unlike em_end, this returns an allocated empty string for an empty buffer, and the caller
    // releases it with free.
    char *s = em_end_str(&b);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ('\0', s[0]);
    free(s);
    EXPECT_EQ(0u, em_len(&b));

    ASSERT_EQ(1, em_start(&b, 0));
    EXPECT_EQ(nullptr, em_base(&b));
    // The typed null ends the argument list; the empty string before it adds nothing but does not
    // stop the list, so "cd" still arrives.
    ASSERT_EQ(1, em_addstr_va(&b, "ab", "", "cd", static_cast<const char *>(nullptr)));
    ASSERT_NE(nullptr, em_base_str(&b));
    ASSERT_NE(nullptr, em_base_str(&b));
    EXPECT_EQ(6u, em_len(&b)) << "each em_base_str appends one counted NUL";
    EXPECT_EQ(0, memcmp("abcd\0\0", em_base(&b), 6));
    em_abort(&b);
    EXPECT_EQ(0u, em_len(&b));
    EXPECT_EQ(nullptr, em_base(&b));
}

TEST(UtilEmBuffer, InsertAtPositionAndDelete)
{
    em_buffer b;
    ASSERT_EQ(1, em_start(&b, 4));
    ASSERT_EQ(1, em_addn(&b, "ace", 3));
    ASSERT_EQ(1, em_addn_at(&b, "b", 1, 1));
    // Positions count in the current contents: after the first insertion they are "abce", so 3
    // lies just before the e. This fifth byte no longer fits the starting capacity of 4.
    ASSERT_EQ(1, em_addn_at(&b, "d", 1, 3));
    ASSERT_EQ(1, em_addn_at(&b, "fg", 2, 5)) << "pos equal to length appends";
    EXPECT_EQ("abcdefg", std::string(em_base(&b), em_len(&b)));

    /* Past the end: refused, contents kept, the grown storage kept. */
    uint64_t cap = em_size(&b);
    EXPECT_EQ(0, em_addn_at(&b, "0123456789", 10, 8));
    EXPECT_EQ("abcdefg", std::string(em_base(&b), em_len(&b)));
    EXPECT_GT(em_size(&b), cap);

    EXPECT_EQ(0, em_delete(&b, 8));
    EXPECT_EQ(7u, em_len(&b));
    // Bytes are dropped from the end: 7 - 3 leaves the first four.
    EXPECT_EQ(1, em_delete(&b, 3));
    EXPECT_EQ("abcd", std::string(em_base(&b), em_len(&b)));
    em_abort(&b);
}

TEST(UtilEmBuffer, SizeOverflowIsRefusedNotWrapped)
{
    em_buffer b;
    ASSERT_EQ(1, em_start(&b, 0));
    ASSERT_EQ(1, em_addn(&b, "abc", 3));
    const char byte = 'x';
    // In 64 bits 3 + (UINT64_MAX - 1) wraps to 1, which would seem to fit the storage already
    // held; the next call's sum wraps to 2.
    EXPECT_EQ(0, em_addn(&b, &byte, UINT64_MAX - 1));
    EXPECT_EQ(0, em_addn_at(&b, &byte, UINT64_MAX, 0));
    EXPECT_EQ("abc", std::string(em_base(&b), em_len(&b)));
    em_abort(&b);
    EXPECT_EQ(0, em_start(nullptr, 8));
}

} // namespace
