/*
 * Shared-segment benchmarks: lookups in a shared hash table of 1M entries
 * under the read lock against a process-local std::unordered_map of the same
 * keys; the total lookup rate of 1, 2, 4 and 8 processes reading at once;
 * allocation and free in the segment; the cost of one read or write lock and
 * unlock against a bare semaphore increment and decrement; the write lock's
 * wait beside 0, 4 and 8 processes re-taking the read lock back to back;
 * the cost of one free among 1k to 300k other free chunks.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <new>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sh_alloc.h"
#include "zef_ht.h"
#include "zef_shm.h"

namespace {

const size_t n_entries = 1000000;

/* One segment with one table of n_entries keys for the whole run. */
struct shared_table {
    std::string name;
    std::vector<std::string> keys;
    std::vector<size_t> order;   /* random lookup order */
    zef_ht_table *table = nullptr;
    std::unordered_map<std::string, void *> local;

    shared_table()
    {
        name = "oxbench_" + std::to_string(getpid());
        if (!zef_shm_attach(name.c_str(), 512ull << 20)) {
            std::fprintf(stderr, "cannot attach the benchmark segment\n");
            std::exit(1);
        }
        zef_shm_lock(name.c_str(), 'W');
        table = zef_ht_create(static_cast<int32_t>(n_entries));
        keys.reserve(n_entries);
        local.reserve(n_entries);
        char buf[32];
        for (size_t i = 0; i < n_entries; i++) {
            int len = std::snprintf(buf, sizeof buf, "NE%07zu/cell", i * 7919 % 10000000);
            keys.emplace_back(buf, len);
            void *data = reinterpret_cast<void *>(i + 1);
            zef_ht_enter(table, buf, len, data, 0);
            local.emplace(keys.back(), data);
        }
        zef_shm_unlock(name.c_str());
        order.resize(n_entries);
        for (size_t i = 0; i < n_entries; i++)
            order[i] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937(42));
    }
    ~shared_table() { zef_shm_detach(name.c_str(), 0); }
};

shared_table &fixture()
{
    static shared_table t;
    return t;
}

