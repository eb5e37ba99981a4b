/*
 * The keyword tables of the expression language: its 21 operators with their
 * unary and binary precedences, and its 18 built-in functions.
 */
#include "expr_engine.h"

namespace {

struct operator_def {
    int32_t code;
    const char *name;
    int32_t binary;  /* -1: no binary use */
    int32_t unary;   /* -1: no unary use */
};

/* Tightest to loosest: unary + - (9), * / (8), + - & (7), NOT (6), AND (5),
 * OR (4), comparisons (3), := (2). AND and OR binding tighter than the
 * comparisons is how stored expressions are written; keep it. */
const operator_def operator_defs[] = {
    {OP_NOT, "NOT", -1, 6},   {OP_PLUS, "+", 7, 9},      {OP_MINUS, "-", 7, 9},
    {OP_CONCAT, "&", 7, -1},  {OP_MUL, "*", 8, -1},      {OP_DIV, "/", 8, -1},
    {OP_GT, ">", 3, -1},      {OP_GE, ">=", 3, -1},      {OP_EQ, "=", 3, -1},
    {OP_NE, "!=", 3, -1},     {OP_LE, "<=", 3, -1},      {OP_LT, "<", 3, -1},
    {OP_ASSIGN, ":=", 2, -1}, {OP_OR, "OR", 4, -1},      {OP_AND, "AND", 5, -1},
    {OP_IF, "IF", 0, -1},     {OP_THEN, "THEN", 1, -1},  {OP_ELSE, "ELSE", 1, -1},
    {OP_LBRACKET, "(", 0, -1}, {OP_RBRACKET, ")", 1, -1}, {OP_COMMA, ",", 1, -1},
};

const char *const function_names[] = {
    "EXP",     "LN",       "ABS",    "POW",   "SIGN",  "ROUND", "TRUNCATE",
    "LEN",     "STRSTR",   "LEFTSTR", "RIGHTSTR", "SUBSTR", "UPPER", "LOWER",
    "UTIME",   "DATE",     "NOW",    "LOOKUP",
};

int add_keyword(expr_ht<expr_keyword> *table, int32_t code, const char *name)
{
    expr_keyword k;
    size_t length = strlen(name);
    k.code = code;
    memcpy(k.name, name, length);
    k.length = static_cast<int32_t>(length);
    return expr_add_ht_element(table, name, length, std::move(k));
}

}  // namespace

static int expr_add_operator(expr_workspace *ws, const operator_def &d)
{
    ws->binary_precedence[d.code] = d.binary;
    ws->unary_precedence[d.code] = d.unary;
    return add_keyword(&ws->operators, d.code, d.name);
}

static int expr_add_function(expr_workspace *ws, int32_t code, const char *name)
{
    return add_keyword(&ws->functions, code, name);
}

int expr_populate_operators(expr_workspace *ws)
{
    for (const operator_def &d : operator_defs)
        if (expr_add_operator(ws, d) != 0)
            return -1;
    /* The unary forms as they stand on the operator stack. */
    ws->unary_precedence[OP_UNARY_PLUS] = ws->unary_precedence[OP_UNARY_MINUS] = 9;
    return 0;
}

int expr_populate_functions(expr_workspace *ws)
{
    int32_t code = FN_FIRST;
    for (const char *name : function_names)
        if (expr_add_function(ws, code++, name) != 0)
            return -1;
    return 0;
}
