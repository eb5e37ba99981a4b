/*
 * Object pools, row objects and column containers: pool reuse and growth,
 * the container kinds as one table of additions, replacement, the clear's
 * shrinking and ownership rules, and the row key's uniqueness.
 */
#include "rows_test_support.h"

#include <cstring>
#include <string>
#include <vector>

using rowst::list_length;
using rowst::PoolTest;

namespace {

/* ---- A pool of numbered objects whose hooks count their calls ------------ */

struct hook_counts {
    // The count of built objects also supplies the number stored in the next one, so the first
    // object holds 1, the second 2.
    int created = 0, cleared = 0, freed = 0;
    // What clear_number answers. Setting it to 0 makes a clear report failure, although the object
    // is still counted and zeroed.
    int clear_answer = 1;
};
// Kept at namespace scope because the hooks are plain function pointers and get no context
// argument to count through.
hook_counts hooks;

// The counter moves only after a successful malloc, so a failed build uses up no number. The
// memory comes from malloc because free_number hands it to free.
void *make_number()
{
    int *n = static_cast<int *>(malloc(sizeof(int)));
    if (n)
        *n = ++hooks.created;
    return n;
}
// Zero is a value make_number never stores, so reading 0 from an object proves that it went
// through this hook.
int clear_number(void *p)
{
    ++hooks.cleared;
    *static_cast<int *>(p) = 0;
    return hooks.clear_answer;
}
int free_number(void *p)
{
    ++hooks.freed;
    free(p);
    return 1;
}

class MbmPool : public PoolTest {
protected:
    // The counters outlive each test object, so they are reset here. Without this the first object
    // of a later test would not hold 1.
    void SetUp() override
    {
        PoolTest::SetUp();
        hooks = hook_counts();
    }
};

// Three objects are built and two taken, so the teardown has to clear 2 and free 3. The counters
// live outside the pool and can still be read once it is gone.
TEST_F(MbmPool, BuildsItsObjectsInOrderAndTearsDownWithTheRightHooks)
{
    mbm_pool *p = mbm_init(3, make_number, clear_number, free_number);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->count, 3);
    EXPECT_EQ(list_length(p->free_list), 3);
    mbm_block *first = mbm_get_block(p);
    EXPECT_EQ(*static_cast<int *>(first->obj), 1) << "the first object built is at the head";
    mbm_block *second = mbm_get_block(p);
    EXPECT_EQ(*static_cast<int *>(second->obj), 2);
    EXPECT_EQ(p->in_use_list, second) << "a block handed out goes to the head of the in-use list";
    EXPECT_EQ(mbm_tidy(p), 1);
    EXPECT_EQ(hooks.cleared, 2) << "only the objects in use are cleared at teardown";
    EXPECT_EQ(hooks.freed, 3);
}

TEST_F(MbmPool, AnEmptyPoolGrowsAndAReleasedObjectComesBackCleared)
{
    // A size of zero is a valid start: the pool exists with no objects, and the first
    // mbm_get_block has to build one.
    mbm_pool *p = mbm_init(0, make_number, clear_number, free_number);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->count, 0);
    mbm_block *b = mbm_get_block(p);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(p->count, 1);
    EXPECT_NE(logged().find("MBM_ALLOC_NEW_BLOCK"), std::string::npos);

    EXPECT_EQ(mbm_release_block(p, b), 1);
    EXPECT_EQ(p->in_use_list, nullptr);
    EXPECT_EQ(p->free_list, b);
    mbm_block *again = mbm_get_block(p);
    EXPECT_EQ(again, b) << "the free list is taken from its head";
    // The object held 1 when it was built, so 0 here can only come from the clear hook run by the
    // release.
    EXPECT_EQ(*static_cast<int *>(again->obj), 0) << "cleared on its way back";
    EXPECT_EQ(p->count, 1) << "no new object while one is free";
    mbm_tidy(p);
}

