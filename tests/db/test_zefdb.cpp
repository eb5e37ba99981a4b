/*
 * The database layer against a real server: values and their type codes, the
 * query/non-query rule, fetch status, column lookup, quote doubling, lost
 * links and server restarts, connect strings, procedure calls, and every
 * configuration statement of the loader run on the kit's schema.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"

#include <sstream>
#include "pg_test.h"
#include "zefdb.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs the zefdb layer against a real PostgreSQL server and compares what it answers with fixed
// expectations. Most tests send a statement through one handle, turn its whole outcome into a
// short text with run() and render_value(), and check the effect through db(), a session of the
// fixture's own that sees just what has been committed. A query goes through a strict order of
// calls: execute, get the result, take rows until none is left, then ask whether the fetch failed.
// Later fixtures add a procedure to call, a filled configuration schema, and the database set-up
// script run as a separate process.
std::string env(const char *n)
{
    const char *v = getenv(n);
    // An unset variable reads as empty text, because a std::string must not be built from a null
    // pointer. An empty database name then shows up as a failed open in SetUp rather than as a
    // crash here.
    return v ? v : "";
}

/* One value of the current row as "i:7", "f:1.50", "t:'ab'" or "NULL". */
std::string render_value(zefdb_ctx *ctx, const zefdb_row_desc *row, int col)
{
    // A text that does not fit is cut by zefdb_value while len still gets its true length, so a
    // value of 64 KB or more comes out as BADLEN below and not as a shortened text that looks
    // right.
    char buf[64 * 1024];
    int len = -1;
    int rc = zefdb_value(ctx, row, col, buf, sizeof buf, &len);
    // NULL is a status of its own and must be tested before the general failure, since it is
    // nonzero as well.
    if (rc == ZEFDB_NULL)
        return "NULL";
    if (rc != 0)
        return "ERR";
    switch (zefdb_column_type(ctx, row, col)) {
    // Numbers arrive as raw bytes in the buffer, not as text. They are copied out with memcpy
    // because a char array need not be aligned for an int or a float.
    case ZEFDB_TYPE_INT: {
        int32_t v;
        memcpy(&v, buf, 4);
        return "i:" + std::to_string(v);
    }
    case ZEFDB_TYPE_FLOAT: {
        float f;
        memcpy(&f, buf, 4);
        char t[64];
        snprintf(t, sizeof t, "f:%.2f", f);
        return t;
    }
    default:
        // The reported length must agree with the terminated text. This catches a wrong length, a
        // cut value and a zero byte inside the value.
        if ((int)strlen(buf) != len)
            return "BADLEN";
        return "t:'" + std::string(buf) + "'";
    }
}

/*
 * A statement's whole outcome as text: "exec -1", "done" (a non-query),
 * "get -1", "no rows", or the rows "[v|v] [v|v]", with " fetch failed" when
 * the rows ended by a failure.
 */
std::string run(zefdb_ctx *ctx, zefdb_handle *h, const std::string &sql, bool single_row = false)
{
    // Both ways to execute take the same arguments, so the flag just picks the function.
    // Everything after this line is the same for the two.
    if ((single_row ? zefdb_exec_single_row : zefdb_exec)(ctx, h, sql.c_str()) != 0)
        return "exec -1";
    // A statement run as a non-query leaves no row description, and that is how it is told from a
    // query without rows. The single-row form does leave one even for a plain write: "insert into
    // sr values (2, 'b')" ends as "no rows" there and as "done" through zefdb_exec.
    zefdb_row_desc *desc = zefdb_get_row_desc_without_row(ctx, h);
    if (!desc)
        return "done";
    int r = zefdb_get_result(ctx, h);
    // An empty result must also hand out no row afterwards. The extra call turns a stray row into
    // a text that matches no expectation.
    if (r == ZEFDB_NO_ROWS)
        return zefdb_next_row(ctx, h) ? "no rows, then a row" : "no rows";
    // A failure in the very first fetch shows here and not in the loop: with 3000000000 in the
    // first row the outcome is "get -1 fetch failed".
    if (r != ZEFDB_ROW_READY)
        return std::string("get -1") + (zefdb_fetch_failed(ctx, h) ? " fetch failed" : "");
    std::string out;
    // zefdb_get_result has already fetched the first row, and the first zefdb_next_row hands out
    // that same row, so the loop misses none and repeats none.
    while (zefdb_row_desc *row = zefdb_next_row(ctx, h)) {
        out += out.empty() ? "[" : " [";
        for (int c = 0; c < zefdb_column_count(ctx, row); c++)
            out += (c ? "|" : "") + render_value(ctx, row, c);
        out += "]";
    }
    // A null row ends the loop both at the end of the data and on an error, so the two can be told
    // apart just by asking here. Rows read before the error stay in the text, as in "[i:5] fetch
    // failed".
    if (zefdb_fetch_failed(ctx, h))
        out += " fetch failed";
    return out;
}

// Gives a test one context and one open handle to the test database. The handle's session and the
// one behind db() are separate, which lets a test look at commits, open transactions and live
// sessions of the handle from outside.
class ZefdbTest : public oxpg::PgTest {
protected:
    void SetUp() override
    {
        oxpg::PgTest::SetUp();
        // An ASSERT that fails in the base SetUp returns from that function alone, so the failure
        // has to be asked for here before a connection is tried.
        if (HasFatalFailure())
            return;
        ctx = zefdb_init(20, 10, 1);
        h = zefdb_open(ctx, env("ORACLE_SID").c_str(), env("DB_USERNAME").c_str(),
                       env("DB_PASSWORD").c_str());
        ASSERT_NE(h, nullptr);
    }
    // GoogleTest runs this even after SetUp gave up half way, hence the null tests. The handle is
    // closed while its context still exists, and the context goes last.
    void TearDown() override
    {
        if (h)
            zefdb_close(ctx, h);
        if (ctx)
            zefdb_tidy(ctx);
    }
    /* The backend of the handle's session, ended from outside. */
    void kill_session(zefdb_handle *handle)
    {
        // The session is found by its application_name, which equals the handle's name. A renewed
        // link gets a new name, so the handle's current name is read here, and a test that needs
        // the old one must copy it before its next statement.
        ASSERT_EQ(db().exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                            "WHERE application_name = '" + std::string(handle->name) + "'"),
                  "");
        /* the backend is gone once the server no longer lists it */
        for (int i = 0; i < 100; i++) {
            // pg_terminate_backend just sends a signal and returns, so the session may live on for
            // a moment. Polling 100 times with pauses of 20 ms gives it about two seconds. Without
            // the wait, the next statement could still reach the old session and the test would
            // prove nothing.
            if (db().value("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" +
                           std::string(handle->name) + "'") == "0")
                return;
            usleep(20000);
        }
        FAIL() << "the session did not end";
    }
    // Both start as null so that TearDown can tell what SetUp got as far as creating.
    zefdb_ctx *ctx = nullptr;
    zefdb_handle *h = nullptr;
};

// A row of a statement table: the reason shown on failure, the statement, and the text run() must
// give. The dictionary test allows a null expectation for a value known just at run time.
struct Case {
    const char *why;
    const char *sql;
    const char *expect;
};

