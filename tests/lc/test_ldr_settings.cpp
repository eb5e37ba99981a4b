/*
 * Loader settings and data-availability settings read from the kit's tables,
 * with the warnings of a bad error-action text checked in the log (the
 * process log, tests/support/log_capture.h).
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "lc_test_support.h"
#include "ldr_settings.h"
#include "zefdb.h"

namespace {

using oxt::log_capture;

// The reader tests put rows into the configuration tables through db(), call a reader over a
// second connection (ctx and h), and compare the returned structure with those rows. SetUp empties
// the tables, opens that connection and marks the end of the log, so logged() gives only what came
// after. A reader answers nullptr when it refuses the data, and the log key then tells why; a
// result is given to its matching free function. Tests that change a table's columns change them
// back before they end, because SetUp here empties rows but leaves the schema as it finds it.
std::string env(const char *n)
{
    // A std::string can't be built from a null pointer, so an unset variable becomes an empty
    // string.
    const char *v = getenv(n);
    return v ? v : "";
}

class LdrSettingsTest : public oxpg::PgTest {
protected:
    void SetUp() override
    {
        oxpg::PgTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be asked
        // for here before the database is used.
        if (HasFatalFailure())
            return;
        log_capture::path();
        ASSERT_EQ(db().exec("TRUNCATE lc_loader_config, da_blocknames, da_blockname_config, "
                            "jtd_dict_table, jt_frequency, lc_loadmap, lc_ruleset"),
                  "");
        ctx = zefdb_init(20, 10, 1);
        h = zefdb_open(ctx, env("ORACLE_SID").c_str(), env("DB_USERNAME").c_str(),
                       env("DB_PASSWORD").c_str());
        ASSERT_NE(h, nullptr);
        // Taken last, so that messages from opening the connection don't count as the test's own.
        mark = log_capture::size();
    }
    void TearDown() override
    {
        // TearDown also runs after a SetUp that stopped early, when either pointer can still be
        // null. The handle is closed while its context still exists.
        if (h)
            zefdb_close(ctx, h);
        if (ctx)
            zefdb_tidy(ctx);
    }
    std::string logged() const { return log_capture::since(mark); }
    zefdb_ctx *ctx = nullptr;
    zefdb_handle *h = nullptr;
    size_t mark = 0;
};

TEST_F(LdrSettingsTest, LoaderSettingsOfTheDatasource)
{
    // The inputs are SQL literals so that a case can say NULL as well as a quoted text. A
    // directory without a final slash gains one, one that has it is unchanged, and a NULL
    // directory stays null; a NULL or empty time zone both read as null.
    struct {
        const char *dir_sql; /* SQL literal of dir_path */
        const char *tz_sql;
        const char *action_sql;
        const char *dir;
        const char *tz;
        int error_action, loader_action;
    } cases[] = {
        {"'/data/in'", "'Europe/Paris'", "'1,0'", "/data/in/", "Europe/Paris", 1, 0},
        {"'/data/in/'", "NULL", "'2,1'", "/data/in/", nullptr, 2, 1},
        {"NULL", "''", "NULL", nullptr, nullptr, 0, 0},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(db().exec(std::string("DELETE FROM lc_loader_config; INSERT INTO lc_loader_config "
                                        "VALUES (5, ") +
                            c.tz_sql + ", " + c.dir_sql + ", " + c.action_sql + ")"),
                  "");
        loader_config *cfg = load_map_config_data(5, ctx, h);
        ASSERT_NE(cfg, nullptr) << c.dir_sql;
        // EXPECT_STREQ takes null pointers and holds for null only against null, so the third case
        // needs no branch of its own.
        EXPECT_STREQ(cfg->dir_path, c.dir);
        EXPECT_STREQ(cfg->timezone, c.tz);
        EXPECT_EQ(cfg->error_action, c.error_action);
        EXPECT_EQ(cfg->loader_action, c.loader_action);
        free_loader_config(cfg);
    }
    /* a NULL action text gives both actions 0 without a message */
    EXPECT_EQ(logged().find("LC_"), std::string::npos) << logged();
}

TEST_F(LdrSettingsTest, NoRowForTheDatasourceFails)
{
    // SetUp left lc_loader_config empty, so datasource 99 has no row.
    EXPECT_EQ(load_map_config_data(99, ctx, h), nullptr);
    EXPECT_NE(logged().find("LC_MSG_NO_DATA_FOUND"), std::string::npos) << logged();
}