TEST_F(MbmPool, RefusesMissingHooksASecondReleaseAndKeepsAFailedClearOnTheFreeList)
{
    // The create and the free hook are each required. A pool is refused as a whole, with nullptr,
    // when one of them is absent.
    EXPECT_EQ(mbm_init(1, nullptr, clear_number, free_number), nullptr);
    EXPECT_EQ(mbm_init(1, make_number, clear_number, nullptr), nullptr);
    EXPECT_EQ(mbm_get_block(nullptr), nullptr);
    EXPECT_EQ(mbm_tidy(nullptr), 0);

    mbm_pool *p = mbm_init(2, make_number, clear_number, free_number);
    mbm_block *a = mbm_get_block(p);
    mbm_block *b = mbm_get_block(p);
    // b was taken last and heads the in-use list, so this release has to unlink a block that is
    // not the head.
    EXPECT_EQ(mbm_release_block(p, a), 1) << "a block in the middle of the in-use list";
    mark();
    EXPECT_EQ(mbm_release_block(p, a), 0) << "released twice";
    EXPECT_NE(logged().find("MBM_INCONSISTENT"), std::string::npos);
    // The refused second release must not move anything: a stays the one free block and b the one
    // in use.
    EXPECT_EQ(list_length(p->free_list), 1);
    EXPECT_EQ(list_length(p->in_use_list), 1);

    // From here on clear_number answers 0, which also holds for the objects cleared by the
    // teardown at the end.
    hooks.clear_answer = 0;
    mark();
    // The 0 reports the failed clear. It does not mean that the caller still holds the block,
    // which has already gone to the head of the free list, before a.
    EXPECT_EQ(mbm_release_block(p, b), 0);
    EXPECT_NE(logged().find("MBM_CLEAR_FAILED"), std::string::npos);
    EXPECT_EQ(p->free_list, b) << "a failed clear still frees the block";
    EXPECT_EQ(p->in_use_list, nullptr);
    mbm_tidy(p);
}

/* ---- Column containers ------------------------------------------------ */

struct value_add {
    // Both times stay nullptr for the kinds 'S' and 'Z', which store values without times.
    const char *start;
    const char *end;
    const char *value; /* nullptr: a missing value */
};

// One row of the table: the adds are applied in order to a new column, then its contents are
// compared with values and starts.
struct add_case {
    const char *what;
    int kind;
    const char *mode;
    std::vector<value_add> adds;
    std::vector<std::string> values; /* in stored order */
    std::vector<std::string> starts; /* counter columns only */
};

class Columns : public PoolTest {};

// The first and the next functions share this signature, so one loop can walk values or start
// times. The int is the cursor that carries the position from call to call.
typedef const char *(*col_iter_fn)(data_col *, int *);

// The walk ends at nullptr, not at an empty text, so a stored "" still counts as an element. The
// texts are copied, so the result stays valid after the column is released.
std::vector<std::string> collect(data_col *c, col_iter_fn first, col_iter_fn next)
{
    std::vector<std::string> out;
    int cursor = 0;
    for (const char *v = first(c, &cursor); v; v = next(c, &cursor))
        out.push_back(v);
    return out;
}
std::vector<std::string> values_of(data_col *c)
{
    return collect(c, col_get_first_value, col_get_next_value);
}
// For a column without times the first call already gives nullptr, so the result is empty and
// matches the {} in the table.
std::vector<std::string> starts_of(data_col *c)
{
    return collect(c, col_get_first_starttime, col_get_next_starttime);
}

