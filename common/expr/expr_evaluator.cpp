/*
 * Evaluator of compiled programs: the operand stack, the variables of a run
 * and their resolution through the caller's resolver, the conversions of
 * operands between integer, number and text, and the operators.
 */
#include "expr_engine.h"
#include "zef_string.h"

#include <cmath>
#include <cstdlib>

// Writes the tags and the integer but leaves own and number_state as they were. The stale
// number_state does no harm, since it is read for text operands and whatever makes an operand a
// text sets it again. Resetting variable to -1 matters most, because the conversions look at
// variable before type.
void expr_set_int(oprnd_stack_item *op, int32_t value)
{
    op->variable = -1;
    op->type = TYPE_INT;
    op->role = ROLE_VALUE;
    op->text_in_own = false;
    op->int_value = value;
}

void expr_set_num(oprnd_stack_item *op, double value)
{
    op->variable = -1;
    op->type = TYPE_NUMBER;
    op->role = ROLE_VALUE;
    op->text_in_own = false;
    op->number = value;
}

// The returned string is empty and the caller fills it. A view into this operand's own text does
// not survive the call, so a caller still holding one must append in place instead, as concat
// does.
std::string *expr_set_own_text(oprnd_stack_item *op)
{
    op->variable = -1;
    op->type = TYPE_TEXT;
    op->role = ROLE_VALUE;
    op->number_state = 0;
    op->text_in_own = true;
    op->own.clear();
    return &op->own;
}

// Must run before the next run renames the slots, since the loop relies on the count of the
// previous run. Afterwards v.value may still point at a released copy; prepare clears resolved so
// that it is not read again.
void expr_reset_variables_array(expr_workspace *ws)
{
    if (ws->variables_own_values) {
        for (int32_t i = 0; i < ws->variables.count; i++) {
            var &v = ws->variables.items[static_cast<size_t>(i)];
            // Swapping with an empty string gives the storage back, which clear() need not do.
            std::string().swap(v.copy);
            v.owned = false;
        }
        ws->variables_own_values = false;
    }
    ws->variables.count = 0;
}

namespace {

int syntax_error()
{
    LOG_MSG(LOG_ERROR, MOD, "EXPR_ERR_SYNTAX_MSG");
    return EXPR_ERR_SYNTAX;
}

int not_a_number(const char *text)
{
    LOG_MSG(LOG_ERROR, MOD, "EXPR_ERR_EVAL_STRNUM_MSG", log_quote(text));
    return EXPR_ERR_NOT_NUMBER;
}

// Asks the resolver on first use and remembers the answer for the rest of the run. The pointer is
// kept and not copied, so the resolver's text has to stay valid and unchanged until the run ends.
// A failed lookup leaves the variable unresolved.
int resolve(expr_workspace *ws, void *ctx, expr_var_lookup_fn fn, var *v)
{
    if (v->resolved)
        return 0;
    const char *name = v->name->c_str();
    const char *value = nullptr;
    if (!fn || !fn(ctx, name, &value)) {
        LOG_MSG(LOG_DEBUG, MOD, "EXPR_ERR_EVAL_UNDEF_MSG", log_quote(name));
        return EXPR_ERR_UNDEFINED;
    }
    if (!value)
        value = "";  /* known but given no text: the empty text */
    v->resolved = true;
    v->owned = false;
    v->type = TYPE_TEXT;
    v->value = value;
    // Numeric uses need no length, so the strlen is left to expr_get_operand_str_value.
    v->value_length = SIZE_MAX;  /* measured when the text is needed */
    v->number_state = 0;
    (void)ws;
    return 0;
}

// The operand must refer to a variable (index 0 or more). The pointer holds for the whole run
// because prepare sizes the array before the first item is executed.
var *variable_of(expr_workspace *ws, const oprnd_stack_item *op)
{
    return &ws->variables.items[static_cast<size_t>(op->variable)];
}

/* The number a text reads as (the empty text: 0), remembered in *state and *number. */
inline int text_number(const char *text, int8_t *state, double *number)
{
    // Failure is remembered as well as success: a text marked -1 is not parsed again, though each
    // further use as a number logs the error once more.
    if (*state == 0) {
        if (text[0] == '\0') {
            *number = 0;
            *state = 1;
        } else {
            *state = expr_read_number(text, number) ? 1 : -1;
        }
    }
    return *state > 0 ? 0 : not_a_number(text);
}

/* The operand as a number; inline, as every arithmetic step needs it twice. */
inline int operand_number(expr_workspace *ws, void *ctx, expr_var_lookup_fn fn,
                          oprnd_stack_item *op, double *value)
{
    if (op->variable < 0 && op->type == TYPE_NUMBER) {
        *value = op->number;
        return 0;
    }
    // Tested before the type, because a variable operand carries TYPE_TEXT while its own text
    // fields are left over from earlier use.
    if (op->variable >= 0) {
        var *v = variable_of(ws, op);
        int rc = resolve(ws, ctx, fn, v);
        if (rc != 0)
            return rc;
        // The reading is stored in the variable and not in the operand, so multiplying x by x
        // parses its text once.
        if (text_number(v->value, &v->number_state, &v->number) != 0)
            return EXPR_ERR_NOT_NUMBER;
        *value = v->number;
        return 0;
    }
    switch (op->type) {
    case TYPE_INT:
        *value = op->int_value;
        return 0;
    case TYPE_NUMBER:
        *value = op->number;
        return 0;
    default: {
        const char *text = op->text_in_own ? op->own.c_str() : op->ext;
        if (op->type == TYPE_NONE)
            text = "";
        if (text_number(text, &op->number_state, &op->number) != 0)
            return EXPR_ERR_NOT_NUMBER;
        *value = op->number;
        return 0;
    }
    }
}

}  // namespace