TEST_F(LdrSettingsTest, ActionTextIsParsedWholeAndStrictly)
{
    // The two numbers are judged apart: a bad or missing one becomes 0 with its own warning, and
    // the other is still used. Only the first comma separates, so "1,2,3" gives 1 and then the
    // rest "2,3", which isn't a number, hence 0.
    struct {
        const char *text;
        int error_action, loader_action;
        const char *warning; /* key logged, or nullptr for none */
    } cases[] = {
        {"1,0", 1, 0, nullptr},
        {" 2 , 1 ", 2, 1, nullptr},
        {"2", 2, 0, "LC_LOADER_ACTION_NOT_SET_1"},
        {"1,", 1, 0, "LC_LOADER_ACTION_NOT_SET_1"},
        {"x,1", 0, 1, "LC_INVALID_VALIDATION_NUMBER_2"},
        {"1x,0", 0, 0, "LC_INVALID_VALIDATION_NUMBER_2"},
        {",1", 0, 1, "LC_INVALID_VALIDATION_NUMBER_2"},
        {"1,0x", 1, 0, "LC_INVALID_LOADER_NUMBER_2"},
        {"1,2,3", 1, 0, "LC_INVALID_LOADER_NUMBER_2"},
        {"99999999999999999999999999999999999999,1", 0, 1, "LC_INVALID_VALIDATION_NUMBER_2"},
        {"-1,+1", -1, 1, nullptr}, /* ranges are the input source's to check */
    };
    for (const auto &c : cases) {
        size_t before = log_capture::size();
        // No case expects 7, so an output the parser left unset would show as a mismatch.
        int ea = 7, la = 7;
        ldr_parse_action_text(c.text, &ea, &la);
        EXPECT_EQ(ea, c.error_action) << c.text;
        EXPECT_EQ(la, c.loader_action) << c.text;
        std::string got = log_capture::since(before);
        if (c.warning) {
            EXPECT_NE(got.find(c.warning), std::string::npos) << c.text << ": " << got;
        } else {
            EXPECT_EQ(got.find("LC_"), std::string::npos) << c.text << ": " << got;
        }
    }
    /* a whole error-action text of 2000 characters: a warning, no overrun */
    std::string long_text(2000, '7');
    // 2000 sevens are far beyond an int, so the first value falls back to 0, while the 1 behind
    // the comma must still be found.
    int ea = 7, la = 7;
    ldr_parse_action_text((long_text + ",1").c_str(), &ea, &la);
    EXPECT_EQ(ea, 0);
    EXPECT_EQ(la, 1);
}

// Ruleset 3 loads three tables and ruleset 4 one, so a reader that ignored the ruleset would also
// return O_TAB. Names are lower case in lc_loadmap and upper case in jtd_dict_table, so they must
// be matched without regard to case. The NULL entity and the NULL seconds are there for the edge
// cases.
const char *const kDaConfig = R"(
INSERT INTO lc_ruleset VALUES (3, 3, 'a'), (4, 4, 'b');
INSERT INTO lc_loadmap (ruleset_id, blockname, tabname, colname, coltype, expression, colalias, active)
VALUES (3, 'B', 'a_tab', 'c', 'RETR', 'c', 'c', '1'), (3, 'B', 'xtab', 'c', 'RETR', 'c', 'c', '1'),
       (3, 'B', 'a_perf', 'c', 'RETR', 'c', 'c', '1'), (4, 'B', 'o_tab', 'c', 'RETR', 'c', 'c', '1');
INSERT INTO jtd_dict_table VALUES (51, 'A_TAB', 5), (52, 'XTAB', NULL), (53, 'A_PERF', 7), (54, 'O_TAB', 8);
INSERT INTO jt_frequency VALUES (1, 900), (2, 3600), (3, NULL);
)";

TEST_F(LdrSettingsTest, DataAvailabilityWithoutBlocksStillHasTablesAndIntervals)
{
    ASSERT_EQ(db().exec(kDaConfig), "");
    data_avail_struct *da = load_da_data(ctx, h, 3);
    ASSERT_NE(da, nullptr);
    EXPECT_EQ(da->block_count, 0);
    EXPECT_NE(logged().find("LC_MSG_NO_DATA_FOUND"), std::string::npos);
    // In a LIKE pattern the underscore stands for any one character, which is why xtab matches
    // although it has no underscore.
    ASSERT_EQ(da->table_count, 2); /* a_tab and xtab match '%_tab'; a_perf does not */
    std::string tables;
    for (int i = 0; i < da->table_count; i++)
        tables += std::string(da->tables[i].table_name) + ":" + std::to_string(da->tables[i].table_id) +
                  ":" + std::to_string(da->tables[i].entity_id) + " ";
    // Either order of the rows is accepted. The NULL entity of XTAB reads as 0.
    EXPECT_TRUE(tables == "A_TAB:51:5 XTAB:52:0 " || tables == "XTAB:52:0 A_TAB:51:5 ") << tables;
    // Of the three frequency rows the one with NULL seconds is left out. The sum 900 + 3600 = 4500
    // holds in either order.
    ASSERT_EQ(da->interval_count, 2);
    EXPECT_EQ(da->intervals[0].seconds + da->intervals[1].seconds, 4500);
    free_data_avail_struct(da);
}

