/*
 * Column evaluation and the variable resolver, against the real expression
 * engine and the real pools: the evaluation's cases as one table (values,
 * defaults, validation under each error action, interval columns, keys,
 * duplicate names), then the resolver's own cases, the NC arrays, the day
 * start across time zones, and a row when memory runs short.
 */
#include "map_columns.h"
#include "rows_test_support.h"

#include "alloc_fault.h"
#include "expr.h"
#include "isi.h"
#include "lc_loadmap.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace {

// A column of the load map in short form; set_columns() fills in the rest. The type letters act as
// the cases show: R adds the value to the row key, T and E set the row's start and end time, N
// takes the NC identifier, S is a plain value.
struct col_spec {
    char type;
    const char *name;
    const char *expr;
    const char *def = nullptr;
    const char *rule = nullptr;
    const char *alias = nullptr; /* name + "_a" when absent */
};

const char *const NO_COLUMN = "<no column>";
// Lies outside the times and flags that the cases expect (0, 1, 500, 1000, 1900), so it can mark a
// field that a case does not check.
const int UNCHECKED = -999;

// Joins the real pools to an expression workspace, one record with its name/value pairs, the
// intake handle and the run state. All of them hang on h_, the handle passed to the calls under
// test, so a test sets up its case by changing these members.
class Eval : public rowst::PoolTest {
protected:
    void SetUp() override
    {
        // The base builds the pools first, and TearDown() tidies them last, after the run's texts,
        // the pairs and the workspace are gone.
        PoolTest::SetUp();
        ws_ = expr_init(0, nullptr);
        ASSERT_NE(ws_, nullptr);
        pairs_.size = 250;
        pairs_.pairs = eh_create(250);
        rec_.block_name = "CELL";
        rec_.file_name = "FILENAME-PAIR.lif";
        rec_.pair_count = 1;
        rec_.pairs = &pairs_;
        // Differs from the record's file name above, so a test can tell which of the two a row
        // took. The apostrophe has to come through unchanged.
        isi_.current_file = "A'1.lif";
        isi_.error_action = MAP_REJECT_ROW;
        ctx_.expr = ws_;
        ctx_.isi = &isi_;
        run_.rec = &rec_;
        h_.ctx = &ctx_;
        h_.run = &run_;
        reset_run("perf_x");
    }
    void TearDown() override
    {
        tidy_run();
        eh_free(pairs_.pairs, 0);
        expr_tidy(ws_);
        PoolTest::TearDown();
    }

    void reset_run(const char *table)
    {
        // Frees the texts of the previous case before new ones are set. On the first call the
        // members are all null from their initialisers, and freeing null does nothing.
        tidy_run();
        run_.table_name = strdup(table);
        run_.block_type = 'S';
        run_.start_time = run_.end_time = -1;
        run_.file_ok = 1;
        // After an evaluation the run still points to the row it worked on, and that row may be
        // back in the pool by now.
        run_.row = nullptr;
    }
    /* What the per-pair and per-file tidies free. */
    void tidy_run()
    {
        char **texts[] = {&run_.table_name, &run_.nc_table_name, &run_.start_text, &run_.end_text,
                          &run_.start_col,  &run_.end_col,       &run_.nc_id,      &run_.validity_text,
                          &run_.alarm_ts_text, &run_.day_start_text};
        // Setting each pointer to null lets this run any number of times in a row. Tests may plant
        // their own texts in these fields, but they must come from malloc or strdup because free()
        // ends them here.
        for (char **t : texts) {
            free(*t);
            *t = nullptr;
        }
    }

    const char *keep(const std::string &s)
    {
        // Strings pile up until the fixture ends, so a pointer given out for one case stays valid
        // in the later ones.
        strings_.push_back(s);
        return strings_.back().c_str();
    }
    // Null stays null, so a column without a default or rule remains different from one whose text
    // is empty. The cases test both.
    char *text(const char *s) { return s ? const_cast<char *>(keep(s)) : nullptr; }

