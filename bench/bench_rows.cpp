/*
 * Column evaluation alone: records/s of map_eval_column_values on a block of
 * ten columns (a key, the interval start and end, two direct names and five
 * expressions) against a record of a dozen pairs, with the rows and
 * containers taken from and returned to their pools as the record road does.
 * The counter allocs_per_record counts heap allocations per record in steady
 * state (malloc, calloc and realloc of the process, counted by the
 * interposed allocator below): they should be the values themselves and a
 * few run-state copies, never rows, containers or table entries.
 * The argument is the number of distinct starts the records cycle through:
 * 1, or the 96 quarter hours of a day as cell after cell of a file gives
 * them; the figure of 96 against 1 is what the starts cost.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "bench_alloc_count.h"
#include "eh_table.h"
#include "expr.h"
#include "isi.h"
#include "lc_loadmap.h"
#include "map_columns.h"
#include "row_object.h"

namespace {

struct col_def {
    char type;
    const char *name;
    const char *expr;
    const char *def;
};

const col_def kColumns[] = {
    {'R', "cell_key", "CELL_NAME", nullptr},
    {'T', "start_time", "START_TIME", nullptr},
    {'E', "end_time", "START_TIME + 900", nullptr},
    {'S', "bsc", "BSC_NAME", nullptr},
    {'S', "tch_requests", "TCH_REQ", "0"},
    {'S', "traffic", "TCH_TRAFFIC * 2", "0"},
    {'S', "drop_rate", "IF TCH_REQ > 0 THEN DROPS * 100 / TCH_REQ ELSE 0", "0"},
    {'S', "load", "TCH_TRAFFIC + SDCCH_TRAFFIC", "0"},
    {'S', "succ", "TCH_REQ - DROPS", "0"},
    {'S', "peak", "ROUND(PEAK_LOAD / 3, 2)", "0"},
};

struct bench_context {
    std::deque<std::string> texts;
    std::vector<loadmap_col> cols;
    id_val_table pairs{};
    input_record rec{};
    isi_handle isi{};
    ld_comm ctx{};
    map_state run{};
    map_handle h{};

    char *keep(const char *s)
    {
        if (!s)
            return nullptr;
        texts.emplace_back(s);
        return &texts.back()[0];
    }

    bench_context()
    {
        row_objects = mbm_init(1, map_create_row_object, map_clear_row_object, map_free_row_object);
        data_cols = mbm_init(16, map_create_data_col, map_clear_data_col, map_free_data_col);
        for (const col_def &d : kColumns) {
            loadmap_col c{};
            c.tabname = keep("cell_perf_tab");
            c.colname = keep(d.name);
            c.coltype = d.type;
            c.update_flag = 1;
            c.expression = keep(d.expr);
            c.default_expression = keep(d.def);
            c.update_mode = keep("setvalue");
            c.colalias = keep((std::string(d.name) + "_a").c_str());
            cols.push_back(c);
        }
        pairs.size = 250;
        pairs.pairs = eh_create(250);
        const char *values[][2] = {
            {"CELL_NAME", "cell-0042"}, {"BSC_NAME", "bsc-7"},   {"START_TIME", "1700000000"},
            {"TCH_REQ", "1520"},        {"TCH_TRAFFIC", "41.5"}, {"SDCCH_TRAFFIC", "3.25"},
            {"DROPS", "12"},            {"PEAK_LOAD", "88"},     {"LAC", "301"},
            {"CI", "4711"},             {"VENDOR", "x"},         {"FDN", "net/bsc-7/cell-0042"},
        };
        for (auto &v : values)
            eh_enter(pairs.pairs, v[0], static_cast<int32_t>(strlen(v[0])), keep(v[1]), EH_REPLACE);
        rec.block_name = "CELL";
        rec.pair_count = 12;
        rec.pairs = &pairs;
        isi.current_file = "A20231114.0000-0015.lif";
        isi.error_action = 1;
        ctx.expr = expr_init(0, nullptr);
        ctx.isi = &isi;
        run.rec = &rec;
        run.columns = cols.data();
        run.table_name = keep("cell_perf_tab");
        run.block_type = 'S';
        h.ctx = &ctx;
        h.run = &run;
    }
    ~bench_context()
    {
        tidy_pair();
        mbm_tidy(row_objects);
        mbm_tidy(data_cols);
        row_objects = data_cols = nullptr;
        eh_free(pairs.pairs, 0);
        expr_tidy(ctx.expr);
    }
    /* What the per-pair tidy of the record road frees. */
    void tidy_pair()
    {
        char **t[] = {&run.start_text, &run.end_text, &run.start_col, &run.end_col,
                      &run.day_start_text};
        for (char **p : t) {
            free(*p);
            *p = nullptr;
        }
    }
    /* The START_TIME pair of the next record: the starts of a day, one quarter hour after another. */
    void next_start(int starts)
    {
        if (start_texts.empty())
            for (int i = 0; i < 96; ++i)
                start_texts.push_back(std::to_string(1700006400L + 900L * i));
        const std::string &t = start_texts[static_cast<size_t>(record++ % starts)];
        eh_enter(pairs.pairs, "START_TIME", 10, const_cast<char *>(t.c_str()), EH_REPLACE);
    }
    std::vector<std::string> start_texts;
    long record = 0;

    bool one_record()
    {
        mbm_block *b = mbm_get_block(row_objects);
        row_object *row = static_cast<row_object *>(b->obj);
        row->pool_block = b;
        int rc = map_eval_column_values(&h, 0, static_cast<int>(cols.size()), row, 0);
        tidy_pair();
        mbm_release_block(row_objects, b);
        return rc == 1;
    }
};

void BM_ColumnEvaluation(benchmark::State &state)
{
    bench_context bc;
    const int starts = static_cast<int>(state.range(0));
    for (int i = 0; i < 1000; ++i) { /* warm-up: pools, tables, compiled programs */
        bc.next_start(starts);
        if (!bc.one_record())
            state.SkipWithError("evaluation failed");
    }
    const unsigned long long before = g_allocs;
    for (auto _ : state) {
        bc.next_start(starts);
        if (!bc.one_record())
            state.SkipWithError("evaluation failed");
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs_per_record"] = benchmark::Counter(
        static_cast<double>(g_allocs - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ColumnEvaluation)->ArgName("starts")->Arg(1)->Arg(96)->Arg(1)->Arg(96);

} // namespace

BENCHMARK_MAIN();