TEST_F(ZefdbTest, EdgeCasesOfValuesAndStatements)
{
    // Each column serves one conversion rule. For example, c is char(6), so 'xy' is stored with
    // four blanks of padding that must be gone when read, and big holds 3000000000, which is above
    // the 32-bit maximum of 2147483647.
    ASSERT_EQ(db().exec(R"(
        CREATE TABLE vals (id integer, n numeric(10), f numeric(10,2), d timestamp(0),
                           t varchar(20), big bigint, r float8, dt date, c char(6));
        INSERT INTO vals VALUES
          (1, 7, 12.5, '2024-03-05 13:14:15', 'ab  ', 5, 0.25, '1999-12-31', 'xy'),
          (2, NULL, NULL, NULL, '   ', 3000000000, NULL, NULL, NULL),
          (3, -2147483648, -1.25, '2000-01-01 00:00:00', '', -5, -1e10, '2000-02-29', '');
    )"), "");
    // The cases share one table and run in this order. The update near the end sets r of row 1 to
    // 0.5, so it has to stay behind the case that reads 0.25 from it. The failing statements in
    // the middle also show that the handle goes on working after an error.
    const Case cases[] = {
        {"SELECT in any case is a query", "SeLeCt id FROM vals WHERE id = 1", "[i:1]"},
        {"leading blank: run as a non-query", " select id from vals", "done"},
        {"WITH: run as a non-query", "with a as (select 1) select * from a", "done"},
        {"parenthesis: run as a non-query", "(select 1)", "done"},
        {"trailing blanks dropped, a blank value keeps one blank",
         "select t from vals where id < 3 order by id", "[t:'ab'] [t:' ']"},
        {"empty text reads as NULL", "select t from vals where id = 3", "[NULL]"},
        {"char column padding dropped", "select c from vals where id = 1", "[t:'xy']"},
        {"NUMBER scale 0 is a 32-bit integer, scale 2 a float",
         "select n, f from vals where id = 1", "[i:7|f:12.50]"},
        {"extremes of 32 bits and negative floats", "select n, f from vals where id = 3",
         "[i:-2147483648|f:-1.25]"},
        {"NULL numbers, dates and text", "select n, f, d, r from vals where id = 2",
         "[NULL|NULL|NULL|NULL]"},
        {"date and timestamp as DD-MON-YY", "select d, dt from vals where id in (1, 3) order by id",
         "[t:'05-MAR-24'|t:'31-DEC-99'] [t:'01-JAN-00'|t:'29-FEB-00']"},
        {"float8 is a float", "select r from vals where id = 1", "[f:0.25]"},
        {"count(*) is an integer", "select count(*) from vals", "[i:3]"},
        {"a number outside 32 bits is a fetch failure, not a wrapped number",
         "select big from vals order by id", "[i:5] fetch failed"},
        {"outside 32 bits in the first row", "select big from vals where id = 2",
         "get -1 fetch failed"},
        {"no rows: 2, then no row", "select id from vals where id = 99", "no rows"},
        {"a failing query", "select nosuch from vals", "exec -1"},
        {"a failing non-query", "update vals set nosuch = 1", "exec -1"},
        {"a non-query", "update vals set r = 0.5 where id = 1", "done"},
        {"to_char of a date keeps the time", "select to_char(d, 'YYYY-MM-DD HH24:Mi:SS') from vals where id = 1",
         "[t:'2024-03-05 13:14:15']"},
    };
    // EXPECT keeps going after a mismatch, so one run reports every case that differs, each with
    // its reason and statement.
    for (const Case &c : cases)
        EXPECT_EQ(run(ctx, h, c.sql), c.expect) << c.why << ": " << c.sql;
}

TEST_F(ZefdbTest, FirstRowIsHandedOutOnceAndEndIsToldFromFailure)
{
    ASSERT_EQ(db().exec("CREATE TABLE many AS SELECT g AS id FROM generate_series(1, 1000) g"), "");
    ASSERT_EQ(zefdb_exec(ctx, h, "select id from many order by id"), 0);
    ASSERT_EQ(zefdb_get_result(ctx, h), ZEFDB_ROW_READY);
    int expect = 1;
    // The values must be 1, 2, 3 and so on without a gap, so a row lost or repeated where one
    // fetch batch ends and the next begins stops the test at that row.
    while (zefdb_row_desc *row = zefdb_next_row(ctx, h)) {
        char buf[8];
        int len = 0, v = 0;
        ASSERT_EQ(zefdb_value(ctx, row, 0, buf, sizeof buf, &len), 0);
        memcpy(&v, buf, 4);
        ASSERT_EQ(v, expect++);
    }
    EXPECT_EQ(expect, 1001); /* every row once, across the fetch batches */
    EXPECT_EQ(zefdb_fetch_failed(ctx, h), 0);
    EXPECT_EQ(zefdb_next_row(ctx, h), nullptr);
    // Reading to the end finishes the result. Asking for it again is an error and does not start
    // the query over.
    EXPECT_EQ(zefdb_get_result(ctx, h), -1); /* the cursor is closed */

    /* a query that fails in a later batch: the reader sees the failure */
    ASSERT_EQ(zefdb_exec(ctx, h, "select 1000 / (500 - id) from many"), 0);
    // The first rows are sound, for example 1000 / 499 for id 1, so the result starts normally.
    // The division by zero comes at id 500, in the middle of reading.
    ASSERT_EQ(zefdb_get_result(ctx, h), ZEFDB_ROW_READY);
    int rows = 0;
    while (zefdb_next_row(ctx, h))
        rows++;
    // At most the 499 rows before id 500 can arrive. How many do depends on where the failing
    // fetch batch starts, so just the upper bound is checked.
    EXPECT_LT(rows, 500);
    EXPECT_EQ(zefdb_fetch_failed(ctx, h), 1);
    /* the handle stays usable and the status is cleared by the next statement */
    EXPECT_EQ(run(ctx, h, "select count(*) from many"), "[i:1000]");
    EXPECT_EQ(zefdb_fetch_failed(ctx, h), 0);
}

TEST_F(ZefdbTest, ColumnsAreFoundByWholeNameAndNamedAsTheDictionary)
{
    // "idx" stands before "id" on purpose: a search that compared just the beginning of a name
    // would answer 0 for "id" instead of 1. The quoted names hold a dot, a blank and a comma, the
    // characters at which zefdb_column_name cuts.
    ASSERT_EQ(zefdb_exec(ctx, h, "select 1 idx, 2 id, 3 \"a.b\", 4 \" x\", 5 \"p,q\", 6 Block_Name"), 0);
    zefdb_row_desc *d = zefdb_get_row_desc_without_row(ctx, h);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(zefdb_column_count(ctx, d), 6);
    EXPECT_EQ(zefdb_column_id(ctx, d, "id"), 1);
    // The search ignores case. The server folds the unquoted Block_Name to lower case, and
    // "BLOCK_NAME" still finds it at index 5.
    EXPECT_EQ(zefdb_column_id(ctx, d, "IDX"), 0);
    EXPECT_EQ(zefdb_column_id(ctx, d, "i"), -1);
    EXPECT_EQ(zefdb_column_id(ctx, d, "BLOCK_NAME"), 5);
    // The name handed out is in upper case, starts after a dot and ends before a blank or comma.
    // So "a.b" gives "B", "p,q" gives "P", and " x", which begins with a blank, gives an empty
    // text and not null.
    struct {
        int col;
        const char *name;
    } names[] = {{1, "ID"}, {2, "B"}, {3, ""}, {4, "P"}, {5, "BLOCK_NAME"}};
    for (const auto &n : names) {
        char *s = zefdb_column_name(ctx, d, n.col);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s, n.name) << n.col;
        // The name is allocated for the caller, who has to free it.
        free(s);
    }
    // Six columns have the indexes 0 to 5, so 6 is the first one outside. A name then answers
    // null, and a type or a search without a description answers -1, instead of reading past the
    // list.
    EXPECT_EQ(zefdb_column_name(ctx, d, 6), nullptr);
    EXPECT_EQ(zefdb_column_type(ctx, d, 6), -1);
    EXPECT_EQ(zefdb_column_id(ctx, nullptr, "id"), -1);

    ASSERT_EQ(zefdb_get_result(ctx, h), ZEFDB_ROW_READY);
    zefdb_row_desc *row = zefdb_next_row(ctx, h);
    char buf[8];
    int len = 0, v = 0;
    // The lookup by name must reach the second column and its value 2. Taking "idx" by mistake
    // would give 1.
    ASSERT_EQ(zefdb_value_by_name(ctx, row, "id", buf, sizeof buf, &len), 0);
    memcpy(&v, buf, 4);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(zefdb_value_by_name(ctx, row, "nosuch", buf, sizeof buf, &len), -1);
}

TEST_F(ZefdbTest, ValueNeverWritesPastTheBufferAndReportsTheTrueLength)
{
    ASSERT_EQ(zefdb_exec(ctx, h, "select 'abcdefghij' t, 7 n"), 0);
    ASSERT_EQ(zefdb_get_result(ctx, h), ZEFDB_ROW_READY);
    zefdb_row_desc *row = zefdb_next_row(ctx, h);
    char buf[8];
    // The filler shows which bytes were written. With a capacity of 5 the value takes buf[0] to
    // buf[4], four characters and the terminator, and buf[5] must still hold its '#'.
    memset(buf, '#', sizeof buf);
    int len = 0;
    ASSERT_EQ(zefdb_value(ctx, row, 0, buf, 5, &len), 0);
    EXPECT_STREQ(buf, "abcd");
    // The length is that of the whole value, 10 characters, although just 4 were copied. A caller
    // sees that a text was cut by comparing this length with its capacity.
    EXPECT_EQ(len, 10);
    EXPECT_EQ(buf[5], '#');
    // A number is copied whole or not at all: 3 bytes are refused and exactly 4 are enough. Text
    // is cut in the same situation, because a part of a number would be a wrong number.
    EXPECT_EQ(zefdb_value(ctx, row, 1, buf, 3, &len), -1); /* no room for 4 bytes */
    EXPECT_EQ(zefdb_value(ctx, row, 1, buf, 4, &len), 0);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(zefdb_value(ctx, row, 2, buf, sizeof buf, &len), -1); /* outside the select list */
    EXPECT_EQ(zefdb_value(ctx, nullptr, 0, buf, sizeof buf, &len), -1);
}

TEST_F(ZefdbTest, LongStatementsRunWhole)
{
    /* far beyond the old 8191-character limit; a cut text would not parse */
    std::string big(20000, 'x');
    // The second column stands behind the 20000 characters. Reading 'end' back proves that the
    // tail of the statement arrived too, and the length proves that nothing in the middle was
    // lost.
    ASSERT_EQ(zefdb_exec(ctx, h, ("select length('" + big + "') n, 'end' e").c_str()), 0);
    ASSERT_EQ(zefdb_get_result(ctx, h), ZEFDB_ROW_READY);
    zefdb_row_desc *row = zefdb_next_row(ctx, h);
    EXPECT_EQ(render_value(ctx, row, 0), "i:20000");
    EXPECT_EQ(render_value(ctx, row, 1), "t:'end'");
}

/* Values that the loader writes into SQL with every quote doubled. */
std::string doubled(const std::string &s)
{
    // O'Brien becomes O''Brien, and a value of two quotes becomes four. Backslashes pass
    // unchanged, which holds as long as the server takes them literally inside quotes, as
    // PostgreSQL does with standard_conforming_strings on.
    std::string out;
    for (char c : s) {
        out += c;
        if (c == '\'')
            out += '\'';
    }
    return out;
}

TEST_F(ZefdbTest, QuoteDoublingRoundTrips)
{
    ASSERT_EQ(db().exec("CREATE TABLE q (id integer, v varchar(200))"), "");
    // None of these values ends in a blank, since the layer drops trailing blanks on reading and
    // such a value could not come back equal.
    const std::string values[] = {
        "O'Brien", "''", "back\\slash\\'", "x'); delete from q; --", "\"dq\"", "tab\tline\nend",
        "caf\xc3\xa9",
    };
    int id = 0;
    for (const std::string &v : values) {
        ++id;
        std::string ins = "insert into q values (" + std::to_string(id) + ", '" + doubled(v) + "')";
        ASSERT_EQ(zefdb_exec(ctx, h, ins.c_str()), 0) << v;
        // The value is used both in the condition and in the answer. A row comes back just if the
        // stored text equals the doubled literal, and run() then shows that it is also read back
        // unchanged.
        std::string sel = "select v from q where v = '" + doubled(v) + "'";
        EXPECT_EQ(run(ctx, h, sel), "[t:'" + v + "']") << v;
    }
    // Each insert must have left one row. The count would fall short if the value that contains a
    // delete statement had been run as SQL instead of stored.
    EXPECT_EQ(db().value("select count(*) from q"), std::to_string(id));
}

