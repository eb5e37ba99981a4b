/*
 * The load procedure of the bulk output against a real server, at the level
 * of its own calls: values longer than their column on every way a file goes
 * in, and several calls in one transaction of the caller.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "pg_test.h"

namespace {

using rows = std::vector<std::string>;

class QobLoad : public oxpg::PgTest {
protected:
    void SetUp() override
    {
        PgTest::SetUp();
        if (HasFatalFailure())
            return;
        /* kit_plain takes the direct COPY; kit_stamped, keyed on a "tstamp", the staging COPY */
        ASSERT_EQ(db().exec("SET client_min_messages = warning;"
                            "DROP TABLE IF EXISTS kit_plain, kit_stamped;"
                            "CREATE TABLE kit_plain (k varchar(4) PRIMARY KEY, c char(3), n integer);"
                            "CREATE TABLE kit_stamped (k varchar(4), tstamp timestamp(0), c char(3), "
                            "  n integer, PRIMARY KEY (k, tstamp));"
                            "DELETE FROM qob_load.rejects;"
                            "DELETE FROM lc_loadmap WHERE ruleset_id = 77;"
                            "INSERT INTO lc_loadmap (ruleset_id, blockname, tabname, colname) "
                            "VALUES (77, 'K', 'kit_plain', 'k'), (77, 'K', 'kit_stamped', 'k')"),
                  "");
    }

    void put(const std::string &name, const std::string &text)
    {
        std::string path = db().ext_dat_dir() + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        chmod(path.c_str(), 0644);
    }

    static std::string call(const std::string &file, const std::string &table)
    {
        return "CALL qob_load.load_file('" + file + "', '" + table + "', 'A', 7, NULL, NULL, NULL, NULL, NULL)";
    }
};

