/*
 * Compiler of the expression language: the parser automaton over the token
 * classes, and its handlers, which translate infix text into a reverse-Polish
 * program (operator precedence, function calls, IF/THEN/ELSE with jumps).
 */
#include "expr_engine.h"

#include <algorithm>

namespace {

// What run_handler does for a token once the table has allowed it. The table decides from the
// state alone; the handlers check what depends on nesting, such as whether a ')' or ELSE has an
// opener on the operator stack.
enum handler {
    H_NONE,  /* no next state: the token is not allowed here */
    H_UNARY, H_BINARY, H_IF, H_THEN, H_ELSE, H_LBRACKET, H_RBRACKET, H_RBRACKET_AFTER_LBRACKET,
    H_COMMA, H_FUNCTION, H_VARIABLE, H_CONSTANT, H_END
};

// Lies one past the last row of fsa_groups, so run_automaton must return on it before using it as
// a row index.
enum { STATE_ACCEPT = 6 };

// One table entry: the state to go to and the handler to run first. A negative next state rejects
// the token, and its handler is not run.
struct cell {
    int8_t next;
    uint8_t handler;
};

/* Groups of inputs that behave alike in every state. */
enum group {
    // The order is that of the columns in fsa_groups, so a group added or moved here needs the
    // same change in every row there.
    G_NOT, G_PLUS_MINUS, G_BINARY, G_ASSIGN, G_IF, G_THEN, G_ELSE, G_LBRACKET, G_RBRACKET,
    G_COMMA, G_FUNCTION, G_VARIABLE, G_CONSTANT, G_END, G_COUNT
};

// Expects a non-negative input; run_automaton sorts out the negative ones, which are errors.
int group_of(int input)
{
    switch (input) {
    case OP_NOT: return G_NOT;
    case OP_PLUS: case OP_MINUS: return G_PLUS_MINUS;
    case OP_ASSIGN: return G_ASSIGN;
    case OP_IF: return G_IF;
    case OP_THEN: return G_THEN;
    case OP_ELSE: return G_ELSE;
    case OP_LBRACKET: return G_LBRACKET;
    case OP_RBRACKET: return G_RBRACKET;
    case OP_COMMA: return G_COMMA;
    case IN_VARIABLE: return G_VARIABLE;
    case IN_CONSTANT: return G_CONSTANT;
    case IN_END: return G_END;
    // Whatever has no case above and is no function code is treated as a binary operator, so a new
    // token of another kind needs its own case.
    default: return input >= FN_FIRST && input <= FN_LAST ? G_FUNCTION : G_BINARY;
    }
}

/* States: 0 operand expected, 1 after a unary operator, 2 after a function
 * name, 3 after a variable, 4 after a constant or ')', 5 after a function's '('. */
const cell none = {-1, H_NONE};
// Rows 3 and 4 differ only in the assignment column: it must follow a bare variable, and "(x)"
// ends in state 4. Row 1 is row 0 without the unary operators, so two of them cannot stand side by
// side. Row 5 is row 0 plus the ')' of an empty argument list.
const cell fsa_groups[6][G_COUNT] = {
    /* 0 */ {{1, H_UNARY}, {1, H_UNARY}, none, none, {0, H_IF}, none, none, {0, H_LBRACKET},
             none, none, {2, H_FUNCTION}, {3, H_VARIABLE}, {4, H_CONSTANT}, none},
    /* 1 */ {none, none, none, none, {0, H_IF}, none, none, {0, H_LBRACKET}, none, none,
             {2, H_FUNCTION}, {3, H_VARIABLE}, {4, H_CONSTANT}, none},
    /* 2 */ {none, none, none, none, none, none, none, {5, H_LBRACKET}, none, none, none, none,
             none, none},
    /* 3 */ {none, {0, H_BINARY}, {0, H_BINARY}, {0, H_BINARY}, none, {0, H_THEN}, {0, H_ELSE},
             none, {4, H_RBRACKET}, {0, H_COMMA}, none, none, none, {STATE_ACCEPT, H_END}},
    /* 4 */ {none, {0, H_BINARY}, {0, H_BINARY}, none, none, {0, H_THEN}, {0, H_ELSE}, none,
             {4, H_RBRACKET}, {0, H_COMMA}, none, none, none, {STATE_ACCEPT, H_END}},
    /* 5 */ {{1, H_UNARY}, {1, H_UNARY}, none, none, {0, H_IF}, none, none, {0, H_LBRACKET},
             {4, H_RBRACKET_AFTER_LBRACKET}, none, {2, H_FUNCTION}, {3, H_VARIABLE},
             {4, H_CONSTANT}, none},
};

// The state of one expr_compile call. The stack is borrowed from the workspace, so two
// compilations must not use the same workspace at the same time.
struct compilation {
    expr_workspace *ws;
    expr_program *program;
    container<oprtr_stack_item> *stack;
    std::vector<std::string> names;  /* distinct variable names, by slot */
};

// Index of the item appended last, or -1 for an empty program. Jump targets are patched with this
// value, so it must be read right after the append it refers to.
int last_position(const compilation &c)
{
    return c.program->items.count - 1;
}

int append(compilation &c, rps_item &&item)
{
    return expr_push(&c.program->items, std::move(item));
}

int append_operator(compilation &c, int32_t code)
{
    rps_item item;
    item.kind = RPS_OPERATOR;
    item.int_value = code;
    return append(c, std::move(item));
}

int append_integer(compilation &c, int32_t value, uint8_t role)
{
    rps_item item;
    item.kind = RPS_CONSTANT;
    item.type = TYPE_INT;
    item.int_value = value;
    item.role = role;
    return append(c, std::move(item));
}

// Appends the place for a jump target, -1 until the end of the branch is known. handle_else fills
// in the one of THEN, close_conditions the one of ELSE.
int append_target(compilation &c)
{
    rps_item item;
    item.kind = RPS_TARGET;
    item.type = TYPE_INT;
    item.int_value = -1;
    item.role = ROLE_TARGET;
    return append(c, std::move(item));
}

// Null when the stack is empty. The pointer refers to an element of the stack, so take it again
// after a push or a delete.
oprtr_stack_item *top(compilation &c)
{
    return c.stack->count ? &c.stack->items[static_cast<size_t>(c.stack->count - 1)] : nullptr;
}

int push_operator(compilation &c, int32_t code, int32_t precedence, int32_t argument_count)
{
    oprtr_stack_item item;
    item.code = code;
    item.precedence = precedence;
    item.argument_count = argument_count;
    return expr_push(c.stack, std::move(item));
}

/* Moves every stacked operator of precedence at least p to the program. */
int flush(compilation &c, int32_t p)
{
    while (oprtr_stack_item *t = top(c)) {
        if (t->precedence < p)
            break;
        // Copied first, because t points at the element that the next call deletes.
        int32_t code = t->code;
        expr_delete_last_element(c.stack);
        if (append_operator(c, code) != 0)
            return EXPR_ERR_MEMORY;
    }
    return 0;
}

/*
 * A NOT read where an operand is expected after a binary operator that binds
 * at least as tightly ("x + NOT y", "x * NOT y") would push that operator to
 * the program before its right operand, so that at run time it would take
 * whatever value lies below ("1 = 2 + NOT 3" ran as "(1 + 2) = NOT 3"). The
 * operator becomes OP_NO_OPERAND, which fails the run when reached.
 */
void mark_operator_without_operand(compilation &c, int32_t not_precedence)
{
    // Looking at the top alone is enough: flush moves it to the program first, so a run reaches it
    // before the operators that were below it. IF and '(' are left alone because an operand may
    // rightly begin after them.
    oprtr_stack_item *t = top(c);
    if (t && t->code != OP_IF && t->code != OP_LBRACKET && t->precedence >= not_precedence)
        t->code = OP_NO_OPERAND;
}

/* Pops every IF whose THEN and ELSE are read; its ELSE branch ends here. */
void close_conditions(compilation &c)
{
    // Loops because one token can end several conditions: in "IF a THEN b ELSE IF c THEN d ELSE e"
    // the end of the text closes the inner IF and then the outer one.
    while (oprtr_stack_item *t = top(c)) {
        if (t->code != OP_IF || t->then_position < 0 || t->else_position < 0)
            break;
        // The target is the last item of the ELSE branch, not the one behind it, so a jump has to
        // go on with the item after its target.
        c.program->items.items[static_cast<size_t>(t->else_position)].int_value = last_position(c);
        expr_delete_last_element(c.stack);
    }
}

// Ends the current subexpression before a bracket, comma, THEN, ELSE or the end of the text. IF
// and '(' are stacked with precedence 0, so flushing down to 1 stops at the nearest of them.
int flush_and_close(compilation &c)
{
    if (flush(c, 1) != 0)
        return EXPR_ERR_MEMORY;
    close_conditions(c);
    return 0;
}

// A plain '(' is stacked with argument count 0 and a function's with 1, which is how commas and
// calls tell them apart. Null is allowed and gives false.
bool is_function_bracket(const oprtr_stack_item *t)
{
    return t && t->code == OP_LBRACKET && t->argument_count > 0;
}

int handle_rbracket(compilation &c)
{
    if (flush_and_close(c) != 0)
        return EXPR_ERR_MEMORY;
    oprtr_stack_item *t = top(c);
    if (!t || t->code != OP_LBRACKET)
        return EXPR_ERR_RBRACKET;
    int32_t arguments = t->argument_count;
    expr_delete_last_element(c.stack);
    // The count includes the function code, which was appended before the arguments: f(x, y)
    // becomes the code of f, x, y, 3, OP_CALL. A plain bracket leaves nothing in the program.
    if (arguments > 0 && (append_integer(c, arguments + 1, ROLE_VALUE) != 0 ||
                          append_operator(c, OP_CALL) != 0))
        return EXPR_ERR_MEMORY;
    return 0;
}

// Handles f(), where the bracket already carries count 1 though no argument was read. That count
// is therefore ignored, and the 1 appended stands for the function code alone.
int handle_rbracket_after_lbracket(compilation &c)
{
    if (!is_function_bracket(top(c)))
        return EXPR_ERR_RBRACKET;
    expr_delete_last_element(c.stack);
    if (append_integer(c, 1, ROLE_VALUE) != 0 || append_operator(c, OP_CALL) != 0)
        return EXPR_ERR_MEMORY;
    return 0;
}

// Lays out the test of a condition. "IF a THEN b ELSE c" becomes 0 a, 1 target, 2 OP_JUMP_IF_ZERO,
// 3 b, 4 target, 5 OP_JUMP, 6 c; the target at 1 ends up as 5 and the one at 4 as 6.
int handle_then(compilation &c)
{
    if (flush_and_close(c) != 0)
        return EXPR_ERR_MEMORY;
    oprtr_stack_item *t = top(c);
    // After the flush the top must be an IF still waiting for its THEN; a position of 0 or more
    // means that keyword was already read.
    if (!t || t->code != OP_IF || t->then_position >= 0 || t->else_position >= 0)
        return EXPR_ERR_THEN;
    if (append_target(c) != 0)
        return EXPR_ERR_MEMORY;
    // t is still valid here, since append_target adds to the program and not to the operator
    // stack.
    t->then_position = last_position(c);
    return append_operator(c, OP_JUMP_IF_ZERO) != 0 ? EXPR_ERR_MEMORY : 0;
}

int handle_else(compilation &c)
{
    if (flush_and_close(c) != 0)
        return EXPR_ERR_MEMORY;
    oprtr_stack_item *t = top(c);
    if (!t || t->code != OP_IF || t->then_position < 0 || t->else_position >= 0)
        return EXPR_ERR_ELSE;
    if (append_target(c) != 0)
        return EXPR_ERR_MEMORY;
    t->else_position = last_position(c);
    if (append_operator(c, OP_JUMP) != 0)
        return EXPR_ERR_MEMORY;
    // Patched only after OP_JUMP is appended, so that a false condition skips the THEN branch
    // together with the jump that ends it.
    c.program->items.items[static_cast<size_t>(t->then_position)].int_value = last_position(c);
    return 0;
}

int handle_variable(compilation &c, const char *token, size_t length)
{
    rps_item item;
    item.kind = RPS_VARIABLE;
    item.name.assign(token, length);
    // A repeated name gets the slot of its first use: "a + b * a" gives slots 0, 1, 0. The search
    // is linear over the distinct names.
    auto found = std::find(c.names.begin(), c.names.end(), item.name);
    item.slot = static_cast<int32_t>(found - c.names.begin());
    if (found == c.names.end())
        c.names.push_back(item.name);
    return append(c, std::move(item));
}

int handle_constant(compilation &c, const char *token, size_t length)
{
    rps_item item;
    item.kind = RPS_CONSTANT;
    item.type = TYPE_TEXT;
    // The length test keeps a lone quote, which is both first and last character, from making
    // length - 2 wrap around.
    if (length >= 2 && token[0] == '"' && token[length - 1] == '"') {
        /* Everything between the outer quotes, doubled quotes left doubled. */
        item.text.assign(token + 1, length - 2);
    } else {
        item.text.assign(token, length);
        double value;
        if (!expr_read_number(item.text.c_str(), &value))
            return EXPR_ERR_NUMBER;
        int32_t as_int = expr_to_int32(value);
        // Kept as an integer only if it fits 32 bits and is written without point or exponent: 12
        // is stored in int_value, while 12.0 and 3000000000 are stored in number.
        if (value == as_int && item.text.find_first_of(".eE") == std::string::npos)
            item.int_value = as_int;
        else
            item.number = value;
    }
    double value = 0;
    // Works out at compile time whether the text reads as a number, for quoted constants too: "12"
    // gives 1 with value 12, "abc" gives -1, and an empty text counts as the number 0.
    item.text_number =
        item.text.empty() || expr_read_number(item.text.c_str(), &value) ? 1 : -1;
    item.text_value = value;
    return append(c, std::move(item));
}

int run_handler(compilation &c, int h, int input, const char *token, size_t length)
{
    expr_workspace *ws = c.ws;
    switch (h) {
    case H_UNARY: {
        int32_t p = ws->unary_precedence[input];
        // Must come before the flush, which would already have moved the operator to the program.
        if (input == OP_NOT)
            mark_operator_without_operand(c, p);
        if (flush(c, p) != 0)
            return EXPR_ERR_MEMORY;
        // Plus and minus reach this point with the same codes as the binary operators, so they get
        // codes of their own for the run.
        int32_t code = input == OP_NOT ? OP_NOT : input == OP_PLUS ? OP_UNARY_PLUS : OP_UNARY_MINUS;
        return push_operator(c, code, p, 0) != 0 ? EXPR_ERR_MEMORY : 0;
    }
    case H_BINARY: {
        int32_t p = ws->binary_precedence[input];
        // Equal precedence is flushed too, which groups to the left: "a - b - c" becomes a b - c
        // -.
        if (flush(c, p) != 0)
            return EXPR_ERR_MEMORY;
        return push_operator(c, input, p, 0) != 0 ? EXPR_ERR_MEMORY : 0;
    }
    case H_LBRACKET: {
        // The flag set by H_FUNCTION is used up here. State 2 admits only '(', so it cannot pass
        // to a later bracket.
        int32_t arguments = ws->status.function_pending ? 1 : 0;
        ws->status.function_pending = false;
        return push_operator(c, OP_LBRACKET, 0, arguments) != 0 ? EXPR_ERR_MEMORY : 0;
    }
    case H_RBRACKET:
        return handle_rbracket(c);
    case H_RBRACKET_AFTER_LBRACKET:
        return handle_rbracket_after_lbracket(c);
    case H_COMMA: {
        // The argument before the comma must be complete in the program before the bracket below
        // it can be seen and its count raised.
        if (flush_and_close(c) != 0)
            return EXPR_ERR_MEMORY;
        oprtr_stack_item *t = top(c);
        if (!is_function_bracket(t))
            return EXPR_ERR_COMMA;
        t->argument_count++;
        return 0;
    }
    case H_FUNCTION:
        ws->status.function_pending = true;
        return append_integer(c, input, ROLE_FUNCTION_CODE) != 0 ? EXPR_ERR_MEMORY : 0;
    case H_VARIABLE:
        return handle_variable(c, token, length);
    case H_CONSTANT:
        return handle_constant(c, token, length);
    case H_IF: {
        if (push_operator(c, OP_IF, 0, 0) != 0)
            return EXPR_ERR_MEMORY;
        return 0;
    }
    case H_THEN:
        return handle_then(c);
    case H_ELSE:
        return handle_else(c);
    case H_END:
        if (flush_and_close(c) != 0)
            return EXPR_ERR_MEMORY;
        // Anything still stacked makes the text incomplete, for example an unclosed '(' or an IF
        // without ELSE.
        return c.stack->count == 0 ? 0 : EXPR_ERR_END;
    }
    return EXPR_ERR_UNEXPECTED;
}

/* Token text for a log line: quoted and cut to 256 characters. */
std::string loggable(const char *token, size_t length)
{
    return log_quote(std::string(token, std::min<size_t>(length, 256)).c_str());
}

// Logs one message per parse error. The position is capped because the message takes an int, and
// the end error carries none.
void log_failure(int code, const char *token, size_t length, size_t position)
{
    int pos = static_cast<int>(std::min<size_t>(position, INT32_MAX));
    switch (code) {
    case EXPR_ERR_RBRACKET:
        LOG_MSG(LOG_ERROR, MOD, "EXPR_ERR_PARSE_RBRACKET_MSG", pos);
        break;
    case EXPR_ERR_COMMA:
        LOG_MSG(LOG_ERROR, MOD, "EXPR_ERR_PARSE_COMMA_MSG", pos);
        break;
    case EXPR_ERR_THEN:
        LOG_MSG(LOG_ERROR, MOD, "EXPR_ERR_PARSE_THEN_MSG", pos);
        break;
    case EXPR_ERR_ELSE:
        LOG_MSG(LOG_ERROR, MOD, "EXPR_ERR_PARSE_ELSE_MSG", pos);
        break;
    case EXPR_ERR_END:
        LOG_MSG(LOG_ERROR, MOD, "EXPR_ERR_PARSE_END_MSG");
        break;
    case EXPR_ERR_NUMBER:
        LOG_MSG(LOG_ERROR, MOD, "EXPR_ERR_PARSE_NUMBER_MSG", pos);
        break;
    case EXPR_ERR_TOKEN:
        LOG_MSG(LOG_ERROR, MOD, "EXPR_ERR_PARSE_TOKEN_MSG", loggable(token, length), pos);
        break;
    case EXPR_ERR_UNEXPECTED:
        LOG_MSG(LOG_ERROR, MOD, "EXPR_ERR_PARSE_UNEXPECT_MSG", loggable(token, length), pos);
        break;
    default:
        break;  /* memory: logged where it ran short */
    }
}

// Reads a token, looks up the cell for state and group, runs its handler and changes state only if
// that succeeded. Returns 0 on acceptance, otherwise the first error, logged once.
int run_automaton(compilation &c, const char *text)
{
    size_t position = 0, accepted_end = 0;
    int state = 0;
    for (;;) {
        size_t start = 0, length = 0;
        int rc = expr_read_next_token(text, &position, &start, &length);
        // A tokenizer result other than 0 is itself the input, and only on 0 is there a token to
        // classify. Either call can give a negative value, which ends the parse as an error.
        int input = rc;
        if (rc == 0)
            input = expr_get_fsa_input(c.ws, text + start, length);
        if (input >= 0) {
            const cell &next = fsa_groups[state][group_of(input)];
            if (next.next < 0) {
                rc = EXPR_ERR_UNEXPECTED;
            } else {
                rc = run_handler(c, next.handler, input, text + start, length);
                if (rc == 0) {
                    accepted_end = start + length;
                    if (next.next == STATE_ACCEPT)
                        return 0;
                    state = next.next;
                    continue;
                }
            }
        } else {
            rc = input;
        }
        // The position counts from 1 and is the one just behind the last accepted token, not the
        // start of the rejected one: for "a + )" it is 4, the blank after the plus.
        log_failure(rc, text + start, length, accepted_end + 1);
        return rc;
    }
}

}  // namespace