void BM_LocalUnorderedMapLookup(benchmark::State &state)
{
    shared_table &t = fixture();
    size_t i = 0;
    for (auto _ : state) {
        const std::string &k = t.keys[t.order[i++ % n_entries]];
        benchmark::DoNotOptimize(t.local.find(k)->second);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LocalUnorderedMapLookup);

void BM_SharedTableLookupUnderReadLock(benchmark::State &state)
{
    shared_table &t = fixture();
    zef_shm_lock(t.name.c_str(), 'R');
    size_t i = 0;
    for (auto _ : state) {
        const std::string &k = t.keys[t.order[i++ % n_entries]];
        benchmark::DoNotOptimize(zef_ht_find(t.table, k.data(), static_cast<int32_t>(k.size())));
    }
    zef_shm_unlock(t.name.c_str());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedTableLookupUnderReadLock);

/* One lock ('R' or 'W', the argument) and unlock, nobody else holding. */
void BM_LockUnlock(benchmark::State &state)
{
    shared_table &t = fixture();
    const char type = static_cast<char>(state.range(0));
    for (auto _ : state) {
        zef_shm_lock(t.name.c_str(), type);
        zef_shm_unlock(t.name.c_str());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LockUnlock)->Arg('R')->Arg('W');

/* The anchor of the lock figures: one increment and one decrement of a
 * semaphore of a private set, both with undo, as the lock's own are. */
void BM_BareSemaphorePair(benchmark::State &state)
{
    int semid = semget(IPC_PRIVATE, 3, IPC_CREAT | 0600);
    if (semid < 0) {
        state.SkipWithError("semget");
        return;
    }
    sembuf up[] = {{0, +1, SEM_UNDO}}, down[] = {{0, -1, SEM_UNDO}};
    for (auto _ : state) {
        semop(semid, up, 1);
        semop(semid, down, 1);
    }
    semctl(semid, 0, IPC_RMID);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSemaphorePair);

/* n processes re-take the read lock back to back (lock, 40 lookups,
 * unlock, again) while this one takes the write lock every millisecond:
 * each iteration's time is one write wait; median, p99 and max (us) and
 * the readers' holds per second beside the writer are reported. */
void BM_WriteWaitBesideReaders(benchmark::State &state)
{
    shared_table &t = fixture();
    const int n = static_cast<int>(state.range(0));
    const size_t lookups_per_hold = 40;
    struct board {
        long stop;
        long holds;
    };
    void *m = mmap(nullptr, sizeof(board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) {
        state.SkipWithError("mmap");
        return;
    }
    auto *b = new (m) board{0, 0};
    std::vector<pid_t> pids;
    for (int p = 0; p < n; p++) {
        pid_t pid = fork();
        if (pid == 0) {
            size_t i = static_cast<size_t>(p) * 104729;
            while (!__atomic_load_n(&b->stop, __ATOMIC_SEQ_CST)) {
                if (zef_shm_lock(t.name.c_str(), 'R') != 1)
                    _exit(3);
                for (size_t l = 0; l < lookups_per_hold; l++) {
                    const std::string &k = t.keys[t.order[i++ % n_entries]];
                    benchmark::DoNotOptimize(zef_ht_find(t.table, k.data(), static_cast<int32_t>(k.size())));
                }
                zef_shm_unlock(t.name.c_str());
                __atomic_add_fetch(&b->holds, 1, __ATOMIC_RELAXED);
            }
            _exit(0);
        }
        pids.push_back(pid);
    }
    while (__atomic_load_n(&b->holds, __ATOMIC_SEQ_CST) < 100 * n)
        usleep(1000);

    std::vector<double> waits;
    const long holds_before = __atomic_load_n(&b->holds, __ATOMIC_SEQ_CST);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        zef_shm_lock(t.name.c_str(), 'W');
        auto t1 = std::chrono::steady_clock::now();
        zef_shm_unlock(t.name.c_str());
        double wait = std::chrono::duration<double>(t1 - t0).count();
        waits.push_back(wait);
        state.SetIterationTime(wait);
        usleep(1000);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long holds = __atomic_load_n(&b->holds, __ATOMIC_SEQ_CST) - holds_before;
    __atomic_store_n(&b->stop, 1L, __ATOMIC_SEQ_CST);
    for (pid_t pid : pids)
        waitpid(pid, nullptr, 0);
    munmap(m, sizeof(board));

    std::sort(waits.begin(), waits.end());
    auto at = [&](double q) { return 1e6 * waits[static_cast<size_t>(q * (waits.size() - 1))]; };
    state.counters["median_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = 1e6 * waits.back();
    state.counters["reader_holds_per_s"] = holds / seconds;
}
BENCHMARK(BM_WriteWaitBesideReaders)->Arg(0)->Arg(4)->Arg(8)->UseManualTime()->Iterations(1000);

/* n processes each look up `per_process` keys, taking the read lock for
 * every batch of 1000 lookups, all at once; the rate is their total. */
void BM_SharedLookupProcesses(benchmark::State &state)
{
    shared_table &t = fixture();
    const int n = static_cast<int>(state.range(0));
    const size_t per_process = 2000000, batch = 1000;
    for (auto _ : state) {
        int go[2], ready[2];
        if (pipe(go) != 0 || pipe(ready) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        std::vector<pid_t> pids;
        for (int p = 0; p < n; p++) {
            pid_t pid = fork();
            if (pid == 0) {
                char c = 0;
                if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1)
                    _exit(2);
                size_t found = 0, i = static_cast<size_t>(p) * 104729;
                for (size_t done = 0; done < per_process; done += batch) {
                    if (zef_shm_lock(t.name.c_str(), 'R') != 1)
                        _exit(3);
                    for (size_t b = 0; b < batch; b++) {
                        const std::string &k = t.keys[t.order[i++ % n_entries]];
                        found += zef_ht_find(t.table, k.data(), static_cast<int32_t>(k.size())) != nullptr;
                    }
                    zef_shm_unlock(t.name.c_str());
                }
                _exit(found == per_process ? 0 : 4);
            }
            pids.push_back(pid);
        }
        char c;
        for (int p = 0; p < n; p++)
            if (read(ready[0], &c, 1) != 1)
                state.SkipWithError("child did not start");
        auto start = std::chrono::steady_clock::now();
        for (int p = 0; p < n; p++)
            if (write(go[1], &c, 1) != 1)
                state.SkipWithError("cannot start children");
        bool ok = true;
        for (pid_t pid : pids) {
            int st = 0;
            waitpid(pid, &st, 0);
            ok = ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
        }
        auto end = std::chrono::steady_clock::now();
        for (int fd : {go[0], go[1], ready[0], ready[1]})
            close(fd);
        if (!ok)
            state.SkipWithError("a reader failed");
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.SetItemsProcessed(state.iterations() * n * static_cast<int64_t>(per_process));
}
BENCHMARK(BM_SharedLookupProcesses)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Iterations(3);

/* A ring of live blocks of random sizes: each step frees the oldest and
 * allocates a new one (two operations), under the write lock. */
void BM_AllocFree(benchmark::State &state)
{
    shared_table &t = fixture();
    const size_t live = static_cast<size_t>(state.range(0));
    zef_shm_lock(t.name.c_str(), 'W');
    std::mt19937 rng(1);
    std::vector<void *> ring(live);
    std::vector<uint64_t> sizes(4096);
    for (auto &s : sizes)
        s = 16 + rng() % 500;
    for (size_t i = 0; i < live; i++)
        ring[i] = zef_shm_alloc(sizes[i % sizes.size()]);
    size_t at = 0, step = 0;
    for (auto _ : state) {
        zef_shm_free(ring[at]);
        ring[at] = zef_shm_alloc(sizes[step++ % sizes.size()]);
        if (!ring[at]) {
            state.SkipWithError("segment full");
            break;
        }
        at = (at + 1) % live;
    }
    for (void *p : ring)
        if (p)
            zef_shm_free(p);
    zef_shm_unlock(t.name.c_str());
    state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_AllocFree)->Arg(100)->Arg(1000)->Arg(10000);

/* n free chunks of 2 units, each between two used ones, all below a block of
 * 5 units that is freed and allocated again (two operations): the cost of a
 * free among n free chunks. Runs on a block of process memory. */
void BM_FreeAmongFreeChunks(benchmark::State &state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    struct alignas(SH_UNIT) unit { char b[SH_UNIT]; };
    std::vector<unit> mem(4 * n + 64);
    sh_block_info block{};
    sh_set_block_info(&block, mem.data(), mem.size() * SH_UNIT);
    std::vector<void *> small(2 * n + 1);
    for (auto &p : small)
        p = sh_malloc(1, &block);
    void *probe = sh_malloc(100, &block);
    void *guard = sh_malloc(1, &block);
    if (!probe || !guard) {
        state.SkipWithError("block too small");
        return;
    }
    /* The odd ones, from the top down: a cheap order for any allocator. */
    for (size_t i = n; i >= 1; i--)
        sh_free(small[2 * i - 1], &block);
    for (auto _ : state) {
        sh_free(probe, &block);
        probe = sh_malloc(100, &block);
    }
    state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_FreeAmongFreeChunks)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(300000);

} // namespace

BENCHMARK_MAIN();
