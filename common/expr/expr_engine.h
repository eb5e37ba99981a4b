/*
 * Records shared by the expression engine's files: the growable container,
 * the keyword tables, compiled programs, the cache, operands, variables and
 * the workspace that holds them. Not for use outside the engine.
 */
#ifndef OX_EXPR_ENGINE_H
#define OX_EXPR_ENGINE_H

#include "expr.h"
#include "log.h"

#include <cstdint>
#include <cstring>
#include <strings.h>
#include <memory>
#include <new>
#include <string>
#include <vector>

/* The log tag of every message of the expression engine. */
const char *const MOD = "EXPR";

/* ---- growable container -------------------------------------------------- */

/*
 * Items 0..count-1 are live. Slots past count keep their storage (strings
 * included) so that stacks emptied between runs grow no more once warm.
 */
template <typename T>
struct container {
    std::vector<T> items;
    int32_t count = 0;
};

void expr_log_memory(const char *function);

template <typename T>
int expr_init_container(container<T> *c, int32_t capacity)
{
    try {
        c->items.reserve(static_cast<size_t>(capacity));
    } catch (const std::bad_alloc &) {
        expr_log_memory("expr_init_container");
        return -1;
    }
    c->count = 0;
    return 0;
}

/* The next free slot (its previous contents kept for reuse), or nullptr. */
template <typename T>
T *expr_push_slot(container<T> *c)
{
    if (static_cast<size_t>(c->count) == c->items.size()) {
        try {
            if (c->items.size() == c->items.capacity())
                c->items.reserve(c->items.empty() ? 4 : c->items.size() * 2);
            c->items.emplace_back();
        } catch (const std::bad_alloc &) {
            expr_log_memory("expr_push");
            return nullptr;
        }
    }
    return &c->items[static_cast<size_t>(c->count++)];
}

template <typename T>
int expr_push(container<T> *c, T &&item)
{
    T *slot = expr_push_slot(c);
    if (!slot)
        return -1;
    *slot = std::move(item);
    return 0;
}

void expr_log_range(const char *function, int32_t index, int32_t count);

template <typename T>
T *expr_get_array_element(container<T> *c, int32_t index)
{
    if (index < 0 || index >= c->count) {
        expr_log_range("expr_get_array_element", index, c->count);
        return nullptr;
    }
    return &c->items[static_cast<size_t>(index)];
}

template <typename T>
void expr_delete_last_element(container<T> *c)
{
    if (c->count > 0)
        c->count--;
}

/* ---- keyword tables and the cache: 256 buckets each ------------------------ */

enum { EXPR_BUCKETS = 256, EXPR_BUCKET_CAPACITY = 3 };

/* Sum of the character codes modulo 256, letters taken in upper case. */
inline unsigned expr_get_hashkey(const char *text, size_t length)
{
    /* Only the sum modulo 256 counts, so bytes that wrap around keep it. */
    static_assert(EXPR_BUCKETS == 256, "one bucket per byte value");
    uint8_t sum = 0;
    for (size_t i = 0; i < length; i++) {
        uint8_t c = static_cast<uint8_t>(text[i]);
        sum = static_cast<uint8_t>(sum + c - (static_cast<uint8_t>(c - 'a') < 26 ? 32 : 0));
    }
    return sum;
}

template <typename T>
struct expr_ht {
    container<T> buckets[EXPR_BUCKETS];
};

template <typename T>
int expr_init_ht(expr_ht<T> *ht)
{
    for (auto &b : ht->buckets)
        if (expr_init_container(&b, EXPR_BUCKET_CAPACITY) != 0)
            return -1;
    return 0;
}

template <typename T>
void expr_delete_ht(expr_ht<T> *ht)
{
    for (auto &b : ht->buckets) {
        std::vector<T>().swap(b.items);
        b.count = 0;
    }
}

template <typename T>
int expr_add_ht_element(expr_ht<T> *ht, const char *key, size_t length, T &&item)
{
    return expr_push(&ht->buckets[expr_get_hashkey(key, length)], std::move(item));
}

