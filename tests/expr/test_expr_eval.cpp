/* Running expressions: operators, coercions between integer, number and
 * text, every built-in function, the resolver contract, dates and times in
 * zones with daylight saving, and LOOKUP through the NC lookup seam. */
#include "expr_test_support.h"

#include "expr_engine.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

namespace {

// A row with a code other than 0 has no result text, so result is nullptr there and must not be
// compared.
struct eval_case {
    const char *text;
    // A null second member means a variable that is known but has no text, which evaluates as the
    // empty text: "v + 1" gives 1. A variable missing from the list is a different case and gives
    // EXPR_ERR_UNDEFINED.
    std::vector<std::pair<const char *, const char *>> vars;
    int code;
    const char *result;  /* when code is 0 */
};

// Must stay above eval_cases: objects of one source file are initialised in order of definition,
// and the rows copy these vectors.
const std::vector<std::pair<const char *, const char *>> no_vars;
const std::vector<std::pair<const char *, const char *>> s_abc = {{"s", "abc"}};

// A literal that goes through no arithmetic keeps its spelling (1.50), while a computed value is
// formatted anew (1.500000). Equality sees operands in their text form, so 1 / 3, which becomes
// 0.333333, equals 0.333333. An operand is resolved only when something uses it: LEN(x, s)
// succeeds although x is unknown. SUBSTR takes the count before the zero-based offset, and a
// negative count means the rest: SUBSTR(s, -1, 1) of abc is bc.
const eval_case eval_cases[] = {
    /* arithmetic and how numbers become text */
    {"7 / 2", no_vars, 0, "3.500000"},
    {"6 / 2", no_vars, 0, "3"},
    {"1 / 3", no_vars, 0, "0.333333"},
    {"2 / 3", no_vars, 0, "0.666667"},
    {"1 / 128", no_vars, 0, "0.007812"},  /* an exact tie rounds to even, as printf */
    {"1 / 0", no_vars, EXPR_ERR_DIV_BY_ZERO, nullptr},
    {"1 / (0 * -1)", no_vars, EXPR_ERR_DIV_BY_ZERO, nullptr},
    {"2 - 3 - 4", no_vars, 0, "-5"},
    {"8 / 4 / 2", no_vars, 0, "1"},
    {"2 + 3 * 4", no_vars, 0, "14"},
    {"(2 + 3) * 4", no_vars, 0, "20"},
    {"-2.5", no_vars, 0, "-2.500000"},
    {"-x", {{"x", "7"}}, 0, "-7"},
    {"+x", {{"x", " 07"}}, 0, " 07"},
    {"-x * 2", {{"x", "3"}}, 0, "-6"},
    {"1.50", no_vars, 0, "1.50"},
    {"007", no_vars, 0, "007"},
    {"1.50 + 0", no_vars, 0, "1.500000"},
    {"0.1 + 0.2", no_vars, 0, "0.300000"},
    {"4294967296 * 2", no_vars, 0, "8589934592"},
    {"1e20 * 10", no_vars, 0, "1000000000000000000000"},
    {"EXP(1000)", no_vars, 0, "inf"},
    {"2 > 1", no_vars, 0, "1"},
    {"2 >= 2", no_vars, 0, "1"},
    {"2 <= 1", no_vars, 0, "0"},
    {"1 < 2", no_vars, 0, "1"},
    {"\"10\" > \"9\"", no_vars, 0, "1"},
    /* texts read as numbers: decimal syntax only, leading blanks and sign */
    {"\"5\" + 1", no_vars, 0, "6"},
    {"\"\" + 1", no_vars, 0, "1"},
    {"\" \t5\" + 1", no_vars, 0, "6"},
    {"\"-.5\" * 2", no_vars, 0, "-1"},
    {"\"1e3\" + 1", no_vars, 0, "1001"},
    {"\"+2.\" + 1", no_vars, 0, "3"},
    {"\"abc\" + 1", no_vars, EXPR_ERR_NOT_NUMBER, nullptr},
    {"\"5 \" + 1", no_vars, EXPR_ERR_NOT_NUMBER, nullptr},
    {"\"0x10\" + 1", no_vars, EXPR_ERR_NOT_NUMBER, nullptr},
    {"\"inf\" + 1", no_vars, EXPR_ERR_NOT_NUMBER, nullptr},
    {"\"nan\" * 1", no_vars, EXPR_ERR_NOT_NUMBER, nullptr},
    {"\"1e\" + 1", no_vars, EXPR_ERR_NOT_NUMBER, nullptr},
    {"\" \" + 1", no_vars, EXPR_ERR_NOT_NUMBER, nullptr},
    {"x + 1", {{"x", "1,5"}}, EXPR_ERR_NOT_NUMBER, nullptr},  /* C locale: no decimal comma */
    /* equality compares numbers when both texts are numbers, else bytes */
    {"x = 12.0", {{"x", "12"}}, 0, "1"},
    {"x = \"012\"", {{"x", "12"}}, 0, "1"},
    {"x != 12", {{"x", "12"}}, 0, "0"},
    {"\"a\" = \"b\"", no_vars, 0, "0"},
    {"\"a\" != \"b\"", no_vars, 0, "1"},
    {"\"1\" = \"1.0\"", no_vars, 0, "1"},
    {"\"abc\" = \"ABC\"", no_vars, 0, "0"},
    {"\"abc\" = \"abc\"", no_vars, 0, "1"},
    {"\"\" = 0", no_vars, 0, "1"},
    {"1 / 3 = 0.333333", no_vars, 0, "1"},
    {"0.1 + 0.2 = 0.3", no_vars, 0, "1"},
    {"\"5 \" = 5", no_vars, 0, "0"},
    /* concatenation */
    {"\"a\" & 1 & 2.50", no_vars, 0, "a12.50"},
    {"1 / 4 & \"\"", no_vars, 0, "0.250000"},
    {"s & \"-\" & s", s_abc, 0, "abc-abc"},
    {"\"ab\"\"c\"", no_vars, 0, "ab\"\"c"},
    /* conditions: true when nonzero as an integer, no short cut */
    {"NOT x", {{"x", "0"}}, 0, "1"},
    {"NOT 0.5", no_vars, 0, "1"},
    {"NOT \"a\"", no_vars, EXPR_ERR_NOT_NUMBER, nullptr},
    {"2 AND 3", no_vars, 0, "1"},
    {"2 AND 0", no_vars, 0, "0"},
    {"0 OR 0.9", no_vars, 0, "0"},
    {"0 OR 2", no_vars, 0, "1"},
    {"0 AND 10 / x", {{"x", "0"}}, EXPR_ERR_DIV_BY_ZERO, nullptr},
    {"IF x = 0 THEN 0 ELSE 10 / x", {{"x", "0"}}, 0, "0"},
    {"IF x = 0 THEN 0 ELSE 10 / x", {{"x", "4"}}, 0, "2.500000"},
    {"IF 0.5 THEN 1 ELSE 2", no_vars, 0, "2"},
    {"IF \"yes\" THEN 1 ELSE 2", no_vars, EXPR_ERR_NOT_NUMBER, nullptr},
    {"IF \"\" THEN 1 ELSE 2", no_vars, 0, "2"},
    /* precedence at run time: AND/OR bind tighter than comparisons */
    {"1 > 2 OR 3", no_vars, 0, "0"},          /* 1 > (2 OR 3) */
    {"(1 > 2) OR (3 > 2)", no_vars, 0, "1"},
    {"2 > 1 AND 0", no_vars, 0, "1"},         /* 2 > (1 AND 0) */
    {"NOT 1 + 1", no_vars, 0, "0"},
    {"NOT 0 = 1", no_vars, 0, "1"},
    {"a + NOT b", {{"a", "1"}, {"b", "0"}}, EXPR_ERR_SYNTAX, nullptr},
    /* "x op NOT y" fails wherever it stands, whatever lies below the operator */
    {"1 = 2 + NOT 3", no_vars, EXPR_ERR_SYNTAX, nullptr},
    {"0 = 2 - NOT 3", no_vars, EXPR_ERR_SYNTAX, nullptr},
    {"\"a\" = \"a\" & NOT 0", no_vars, EXPR_ERR_SYNTAX, nullptr},
    {"1 + 2 * NOT 0", no_vars, EXPR_ERR_SYNTAX, nullptr},
    {"1 OR 4 / NOT 0", no_vars, EXPR_ERR_SYNTAX, nullptr},
    {"POW(2, 3 + NOT 0)", no_vars, EXPR_ERR_SYNTAX, nullptr},
    {"SUBSTR(s, 1, 1 + NOT 0)", s_abc, EXPR_ERR_SYNTAX, nullptr},
    {"(x := 5) + (1 * NOT 0)", no_vars, EXPR_ERR_SYNTAX, nullptr},
    {"IF 1 THEN 2 + NOT 0 ELSE 3", no_vars, EXPR_ERR_SYNTAX, nullptr},
    {"1 + (NOT 0)", no_vars, 0, "2"},
    {"1 = NOT 0", no_vars, 0, "1"},
    {"a AND NOT b", {{"a", "1"}, {"b", "0"}}, 0, "1"},
    /* IF nesting */
    {"IF x THEN IF y THEN 1 ELSE 2 ELSE 3", {{"x", "1"}, {"y", "0"}}, 0, "2"},
    {"IF x THEN IF y THEN 1 ELSE 2 ELSE 3", {{"x", "0"}, {"y", "1"}}, 0, "3"},
    {"IF x THEN IF y THEN 1 ELSE 2 ELSE 3", {{"x", "1"}, {"y", "1"}}, 0, "1"},
    {"IF x THEN 1 ELSE IF y THEN 2 ELSE 3", {{"x", "0"}, {"y", "1"}}, 0, "2"},
    {"IF x THEN 1 ELSE IF y THEN 2 ELSE 3", {{"x", "0"}, {"y", "0"}}, 0, "3"},
    {"1 + (IF x THEN 2 ELSE 3)", {{"x", "0"}}, 0, "4"},
    {"IF x THEN \"yes\" ELSE \"no\" & \"!\"", {{"x", "0"}}, 0, "no!"},
    {"IF x THEN \"yes\" ELSE \"no\" & \"!\"", {{"x", "1"}}, 0, "yes"},
    {"LEN(IF x THEN s ELSE \"z\")", {{"x", "1"}, {"s", "abcd"}}, 0, "4"},
    {"IF (IF x THEN 0 ELSE 1) THEN \"a\" ELSE \"b\"", {{"x", "1"}}, 0, "b"},
    /* assignment */
    {"x := 3", no_vars, 0, "3"},
    {"(x := 3) + x", no_vars, 0, "6"},
    {"(x := 2 * 2) & x", {{"x", "9"}}, 0, "44"},
    {"+x := 3", {{"x", "1"}}, EXPR_ERR_ASSIGN, nullptr},
    /* variables */
    {"y", no_vars, EXPR_ERR_UNDEFINED, nullptr},
    {"v & \"x\"", {{"v", nullptr}}, 0, "x"},
    {"v + 1", {{"v", nullptr}}, 0, "1"},
    {"LEN(v)", {{"v", nullptr}}, 0, "0"},
    {"@NC_ID * 2", {{"@NC_ID", "21"}}, 0, "42"},
    /* numeric functions */
    {"EXP(0)", no_vars, 0, "1"},
    {"LN(1)", no_vars, 0, "0"},
    {"LN(0)", no_vars, EXPR_ERR_LOG_ARG, nullptr},
    {"LN(-1)", no_vars, EXPR_ERR_LOG_ARG, nullptr},
    {"ABS(-2.5)", no_vars, 0, "2.500000"},
    {"SIGN(-3)", no_vars, 0, "-1"},
    {"SIGN(0)", no_vars, 0, "0"},
    {"SIGN(0.1)", no_vars, 0, "1"},
    {"POW(-8, 0.5)", no_vars, EXPR_ERR_POW_ARG, nullptr},
    {"POW(-2, 3)", no_vars, 0, "-8"},
    {"POW(2, 0.5)", no_vars, 0, "1.414214"},
    {"POW(2, 10)", no_vars, 0, "1024"},
    {"ROUND(2.5, 0)", no_vars, 0, "2"},
    {"ROUND(3.5, 0)", no_vars, 0, "4"},
    {"ROUND(-1.25, 1)", no_vars, 0, "-1.200000"},
    {"ROUND(0.125, 2)", no_vars, 0, "0.120000"},
    {"ROUND(2.675, 2)", no_vars, 0, "2.680000"},  /* the product rounds to 267.5 */
    {"ROUND(1.005, 2)", no_vars, 0, "1"},  /* 100.49999999999999: integral again */
    {"ROUND(123.4567, 9)", no_vars, 0, "123.456700"},
    /* x * scale not finite: x as it is, for every count of digits */
    {"ROUND(x, 9) = x", {{"x", "1e300"}}, 0, "1"},
    {"ROUND(1.7e308, 1) = 1.7e308", no_vars, 0, "1"},
    {"TRUNCATE(-1.7e308, 3) = -1.7e308", no_vars, 0, "1"},
    {"TRUNCATE(x, 1) = x", {{"x", "1.7976931348623157e308"}}, 0, "1"},
    {"ROUND(1, -1)", no_vars, EXPR_ERR_ROUND_ARG, nullptr},
    {"TRUNCATE(-1.99, 0)", no_vars, 0, "-1"},
    {"TRUNCATE(1.99, 1)", no_vars, 0, "1.900000"},
    {"TRUNCATE(0, 3)", no_vars, 0, "0"},
    {"TRUNCATE(1, -1)", no_vars, EXPR_ERR_ROUND_ARG, nullptr},
    /* more than 9 digits: a floating scale; x as it is where x * scale is not exact */
    {"ROUND(1.5, 12)", no_vars, 0, "1.500000"},
    {"ROUND(0.1, 15) = 0.1", no_vars, 0, "1"},
    {"ROUND(0.5, 400)", no_vars, 0, "0.500000"},
    {"ROUND(1e300, 20) = 1e300", no_vars, 0, "1"},
    {"TRUNCATE(2.5, 10)", no_vars, 0, "2.500000"},
    {"TRUNCATE(-0.75, 2147483647)", no_vars, 0, "-0.750000"},
    /* text functions */
    {"LEN(s)", s_abc, 0, "3"},
    {"LEN(\"\")", no_vars, 0, "0"},
    {"LEN(x, s)", {{"s", "abc"}}, 0, "3"},  /* surplus leading arguments are ignored */
    {"LEN(1, 2, 3, s)", s_abc, 0, "3"},
    {"LEFTSTR(s, 5)", s_abc, 0, "abc"},
    {"LEFTSTR(s, 3)", s_abc, 0, "abc"},
    {"LEFTSTR(s, 2)", s_abc, 0, "ab"},
    {"LEFTSTR(s, 0)", s_abc, 0, ""},
    {"LEFTSTR(s, -1)", s_abc, 0, "abc"},
    {"RIGHTSTR(s, 2)", s_abc, 0, "bc"},
    {"RIGHTSTR(s, 0)", s_abc, 0, ""},
    {"RIGHTSTR(s, 9)", s_abc, 0, "abc"},
    {"SUBSTR(s, 2, 1)", s_abc, 0, "bc"},
    {"SUBSTR(s, 2, 5)", s_abc, 0, ""},
    {"SUBSTR(s, -1, 1)", s_abc, 0, "bc"},
    {"SUBSTR(s, 1, 3)", s_abc, 0, ""},
    {"SUBSTR(s, 9, 0)", s_abc, 0, "abc"},
    {"SUBSTR(s, 0, 1)", s_abc, 0, ""},
    {"SUBSTR(s, 1, -1)", s_abc, 0, ""},
    {"STRSTR(s, \"bc\")", s_abc, 0, "2"},
    {"STRSTR(s, \"x\")", s_abc, 0, "0"},
    {"STRSTR(s, \"\")", s_abc, 0, "1"},
    {"UPPER(\"aBc1_\")", no_vars, 0, "ABC1_"},
    {"LOWER(\"AbC\")", no_vars, 0, "abc"},
    {"UPPER(\"\")", no_vars, 0, ""},
    {"DATE(0, f)", {{"f", "%Y-%m-%d"}}, 0, "1970-01-01"},
    {"DATE(86399, \"%H:%M:%S\")", no_vars, 0, "23:59:59"},
    {"DATE(0, \"\")", no_vars, 0, ""},
    /* integer conversions saturate */
    {"LEFTSTR(s, 1e10)", s_abc, 0, "abc"},
    {"LEFTSTR(s, -1e10)", s_abc, 0, "abc"},
    {"SUBSTR(s, 1e10, 1)", s_abc, 0, "bc"},
    {"NOT 1e10", no_vars, 0, "0"},
    {"NOT (EXP(1000) - EXP(1000))", no_vars, 0, "0"},  /* NaN gives the minimum, nonzero */
    {"DATE(1e12, \"%Y\")", no_vars, 0, "2038"},
    {"DATE(-1e12, \"%Y\")", no_vars, 0, "1901"},
    {"LEFTSTR(s, \"x\")", s_abc, EXPR_ERR_NOT_NUMBER, nullptr},
    /* argument counts: too few or more than four refused; never a stray code */
    {"LEN()", no_vars, EXPR_ERR_SYNTAX, nullptr},
    {"POW(2)", no_vars, EXPR_ERR_SYNTAX, nullptr},
    {"SUBSTR(s, 1)", s_abc, EXPR_ERR_SYNTAX, nullptr},
    {"LOOKUP(\"t\", \"c\", 1)", no_vars, EXPR_ERR_SYNTAX, nullptr},
    {"LEN(1, 2, 3, 4, s)", s_abc, EXPR_ERR_SYNTAX, nullptr},
    {"ABS(1, 2, 3, 4, 5, 6, 7, 8)", no_vars, EXPR_ERR_SYNTAX, nullptr},
    {"LEN(a + NOT b)", {{"a", "1"}, {"b", "0"}}, EXPR_ERR_SYNTAX, nullptr},
    {"POW(2 + NOT 1, 3)", no_vars, EXPR_ERR_SYNTAX, nullptr},
    {"ABS(LEN(1, 2, 3, 4, 5))", no_vars, EXPR_ERR_SYNTAX, nullptr},
};

/* The text and, when it has any, its variables: a text tried with other
 * values is a case of its own. */
void PrintTo(const eval_case &c, std::ostream *os)
{
    // The expression comes first, so that rows sharing one text are told apart by the values that
    // follow, as in "-x with x=7".
    print_expression(c.text, os);
    // Starts as the link to the list and turns into a comma after the first variable, so a row
    // without variables prints nothing extra.
    const char *sep = " with ";
    // A null value is replaced by a marker, since streaming a null char pointer is undefined. The
    // marker also keeps it apart from an empty text.
    for (const auto &v : c.vars) {
        *os << sep << v.first << '=' << (v.second ? v.second : "(no text)");
        sep = ", ";
    }
}

// The parameter type must have its PrintTo declared above, so that GoogleTest shows the expression
// of a failing row.
class EvalTable : public ExprTest, public ::testing::WithParamInterface<eval_case> {};

TEST_P(EvalTable, YieldsItsTextOrCode)
{
    const eval_case &c = GetParam();
    // Built anew for each row, so no value or count of requests passes from one row to the next.
    test_vars vars;
    for (auto &v : c.vars)
        vars.values[v.first] = v.second;
    eval_outcome out = run_expr(ws, c.text, vars);
    // ASSERT, because comparing the text makes no sense once the code differs; the message shows
    // the text that came out instead.
    ASSERT_EQ(out.code, c.code) << c.text << " gave " << out.text;
    if (c.code == 0)
        EXPECT_EQ(out.text, c.result) << c.text;
    else
        EXPECT_EQ(out.text, "") << c.text;
    /* A second run of the cached program gives the same. */
    eval_outcome again = run_expr(ws, c.text, vars);
    // Guards the cached program against being changed by a run. If an assignment or a conversion
    // were written back into its items, "(x := 2 * 2) & x" could pass once and differ the second
    // time.
    EXPECT_EQ(again.code, out.code) << c.text;
    EXPECT_EQ(again.text, out.text) << c.text;
}

// The table is expanded into one test per row, so a failing row does not stop the others.
INSTANTIATE_TEST_SUITE_P(Cases, EvalTable, ::testing::ValuesIn(eval_cases));

TEST_F(ExprTest, ResolverAskedOncePerNameAndRunNeverForAssignedOnly)
{
    // The values are texts, as the resolver delivers them; the arithmetic below converts them.
    test_vars vars{{"x", "3"}, {"y", "1"}};
    // 3 + 3 * 3 is 12. The name stands three times in the text but may reach the resolver only
    // once.
    EXPECT_EQ(run_expr(ws, "x + x * x", vars).text, "12");
    EXPECT_EQ(vars.asked["x"], 1);
    EXPECT_EQ(run_expr(ws, "x + x * x", vars).text, "12");
    // The count is now 2 in total, one per run: the program is cached, the values of its variables
    // are not.
    EXPECT_EQ(vars.asked["x"], 2);

    /* Assigned values last one evaluation; the next one asks again. */
    vars.asked.clear();
    // y is assigned before it is read, so the run gives 5 + 5 and never needs the resolver's value
    // 1.
    EXPECT_EQ(run_expr(ws, "(y := 5) + y", vars).text, "10");
    // Uses count because operator[] would insert an entry for y and so change what is being
    // checked.
    EXPECT_EQ(vars.asked.count("y"), 0u);
    // Back to the resolver's value: the 5 assigned in the previous run must not survive in the
    // workspace.
    EXPECT_EQ(run_expr(ws, "y", vars).text, "1");
    EXPECT_EQ(vars.asked["y"], 1);

    /* An unknown variable stops the run at its first use. */
    vars.asked.clear();
    // The condition is 0, so the jump passes over the THEN branch, and an unknown name there
    // neither fails the run nor is asked for.
    EXPECT_EQ(run_expr(ws, "IF 0 THEN nope ELSE x", vars).text, "3");
    EXPECT_EQ(vars.asked.count("nope"), 0u);
    EXPECT_EQ(run_expr(ws, "nope + x", vars).code, EXPR_ERR_UNDEFINED);
    // Asked once and then given up: the failure ends the run without a second request.
    EXPECT_EQ(vars.asked["nope"], 1);

    /* Names keep their case; no resolver means every variable is unknown. */
    EXPECT_EQ(run_expr(ws, "X", vars).code, EXPR_ERR_UNDEFINED);
    char *result = nullptr;
    // The context is null as well, which is harmless here because there is no resolver to receive
    // it.
    EXPECT_EQ(expr_eval(ws, nullptr, "x", nullptr, &result), EXPR_ERR_UNDEFINED);
    EXPECT_EQ(result, nullptr);
}

TEST_F(ExprTest, ResultLeftUnsetOnFailureAndNoWorkspace)
{
    // An array on the stack gives an address that no evaluation could return as a result, so any
    // write to result shows up.
    char sentinel[] = "untouched";
    char *result = sentinel;
    test_vars vars;
    // The two calls fail at different stages, the first while running and the second while
    // compiling. Neither may touch result.
    EXPECT_EQ(expr_eval(ws, &vars, "1 / 0", test_resolver, &result), EXPR_ERR_DIV_BY_ZERO);
    EXPECT_EQ(expr_eval(ws, &vars, "1 +", test_resolver, &result), EXPR_ERR_UNEXPECTED);
    // Compares the pointers, not the characters, which is how EXPECT_EQ treats two char pointers.
    EXPECT_EQ(result, sentinel);
    // Without a workspace even an expression that would evaluate is refused, and result again
    // keeps its value.
    EXPECT_EQ(expr_eval(nullptr, &vars, "1", test_resolver, &result), EXPR_ERR_NO_WORKSPACE);
    EXPECT_EQ(result, sentinel);
    expr_program *p = nullptr;
    EXPECT_EQ(expr_parse(nullptr, "1", &p), EXPR_ERR_NO_WORKSPACE);
    // A null workspace must be accepted here, so cleanup code can call this after a failed
    // expr_init.
    expr_tidy(nullptr);
    /* The workspace stays usable after failures. */
    EXPECT_EQ(run_expr(ws, "1 + 1", vars).text, "2");
}

TEST_F(ExprTest, JumpsLeadOnlyForward)
{
    /* A jump back would run pushes again, past the stack sized for the
     * program's pushes: a program altered that way is refused. */
    expr_program *p = nullptr;
    ASSERT_EQ(expr_parse(ws, "IF 1 THEN 1 ELSE 2", &p), 0);
    /* 1 T>5 JZ 1 T>6 J 2: the ELSE jump sent back behind the THEN branch,
     * which would then push forever. */
    rps_item &else_target = p->items.items[4];
    // Stops the test if the layout of compiled IFs ever changes, before the next line overwrites
    // an item that is no target.
    ASSERT_EQ(else_target.kind, RPS_TARGET);
    // Item 2 is the JZ, so the run would go on at item 3, push the 1 again and reach the same J
    // once more. This alters the program held in the cache, so the same text must not be evaluated
    // again in this workspace.
    else_target.int_value = 2;
    test_vars vars;
    char *result = nullptr;
    // Calls expr_evaluate with the altered program directly, and so skips the parsing step. The
    // run must end with an error instead of looping or writing past its stack.
    EXPECT_EQ(expr_evaluate(ws, &vars, p, test_resolver, &result), EXPR_ERR_SYNTAX);
    EXPECT_EQ(result, nullptr);
}

TEST_F(ExprTest, LongTextsHaveNoLimit)
{
    test_vars vars;
    // Long enough that a fixed buffer of a few thousand characters would show as a cut or damaged
    // result.
    std::string big(5000, 'q');
    vars.set("big", big);
    EXPECT_EQ(run_expr(ws, "big & big", vars).text, big + big);
    // The length is taken of an intermediate value, 5000 + 1 characters, so temporary texts are
    // covered as well as final results.
    EXPECT_EQ(run_expr(ws, "LEN(big & \"x\")", vars).text, "5001");
    std::string upper(5000, 'Q');
    EXPECT_EQ(run_expr(ws, "UPPER(big)", vars).text, upper);
    // Takes the last 2 of 5002 characters, which are right only if the end of the long text was
    // kept.
    EXPECT_EQ(run_expr(ws, "RIGHTSTR(big & \"xy\", 2)", vars).text, "xy");
    // Here the length lies in a literal of the expression itself and not in a variable. The digits
    // must come back as text, not as a reformatted number.
    std::string quoted = "\"" + std::string(400, '7') + "\"";
    EXPECT_EQ(run_expr(ws, quoted + " & \"\"", vars).text, std::string(400, '7'));
    /* 300 digits read as a number */
    std::string digits(300, '7');
    EXPECT_EQ(run_expr(ws, digits + " > 7.7e299 AND \"" + digits + "\" < 7.8e299", vars).text, "1");
    /* DATE keeps its cap of 255 characters: longer gives the empty text. */
    std::string years_63, years_64;
    // Each %Y becomes four characters, so 63 of them give 252, which is within 255.
    for (int i = 0; i < 63; i++)
        years_63 += "%Y";
    // One more %Y gives 256 characters, the smallest multiple of four beyond the cap.
    years_64 = years_63 + "%Y";
    vars.set("f63", years_63);
    vars.set("f64", years_64);
    std::string expected;
    for (int i = 0; i < 63; i++)
        expected += "1970";
    // Time 0 is in 1970, and since DATE works in UTC the year does not depend on the zone of the
    // machine.
    EXPECT_EQ(run_expr(ws, "DATE(0, f63)", vars).text, expected);
    // Beyond the cap the result is the empty text with no part of the date kept, not a text cut at
    // 255 characters.
    EXPECT_EQ(run_expr(ws, "DATE(0, f64)", vars).text, "");
}

TEST_F(ExprTest, NowIsTheCurrentTime)
{
    test_vars vars;
    // The clock is read before and after the evaluation, so a second that ticks over in between
    // cannot fail the test.
    time_t before = time(nullptr);
    eval_outcome out = run_expr(ws, "NOW()", vars);
    time_t after = time(nullptr);
    ASSERT_EQ(out.code, 0);
    // The seconds are a whole number and so arrive without decimals, which lets atoll read the
    // entire text.
    long long now = atoll(out.text.c_str());
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
    // Surplus arguments are accepted even by a function that needs none.
    EXPECT_EQ(run_expr(ws, "NOW(1, 2) > 0", vars).text, "1");
}

/* ---- dates and times: DATE in UTC, UTIME in local time ---------------------- */

class ExprTimeTest : public ExprTest {
protected:
    // An override replaces the base version, so it has to call ExprTest::SetUp itself to get the
    // workspace.
    void SetUp() override
    {
        ExprTest::SetUp();
        const char *tz = getenv("TZ");
        // Copied into a string because the pointer from getenv may no longer be valid once setenv
        // has changed the variable.
        saved = tz ? tz : "";
        had_tz = tz != nullptr;
    }
    // GoogleTest runs this even when the test body ended at a failed ASSERT, so a changed zone
    // does not leak into later tests.
    void TearDown() override
    {
        // Unset and empty are different states of TZ: unset means the system's default zone, so an
        // unset variable must be removed again and not set to "".
        if (had_tz)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        // Makes the C library take over the restored value; changing the environment alone does
        // not promise that for every time function.
        tzset();
        ExprTest::TearDown();
    }
    // Changes the zone of the whole process, not only of this workspace, so tests using it cannot
    // run beside others in threads of one process.
    void zone(const char *tz)
    {
        setenv("TZ", tz, 1);
        tzset();
    }
    std::string saved;
    // Keeps what the saved string cannot tell: whether TZ existed at all.
    bool had_tz = false;
};

TEST_F(ExprTimeTest, DatesInParis)
{
    // With the zone file missing, the C library may quietly fall back to UTC and the rows below
    // would fail by an hour or two without a visible cause.
    ASSERT_EQ(access("/usr/share/zoneinfo/Europe/Paris", R_OK), 0) << "tzdata missing";
    zone("Europe/Paris");
    // The formats are passed as variables, so the rows need no nested quotes for them.
    test_vars vars{{"f", "%Y-%m-%d"}, {"ft", "%Y-%m-%d %H:%M:%S"}};
    // The zone offset is subtracted: noon on 15 January is 11:00 UTC, noon on 1 July is 10:00 UTC,
    // as the round trip through DATE shows. On 31 March 2024 the clocks jump from 02:00 to 03:00,
    // so 01:30 and 03:30 are only 3600 seconds apart. A date before 1970 is refused, while one
    // past the 32-bit range is held at its maximum.
    struct {
        const char *text;
        int code;
        const char *result;
    } cases[] = {
        {"DATE(0, ft)", 0, "1970-01-01 00:00:00"},               /* UTC, not Paris */
        {"UTIME(\"1970-01-02\", f)", 0, "82800"},                /* 86400 - 1 h east of UTC */
        {"UTIME(\"2024-01-15 12:00:00\", ft)", 0, "1705316400"}, /* CET, UTC+1 */
        {"UTIME(\"2024-07-01 12:00:00\", ft)", 0, "1719828000"}, /* CEST, UTC+2 */
        {"DATE(UTIME(\"2024-07-01 12:00:00\", ft), ft)", 0, "2024-07-01 10:00:00"},
        {"UTIME(\"2024-03-31 03:30:00\", ft) - UTIME(\"2024-03-31 01:30:00\", ft)", 0, "3600"},
        {"UTIME(\"2024-03\", \"%Y-%m\")", 0, "1709161200"},      /* day 0: 29 February */
        {"UTIME(\"2100-01-01\", f)", 0, "2147483647"},           /* held in 32 bits */
        {"UTIME(\"1969-12-31\", f)", EXPR_ERR_STR2DATE, nullptr},
        {"UTIME(\"soon\", f)", EXPR_ERR_STR2DATE, nullptr},
        {"UTIME(\"2024-01-15\")", EXPR_ERR_SYNTAX, nullptr},
    };
    for (auto &c : cases) {
        eval_outcome out = run_expr(ws, c.text, vars);
        // EXPECT lets the remaining rows run. The rows share one workspace, so those after a
        // refused date also show that it stays usable.
        EXPECT_EQ(out.code, c.code) << c.text;
        // The failing rows have a null result, and comparing a string with a null char pointer is
        // undefined.
        if (c.code == 0) {
            EXPECT_EQ(out.text, c.result) << c.text;
        }
    }
}

/* Without a year UTIME counts seconds since today's midnight; daylight saving
 * (here in force all year) must not shift the count. */
TEST_F(ExprTimeTest, TimeOfDayIgnoresDaylightSaving)
{
    // In POSIX zone strings the sign is reversed: CET-1 is one hour east of UTC. The first entry
    // starts summer time at the beginning of day 0 and ends it at hour 25 of day 365, so it never
    // stops. An implementation that leaves out the summer hour is therefore caught on any day of
    // the year.
    const char *zones[] = {"CET-1CEST,0/0,J365/25", "CET-1", "Europe/Paris", "UTC0"};
    test_vars vars{{"hm", "%H:%M"}};
    for (const char *tz : zones) {
        // The zone changes while the workspace lives on, so the engine must not keep an offset
        // from the previous round, although the texts below are then already compiled.
        zone(tz);
        // The times up to 01:00 come before the hour at which Paris changes its clocks, so these
        // checks hold on the two transition days too.
        EXPECT_EQ(run_expr(ws, "UTIME(\"01:00\", hm)", vars).text, "3600") << tz;
        EXPECT_EQ(run_expr(ws, "UTIME(\"00:30\", hm)", vars).text, "1800") << tz;
        EXPECT_EQ(run_expr(ws, "UTIME(\"00:00\", hm)", vars).text, "0") << tz;
        /* Late times cross the switch on the two transition days of Paris. */
        if (strcmp(tz, "Europe/Paris") != 0) {
            // 23:59:59 is 24 * 3600 - 1 = 86399 seconds after midnight, one short of a whole day.
            EXPECT_EQ(run_expr(ws, "UTIME(\"23:59:59\", \"%H:%M:%S\")", vars).text, "86399")
                << tz;
        }
    }
}

/* ---- LOOKUP through the NC lookup seam --------------------------------------- */

struct nc_double {
    // One line per call with the arguments joined by |, which lets a test check their order and
    // their converted values in a single comparison.
    std::vector<std::string> calls;
};

char *test_nc_lookup(const char *table, const char *column, int32_t time, const char *key,
                     void *nc_ctx)
{
    // nc_ctx is the pointer given to expr_init, so the cast is valid only if that was an
    // nc_double.
    auto *nc = static_cast<nc_double *>(nc_ctx);
    // Recorded before any answer is chosen, so calls that find nothing are counted as well.
    nc->calls.push_back(std::string(table) + "|" + column + "|" + std::to_string(time) + "|" +
                        key);
    // A null pointer says that nothing was found, and the expression then fails with
    // EXPR_ERR_LOOKUP.
    if (strcmp(key, "absent") == 0)
        return nullptr;
    // The mixed case is deliberate input: a found value that spells null in any mix of letters has
    // to read as the empty text.
    if (strcmp(key, "null") == 0)
        return strdup("nUlL");
    // An answer far longer than usual values, to show that the length of a found value is not
    // capped at some small size.
    if (strcmp(key, "long") == 0)
        return strdup(std::string(3000, 'L').c_str());
    // Answers are made with strdup and not freed here. The answer names both column and key, so
    // arguments passed in the wrong places would change it.
    return strdup((std::string(column) + "-of-" + key).c_str());
}

TEST(ExprLookup, AnswersThroughTheNcLookup)
{
    // Declared before the workspace and alive until after expr_tidy, because the workspace holds
    // its address.
    nc_double nc;
    expr_workspace *ws = expr_init(0, &nc);
    ASSERT_NE(ws, nullptr);
    // The time is written with an exponent on purpose: it has to pass through a number before it
    // becomes an integer.
    test_vars vars{{"k", "cell7"}, {"t", "1.7e9"}};
    /* Before the NC engine installs its lookup nothing is found. */
    EXPECT_EQ(run_expr(ws, "LOOKUP(\"cell\", \"name\", t, k)", vars).code, EXPR_ERR_LOOKUP);
    // The context alone must not be enough to cause a call; a lookup function has to be installed
    // first.
    EXPECT_TRUE(nc.calls.empty());

    // Installed in the existing workspace. The next expression differs in case from the one that
    // failed, so it is compiled as a text of its own.
    expr_set_nc_lookup(ws, test_nc_lookup);
    EXPECT_EQ(run_expr(ws, "lookup(\"cell\", \"name\", t, k)", vars).text, "name-of-cell7");
    // ASSERT, since calls[0] below would read outside the vector if no call had been made.
    ASSERT_EQ(nc.calls.size(), 1u);
    // 1.7e9 fits into 32 bits and arrives as the integer 1700000000, not as the text of the
    // variable.
    EXPECT_EQ(nc.calls[0], "cell|name|1700000000|cell7");
    // The joined | makes the empty value visible: the lookup succeeded and supplied no characters,
    // which differs from the failure for "absent".
    EXPECT_EQ(run_expr(ws, "LOOKUP(\"cell\", \"name\", 0, \"null\") & \"|\"", vars).text, "|");
    EXPECT_EQ(run_expr(ws, "LEN(LOOKUP(\"c\", \"n\", 0, \"long\"))", vars).text, "3000");
    EXPECT_EQ(run_expr(ws, "LOOKUP(\"cell\", \"name\", 0, \"absent\")", vars).code,
              EXPR_ERR_LOOKUP);
    /* The arguments are converted from the last one: a bad time stops the call. */
    nc.calls.clear();
    // The key is the last argument and converts without trouble; the time before it is no number,
    // so the lookup must not be reached.
    EXPECT_EQ(run_expr(ws, "LOOKUP(\"cell\", \"name\", \"x\", k)", vars).code,
              EXPR_ERR_NOT_NUMBER);
    EXPECT_TRUE(nc.calls.empty());
    expr_tidy(ws);
}

/* ---- number texts: the fast paths agree with strtod and printf -------------- */

TEST(ExprNumbers, FormattingMatchesPrintf)
{
    // A fixed seed gives the same values on every run, so a failure can be repeated.
    std::mt19937_64 rng(42);
    // Includes exact ties at the sixth decimal, where both neighbours must be hit: 1/128 =
    // 0.0078125 goes down to 0.007812, 3/128 = 0.0234375 goes up to 0.023438. The others cover
    // negative zero, values that round to zero, and very large and very small magnitudes.
    std::vector<double> values = {0.0, -0.0, 0.5, -0.5, 1e-7, -1e-7, 5e-7, 4.9999995e-7,
                                  0.0000005, 1.0 / 128, 3.0 / 128, 2.5, 1e15 + 0.5,
                                  4503599627370495.5, 9007199254740991.0, 1.8446744073709552e19,
                                  1e300, -1e300, 5e-324, 2147483647.0, -2147483648.0, 0.1, 0.7};
    // Each round adds up to three values: random bits for the full range of exponents, quotients
    // of ordinary size, and binary fractions.
    for (int i = 0; i < 20000; i++) {
        uint64_t bits = rng();
        double d;
        memcpy(&d, &bits, sizeof d);
        // Random bits can form NaN or an infinity, which are left out of this comparison.
        if (std::isfinite(d))
            values.push_back(d);
        values.push_back(static_cast<double>(static_cast<int64_t>(rng() % 20000000) - 10000000) /
                         static_cast<double>(1 + rng() % 100000));
        // A whole number below 1000 divided by a power of two up to 2048 is exact in binary, so
        // this produces many values that lie exactly on a tie.
        values.push_back(std::ldexp(static_cast<double>(rng() % 1000), -static_cast<int>(rng() % 12)));
    }
    // Reused for every value without being cleared, so the function must replace the old text and
    // not append to it.
    std::string ours;
    // The largest double has 309 digits before the point. Numbers that still have a fraction are
    // far shorter, so 512 characters hold either format.
    char theirs[512];
    for (double d : values) {
        // The rule for expected texts: whole numbers without decimals, others with six. Negative
        // zero counts as whole and prints as -0.
        snprintf(theirs, sizeof theirs, d == std::trunc(d) ? "%.0f" : "%f", d);
        expr_set_str_num(&ours, d);
        // The message gives the value in hexadecimal form, which shows its exact bits where
        // decimals would be rounded.
        ASSERT_EQ(ours, theirs) << std::hexfloat << d;
    }
    // INT32_MIN has no positive counterpart in 32 bits, so a conversion that first negates the
    // value would fail on it.
    for (int32_t v : {0, 1, -1, 42, INT32_MAX, INT32_MIN, -2147483647}) {
        snprintf(theirs, sizeof theirs, "%i", v);
        expr_set_str_int(&ours, v);
        ASSERT_EQ(ours, theirs);
    }
}

TEST(ExprNumbers, ReadingMatchesStrtod)
{
    std::mt19937_64 rng(7);
    // Chosen where rounding is hard or the range ends: more digits than a double holds, values
    // close to the midpoint between two doubles, the smallest magnitudes, and exponents that
    // overflow or underflow. Overflow is no error here: 1e400 must be accepted and give the same
    // infinity as strtod.
    std::vector<std::string> texts = {"0", "-0", "1", "+1", " 1", "\t-2.5", "1.", ".5",
                                      "9007199254740993", "123456789012345678901234567890",
                                      "1e22", "1e23", "4.9e-324", "2.2250738585072011e-308",
                                      "0.1", "1e400", "1e-400", "00000000000000000000001.5",
                                      "0.30000000000000004", "17976931348623157e292"};
    for (int i = 0; i < 20000; i++) {
        std::string t = std::to_string(rng() % 100000000);
        // The point may land before the first digit or after the last one, so forms like ".123"
        // and "123." occur as well.
        size_t point = rng() % (t.size() + 1);
        t.insert(point, ".");
        // About a third of the texts get an exponent, from -40 to 39.
        if (rng() % 3 == 0)
            t += "e" + std::to_string(static_cast<int>(rng() % 80) - 40);
        if (rng() % 2)
            t = "-" + t;
        texts.push_back(t);
    }
    for (const std::string &t : texts) {
        double ours = 0;
        ASSERT_TRUE(expr_read_number(t.c_str(), &ours)) << t;
        // strtod follows the locale of the process, so it reads the point as the decimal sign only
        // while the C locale, or one like it, is in force.
        double theirs = strtod(t.c_str(), nullptr);
        // Compares bytes because == would treat 0 and -0 as equal and so miss a lost sign on "-0".
        ASSERT_EQ(memcmp(&ours, &theirs, sizeof ours), 0) << t << " " << ours << " " << theirs;
    }
    // strtod could not be the reference for these: it accepts hexadecimal, inf and nan, and it
    // stops quietly before trailing characters. The empty text is refused here too, although "\"\"
    // + 1" evaluates to 1, so its meaning as zero is not decided by this function.
    for (const char *bad : {"", " ", "+", "-", ".", "e5", "1e", "1e+", "1 ", "1x", "0x10",
                            "inf", "-inf", "nan", "infinity", "1,5", "--1", "1..2", "1e5.5"}) {
        // Left without a value because only the returned flag counts when the text is refused.
        double value;
        EXPECT_FALSE(expr_read_number(bad, &value)) << bad;
    }
}

TEST(ExprNumbers, Int32ConversionSaturates)
{
    // In C++ converting NaN or an out-of-range double to int is undefined, so the function has to
    // settle these cases before it casts.
    EXPECT_EQ(expr_to_int32(NAN), INT32_MIN);
    EXPECT_EQ(expr_to_int32(INFINITY), INT32_MAX);
    EXPECT_EQ(expr_to_int32(-INFINITY), INT32_MIN);
    // Still in range: cutting off the fraction gives exactly the maximum. The next check starts
    // where the limit has to take over.
    EXPECT_EQ(expr_to_int32(2147483647.9), INT32_MAX);
    EXPECT_EQ(expr_to_int32(2147483648.0), INT32_MAX);
    // Cutting off the fraction gives exactly INT32_MIN, whereas -2147483649.0 below lies outside
    // and is held at the same value.
    EXPECT_EQ(expr_to_int32(-2147483648.9), INT32_MIN);
    EXPECT_EQ(expr_to_int32(-2147483649.0), INT32_MIN);
    // The fraction is cut toward zero, not rounded down, which would give -2. It is also why 0.5
    // counts as false in a condition.
    EXPECT_EQ(expr_to_int32(-1.9), -1);
    EXPECT_EQ(expr_to_int32(1.9), 1);
}

}  // namespace
