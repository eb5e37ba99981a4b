/*
 * Throughput of the LIF reader on a 100 MB file of typical records: a
 * top-level file name, network elements with a few pairs each, and under
 * each of them cards of 20 counters (two nesting levels). Records are handed
 * out one by one into the per-record table, as the loader core reads them.
 * The counter peak_rss_mb shows that memory stays flat whatever the size.
 */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "eh_table.h"
#include "isi.h"

namespace {

const size_t TARGET_BYTES = 100u << 20;

struct lif_sample {
    std::string dir;
    std::string master; /* the generated file; each run reads a fresh link to it */
    size_t bytes = 0;

    lif_sample()
    {
        char tmpl[] = "/tmp/bench_lif_XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        dir = std::string(tmpl) + "/";
        master = dir + "sample.master";
        FILE *f = fopen(master.c_str(), "w");
        if (!f)
            abort();
        fputs("#%kuv 1.0 generated sample\nFILENAME sample.lif\nSTART_TIME 1700000000\n", f);
        std::string block;
        for (long ne = 0; bytes < TARGET_BYTES; ne++) {
            block.clear();
            block += "NETWORK_ELEMENT {\n NE_ID " + std::to_string(ne) +
                     "\n NE_NAME \"element " + std::to_string(ne) +
                     "\"\n VENDOR acme\n TYPE router\n";
            for (int card = 0; card < 8; card++) {
                block += " CARD {\n";
                for (int c = 0; c < 20; c++)
                    block += "  COUNTER_" + std::to_string(c) + " " +
                             std::to_string((ne * 7919 + card * 104729 + c * 31) % 10000000) + "\n";
                block += " }\n";
            }
            block += "}\n";
            fputs(block.c_str(), f);
            bytes += block.size();
        }
        fclose(f);
        struct stat st;
        stat(master.c_str(), &st);
        bytes = static_cast<size_t>(st.st_size);
    }
    ~lif_sample()
    {
        unlink(master.c_str());
        rmdir(dir.c_str());
    }
};

long peak_rss_kb()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

void BM_LifReader(benchmark::State &state)
{
    static lif_sample sample;
    isi_settings st{sample.dir.c_str(), 0, 0, "LIF"};
    isi_handle *h = isi_init_settings(&st, 1);
    id_val_table table{250, eh_create(250)};
    input_record rec{};
    rec.pairs = &table;
    int64_t records = 0;
    long rss_before = peak_rss_kb();
    for (auto _ : state) {
        state.PauseTiming();
        std::string input = sample.dir + "sample.lif";
        if (link(sample.master.c_str(), input.c_str()) != 0)
            state.SkipWithError("cannot link the sample");
        state.ResumeTiming();
        if (!isi_open(h, "sample.lif")) {
            state.SkipWithError("cannot open the sample");
            break;
        }
        for (;;) {
            eh_clear(table.pairs, 0);
            if (!isi_read(h, &rec)) {
                state.SkipWithError("read failed");
                break;
            }
            if (rec.pair_count == 0)
                break;
            records++;
        }
        isi_close(h, 1); /* delete mode: removes the link only */
    }
    state.SetBytesProcessed(static_cast<int64_t>(sample.bytes) * state.iterations());
    state.counters["records"] = benchmark::Counter(static_cast<double>(records),
                                                   benchmark::Counter::kAvgIterations);
    state.counters["peak_rss_mb"] = static_cast<double>(peak_rss_kb()) / 1024.0;
    state.counters["rss_growth_mb"] = static_cast<double>(peak_rss_kb() - rss_before) / 1024.0;
    isi_tidy(h);
    eh_free(table.pairs, 0);
}

BENCHMARK(BM_LifReader)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
