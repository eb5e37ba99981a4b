/*
 * The dialect adapter's rules, each with the statement that needs it, and the
 * texts that must pass unchanged (literals, quoted names, comments, near
 * misses).
 */
#include <gtest/gtest.h>

#include "zefdb_dialect.h"

namespace {

// Checks the text rules of the dialect adapter by passing strings to its functions and comparing
// what comes back, so no test here opens a database. Statement rewriting runs from a table of
// input and expected output, and the query check from a smaller table of its own. Call blocks take
// two steps: zefdb_parse_call_block fills a zefdb_call_block, and zefdb_call_text turns that block
// plus one output flag per parameter into a CALL statement. The block must therefore parse before
// its text can be asked for, and a refused block must come with a reason.
struct AdaptCase {
    // Shown only when the comparison fails, so it should name the rule well enough to find the
    // row.
    const char *why;
    const char *in;
    // The whole expected statement. Blanks and letter case count too, and for text that must pass
    // unchanged it equals the input.
    const char *out;
};

// Most rules stand beside their near misses, so a change to one rule should keep both. Division is
// an example: PostgreSQL divides two integers to an integer, so 7200/86400 would be 0, while
// 7200.0/86400 is about 0.083 of a day, or two hours. Only the first number gains ".0", and only
// when both sides are whole-number literals: 3/2.0 and 60/seconds stay. In the MERGE rows a source
// column is replaced only if it is a literal, so s.instance_id, computed by f(1, 'x'), stays a
// reference.
const AdaptCase kAdaptCases[] = {
    {"database time", "Select to_char(SYSDATE,'YYYY-MM-DD HH24:Mi:SS') from DUAL",
     "Select to_char(ox_compat.sysdate(),'YYYY-MM-DD HH24:Mi:SS') from DUAL"},
    {"reload purge: sysdate and exact division",
     "delete from lc_reread where datasource_id = 3 and last_read < (sysdate - (7200/86400))",
     "delete from lc_reread where datasource_id = 3 and last_read < (ox_compat.sysdate() - "
     "(7200.0/86400))"},
    {"division with blanks", "select 1 / 3 from dual", "select 1.0 / 3 from dual"},
    {"NC sequence", "insert into cell (nc_id, name) values (cell_seq.nextval, 'a')",
     "insert into cell (nc_id, name) values (nextval('cell_seq'), 'a')"},
    {"sequence, upper case with blanks", "SELECT CELL_SEQ . NEXTVAL FROM DUAL",
     "SELECT nextval('CELL_SEQ') FROM DUAL"},
    {"row assignment from DUAL becomes column assignments",
     "UPDATE nc_cell SET (SITE_NAME,CNT,ENDSTAMP) = (SELECT 'a,(b)','5',to_date('2038-01-19 03:14:07','YYYY-MM-DD HH24:Mi:SS') FROM DUAL) WHERE nc_id = 7",
     "UPDATE nc_cell SET SITE_NAME = 'a,(b)', CNT = '5', ENDSTAMP = to_date('2038-01-19 03:14:07','YYYY-MM-DD HH24:Mi:SS') WHERE nc_id = 7"},
    {"row assignment of one column", "update t set ( c ) = ( select 'it''s' from dual ) where x = 1",
     "update t set c = 'it''s' where x = 1"},
    {"row assignment from a table left alone", "update t set (a, b) = (select x, y from u where u.id = t.id)",
     "update t set (a, b) = (select x, y from u where u.id = t.id)"},
    {"literals are untouched", "select 'sysdate 7200/86400 x_seq.nextval' from dual",
     "select 'sysdate 7200/86400 x_seq.nextval' from dual"},
    {"doubled quote inside a literal", "select 'it''s sysdate' , sysdate from dual",
     "select 'it''s sysdate' , ox_compat.sysdate() from dual"},
    {"quoted identifier", "select \"SYSDATE\" from t", "select \"SYSDATE\" from t"},
    {"line comment", "select 1 -- sysdate 1/2\n from dual", "select 1 -- sysdate 1/2\n from dual"},
    {"block comment after a number", "select 10 /* 1/2 */ from dual",
     "select 10 /* 1/2 */ from dual"},
    {"qualified column named sysdate", "select t.sysdate from t", "select t.sysdate from t"},
    {"function named sysdate", "select sysdate() from dual", "select sysdate() from dual"},
    {"word containing sysdate", "select my_sysdate, sysdate_x from t",
     "select my_sysdate, sysdate_x from t"},
    {"decimal divided", "select 1.5/2, 3/2.0, 2e3/4 from dual",
     "select 1.5/2, 3/2.0, 2e3/4 from dual"},
    {"column divided", "select seconds/60, 60/seconds from t",
     "select seconds/60, 60/seconds from t"},
    {"digits inside a word", "select col1/2 from t", "select col1/2 from t"},
    {"sequence without nextval", "select x_seq.currval, x_seq from t",
     "select x_seq.currval, x_seq from t"},
    {"qualified sequence left alone", "select own.x_seq.nextval from dual",
     "select own.x_seq.nextval from dual"},
    {"unterminated literal kept", "select 'abc", "select 'abc"},
    {"escape string: a backslash-quote does not end it", "select E'it\\'s sysdate 1/2' , sysdate from dual",
     "select E'it\\'s sysdate 1/2' , ox_compat.sysdate() from dual"},
    {"escape string ending in an escaped backslash", "select e'a\\\\' , 1/2 from dual",
     "select e'a\\\\' , 1.0/2 from dual"},
    {"typed literal after a word ending in e keeps standard strings",
     "select date'1\\' , sysdate from dual", "select date'1\\' , ox_compat.sysdate() from dual"},
    {"dollar quote", "select $$ sysdate 1/2 x_seq.nextval $$ , 1/2 from dual",
     "select $$ sysdate 1/2 x_seq.nextval $$ , 1.0/2 from dual"},
    {"tagged dollar quote holding $$", "select $q$ it's $$ sysdate $q$ , sysdate from dual",
     "select $q$ it's $$ sysdate $q$ , ox_compat.sysdate() from dual"},
    {"parameter is not a dollar quote", "select $1 , sysdate , $2 from dual",
     "select $1 , ox_compat.sysdate() , $2 from dual"},
    {"ALTER SESSION does nothing", "ALTER SESSION SET NLS_DATE_FORMAT = 'DD-MON-YY'",
     "SELECT 1 WHERE false"},
    {"alter session, any case and blanks", "  alter\n  Session set time_zone = 'UTC'",
     "SELECT 1 WHERE false"},
    {"ALTER of something else is kept", "alter sessions_tab add x int",
     "alter sessions_tab add x int"},
    {"MERGE from DUAL: each literal column read in place, the computed one kept",
     "MERGE INTO eicell d USING (SELECT 'it''s, (a)' NAME, '42' CNT, 'k1' cell_name, f(1, 'x') instance_id "
     "FROM DUAL) s ON (d.instance_id = s.instance_id) WHEN MATCHED THEN UPDATE SET NAME = s.NAME, "
     "CNT = s.cnt, cell_name = s.cell_name, update_count = d.update_count + 1 WHEN NOT MATCHED THEN "
     "INSERT (NAME, CNT, cell_name, instance_id, update_count) VALUES (s.NAME, S.CNT, s.cell_name, "
     "s.instance_id, 0)",
     "MERGE INTO eicell d USING (SELECT 'it''s, (a)' NAME, '42' CNT, 'k1' cell_name, f(1, 'x') instance_id "
     "FROM DUAL) s ON (d.instance_id = s.instance_id) WHEN MATCHED THEN UPDATE SET NAME = 'it''s, (a)', "
     "CNT = '42', cell_name = 'k1', update_count = d.update_count + 1 WHEN NOT MATCHED THEN "
     "INSERT (NAME, CNT, cell_name, instance_id, update_count) VALUES ('it''s, (a)', '42', 'k1', "
     "s.instance_id, 0)"},
    {"MERGE from a table left alone",
     "merge into t d using (select a, b from u) s on (d.a = s.a) when matched then update set b = s.b",
     "merge into t d using (select a, b from u) s on (d.a = s.a) when matched then update set b = s.b"},
    {"MERGE: a literal naming the source is untouched, a longer name too",
     "merge into t d using (select '1' a from dual) s on (d.a = s.a) when matched then update set "
     "b = 's.a', c = s.ab, e = xs.a",
     "merge into t d using (select '1' a from dual) s on (d.a = '1') when matched then update set "
     "b = 's.a', c = s.ab, e = xs.a"},
};

TEST(ZefdbDialect, AdaptsEachRuleAndNothingElse)
{
    // A mismatch does not end the loop, so one run reports every row that a changed rule breaks.
    for (const AdaptCase &c : kAdaptCases)
        EXPECT_EQ(zefdb_adapt_sql(c.in), c.out) << c.why;
}

// The test is on the text alone, ignoring letter case. A leading blank, a WITH or an opening
// parenthesis gives false even though the statement would return rows. "SELECT" is just long
// enough to match; "selec" and the empty string are too short and must give false.
TEST(ZefdbDialect, QueryIsFirstSixCharactersSelect)
{
    struct {
        const char *sql;
        bool query;
    } cases[] = {{"select 1", true}, {"SeLeCt 1", true}, {"SELECT", true},
                 {" select 1", false}, {"with a as (select 1) select * from a", false},
                 {"(select 1)", false}, {"selec", false}, {"", false}};
    for (const auto &c : cases)
        EXPECT_EQ(zefdb_is_query(c.sql), c.query) << c.sql;
}

TEST(ZefdbDialect, ParsesCallBlocks)
{
    zefdb_call_block b;
    std::string why;
    // The blanks around the dot must vanish from the procedure name. A second name joined by a
    // colon is the indicator of the placeholder before it, not a parameter of its own, so these 14
    // names make 9 parameters. A failed parse ends the test, since the checks below read the
    // block.
    ASSERT_TRUE(zefdb_parse_call_block(
        "begin QOB_LOAD . Load_File ( :file_name , :table_name , :field_action , :vendor_id , "
        ":return_code:return_code_ind , :return_message:return_message_ind , "
        ":exttab_log_file_name:exttab_log_file_name_ind , :discard_file_name:discard_file_name_ind "
        ", :bad_file_name:bad_file_name_ind ) ; END ;",
        &b, &why))
        << why;
    EXPECT_EQ(b.procedure, "QOB_LOAD.Load_File");
    // Must stop the test on a wrong count, because the lines below index into the vector.
    ASSERT_EQ(b.params.size(), 9u);
    EXPECT_EQ(b.params[0].name, "file_name");
    // Parameters 3 and 4 are the border between the plain placeholders and those with an
    // indicator.
    EXPECT_FALSE(b.params[3].has_indicator);
    EXPECT_EQ(b.params[4].name, "return_code");
    EXPECT_TRUE(b.params[4].has_indicator);
    // Flags go by position, one for each parameter, and true marks an output. An output is written
    // as NULL and takes no number, so the four inputs become $1 to $4 and the five outputs hold
    // their places in the argument list.
    std::vector<bool> out = {false, false, false, false, true, true, true, true, true};
    EXPECT_EQ(zefdb_call_text(b, out),
              "CALL QOB_LOAD.Load_File($1, $2, $3, $4, NULL, NULL, NULL, NULL, NULL)");

    // Parses into the block that still holds the nine parameters above. The new result must
    // replace them, or the text would not come out as CALL proc($1). This form also has no blanks
    // between its tokens and a lower-case end.
    ASSERT_TRUE(zefdb_parse_call_block("BEGIN proc(:a);end;", &b, &why)) << why;
    EXPECT_EQ(b.procedure, "proc");
    EXPECT_EQ(zefdb_call_text(b, {false}), "CALL proc($1)");
}

// Each text but the first, which is no block at all, departs from the accepted form in one place:
// a missing closing parenthesis, a missing semicolon before END, a colon with no indicator name,
// or no procedure. The one with a second statement starts with a complete, valid block, so the
// parser has to read on to the end of the text before accepting it.
TEST(ZefdbDialect, RefusesOtherBlocks)
{
    const char *bad[] = {
        "select 1 from dual",
        "begin QOB_LOAD . Load_File ( 'x' ) ; END ;",               /* a literal, not a placeholder */
        "begin QOB_LOAD . Load_File ( :a ) ; END ; drop table t ;", /* text after END */
        "begin x ( :a ; END ;",
        "begin x ( :a ) END ;",
        "begin x ( :a:) ; END ;",
        "begin ; END ;",
    };
    for (const char *text : bad) {
        // A new block and reason for each text, so that a message left by an earlier refusal
        // cannot satisfy the check for a reason.
        zefdb_call_block b;
        std::string why;
        EXPECT_FALSE(zefdb_parse_call_block(text, &b, &why)) << text;
        EXPECT_FALSE(why.empty()) << text;
    }
}

} // namespace