    void set_columns(const char *table, const std::vector<col_spec> &specs)
    {
        cols_.clear();
        for (const col_spec &s : specs) {
            loadmap_col c{};
            c.blockname = text("CELL");
            c.tabname = text(table);
            c.colname = text(s.name);
            c.coltype = s.type;
            c.update_flag = 1;
            c.expression = text(s.expr);
            c.default_expression = text(s.def);
            c.validation_rule = text(s.rule);
            c.update_mode = text("setvalue");
            // Unless a case names an alias, column peak gets peak_a. Rules such as peak_a > 50 use
            // that name to read the value just evaluated.
            c.colalias = text(s.alias ? s.alias : (std::string(s.name) + "_a").c_str());
            cols_.push_back(c);
        }
        // Taken after the loop because push_back may move the array while it grows. The next
        // set_columns() makes the old pointer invalid and sets it anew.
        run_.columns = cols_.data();
    }
    void set_pairs(const std::map<std::string, std::string> &pairs)
    {
        // Removes the pairs of the previous case, which would otherwise resolve names that the
        // next case expects to be unknown.
        eh_clear(pairs_.pairs, 0);
        for (const auto &p : pairs)
            eh_enter(pairs_.pairs, p.first.data(), static_cast<int32_t>(p.first.size()),
                     const_cast<char *>(keep(p.second)), EH_REPLACE);
    }
    std::string value_of(row_object *row, const char *name)
    {
        data_col *c = row_find_column(row, name);
        if (!c)
            return NO_COLUMN;
        int cursor = 0;
        const char *v = col_get_first_value(c, &cursor);
        return v ? v : "<none>";
    }

    expr_workspace *ws_ = nullptr;
    id_val_table pairs_{};
    input_record rec_{};
    isi_handle isi_{};
    ld_comm ctx_{};
    map_state run_{};
    map_handle h_{};
    std::vector<loadmap_col> cols_;
    // A deque, because adding at its end leaves the existing strings where they are. In a vector,
    // growth would move short strings together with their characters and leave the pointers from
    // keep() dangling.
    std::deque<std::string> strings_;
};

// One evaluation and what it must leave behind. Result 1 is a usable row, 0 a failure, and 8 a row
// refused by its validation rule under REJECT ROW.
struct eval_case {
    const char *what;
    const char *table;
    std::vector<col_spec> cols;
    std::map<std::string, std::string> pairs;
    int action;
    int result;
    // Names left out are not checked, so an empty map says nothing about the row's values.
    std::map<std::string, const char *> values; /* expected first values; NO_COLUMN: none */
    // Null means that the log is not looked at, not that nothing is logged.
    const char *log_key = nullptr;              /* logged by the evaluation */
    const char *key = nullptr;                  /* the row key, when checked */
    int start = UNCHECKED, end = UNCHECKED;     /* the row's times, when checked */
    int file_ok = UNCHECKED;
};

