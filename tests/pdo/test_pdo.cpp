/*
 * The bulk output against the real server: the context a load map gives,
 * the refusals of pdo_init, the data lines as the load procedure reads them,
 * the values that are refused, the load pass with its merge (A/S/N over two
 * files), rejected lines and failed calls, a loader account that does not
 * own the tables, a failed write, what a stop leaves, the pass inside one
 * transaction, and the data files of dead loaders.
 */
#include "pdo_test_support.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sys/resource.h>

using pdot::PdoTest;
using pdot::env;
using pdot::file_text;

namespace {

// Looks the table up in the context's column hash. The name is passed on unchanged, so callers
// give it in lower case, as the context stores it; null means that the context holds no columns
// for the table.
const tabcolumns_rec *columns_of(pdo_context *ctx, const char *table)
{
    return static_cast<const tabcolumns_rec *>(
        eh_find(ctx->table_columns, table, static_cast<int32_t>(strlen(table))));
}

// Copies the letters by their stored length. The empty literal stands in for a null data pointer,
// which holds as long as the length is then 0.
std::string letters_of(const tabcolumns_rec *t)
{
    return std::string(t->action_letters.data ? t->action_letters.data : "", t->action_letters.length);
}

class PdoInit : public PdoTest {};

// Checks the context that pdo_init builds from the load map and the server's columns. The first
// three columns carry no letter, so the six columns of perf_tab leave three letters, the first for
// column four.
TEST_F(PdoInit, BuildsTheTrafficTablesWithTheirColumnsAndOneLetterPerColumnFromTheFourth)
{
    /* a same-named table in another schema must not add columns */
    ASSERT_EQ(db().exec("CREATE SCHEMA IF NOT EXISTS other; DROP TABLE IF EXISTS other.perf_tab;"
                        "CREATE TABLE other.perf_tab (a int, b int)"),
              "");
    // A load-map column that the table lacks does not stop the start: init succeeds and the log
    // names the column in lower case. A missing table is treated more strictly, as the next test
    // shows.
    ASSERT_EQ(db().exec("INSERT INTO lc_loadmap (ruleset_id, blockname, tabname, colname) "
                        "VALUES (10, 'B', 'perf_tab', 'Ghost')"),
              "");
    ASSERT_TRUE(init()) << logged();
    EXPECT_NE(logged().find("PDO_LOADMAP_COLUMN_UNKNOWN"), std::string::npos)
        << "a load-map column the table lacks would silently never be written";
    EXPECT_NE(logged().find("ghost"), std::string::npos);
    pdo_context *ctx = comm.pdo;
    EXPECT_EQ(ctx->dir_path, db().ext_dat_dir());
    EXPECT_EQ(ctx->date_format, "%Y%m%d%H%M%S");
    EXPECT_EQ(ctx->vendor_id, 7);
    const tabcolumns_rec *t = columns_of(ctx, "perf_tab");
    ASSERT_NE(t, nullptr) << "the load map's mixed-case name is lowered";
    EXPECT_EQ(t->ncols, 6);
    EXPECT_EQ(t->col_names, (std::vector<std::string>{"id", "name", "tstamp", "cnt", "sv", "other"}));
    /* CNT (any case) addvalue, sv setvalue, other not in the load map: neutral */
    EXPECT_EQ(letters_of(t), "ASN");
    EXPECT_EQ(columns_of(ctx, "nc_cell"), nullptr) << "NC tables get no data files";
    EXPECT_TRUE(files().empty()) << "the permission probe leaves nothing";
}

// Each case breaks one piece of a working configuration, and pdo_init must return null and log the
// matching key. One unknown table is enough to refuse the whole start, although perf_tab beside it
// is fine.
TEST_F(PdoInit, RefusesWhatCannotLoadWithTheReason)
{
    const std::string dir = db().ext_dat_dir();
    struct {
        const char *why;
        std::string setup;
        const char *key;
        const char *name; /* expected in the log line, when any */
    } cases[] = {
        {"no directory object", "DELETE FROM ox_compat.directories", "PDO_DIR_NOT_SET", nullptr},
        {"directory missing on the server",
         "UPDATE ox_compat.directories SET directory_path = '/nonexistent/ext'",
         "PDO_DIR_NOT_EXSIST_ON_SERVER", "/nonexistent/ext"},
        {"only NC tables in the load map", "DELETE FROM lc_loadmap WHERE tabname <> 'nc_cell'",
         "PDO_QUERY_EXEC_LOADMAP_PERF", nullptr},
        {"a table the dictionary does not show",
         "INSERT INTO lc_loadmap (ruleset_id, blockname, tabname, colname) "
         "VALUES (10, 'B', 'ghost_tab', 'x')",
         "PDO_TAB_COLS_ERROR", "ghost_tab"},
        {"no vendor record", "DELETE FROM jt_vendor", "PDO_NO_VENDOR", nullptr},
    };
    for (const auto &c : cases) {
        // The tables and the directory row are rebuilt for each case. Otherwise the directory row
        // deleted by the first case would still be missing and hide the reasons expected later.
        ASSERT_EQ(db().exec(pdot::kConfig), "");
        ASSERT_EQ(db().exec("DELETE FROM ox_compat.directories; INSERT INTO ox_compat.directories "
                            "VALUES ('SYS', 'EXT_DAT_DIR', '" + dir + "')"),
                  "");
        ASSERT_EQ(db().exec(c.setup), "") << c.why;
        mark();
        EXPECT_EQ(pdo_init(zdb, conn, 1), nullptr) << c.why;
        std::string log = logged();
        EXPECT_NE(log.find(c.key), std::string::npos) << c.why << "\n" << log;
        if (c.name) {
            EXPECT_NE(log.find(c.name), std::string::npos) << c.why << "\n" << log;
        }
    }
    EXPECT_EQ(pdo_init(nullptr, conn, 1), nullptr);
    EXPECT_EQ(pdo_tidy(nullptr), -1);
}

class PdoWrite : public PdoTest {};

TEST_F(PdoWrite, LinesHoldEveryColumnInOrderWithTheSeparatorRule)
{
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_TRUE(init()) << logged();
    struct {
        std::vector<std::pair<const char *, const char *>> cols;
        const char *line;
    } cases[] = {
        {{{"id", "1"}, {"name", "a"}, {"tstamp", "1231165800"}, {"cnt", "5"}, {"sv", "x"}, {"other", "o"}},
         "1|a|20090105143000|5|x|o\n"},
        /* absent columns, the last one included, are each followed by '|' */
        {{{"id", "2"}, {"name", "b"}, {"tstamp", "0"}}, "2|b|19700101000000||||\n"},
        {{{"name", "c"}, {"cnt", "1"}}, "|c||1|||\n"},
        /* an empty "tstamp" is an empty field, never the epoch; backslashes are data */
        {{{"id", "3"}, {"name", "d\\N"}, {"tstamp", ""}, {"sv", "\\"}}, "3|d\\N|||\\||\n"},
    };
    std::string expected;
    for (const auto &c : cases) {
        EXPECT_EQ(write("perf_tab", c.cols), 1) << c.line << logged();
        expected += c.line;
    }
    std::vector<std::string> f = files();
    ASSERT_EQ(f.size(), 1u) << "one data file per table and pass";
    EXPECT_EQ(written(f[0]), expected);
    struct stat st;
    ASSERT_EQ(stat(f[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0004, 0004u) << "the server's user (not the loader's) reads it";
    EXPECT_EQ(st.st_mode & 0022, 0u);
    unsetenv("TZ");
    tzset();
}

TEST_F(PdoWrite, ValuesThatWouldShiftOrForgeALineAreRefused)
{
    ASSERT_TRUE(init()) << logged();
    ASSERT_EQ(write("perf_tab", {{"id", "1"}, {"name", "ok"}}), 1);
    struct {
        std::vector<std::pair<const char *, const char *>> cols;
        const char *key;
        const char *column;
    } cases[] = {
        {{{"id", "2"}, {"name", "a|b"}}, "PDO_MSG_VALUE_REFUSED", "name"},
        {{{"id", "3"}, {"sv", "x\n9|forged|20090101000000"}}, "PDO_MSG_VALUE_REFUSED", "sv"},
        {{{"id", "4"}, {"other", "cr\r"}}, "PDO_MSG_VALUE_REFUSED", "other"},
        {{{"id", "5"}, {"tstamp", "yesterday"}}, "PDO_MSG_TSTAMP_INVALID", "tstamp"},
    };
    for (const auto &c : cases) {
        mark();
        EXPECT_EQ(write("perf_tab", c.cols), -1) << c.key;
        std::string log = logged();
        EXPECT_NE(log.find(c.key), std::string::npos) << log;
        EXPECT_NE(log.find("perf_tab"), std::string::npos) << log;
        EXPECT_NE(log.find(c.column), std::string::npos) << log;
    }
    mark();
    EXPECT_EQ(write("unknown_tab", {{"id", "1"}}), -1);
    EXPECT_NE(logged().find("PDO_HASH_FILENAME_SEARCH_FAILED"), std::string::npos);
    ASSERT_EQ(files().size(), 1u);
    EXPECT_EQ(written(files()[0]), "1|ok|||||\n") << "nothing of a refused row is written";
}

/* The data files' size limit, lowered for a scope. */
struct file_size_limit {
    struct rlimit old_limit;
    explicit file_size_limit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &old_limit);
        struct rlimit small = old_limit;
        small.rlim_cur = bytes;
        signal(SIGXFSZ, SIG_IGN);
        setrlimit(RLIMIT_FSIZE, &small);
    }
    ~file_size_limit()
    {
        setrlimit(RLIMIT_FSIZE, &old_limit);
        signal(SIGXFSZ, SIG_DFL);
    }
};

/*
 * Lines are written a chunk at a time: a write the disk refuses, at a chunk
 * or at the pass, is the environment's failure; the file on disk never holds
 * half a line, and the lines taken before stay whole for the next pass, or go
 * with the file when it is discarded.
 */
TEST_F(PdoWrite, AFailedWriteFailsAsTheEnvironmentsAndNeverLeavesHalfALine)
{
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_TRUE(init()) << logged();
    ASSERT_EQ(write("perf_tab", {{"id", "1"}, {"name", "first"}, {"tstamp", "0"}}), 1);
    const std::string first_line = "1|first|19700101000000||||\n";
    std::string long_value(300 * 1024, 'v'); /* more than a chunk: written at once */
    int rc;
    {
        file_size_limit full(first_line.size());
        rc = write("perf_tab", {{"id", "2"}, {"name", long_value.c_str()}, {"tstamp", "0"}});
    }
    EXPECT_EQ(rc, 3) << "a full file is the disk's refusal"; /* (the log could not take its line either) */
    ASSERT_EQ(files().size(), 1u);
    EXPECT_EQ(file_text(files()[0]), first_line) << "the partial line is cut off";
    ASSERT_EQ(write("perf_tab", {{"id", "3"}, {"name", "after"}, {"tstamp", "0"}}), 1);

    /* the last lines meet the full disk at the pass: no call is made */
    ASSERT_EQ(zefdb_begin(zdb, conn), 0);
    pdo_pass_result pass;
    {
        file_size_limit full(first_line.size());
        pass = pdo_load_pass_files(&handle);
    }
    EXPECT_EQ(pass, PDO_PASS_LINK_LOST) << "the environment's failure";
    ASSERT_EQ(zefdb_finish(zdb, conn, 0), 0);
    ASSERT_EQ(pdo_restore_pass(comm.pdo), 1);
    EXPECT_EQ(file_text(files()[0]), first_line);
    EXPECT_EQ(db().value("SELECT count(*) FROM perf_tab"), "0");
    /* kept between files, the data file loads every taken row once */
    ASSERT_EQ(zefdb_begin(zdb, conn), 0);
    EXPECT_EQ(pdo_load_pass_files(&handle), PDO_PASS_LOADED) << logged();
    ASSERT_EQ(zefdb_finish(zdb, conn, 1), 0);
    pdo_end_pass(comm.pdo);
    EXPECT_EQ(db().rows("SELECT id, name FROM perf_tab ORDER BY id"),
              (std::vector<std::string>{"1|first", "3|after"}));

    /* an input file's failure discards its data file with the lines still in memory */
    ASSERT_EQ(write("perf_tab", {{"id", "4"}, {"name", "dropped"}, {"tstamp", "0"}}), 1);
    EXPECT_EQ(pdo_discard_files(comm.pdo), 1);
    EXPECT_TRUE(files().empty());
    ASSERT_EQ(write("perf_tab", {{"id", "5"}, {"name", "next"}, {"tstamp", "0"}}), 1);
    ASSERT_EQ(write("perf_tab", {{"id", "6"}, {"name", "next"}, {"tstamp", "0"}}), 1);
    ASSERT_EQ(files().size(), 1u);
    EXPECT_EQ(file_text(files()[0]), "") << "after all that, lines still wait for a chunk, not a write each";
    EXPECT_EQ(written(files()[0]), "5|next|19700101000000||||\n6|next|19700101000000||||\n")
        << "nothing of the discarded file follows";
    unsetenv("TZ");
    tzset();
}

class PdoLoad : public PdoTest {};

// Follows two keys through two load passes. For key 1, cnt is 5 + 7 = 12 after the first and 12 +
// 10 = 22 after the second, while sv keeps x over the empty field and then becomes y. Key 2 sends
// no cnt the second time and keeps 1; its other stays o although p arrives.
TEST_F(PdoLoad, TwoPassesMergeAddSetAndLeaveAloneIntoTheTable)
{
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_TRUE(init()) << logged();
    EXPECT_EQ(pdo_load_files(&handle), 1) << "a pass without files";
    /* pass 1: two rows of one key in one file fold in file order */
    ASSERT_EQ(write("perf_tab", {{"id", "1"}, {"name", "a\\b"}, {"tstamp", "1231165800"}, {"cnt", "5"},
                                 {"sv", "x"}}),
              1);
    ASSERT_EQ(write("perf_tab", {{"id", "1"}, {"name", "a\\b"}, {"tstamp", "1231165800"}, {"cnt", "7"},
                                 {"sv", ""}}),
              1);
    ASSERT_EQ(write("perf_tab", {{"id", "2"}, {"name", "b"}, {"tstamp", "1231165800"}, {"cnt", "1"},
                                 {"other", "o"}}),
              1);
    mark();
    EXPECT_EQ(pdo_load_files(&handle), 1) << logged();
    // Deletion matters because cnt adds: a file left behind and loaded again would count its 5 and
    // 7 twice.
    EXPECT_TRUE(files().empty()) << "a loaded file is deleted";
    EXPECT_NE(logged().find("PDO_LOAD_SUCCESS_PDO_FILE"), std::string::npos);
    EXPECT_NE(logged().find("PDO_LOAD_FILES_TIME"), std::string::npos);
    /* pass 2: 'A' adds, 'S' sets, an empty field keeps, 'N' leaves the stored value */
    ASSERT_EQ(write("perf_tab", {{"id", "1"}, {"name", "a\\b"}, {"tstamp", "1231165800"}, {"cnt", "10"},
                                 {"sv", "y"}}),
              1);
    ASSERT_EQ(write("perf_tab", {{"id", "2"}, {"name", "b"}, {"tstamp", "1231165800"}, {"other", "p"}}), 1);
    EXPECT_EQ(pdo_load_files(&handle), 1) << logged();
    EXPECT_EQ(db().rows("SELECT id, name, tstamp, cnt, sv, other FROM perf_tab ORDER BY id"),
              (std::vector<std::string>{"1|a\\b|2009-01-05 14:30:00|22|y|<NULL>",
                                        "2|b|2009-01-05 14:30:00|1|<NULL>|o"}));
    unsetenv("TZ");
    tzset();
}

// Separates two failures that both make the pass answer -1. With a rejected line the good row is
// stored and the file goes; with a failed call the file has to stay, since its rows are not in the
// table.
TEST_F(PdoLoad, RejectedLinesFailThePassAndAFailedCallKeepsTheFile)
{
    ASSERT_TRUE(init()) << logged();
    /* a value the column cannot take: the line goes to the rejects, the rest loads */
    ASSERT_EQ(write("perf_tab", {{"id", "1"}, {"name", "good"}, {"tstamp", "0"}}), 1);
    ASSERT_EQ(write("perf_tab", {{"id", "x1"}, {"name", "bad"}, {"tstamp", "0"}}), 1);
    mark();
    EXPECT_EQ(pdo_load_files(&handle), -1);
    EXPECT_NE(logged().find("PDO_LOAD_FILE_WITH_ERROR"), std::string::npos) << logged();
    EXPECT_TRUE(files().empty()) << "answered: the procedure kept the rejected line";
    EXPECT_EQ(db().value("SELECT count(*) FROM perf_tab"), "1");
    // The leading 2 is line_no, counted from 1, and the rest is line_text. Its id x1 cannot become
    // an integer, which is why the line was rejected.
    EXPECT_EQ(db().rows("SELECT line_no, line_text FROM qob_load.rejects"),
              (std::vector<std::string>{"2|x1|bad|19700101000000||||"}))
        << "the line as written, with its number";

    /* the procedure refuses the call (the table left the load map): the file stays */
    ASSERT_EQ(write("perf_tab", {{"id", "3"}, {"name", "kept"}}), 1);
    std::vector<std::string> written = files();
    ASSERT_EQ(written.size(), 1u);
    // The context built by init still knows perf_tab, so the row above could be written. The
    // change shows up when the procedure is called in the load pass.
    ASSERT_EQ(db().exec("DELETE FROM lc_loadmap WHERE lower(tabname) = 'perf_tab'"), "");
    mark();
    EXPECT_EQ(pdo_load_files(&handle), -1);
    EXPECT_NE(logged().find("PDO_LOAD_PDO_FILE_FAILED"), std::string::npos) << logged();
    EXPECT_EQ(files(), written) << "a failed call keeps the file for the operator";
    /* and the table's next row starts a new file */
    ASSERT_EQ(write("perf_tab", {{"id", "4"}, {"name", "next"}}), 1);
    EXPECT_EQ(files().size(), 2u);
}

// Calls the load function directly with arguments that the loader's own pass would not produce:
// names with a slash, a table outside the load map, an NC table, an unknown letter and vendor 0.
// Each must give -1.
TEST_F(PdoLoad, TheProcedureTakesOnlyDataFileNamesTrafficTablesAndLetters)
{
    load_file_result out;
    struct {
        const char *file, *table, *letters;
        int vendor;
    } refused[] = {
        {"../../etc/passwd", "perf_tab", "ASN", 7}, {"PDO_x/y", "perf_tab", "ASN", 7},
        {"PDO_abc", "lc_datasource", "ASN", 7},     {"PDO_abc", "nc_cell", "", 7},
        {"PDO_abc", "perf_tab", "AX", 7},           {"PDO_abc", "perf_tab", "A", 0},
    };
    for (const auto &c : refused)
        EXPECT_EQ(pdo_qobload_load_file(zdb, conn, c.file, c.table, c.vendor, c.letters, &out), -1)
            << c.file << " " << c.table << " " << c.letters;
    EXPECT_EQ(pdo_qobload_load_file(zdb, conn, "PDO_abc", "perf_tab", 7, nullptr, &out), -1);
    /* a missing file is an SQL error, never an answer */
    EXPECT_EQ(pdo_qobload_load_file(zdb, conn, "PDO_missing1", "perf_tab", 7, "ASN", &out), -1);
}

// Runs start, write and load under a role that has rights on the tables but does not own them, so
// a column lookup or a load that depended on ownership would show up here.
TEST_F(PdoLoad, ALoaderAccountThatDoesNotOwnTheTablesFindsAndLoadsThem)
{
    // PostgreSQL has no IF NOT EXISTS for CREATE ROLE, and roles belong to the whole server, so
    // the DO block copes with one left by an interrupted run. GRANT ON ALL TABLES reaches the
    // tables existing at that moment, so it must follow the rebuild of perf_tab in SetUp.
    ASSERT_EQ(db().exec("DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = "
                        "'ox_pdo_loader') THEN CREATE ROLE ox_pdo_loader LOGIN; END IF; END $$;"
                        "GRANT USAGE ON SCHEMA public, ox_compat, qob_load TO ox_pdo_loader;"
                        "GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public "
                        "TO ox_pdo_loader;"
                        "GRANT SELECT ON ALL TABLES IN SCHEMA ox_compat TO ox_pdo_loader;"
                        "GRANT EXECUTE ON ALL PROCEDURES IN SCHEMA qob_load TO ox_pdo_loader;"),
              "");
    zefdb_handle *other = zefdb_open(zdb, env("ORACLE_SID").c_str(), "ox_pdo_loader", nullptr);
    ASSERT_NE(other, nullptr);
    comm.conn = comm.conn2 = other;
    comm.pdo = pdo_init(zdb, other, 1);
    ASSERT_NE(comm.pdo, nullptr) << logged();
    EXPECT_EQ(columns_of(comm.pdo, "perf_tab")->ncols, 6);
    ASSERT_EQ(write("perf_tab", {{"id", "9"}, {"name", "n"}, {"tstamp", "0"}}), 1);
    EXPECT_EQ(pdo_load_files(&handle), 1) << logged();
    EXPECT_EQ(db().value("SELECT count(*) FROM perf_tab WHERE id = 9"), "1");
    // The context goes before the connection it was built on, and the null pointer keeps TearDown
    // from tidying it twice. The fixture's connection is put back so that comm does not keep a
    // closed one.
    pdo_tidy(comm.pdo);
    comm.pdo = nullptr;
    comm.conn = comm.conn2 = conn;
    zefdb_close(zdb, other);
    // PostgreSQL refuses to drop a role that still holds privileges, so all grants are revoked
    // first; a grant added to this test needs its revoke here.
    EXPECT_EQ(db().exec("REVOKE ALL ON ALL TABLES IN SCHEMA public FROM ox_pdo_loader;"
                        "REVOKE ALL ON ALL TABLES IN SCHEMA ox_compat FROM ox_pdo_loader;"
                        "REVOKE ALL ON ALL PROCEDURES IN SCHEMA qob_load FROM ox_pdo_loader;"
                        "REVOKE ALL ON SCHEMA public, ox_compat, qob_load FROM ox_pdo_loader;"
                        "DROP ROLE ox_pdo_loader"),
              "");
}

TEST_F(PdoLoad, AStopWithoutDatabaseWorkNamesTheFilesItLeaves)
{
    ASSERT_TRUE(init()) << logged();
    ASSERT_EQ(write("perf_tab", {{"id", "1"}, {"name", "left"}}), 1);
    std::vector<std::string> written = files();
    ASSERT_EQ(written.size(), 1u);
    mark();
    EXPECT_EQ(pdo_tidy(comm.pdo), 1);
    comm.pdo = nullptr;
    EXPECT_NE(logged().find("PDO_FILE_LEFT"), std::string::npos);
    EXPECT_NE(logged().find(written[0]), std::string::npos) << logged();
    EXPECT_EQ(files(), written) << "the operator can still load it";
    EXPECT_EQ(file_text(written[0]), "1|left|||||\n") << "with every line taken";
    EXPECT_EQ(db().value("SELECT count(*) FROM perf_tab"), "0");
}

} // namespace

