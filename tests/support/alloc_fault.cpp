/*
 * The allocation hook behind alloc_fault.h: wrapped C allocation calls and a
 * replaced operator new, one counter for both. The counter is process-wide
 * and not thread-safe; the suites that use it run single-threaded.
 */
#include "alloc_fault.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
// With the linker's --wrap, calls to malloc go to __wrap_malloc, and __real_malloc reaches the C
// library's function. The same holds for the others.
void *__real_malloc(size_t size);
void *__real_calloc(size_t n, size_t size);
void *__real_realloc(void *p, size_t size);
char *__real_strdup(const char *s);
char *__real_strndup(const char *s, size_t n);
void __real_free(void *p);
}

namespace {

bool g_armed = false;
// Counted from 1; 0 means count without failing.
unsigned long g_fail_at = 0;
unsigned long g_count = 0;
bool g_reached = false;
std::string *g_secret = nullptr;
unsigned long g_secret_frees = 0;

/* True when this allocation is the one to fail. */
bool fail_this_one()
{
    if (!g_armed)
        return false;
    // Counts before comparing. With g_fail_at 3 the third allocation fails, and the fourth, at
    // count 4, succeeds again.
    ++g_count;
    if (g_fail_at != 0 && g_count == g_fail_at) {
        g_reached = true;
        return true;
    }
    return false;
}

// Has to run before the block is released, while its content may still be read. A block counts
// once however often it holds the text.
void scan_before_free(void *p)
{
    if (!p || !g_secret || g_secret->empty())
        return;
    // The usable size can exceed the requested size, so leftovers past the requested end are
    // searched too.
    size_t n = malloc_usable_size(p);
    if (memmem(p, n, g_secret->data(), g_secret->size()))
        ++g_secret_frees;
}

} // namespace

extern "C" {

void *__wrap_malloc(size_t size) { return fail_this_one() ? nullptr : __real_malloc(size); }
void *__wrap_calloc(size_t n, size_t size) { return fail_this_one() ? nullptr : __real_calloc(n, size); }
void *__wrap_realloc(void *p, size_t size)
{
    // A failed realloc leaves p untouched and still owned by the caller, as the C standard has it.
    return fail_this_one() ? nullptr : __real_realloc(p, size);
}
char *__wrap_strdup(const char *s) { return fail_this_one() ? nullptr : __real_strdup(s); }
char *__wrap_strndup(const char *s, size_t n) { return fail_this_one() ? nullptr : __real_strndup(s, n); }
void __wrap_free(void *p)
{
    scan_before_free(p);
    __real_free(p);
}

} // extern "C"

void *operator new(size_t size)
{
    if (fail_this_one())
        throw std::bad_alloc();
    // Goes straight to the real malloc so that one new counts once. Size 0 becomes 1 because
    // malloc(0) may return null, which a throwing new must not.
    void *p = __real_malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}

void *operator new[](size_t size) { return operator new(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    return fail_this_one() ? nullptr : __real_malloc(size ? size : 1);
}
void *operator new[](size_t size, const std::nothrow_t &t) noexcept { return operator new(size, t); }

void operator delete(void *p) noexcept
{
    scan_before_free(p);
    // Calls the real free, since the wrapped one would scan the block a second time.
    __real_free(p);
}
void operator delete[](void *p) noexcept { operator delete(p); }
void operator delete(void *p, size_t) noexcept { operator delete(p); }
void operator delete[](void *p, size_t) noexcept { operator delete(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { operator delete(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { operator delete(p); }

namespace oxt {

void alloc_fault_arm(unsigned long n)
{
    g_count = 0;
    g_fail_at = n;
    g_reached = false;
    g_armed = true;
}

// Leaves g_count as it is, so the count can still be read afterwards.
bool alloc_fault_disarm()
{
    g_armed = false;
    return g_reached;
}

unsigned long alloc_fault_count() { return g_count; }

// Saves the previous state instead of assuming it, so holds can be nested: an inner one restores
// "off" and the outer one the armed state.
alloc_fault_hold::alloc_fault_hold() : was_armed_(g_armed) { g_armed = false; }
alloc_fault_hold::~alloc_fault_hold() { g_armed = was_armed_; }

void alloc_watch_secret(const std::string &secret)
{
    std::string *old = g_secret;
    g_secret = nullptr; /* its own block is not counted as it goes */
    delete old;
    if (!secret.empty()) {
        std::string *s = new std::string(secret);
        g_secret = s;
    }
    // Reset last, so that frees during the change of secret do not show in the new count.
    g_secret_frees = 0;
}

unsigned long alloc_secret_frees() { return g_secret_frees; }

// A call with 3 allocations runs 4 times, with check getting n = 0, 1, 2, 3. The call must be
// repeatable; a run that makes fewer than n allocations is reported with failed false.
unsigned long alloc_fault_each(const std::function<void()> &call,
                               const std::function<void(unsigned long n, bool failed)> &check)
{
    alloc_fault_arm(0);
    call();
    alloc_fault_disarm();
    // Read before the loop, where each arming sets the counter back to 0.
    unsigned long total = alloc_fault_count();
    check(0, false);
    for (unsigned long n = 1; n <= total; n++) {
        alloc_fault_arm(n);
        call();
        // The argument is evaluated before check is entered, so allocations made inside check are
        // neither counted nor failed.
        check(n, alloc_fault_disarm());
    }
    return total;
}

} // namespace oxt