TEST_F(Columns, AddingValuesFollowsTheContainerKind)
{
    // In the last case the column holds 100/200 a, 100/300 b and 400/500 c. Adding 100/200 x has
    // to compare the end time too: a match on the start alone could hit b, and a look at the last
    // triple alone would find only c.
    const std::vector<add_case> cases = {
        {"single value: the second replaces the first", 'S', "setvalue",
         {{nullptr, nullptr, "a"}, {nullptr, nullptr, "b"}}, {"b"}, {}},
        {"single value: a missing value is the empty text", 'S', "setvalue",
         {{nullptr, nullptr, nullptr}}, {""}, {}},
        {"list: arrival order", 'Z', "setvalue",
         {{nullptr, nullptr, "a"}, {nullptr, nullptr, "b"}}, {"a", "b"}, {}},
        {"triples: kept in start order", 'C', "setvalue",
         {{"300", "400", "c"}, {"100", "200", "a"}, {"200", "300", "b"}}, {"a", "b", "c"},
         {"100", "200", "300"}},
        {"triples: a duplicate of the last replaces it under setvalue", 'C', "setvalue",
         {{"100", "200", "a"}, {"100", "200", "b"}}, {"b"}, {"100"}},
        {"triples: a duplicate of the last is a further triple under addvalue", 'C', "addvalue",
         {{"100", "200", "a"}, {"100", "200", "b"}}, {"a", "b"}, {"100", "100"}},
        {"triples: an empty duplicate changes nothing (setvalue)", 'C', "setvalue",
         {{"100", "200", "a"}, {"100", "200", ""}}, {"a"}, {"100"}},
        {"triples: an empty duplicate changes nothing (addvalue)", 'C', "addvalue",
         {{"100", "200", "a"}, {"100", "200", ""}}, {"a"}, {"100"}},
        {"triples: a duplicate among two of one start replaces itself, not its neighbour", 'C',
         "setvalue",
         {{"100", "200", "a"}, {"100", "300", "b"}, {"400", "500", "c"}, {"100", "200", "x"}},
         {"x", "b", "c"}, {"100", "100", "400"}},
    };
    for (const add_case &tc : cases) {
        SCOPED_TRACE(tc.what);
        data_col *c = col_get_column("c1", 1, tc.kind, nullptr, nullptr, tc.mode);
        ASSERT_NE(c, nullptr);
        for (const value_add &a : tc.adds) {
            // The column takes over the value on success, so each add gets its own heap copy.
            // nullptr is passed on as it is to test the missing value.
            char *v = a.value ? strdup(a.value) : nullptr;
            // An add that changes nothing, such as the empty duplicate, still has to answer 1.
            ASSERT_EQ(col_add_data(c, a.start, a.end, v), 1);
        }
        EXPECT_EQ(values_of(c), tc.values);
        EXPECT_EQ(starts_of(c), tc.starts);
        // The count follows what is stored, not how many adds were made: two adds to an 'S' column
        // leave 1.
        EXPECT_EQ(c->count, static_cast<int>(tc.values.size()));
        EXPECT_EQ(col_release_column(c), 1);
    }
}

TEST_F(Columns, ACounterValueNeedsBothTimesAndATripleOwnsItsTimes)
{
    data_col *c = col_get_column("c1", 1, 'C', nullptr, nullptr, "setvalue");
    char *v = strdup("1");
    // A counter value without its end time is refused, and a refusal leaves the value with the
    // caller.
    EXPECT_EQ(col_add_data(c, "100", nullptr, v), 0);
    EXPECT_NE(logged().find("MAP_COMPLEX_COL_TIME_FAIL_1"), std::string::npos);
    free(v); /* still the caller's after a refusal */

    // The times are passed as pointers into these strings. Assigning texts of the same length
    // below overwrites them, so a column that kept the pointers would show 999.
    std::string start = "100", end = "200";
    ASSERT_EQ(col_add_data(c, start.c_str(), end.c_str(), strdup("a")), 1);
    start = "999";
    end = "999"; /* the producer's texts change or go away */
    int cursor = 0;
    EXPECT_STREQ(col_get_first_starttime(c, &cursor), "100");
    EXPECT_STREQ(col_get_first_endtime(c, &cursor), "200");
    col_release_column(c);
}