/* Entries of a table expose entry_name() and entry_length(). */
template <typename T>
T *expr_get_ht_element(expr_ht<T> *ht, const char *key, size_t length, bool ignore_case)
{
    container<T> &b = ht->buckets[expr_get_hashkey(key, length)];
    for (int32_t i = 0; i < b.count; i++) {
        T &e = b.items[static_cast<size_t>(i)];
        if (e.entry_length() != length)
            continue;
        if (ignore_case ? strncasecmp(e.entry_name(), key, length) == 0
                        : memcmp(e.entry_name(), key, length) == 0)
            return &e;
    }
    return nullptr;
}

/*
 * Operator codes 0-20; codes 21-26 exist only inside programs. OP_NO_OPERAND
 * stands where the compiler met a binary operator whose right operand a NOT
 * took away ("x + NOT y"): running it fails, whatever lies on the stack.
 */
enum expr_op_code {
    OP_NOT = 0, OP_PLUS, OP_MINUS, OP_CONCAT, OP_MUL, OP_DIV,
    OP_GT, OP_GE, OP_EQ, OP_NE, OP_LE, OP_LT, OP_ASSIGN, OP_OR, OP_AND,
    OP_IF, OP_THEN, OP_ELSE, OP_LBRACKET, OP_RBRACKET, OP_COMMA,
    OP_UNARY_PLUS = 21, OP_UNARY_MINUS, OP_JUMP_IF_ZERO, OP_JUMP, OP_CALL, OP_NO_OPERAND,
    OP_CODES = 27
};

/* Function codes 21-38. */
enum expr_fn_code {
    FN_EXP = 21, FN_LN, FN_ABS, FN_POW, FN_SIGN, FN_ROUND, FN_TRUNCATE, FN_LEN,
    FN_STRSTR, FN_LEFTSTR, FN_RIGHTSTR, FN_SUBSTR, FN_UPPER, FN_LOWER, FN_UTIME,
    FN_DATE, FN_NOW, FN_LOOKUP,
    FN_FIRST = FN_EXP, FN_LAST = FN_LOOKUP
};

/* Automaton inputs beyond the operator and function codes. */
enum { IN_VARIABLE = 39, IN_CONSTANT = 40, IN_END = 41, IN_COUNT = 42 };

/* One keyword of the operator or the function table. */
struct expr_keyword {
    int32_t code = 0;
    char name[8] = {};  /* an 8-character keyword has no terminator */
    int32_t length = 0;

    const char *entry_name() const { return name; }
    size_t entry_length() const { return static_cast<size_t>(length); }
};
typedef expr_keyword oprtr;
typedef expr_keyword function;

/* ---- compiled programs ------------------------------------------------------ */

enum rps_kind { RPS_CONSTANT = 1, RPS_VARIABLE = 2, RPS_TARGET = 4, RPS_OPERATOR = 5 };
enum value_type { TYPE_NONE = 0, TYPE_INT = 1, TYPE_NUMBER = 2, TYPE_TEXT = 3 };

/* What a pushed value stands for; only plain values take part in operators. */
enum operand_role : uint8_t { ROLE_VALUE = 0, ROLE_FUNCTION_CODE, ROLE_TARGET };

struct rps_item {
    int32_t kind = 0;
    std::string name;        /* kind 2: the variable as written */
    std::string text;        /* kind 1 type 3: the constant's text */
    int32_t int_value = 0;   /* constant's integer, target position or operator code */
    double number = 0;       /* fractional constant's value */
    int32_t type = 0;
    /* Derived at compile time so that runs need not repeat the work. */
    int32_t slot = 0;        /* kind 2: index among the program's distinct names */
    uint8_t role = ROLE_VALUE;
    int8_t text_number = 0;  /* kind 1 type 3: 1 the text reads as a number, -1 not */
    double text_value = 0;   /* ... and its value */
};

struct expr_program {
    container<rps_item> items;
    std::vector<std::string> variable_names;  /* the distinct names, by slot */
    int32_t push_count = 0;  /* items that push an operand: the deepest the stack gets */
};

struct oprtr_stack_item {
    int32_t code = 0;
    int32_t precedence = 0;
    int32_t argument_count = 0;
    int32_t then_position = -1;
    int32_t else_position = -1;
};

struct parse_status {
    bool function_pending = false;
};

struct expr_cache_item {
    std::string text;
    int32_t length = 0;
    std::unique_ptr<expr_program> program;

    const char *entry_name() const { return text.data(); }
    size_t entry_length() const { return static_cast<size_t>(length); }
};