// The action decides what a rule giving 0 does. With PEAK_LOAD 42 and the rule peak_a > 50, REJECT
// ROW answers 8, keeps 42 in the row and skips the columns that follow. USE DEFAULT puts in the
// default 99 and answers 1, or 0 when there is no default. REJECT FILE answers 0. A rule that
// gives no text or cannot be evaluated fails with 0 in the cases here, even with a default at
// hand.
const std::vector<eval_case> &eval_cases()
{
    // The order of columns matters to the end check. In a perf_ table with start 1000, a refusal
    // ahead of the end column leaves the end at 0, below the start, so the result is 0 and not 8.
    // An nc_ table may have a start without an end, so there the 8 stands. A start of 4294968296
    // is 2^32 + 1000: cut to 32 bits it would pass for 1000, which is why it has to be refused.
    static const std::vector<eval_case> cases = {
        /* Values, direct names and the engine */
        {"a single name is copied without the engine", "perf_x", {{'S', "peak", "PEAK_LOAD"}},
         {{"PEAK_LOAD", "042"}}, MAP_REJECT_ROW, 1, {{"peak", "042"}}},
        {"record names are upper-cased", "perf_x", {{'S', "peak", "peak_load"}},
         {{"PEAK_LOAD", "042"}}, MAP_REJECT_ROW, 1, {{"peak", "042"}}},
        {"any other expression runs the engine", "perf_x", {{'S', "peak", "PEAK_LOAD + 1"}},
         {{"PEAK_LOAD", "042"}}, MAP_REJECT_ROW, 1, {{"peak", "43"}}},
        {"an unknown variable takes the default", "perf_x", {{'S', "peak", "PEAK_LOAD", "7"}}, {},
         MAP_REJECT_ROW, 1, {{"peak", "7"}}, "MAP_MSG_EVAL_EXPR"},
        {"a default of NULL is the empty text", "perf_x", {{'S', "peak", "PEAK_LOAD + 1", "NULL"}},
         {}, MAP_REJECT_ROW, 1, {{"peak", ""}}},
        {"no default: the container holds the empty text", "perf_x", {{'S', "peak", "PEAK_LOAD"}},
         {}, MAP_REJECT_ROW, 1, {{"peak", ""}}, "MAP_MSG_NO_DEFAULT_EXPR_3"},
        {"a failing expression takes the default", "perf_x", {{'S', "peak", "1 / 0", "5"}}, {},
         MAP_REJECT_ROW, 1, {{"peak", "5"}}},
        {"no expression: the default, with a warning", "perf_x", {{'S', "peak", "NULL", "5"}}, {},
         MAP_REJECT_ROW, 1, {{"peak", "5"}}, "MAP_MSG_NULL_EXPR_3"},
        {"an NC identifier column without an identifier", "perf_x", {{'N', "nc_id", "@NC_ID", "0"}},
         {}, MAP_REJECT_ROW, 1, {{"nc_id", "0"}}, "MAP_MSG_NCID_UNKNOWN_2"},
        {"a record pair wins over a row column", "perf_x",
         {{'S', "tot", "2 + 3", nullptr, nullptr, "Total"}, {'S', "copy", "Total"}},
         {{"TOTAL", "9"}}, MAP_REJECT_ROW, 1, {{"tot", "5"}, {"copy", "9"}}},
        {"a row column is found by its alias", "perf_x",
         {{'S', "tot", "2 + 3", nullptr, nullptr, "Total"}, {'S', "copy", "Total"}}, {},
         MAP_REJECT_ROW, 1, {{"copy", "5"}}},
        {"an alias is compared with its case", "perf_x",
         {{'S', "tot", "2 + 3", nullptr, nullptr, "Total"}, {'S', "copy", "total", "77"}}, {},
         MAP_REJECT_ROW, 1, {{"copy", "77"}}},
        {"@tablename in lower case is unknown", "perf_x",
         {{'S', "a", "@TABLENAME"}, {'S', "b", "@tablename", "77"}, {'S', "c", "@BLOCKNAME"}}, {},
         MAP_REJECT_ROW, 1, {{"a", "perf_x"}, {"b", "77"}, {"c", "CELL"}}},

        /* Keys */
        {"key columns are joined with a separator, then the table", "t",
         {{'R', "k1", "A"}, {'S', "v", "1 + 1"}, {'R', "k2", "B"}}, {{"A", "a"}, {"B", "b"}},
         MAP_REJECT_ROW, 1, {{"v", "2"}}, nullptr, "a\x1f" "b\x1f" "t"},
        {"a key column without a value is an empty field", "t",
         {{'R', "k1", "A"}, {'R', "k2", "B"}}, {{"B", "b"}}, MAP_REJECT_ROW, 1, {}, nullptr,
         "\x1f" "b\x1f" "t"},
        {"a block without columns: key of the table, result 0", "t", {}, {}, MAP_REJECT_ROW, 0, {},
         nullptr, "t"},

        /* Interval columns and the end check */
        {"start and end set the row's times", "perf_x",
         {{'T', "start_time", "1000"}, {'E', "end_time", "1900"}}, {}, MAP_REJECT_ROW, 1,
         {{"start_time", "1000"}}, nullptr, nullptr, 1000, 1900},
        {"two start columns fail every row", "perf_x",
         {{'T', "start_time", "1000"}, {'T', "start2", "1000"}}, {}, MAP_REJECT_ROW, 0, {},
         "MAP_MSG_EVAL_COLS_ERR"},
        {"a start without an end on a data table", "perf_x", {{'T', "start_time", "1000"}}, {},
         MAP_REJECT_ROW, 0, {}, "MAP_END_LESS_START_TIME"},
        {"a start without an end on an nc_ table", "nc_x", {{'T', "start_time", "1000"}}, {},
         MAP_REJECT_ROW, 1, {}, nullptr, nullptr, 1000, 0},
        {"a failing start expression", "perf_x", {{'T', "start_time", "NOPE", "5"}}, {},
         MAP_REJECT_ROW, 0, {}, "MAP_START_TIME_FAIL"},
        {"a start that is no number is refused, never the epoch", "perf_x",
         {{'T', "start_time", "\"abc\""}, {'E', "end_time", "1900"}}, {}, MAP_REJECT_ROW, 0, {},
         "MAP_MSG_TIME_NOT_NUMERIC_3"},
        {"a start beyond 32 bits is refused", "perf_x",
         {{'T', "start_time", "\"4294968296\""}, {'E', "end_time", "1900"}}, {}, MAP_REJECT_ROW, 0,
         {}, "MAP_MSG_TIME_NOT_NUMERIC_3"},
        {"an empty start is an empty field", "perf_x",
         {{'T', "start_time", "\"\""}, {'E', "end_time", "1900"}}, {}, MAP_REJECT_ROW, 1,
         {{"start_time", ""}}, nullptr, nullptr, 0, 1900},

        /* Validation */
        {"a rule giving 0 refuses the row under REJECT ROW", "perf_x",
         {{'S', "peak", "PEAK_LOAD", "99", "peak_a > 50"}, {'S', "after", "1"}},
         {{"PEAK_LOAD", "42"}}, MAP_REJECT_ROW, 8, {{"peak", "42"}, {"after", NO_COLUMN}},
         "MAP_MSG_VALIDATION_ERR_4", nullptr, UNCHECKED, UNCHECKED, 0},
        {"a refusal before the end column still meets the end check", "perf_x",
         {{'T', "start_time", "1000"}, {'S', "peak", "1", nullptr, "0"}, {'E', "end_time", "1900"}},
         {}, MAP_REJECT_ROW, 0, {}, "MAP_END_LESS_START_TIME", nullptr, UNCHECKED, UNCHECKED, 0},
        {"the same refusal on an nc_ table keeps 8", "nc_x",
         {{'T', "start_time", "1000"}, {'S', "peak", "1", nullptr, "0"}, {'E', "end_time", "1900"}},
         {}, MAP_REJECT_ROW, 8, {{"end_time", NO_COLUMN}}, nullptr, nullptr, UNCHECKED, UNCHECKED,
         0},
        {"a text that is no number is invalid", "perf_x", {{'S', "peak", "1", nullptr, "\"abc\""}}, {},
         MAP_REJECT_ROW, 8, {}},
        {"1 is valid", "perf_x", {{'S', "peak", "1", nullptr, "1"}}, {}, MAP_REJECT_ROW, 1,
         {}, nullptr, nullptr, UNCHECKED, UNCHECKED, 1},
        {"-3 is valid", "perf_x", {{'S', "peak", "1", nullptr, "-3"}}, {}, MAP_REJECT_ROW, 1, {}},
        {"an empty rule is no rule", "perf_x", {{'S', "peak", "1", nullptr, ""}}, {}, MAP_REJECT_FILE,
         1, {}},
        {"a rule NULL is no rule", "perf_x", {{'S', "peak", "1", nullptr, "NULL"}}, {},
         MAP_REJECT_FILE, 1, {}},
        {"a rule giving no text fails under USE DEFAULT too", "perf_x",
         {{'S', "peak", "1", "5", "\"\""}}, {}, MAP_USE_DEFAULT, 0, {}, "MAP_MSG_VALIDATION_ERR_4"},
        {"a rule that cannot be evaluated fails", "perf_x", {{'S', "peak", "1", "5", "NOPE > 1"}},
         {}, MAP_REJECT_ROW, 0, {}, "MAP_MSG_EVAL_EXPR"},
        {"an invalid value fails the file under REJECT FILE", "perf_x",
         {{'S', "peak", "1", nullptr, "0"}}, {}, MAP_REJECT_FILE, 0, {}, "MAP_MSG_VALIDATION_ERR_4",
         nullptr, UNCHECKED, UNCHECKED, 0},
        {"USE DEFAULT replaces an invalid value by the default", "perf_x",
         {{'S', "peak", "PEAK_LOAD", "99", "peak_a > 50"}}, {{"PEAK_LOAD", "42"}}, MAP_USE_DEFAULT,
         1, {{"peak", "99"}}, nullptr, nullptr, UNCHECKED, UNCHECKED, 1},
        {"a start replaced by its default is the row's start", "perf_x",
         {{'T', "start_time", "1000", "500", "0"}, {'E', "end_time", "1900"}}, {}, MAP_USE_DEFAULT,
         1, {{"start_time", "500"}}, nullptr, nullptr, 500, 1900},
        {"USE DEFAULT without a default fails", "perf_x",
         {{'S', "peak", "PEAK_LOAD", nullptr, "peak_a > 50"}}, {{"PEAK_LOAD", "42"}},
         MAP_USE_DEFAULT, 0, {}, "MAP_MSG_NO_DEFAULT_EXPR_3"},

        /* Names and aliases */
        {"two columns of one alias", "perf_x",
         {{'S', "a", "1", nullptr, nullptr, "same"}, {'S', "b", "2", nullptr, nullptr, "same"}}, {},
         MAP_REJECT_ROW, 0, {}, "MAP_COLALIAS_COL_ADD_2"},
        {"two columns of one name in different case", "perf_x",
         {{'S', "Traffic", "1"}, {'S', "traffic", "2", nullptr, nullptr, "other"}}, {},
         MAP_REJECT_ROW, 0, {}, "MAP_ROWOBJ_COL_ADD_2"},
        {"column names are entered lower-cased", "perf_x", {{'S', "Traffic", "1"}}, {},
         MAP_REJECT_ROW, 1, {{"traffic", "1"}}},
    };
    // The key cases show the layout: values a and b in table t give a, separator, b, separator, t.
    // A key column without a value still adds its separator, so the columns after it keep their
    // position, and a block without columns has the table name alone as its key.
    return cases;
}