namespace {

/*
 * A table without time columns, so that a clean file of new keys can go
 * straight in by COPY; each file below takes a different way into the table,
 * and each must store exactly what the line says (backslashes, quotes and
 * control bytes are data, an empty field is NULL), as the split-by-hand
 * reading always did.
 */
TEST_F(PdoLoad, EveryWayInStoresTheFieldsAsWrittenAndFoldsRepeatedKeys)
{
    ASSERT_EQ(db().exec("DROP TABLE IF EXISTS plain_tab;"
                        "CREATE TABLE plain_tab (k integer PRIMARY KEY, a varchar(8), s text, n integer);"
                        "INSERT INTO lc_loadmap (ruleset_id, blockname, tabname, colname, update_mode) "
                        "VALUES (10, 'P', 'plain_tab', 'n', 'addvalue'), (10, 'P', 'plain_tab', 's', 'setvalue')"),
              "");
    struct {
        const char *why, *text, *code;
        std::vector<std::string> rows; /* the table afterwards */
    } cases[] = {
        {"new keys: straight in, every byte data", "1|a\\b|\\N|1\n2|\"q\"|\x01x\x02|2\n3||\"|\n",
         "SUCCESS", {"1|a\\b|\\N|1", "2|\"q\"|\x01x\x02|2", "3|<NULL>|\"|<NULL>"}},
        {"stored keys: merged ('A' adds, an empty field keeps)", "1|a\\b||10\n2|\"q\"|t|\n", "SUCCESS",
         {"1|a\\b|\\N|11", "2|\"q\"|t|2", "3|<NULL>|\"|<NULL>"}},
        {"every line one field more, the last empty", "4|d|e|4|\n5|\\||5|\n", "SUCCESS",
         {"1|a\\b|\\N|11", "2|\"q\"|t|2", "3|<NULL>|\"|<NULL>", "4|d|e|4", "5|\\|<NULL>|5"}},
        {"both widths and a repeated key in one file", "6|f|x|1\n6|f||2|\n", "SUCCESS",
         {"1|a\\b|\\N|11", "2|\"q\"|t|2", "3|<NULL>|\"|<NULL>", "4|d|e|4", "5|\\|<NULL>|5", "6|f|x|3"}},
        {"a value longer than its column is a line to reject, never cut", "7|123456789||7\n", "PARTIAL",
         {"1|a\\b|\\N|11", "2|\"q\"|t|2", "3|<NULL>|\"|<NULL>", "4|d|e|4", "5|\\|<NULL>|5", "6|f|x|3"}},
        {"a line that does not cast is rejected, the rest loads", "8|h||8\nx|h||8\n", "PARTIAL",
         {"1|a\\b|\\N|11", "2|\"q\"|t|2", "3|<NULL>|\"|<NULL>", "4|d|e|4", "5|\\|<NULL>|5", "6|f|x|3",
          "8|h|<NULL>|8"}},
        {"a line \"\\.\" is a line to reject, never the end of the data", "9|i||9\n\\.\n10|j||10\n",
         "PARTIAL",
         {"1|a\\b|\\N|11", "2|\"q\"|t|2", "3|<NULL>|\"|<NULL>", "4|d|e|4", "5|\\|<NULL>|5", "6|f|x|3",
          "8|h|<NULL>|8", "9|i|<NULL>|9", "10|j|<NULL>|10"}},
    };
    int n = 0;
    for (const auto &c : cases) {
        std::string name = "PDO_plain" + std::to_string(n++);
        std::string path = db().ext_dat_dir() + "/" + name;
        {
            std::ofstream out(path, std::ios::binary);
            out << c.text;
        }
        chmod(path.c_str(), 0644);
        load_file_result out;
        ASSERT_EQ(pdo_qobload_load_file(zdb, conn, name.c_str(), "plain_tab", 7, "A", &out), 0)
            << c.why << logged();
        EXPECT_STREQ(out.return_code, c.code) << c.why << ": " << out.return_message;
        EXPECT_EQ(db().rows("SELECT k, a, s, n FROM plain_tab ORDER BY k"), c.rows) << c.why;
        unlink(path.c_str());
    }
}

} // namespace

