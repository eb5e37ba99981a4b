/*
 * The database layer when memory runs short and when it holds a secret:
 * every allocation of a call failed in turn gives a clean failure or the
 * right result, never a crash or a leak (LSan), and leaves the handle
 * usable; a password never goes back to the heap unwiped.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "alloc_fault.h"
#include "pg_test.h"
#include "zefdb.h"

namespace {

std::string env(const char *n)
{
    const char *v = getenv(n);
    return v ? v : "";
}

class ZefdbMemoryTest : public oxpg::PgTest {
protected:
    void SetUp() override
    {
        oxpg::PgTest::SetUp();
        if (HasFatalFailure())
            return;
        ctx = zefdb_init(20, 10, 1);
        ASSERT_NE(ctx, nullptr);
        sid = env("ORACLE_SID");
        user = env("DB_USERNAME");
        password = env("DB_PASSWORD");
    }
    void TearDown() override
    {
        oxt::alloc_watch_secret("");
        if (ctx)
            zefdb_tidy(ctx);
    }
    zefdb_handle *open()
    {
        return zefdb_open(ctx, sid.c_str(), user.c_str(), password.c_str());
    }
    /* The rows of a query as "a|b;c|d;", "done" for a non-query, "fail" for any failure. */
    std::string rows(zefdb_handle *h, const char *sql)
    {
        if (zefdb_exec(ctx, h, sql) != 0)
            return "fail";
        if (!zefdb_get_row_desc_without_row(ctx, h))
            return "done";
        int r = zefdb_get_result(ctx, h);
        if (r == ZEFDB_NO_ROWS)
            return "";
        if (r != ZEFDB_ROW_READY)
            return "fail";
        std::string out;
        while (zefdb_row_desc *row = zefdb_next_row(ctx, h)) {
            for (int c = 0; c < zefdb_column_count(ctx, row); c++) {
                char buf[64];
                int len = 0;
                if (zefdb_value(ctx, row, c, buf, sizeof buf, &len) != 0)
                    return "fail";
                oxt::alloc_fault_hold hold;
                out += std::string(c ? "|" : "") + buf;
            }
            oxt::alloc_fault_hold hold;
            out += ";";
        }
        if (zefdb_fetch_failed(ctx, h))
            return "fail";
        return out;
    }
    zefdb_ctx *ctx = nullptr;
    std::string sid, user, password;
};

/* The password of a handle is wiped before it is freed: on close, and on a
 * failed connect too (there the handle's copy once went back unwiped). */
TEST_F(ZefdbMemoryTest, PasswordIsWipedOnFailedConnectAsOnClose)
{
    const std::string tcp = "host=127.0.0.1 port=" + env("PGPORT") + " dbname=" + env("ORACLE_SID");
    const std::string user = env("DB_USERNAME");
    struct secret_case {
        const char *what;
        std::string connect;
        const char *user;
        std::string password;
        bool opens;
    } cases[] = {
        {"wrong password over TCP", tcp, user.c_str(), "Wrong-Secret-4711", false},
        {"user/password form, wrong", tcp, nullptr, user + "/Wrong-Secret-4711", false},
        /* the local socket is trusted: the connect succeeds, the handle is closed */
        {"trusted connect, then close", env("ORACLE_SID"), user.c_str(), "Trusted-Secret-4711", true},
    };
    for (const secret_case &c : cases) {
        oxt::alloc_watch_secret("Secret-4711");
        zefdb_handle *h = zefdb_open(ctx, c.connect.c_str(), c.user, c.password.c_str());
        EXPECT_EQ(h != nullptr, c.opens) << c.what;
        if (h) {
            EXPECT_EQ(zefdb_close(ctx, h), 0) << c.what;
        }
        EXPECT_EQ(oxt::alloc_secret_frees(), 0u) << c.what << ": a block went back holding the password";
        oxt::alloc_watch_secret("");
    }
}

/* Connecting: a handle that works, or nullptr. */
TEST_F(ZefdbMemoryTest, OpenFailsCleanlyAtEveryAllocation)
{
    zefdb_handle *h = nullptr;
    unsigned long total = oxt::alloc_fault_each([&] { h = open(); },
                                                [&](unsigned long n, bool failed) {
        if (!h) {
            EXPECT_TRUE(failed) << "open failed at allocation " << n << " without a failure";
        } else {
            EXPECT_EQ(rows(h, "select '1' from dual"), "1;") << "allocation " << n;
            zefdb_close(ctx, h);
        }
    });
    EXPECT_GT(total, 3u);
}

/* A query read through several batches, a non-query and a procedure-style
 * statement: each either answers its whole result or fails cleanly, and the
 * handle runs the next statement right afterwards. */
TEST_F(ZefdbMemoryTest, StatementsFailCleanlyAtEveryAllocation)
{
    zefdb_handle *h = open();
    ASSERT_NE(h, nullptr);
    std::string all;
    for (int i = 1; i <= 100; i++)
        all += std::to_string(i) + "|x" + std::to_string(i) + ";";
    struct statement_case {
        const char *sql;
        std::string expected;
    } cases[] = {
        {"select g::text, 'x' || g from generate_series(1, 100) g order by g + 0", all},
        {"select to_char(to_date('2024-03-05', 'YYYY-MM-DD'), 'DD-MON-YYYY') from dual",
         "05-MAR-2024;"},
        {"create temporary table if not exists oom_t (a int)", "done"},
    };
    for (const statement_case &c : cases) {
        std::string got;
        oxt::alloc_fault_each([&] { got = rows(h, c.sql); },
                              [&](unsigned long n, bool failed) {
            if (got != c.expected) {
                EXPECT_TRUE(failed && got == "fail") << c.sql << " at allocation " << n << ": " << got;
            }
            EXPECT_EQ(rows(h, "select '2' from dual"), "2;") << c.sql << " at allocation " << n;
        });
    }
    zefdb_close(ctx, h);
}

} // namespace