TEST_F(Eval, TheCasesOfTheColumnEvaluation)
{
    for (const eval_case &tc : eval_cases()) {
        SCOPED_TRACE(tc.what);
        // The cases share one fixture, so the run's texts, times and file flag are set back first;
        // a file_ok of 0 from a rejected case would otherwise reach the next one.
        reset_run(tc.table);
        set_columns(tc.table, tc.cols);
        set_pairs(tc.pairs);
        isi_.error_action = tc.action;
        row_object *row = take_row();
        ASSERT_NE(row, nullptr);
        // Set just before the call, so logged() returns what this evaluation wrote and not the
        // lines of earlier cases.
        mark();
        int rc = map_eval_column_values(&h_, 0, static_cast<int>(tc.cols.size()), row, 0);
        EXPECT_EQ(rc, tc.result) << logged();
        // Holds for failed evaluations too: the run points to the row whatever the result.
        EXPECT_EQ(run_.row, row);
        for (const auto &v : tc.values)
            EXPECT_EQ(value_of(row, v.first.c_str()), v.second) << v.first;
        if (tc.log_key) {
            EXPECT_NE(logged().find(tc.log_key), std::string::npos) << logged();
        }
        if (tc.key) {
            // Compared by length and not as a C string, so extra bytes behind the key, even a zero
            // byte, would show up.
            EXPECT_EQ(std::string(em_base(&row->row_key), em_len(&row->row_key)), tc.key);
        }
        if (tc.start != UNCHECKED) {
            EXPECT_EQ(row->start_time, tc.start);
        }
        if (tc.end != UNCHECKED) {
            EXPECT_EQ(row->end_time, tc.end);
        }
        if (tc.file_ok != UNCHECKED) {
            EXPECT_EQ(run_.file_ok, tc.file_ok);
        }
        // Applies to failures that name a log key other than the validation one. Refused values
        // and the block without columns, which answers 0 without a log key, are not held to it.
        if (rc == 0 && tc.log_key && strcmp(tc.log_key, "MAP_MSG_VALIDATION_ERR_4") != 0) {
            EXPECT_EQ(run_.start_text, nullptr) << "a failure clears the interval texts";
        }
        EXPECT_EQ(release_row(row), 1);
        // Checked after failures as well: containers taken before an evaluation stopped must hang
        // on the row, so that releasing the row returns them.
        EXPECT_EQ(data_cols->in_use_list, nullptr) << "every container went back with the row";
    }
}

