/*
 * The allocation counter of the benchmarks that show what an operation costs
 * in allocations: bench_alloc_count.cpp replaces malloc, calloc and realloc
 * (glibc lets the program replace its allocator) and counts every call.
 * Link that file into the benchmark that reads the count.
 */
#ifndef OX_BENCH_ALLOC_COUNT_H
#define OX_BENCH_ALLOC_COUNT_H

/* Calls of malloc, calloc and realloc so far in the process. */
extern unsigned long long g_allocs;

#endif
