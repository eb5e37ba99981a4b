/* Heap hash table: flag semantics, entry and visiting order, slot reuse, ownership. */
#include "eh_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int v1 = 1, v2 = 2, v3 = 3, v4 = 4, v5 = 5;

int enter(eh_table *t, const char *key, void *data, int flags = 0)
{
    return eh_enter(t, key, static_cast<int32_t>(strlen(key)), data, flags);
}

void *find(eh_table *t, const char *key) { return eh_find(t, key, static_cast<int32_t>(strlen(key))); }

std::vector<void *> all_of(eh_table *t, const char *key)
{
    std::vector<void *> out;
    eh_entry *cur = nullptr;
    int32_t len = static_cast<int32_t>(strlen(key));
    for (void *d = eh_find_first(t, key, len, &cur); d; d = eh_find_next(t, key, len, &cur))
        out.push_back(d);
    return out;
}

std::vector<void *> visit_all(eh_table *t)
{
    std::vector<void *> out;
    eh_visit_cursor c;
    for (void *d = eh_visit(t, &c); d; d = eh_visit_next(t, &c))
        out.push_back(d);
    return out;
}

enum class Before { Absent, Live, Removed };

struct EnterCase {
    const char *name;
    Before before;
    int flags;
    int result;
    std::vector<void *> entries; /* all live entries of the key afterwards, in order */
};

/* The key "K" holds &v1 (live or removed) before &v2 is entered under it. */
const EnterCase kEnter[] = {
    {"Absent_0", Before::Absent, 0, 1, {&v2}},
    {"Absent_Unique", Before::Absent, EH_UNIQUE, 1, {&v2}},
    {"Absent_Replace", Before::Absent, EH_REPLACE, 1, {&v2}},
    {"Live_0_AddsDuplicateAfter", Before::Live, 0, 1, {&v1, &v2}},
    {"Live_Unique_Refused", Before::Live, EH_UNIQUE, 0, {&v1}},
    {"Live_Replace_Stores", Before::Live, EH_REPLACE, 1, {&v2}},
    {"Live_UniqueReplace_Refused", Before::Live, EH_UNIQUE | EH_REPLACE, 0, {&v1}},
    {"Removed_0_Reuses", Before::Removed, 0, 1, {&v2}},
    {"Removed_Unique_Reuses", Before::Removed, EH_UNIQUE, 1, {&v2}},
    {"Removed_Replace_Revives", Before::Removed, EH_REPLACE, 1, {&v2}},
    {"Removed_UniqueReplace_Revives", Before::Removed, EH_UNIQUE | EH_REPLACE, 1, {&v2}},
};

void PrintTo(const EnterCase &c, std::ostream *os) { *os << c.name; }

class UtilEhEnter : public ::testing::TestWithParam<EnterCase> {};