TEST_F(Eval, TheRowCarriesItsTableTypeFileBlockAndFdn)
{
    set_columns("perf_x", {{'S', "v", "1"}});
    set_pairs({{"FDN", "net/cell-7"}});
    free(run_.nc_table_name);
    run_.nc_table_name = strdup("nc_cell");
    row_object *row = take_row();
    ASSERT_EQ(map_eval_column_values(&h_, 0, 1, row, 0), 1);
    EXPECT_STREQ(row_text(&row->table_name), "perf_x");
    EXPECT_EQ(row->row_type, 'S');
    ASSERT_EQ(row_input_file_count(row), 1);
    EXPECT_STREQ(row_input_file(row, 0), "A'1.lif") << "the intake's file name, not the FILENAME pair";
    EXPECT_STREQ(row_text(&row->block_name), "CELL");
    EXPECT_STREQ(row_text(&row->fdn), "net/cell-7");
    release_row(row);

    row = take_row();
    // With this flag and a last argument of 1, the same run builds the NC row of the pair. Table
    // name, row type and @TABLENAME then follow nc_table_name, although table_name is still
    // perf_x.
    run_.nc_row = 1;
    set_columns("nc_cell", {{'S', "t", "@TABLENAME"}});
    ASSERT_EQ(map_eval_column_values(&h_, 0, 1, row, 1), 1);
    EXPECT_STREQ(row_text(&row->table_name), "nc_cell");
    EXPECT_EQ(row->row_type, 'N');
    EXPECT_EQ(value_of(row, "t"), "nc_cell") << "@TABLENAME names the NC table of the paired row";
    release_row(row);
}