TEST_F(QobLoad, AValueLongerThanItsColumnIsARejectedLineOnEveryWayIn)
{
    const std::string big(8 << 20, 'x'); /* a line of megabytes, far past the key's limit */
    /* in each file: a key of 5 characters for varchar(4), a char(3) value of 4, a key of
       5 multibyte characters; 4 multibyte characters fit, and blanks past the limit drop */
    const std::string lines = "abcd|xyz|1\nabcde|xyz|2\nab|wxyz|3\n\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9|"
                              "\xc3\xa9\xc3\xa9\xc3\xa9|4\n\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9|x|5\n"
                              "bl   |ok   |6\n";
    const std::string stamped = "abcd|20270105031900|xyz|1\nabcde|20270105031900|xyz|2\n"
                                "ab|20270105031900|wxyz|3\n" +
                                big + "|20270105031900|x|7\n";
    const rows too_long = {"2|kit_plain.k|4", "3|kit_plain.c|3", "5|kit_plain.k|4"};
    const rows and_odd = {"2|kit_plain.k|4", "3|kit_plain.c|3", "5|kit_plain.k|4", "7|-"};
    struct {
        const char *way, *table;
        std::string text;
        rows stored, rejected; /* rejected: line, column named, limit named */
    } cases[] = {
        {"direct COPY undone, staging COPY", "kit_plain", lines,
         {"abcd|xyz|1", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9|\xc3\xa9\xc3\xa9\xc3\xa9|4", "bl  |ok |6"}, too_long},
        {"split by hand (a line COPY would end on)", "kit_plain", lines + "\\.\n",
         {"abcd|xyz|1", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9|\xc3\xa9\xc3\xa9\xc3\xa9|4", "bl  |ok |6"}, and_odd},
        {"line by line (a line not UTF-8)", "kit_plain", lines + "zz|\xff|8\n",
         {"abcd|xyz|1", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9|\xc3\xa9\xc3\xa9\xc3\xa9|4", "bl  |ok |6"}, and_odd},
        {"staging COPY of a timestamp key", "kit_stamped", stamped,
         {"abcd|xyz|1"}, {"2|kit_stamped.k|4", "3|kit_stamped.c|3", "4|kit_stamped.k|4"}},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.way);
        std::string file = "PDO_long" + std::to_string(n++);
        ASSERT_EQ(db().exec("TRUNCATE kit_plain, kit_stamped; DELETE FROM qob_load.rejects"), "");
        put(file, c.text);
        EXPECT_EQ(db().value(call(file, c.table)), "PARTIAL");
        EXPECT_EQ(db().rows(std::string("SELECT k, c, n FROM ") + c.table + " ORDER BY n"), c.stored);
        /* each refused value names its table, column and limit; "-" is a line refused for another reason */
        EXPECT_EQ(db().rows("SELECT line_no || '|' || coalesce(array_to_string(regexp_match(error, "
                            "'too long for (\\S+), which holds at most (\\d+)'), '|'), '-') "
                            "FROM qob_load.rejects ORDER BY line_no"),
                  c.rejected);
        unlink((db().ext_dat_dir() + "/" + file).c_str());
    }
}

/* Rows lacking their last column have one field more; files mixing both widths load as either does. */
TEST_F(QobLoad, LinesOfBothWidthsLoadAndMergeInOneFile)
{
    struct {
        const char *why, *text;
        rows stored;
    } cases[] = {
        {"new keys, every byte data", "a|20270105031900|\\\"|1\nb|20270105031900|\xc3\xa9||\nc|20270105031900||\n",
         {"a|2027-01-05 03:19:00|\\\" |1", "b|2027-01-05 03:19:00|\xc3\xa9  |<NULL>", "c|2027-01-05 03:19:00|<NULL>|<NULL>"}},
        {"stored keys merged", "a|20270105031900|||\nb|20270105031900|x|4\nc|20270105031900|y||\n",
         {"a|2027-01-05 03:19:00|\\\" |1", "b|2027-01-05 03:19:00|x  |4", "c|2027-01-05 03:19:00|y  |<NULL>"}},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        std::string file = "PDO_mixed" + std::to_string(n++);
        put(file, c.text);
        EXPECT_EQ(db().value(call(file, "kit_stamped")), "SUCCESS");
        EXPECT_EQ(db().rows("SELECT k, tstamp, c, n FROM kit_stamped ORDER BY k"), c.stored);
        unlink((db().ext_dat_dir() + "/" + file).c_str());
    }
}

/* With the ISO form configured the server reads "tstamp" itself: the same rows as the default form. */
TEST_F(QobLoad, AnIsoTstampFormatLoadsAsTheDefaultOneDoes)
{
    struct {
        const char *why, *format, *text, *code;
        rows stored;
    } cases[] = {
        {"default form, a time in a daylight-saving gap as written", "YYYYMMDDHH24MISS",
         "a|20270328023000|x|1\n", "SUCCESS", {"a|2027-03-28 02:30:00|x  |1"}},
        {"ISO form: new keys", "YYYY-MM-DD HH24:MI:SS", "b|2027-03-28 02:30:00|y|2\nc|2027-01-05 03:19:00||3\n",
         "SUCCESS", {"a|2027-03-28 02:30:00|x  |1", "b|2027-03-28 02:30:00|y  |2", "c|2027-01-05 03:19:00|<NULL>|3"}},
        {"ISO form: stored keys merged, a repeated key folded", "yyyy-mm-dd hh24:mi:ss",
         "b|2027-03-28 02:30:00||5\nc|2027-01-05 03:19:00|z|1\nc|2027-01-05 03:19:00||1\n", "SUCCESS",
         {"a|2027-03-28 02:30:00|x  |1", "b|2027-03-28 02:30:00|y  |7", "c|2027-01-05 03:19:00|z  |5"}},
        {"ISO form: a time that is none rejected, the rest loads", "YYYY-MM-DD HH24:MI:SS",
         "d|2027-02-30 00:00:00|q|1\ne|2027-01-05 00:00:00|r|1\n", "PARTIAL",
         {"a|2027-03-28 02:30:00|x  |1", "b|2027-03-28 02:30:00|y  |7", "c|2027-01-05 03:19:00|z  |5",
          "e|2027-01-05 00:00:00|r  |1"}},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        std::string file = "PDO_iso" + std::to_string(n++);
        put(file, c.text);
        EXPECT_EQ(db().value("SET TimeZone = 'Europe/Paris'; UPDATE qob_load.settings SET tstamp_format = '" +
                             std::string(c.format) + "'; " + call(file, "kit_stamped")),
                  c.code);
        EXPECT_EQ(db().rows("SELECT k, tstamp, c, n FROM kit_stamped ORDER BY k"), c.stored);
        unlink((db().ext_dat_dir() + "/" + file).c_str());
    }
    EXPECT_EQ(db().exec("UPDATE qob_load.settings SET tstamp_format = DEFAULT"), "");
}

/* The loader's pass runs a file's calls and its ledger row in one transaction of its own. */
TEST_F(QobLoad, SeveralCallsInOneTransactionAndARefusedLineAbortsNothing)
{
    put("PDO_tx1", "a|x|1\nb|y|2\n");
    put("PDO_tx2", "a|x|10\ntoolong|y|2\n");
    put("PDO_tx3", "a|20270105031900|x|1\n");
    put("PDO_tx4", "a|20270105031900|x|2\nb|20271305031900|x|2\n");
    EXPECT_EQ(db().exec("BEGIN;" + call("PDO_tx1", "kit_plain") + ";" + call("PDO_tx3", "kit_stamped") + ";" +
                        call("PDO_tx4", "kit_stamped") + ";" + call("PDO_tx2", "kit_plain") + "; COMMIT"),
              "");
    EXPECT_EQ(db().rows("SELECT k, n FROM kit_plain ORDER BY k"), (rows{"a|10", "b|2"}));
    EXPECT_EQ(db().rows("SELECT k, tstamp, n FROM kit_stamped ORDER BY k"), (rows{"a|2027-01-05 03:19:00|3"}));
    EXPECT_EQ(db().rows("SELECT file_name, line_no FROM qob_load.rejects ORDER BY 1"),
              (rows{"PDO_tx2|2", "PDO_tx4|2"}));
    for (const char *f : {"PDO_tx1", "PDO_tx2", "PDO_tx3", "PDO_tx4"})
        unlink((db().ext_dat_dir() + "/" + f).c_str());
}

} // namespace