TEST_P(UtilEhEnter, FlagsDecideStoreOrRefuse)
{
    const EnterCase &c = GetParam();
    for (int32_t nbuckets : {1, 7, 64}) {
        eh_table *t = eh_create(nbuckets);
        ASSERT_NE(nullptr, t);
        ASSERT_EQ(1, enter(t, "other", &v3));
        if (c.before != Before::Absent) {
            ASSERT_EQ(1, enter(t, "K", &v1));
        }
        if (c.before == Before::Removed) {
            ASSERT_EQ(1, eh_remove(t, "K", 1, 0));
        }
        EXPECT_EQ(c.result, enter(t, "K", &v2, c.flags)) << nbuckets;
        EXPECT_EQ(c.entries, all_of(t, "K")) << nbuckets;
        EXPECT_EQ(&v3, find(t, "other"));
        eh_free(t, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Flags, UtilEhEnter, ::testing::ValuesIn(kEnter),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(UtilEhTable, CreateRefusesNoBuckets)
{
    EXPECT_EQ(nullptr, eh_create(0));
    EXPECT_EQ(nullptr, eh_create(-3));
    eh_table *t = eh_create(1);
    ASSERT_NE(nullptr, t);
    eh_free(t, 0);
}

TEST(UtilEhTable, RemovedSlotIsReusedInPlaceByAnyKeyOfItsLength)
{
    eh_table *t = eh_create(1); /* one chain: visiting order is chain order */
    ASSERT_EQ(1, enter(t, "aa", &v1));
    ASSERT_EQ(1, enter(t, "bb", &v2));
    ASSERT_EQ(1, enter(t, "cc", &v3));
    ASSERT_EQ(1, eh_remove(t, "bb", 2, 0));
    EXPECT_EQ(nullptr, find(t, "bb"));
    EXPECT_EQ(0, eh_remove(t, "bb", 2, 0)) << "a removed entry is not found again";

    ASSERT_EQ(1, enter(t, "zzz", &v5)); /* other length: appended */
    ASSERT_EQ(1, enter(t, "dd", &v4));  /* takes the removed slot ahead of cc */
    EXPECT_EQ((std::vector<void *>{&v1, &v4, &v3, &v5}), visit_all(t));

    /* EH_UNIQUE reuses the first removed slot of the length, not the key's own. */
    ASSERT_EQ(1, eh_remove(t, "aa", 2, 0));
    ASSERT_EQ(1, eh_remove(t, "cc", 2, 0));
    ASSERT_EQ(1, enter(t, "cc", &v2, EH_UNIQUE));
    EXPECT_EQ((std::vector<void *>{&v2, &v4, &v5}), visit_all(t));
    EXPECT_EQ(&v2, find(t, "cc"));
    EXPECT_EQ(nullptr, find(t, "aa"));
    eh_free(t, 0);
}

TEST(UtilEhTable, KeysAreBytesOfExplicitLength)
{
    eh_table *t = eh_create(7);
    EXPECT_EQ(0u, eh_hash("", 0));
    ASSERT_EQ(1, eh_enter(t, nullptr, 0, &v1, EH_UNIQUE));
    ASSERT_EQ(1, eh_enter(t, "a\0b", 3, &v2, EH_UNIQUE));
    ASSERT_EQ(1, eh_enter(t, "a\0c", 3, &v3, EH_UNIQUE));
    ASSERT_EQ(1, eh_enter(t, "a", 1, &v4, EH_UNIQUE));
    EXPECT_EQ(&v1, eh_find(t, "", 0));
    EXPECT_EQ(&v2, eh_find(t, "a\0b", 3));
    EXPECT_EQ(&v3, eh_find(t, "a\0c", 3));
    EXPECT_EQ(&v4, eh_find(t, "a\0zz", 1));
    EXPECT_EQ(0, eh_enter(t, "", 0, &v5, EH_UNIQUE));

    /* The empty key sits in bucket 0, so the first visit step returns it. */
    eh_visit_cursor c;
    EXPECT_EQ(&v1, eh_visit(t, &c));
    EXPECT_EQ(0, c.bucket);
    eh_free(t, 0);
}

TEST(UtilEhTable, VisitEndsAndStaysEndedUntilReset)
{
    eh_table *t = eh_create(16);
    void *vals[] = {&v1, &v2, &v3, &v4, &v5};
    const char *keys[] = {"k1", "k2", "k3", "k4", "k5"};
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(1, enter(t, keys[i], vals[i]));
    ASSERT_EQ(1, eh_remove(t, "k3", 2, 0));

    eh_visit_cursor c;
    std::vector<void *> seen;
    for (void *d = eh_visit(t, &c); d; d = eh_visit_next(t, &c))
        seen.push_back(d);
    EXPECT_EQ(4u, seen.size());
    EXPECT_EQ(std::count(seen.begin(), seen.end(), &v3), 0);
    EXPECT_EQ(16, c.bucket);
    EXPECT_EQ(nullptr, eh_visit_next(t, &c));
    EXPECT_EQ(nullptr, eh_visit_next(t, &c));
    EXPECT_NE(nullptr, eh_visit(t, &c));
    EXPECT_EQ(nullptr, eh_visit(t, nullptr));
    EXPECT_EQ(nullptr, eh_visit_next(nullptr, &c));

    /* Buckets come in order: each visited entry's bucket is at least the previous one's. */
    int32_t last = -1;
    for (void *d = eh_visit(t, &c); d; d = eh_visit_next(t, &c)) {
        EXPECT_GE(c.bucket, last);
        last = c.bucket;
    }
    eh_free(t, 0);
}

/* Ownership under EH_FREE_DATA / EH_FREE_ENTRY; the leak checker shows what is not freed. */
TEST(UtilEhTable, FreeFlagsReleaseDataAndEntries)
{
    eh_table *t = eh_create(4);
    ASSERT_EQ(1, enter(t, "a", strdup("A")));
    ASSERT_EQ(1, enter(t, "b", strdup("B")));
    ASSERT_EQ(1, enter(t, "c", strdup("C")));
    ASSERT_EQ(1, enter(t, "d", strdup("D")));

    ASSERT_EQ(1, eh_remove(t, "a", 1, EH_FREE_DATA | EH_FREE_ENTRY));
    EXPECT_EQ(nullptr, find(t, "a"));
    ASSERT_EQ(1, eh_remove(t, "b", 1, EH_FREE_DATA)); /* kept in the chain, data freed */
    char *c_data = static_cast<char *>(find(t, "c"));
    ASSERT_EQ(1, eh_remove(t, "c", 1, 0)); /* data stays the caller's */
    free(c_data);
    ASSERT_EQ(1, enter(t, "c", nullptr, EH_REPLACE)); /* revive with no data */

    /* Clear without freeing entries: everything removed, the slots reused afterwards. */
    eh_clear(t, EH_FREE_DATA);
    EXPECT_EQ(nullptr, find(t, "d"));
    EXPECT_TRUE(visit_all(t).empty());
    ASSERT_EQ(1, enter(t, "x", strdup("X")));
    EXPECT_STREQ("X", static_cast<char *>(find(t, "x")));

    /* A removed entry whose data was never freed is freed by eh_free under EH_FREE_DATA. */
    ASSERT_EQ(1, enter(t, "y", strdup("Y")));
    ASSERT_EQ(1, eh_remove(t, "y", 1, 0));
    eh_free(t, EH_FREE_DATA);

    eh_table *u = eh_create(2);
    ASSERT_EQ(1, enter(u, "p", strdup("P")));
    ASSERT_EQ(1, enter(u, "q", strdup("Q")));
    eh_clear(u, EH_FREE_DATA | EH_FREE_ENTRY);
    EXPECT_TRUE(visit_all(u).empty());
    ASSERT_EQ(1, enter(u, "p", &v1));
    EXPECT_EQ(&v1, find(u, "p"));
    eh_free(u, 0);
}

/*
 * Hinted entering stores as EH_REPLACE does: through a fitting hint, past a
 * hint of another key, and never into an entry the hint saw before the
 * table's chains changed (freed, re-keyed ahead of it, moved by growth, or
 * of another table).
 */
TEST(UtilEhTable, HintedEnterStoresAsReplaceAndNeverThroughAStaleHint)
{
    eh_table *t = eh_create(1); /* one chain: order is visible */
    eh_hint hint{};
    ASSERT_EQ(1, eh_enter_hinted(t, "bb", 2, &v1, &hint));
    eh_clear(t, 0);
    ASSERT_EQ(1, eh_enter_hinted(t, "bb", 2, &v2, &hint));
    EXPECT_EQ((std::vector<void *>{&v2}), visit_all(t)) << "the cleared entry is revived";

    /* A hint of another key of the same length is passed by. */
    ASSERT_EQ(1, eh_enter_hinted(t, "cc", 2, &v3, &hint));
    EXPECT_EQ(&v2, find(t, "bb"));
    EXPECT_EQ(&v3, find(t, "cc"));

    /* The hinted entry freed: a new entry takes the key (ASan sees any use of the old one). */
    eh_hint bb{};
    ASSERT_EQ(1, eh_enter_hinted(t, "bb", 2, &v1, &bb));
    ASSERT_EQ(1, eh_remove(t, "bb", 2, EH_FREE_ENTRY));
    ASSERT_EQ(1, eh_enter_hinted(t, "bb", 2, &v4, &bb));
    EXPECT_EQ((std::vector<void *>{&v4}), all_of(t, "bb"));

    /* A removed slot ahead of the hinted entry re-keyed to its key: that one is now first. */
    eh_free(t, 0);
    t = eh_create(1);
    ASSERT_EQ(1, enter(t, "aa", &v1));
    eh_hint dd{};
    ASSERT_EQ(1, eh_enter_hinted(t, "dd", 2, &v2, &dd));
    ASSERT_EQ(1, eh_remove(t, "aa", 2, 0));
    ASSERT_EQ(1, enter(t, "dd", &v3)); /* takes the removed slot of "aa" */
    ASSERT_EQ(1, eh_enter_hinted(t, "dd", 2, &v4, &dd));
    EXPECT_EQ((std::vector<void *>{&v4, &v2}), all_of(t, "dd"));

    /* A hint of a freed table on a new one. */
    eh_free(t, 0);
    t = eh_create(1);
    ASSERT_EQ(1, enter(t, "dd", &v5));
    ASSERT_EQ(1, eh_enter_hinted(t, "dd", 2, &v1, &dd));
    EXPECT_EQ((std::vector<void *>{&v1}), all_of(t, "dd"));
    eh_free(t, 0);

    /* Hints across growth, then rounds of clear and refill through them. */
    t = eh_create(4);
    std::vector<std::string> keys;
    for (int i = 0; i < 200; ++i)
        keys.push_back("K" + std::to_string(i));
    std::vector<eh_hint> hints(keys.size());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        eh_clear(t, 0);
        for (size_t i = 0; i < keys.size(); ++i)
            ASSERT_EQ(1, eh_enter_hinted(t, keys[i].data(), static_cast<int32_t>(keys[i].size()),
                                         &keys[(i + round) % keys.size()], &hints[i]));
        EXPECT_EQ(keys.size(), visit_all(t).size()) << "no key entered twice";
        for (size_t i = 0; i < keys.size(); ++i)
            ASSERT_EQ(&keys[(i + round) % keys.size()], find(t, keys[i].c_str()));
    }
    EXPECT_GE(t->nbuckets, 200);
    EXPECT_EQ(0, eh_enter_hinted(t, nullptr, 2, &v1, &hints[0]));
    eh_free(t, 0);
}

/*
 * A per-record table refilled with many keys: the bucket array grows with the
 * entries (a record of 300k pairs once took quadratic time in 250 buckets),
 * the entries of one key keep their order across growth, and a clear leaves
 * nothing live whichever buckets were entered into since the last one.
 */
TEST(UtilEhTable, GrowsWithItsEntriesAndClearsWhatWasEntered)
{
    eh_table *t = eh_create(250);
    ASSERT_NE(nullptr, t);
    const int n = 100000;
    std::vector<std::string> keys;
    for (int i = 0; i < n; ++i)
        keys.push_back("COUNTER_" + std::to_string(i));
    std::vector<int> dups(4);
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(1, enter(t, keys[i].c_str(), &keys[i]));
        if (i % 30000 == 0) {
            ASSERT_EQ(1, enter(t, "DUP", &dups[i / 30000]));
        }
    }
    EXPECT_GE(t->nbuckets, n) << "the bucket array grows with the entries";
    for (int i = 0; i < n; i += 997)
        ASSERT_EQ(&keys[i], find(t, keys[i].c_str()));
    EXPECT_EQ((std::vector<void *>{&dups[0], &dups[1], &dups[2], &dups[3]}), all_of(t, "DUP"));
    EXPECT_EQ(static_cast<size_t>(n + 4), visit_all(t).size());

    /* Rounds of clear and refill with different key sets, first right after growth. */
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        eh_clear(t, 0);
        EXPECT_TRUE(visit_all(t).empty());
        std::vector<void *> expected;
        for (int i = round; i < n; i += 1000 * (round + 1)) {
            ASSERT_EQ(1, enter(t, keys[i].c_str(), &keys[i], EH_REPLACE));
            expected.push_back(&keys[i]);
        }
        std::vector<void *> seen = visit_all(t);
        std::sort(seen.begin(), seen.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, seen);
        EXPECT_EQ(nullptr, find(t, "DUP"));
    }
    /* A removal that frees its entry and a full clear keep the bookkeeping right. */
    ASSERT_EQ(1, eh_remove(t, keys[5].c_str(), static_cast<int32_t>(keys[5].size()), EH_FREE_ENTRY));
    eh_clear(t, EH_FREE_ENTRY);
    EXPECT_TRUE(visit_all(t).empty());
    ASSERT_EQ(1, enter(t, "again", &v1));
    eh_clear(t, 0);
    EXPECT_EQ(nullptr, find(t, "again"));
    eh_free(t, 0);
}

} // namespace
