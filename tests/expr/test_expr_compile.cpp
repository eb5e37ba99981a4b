/* Compiling expressions: tokens, precedence, brackets and calls, IF/THEN/ELSE
 * jumps, every compile error with its logged position, and the cache. */
#include "expr_test_support.h"

#include "expr_engine.h"
#include "log_capture.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

// Indexed directly by the int_value of an operator item, so the order must follow the engine's
// operator codes from zero up. An entry added or moved shifts the names of the codes after it. The
// unary signs have names of their own, which keeps "-a * b" (a u- b *) apart from a subtraction.
const char *const op_names[] = {"NOT", "+", "-", "&", "*", "/", ">", ">=", "=", "!=", "<=",
                                "<", ":=", "OR", "AND", "IF", "THEN", "ELSE", "(", ")", ",",
                                "u+", "u-", "JZ", "J", "CALL", "NO-OPERAND"};
// Indexed by function code minus FN_FIRST, so this order is also tied to the engine's codes. The
// names are upper case whatever the source wrote: "lookup(...)" renders as LOOKUP.
const char *const fn_names[] = {"EXP", "LN", "ABS", "POW", "SIGN", "ROUND", "TRUNCATE",
                                "LEN", "STRSTR", "LEFTSTR", "RIGHTSTR", "SUBSTR", "UPPER",
                                "LOWER", "UTIME", "DATE", "NOW", "LOOKUP"};

/* A program as words: constants as written ("..." for texts), integers as
 * #n, function codes by name, variables by name, targets as T>n. */
std::string render(const expr_program *p)
{
    std::string out;
    for (int32_t i = 0; i < p->items.count; i++) {
        const rps_item &it = p->items.items[static_cast<size_t>(i)];
        if (!out.empty())
            out += ' ';
        // The role is tested before the type because a function code is also held as a constant.
        // Number literals are not TYPE_INT here: they keep their source text and come out quoted,
        // so "007" stays "007", while the argument count made by the compiler comes out as #n.
        switch (it.kind) {
        case RPS_CONSTANT:
            if (it.role == ROLE_FUNCTION_CODE)
                out += fn_names[it.int_value - FN_FIRST];
            else if (it.type == TYPE_INT)
                out += "#" + std::to_string(it.int_value);
            else
                out += "\"" + it.text + "\"";
            break;
        case RPS_VARIABLE:
            out += it.name;
            break;
        // A target is the zero-based index of the item after which the run goes on. In "a T>5 JZ b
        // T>6 J c", a false condition goes to item 5, the J, and continues with c at 6; after b
        // the J goes to item 6 and the program ends.
        case RPS_TARGET:
            out += "T>" + std::to_string(it.int_value);
            break;
        default:
            out += op_names[it.int_value];
        }
    }
    return out;
}

// Rows are aggregates filled by position, so a field added in the middle would shift the values of
// the rows.
struct compile_case {
    const char *text;
    int code;
    const char *program;  /* rendered program when code is 0 */
};

