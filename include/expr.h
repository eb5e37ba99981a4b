/*
 * Expression engine: compiles the expression language of load-map columns,
 * event keys and alarm predicates into reverse-Polish programs, keeps every
 * compiled program in a cache keyed by its text, and runs programs against a
 * caller-supplied variable resolver.
 *
 * One workspace serves one thread; it is replaced, with every compiled
 * program, when the configuration that holds the texts is reloaded.
 */
#ifndef OX_EXPR_H
#define OX_EXPR_H

#include <cstdint>

/* The engine's context: keyword tables, cache, stacks, variables. */
struct expr_workspace;

/* A compiled program; it belongs to the workspace's cache. */
struct expr_program;

/* Results of expr_eval and expr_parse. */
enum expr_err_code {
    EXPR_OK = 0,
    EXPR_ERR_MEMORY = -1,         /* memory exhausted */
    EXPR_ERR_NO_WORKSPACE = -2,   /* no workspace given */
    EXPR_ERR_SYNTAX = -4,         /* operands missing or left over, bad argument count */
    EXPR_ERR_RBRACKET = -6,       /* ')' without its '(' */
    EXPR_ERR_COMMA = -7,          /* ',' outside a function's brackets */
    EXPR_ERR_THEN = -8,           /* THEN without its IF */
    EXPR_ERR_ELSE = -9,           /* ELSE without its IF and THEN */
    EXPR_ERR_END = -10,           /* unexpected end of the text */
    EXPR_ERR_NUMBER = -11,        /* malformed number */
    EXPR_ERR_TOKEN = -12,         /* token of no class */
    EXPR_ERR_UNEXPECTED = -13,    /* token not allowed where it stands */
    EXPR_ERR_UNDEFINED = -14,     /* variable unknown to the resolver */
    EXPR_ERR_NOT_NUMBER = -15,    /* text is not a number */
    EXPR_ERR_DIV_BY_ZERO = -16,
    EXPR_ERR_LOG_ARG = -17,       /* LN of a value not above 0 */
    EXPR_ERR_STR2DATE = -18,      /* UTIME cannot convert */
    EXPR_ERR_POW_ARG = -19,       /* negative base to a fractional power */
    EXPR_ERR_ROUND_ARG = -20,     /* ROUND or TRUNCATE with negative digits */
    EXPR_ERR_ASSIGN = -21,        /* ':=' whose left side is no variable */
    EXPR_ERR_LOOKUP = -22         /* LOOKUP found nothing */
};

/*
 * The variable resolver: fn(ctx, name, &value) with the context given to
 * expr_eval and the name as written in the expression ('@' included).
 * Returns nonzero when the variable is known and stores in value a
 * NUL-terminated text that stays valid until expr_eval returns (a known
 * variable left without text counts as the empty text); returns 0 when the
 * variable is unknown. The engine never changes or frees the text, asks at
 * most once per name and evaluation, and never for a variable that is only
 * assigned to.
 *
 * The resolver must not call expr_eval (or expr_parse, expr_tidy) on the
 * workspace that is calling it: one evaluation at a time uses the
 * workspace's stacks and variables.
 */
typedef char (*expr_var_lookup_fn)(void *ctx, const char *name, const char **value);

/*
 * Network-configuration lookup behind the LOOKUP function: the value of a
 * column of an NC table in the version of the element with the given key
 * valid at the given time, as a new heap text (freed by the engine with
 * free()), or nullptr when there is none. nc_ctx is the context pointer the
 * workspace was made with. The NC engine installs its lookup with
 * expr_set_nc_lookup; without one LOOKUP finds nothing.
 */
typedef char *(*expr_nc_lookup_fn)(const char *table, const char *column, int32_t time,
                                   const char *key, void *nc_ctx);

/* A new workspace holding nc_ctx for LOOKUP, or nullptr (memory short). */
expr_workspace *expr_init(int unused, void *nc_ctx);

/* Installs the lookup LOOKUP calls (nullptr: LOOKUP finds nothing). */
void expr_set_nc_lookup(expr_workspace *ws, expr_nc_lookup_fn lookup);

/*
 * Compiles text (or takes its compiled program from the cache) and runs it
 * with ctx and fn. On 0, *result holds a new heap text the caller frees with
 * free(); otherwise *result is left as it was and the code is returned.
 */
int expr_eval(expr_workspace *ws, void *ctx, const char *text, expr_var_lookup_fn fn,
              char **result);

/* The cached program of text, compiled and cached on first use; 0 or a code. */
int expr_parse(expr_workspace *ws, const char *text, expr_program **program);

/* Runs a program of this workspace; results as expr_eval, without its log line. */
int expr_evaluate(expr_workspace *ws, void *ctx, expr_program *program,
                  expr_var_lookup_fn fn, char **result);

/* Frees the workspace with its cache and everything it holds; nullptr: nothing. */
void expr_tidy(expr_workspace *ws);

#endif