/* ---- run-time values -------------------------------------------------------- */

struct text_view {
    const char *data;  /* always NUL-terminated at data[length] */
    size_t length;
};

/* A variable of the current run. */
struct var {
    const std::string *name = nullptr;  /* in the running program */
    bool resolved = false;
    bool owned = false;              /* value is an assigned copy held in copy */
    const char *value = nullptr;
    size_t value_length = 0;         /* SIZE_MAX until measured */
    std::string copy;
    int8_t number_state = 0;         /* 0 not read yet, 1 a number, -1 not a number */
    double number = 0;
    int32_t type = TYPE_NONE;
};

struct oprnd_stack_item {
    int32_t variable = -1;           /* index of the variable supplying the value */
    int32_t type = TYPE_NONE;
    uint8_t role = ROLE_VALUE;
    int8_t number_state = 0;         /* type 3: as in var */
    bool text_in_own = false;        /* the text lies in own, else at ext */
    int32_t int_value = 0;
    double number = 0;
    const char *ext = nullptr;
    size_t ext_length = 0;
    std::string own;
};

struct expr_workspace {
    void *nc_ctx = nullptr;
    expr_nc_lookup_fn nc_lookup = nullptr;
    expr_ht<oprtr> operators;
    int32_t unary_precedence[OP_CODES] = {};
    int32_t binary_precedence[OP_CODES] = {};
    expr_ht<function> functions;
    expr_ht<expr_cache_item> cache;
    container<oprtr_stack_item> operator_stack;
    container<oprnd_stack_item> operand_stack;
    container<var> variables;
    parse_status status;
    bool variables_own_values = false;          /* an assignment made a copy */
    std::unique_ptr<expr_program> uncached;     /* a program the cache could not take */
};

/* ---- functions shared between the engine's files ---------------------------- */

/* Keyword tables (expr_keywords.cpp). */
int expr_populate_operators(expr_workspace *ws);
int expr_populate_functions(expr_workspace *ws);

/* Tokenizer (expr_tokenizer.cpp). */
int expr_read_next_token(const char *text, size_t *position, size_t *start, size_t *length);
int expr_get_fsa_input(expr_workspace *ws, const char *token, size_t length);

/* Compiler (expr_compiler.cpp): a new program for text, or a negative code. */
int expr_compile(expr_workspace *ws, const char *text, std::unique_ptr<expr_program> *program);

/* Variables (expr_evaluator.cpp). */
void expr_reset_variables_array(expr_workspace *ws);

/* Numbers (expr_numbers.cpp). */
bool expr_read_number(const char *text, double *value);  /* text NUL-terminated */
int32_t expr_to_int32(double value);
enum { EXPR_NUMBER_BUFFER = 48 };
/* "%i" / "%.0f" / "%f" text of a value into buffer (EXPR_NUMBER_BUFFER + 1
 * bytes, NUL-terminated); 0 where only printf can write it (not finite,
 * beyond 2^64). */
size_t expr_format_int(char *buffer, int32_t value);
size_t expr_format_number(char *buffer, double value);
void expr_set_str_num(std::string *out, double value);
void expr_set_str_int(std::string *out, int32_t value);

/* Built-in functions (expr_functions.cpp): runs code on the last arguments. */
int expr_function_arguments(int32_t code);
int expr_run_function(expr_workspace *ws, void *ctx, expr_var_lookup_fn fn, int32_t code,
                      oprnd_stack_item *args, int32_t argc, oprnd_stack_item *result);

/* Operand conversions (expr_evaluator.cpp), resolving a variable when needed. */
int expr_get_operand_num_value(expr_workspace *ws, void *ctx, expr_var_lookup_fn fn,
                               oprnd_stack_item *op, double *value);
int expr_get_operand_int_value(expr_workspace *ws, void *ctx, expr_var_lookup_fn fn,
                               oprnd_stack_item *op, int32_t *value);
int expr_get_operand_str_value(expr_workspace *ws, void *ctx, expr_var_lookup_fn fn,
                               oprnd_stack_item *op, text_view *value);

/* Result setters: the operand becomes a plain value of that type. */
void expr_set_int(oprnd_stack_item *op, int32_t value);
void expr_set_num(oprnd_stack_item *op, double value);
std::string *expr_set_own_text(oprnd_stack_item *op); /* clear own and return it */

#endif
