/*
 * The allocation counter (bench_alloc_count.h): the C allocator replaced by
 * glibc's own entry points, each call counted.
 */
#include "bench_alloc_count.h"

#include <cstddef>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}

unsigned long long g_allocs = 0;

extern "C" void *malloc(size_t n)
{
    ++g_allocs;
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t m)
{
    ++g_allocs;
    return __libc_calloc(n, m);
}
extern "C" void *realloc(void *p, size_t n)
{
    ++g_allocs;
    return __libc_realloc(p, n);
}
extern "C" void free(void *p) { __libc_free(p); }