int expr_get_operand_num_value(expr_workspace *ws, void *ctx, expr_var_lookup_fn fn,
                               oprnd_stack_item *op, double *value)
{
    return operand_number(ws, ctx, fn, op, value);
}

// An integer operand is returned as it stands. Anything else is first read as a number and then
// narrowed by expr_to_int32, so a text that is not a number fails here too.
int expr_get_operand_int_value(expr_workspace *ws, void *ctx, expr_var_lookup_fn fn,
                               oprnd_stack_item *op, int32_t *value)
{
    if (op->variable < 0 && op->type == TYPE_INT) {
        *value = op->int_value;
        return 0;
    }
    double number;
    int rc = expr_get_operand_num_value(ws, ctx, fn, op, &number);
    if (rc != 0)
        return rc;
    *value = expr_to_int32(number);
    return 0;
}

// The view borrows from the variable, from the operand's own string or from the program's
// constant. It is good only until that source changes, so callers copy the bytes before they
// overwrite the operand.
int expr_get_operand_str_value(expr_workspace *ws, void *ctx, expr_var_lookup_fn fn,
                               oprnd_stack_item *op, text_view *value)
{
    if (op->variable >= 0) {
        var *v = variable_of(ws, op);
        int rc = resolve(ws, ctx, fn, v);
        if (rc != 0)
            return rc;
        if (v->value_length == SIZE_MAX)
            v->value_length = strlen(v->value);
        *value = {v->value, v->value_length};
        return 0;
    }
    switch (op->type) {
    case TYPE_INT:
        // The type stays TYPE_INT, so the operand still converts back to a number without parsing.
        // What does change is text_in_own, which lets concat append to this text directly.
        expr_set_str_int(&op->own, op->int_value);
        op->text_in_own = true;
        break;
    case TYPE_NUMBER:
        expr_set_str_num(&op->own, op->number);
        op->text_in_own = true;
        break;
    case TYPE_NONE:
        *value = {"", 0};
        return 0;
    default:
        break;
    }
    if (op->text_in_own)
        *value = {op->own.c_str(), op->own.size()};
    else
        *value = {op->ext, op->ext_length};
    return 0;
}

