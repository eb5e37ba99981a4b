/*
 * Throughput of the LIF reader on a 100 MB file of typical records: a
 * top-level file name, network elements with a few pairs each, and under
 * each of them cards of 20 counters (two nesting levels). Records are handed
 * out one by one into the per-record table, as the loader core reads them.
 * The counter peak_rss_mb shows that memory stays flat whatever the size.
 *
 * BM_ReadSample reads the same file as cat does (read() into a buffer,
 * written to /dev/null), the yardstick of the reader's rate; BM_LifReader
 * also measures that rate itself, in the same run, and reports the ratio
 * as vs_cat. BM_LifReaderWideBlock reads one block of n pairs: its time
 * grows with n, not with n squared (the rate per pair falls only as the
 * table outgrows the caches).
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <vector>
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

/* Reads path to its end as cat does; the bytes read. */
size_t cat_file(const std::string &path, std::vector<char> &buf, int devnull)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return 0;
    size_t total = 0;
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0) {
        total += static_cast<size_t>(n);
        if (write(devnull, buf.data(), static_cast<size_t>(n)) != n)
            break;
    }
    close(fd);
    return total;
}

/* The best of a few cat-like reads of path, in bytes per second. */
double cat_rate(const std::string &path)
{
    std::vector<char> buf(128 * 1024);
    int devnull = open("/dev/null", O_WRONLY);
    double best = 0;
    for (int i = 0; i < 5; i++) {
        auto t0 = std::chrono::steady_clock::now();
        size_t bytes = cat_file(path, buf, devnull);
        std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
        if (d.count() > 0 && bytes / d.count() > best)
            best = bytes / d.count();
    }
    close(devnull);
    return best;
}

long peak_rss_kb()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

lif_sample &shared_sample()
{
    static lif_sample sample;
    return sample;
}

void BM_LifReader(benchmark::State &state)
{
    lif_sample &sample = shared_sample();
    isi_settings st{sample.dir.c_str(), 0, 0, "LIF"};
    isi_handle *h = isi_init_settings(&st, 1);
    id_val_table table{250, eh_create(250)};
    input_record rec{};
    rec.pairs = &table;
    int64_t records = 0;
    double cat_bytes_per_second = cat_rate(sample.master);
    long rss_before = peak_rss_kb();
    auto t0 = std::chrono::steady_clock::now();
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
    std::chrono::duration<double> wall = std::chrono::steady_clock::now() - t0;
    /* The faster of the cat rates before and after: the ratio errs against the reader. */
    cat_bytes_per_second = std::max(cat_bytes_per_second, cat_rate(sample.master));
    const double lif_bytes_per_second = static_cast<double>(sample.bytes) *
                                        static_cast<double>(state.iterations()) / wall.count();
    state.SetBytesProcessed(static_cast<int64_t>(sample.bytes) * state.iterations());
    state.counters["cat_MiB_s"] = cat_bytes_per_second / (1 << 20);
    state.counters["vs_cat"] = lif_bytes_per_second / cat_bytes_per_second;
    state.counters["records"] = benchmark::Counter(static_cast<double>(records),
                                                   benchmark::Counter::kAvgIterations);
    state.counters["peak_rss_mb"] = static_cast<double>(peak_rss_kb()) / 1024.0;
    state.counters["rss_growth_mb"] = static_cast<double>(peak_rss_kb() - rss_before) / 1024.0;
    isi_tidy(h);
    eh_free(table.pairs, 0);
}

BENCHMARK(BM_LifReader)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ReadSample(benchmark::State &state)
{
    lif_sample &sample = shared_sample();
    std::vector<char> buf(128 * 1024);
    int devnull = open("/dev/null", O_WRONLY);
    for (auto _ : state)
        benchmark::DoNotOptimize(cat_file(sample.master, buf, devnull));
    close(devnull);
    state.SetBytesProcessed(static_cast<int64_t>(sample.bytes) * state.iterations());
}

BENCHMARK(BM_ReadSample)->Unit(benchmark::kMillisecond)->Iterations(20);

/* One block of state.range(0) pairs, read into the per-record table. */
void BM_LifReaderWideBlock(benchmark::State &state)
{
    const int64_t n = state.range(0);
    char tmpl[] = "/tmp/bench_lif_wide_XXXXXX";
    if (!mkdtemp(tmpl))
        abort();
    std::string dir = std::string(tmpl) + "/";
    std::string master = dir + "wide.master", input = dir + "wide.lif";
    std::string text = "#%kuv 1.0\nWIDE {\n";
    for (int64_t i = 0; i < n; i++)
        text += " K" + std::to_string(i) + " " + std::to_string(i * 7) + "\n";
    text += "}\n";
    FILE *f = fopen(master.c_str(), "w");
    if (!f)
        abort();
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    isi_settings st{dir.c_str(), 0, 0, "LIF"};
    isi_handle *h = isi_init_settings(&st, 1);
    id_val_table table{250, eh_create(250)};
    input_record rec{};
    rec.pairs = &table;
    for (auto _ : state) {
        state.PauseTiming();
        if (link(master.c_str(), input.c_str()) != 0)
            state.SkipWithError("cannot link the sample");
        state.ResumeTiming();
        if (!isi_open(h, "wide.lif")) {
            state.SkipWithError("cannot open the sample");
            break;
        }
        eh_clear(table.pairs, 0);
        if (!isi_read(h, &rec) || rec.pair_count != n)
            state.SkipWithError("read failed");
        isi_close(h, 1);
    }
    state.SetItemsProcessed(n * state.iterations());
    isi_tidy(h);
    eh_free(table.pairs, 0);
    unlink(master.c_str());
    rmdir(dir.c_str());
}

BENCHMARK(BM_LifReaderWideBlock)->Unit(benchmark::kMillisecond)->Arg(10000)->Arg(100000)->Arg(300000);

} // namespace

BENCHMARK_MAIN();