TEST_F(Eval, TheResolverOwnCases)
{
    const char *v = nullptr;
    // An answer of 0 means that the name has no value here; a known name with nothing behind it
    // answers like an unknown one.
    EXPECT_EQ(map_get_var(&h_, "@NC_ID", &v), 0) << "no identifier yet";
    run_.nc_id = strdup("17");
    ASSERT_NE(map_get_var(&h_, "@NC_ID", &v), 0);
    // The pointers themselves are compared: the caller gets the run's own text, must not free it
    // and may use it only while nc_id lives.
    EXPECT_EQ(v, run_.nc_id) << "borrowed, not copied";
    EXPECT_EQ(map_get_var(&h_, "@OTHER", &v), 0);

    const long long before = time(nullptr);
    ASSERT_NE(map_get_var(&h_, "@VALIDITY_TS", &v), 0);
    EXPECT_GE(atoll(v), before);
    // The two seconds allow for the clock moving on between the reading above and the call.
    EXPECT_LE(atoll(v), before + 2);
    run_.alarm_info.validity = 60;
    ASSERT_NE(map_get_var(&h_, "@VALIDITY_TS", &v), 0);
    // The validity is taken off the current time: now - 60, plus the same two seconds of
    // tolerance, gives before - 58.
    EXPECT_LE(atoll(v), before - 58);
    ASSERT_NE(map_get_var(&h_, "@ALARM_TS", &v), 0);
    EXPECT_STREQ(v, "0") << "outside an alarm evaluation";
    // The smallest 64-bit number has the longest decimal text, 20 characters with its sign, so a
    // buffer that holds it and the terminator holds all others.
    run_.alarm_info.event_time = INT64_MIN;
    ASSERT_NE(map_get_var(&h_, "@ALARM_TS", &v), 0);
    EXPECT_STREQ(v, "-9223372036854775808") << "the text is never cut";

    /* A container without a value answers with the interval text of its name. */
    row_object *row = take_row();
    // The resolver finds row columns through the run, so the row has to be attached here before
    // its columns can be seen.
    run_.row = row;
    data_col *c = col_get_column("start_time", 1, 'T', nullptr, nullptr, "setvalue");
    ASSERT_EQ(row_enter_column_name(row, c), 1);
    ASSERT_EQ(row_enter_column_alias(row, c, "start_time"), 1);
    // Written in capitals while the column is in lower case: the interval column's name is matched
    // without regard to case.
    run_.start_col = strdup("START_TIME");
    // The column is found but holds no value, and the run has no start text yet, so there is
    // nothing to answer with. Once the text is set below, the same call gives 1000.
    EXPECT_EQ(map_get_var(&h_, "start_time", &v), 0) << "its text is absent";
    run_.start_text = strdup("1000");
    ASSERT_NE(map_get_var(&h_, "start_time", &v), 0);
    EXPECT_STREQ(v, "1000");
    release_row(row);
    // The row has just gone back to the pool, so the run must not keep pointing to it.
    run_.row = nullptr;
}

