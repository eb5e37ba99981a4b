/* Shared pieces of the expression engine's tests: a workspace fixture and a
 * resolver over a table of variables that counts how often it is asked. */
#ifndef OX_TESTS_EXPR_TEST_SUPPORT_H
#define OX_TESTS_EXPR_TEST_SUPPORT_H

#include "expr.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <list>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

struct test_vars {
    /* A nullptr value: known to the resolver, but given no text. */
    std::map<std::string, const char *> values;
    std::map<std::string, int> asked;
    std::list<std::string> storage;  /* stable addresses */

    test_vars() = default;
    test_vars(std::initializer_list<std::pair<const char *, const char *>> list)
    {
        for (auto &p : list)
            values[p.first] = p.second;
    }
    void set(const std::string &name, const std::string &value)
    {
        storage.push_back(value);
        values[name] = storage.back().c_str();
    }
};

inline char test_resolver(void *ctx, const char *name, const char **value)
{
    auto *vars = static_cast<test_vars *>(ctx);
    vars->asked[name]++;
    auto it = vars->values.find(name);
    if (it == vars->values.end())
        return 0;
    *value = it->second;
    return 1;
}

/* An expression's text as its case's name in test output: tabs and line ends
 * spelt out, and quoted when empty or with blanks at its ends, which would
 * leave the name unreadable. */
inline void print_expression(const std::string &text, std::ostream *os)
{
    bool quoted = text.empty() || std::isspace(static_cast<unsigned char>(text.front())) ||
                  std::isspace(static_cast<unsigned char>(text.back()));
    if (quoted)
        *os << '"';
    for (char ch : text) {
        if (ch == '\t')
            *os << "\\t";
        else if (ch == '\n')
            *os << "\\n";
        else if (ch == '\r')
            *os << "\\r";
        else
            *os << ch;
    }
    if (quoted)
        *os << '"';
}

struct eval_outcome {
    int code;
    std::string text;  /* the result when code is 0 */
};

inline eval_outcome run_expr(expr_workspace *ws, const std::string &text, test_vars &vars)
{
    char *result = nullptr;
    int rc = expr_eval(ws, &vars, text.c_str(), test_resolver, &result);
    eval_outcome out{rc, ""};
    if (rc == 0) {
        out.text = result ? result : "<null>";
        free(result);
    } else if (result) {
        out.text = "<result set on failure>";
    }
    return out;
}

class ExprTest : public ::testing::Test {
protected:
    void SetUp() override { ws = expr_init(0, nullptr); ASSERT_NE(ws, nullptr); }
    void TearDown() override { expr_tidy(ws); }
    expr_workspace *ws = nullptr;
};

#endif