TEST_F(ZefdbTest, NonQueriesCommitAloneAndAFailureUndoesOnlyItself)
{
    ASSERT_EQ(db().exec("CREATE TABLE k (id integer PRIMARY KEY)"), "");
    ASSERT_EQ(zefdb_exec(ctx, h, "insert into k values (1)"), 0);
    EXPECT_EQ(db().value("select count(*) from k"), "1"); /* seen by another session at once */
    // The duplicate key fails alone: row 1 is already committed, and the insert of 2 that follows
    // does not run in an aborted transaction.
    EXPECT_EQ(zefdb_exec(ctx, h, "insert into k values (1)"), -1);
    ASSERT_EQ(zefdb_exec(ctx, h, "insert into k values (2)"), 0);
    EXPECT_EQ(db().value("select string_agg(id::text, ',' order by id) from k"), "1,2");

    /* a query's transaction ends at zefdb_commit; commit without one is harmless */
    ASSERT_EQ(zefdb_exec(ctx, h, "select id from k"), 0);
    // A query keeps its transaction open after it is executed. Without a commit the session would
    // sit "idle in transaction", which is the state looked for below. The second call finds
    // nothing to end and must do no harm.
    zefdb_commit(ctx, h);
    zefdb_commit(ctx, h);
    EXPECT_EQ(db().value("select count(*) from pg_stat_activity where application_name = '" +
                         std::string(h->name) + "' and state like 'idle in transaction%'"),
              "0");
    /* a server warning is logged; success comes from the result */
    EXPECT_EQ(zefdb_exec(ctx, h, "DO $$ BEGIN RAISE WARNING 'careful'; END $$"), 0);
}