TEST_F(Eval, TheNcArraysEndWithTheOpenEndStamp)
{
    set_columns("nc_cell", {{'S', "cell_name", "\"c7\""}, {'S', "label", "\"\""}});
    row_object *row = take_row();
    ASSERT_EQ(map_eval_column_values(&h_, 0, 2, row, 0), 1);
    // Three places for two columns: the last one takes the ENDSTAMP entry that the call adds after
    // them.
    const char *names_buf[3] = {}, *values_buf[3] = {};
    const char **names = names_buf, **values = values_buf;
    // Reads the values from the row, so the evaluation above must have succeeded first.
    ASSERT_EQ(map_get_column_name_value_arrays(&h_, 0, 3, row, &names, &values), 1);
    EXPECT_STREQ(names[0], "cell_name");
    EXPECT_STREQ(values[0], "c7");
    EXPECT_STREQ(names[1], "label");
    EXPECT_EQ(values[1], nullptr) << "an empty value is none";
    EXPECT_STREQ(names[2], "ENDSTAMP");
    // The largest signed 32-bit number, which stands for an end that is still open.
    EXPECT_STREQ(values[2], "2147483647");
    release_row(row);
}

TEST_F(Eval, ARowIsWholeOrFailsCleanlyAtEveryAllocation)
{
    /* A name with capitals (lower-cased for the row's table), the interval, an expression, a default. */
    set_columns("perf_x", {{'R', "Cell_Key", "CELL_NAME"},
                           {'T', "start_time", "START_TIME"},
                           {'E', "end_time", "START_TIME + 900"},
                           {'S', "drops", "DROPS * 2"},
                           {'S', "missing", "NOT_THERE", "7"}});
    // The values expected from these pairs: the key is copied, the start is 1000, the end 1000 +
    // 900 = 1900, drops 4 * 2 = 8, and the unknown NOT_THERE gives way to its default 7.
    set_pairs({{"CELL_NAME", "cell-7"}, {"START_TIME", "1000"}, {"DROPS", "4"}});
    // In lower case, as the row enters them: Cell_Key from the load map is found as cell_key.
    const char *names[] = {"cell_key", "start_time", "end_time", "drops", "missing"};
    std::vector<std::string> whole;
    int rc = 0;
    std::vector<std::string> values;
    oxt::alloc_fault_each(
        [&] {
            row_object *row = take_row();
            rc = map_eval_column_values(&h_, 0, 5, row, 0);
            {
                // Collecting the values allocates as well. The hold keeps that out of the count,
                // so the failures hit the evaluation and the handling of the row.
                oxt::alloc_fault_hold hold;
                values.clear();
                for (const char *n : names) {
                    int cursor = 0;
                    data_col *c = row_find_column(row, n);
                    // A failed evaluation may leave a row without some of its columns, so a
                    // missing column gets the mark instead of being read.
                    const char *v = c ? col_get_first_value(c, &cursor) : nullptr;
                    values.push_back(v ? v : NO_COLUMN);
                }
            }
            release_row(row);
            tidy_run();
        },
        [&](unsigned long n, bool) {
            SCOPED_TRACE("allocation " + std::to_string(n));
            // Number 0 is the run in which no allocation fails. It must succeed, and its values
            // become the measure for the later runs.
            if (n == 0) {
                ASSERT_EQ(rc, 1);
                whole = values;
                EXPECT_EQ(whole, (std::vector<std::string>{"cell-7", "1000", "1900", "8", "7"}));
            } else if (rc == 1) {
                // An evaluation may get over a failed allocation and still answer 1, but then no
                // value may be missing or replaced by its default.
                EXPECT_EQ(values, whole) << "a row that succeeds is whole";
            } else {
                EXPECT_EQ(rc, MAP_EVAL_FAILED);
            }
            EXPECT_EQ(rowst::list_length(data_cols->in_use_list), 0)
                << "every container back in its pool";
            // The measured part ends with tidy_run(), which frees the table name, so the next
            // round needs a new one.
            run_.table_name = strdup("perf_x");
        });
}

