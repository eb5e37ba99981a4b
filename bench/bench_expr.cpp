/*
 * A typical column expression, (A + B) * 100 / C, evaluated by the
 * expression engine and by muParser side by side, with the values changing
 * on every evaluation:
 *   - expr_eval: the engine's whole call as the loader makes it: cache
 *     lookup of the text, three resolver calls answering texts, reading them
 *     as numbers, the arithmetic, the result formatted as text in a new heap
 *     string, which the caller frees.
 *   - muParser, doubles: the values stored into the doubles bound to A, B and
 *     C, then Eval() of the compiled bytecode; no texts on either side.
 *   - muParser, texts: what muParser would have to do in the loader, whose
 *     values and results are texts: strtod of the three texts into the bound
 *     doubles, Eval(), the result printed as the engine prints it into a new
 *     heap string, freed.
 * Also: the cost of a cache hit (expr_parse of an already-compiled text with
 * a thousand other texts cached), a run of the program alone, and the two
 * text conversions every such evaluation needs (three values read as
 * numbers; the result written as text into a new heap string and freed).
 */
#include "expr.h"
#include "expr_engine.h"

#include <benchmark/benchmark.h>
#include <muParser.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char *const column_expression = "(A + B) * 100 / C";

/* Eight rows of values, as texts (engine) and as doubles (muParser). */
const char *const texts[8][3] = {
    {"1.5", "2", "3.25"},    {"17", "4.75", "9"},   {"0.125", "1024", "7"},
    {"300", "12.5", "2.5"},  {"42", "58", "100"},   {"6.02", "3.14", "2.71"},
    {"99999", "1", "3"},     {"5", "-2.5", "0.5"},
};
double values[8][3];

struct row {
    const char *const *current;
};

char bench_resolver(void *ctx, const char *name, const char **value)
{
    const row *r = static_cast<const row *>(ctx);
    if (name[0] < 'A' || name[0] > 'C' || name[1] != '\0')
        return 0;
    *value = r->current[name[0] - 'A'];
    return 1;
}

void fill_values()
{
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 3; j++)
            values[i][j] = strtod(texts[i][j], nullptr);
}

expr_workspace *workspace_with_other_texts()
{
    expr_workspace *ws = expr_init(0, nullptr);
    expr_program *p;
    for (int i = 0; i < 1000; i++)
        expr_parse(ws, ("col" + std::to_string(i) + " * 100 / total").c_str(), &p);
    return ws;
}

void BM_expr_eval(benchmark::State &state)
{
    expr_workspace *ws = workspace_with_other_texts();
    row r{texts[0]};
    unsigned i = 0;
    for (auto _ : state) {
        r.current = texts[i++ & 7];
        char *result = nullptr;
        if (expr_eval(ws, &r, column_expression, bench_resolver, &result) != 0)
            state.SkipWithError("evaluation failed");
        benchmark::DoNotOptimize(result);
        free(result);
    }
    state.counters["evals/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
    expr_tidy(ws);
}
BENCHMARK(BM_expr_eval);

/* The column expression in muParser, A, B and C bound to a, b and c; the
 * first Eval() compiles the bytecode. */
void bind_parser(mu::Parser *parser, double *a, double *b, double *c)
{
    parser->DefineVar("A", a);
    parser->DefineVar("B", b);
    parser->DefineVar("C", c);
    parser->SetExpr(column_expression);
    parser->Eval();
}

void BM_muparser_doubles(benchmark::State &state)
{
    fill_values();
    mu::Parser parser;
    double a = 0, b = 0, c = 1;
    bind_parser(&parser, &a, &b, &c);
    unsigned i = 0;
    double sum = 0;
    for (auto _ : state) {
        const double *v = values[i++ & 7];
        a = v[0];
        b = v[1];
        c = v[2];
        sum += parser.Eval();
    }
    benchmark::DoNotOptimize(sum);
    state.counters["evals/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_muparser_doubles);

void BM_muparser_texts(benchmark::State &state)
{
    mu::Parser parser;
    double a = 0, b = 0, c = 1;
    bind_parser(&parser, &a, &b, &c);
    unsigned i = 0;
    for (auto _ : state) {
        const char *const *t = texts[i++ & 7];
        a = strtod(t[0], nullptr);
        b = strtod(t[1], nullptr);
        c = strtod(t[2], nullptr);
        double v = parser.Eval();
        char buffer[64];
        int n = snprintf(buffer, sizeof buffer, v == std::trunc(v) ? "%.0f" : "%f", v);
        char *result = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
        memcpy(result, buffer, static_cast<size_t>(n) + 1);
        benchmark::DoNotOptimize(result);
        free(result);
    }
    state.counters["evals/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_muparser_texts);

void BM_expr_cache_hit(benchmark::State &state)
{
    expr_workspace *ws = workspace_with_other_texts();
    expr_program *p = nullptr;
    expr_parse(ws, column_expression, &p);
    for (auto _ : state) {
        expr_program *hit = nullptr;
        expr_parse(ws, column_expression, &hit);
        benchmark::DoNotOptimize(hit);
    }
    expr_tidy(ws);
}
BENCHMARK(BM_expr_cache_hit);

void BM_expr_evaluate_program(benchmark::State &state)
{
    expr_workspace *ws = expr_init(0, nullptr);
    expr_program *p = nullptr;
    expr_parse(ws, column_expression, &p);
    row r{texts[0]};
    unsigned i = 0;
    for (auto _ : state) {
        r.current = texts[i++ & 7];
        char *result = nullptr;
        expr_evaluate(ws, &r, p, bench_resolver, &result);
        benchmark::DoNotOptimize(result);
        free(result);
    }
    expr_tidy(ws);
}
BENCHMARK(BM_expr_evaluate_program);

void BM_expr_read_three_numbers(benchmark::State &state)
{
    unsigned i = 0;
    double sum = 0;
    for (auto _ : state) {
        const char *const *t = texts[i++ & 7];
        double a, b, c;
        expr_read_number(t[0], &a);
        expr_read_number(t[1], &b);
        expr_read_number(t[2], &c);
        sum += a + b + c;
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_expr_read_three_numbers);

void BM_expr_format_result(benchmark::State &state)
{
    fill_values();
    unsigned i = 0;
    for (auto _ : state) {
        const double *v = values[i++ & 7];
        char buffer[EXPR_NUMBER_BUFFER + 1];
        size_t n = expr_format_number(buffer, (v[0] + v[1]) * 100 / v[2]);
        char *result = static_cast<char *>(malloc(n + 1));
        memcpy(result, buffer, n + 1);
        benchmark::DoNotOptimize(result);
        free(result);
    }
}
BENCHMARK(BM_expr_format_result);

void BM_expr_compile(benchmark::State &state)
{
    for (auto _ : state) {
        expr_workspace *ws = expr_init(0, nullptr);
        expr_program *p = nullptr;
        expr_parse(ws, "IF A > 0 THEN ROUND((A + B) * 100 / C, 2) ELSE LEFTSTR(D, 3) & \"x\"", &p);
        benchmark::DoNotOptimize(p);
        expr_tidy(ws);
    }
}
BENCHMARK(BM_expr_compile);

}  // namespace

BENCHMARK_MAIN();