TEST_F(ZefdbTest, SingleRowFormAnswersAtOnceAndCommitsAlone)
{
    ASSERT_EQ(db().exec("CREATE TABLE sr (id integer PRIMARY KEY, name text); CREATE SEQUENCE sr_seq"), "");
    // The cases build on each other: the first insert takes 1 from the new sequence, the query
    // reads that row, and the last insert collides with it. The final list "1a,2b" shows that the
    // collision removed neither of the earlier rows.
    const Case cases[] = {
        {"a write answers its new key", "insert into sr (id, name) values (sr_seq.nextval, 'a') RETURNING id",
         "[i:1]"},
        {"a query by key", "select name from sr where id = 1", "[t:'a']"},
        {"a write without an answer", "insert into sr values (2, 'b')", "no rows"},
        {"a failed write undoes only itself", "insert into sr values (1, 'c') RETURNING id", "exec -1"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(run(ctx, h, c.sql, true), c.expect) << c.why;
    EXPECT_EQ(db().value("select string_agg(id || name, ',' order by id) from sr"), "1a,2b");
    /* answered whole: no transaction stays open while the row is read */
    ASSERT_EQ(zefdb_exec_single_row(ctx, h, "select id from sr where id = 2"), 0);
    // This is asked between executing and reading. The row is already held on the client side, so
    // reading it below needs no open transaction, unlike a query sent with zefdb_exec.
    EXPECT_EQ(db().value("select count(*) from pg_stat_activity where application_name = '" +
                         std::string(h->name) + "' and state like 'idle in transaction%'"),
              "0");
    ASSERT_EQ(zefdb_get_result(ctx, h), ZEFDB_ROW_READY);
    ASSERT_NE(zefdb_next_row(ctx, h), nullptr);
    EXPECT_EQ(zefdb_next_row(ctx, h), nullptr);
    EXPECT_EQ(zefdb_fetch_failed(ctx, h), 0);
}

TEST_F(ZefdbTest, LostLinkInsideExecIsInvisible)
{
    /* the statements never reached the dead link: each runs once on the renewed one */
    ASSERT_EQ(db().exec("CREATE TABLE ll (id integer)"), "");
    for (const char *sql : {"select count(*) from ll", "insert into ll values (1)"}) {
        // A copy is needed because the renewal replaces the handle's name during zefdb_exec.
        std::string old_name = h->name;
        kill_session(h);
        // The session is known to be gone, so success here means that the layer noticed the dead
        // link, connected again and then sent the statement, all inside this one call.
        EXPECT_EQ(zefdb_exec(ctx, h, sql), 0) << sql;
        EXPECT_NE(old_name, h->name);
        // The renewal keeps the handle and changes its name. Whoever looks up a connection by name
        // must use the new one: the old finds nothing, and the new finds the very same handle.
        EXPECT_EQ(zefdb_find_connection(ctx, old_name.c_str()), nullptr);
        EXPECT_EQ(zefdb_find_connection(ctx, h->name), h);
        /* the dead connection was released: one session of the handle remains */
        EXPECT_EQ(db().value("select count(*) from pg_stat_activity where application_name like '" +
                             env("ORACLE_SID") + "%'"),
                  "1");
    }
    // One row means that the insert of the second round ran exactly once, neither lost with the
    // old link nor repeated on the new one.
    EXPECT_EQ(run(ctx, h, "select count(*) from ll"), "[i:1]");
}

TEST_F(ZefdbTest, ServerRestartWithinTheRetryWindowIsSurvived)
{
    // A server of its own is used because the test stops it. Doing that to the shared server would
    // also end db() and the handle h.
    oxpg::PrivateCluster cluster;
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    ASSERT_EQ(cluster.create_kit_database("oxt_restart"), "");
    zefdb_handle *r = zefdb_open(ctx, "oxt_restart", env("DB_USERNAME").c_str(),
                                 env("DB_PASSWORD").c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(run(ctx, r, "select 1 from dual"), "[i:1]");
    // The handle is left alone during the restart. Its link is now dead, and the next statement
    // has to find that out and connect again.
    ASSERT_EQ(cluster.restart(), 0);
    EXPECT_EQ(run(ctx, r, "select 2 from dual"), "[i:2]");

    /* a server that stays away: the statement fails after the bounded retries */
    cluster.stop();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(zefdb_exec(ctx, r, "select 3 from dual"), -1);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // More than one second shows that the layer really waited and tried again. The upper limit of
    // 15 seconds shows that it gives up rather than hanging for as long as the server is away.
    EXPECT_GT(secs, 1.0);
    EXPECT_LT(secs, 15.0);
    zefdb_close(ctx, r);
}

TEST_F(ZefdbTest, ConnectStrings)
{
    const std::string db_name = env("ORACLE_SID"), user = env("DB_USERNAME"),
                      pw = env("DB_PASSWORD");
    // The refused forms with a password carry the correct one. They therefore fail because of
    // where the password stands, not because the login is wrong. In the case without a user, both
    // user and password come from the "user/password" text.
    struct {
        const char *why;
        std::string connect;
        const char *user;
        std::string password;
        bool opens;
    } cases[] = {
        {"database name", db_name, user.c_str(), pw, true},
        {"conninfo", "dbname=" + db_name + " connect_timeout=5", user.c_str(), pw, true},
        {"user/password in the password", db_name, nullptr, user + "/" + pw, true},
        {"conninfo with a password is refused", "dbname=" + db_name + " password=" + pw,
         user.c_str(), pw, false},
        {"URI with a password is refused", "postgresql://" + user + ":" + pw + "@/" + db_name +
                                               "?connect_timeout=5",
         user.c_str(), pw, false},
        {"unreadable conninfo", "dbname=" + db_name + " nosuchoption=1", user.c_str(), pw, false},
        {"no such database", "oxt_no_such_database", user.c_str(), pw, false},
        {"empty connect string", "", user.c_str(), pw, false},
    };
    for (const auto &c : cases) {
        zefdb_handle *x = zefdb_open(ctx, c.connect.c_str(), c.user, c.password.c_str());
        EXPECT_EQ(x != nullptr, c.opens) << c.why;
        // Opening is not enough: a handle that was given must also run a statement. In the refused
        // cases x is null, and there is nothing to close.
        if (x) {
            EXPECT_EQ(run(ctx, x, "select 1 from dual"), "[i:1]") << c.why;
            // The handle keeps the text as it was passed, not a form rebuilt from its parts.
            EXPECT_EQ(std::string(x->connect), c.connect); /* kept unchanged */
            zefdb_close(ctx, x);
        }
    }
    // Missing arguments give a null handle and no crash.
    EXPECT_EQ(zefdb_open(ctx, nullptr, nullptr, nullptr), nullptr);
}

TEST_F(ZefdbTest, ConnectionNamesStayUniqueForLongConnectStrings)
{
    // With 80 blanks in it, this text has 104 characters plus the database name, while the server
    // keeps just 63 bytes of an application_name. The part that makes a name unique therefore has
    // to fit within those 63, whatever the length of the connect string.
    std::string long_connect = "dbname=" + env("ORACLE_SID") + std::string(80, ' ') + "connect_timeout=5";
    zefdb_handle *a = zefdb_open(ctx, long_connect.c_str(), env("DB_USERNAME").c_str(),
                                 env("DB_PASSWORD").c_str());
    zefdb_handle *b = zefdb_open(ctx, long_connect.c_str(), env("DB_USERNAME").c_str(),
                                 env("DB_PASSWORD").c_str());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_LE(strlen(a->name), 63u);
    EXPECT_NE(std::string(a->name), std::string(b->name));
    // The server is asked for both full names. If it had shortened one of them, or if the two were
    // equal, the count would not be 2.
    EXPECT_EQ(db().value("select count(distinct application_name) from pg_stat_activity "
                         "where application_name in ('" + std::string(a->name) + "', '" +
                         b->name + "')"),
              "2");
    zefdb_close(ctx, a);
    zefdb_close(ctx, b);
}

TEST_F(ZefdbTest, FailuresAndWarningsAreLoggedAndThePasswordNever)
{
    // The mark limits the text to what is logged after it, so messages of the set-up or of other
    // tests do not count.
    oxt::log_mark before_statements;
    EXPECT_EQ(zefdb_exec(ctx, h, "select nosuch_column from dual"), -1);
    // A warning reaches the log too, although the statement succeeds. The return value and the log
    // are checked apart for that reason.
    EXPECT_EQ(zefdb_exec(ctx, h, "DO $$ BEGIN RAISE WARNING 'careful now'; END $$"), 0);
    std::string got = before_statements.text();
    EXPECT_NE(got.find("DBI_MSG_LAST_SQL"), std::string::npos) << got;
    EXPECT_NE(got.find("DBI_MSG_DB_ERROR_2"), std::string::npos) << got;
    EXPECT_NE(got.find("nosuch_column"), std::string::npos) << got;
    EXPECT_NE(got.find("careful now"), std::string::npos) << got;

    /* over TCP the server checks the password: passed as a parameter, never logged */
    std::string tcp = "host=127.0.0.1 port=" + env("PGPORT") + " dbname=" + env("ORACLE_SID");
    // This login over TCP must work first. Otherwise the failures below could come from an
    // unreachable address and would say nothing about the password.
    zefdb_handle *ok = zefdb_open(ctx, tcp.c_str(), env("DB_USERNAME").c_str(),
                                  env("DB_PASSWORD").c_str());
    ASSERT_NE(ok, nullptr);
    zefdb_close(ctx, ok);
    // A new mark, so that the search for the password covers just the two failing connects.
    oxt::log_mark before_connects;
    EXPECT_EQ(zefdb_open(ctx, tcp.c_str(), env("DB_USERNAME").c_str(), "Wrong-Secret-4711"), nullptr);
    // The second way puts the password into the connect string itself. The form is refused, and
    // the message that reports it must not repeat the string as it was given.
    EXPECT_EQ(zefdb_open(ctx, (tcp + " password=Wrong-Secret-4711").c_str(),
                         env("DB_USERNAME").c_str(), nullptr),
              nullptr);
    got = before_connects.text();
    EXPECT_NE(got.find("DBI_MSG_CONNECT_PASSWORD"), std::string::npos) << got;
    EXPECT_EQ(got.find("Wrong-Secret-4711"), std::string::npos) << got;
}

TEST_F(ZefdbTest, NonQueryThatCommittedBeforeTheLinkBrokeIsNotRunAgain)
{
    // The procedure commits its row and then ends its own session, so the client loses the link
    // without learning the result. The sleep keeps the call from returning normally before the
    // termination takes effect.
    ASSERT_EQ(db().exec("CREATE TABLE once (id integer);"
                        "CREATE PROCEDURE commit_then_die() LANGUAGE plpgsql AS $$ BEGIN "
                        "INSERT INTO once VALUES (1); COMMIT; "
                        "PERFORM pg_terminate_backend(pg_backend_pid()); PERFORM pg_sleep(5); END $$"),
              "");
    std::string old_name = h->name;
    oxt::log_mark mark;
    // A broken link does not tell whether the statement took effect. Here it did, so running it
    // again would insert a second row. The layer reports the failure instead, in contrast to a
    // link found dead before anything was sent.
    EXPECT_EQ(zefdb_exec(ctx, h, "CALL commit_then_die()"), -1);
    EXPECT_EQ(db().value("select count(*) from once"), "1"); /* committed once, never twice */
    EXPECT_NE(old_name, h->name);                            /* renewed for the next statement */
    EXPECT_EQ(run(ctx, h, "select count(*) from once"), "[i:1]");
    EXPECT_TRUE(mark.has("DBI_MSG_NOT_RUN_AGAIN")) << mark.text();
}

TEST_F(ZefdbTest, TheCallersTransactionCommitsWholeOrNothingAndNeverOutlivesItsLink)
{
    ASSERT_EQ(db().exec("CREATE TABLE tx (id integer PRIMARY KEY)"), "");
    /* statements and queries inside it are seen by nobody else until the commit */
    ASSERT_EQ(zefdb_begin(ctx, h), 0);
    ASSERT_EQ(zefdb_exec(ctx, h, "insert into tx values (1)"), 0);
    // The session sees its own uncommitted row. The query inside must not end the caller's
    // transaction either, or the count seen from outside below would be 1 and not 0.
    EXPECT_EQ(run(ctx, h, "select count(*) from tx"), "[i:1]");
    ASSERT_EQ(zefdb_exec(ctx, h, "insert into tx values (2)"), 0);
    EXPECT_EQ(db().value("select count(*) from tx"), "0");
    ASSERT_EQ(zefdb_finish(ctx, h, 1), 0);
    EXPECT_EQ(db().value("select string_agg(id::text, ',' order by id) from tx"), "1,2");

    /* a refusal is the server's, not the link's, and the transaction takes nothing more */
    ASSERT_EQ(zefdb_begin(ctx, h), 0);
    ASSERT_EQ(zefdb_exec(ctx, h, "insert into tx values (3)"), 0);
    EXPECT_EQ(zefdb_exec(ctx, h, "insert into tx values (1)"), -1);
    EXPECT_EQ(zefdb_link_lost(ctx, h), 0);
    // Key 4 would be valid by itself. It fails because PostgreSQL refuses everything in a
    // transaction after an error until that transaction ends.
    EXPECT_EQ(zefdb_exec(ctx, h, "insert into tx values (4)"), -1);
    // The caller asks for a commit, and nothing can be committed. PostgreSQL answers COMMIT in an
    // aborted transaction with a rollback and no error, so the -1 is what tells the caller that
    // row 3 is gone.
    EXPECT_EQ(zefdb_finish(ctx, h, 1), -1);
    EXPECT_EQ(db().value("select count(*) from tx"), "2");

    /* a broken link fails the rest without renewing it inside the transaction */
    ASSERT_EQ(zefdb_begin(ctx, h), 0);
    ASSERT_EQ(zefdb_exec(ctx, h, "insert into tx values (5)"), 0);
    std::string old_name = h->name;
    kill_session(h);
    // On a renewed link this insert would run outside the lost transaction: row 6 would be stored
    // while row 5 had vanished. Failing keeps the transaction whole or nothing.
    EXPECT_EQ(zefdb_exec(ctx, h, "insert into tx values (6)"), -1);
    EXPECT_EQ(zefdb_link_lost(ctx, h), 1);
    EXPECT_EQ(old_name, h->name) << "no renewed link inside the transaction";
    EXPECT_EQ(zefdb_finish(ctx, h, 1), -1);
    // The lost state outlives the end of the transaction, so a caller can still ask after
    // zefdb_finish whether the link or the server's refusal was the reason.
    EXPECT_EQ(zefdb_link_lost(ctx, h), 1);
    /* the next statement renews it, outside any transaction */
    ASSERT_EQ(zefdb_exec(ctx, h, "insert into tx values (7)"), 0);
    // Row 7 is stored by itself on the new link. Rows 5 and 6 are missing together, and so are 3
    // and 4 from the refused transaction.
    EXPECT_EQ(db().value("select string_agg(id::text, ',' order by id) from tx"), "1,2,7");
}

/* An outage's lost link is an error once; the tries while it lasts log at DEBUG, until a connection is made. */
TEST_F(ZefdbTest, AnOutageLogsItsLostLinkOnceUntilAConnectionIsMade)
{
    // Counts the log lines that carry both the FATAL level and the database error message. Both
    // have to be on the same line, so the repeated tries at DEBUG are not counted.
    auto errors = [](const std::string &text) {
        size_t n = 0;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            n += line.find(" FATAL ") != std::string::npos &&
                 line.find("DBI_MSG_DB_ERROR_2") != std::string::npos;
        return n;
    };
    // One outage would show just that repeats are quiet. The second shows that a new connection
    // resets this, so that a later outage is reported again.
    for (int outage = 1; outage <= 2; ++outage) {
        SCOPED_TRACE(outage);
        oxt::log_mark mark;
        // The open transaction keeps the layer from renewing the link. Both statements and the
        // finish therefore fail within the same outage, and three failures must give one error
        // line.
        ASSERT_EQ(zefdb_begin(ctx, h), 0);
        kill_session(h);
        EXPECT_EQ(zefdb_exec(ctx, h, "select 1 from dual"), -1);
        EXPECT_EQ(zefdb_exec(ctx, h, "select 2 from dual"), -1);
        EXPECT_EQ(zefdb_finish(ctx, h, 1), -1);
        EXPECT_EQ(errors(mark.text()), 1u) << mark.text();
        /* the next statement renews the link: the next outage is an error again */
        EXPECT_EQ(run(ctx, h, "select 3 from dual"), "[i:3]");
    }
}

// Adds a procedure that records its input and whose result depends on vendor_id, so that a test
// picks the outcome by that number: 13 raises an exception, other positive numbers give SUCCESS,
// and zero or less gives FAILED. The third output is NULL whenever the procedure returns.
class ZefdbCallTest : public ZefdbTest {
protected:
    void SetUp() override
    {
        ZefdbTest::SetUp();
        if (HasFatalFailure())
            return;
        // The schema and table may be left from an earlier test, so they are created just if
        // absent, and the table is emptied. The counts in the tests rely on starting at zero.
        ASSERT_EQ(db().exec(R"(
            CREATE SCHEMA IF NOT EXISTS test_load;
            CREATE TABLE IF NOT EXISTS test_load.calls (file_name text, table_name text, vendor_id integer);
            TRUNCATE test_load.calls;
            CREATE OR REPLACE PROCEDURE test_load.load_file(
                file_name text, table_name text, vendor_id integer,
                OUT return_code text, OUT return_message text, OUT bad_file_name text)
            LANGUAGE plpgsql AS $$
            BEGIN
                IF vendor_id = 13 THEN
                    RAISE EXCEPTION 'vendor 13 refused';
                END IF;
                INSERT INTO test_load.calls VALUES (file_name, table_name, vendor_id);
                return_code := CASE WHEN vendor_id > 0 THEN 'SUCCESS' ELSE 'FAILED' END;
                return_message := 'loaded ' || file_name || ' into ' || table_name;
                bad_file_name := NULL;
            END $$;
        )"), "");
    }
    /* Calls the test procedure; fills code, message, their indicators. */
    int call(const char *conn, const char *file, int vendor, char *code, size_t code_cap,
             int *code_ind, char *msg, size_t msg_cap, int *msg_ind, char *bad, int *bad_ind)
    {
        // Each entry has the name, the kind, the text or number of an input, and the buffer,
        // capacity and indicator of an output. The names must match the placeholders of the block
        // below. The capacity of bad is fixed at 16, so every caller has to pass an array of at
        // least that size.
        zefdb_bind binds[] = {
            {"file_name", ZEFDB_IN_TEXT, file, 0, nullptr, 0, nullptr},
            {"table_name", ZEFDB_IN_TEXT, "cell_tab", 0, nullptr, 0, nullptr},
            {"vendor_id", ZEFDB_IN_INT, nullptr, vendor, nullptr, 0, nullptr},
            {"return_code", ZEFDB_OUT_TEXT, nullptr, 0, code, code_cap, code_ind},
            {"return_message", ZEFDB_OUT_TEXT, nullptr, 0, msg, msg_cap, msg_ind},
            {"bad_file_name", ZEFDB_OUT_TEXT, nullptr, 0, bad, 16, bad_ind},
        };
        // The call takes a connection name, not a handle, and the layer looks the connection up.
        // The block has odd case and spacing on purpose. An output is written with its indicator
        // directly behind it, and the 6 counts the binds without those indicators.
        return zefdb_call(ctx, conn,
                          "begin TEST_LOAD . Load_File ( :file_name , :table_name , :vendor_id , "
                          ":return_code:return_code_ind , :return_message:return_message_ind , "
                          ":bad_file_name:bad_file_name_ind ) ; END ;",
                          binds, 6);
    }
};

TEST_F(ZefdbCallTest, InputsAreBoundAndOutputsReturned)
{
    char code[32], msg[512], bad[16];
    // The indicators start at 9, a value that no call is expected to give, so a 0 or -1 afterwards
    // was really written by the call.
    int code_ind = 9, msg_ind = 9, bad_ind = 9;
    // The file name holds a quote and a whole SQL statement. It has to arrive in the table as
    // plain text, which shows that inputs are bound and not pasted into the call.
    const char *file = "f'1.dat'); drop table test_load.calls; --";
    ASSERT_EQ(call(h->name, file, 7, code, sizeof code, &code_ind, msg, sizeof msg, &msg_ind, bad,
                   &bad_ind),
              0);
    EXPECT_STREQ(code, "SUCCESS");
    EXPECT_EQ(code_ind, 0);
    EXPECT_EQ(std::string(msg), std::string("loaded ") + file + " into cell_tab");
    EXPECT_EQ(msg_ind, 0);
    EXPECT_STREQ(bad, "");
    EXPECT_EQ(bad_ind, -1); /* NULL output */
    EXPECT_EQ(db().rows("select file_name, table_name, vendor_id from test_load.calls"),
              std::vector<std::string>{std::string(file) + "|cell_tab|7"});

    /* an output longer than its buffer is cut, its indicator holds the true length */
    char small_msg[8];
    ASSERT_EQ(call(h->name, "f2", 0, code, sizeof code, &code_ind, small_msg, sizeof small_msg,
                   &msg_ind, bad, &bad_ind),
              0);
    // The call itself returned 0 although the procedure answered FAILED. The return value says
    // whether the call ran, and the code says what the procedure decided, so a caller must look at
    // both.
    EXPECT_STREQ(code, "FAILED");
    EXPECT_STREQ(small_msg, "loaded ");
    EXPECT_EQ(msg_ind, (int)strlen("loaded f2 into cell_tab"));
}

TEST_F(ZefdbCallTest, FailuresLeaveTheOutputsEmpty)
{
    // The outputs start with text in them, so finding them empty proves that a failing call clears
    // them and leaves nothing from before that could be taken for an answer.
    char code[32] = "x", msg[64] = "x", bad[16] = "x";
    int code_ind = 0, msg_ind = 0, bad_ind = 0;
    /* unknown connection name */
    EXPECT_EQ(call("no_such_connection", "f", 1, code, sizeof code, &code_ind, msg, sizeof msg,
                   &msg_ind, bad, &bad_ind),
              -1);
    EXPECT_STREQ(code, "");
    EXPECT_EQ(code_ind, -1);
    /* the procedure raises */
    strcpy(code, "x");
    EXPECT_EQ(call(h->name, "f", 13, code, sizeof code, &code_ind, msg, sizeof msg, &msg_ind, bad,
                   &bad_ind),
              -1);
    EXPECT_STREQ(code, "");
    /* binds that do not match the block */
    zefdb_bind one[] = {{"file_name", ZEFDB_IN_TEXT, "f", 0, nullptr, 0, nullptr}};
    // Two placeholders and one bind: the count does not match. The next call has the right count
    // and a wrong name. Both are refused.
    EXPECT_EQ(zefdb_call(ctx, h->name, "begin TEST_LOAD . Load_File ( :file_name , :x ) ; END ;",
                         one, 1),
              -1);
    zefdb_bind wrong[] = {{"other", ZEFDB_IN_TEXT, "f", 0, nullptr, 0, nullptr}};
    EXPECT_EQ(zefdb_call(ctx, h->name, "begin p ( :file_name ) ; END ;", wrong, 1), -1);
    /* the handle is still usable */
    EXPECT_EQ(run(ctx, h, "select count(*) from test_load.calls"), "[i:0]");
}

TEST_F(ZefdbCallTest, DeadConnectionIsRenewedBeforeTheCall)
{
    char code[32], msg[64], bad[16];
    int code_ind, msg_ind, bad_ind;
    kill_session(h);
    std::string old_name = h->name;
    // The call uses the name of the dead session. It must still find the handle, renew the link,
    // and then run the procedure on it. The copy in old_name is needed because the renewal changes
    // the handle's name during the call.
    ASSERT_EQ(call(old_name.c_str(), "f", 1, code, sizeof code, &code_ind, msg, sizeof msg,
                   &msg_ind, bad, &bad_ind),
              0);
    EXPECT_STREQ(code, "SUCCESS");
    EXPECT_NE(old_name, h->name);
    EXPECT_EQ(db().value("select count(*) from test_load.calls"), "1"); /* run exactly once */
}

} // namespace

namespace {

/* A small configuration of datasource 3 in the kit's tables. */
const char *const kConfig = R"(
TRUNCATE lc_datasource, lc_ruleset, lc_relations, lc_loadmap, lc_loader_config, lc_event_keys,
         jt_vendor, jtd_technology, jt_file_control, da_blocknames, da_blockname_config,
         jtd_dict_table, jt_frequency, lc_reread;
INSERT INTO lc_datasource VALUES
  (3, 'ds''q', '1.0', 'Desc', NULL, 'v1', 'GSM', 'Acme', 'LIF', 'UTF8', 'evch', NULL),
  (4, 'ds', '1.0', NULL, 'tp', 'v2', 'UMTS', 'Other', 'LIF', NULL, NULL, NULL);
INSERT INTO lc_ruleset VALUES (7, 3, 'rs seven'), (3, 3, 'rs three'), (9, 4, 'other');
INSERT INTO lc_relations VALUES ('A_PERF', 'A_NC', 'cell_name', NULL), (NULL, 'SEC_NC', 'key2', 'A_NC');
INSERT INTO lc_loadmap (ruleset_id, blockname, tabname, colname, coltype, colorder, update_flag,
                        expression, default_expression, validation_rule, update_mode, colalias,
                        active, customised_flag) VALUES
  (7, 'cell', 'A_Perf', 'nc_id', 'NCID', 1, 1, 'from7', NULL, NULL, 'add', 'nc_id', '1', 'Y'),
  (3, 'cell', 'A_Perf', 'nc_id', 'NCID', 1, NULL, 'from3', NULL, NULL, NULL, 'nc_id', '1', NULL),
  (3, 'cell', 'a_perf', 'val', 'NORM', 2, 0, 'v', '0', 'v > 0', NULL, 'val', '1', NULL),
  (7, 'Cell', 'xtab', 'c', 'NORM', 1, NULL, 'c', NULL, NULL, NULL, 'c', '1', NULL),
  (3, 'bts', 'a_tab', 'b', 'RETR', 1, NULL, 'b', NULL, NULL, NULL, 'b', '1', NULL),
  (3, 'bts', 'b_nc', 'n', 'RETR', 1, NULL, 'n', NULL, NULL, NULL, 'n', '0', NULL),
  (9, 'cell', 'o_tab', 'o', 'RETR', 1, NULL, 'o', NULL, NULL, NULL, 'o', '1', NULL);
INSERT INTO lc_loader_config VALUES (3, 'Europe/Paris', '/data/in', '1,0');
INSERT INTO lc_event_keys VALUES
  (3, 'cell', 'k1', 'T', 'N1', 'D'), (7, 'cell', 'k2', 'T', 'N2', 'D'), (3, 'bts', 'k3', 'T', 'N3', 'D'),
  (9, 'x', 'k9', 'T', 'N9', 'D');
INSERT INTO jt_vendor VALUES (11, 'Acme'), (12, 'Other');
INSERT INTO jtd_technology VALUES (21, 'GSM');
INSERT INTO jt_file_control VALUES (31, 'Acme_GSM');
INSERT INTO da_blocknames VALUES (41, 'CELL_BLOCK'), (42, 'OTHER');
INSERT INTO da_blockname_config VALUES (41, 3), (42, 4);
INSERT INTO jtd_dict_table VALUES (51, 'A_TAB', 5), (52, 'XTAB', 6), (53, 'A_PERF', 7), (54, 'O_TAB', 8);
INSERT INTO jt_frequency VALUES (1, 900), (2, 3600), (3, NULL);
INSERT INTO lc_reread VALUES
  (3, '2024-06-01 10:00:00', 'LOADMAP'), (3, '2023-01-01 00:00:00', 'Alarm'),
  (3, ox_compat.sysdate() - interval '1 hour', 'alarm'), (3, ox_compat.sysdate() - interval '3 hours', 'x'),
  (4, '2024-06-01 10:00:00', 'loadmap');
)";

// A statement of the configuration readers under a label, with its expected outcome. A null
// expectation means that a fixed text cannot be given, because the rows depend on the time or have
// no defined order, and the test then asks just for at least one row.
struct KitCase {
    const char *reader;
    const char *sql;
    const char *expect;       /* the outcome as run() renders it */
    const char *check = nullptr;        /* optional: a query of the fixture run afterwards */
    const char *check_expect = nullptr; /* and its first value */
};

// The purge has to stay last, because it removes the reload requests that the case before it
// reads. 7200/86400 of a day is two hours: the request of one hour ago stays and the one of three
// hours ago goes, which integer division, giving 0, would not achieve. Datasource 4 keeps its old
// request, so "alarm,loadmap" is left.
const KitCase kKitCases[] = {
    {"database time", "Select to_char(SYSDATE,'YYYY-MM-DD HH24:Mi:SS') from DUAL", nullptr,
     nullptr, nullptr},
    {"datasource row (quote doubled)",
     "SELECT datasource_id, description, techpack_name, techpack_version, technology, vendor, "
     "input_src_type, character_set, event_channel_name, alarm_channel_name FROM LC_DATASOURCE "
     "WHERE datasource_name = 'ds''q' AND datasource_version = '1.0'",
     "[i:3|t:'Desc'|NULL|t:'v1'|t:'GSM'|t:'Acme'|t:'LIF'|t:'UTF8'|t:'evch'|NULL]"},
    {"vendor",
     "select vendor_id, vendor_name from jt_vendor where vendor_name = (select vendor from "
     "lc_datasource where datasource_id = 3)",
     "[i:11|t:'Acme']"},
    {"technology",
     "select tech_id from jtd_technology where tech_name = (select technology from lc_datasource "
     "where datasource_id = 3)",
     "[i:21]"},
    {"file type id", "SELECT file_type_id FROM jt_file_control WHERE file_description = 'Acme_GSM'",
     "[i:31]"},
    {"ruleset count", "SELECT count(*) from LC_RULESET WHERE datasource_id = 3", "[i:2]"},
    {"rulesets", "SELECT ruleset_id, description from LC_RULESET WHERE datasource_id = 3 ",
     nullptr},
    {"relations (NULL master last)",
     "SELECT lower(source_tabname) source_tabname,lower(nc_tabname) nc_tabname, access_key, "
     "lower(master_tabname) master_tabname FROM lc_relations ORDER BY master_tabname",
     "[NULL|t:'sec_nc'|t:'key2'|t:'a_nc'] [t:'a_perf'|t:'a_nc'|t:'cell_name'|NULL]"},
    {"load map (lowest ruleset wins, active only, ordered)",
     "SELECT upper(blockname) blockname, lower(tabname) tabname, colname, coltype, colorder, "
     "update_flag, expression, default_expression,validation_rule, update_mode, colalias,active, "
     "customised_flag FROM lc_loadmap l, lc_datasource d, lc_ruleset r WHERE d.datasource_id = 3 "
     "AND d.datasource_id = r.datasource_id AND r.ruleset_id = l.ruleset_id AND active = '1' and "
     "l.ruleset_id = (select min(l_sub.ruleset_id) from lc_loadmap l_sub where l_sub.blockname = "
     "l.blockname and l_sub.tabname = l.tabname and l_sub.colname = l.colname and "
     "l_sub.ruleset_id IN (select l_rul.ruleset_id from lc_ruleset l_rul where datasource_id = 3 "
     "))ORDER BY blockname, tabname, colorder ",
     "[t:'BTS'|t:'a_tab'|t:'b'|t:'RETR'|i:1|NULL|t:'b'|NULL|NULL|NULL|t:'b'|t:'1'|NULL] "
     "[t:'CELL'|t:'a_perf'|t:'nc_id'|t:'NCID'|i:1|NULL|t:'from3'|NULL|NULL|NULL|t:'nc_id'|t:'1'|NULL] "
          "[t:'CELL'|t:'a_perf'|t:'val'|t:'NORM'|i:2|i:0|t:'v'|t:'0'|t:'v > 0'|NULL|t:'val'|t:'1'|NULL] "
     "[t:'CELL'|t:'xtab'|t:'c'|t:'NORM'|i:1|NULL|t:'c'|NULL|NULL|NULL|t:'c'|t:'1'|NULL]"},
    {"loader settings",
     "SELECT timezone, dir_path, error_action_type FROM lc_loader_config WHERE datasource_id = 3 ",
     "[t:'Europe/Paris'|t:'/data/in'|t:'1,0']"},
    {"data-availability blocks",
     "SELECT tab1.block_id , tab1.block_name from da_blocknames tab1, da_blockname_config tab2 "
     "where tab1.block_id = tab2.block_id   and tab2.lc_datasource_id = 3",
     "[i:41|t:'CELL_BLOCK']"},
    {"dictionary tables of the load map ('%_tab' also matches xtab)",
     "SELECT table_id ,table_name ,entity_id FROM jtd_dict_table  WHERE upper(TABLE_NAME) IN  "
     "(SELECT distinct(upper(tabname)) from lc_loadmap where  tabname like '%_tab' AND  "
     "ruleset_id IN (select ruleset_id from lc_ruleset where datasource_id =  3)) ",
     nullptr},
    {"reporting intervals", "SELECT frequency_id, seconds from jt_frequency WHERE seconds IS NOT NULL",
     nullptr},
    {"event keys ordered by upper-case object name",
     "SELECT upper(object_name) object_name, event_key, event_type, event_name, "
     "event_domain_name FROM lc_event_keys e, lc_ruleset r where r.datasource_id = 3 AND "
     "e.ruleset_id = r.ruleset_id ORDER BY object_name",
     nullptr},
    {"reload requests newer than the last poll",
     "SELECT to_char(last_read, 'YYYY-MM-DD HH24:Mi:SS') last_read, action FROM LC_REREAD WHERE "
     "datasource_id = 3 AND last_read > to_date('2024-01-01 00:00:00','YYYY-MM-DD HH24:Mi:SS') "
     "and action <> 'alarm' and action <> 'x'",
     "[t:'2024-06-01 10:00:00'|t:'LOADMAP']"},
    {"reload purge keeps the requests younger than the lifetime",
     "delete from lc_reread where datasource_id = 3 and last_read < (sysdate - (7200/86400))",
     "done", "select string_agg(action, ',' order by action) from lc_reread", "alarm,loadmap"},
};

/* The statement of a reader in the table above. */
std::string kit_sql(const char *reader)
{
    // The label is the key, compared as exact text. Changing a label in the table means changing
    // it in the tests that ask for it as well.
    for (const KitCase &c : kKitCases)
        if (strcmp(c.reader, reader) == 0)
            return c.sql;
    // FAIL() needs a function that returns void, so the failure is recorded without leaving, and
    // an empty statement is handed back.
    ADD_FAILURE() << "no kit statement for " << reader;
    return "";
}

// Adds nothing to the fixture. It groups the tests that need the configuration schema under a name
// of their own.
class ZefdbKitStatements : public ZefdbTest {};

TEST_F(ZefdbKitStatements, EveryConfigurationStatementRunsOnTheKit)
{
    // The script empties its tables before filling them, so each test starts from the same rows.
    // Column nc_id of A_Perf is there for the rulesets 7 and 3 of datasource 3. The load map must
    // take the lower one, so 'from3' is expected and 'from7' must not appear.
    ASSERT_EQ(db().exec(kConfig), "");
    for (const KitCase &c : kKitCases) {
        std::string got = run(ctx, h, c.sql);
        if (c.expect) {
            EXPECT_EQ(got, c.expect) << c.reader;
        } else {
            // Text that starts with "[" means at least one row came back. "done", "no rows" and
            // "exec -1" all fail this test.
            EXPECT_EQ(got.rfind("[", 0), 0u) << c.reader << ": " << got;
        }
        if (c.check) {
            EXPECT_EQ(db().value(c.check), c.check_expect) << c.reader;
        }
    }
}

TEST_F(ZefdbKitStatements, RowsInTheirOrder)
{
    /* statements whose rows depend on order or on the server's time */
    ASSERT_EQ(db().exec(kConfig), "");
    // The statement does not sort. The expected order is the one in which the rows were inserted
    // into the emptied table, 7 before 3.
    EXPECT_EQ(run(ctx, h, kit_sql("rulesets")), "[i:7|t:'rs seven'] [i:3|t:'rs three']");
    // In LIKE the underscore stands for any one character, so '%_tab' takes a_tab and xtab alike.
    // A_PERF does not match, and O_TAB belongs to a ruleset of datasource 4. The order is added
    // here to make the outcome fixed.
    EXPECT_EQ(run(ctx, h, kit_sql("dictionary tables of the load map ('%_tab' also matches xtab)") +
                              " ORDER BY table_id"),
              "[i:51|t:'A_TAB'|i:5] [i:52|t:'XTAB'|i:6]");
    // The third interval has no seconds and is filtered out, which leaves two of the three rows.
    EXPECT_EQ(run(ctx, h, kit_sql("reporting intervals") + " ORDER BY frequency_id"),
              "[i:1|i:900] [i:2|i:3600]");
    /* BTS first; the two CELL keys follow in either order */
    std::string keys = run(ctx, h, kit_sql("event keys ordered by upper-case object name"));
    // The comparison stops inside the second row, right after the "k" of its key, because k1 and
    // k2 have the same object name and may come in either order. The two searches below make sure
    // that both are there.
    EXPECT_EQ(keys.rfind("[t:'BTS'|t:'k3'|t:'T'|t:'N3'|t:'D'] [t:'CELL'|t:'k", 0), 0u) << keys;
    EXPECT_NE(keys.find("[t:'CELL'|t:'k1'|t:'T'|t:'N1'|t:'D']"), std::string::npos) << keys;
    EXPECT_NE(keys.find("[t:'CELL'|t:'k2'|t:'T'|t:'N2'|t:'D']"), std::string::npos) << keys;
    /* the database time is the server's local time to the second */
    std::string t = run(ctx, h, kit_sql("database time"));
    // The text is "[t:'", 19 characters of time, and "']", so 4 + 19 + 2 = 25. The substr(4, 19)
    // below depends on this, hence the ASSERT.
    ASSERT_EQ(t.size(), 25u) << t;
    // The two times are taken by different statements a moment apart, so up to five seconds of
    // difference pass. A wrong time zone would be off by far more.
    EXPECT_EQ(db().value("select abs(extract(epoch from localtimestamp(0) - '" + t.substr(4, 19) +
                         "'::timestamp)) < 5"),
              "t")
        << t;
}

TEST_F(ZefdbKitStatements, SessionStatementsAndWallTimesAsTheOriginalDialectHasThem)
{
    /* the original server's session settings are accepted and change nothing */
    EXPECT_EQ(zefdb_exec(ctx, h, "ALTER SESSION SET NLS_DATE_FORMAT = 'DD-MON-YY'"), 0);
    EXPECT_EQ(zefdb_exec(ctx, h, "alter session set workarea_size_policy = 'MANUAL' "), 0);

    /* every session runs in the loader's zone; a wall time in its spring gap stays as written */
    const char *old_tz = getenv("TZ");
    // The value is copied because setenv may invalidate the pointer from getenv. Afterwards old_tz
    // serves just to tell whether the variable was set at all.
    std::string saved = old_tz ? old_tz : "";
    // The zone has to be set before the handle is opened, because the new session takes it over
    // while connecting.
    setenv("TZ", "Europe/Berlin", 1);
    zefdb_handle *berlin = zefdb_open(ctx, env("ORACLE_SID").c_str(), env("DB_USERNAME").c_str(),
                                      env("DB_PASSWORD").c_str());
    ASSERT_NE(berlin, nullptr);
    EXPECT_EQ(run(ctx, berlin, "select current_setting('TimeZone') from dual"), "[t:'Europe/Berlin']");
    // On that night clocks in Berlin go from 02:00 to 03:00, so 02:30 does not exist. A type with
    // a time zone would move it by an hour. The date must be kept as a plain wall time instead.
    EXPECT_EQ(run(ctx, berlin, "select to_char(to_date('2024-03-31 02:30:00','YYYY-MM-DD HH24:MI:SS'), "
                               "'YYYY-MM-DD HH24:MI:SS') from dual"),
              "[t:'2024-03-31 02:30:00']");
    /* the zone read from the configuration after connecting is followed by the open session */
    setenv("TZ", "Asia/Tokyo", 1);
    // The session was opened under the Berlin zone and is not opened again. The statement itself
    // must bring it to the new one.
    EXPECT_EQ(run(ctx, berlin, "select current_setting('TimeZone') from dual"), "[t:'Asia/Tokyo']");
    zefdb_close(ctx, berlin);
    setenv("TZ", "No/Such_Zone", 1);
    EXPECT_EQ(zefdb_open(ctx, env("ORACLE_SID").c_str(), env("DB_USERNAME").c_str(),
                         env("DB_PASSWORD").c_str()),
              nullptr)
        << "a zone the server does not know fails the connection";
    // The environment belongs to the whole process. Left at the unknown zone, it would make the
    // connects of later tests fail. A variable that was not set before is removed, since an empty
    // one is not the same.
    if (old_tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");

    /* an empty configuration text is no value, as '' is NULL on the original server */
    ASSERT_EQ(zefdb_exec(ctx, h, "insert into lc_loadmap (ruleset_id, blockname, tabname, colname, "
                                 "expression) values (99, 'B', 't', '', '')"),
              0);
    EXPECT_EQ(db().value("select count(*) from lc_loadmap where ruleset_id = 99 and colname is null "
                         "and expression is null"),
              "1");
    EXPECT_EQ(zefdb_exec(ctx, h, "delete from lc_loadmap where ruleset_id = 99"), 0);
}

/* The entity mirror's MERGE, in the shape its statement builder writes: every value a literal. */
TEST_F(ZefdbKitStatements, EntityMirrorMergeGivesNumericColumnsNumbers)
{
    // The numeric columns are the point here: the statement gives them quoted literals, which
    // PostgreSQL treats as text in a subselect and does not store in a numeric column without a
    // cast.
    ASSERT_EQ(db().exec("DROP TABLE IF EXISTS eicell; CREATE TABLE eicell (cell_name varchar(40), "
                        "cnt numeric(10), ratio numeric(6,2), label varchar(40), instance_id integer, "
                        "update_count integer)"),
              "");
    const char *merge =
        "MERGE INTO eicell d USING (SELECT '%s' cnt, '2.5' ratio, 'it''s' label, 'c1' cell_name, "
        "JT_NETWORK.Find_Instance_for_Table('Generic', 'eicell', 'SubNetwork=1,Cell=c1', NULL, NULL, NULL, "
        "NULL, 'Acme') instance_id FROM DUAL) s ON (d.instance_id = s.instance_id) WHEN MATCHED THEN "
        "UPDATE SET cnt = s.cnt, ratio = s.ratio, label = s.label, cell_name = s.cell_name, "
        "update_count = d.update_count + 1 WHEN NOT MATCHED THEN INSERT (cnt, ratio, label, cell_name, "
        "instance_id, update_count) VALUES (s.cnt, s.ratio, s.label, s.cell_name, s.instance_id, 0)";
    char sql[1024];
    // The first pass finds no row and inserts one with cnt 7 and update_count 0. The second gets
    // the same instance_id for the same arguments, matches that row, and sets cnt to 8 and
    // update_count to 1.
    for (const char *cnt : {"7", "8"}) {
        snprintf(sql, sizeof sql, merge, cnt);
        EXPECT_EQ(zefdb_exec(ctx, h, sql), 0) << "inserted, then merged";
    }
    EXPECT_EQ(db().rows("SELECT cell_name, cnt, ratio, label, update_count FROM eicell"),
              (std::vector<std::string>{"c1|8|2.50|it's|1"}));
}

/* '' is no value in every configuration table, the alarm tables included, whoever writes it. */
TEST_F(ZefdbKitStatements, EmptyTextReadsAsNullInTheAlarmTables)
{
    // Each insert mixes empty texts with one that has content. The check wants NULL for the first
    // and the unchanged text for the second, so a rule that emptied too much would fail as well.
    struct {
        const char *table, *insert, *nulls;
    } cases[] = {
        {"lc_alarm_definitions",
         "INSERT INTO lc_alarm_definitions (ruleset_id, alarm_id, enabled, object_name, al_key) "
         "VALUES (98, 1, '', '', 'k')",
         "SELECT count(*) FROM lc_alarm_definitions WHERE ruleset_id = 98 AND enabled IS NULL "
         "AND object_name IS NULL AND al_key = 'k'"},
        {"lc_alarm_severity",
         "INSERT INTO lc_alarm_severity (ruleset_id, alarm_id, sequence, severity, al_text) "
         "VALUES (98, 1, 2, '', 'x')",
         "SELECT count(*) FROM lc_alarm_severity WHERE ruleset_id = 98 AND severity IS NULL "
         "AND al_text = 'x'"},
        {"lc_alarm_states",
         "INSERT INTO lc_alarm_states (alarm_id, ruleset_id, key_value, al_predicate_result) "
         "VALUES (1, 98, '', 'p')",
         "SELECT count(*) FROM lc_alarm_states WHERE ruleset_id = 98 AND key_value IS NULL "
         "AND al_predicate_result = 'p'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.table);
        // The row is written through db() and not through the handle, so it is the database that
        // must turn '' into NULL, not the layer under test.
        ASSERT_EQ(db().exec(c.insert), "");
        EXPECT_EQ(db().value(c.nulls), "1");
        EXPECT_EQ(db().exec(std::string("DELETE FROM ") + c.table + " WHERE ruleset_id = 98"), "");
    }
}

TEST_F(ZefdbKitStatements, DataDictionaryAsTheLoaderReadsIt)
{
    // A column in the middle is dropped after the table was made. PostgreSQL keeps a gap in its
    // own numbering there, while the dictionary must count 1 to 4 without one. The quoted name is
    // needed because timestamp is also a type.
    ASSERT_EQ(db().exec("DROP TABLE IF EXISTS cell_nc; DROP SEQUENCE IF EXISTS cell_nc_seq;"
                        "CREATE TABLE cell_nc (nc_id numeric(10), cell_name varchar(40), "
                        "\"timestamp\" timestamp(0), gone integer, endstamp timestamp(0));"
                        "ALTER TABLE cell_nc DROP COLUMN gone;"
                        "CREATE SEQUENCE cell_nc_seq;"),
              "");
    // The lengths follow fixed rules: 22 for a number, 7 for a date, and four bytes per character
    // for text, so varchar(40) gives 160. The sequence case expects 1 because the sequence has
    // just been created and nothing else in this test draws from it.
    const Case cases[] = {
        {"columns in order, dropped ones skipped",
         "SELECT column_name , DATA_LENGTH , column_id FROM ALL_TAB_COLS where table_name = "
         "UPPER('cell_nc') order by column_id ",
         "[t:'NC_ID'|i:22|i:1] [t:'CELL_NAME'|i:160|i:2] [t:'TIMESTAMP'|i:7|i:3] "
         "[t:'ENDSTAMP'|i:7|i:4]"},
        {"types as the NC engine classifies them",
         "select  CASE WHEN (data_type = 'VARCHAR2') THEN 1  WHEN (data_type = 'NUMBER' AND "
         "column_name IN ('NC_ID', 'VENDOR_ID', 'TECH_ID')) THEN 2  WHEN (data_type = 'DATE')     "
         "THEN 3  ELSE 1  END AS data_type,  data_length from all_tab_columns  where table_name = "
         "UPPER('cell_nc')  order by column_id ",
         "[i:2|i:22] [i:1|i:160] [i:3|i:7] [i:3|i:7]"},
        {"owner is the account whose names reach the table",
         "select count(*) from all_tab_cols where owner = UPPER('ox') and table_name = "
         "UPPER('cell_nc') ",
         "[i:4]"},
        {"TO_TIMESTAMP with RR and FF, as the failed-file row writes it",
         "select to_char(TO_TIMESTAMP('19-Dec-25 03:04:05','DD-MON-RR HH24.MI.SS.FF'), "
         "'YYYY-MM-DD HH24:MI:SS') from dual",
         "[t:'2025-12-19 03:04:05']"},
        {"RR puts 55 in the last century, fractions beyond microseconds are cut",
         "select to_char(TO_TIMESTAMP('01-Jan-55 00:00:01.123456789','DD-MON-RR HH24:MI:SS.FF9'), "
         "'YYYY-MM-DD HH24:MI:SS') from dual",
         "[t:'1955-01-01 00:00:01']"},
        {"RRRR reads four digits", "select to_char(to_date('05-JAN-2095','DD-MON-RRRR'), 'YYYY') from dual",
         "[t:'2095']"},
        {"tables by owner",
         "select count(*) from all_tables WHERE table_name = UPPER('cell_nc') AND owner = "
         "UPPER('ox') ",
         "[i:1]"},
        {"directory objects",
         "select directory_path from all_directories where directory_name = 'EXT_DAT_DIR' and "
         "owner = 'SYS' ",
         nullptr},
        {"sequence next value", "select cell_nc_seq.nextval from dual", "[i:1]"},
        {"date literal keeps the time",
         "select to_char(to_date('2024-03-05 13:14:15','YYYY-MM-DD HH24:Mi:SS'), 'DD.MM.YYYY "
         "HH24:MI:SS') from dual",
         "[t:'05.03.2024 13:14:15']"},
        {"date minus a number of days",
         "select to_char(to_date('2024-03-05 12:00:00','YYYY-MM-DD HH24:Mi:SS') - 1.5, "
         "'YYYY-MM-DD HH24:Mi:SS') from dual",
         "[t:'2024-03-04 00:00:00']"},
    };
    std::string owner_case = env("DB_USERNAME");
    for (const Case &c : cases) {
        std::string sql = c.sql;
        size_t at = sql.find("UPPER('ox')");
        // The statements name the owner 'ox' as a stand-by text, and the account of the running
        // test takes its place. The 11 is the length of UPPER('ox'). One replacement is enough,
        // since no statement here contains it twice.
        if (at != std::string::npos)
            sql.replace(at, 11, "UPPER('" + owner_case + "')");
        std::string got = run(ctx, h, sql);
        if (c.expect) {
            EXPECT_EQ(got, c.expect) << c.why;
        } else {
            // The null expectation belongs to the directory case, whose path depends on where the
            // tests run.
            EXPECT_EQ(got, "[t:'" + db().ext_dat_dir() + "']") << c.why;
        }
    }
    /* a same-named table of another schema is listed under that schema, never the account */
    ASSERT_EQ(db().exec("CREATE SCHEMA IF NOT EXISTS hidden; CREATE TABLE hidden.cell_nc (a int, b int)"),
              "");
    // The count must remain 4. If the table in the other schema were listed under the account as
    // well, its two columns would make it 6, and a reader would take them for columns of the real
    // table.
    EXPECT_EQ(run(ctx, h, "select count(*) from all_tab_cols where owner = UPPER('" + owner_case +
                              "') and table_name = UPPER('cell_nc') "),
              "[i:4]");
    EXPECT_EQ(run(ctx, h, "select count(*) from all_tab_cols where owner = 'HIDDEN' and table_name = "
                          "'CELL_NC' "),
              "[i:2]");
    EXPECT_EQ(run(ctx, h, "select count(*) from all_tables where owner = UPPER('" + owner_case +
                              "') and table_name = 'CELL_NC' "),
              "[i:1]");
    ASSERT_EQ(db().exec("DROP SCHEMA hidden CASCADE"), "");
}

} // namespace

namespace {

// Starts from the plain fixture because these tests make databases of their own and have no use
// for a handle on the shared one.
class ZefdbKitScripts : public oxpg::PgTest {};

TEST_F(ZefdbKitScripts, DbInitMakesAWorkingDatabaseAndMayRunTwice)
{
    const char *src = getenv("OX_SOURCE_DIR");
    // The environment variable goes before the path fixed at build time, so the tests can run
    // against a source tree in another place.
    std::string root = src ? src : OX_SOURCE_DIR;
    // The process number keeps test runs at the same time on one server from using the same
    // database name.
    std::string name = "oxt_dbinit_" + std::to_string(getpid());
    std::string cmd = "OX_EXT_DAT_DIR=/tmp/ox_dbinit_ext '" + root + "/scripts/db-init' " + name +
                      " >/dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0);
    ASSERT_EQ(system(cmd.c_str()), 0); /* again: harmless */

    zefdb_ctx *ctx = zefdb_init(20, 10, 1);
    zefdb_handle *h = zefdb_open(ctx, name.c_str(), env("DB_USERNAME").c_str(),
                                 env("DB_PASSWORD").c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(run(ctx, h, "select directory_path from all_directories where directory_name = "
                          "'EXT_DAT_DIR' and owner = 'SYS' "),
              "[t:'/tmp/ox_dbinit_ext']");
    EXPECT_EQ(run(ctx, h, "select count(*) from all_tables where table_name = 'LC_LOADER_CONFIG'"),
              "[i:1]");
    /* binary collation: upper case sorts before lower case, as the configuration expects */
    EXPECT_EQ(run(ctx, h, "select x from (select 'b' x from dual union all select 'B' from dual "
                          "union all select 'a' from dual) s order by x"),
              "[t:'B'] [t:'a'] [t:'b']");
    // The handle is closed before its database is dropped, and the test's own context goes with
    // it, since this fixture has no TearDown for either.
    zefdb_close(ctx, h);
    zefdb_tidy(ctx);
    EXPECT_EQ(db().exec("SELECT 1"), "");
    rmdir("/tmp/ox_dbinit_ext");
    /* drop it from the server's maintenance database */
    std::string drop = "psql -X -q -d postgres -c 'DROP DATABASE " + name + " WITH (FORCE)'";
    EXPECT_EQ(system(drop.c_str()), 0);
}

TEST_F(ZefdbKitScripts, DbInitRefusesADatabaseWithoutBinaryCollation)
{
    const char *src = getenv("OX_SOURCE_DIR");
    std::string root = src ? src : OX_SOURCE_DIR;
    std::string name = "oxt_dbinit_icu_" + std::to_string(getpid());
    // The LC settings say 'C', but the icu provider decides how text is sorted, so a check of the
    // LC settings alone would accept this database. It is made from template0 because PostgreSQL
    // allows a different locale just with that template.
    std::string create = "psql -X -q -d postgres -c \"CREATE DATABASE " + name +
                         " TEMPLATE template0 LOCALE_PROVIDER icu ICU_LOCALE 'en-US' "
                         "LC_COLLATE 'C' LC_CTYPE 'C'\"";
    ASSERT_EQ(system(create.c_str()), 0);
    std::string cmd = "'" + root + "/scripts/db-init' " + name + " >/dev/null 2>&1";
    int rc = system(cmd.c_str());
    // system() returns a wait status and not the exit code, so it has to be taken apart. The code
    // 3 is the script's refusal, told from 1, which many other failures would give.
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 3) << rc;
    /* nothing was applied to it */
    EXPECT_EQ(system(("psql -X -At -d " + name +
                      " -c \"SELECT 1 FROM pg_namespace WHERE nspname = 'ox_compat'\" | grep -q 1")
                         .c_str()) != 0,
              true);
    EXPECT_EQ(system(("psql -X -q -d postgres -c 'DROP DATABASE " + name + " WITH (FORCE)'").c_str()), 0);
}

} // namespace