TEST_F(Eval, TheDayStartIsTheLocalMidnightOfTheStart)
{
    const char *old = getenv("TZ");
    // Copied at once, because the setenv calls below may overwrite or free the text that getenv
    // returned.
    const std::string saved = old ? old : "";
    struct zone_case {
        const char *zone;
        const char *start;
        const char *midnight;
    };
    // In Berlin, 1000 is 01:16:40 on 1 January 1970, so its midnight lies an hour before the
    // epoch, at -3600. On 28 March 2021 noon comes only 11 hours after midnight: 1616925600 -
    // 39600 = 1616886000, and taking off 12 hours by the clock would miss by one. 1616971500 is
    // 00:45 on the next day, whose midnight, 1616968800, comes 23 hours after the one before.
    // Switching between zones and days shows that a day start worked out earlier is not used for
    // the wrong one.
    const zone_case cases[] = {
        {"UTC", "1000", "0"},
        {"Europe/Berlin", "1000", "-3600"},
        /* 2021-03-28 12:00 CEST, the day the clocks go forward: midnight was CET */
        {"Europe/Berlin", "1616925600", "1616886000"},
        /* starts seen before, in another zone: worked out again for this one */
        {"UTC", "1616925600", "1616889600"},
        {"Europe/Berlin", "1000", "-3600"},
        /* starts of one day interleaved, as cell after cell gives them */
        {"Europe/Berlin", "1616886000", "1616886000"},
        {"Europe/Berlin", "1616971500", "1616968800"},
        {"Europe/Berlin", "1616925600", "1616886000"},
        {"Europe/Berlin", "1616971500", "1616968800"},
    };
    for (const zone_case &zc : cases) {
        SCOPED_TRACE(std::string(zc.zone) + " " + zc.start);
        setenv("TZ", zc.zone, 1);
        // Makes the C library read TZ again; setting the variable alone need not change the zone
        // that local time uses.
        tzset();
        // Start and end are equal, which passes the end check, so one number per case is enough.
        set_columns("perf_x", {{'T', "start_time", zc.start}, {'E', "end_time", zc.start}});
        row_object *row = take_row();
        ASSERT_EQ(map_eval_column_values(&h_, 0, 2, row, 0), 1);
        ASSERT_NE(run_.day_start_text, nullptr);
        // The run is not reset between cases, so the evaluation itself has to replace the text
        // left by the previous row.
        EXPECT_STREQ(run_.day_start_text, zc.midnight);
        EXPECT_STREQ(run_.start_col, "start_time");
        release_row(row);
    }
    // A TZ that was unset is removed again and not set to an empty text, which the C library
    // treats differently. The tzset() at the end makes the restored zone take effect for the tests
    // that follow.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

} // namespace
