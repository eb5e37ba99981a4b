/*
 * The expression engine's workspace and entry points: making and freeing a
 * workspace, the cache of compiled programs keyed by their text, and
 * expr_eval, which compiles (or finds) a text's program and runs it.
 */
#include "expr_engine.h"

#include <cstdlib>

void expr_log_memory(const char *function)
{
    LOG_MSG(LOG_ERROR, MOD, "EXPR_ERR_MEM_MSG", function);
}

void expr_log_range(const char *function, int32_t index, int32_t count)
{
    LOG_MSG(LOG_ERROR, MOD, "EXPR_ERR_RANGE_MSG", function, index, count);
}

expr_workspace *expr_init(int unused, void *nc_ctx)
{
    (void)unused;
    std::unique_ptr<expr_workspace> ws;
    try {
        ws = std::make_unique<expr_workspace>();
    } catch (const std::bad_alloc &) {
        expr_log_memory("expr_init");
        return nullptr;
    }
    ws->nc_ctx = nc_ctx;
    if (expr_init_ht(&ws->operators) != 0 || expr_init_ht(&ws->functions) != 0 ||
        expr_init_ht(&ws->cache) != 0 || expr_init_container(&ws->operator_stack, 50) != 0 ||
        expr_init_container(&ws->operand_stack, 50) != 0 ||
        expr_init_container(&ws->variables, 15) != 0 || expr_populate_operators(ws.get()) != 0 ||
        expr_populate_functions(ws.get()) != 0) {
        expr_log_memory("expr_init");
        return nullptr;
    }
    return ws.release();
}

void expr_set_nc_lookup(expr_workspace *ws, expr_nc_lookup_fn lookup)
{
    if (ws)
        ws->nc_lookup = lookup;
}

namespace {

/* The cached entry of text (length bytes, bucket given), or nullptr. */
expr_cache_item *find_cached(expr_workspace *ws, const char *text, size_t length, unsigned bucket)
{
    container<expr_cache_item> &b = ws->cache.buckets[bucket];
    for (int32_t i = 0; i < b.count; i++) {
        expr_cache_item &e = b.items[static_cast<size_t>(i)];
        if (static_cast<size_t>(e.length) == length && memcmp(e.text.data(), text, length) == 0)
            return &e;
    }
    return nullptr;
}

}  // namespace

int expr_parse(expr_workspace *ws, const char *text, expr_program **program)
{
    if (!ws)
        return EXPR_ERR_NO_WORKSPACE;
    if (!text)
        text = "";
    /* Length and bucket in one pass: this is the cost of every cache hit. */
    size_t length = strlen(text);
    unsigned bucket = expr_get_hashkey(text, length);
    if (length > INT32_MAX) {
        expr_log_memory("expr_parse");
        return EXPR_ERR_MEMORY;
    }
    if (expr_cache_item *hit = find_cached(ws, text, length, bucket)) {
        *program = hit->program.get();
        return 0;
    }
    std::unique_ptr<expr_program> compiled;
    int rc = expr_compile(ws, text, &compiled);
    if (rc != 0)
        return rc;
    try {
        expr_cache_item item;
        item.text.assign(text, length);
        item.length = static_cast<int32_t>(length);
        item.program = std::move(compiled);
        expr_program *p = item.program.get();
        if (expr_push(&ws->cache.buckets[bucket], std::move(item)) != 0) {
            compiled = std::move(item.program);
            throw std::bad_alloc();
        }
        *program = p;
        return 0;
    } catch (const std::bad_alloc &) {
        /* The cache cannot take it: hand it out, kept until the next such case. */
        expr_log_memory("expr_parse");
        if (!compiled)
            return EXPR_ERR_MEMORY;
        ws->uncached = std::move(compiled);
        *program = ws->uncached.get();
        return 0;
    }
}

namespace {

/* The closing line of a failed evaluation; an unknown variable is routine. */
void log_eval_failure(int rc, bool compiling, const char *text)
{
    int level = rc == EXPR_ERR_UNDEFINED ? LOG_DEBUG : LOG_ERROR;
    if (log_get_log_level() > level)
        return;
    std::string quoted = log_quote(text ? text : "");
    char *line = compiling ? log_message_var("EXPR_ERR_PARSE", quoted)
                           : log_message_var("EXPR_ERR_EVAL", quoted);
    log_message_long(level, MOD, line, __FILE__, "expr_eval", __LINE__);
}

}  // namespace

int expr_eval(expr_workspace *ws, void *ctx, const char *text, expr_var_lookup_fn fn,
              char **result)
{
    if (!ws)
        return EXPR_ERR_NO_WORKSPACE;
    expr_reset_variables_array(ws);
    expr_program *program = nullptr;
    int rc = expr_parse(ws, text, &program);
    if (rc != 0) {
        log_eval_failure(rc, true, text);
        return rc;
    }
    char *value = nullptr;
    rc = expr_evaluate(ws, ctx, program, fn, &value);
    if (rc != 0) {
        log_eval_failure(rc, false, text);
        return rc;
    }
    *result = value;
    return 0;
}

void expr_tidy(expr_workspace *ws)
{
    if (!ws)
        return;
    expr_reset_variables_array(ws);
    delete ws;
}