TEST_F(Columns, ReplacingNeedsAMatchingTriple)
{
    data_col *c = col_get_column("c1", 1, 'C', nullptr, nullptr, "setvalue");
    // One value serves three calls: the two refusals leave it with the test, and only the
    // successful replacement hands it to the column.
    char *v = strdup("x");
    EXPECT_EQ(col_replace_data(c, "100", "200", v), 0) << "an empty column";
    ASSERT_EQ(col_add_data(c, "100", "200", strdup("a")), 1);
    ASSERT_EQ(col_add_data(c, "300", "400", strdup("b")), 1);
    EXPECT_EQ(col_replace_data(c, "100", "250", v), 0) << "start matches, end does not";
    EXPECT_EQ(values_of(c), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(col_replace_data(c, "300", "400", v), 1);
    EXPECT_EQ(values_of(c), (std::vector<std::string>{"a", "x"}));

    data_col *s = col_get_column("c2", 1, 'S', nullptr, nullptr, "setvalue");
    int cursor = 0;
    EXPECT_EQ(col_get_first_starttime(s, &cursor), nullptr) << "times only for counter columns";
    ASSERT_EQ(col_add_data(s, nullptr, nullptr, strdup("old")), 1);
    // An 'S' column has no times to match, so nullptr is passed for both and its single value is
    // replaced.
    EXPECT_EQ(col_replace_data(s, nullptr, nullptr, strdup("new")), 1);
    EXPECT_EQ(values_of(s), std::vector<std::string>{"new"});
    col_release_column(c);
    col_release_column(s);
}

TEST_F(Columns, AClearShrinksAGrownColumnAndKeepsHandedValues)
{
    data_col *c = col_get_column("c1", 1, 'Z', nullptr, nullptr, "setvalue");
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(col_add_data(c, nullptr, nullptr, strdup("v")), 1);
    // Ten values need more room than three pointers, so the buffer must have grown. Otherwise the
    // shrinking checked below would prove nothing.
    EXPECT_GT(em_size(&c->values), 3 * sizeof(char *));
    col_release_column(c);
    // The column can still be read after its release because the object goes back to its pool and
    // is not freed. Its buffer is back at three pointers.
    EXPECT_EQ(em_size(&c->values), 3 * sizeof(char *));
    EXPECT_EQ(c->count, 0);
    EXPECT_EQ(c->ownership, COL_OWNS_VALUES);

    /* Values handed to another column are freed once, by their new owner. */
    data_col *giver = col_get_column("g", 1, 'S', nullptr, nullptr, "setvalue");
    data_col *taker = col_get_column("t", 1, 'S', nullptr, nullptr, "setvalue");
    char *v = strdup("shared");
    ASSERT_EQ(col_add_data(giver, nullptr, nullptr, v), 1);
    ASSERT_EQ(col_add_data(taker, nullptr, nullptr, v), 1);
    // Both columns now hold the same pointer. The mark must be set before the giver is released,
    // or both releases would free the text.
    giver->ownership = COL_VALUES_GIVEN;
    col_release_column(giver);
    int cursor = 0;
    // Read after the giver's clear, so this would touch freed memory if the giver had freed the
    // value.
    EXPECT_STREQ(col_get_first_value(taker, &cursor), "shared");
    col_release_column(taker);
}

/* ---- Rows --------------------------------------------------------------- */

class Rows : public PoolTest {
protected:
    // Puts one 'S' column into the row under both its name and its alias. It uses EXPECT because
    // the ASSERT macros return without a value and cannot be used in a function that returns one.
    data_col *add_column(row_object *row, const char *name, const char *alias, const char *value)
    {
        data_col *c = col_get_column(name, 1, 'S', nullptr, nullptr, "setvalue");
        EXPECT_EQ(col_add_data(c, nullptr, nullptr, strdup(value)), 1);
        EXPECT_EQ(row_enter_column_name(row, c), 1);
        EXPECT_EQ(row_enter_column_alias(row, c, alias), 1);
        return c;
    }
};

TEST_F(Rows, AClearFreesTheFileNamesAndReturnsTheColumns)
{
    row_object *row = take_row();
    ASSERT_NE(row, nullptr);
    em_addstr(&row->table_name, "perf_tab");
    ASSERT_EQ(row_add_input_file(row, "A.lif"), 1);
    ASSERT_EQ(row_add_input_file(row, "B.lif"), 1);
    add_column(row, "Traffic", "traffic_a", "7");
    add_column(row, "drops", "drops_a", "1");
    EXPECT_NE(row_find_column(row, "TRAFFIC"), nullptr) << "names are compared lower-cased";
    EXPECT_EQ(row_enter_column_name(row, col_get_column("traffic", 1, 'S', nullptr, nullptr, nullptr)),
              0)
        << "a second column of one name in any case";
    EXPECT_EQ(list_length(data_cols->in_use_list), 3);
    col_release_column(static_cast<data_col *>(data_cols->in_use_list->obj));

    EXPECT_EQ(release_row(row), 1);
    EXPECT_EQ(list_length(data_cols->in_use_list), 0);
    EXPECT_EQ(row_input_file_count(row), 0);
    EXPECT_STREQ(row_text(&row->table_name), "");
    EXPECT_EQ(row_find_column(row, "traffic"), nullptr);
    EXPECT_EQ(row->release_flag, 1);

    /* The next row through the same tables: the names take their entries again, once. */
    row = take_row();
    data_col *drops = add_column(row, "drops", "drops_a", "2");
    data_col *traffic = add_column(row, "traffic", "traffic_a", "8");
    EXPECT_EQ(row_find_column(row, "DROPS"), drops);
    EXPECT_EQ(row_find_column(row, "traffic"), traffic);
    data_col *twin = col_get_column("Drops", 1, 'S', nullptr, nullptr, nullptr);
    EXPECT_EQ(row_enter_column_name(row, twin), 0) << "a second column of one name after a clear";
    EXPECT_EQ(row_enter_column_alias(row, twin, "traffic_a"), 0) << "a second column of one alias";
    col_release_column(twin);
    EXPECT_EQ(release_row(row), 1);
    EXPECT_EQ(list_length(data_cols->in_use_list), 0);
}

TEST_F(Rows, AMovedColumnIsReturnedOnceWhicheverRowIsClearedFirst)
{
    // Both orders are needed because the moved column is listed in both rows, and either row may
    // be the first to meet it.
    for (bool giver_first : {true, false}) {
        SCOPED_TRACE(giver_first ? "giver cleared first" : "receiver cleared first");
        row_object *giver = take_row();
        row_object *cached = take_row();
        data_col *moved = add_column(giver, "c_set", "set_a", "42");
        add_column(giver, "c_add", "add_a", "1");
        /* A merge moves the container into the cached row. */
        moved->ownership = COL_MOVED;
        // The holder names the row that has to return the column. The giver still lists it by name
        // and alias, and must pass over it.
        moved->holder = cached;
        ASSERT_EQ(eh_enter(cached->cols_by_name, "c_set", 5, moved, EH_UNIQUE), 1);
        mark();
        if (giver_first) {
            EXPECT_EQ(release_row(giver), 1);
            // The giver returned only c_add. In the other order the cached row returns c_set
            // first, and c_add is the one left.
            EXPECT_EQ(list_length(data_cols->in_use_list), 1) << "the moved column stays";
            int cursor = 0;
            EXPECT_STREQ(col_get_first_value(moved, &cursor), "42");
            EXPECT_EQ(release_row(cached), 1);
        } else {
            EXPECT_EQ(release_row(cached), 1);
            EXPECT_EQ(list_length(data_cols->in_use_list), 1);
            EXPECT_EQ(release_row(giver), 1);
        }
        EXPECT_EQ(list_length(data_cols->in_use_list), 0);
        EXPECT_EQ(logged().find("MBM_INCONSISTENT"), std::string::npos) << "no second release";
    }
}

TEST_F(Rows, KeysOfDifferentRowsNeverMeet)
{
    struct key_case {
        std::vector<const char *> values; /* nullptr: absent */
        const char *table;
    };
    // Each pair would give one key if the parts were simply joined or a control character were
    // copied unescaped: "1","23" and "12","3" both join to "123", and a value holding \x1f looks
    // like two values.
    const std::vector<std::pair<key_case, key_case>> pairs = {
        {{{"1", "23"}, "t"}, {{"12", "3"}, "t"}},
        {{{nullptr, "x"}, "t"}, {{"x", nullptr}, "t"}},
        {{{"a\x1f" "b"}, "t"}, {{"a", "b"}, "t"}},
        {{{"a\x1e"}, "t"}, {{"a"}, "\x1et"}},
        {{{"a"}, "bt"}, {{"ab"}, "t"}},
    };
    row_object *row = take_row();
    // Builds each key in the same row, so the old key is cleared first. The string is made from
    // base and length, so a NUL inside the key would be kept and found below.
    auto key_of = [&](const key_case &k) {
        em_clear(&row->row_key);
        for (const char *v : k.values)
            EXPECT_EQ(row_key_add_value(row, v), 1);
        EXPECT_EQ(row_key_add_table(row, k.table), 1);
        return std::string(em_base(&row->row_key), em_len(&row->row_key));
    };
    for (const auto &p : pairs) {
        std::string a = key_of(p.first), b = key_of(p.second);
        EXPECT_NE(a, b);
        EXPECT_EQ(a.find('\0'), std::string::npos);
    }
    // Each value is followed by \x1f and the table name comes last with nothing after it. The
    // literal is split because B is a hex digit and would be read as part of the escape.
    EXPECT_EQ(key_of({{"A", "B"}, "t"}), "A\x1f" "B\x1f" "t");
    release_row(row);
}

} // namespace