namespace {

// State of one execution. The stack is a raw pointer into the workspace's operand stack, so that
// vector must not grow while a run is in progress.
struct run {
    expr_workspace *ws;
    void *ctx;
    expr_var_lookup_fn fn;
    oprnd_stack_item *stack;  /* room for every push of the program */
    int32_t depth;            /* operands on the stack */
    int32_t program_length;
};

// There is no range check here; callers compare depth with what they need before they ask for an
// operand.
oprnd_stack_item *at(run &r, int32_t index)
{
    return r.stack + index;
}

/* The operand refers to the variable, which is resolved at its first use. */
void push_variable(run &r, const rps_item &item)
{
    // No capacity test is needed: prepare made room for push_count operands, and forward-only
    // jumps keep any item from pushing twice.
    oprnd_stack_item *op = at(r, r.depth++);
    op->variable = item.slot;
    op->type = TYPE_TEXT;
    op->role = ROLE_VALUE;
    op->text_in_own = false;
}

/* A constant or a jump target, copied from the item. */
void push_constant(run &r, const rps_item &item)
{
    oprnd_stack_item *op = at(r, r.depth++);
    op->role = item.role;
    op->text_in_own = false;
    op->variable = -1;
    op->type = item.type;
    op->int_value = item.int_value;
    op->number = item.number;
    if (item.type == TYPE_TEXT) {
        // The text is borrowed from the program, which therefore must outlive the run. The reading
        // made at compile time comes along, so a numeric constant such as "12" is not parsed again
        // at run time.
        op->ext = item.text.c_str();
        op->ext_length = item.text.size();
        op->number_state = item.text_number;
        op->number = item.text_value;
    }
}

/* Text of two numbers as the "=" and "!=" operators compare them. */
int equal(run &r, oprnd_stack_item *left, oprnd_stack_item *right, bool *result)
{
    // Both sides become text first, even two computed numbers, and are then read back as numbers.
    // So "1.0" equals "1", and an empty text equals 0. If either side is not a number, the bytes
    // must match exactly, letter case included.
    text_view rv, lv;
    int rc = expr_get_operand_str_value(r.ws, r.ctx, r.fn, right, &rv);
    if (rc == 0)
        rc = expr_get_operand_str_value(r.ws, r.ctx, r.fn, left, &lv);
    if (rc != 0)
        return rc;
    double ln, rn;
    bool l_number = lv.length == 0 ? (ln = 0, true) : expr_read_number(lv.data, &ln);
    bool r_number = rv.length == 0 ? (rn = 0, true) : expr_read_number(rv.data, &rn);
    if (l_number && r_number)
        *result = ln == rn;
    else
        *result = lv.length == rv.length && memcmp(lv.data, rv.data, lv.length) == 0;
    return 0;
}

// The left operand must still refer to a variable; a computed value or a constant is refused.
// Operands already on the stack that refer to the same variable see the new text, because they
// hold its index and not its value.
int assign(run &r, oprnd_stack_item *left, oprnd_stack_item *right)
{
    if (left->variable < 0)
        return EXPR_ERR_ASSIGN;
    text_view rv;
    int rc = expr_get_operand_str_value(r.ws, r.ctx, r.fn, right, &rv);
    if (rc != 0)
        return rc;
    var *v = variable_of(r.ws, left);
    // The new text is built apart from v->copy because rv may point into that very string, as when
    // a variable assigned earlier is assigned to itself. The value pointer is taken after the
    // swap, since a short string keeps its characters inside the object.
    std::string value(rv.data, rv.length);
    v->copy.swap(value);
    v->owned = true;
    v->resolved = true;
    v->type = TYPE_TEXT;
    v->value = v->copy.c_str();
    v->value_length = v->copy.size();
    v->number_state = 0;
    // Tells expr_reset_variables_array that there are copies to release.
    r.ws->variables_own_values = true;
    return 0;  /* the result is the variable itself, left where it stands */
}

int concat(run &r, oprnd_stack_item *left, oprnd_stack_item *right)
{
    text_view rv, lv;
    int rc = expr_get_operand_str_value(r.ws, r.ctx, r.fn, right, &rv);
    if (rc == 0)
        rc = expr_get_operand_str_value(r.ws, r.ctx, r.fn, left, &lv);
    if (rc != 0)
        return rc;
    // Covers earlier concatenations and also numbers that the conversion above has just written
    // into own. Appending in place lets a chain of concatenations grow one buffer. The old numeric
    // reading must go: "1" joined with "2" now reads as 12.
    if (left->variable < 0 && left->text_in_own) {
        left->type = TYPE_TEXT;
        left->number_state = 0;
        left->own.append(rv.data, rv.length);
        return 0;
    }
    // Here lv points at a variable or a constant, not into left's own string, so clearing that
    // string leaves lv intact.
    std::string *out = expr_set_own_text(left);
    out->reserve(lv.length + rv.length);
    out->assign(lv.data, lv.length);
    out->append(rv.data, rv.length);
    return 0;
}

/* Whether a jump from pc to target is one the compiler makes: forward and
 * inside the program. Forward jumps run every item at most once, so the
 * stack never holds more than the program's pushes. */
bool forward_jump(const run &r, int32_t pc, int32_t target)
{
    // The target is the item before the one to run next, because the loop in execute still adds
    // one. A jump at 3 to target 7 goes on at item 8, and a target of program_length - 1 ends the
    // program.
    return target > pc && target < r.program_length;
}

/* The two top operands of a binary step, both plain values (the right one
 * of a conditional jump is its target); false when the stack holds no such pair. */
bool two_operands(run &r, int32_t code, oprnd_stack_item **left, oprnd_stack_item **right)
{
    if (r.depth < 2)
        return false;
    *right = at(r, r.depth - 1);
    *left = at(r, r.depth - 2);
    return (*left)->role == ROLE_VALUE &&
           ((*right)->role == ROLE_VALUE || code == OP_JUMP_IF_ZERO);
}

int divide_by_zero()
{
    LOG_MSG(LOG_ERROR, MOD, "EXPR_ERR_EVAL_DIVBY0_MSG");
    return EXPR_ERR_DIV_BY_ZERO;
}

/* + - * / and the orderings: both operands as numbers, the right one first. */
int arithmetic(run &r, int32_t code)
{
    // The result replaces the left operand and the stack shrinks by one. On an error the depth
    // stays as it was, which does no harm because the run ends there.
    oprnd_stack_item *left, *right;
    if (!two_operands(r, code, &left, &right))
        return syntax_error();
    double rn, ln;
    int rc = operand_number(r.ws, r.ctx, r.fn, right, &rn);
    if (rc == 0)
        rc = operand_number(r.ws, r.ctx, r.fn, left, &ln);
    if (rc != 0)
        return rc;
    switch (code) {
    case OP_PLUS: expr_set_num(left, ln + rn); break;
    case OP_MINUS: expr_set_num(left, ln - rn); break;
    case OP_MUL: expr_set_num(left, ln * rn); break;
    case OP_DIV:
        // An empty text counts as 0, so dividing by an empty variable ends here too.
        if (rn == 0)
            return divide_by_zero();
        expr_set_num(left, ln / rn);
        break;
    case OP_GT: expr_set_int(left, ln > rn); break;
    case OP_GE: expr_set_int(left, ln >= rn); break;
    case OP_LE: expr_set_int(left, ln <= rn); break;
    // Stands for OP_LT, the one code left among those that operate sends here.
    default: expr_set_int(left, ln < rn); break;
    }
    r.depth--;
    return 0;
}

/* The other binary steps: equality, concatenation, assignment, AND, OR and
 * the conditional jump. */
int binary(run &r, int32_t code, int32_t *pc)
{
    oprnd_stack_item *left, *right;
    if (!two_operands(r, code, &left, &right))
        return syntax_error();
    int rc = 0;
    switch (code) {
    case OP_EQ: case OP_NE: {
        bool same;
        rc = equal(r, left, right, &same);
        if (rc != 0)
            return rc;
        expr_set_int(left, code == OP_EQ ? same : !same);
        break;
    }
    case OP_CONCAT:
        rc = concat(r, left, right);
        break;
    case OP_ASSIGN:
        rc = assign(r, left, right);
        break;
    case OP_OR: case OP_AND: {
        int32_t ri, li;
        // Both sides are converted before either is judged; there is no short circuit. An
        // undefined variable on one side fails the step even when the other side would settle the
        // answer.
        rc = expr_get_operand_int_value(r.ws, r.ctx, r.fn, right, &ri);
        if (rc == 0)
            rc = expr_get_operand_int_value(r.ws, r.ctx, r.fn, left, &li);
        if (rc != 0)
            return rc;
        expr_set_int(left, code == OP_OR ? (li != 0 || ri != 0) : (li != 0 && ri != 0));
        break;
    }
    case OP_JUMP_IF_ZERO: {
        int32_t target, condition;
        // two_operands lets any role pass on the right for this code, so the target is verified
        // here.
        if (right->role != ROLE_TARGET)
            return syntax_error();
        target = right->int_value;
        rc = expr_get_operand_int_value(r.ws, r.ctx, r.fn, left, &condition);
        if (rc != 0)
            return rc;
        // Checked before the condition is looked at, so a bad target fails whether or not the jump
        // would be taken.
        if (!forward_jump(r, *pc, target))
            return syntax_error();
        if (condition == 0)
            *pc = target;
        // Condition and target both go, so each branch starts with the stack as it was before the
        // condition was pushed.
        r.depth -= 2;
        return 0;
    }
    default:
        return syntax_error();
    }
    if (rc != 0)
        return rc;
    r.depth--;
    return 0;
}

int unary(run &r, int32_t code, int32_t *pc)
{
    int32_t n = r.depth;
    if (n < 1)
        return syntax_error();
    oprnd_stack_item *op = at(r, n - 1);
    // A jump takes a target and the other unary codes take a plain value; function codes are
    // refused in both cases.
    if (op->role != (code == OP_JUMP ? ROLE_TARGET : ROLE_VALUE))
        return syntax_error();
    switch (code) {
    case OP_NOT: {
        int32_t v;
        int rc = expr_get_operand_int_value(r.ws, r.ctx, r.fn, op, &v);
        if (rc != 0)
            return rc;
        expr_set_int(op, v == 0);
        return 0;
    }
    case OP_UNARY_MINUS: {
        double v;
        int rc = expr_get_operand_num_value(r.ws, r.ctx, r.fn, op, &v);
        if (rc != 0)
            return rc;
        expr_set_num(op, -v);
        return 0;
    }
    case OP_UNARY_PLUS: {
        // Any other value stays as it is, type included. A text is not tested for being a number.
        if (op->variable < 0)
            return 0;
        /* The value stays; the reference to the variable goes. The text is
         * the variable's, so the operand's own storage takes it in place. */
        text_view v;
        int rc = expr_get_operand_str_value(r.ws, r.ctx, r.fn, op, &v);
        if (rc != 0)
            return rc;
        expr_set_own_text(op)->assign(v.data, v.length);
        return 0;
    }
    case OP_JUMP: {
        int32_t target = op->int_value;
        if (!forward_jump(r, *pc, target))
            return syntax_error();
        *pc = target;
        r.depth--;
        return 0;
    }
    default:
        return syntax_error();
    }
}

// The stack holds, from the bottom, the function code, the arguments and a count that includes the
// code. With three arguments the count is 4 and the depth 5: n becomes 4, argc 3, and the code
// lies at index 0. The result takes the place of the code, leaving a depth of 1.
int call(run &r)
{
    int32_t n = r.depth;
    if (n < 1)
        return syntax_error();
    int32_t count;
    int rc = expr_get_operand_int_value(r.ws, r.ctx, r.fn, at(r, n - 1), &count);
    if (rc != 0)
        return rc;
    n--;
    int32_t argc = count - 1;
    /* At most four arguments; the function code must lie below them. */
    if (argc < 0 || argc > 4 || argc >= n)
        return syntax_error();
    oprnd_stack_item *code_slot = at(r, n - argc - 1);
    if (code_slot->role != ROLE_FUNCTION_CODE || code_slot->type != TYPE_INT)
        return syntax_error();
    int32_t code = code_slot->int_value;
    int needed = expr_function_arguments(code);
    // Surplus arguments are accepted. If one is needed and three are given, args points at the
    // third and the first two are dropped unread.
    if (needed < 0 || argc < needed)
        return syntax_error();
    for (int32_t i = n - argc; i < n; i++)
        if (at(r, i)->role != ROLE_VALUE)
            return syntax_error();
    /* The function reads its arguments from the last one. */
    oprnd_stack_item *args = at(r, n - needed);
    // The code has been copied out by now, so its slot can become a blank value for the result. It
    // lies below the arguments, so storing the result does not overwrite them.
    code_slot->role = ROLE_VALUE;
    code_slot->type = TYPE_NONE;
    rc = expr_run_function(r.ws, r.ctx, r.fn, code, args, needed, code_slot);
    if (rc != 0)
        return rc;
    r.depth = n - argc;
    return 0;
}

// Codes not listed fall through to binary, which rejects the ones it does not know as syntax
// errors.
int operate(run &r, int32_t code, int32_t *pc)
{
    switch (code) {
    case OP_PLUS: case OP_MINUS: case OP_MUL: case OP_DIV:
    case OP_GT: case OP_GE: case OP_LE: case OP_LT:
        return arithmetic(r, code);
    case OP_CALL:
        return call(r);
    case OP_NO_OPERAND:
        return syntax_error();
    case OP_NOT: case OP_UNARY_PLUS: case OP_UNARY_MINUS: case OP_JUMP:
        return unary(r, code, pc);
    default:
        return binary(r, code, pc);
    }
}

// Runs the items in order and stores *result only on success. A jump changes pc inside operate,
// and the loop's increment then steps past the target.
int execute(run &r, const rps_item *items, char **result)
{
    for (int32_t pc = 0; pc < r.program_length; pc++) {
        const rps_item &item = items[pc];
        int rc = 0;
        switch (item.kind) {
        case RPS_VARIABLE:
            push_variable(r, item);
            break;
        case RPS_OPERATOR:
            rc = operate(r, item.int_value, &pc);
            break;
        default:
            push_constant(r, item);
            break;
        }
        if (rc != 0)
            return rc;
    }
    // Exactly one plain value must remain, so an empty program is a syntax error as well.
    if (r.depth != 1 || at(r, 0)->role != ROLE_VALUE)
        return syntax_error();
    oprnd_stack_item *last = at(r, 0);
    char formatted[EXPR_NUMBER_BUFFER + 1];
    text_view text = {formatted, 0};
    if (last->variable < 0 && last->type == TYPE_INT)
        text.length = expr_format_int(formatted, last->int_value);
    else if (last->variable < 0 && last->type == TYPE_NUMBER)
        text.length = expr_format_number(formatted, last->number);
    // A length of 0 means nothing was formatted: the operand is a text or a variable, or its
    // number is one the fast formatter cannot write. A program that is just a variable is resolved
    // here, so it can still fail as undefined at this late point.
    if (text.length == 0) {
        int rc = expr_get_operand_str_value(r.ws, r.ctx, r.fn, last, &text);
        if (rc != 0)
            return rc;
    }
    // The text may lie in the local buffer or in workspace storage that the next run reuses, so
    // the caller gets a copy of its own.
    char *copy = zef_strdup(text.data, text.length);
    if (!copy) {
        expr_log_memory("expr_evaluate");
        return EXPR_ERR_MEMORY;
    }
    *result = copy;
    return 0;
}

/* Room for the deepest stack and for every variable of the program, kept
 * from run to run; each variable starts unresolved. */
void prepare(expr_workspace *ws, const expr_program *program)
{
    container<oprnd_stack_item> &stack = ws->operand_stack;
    // The stack grows but is not cut back, which keeps the strings of its slots allocated for
    // later runs.
    if (stack.items.size() < static_cast<size_t>(program->push_count))
        stack.items.resize(static_cast<size_t>(program->push_count));
    stack.count = 0;
    const std::vector<std::string> &names = program->variable_names;
    if (ws->variables.items.size() < names.size())
        ws->variables.items.resize(names.size());
    // Names are pointers into the program, another reason it must outlive the run. The old value
    // and length may stay, since resolve overwrites them before they are read.
    for (size_t i = 0; i < names.size(); i++) {
        var &v = ws->variables.items[i];
        v.name = &names[i];
        v.resolved = false;
        v.owned = false;
        v.type = TYPE_NONE;
        v.number_state = 0;
    }
    ws->variables.count = static_cast<int32_t>(names.size());
}

}  // namespace

// The stack and the variables live in the workspace, so it serves one run at a time; a resolver
// must not start another evaluation on the same workspace. On failure *result is left untouched.
int expr_evaluate(expr_workspace *ws, void *ctx, expr_program *program, expr_var_lookup_fn fn,
                  char **result)
{
    if (!ws)
        return EXPR_ERR_NO_WORKSPACE;
    if (!program)
        return syntax_error();
    try {
        // The old copies are released first, while variables.count still describes the previous
        // run; prepare then sets up the new one.
        expr_reset_variables_array(ws);
        prepare(ws, program);
        // The stack pointer is taken after prepare, whose resize may move the storage.
        run r{ws, ctx, fn, ws->operand_stack.items.data(), 0, program->items.count};
        int rc = execute(r, program->items.items.data(), result);
        ws->operand_stack.count = r.depth;
        return rc;
    } catch (const std::bad_alloc &) {
        expr_log_memory("expr_evaluate");
        return EXPR_ERR_MEMORY;
    }
}