// Sets *out only on success; on an error it keeps what it held and the partial program is freed.
int expr_compile(expr_workspace *ws, const char *text, std::unique_ptr<expr_program> *out)
{
    try {
        auto program = std::make_unique<expr_program>();
        if (expr_init_container(&program->items, 30) != 0)
            return EXPR_ERR_MEMORY;
        // A compilation that failed may have left operators stacked or the function flag set, so
        // both are reset before the workspace is used again.
        ws->operator_stack.count = 0;
        ws->status.function_pending = false;
        compilation c{ws, program.get(), &ws->operator_stack, {}};
        int rc = run_automaton(c, text);
        if (rc != 0)
            return rc;
        program->variable_names = std::move(c.names);
        // Counts the items that are not operators, jump targets and argument counts included: "IF
        // a THEN b ELSE c" has seven items and a push_count of 5.
        for (int32_t i = 0; i < program->items.count; i++)
            if (program->items.items[static_cast<size_t>(i)].kind != RPS_OPERATOR)
                program->push_count++;
        *out = std::move(program);
        return 0;
    } catch (const std::bad_alloc &) {
        // Strings and vectors that grow in the handlers can throw, so exhausted memory is turned
        // into the same code the handlers return.
        expr_log_memory("expr_parse");
        return EXPR_ERR_MEMORY;
    }
}