TEST_F(LdrSettingsTest, DataAvailabilityBlocks)
{
    // Blocks 41 and 43 belong to ruleset 3 and block 42 to ruleset 4, so two blocks are expected.
    ASSERT_EQ(db().exec(std::string(kDaConfig) +
                        "INSERT INTO da_blocknames VALUES (41, 'CELL_BLOCK'), (42, 'OTHER'), (43, 'ALSO');"
                        "INSERT INTO da_blockname_config VALUES (41, 3), (42, 4), (43, 3);"),
              "");
    data_avail_struct *da = load_da_data(ctx, h, 3);
    ASSERT_NE(da, nullptr);
    ASSERT_EQ(da->block_count, 2);
    std::string names = std::string(da->blocks[0].block_name) + "," + da->blocks[1].block_name;
    EXPECT_TRUE(names == "CELL_BLOCK,ALSO" || names == "ALSO,CELL_BLOCK") << names;
    free_data_avail_struct(da);

    /* a block without a name, or with one longer than 128 (an installation whose column
       allows it), fails the whole settings */
    ASSERT_EQ(db().exec("ALTER TABLE da_blocknames ALTER block_name TYPE varchar(200)"), "");
    struct {
        const char *name_sql;
        const char *key;
    } bad[] = {{"NULL", "LC_MSG_NULL_VALUE_FOUND"},
               {"''", "LC_MSG_NULL_VALUE_FOUND"},
               {"repeat('n', 129)", "LC_MSG_LENGTH_EXCEEDED"}};
    for (const auto &b : bad) {
        // Only block 43 is spoiled; block 41 stays good, which shows that a single bad name is
        // enough to lose the whole result.
        ASSERT_EQ(db().exec(std::string("UPDATE da_blocknames SET block_name = ") + b.name_sql +
                            " WHERE block_id = 43"),
                  "");
        size_t before = log_capture::size();
        EXPECT_EQ(load_da_data(ctx, h, 3), nullptr) << b.name_sql;
        EXPECT_NE(log_capture::since(before).find(b.key), std::string::npos) << b.name_sql;
    }
    // 128 characters is the longest name accepted, one less than the refused case above.
    ASSERT_EQ(db().exec("UPDATE da_blocknames SET block_name = repeat('n', 128) WHERE block_id = 43"), "");
    da = load_da_data(ctx, h, 3);
    ASSERT_NE(da, nullptr);
    free_data_avail_struct(da);
    ASSERT_EQ(db().exec("UPDATE da_blocknames SET block_name = 'ALSO' WHERE block_id = 43;"
                        "ALTER TABLE da_blocknames ALTER block_name TYPE varchar(128)"), "");
}

TEST_F(LdrSettingsTest, NumbersOfAScaledColumnMustBeWhole)
{
    /* an installation whose seconds column has a scale: whole values of any size read */
    ASSERT_EQ(db().exec("ALTER TABLE jt_frequency ALTER seconds TYPE numeric(12,2);"
                        "INSERT INTO jt_frequency VALUES (1, 86400000.00)"),
              "");
    // No blocks or load map rows exist in this test, yet the reader still answers a structure
    // holding the interval.
    data_avail_struct *da = load_da_data(ctx, h, 3);
    ASSERT_NE(da, nullptr);
    ASSERT_EQ(da->interval_count, 1);
    EXPECT_EQ(da->intervals[0].seconds, 86400000);
    free_data_avail_struct(da);

    /* a fraction is not an interval: the settings fail rather than cut it */
    ASSERT_EQ(db().exec("INSERT INTO jt_frequency VALUES (2, 900.50)"), "");
    // The good row 1 is still in the table, so one fractional value fails the whole read.
    EXPECT_EQ(load_da_data(ctx, h, 3), nullptr);
    EXPECT_NE(logged().find("LC_MSG_COL_VALUE"), std::string::npos) << logged();
    // TRUNCATE and ALTER TABLE need an exclusive lock, so the statement below, sent over the other
    // connection, would wait for as long as this transaction stayed open.
    zefdb_commit(ctx, h); /* ends the failed read's transaction, which holds the table */
    ASSERT_EQ(db().exec("TRUNCATE jt_frequency; ALTER TABLE jt_frequency ALTER seconds TYPE integer"),
              "");
}

TEST_F(LdrSettingsTest, FailedStatementGivesNoSettings)
{
    ASSERT_EQ(db().exec("ALTER TABLE jt_frequency RENAME COLUMN seconds TO secs"), "");
    // An empty table is tolerated, as the test without blocks shows, but a statement the server
    // rejects gives no result at all.
    EXPECT_EQ(load_da_data(ctx, h, 3), nullptr);
    EXPECT_NE(logged().find("LC_MSG_QUERY_EXEC_ERROR"), std::string::npos);
    ASSERT_EQ(db().exec("ALTER TABLE jt_frequency RENAME COLUMN secs TO seconds"), "");
}

} // namespace
