/*
 * Pieces of the record road on their own, against the suite's database: the
 * failed-file statement (quoted names, today's date, 't'/'f'), the rule that
 * turns an NC refusal into a row or a file failure, and map_reconnect, which
 * always drops the old handle and opens from the account kept in the context.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "ld_comm.h"
#include "lc_test_support.h"
#include "map_process.h"
#include "zefdb.h"

namespace {

class RecordRoad : public oxpg::PgTest {
protected:
    void SetUp() override
    {
        oxpg::PgTest::SetUp();
        if (HasFatalFailure())
            return;
        oxt::log_capture::path();
        db_ = zefdb_init(20, 10, 1);
        ASSERT_NE(db_, nullptr);
        comm_.db = db_;
        set_account(std::getenv("ORACLE_SID"));
    }
    void TearDown() override
    {
        if (comm_.conn)
            zefdb_close(db_, comm_.conn);
        free(comm_.db_connect);
        free(comm_.db_user);
        free(comm_.db_password);
        if (db_)
            zefdb_tidy(db_);
    }
    void set_account(const char *connect)
    {
        free(comm_.db_connect);
        free(comm_.db_user);
        free(comm_.db_password);
        comm_.db_connect = strdup(connect);
        comm_.db_user = strdup(std::getenv("DB_USERNAME"));
        comm_.db_password = strdup(std::getenv("DB_PASSWORD"));
    }
    /* The server process behind the context's connection. */
    std::string backend_pid()
    {
        if (!comm_.conn ||
            zefdb_exec(db_, comm_.conn, "SELECT pg_backend_pid()::text AS p FROM dual") != 0 ||
            zefdb_get_result(db_, comm_.conn) != 1)
            return "";
        char buf[32] = "";
        zefdb_row_desc *row = zefdb_next_row(db_, comm_.conn);
        if (row)
            zefdb_value(db_, row, 0, buf, sizeof buf, nullptr);
        return buf;
    }

    zefdb_ctx *db_ = nullptr;
    ld_comm comm_{};
    map_state run_{};
    map_handle h_{&comm_, &run_};
};

TEST_F(RecordRoad, FailedFileStatementKeepsTheNameWholeAndDatesTheRowToday)
{
    const char *names[] = {"o'brien.lif", "x'); DELETE FROM da_failed_loading_files; --.lif",
                           "back\\slash.lif"};
    int records = 0;
    for (const char *name : names) {
        char *sql = da_failed_insert_stmt(name, records, "File Failed", 31);
        ASSERT_NE(sql, nullptr);
        /* The loader's sessions find to_date in ox_compat first. */
        EXPECT_EQ(db().exec(std::string("SET search_path TO ox_compat, pg_catalog, public; ") + sql),
                  "")
            << sql;
        free(sql);
        records++;
    }
    EXPECT_EQ(db().rows("SELECT file_type_id, file_name, records_loaded, reason, "
                        "abs(extract(epoch FROM load_time - localtimestamp(0))) < 86400 "
                        "FROM da_failed_loading_files ORDER BY file_name"),
              (std::vector<std::string>{"31|back\\slash.lif|t|File Failed|t",
                                        "31|o'brien.lif|f|File Failed|t",
                                        "31|x'); DELETE FROM da_failed_loading_files; --.lif|t|"
                                        "File Failed|t"}));
    EXPECT_EQ(da_failed_insert_stmt(nullptr, 0, "File Failed", 1), nullptr);
}

TEST_F(RecordRoad, NcRefusalIsARowRefusalOnlyUnderRejectRow)
{
    for (int result = -1; result <= 9; result++)
        for (int action = 0; action <= 1; action++) {
            int want = result >= 2 && result <= 7 && action == 1 ? 12 : 0;
            EXPECT_EQ(check_nc_return(result, action), want) << result << " " << action;
        }
}

TEST_F(RecordRoad, AnNcRowWithoutItsRowFailsAndIsNotRehomed)
{
    char rehomed = 7;
    size_t mark = oxt::log_capture::size();
    EXPECT_EQ(map_ncdata(&h_, nullptr, "cell_nc", 0, 3, &rehomed, 0), 0);
    EXPECT_EQ(rehomed, 0);
    EXPECT_NE(oxt::log_capture::since(mark).find("GEN_MSG_PARAMETER_ERR"), std::string::npos);
}

TEST_F(RecordRoad, ReconnectReplacesTheConnectionAndSurvivesAFailedOpen)
{
    EXPECT_EQ(map_reconnect(nullptr), 0);

    /* No connection yet: the stored account opens one. */
    ASSERT_EQ(map_reconnect(&h_), 1);
    ASSERT_NE(comm_.conn, nullptr);
    EXPECT_EQ(comm_.conn2, comm_.conn);
    std::string first = backend_pid();
    ASSERT_FALSE(first.empty());

    /* A renewal is a new server session, and the old one is gone. */
    ASSERT_EQ(map_reconnect(&h_), 1);
    std::string second = backend_pid();
    EXPECT_NE(second, first);
    bool gone = false;
    for (int i = 0; i < 500 && !gone; i++) {
        gone = db().value("SELECT count(*) FROM pg_stat_activity WHERE pid = " + first) == "0";
        if (!gone)
            usleep(10000);
    }
    EXPECT_TRUE(gone) << "server session " << first << " still there";

    /* An account that cannot connect: no handle at all, never the freed one. */
    set_account("no_such_database_here");
    EXPECT_EQ(map_reconnect(&h_), 0);
    EXPECT_EQ(comm_.conn, nullptr);
    EXPECT_EQ(comm_.conn2, nullptr);
    EXPECT_EQ(map_reconnect(&h_), 0);

    /* Once the account works again, the driver's between-files step opens it. */
    set_account(std::getenv("ORACLE_SID"));
    map_flush_and_load(&h_);
    ASSERT_NE(comm_.conn, nullptr);
    EXPECT_EQ(comm_.conn2, comm_.conn);
    EXPECT_FALSE(backend_pid().empty());
}

}  // namespace