// An IF used as an operand needs its own brackets. Without them "1 + IF ..." fails, and the code
// depends on what encloses it: END at the top level, RBRACKET inside brackets, ELSE inside the
// THEN branch of an outer IF. The first row shows the precedence: "a > 1 AND b < 2" groups as (a >
// (1 AND b)) < 2.
const compile_case compile_cases[] = {
    /* AND and OR bind tighter than the comparisons (stored expressions rely on it). */
    {"a > 1 AND b < 2", 0, "a \"1\" b AND > \"2\" <"},
    {"(a > 1) AND (b < 2)", 0, "a \"1\" > b \"2\" < AND"},
    {"a = 1 OR b", 0, "a \"1\" b OR ="},
    {"a OR b AND c", 0, "a b c AND OR"},
    /* left associativity and the unary operators */
    {"2 - 3 - 4", 0, "\"2\" \"3\" - \"4\" -"},
    {"8 / 4 / 2", 0, "\"8\" \"4\" / \"2\" /"},
    {"-a * b", 0, "a u- b *"},
    {"a + b * c & d", 0, "a b c * + d &"},
    {"NOT a + b", 0, "a b + NOT"},
    {"NOT a = b", 0, "a NOT b ="},
    {"a AND NOT b", 0, "a b NOT AND"},
    /* compiles; the operator whose right operand NOT took fails when run */
    {"a + NOT b", 0, "a NO-OPERAND b NOT"},
    {"1 = 2 + NOT 3", 0, "\"1\" \"2\" NO-OPERAND \"3\" NOT ="},
    {"POW(2, 3 * NOT 0)", 0, "POW \"2\" \"3\" NO-OPERAND \"0\" NOT #3 CALL"},
    {"a = NOT b", 0, "a b NOT ="},
    {"x := 1", 0, "x \"1\" :="},
    {"x := a + 1", 0, "x a \"1\" + :="},
    /* calls: code, arguments, count + 1, CALL */
    {"LEN()", 0, "LEN #1 CALL"},
    {"POW(a, 2)", 0, "POW a \"2\" #3 CALL"},
    {"lookup(t, c, 0, k)", 0, "LOOKUP t c \"0\" k #5 CALL"},
    {"SUBSTR(s, LEN(s) - 1, 0)", 0, "SUBSTR s LEN s #2 CALL \"1\" - \"0\" #4 CALL"},
    {"LEN(IF a THEN b ELSE c)", 0, "LEN a T>6 JZ b T>7 J c #2 CALL"},
    /* IF: condition, target of THEN (the J), JZ, branch, target of ELSE (its end), J */
    {"IF a THEN b ELSE c", 0, "a T>5 JZ b T>6 J c"},
    {"IF a THEN b ELSE c + 1", 0, "a T>5 JZ b T>8 J c \"1\" +"},
    {"IF a THEN IF b THEN 1 ELSE 2 ELSE 3", 0,
     "a T>11 JZ b T>8 JZ \"1\" T>9 J \"2\" T>12 J \"3\""},
    {"IF a THEN 1 ELSE IF b THEN 2 ELSE 3", 0,
     "a T>5 JZ \"1\" T>12 J b T>11 JZ \"2\" T>12 J \"3\""},
    {"1 + (IF a THEN 2 ELSE 3)", 0, "\"1\" a T>6 JZ \"2\" T>7 J \"3\" +"},
    /* tokens */
    {"\"ab\"\"c\"", 0, "\"ab\"\"c\""},
    {"\"a+b (c)\" & x", 0, "\"a+b (c)\" x &"},
    {"@", 0, "@"},
    {"@NC_ID + 1", 0, "@NC_ID \"1\" +"},
    {"if A then B else c", 0, "A T>5 JZ B T>6 J c"},
    {"Abc_1 + aBC_1", 0, "Abc_1 aBC_1 +"},
    {"1.50 + 007 + .5 + 1. + 2e3", 0, "\"1.50\" \"007\" + \".5\" + \"1.\" + \"2e3\" +"},
    {"a>=b!=c<=d", 0, "a b >= c != d <="},
    {"\t a\t*  b ", 0, "a b *"},
    /* errors */
    {"", EXPR_ERR_UNEXPECTED, nullptr},
    {"   ", EXPR_ERR_UNEXPECTED, nullptr},
    {"()", EXPR_ERR_UNEXPECTED, nullptr},
    {"1 := x", EXPR_ERR_UNEXPECTED, nullptr},
    {"a<>b", EXPR_ERR_UNEXPECTED, nullptr},
    {"- -x", EXPR_ERR_UNEXPECTED, nullptr},
    {"NOT -x", EXPR_ERR_UNEXPECTED, nullptr},
    {"LEN x", EXPR_ERR_UNEXPECTED, nullptr},
    {"a b", EXPR_ERR_UNEXPECTED, nullptr},
    {"a +", EXPR_ERR_UNEXPECTED, nullptr},
    {"NOT", EXPR_ERR_UNEXPECTED, nullptr},  /* an operator keyword is no variable */
    {"a, b", EXPR_ERR_COMMA, nullptr},
    {"(a, b)", EXPR_ERR_COMMA, nullptr},
    {"(a", EXPR_ERR_END, nullptr},
    {"LEN(a", EXPR_ERR_END, nullptr},
    {"IF a THEN b", EXPR_ERR_END, nullptr},
    {"\"abc", EXPR_ERR_END, nullptr},
    {"\"ab\"\"", EXPR_ERR_END, nullptr},
    {"1 + IF a THEN 2 ELSE 3", EXPR_ERR_END, nullptr},
    {"-IF a THEN 2 ELSE 3", EXPR_ERR_END, nullptr},
    {"a)", EXPR_ERR_RBRACKET, nullptr},
    {"(1 + IF a THEN 2 ELSE 3)", EXPR_ERR_RBRACKET, nullptr},
    {"a THEN b", EXPR_ERR_THEN, nullptr},
    {"IF a THEN b THEN c", EXPR_ERR_THEN, nullptr},
    {"a ELSE b", EXPR_ERR_ELSE, nullptr},
    {"IF a ELSE b", EXPR_ERR_ELSE, nullptr},
    {"IF a THEN 1 + IF b THEN 2 ELSE 3 ELSE 4", EXPR_ERR_ELSE, nullptr},
    {"1.5.2", EXPR_ERR_NUMBER, nullptr},
    {"1abc", EXPR_ERR_NUMBER, nullptr},
    {".", EXPR_ERR_NUMBER, nullptr},
    {"1e", EXPR_ERR_NUMBER, nullptr},
    {"0x1F", EXPR_ERR_NUMBER, nullptr},
    {"a$b", EXPR_ERR_TOKEN, nullptr},
    {"@a.b", EXPR_ERR_TOKEN, nullptr},
    {"a\"b\"", EXPR_ERR_TOKEN, nullptr},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// compile_case. Without it a failing row would be printed as raw bytes, which here are mostly
// pointer values.
void PrintTo(const compile_case &c, std::ostream *os)
{
    print_expression(c.text, os);
}

// GoogleTest builds a new fixture object for every row, so the rows do not share the fixture's
// members.
class CompileTable : public ExprTest, public ::testing::WithParamInterface<compile_case> {};

TEST_P(CompileTable, CompilesOrFailsWithItsCode)
{
    const compile_case &c = GetParam();
    expr_program *p = nullptr;
    // ASSERT stops the row here, because after an unexpected code p may still be null and render
    // would dereference it.
    ASSERT_EQ(expr_parse(ws, c.text, &p), c.code) << c.text;
    if (c.code == 0) {
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(render(p), c.program) << c.text;
    }
}

// Makes one test per row, named by the row's index, so a row inserted in the middle renumbers the
// tests after it.
INSTANTIATE_TEST_SUITE_P(Cases, CompileTable, ::testing::ValuesIn(compile_cases));

TEST_F(ExprTest, NoLengthLimitOnTokens)
{
    std::string name(1000, 'v'), text(700, 'x');
    expr_program *p = nullptr;
    // The source text is a temporary that is gone when render reads the program below, so the
    // program must hold its own copy of the name and the text.
    ASSERT_EQ(expr_parse(ws, (name + " & \"" + text + "\"").c_str(), &p), 0);
    EXPECT_EQ(render(p), name + " \"" + text + "\" &");
    /* A long word that is a bad token past 255 characters is still refused. */
    EXPECT_EQ(expr_parse(ws, (std::string(300, 'a') + "$").c_str(), &p), EXPR_ERR_TOKEN);
    // The single letter at the very end decides: the scan has to reach character 301 to refuse the
    // word.
    EXPECT_EQ(expr_parse(ws, (std::string(300, '1') + "x").c_str(), &p), EXPR_ERR_NUMBER);
}

TEST_F(ExprTest, CacheHandsOutTheSameProgramUntilReset)
{
    expr_program *first = nullptr, *again = nullptr, *other_case = nullptr;
    ASSERT_EQ(expr_parse(ws, "a + 1", &first), 0);
    std::string copy = "a + 1";  /* same text at another address */
    ASSERT_EQ(expr_parse(ws, copy.c_str(), &again), 0);
    // Compares addresses, not contents: the second parse must return the very same object. The
    // caller does not free it, since the workspace still hands it out.
    EXPECT_EQ(first, again);
    // The cache key keeps its case because variable names do: a and A are two variables, and
    // sharing one program would read the wrong one.
    ASSERT_EQ(expr_parse(ws, "A + 1", &other_case), 0);
    EXPECT_NE(first, other_case);
    EXPECT_EQ(render(other_case), "A \"1\" +");
    /* Texts of one bucket (same letters, other order) stay apart. */
    expr_program *anagram = nullptr;
    ASSERT_EQ(expr_parse(ws, "1 + a", &anagram), 0);
    EXPECT_EQ(render(anagram), "\"1\" a +");
    // Asked again after two more texts were added, to show that an insertion neither replaces nor
    // hides the first program.
    ASSERT_EQ(expr_parse(ws, "a + 1", &again), 0);
    EXPECT_EQ(first, again);

    /* A failed text is not cached and leaves the workspace usable. */
    expr_program *bad = nullptr;
    EXPECT_EQ(expr_parse(ws, "a +", &bad), EXPR_ERR_UNEXPECTED);
    // The repeat matters: had the failure left an entry behind, this second call could find it and
    // report success.
    EXPECT_EQ(expr_parse(ws, "a +", &bad), EXPR_ERR_UNEXPECTED);

    /* A new workspace (a configuration reload) compiles afresh. */
    test_vars vars{{"a", "2"}};
    // Pointers taken from the old workspace are not used after this. The new program is checked by
    // its rendering and its result, not by an address, since an allocator may hand out the same
    // address again.
    expr_tidy(ws);
    ws = expr_init(0, nullptr);
    ASSERT_NE(ws, nullptr);
    expr_program *fresh = nullptr;
    ASSERT_EQ(expr_parse(ws, "a + 1", &fresh), 0);
    EXPECT_EQ(render(fresh), "a \"1\" +");
    EXPECT_EQ(run_expr(ws, "a + 1", vars).text, "3");
}

TEST_F(ExprTest, ManyDistinctTextsStayCached)
{
    // Keeps the address of each program from the first pass, so that the second pass can tell a
    // cache hit from a fresh compilation.
    std::vector<expr_program *> programs;
    for (int i = 0; i < 2000; i++) {
        expr_program *p = nullptr;
        ASSERT_EQ(expr_parse(ws, ("v" + std::to_string(i) + " + 1").c_str(), &p), 0);
        programs.push_back(p);
    }
    for (int i = 0; i < 2000; i++) {
        expr_program *p = nullptr;
        ASSERT_EQ(expr_parse(ws, ("v" + std::to_string(i) + " + 1").c_str(), &p), 0);
        // An equal address shows that nothing was evicted or rebuilt, and the rendering below
        // shows that the entry belongs to this text and not to a neighbour. ASSERT ends the test
        // at the first mismatch instead of reporting up to 2000.
        ASSERT_EQ(p, programs[static_cast<size_t>(i)]) << i;
        ASSERT_EQ(render(p), "v" + std::to_string(i) + " \"1\" +");
    }
}

/* The compile errors are logged with their key, the failing token and the
 * position just after the last accepted token. */
TEST(ExprLog, ErrorsNameTokenAndPositionAtTheirLevels)
{
    // Taken before the first failing evaluation, because the checks below read the log through
    // this mark.
    oxt::log_mark mark;
    // A plain TEST has no fixture, so this workspace is created here and must be released here.
    expr_workspace *ws = expr_init(0, nullptr);
    ASSERT_NE(ws, nullptr);
    // Positions count from 1. In "1 + 2.2.2" the last accepted token, the +, is character 3, so
    // the position is 4 although the number itself starts at 5. For the empty text the token is
    // empty too, which leaves two blanks in the message.
    struct logged {
        const char *text;
        const char *expected;
    } cases[] = {
        {"a<>b", "Token > not allowed at position 3"},
        {"", "Token  not allowed at position 1"},
        {"a + b)", "')' without its '(' at position 6"},
        {"x$ + 1", "Unknown token x$ at position 1"},
        {"1 + 2.2.2", "Malformed number at position 4"},
        {"a, b", "',' outside the brackets of a function at position 2"},
        {"IF a THEN b", "Unexpected end of the expression"},
    };
    test_vars vars;
    for (const logged &c : cases) {
        char *result = nullptr;
        // Only the sign is checked here, as error codes are negative; which error it was is shown
        // by the logged line further down.
        EXPECT_LT(expr_eval(ws, &vars, c.text, test_resolver, &result), 0);
    }
    /* An unknown variable is routine: both its lines are DEBUG. */
    log_init(LOG_INFO, nullptr, nullptr, nullptr, nullptr); /* the running log's level */
    char *result = nullptr;
    EXPECT_EQ(expr_eval(ws, &vars, "unknown_name + 1", test_resolver, &result), EXPR_ERR_UNDEFINED);
    // Run at the same INFO level as the unknown variable. Its lines must appear, which shows that
    // the log was still being written when unknown_name left no trace.
    EXPECT_EQ(expr_eval(ws, &vars, "1 / 0", test_resolver, &result), EXPR_ERR_DIV_BY_ZERO);
    expr_tidy(ws);
    // The level outlasts this test, so it is set to DEBUG for the tests that run after it in the
    // same process.
    log_init(LOG_DEBUG, nullptr, nullptr, nullptr, nullptr);
    std::string log = mark.text();
    // Searches the whole captured log, not the lines of one evaluation, so the expected messages
    // must differ from each other for a row to prove anything.
    for (const logged &c : cases)
        EXPECT_NE(log.find(c.expected), std::string::npos) << c.expected << "\n" << log;
    EXPECT_NE(log.find("Cannot compile the expression a<>b"), std::string::npos) << log;
    EXPECT_NE(log.find("Cannot evaluate the expression 1 / 0"), std::string::npos) << log;
    EXPECT_NE(log.find("Division by zero"), std::string::npos) << log;
    EXPECT_EQ(log.find("unknown_name"), std::string::npos) << log;
}

}  // namespace