namespace {

class PdoPass : public PdoTest {};

/* Inside one transaction: nothing lands before the commit, and a pass rolled back is loaded whole once. */
TEST_F(PdoPass, ARolledBackPassKeepsItsFilesForTheNextAndLoadsEachRowOnce)
{
    ASSERT_TRUE(init()) << logged();
    ASSERT_EQ(write("perf_tab", {{"id", "1"}, {"name", "a"}, {"tstamp", "0"}, {"cnt", "5"}}), 1);
    ASSERT_EQ(zefdb_begin(zdb, conn), 0);
    EXPECT_EQ(pdo_load_pass_files(&handle), PDO_PASS_LOADED) << logged();
    EXPECT_EQ(db().value("SELECT count(*) FROM perf_tab"), "0") << "nothing visible before COMMIT";
    EXPECT_EQ(files().size(), 1u) << "the passed file waits for the end of the transaction";
    ASSERT_EQ(zefdb_finish(zdb, conn, 0), 0);
    ASSERT_EQ(pdo_restore_pass(comm.pdo), 1);
    /* the table's next row joins the kept file */
    ASSERT_EQ(write("perf_tab", {{"id", "2"}, {"name", "b"}, {"tstamp", "0"}, {"cnt", "1"}}), 1);
    EXPECT_EQ(files().size(), 1u);

    /* two calls of the procedure in one transaction: its staging tables do not collide */
    ASSERT_EQ(zefdb_begin(zdb, conn), 0);
    EXPECT_EQ(pdo_load_pass_files(&handle), PDO_PASS_LOADED) << logged();
    ASSERT_EQ(write("perf_tab", {{"id", "1"}, {"name", "a"}, {"tstamp", "0"}, {"cnt", "2"}}), 1);
    EXPECT_EQ(pdo_load_pass_files(&handle), PDO_PASS_LOADED) << logged();
    ASSERT_EQ(zefdb_finish(zdb, conn, 1), 0);
    pdo_end_pass(comm.pdo);
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(db().rows("SELECT id, cnt FROM perf_tab ORDER BY id"),
              (std::vector<std::string>{"1|7", "2|1"}));
}

/* A starting loader removes only the data files of dead loaders of its own datasource. */
TEST_F(PdoPass, OnlyTheDeadOwnersFilesOfTheDatasourceAreRemoved)
{
    ASSERT_TRUE(init()) << logged();
    const std::string dir = db().ext_dat_dir();
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    ASSERT_GT(child, 0);
    waitpid(child, nullptr, 0);
    std::string dead = "PDO_d1p" + std::to_string(child) + "s1r";
    struct named {
        std::string name;
        bool stays;
    } const cases[] = {
        {dead + "abc123", false},
        {pdo_owner_prefix(1) + "abc123", true},                  /* this live process */
        {"PDO_d2p" + std::to_string(child) + "s1rabc123", true}, /* another datasource */
        {"PDO_abc123", true},                                    /* no owner in the name */
        {"PDO_d1p1s999999999999rabc123", false}, /* pid 1 lives, but started at another time */
    };
    for (const auto &c : cases)
        ASSERT_TRUE(std::ofstream(dir + "/" + c.name).good());
    EXPECT_EQ(pdo_remove_dead_files(dir, 1), 2) << logged();
    EXPECT_NE(logged().find("PDO_DEAD_FILE_REMOVED"), std::string::npos);
    for (const auto &c : cases) {
        struct stat st;
        EXPECT_EQ(stat((dir + "/" + c.name).c_str(), &st) == 0, c.stays) << c.name;
    }
}

} // namespace
