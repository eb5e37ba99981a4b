/*
 * Allocation-failure injection for the tests of the memory-failure branches.
 *
 * A suite linked with ox_alloc_fault has every malloc, calloc, realloc,
 * strdup and strndup of the loader's own code (the linker's --wrap) and every
 * operator new of the process counted while a failure is armed: the armed
 * allocation fails (nullptr, or std::bad_alloc from a throwing new) and all
 * others succeed. Allocations inside other shared libraries (libc, libpq)
 * are not seen.
 *
 * The same hook can watch for a secret: every block freed while a watch is
 * set is scanned for the text, so a test can show that a buffer was wiped
 * before it went back to the heap.
 */
#ifndef OX_TESTS_ALLOC_FAULT_H
#define OX_TESTS_ALLOC_FAULT_H

#include <cstddef>
#include <functional>
#include <string>

namespace oxt {

/* Fails allocation n counted from now (1 = the next one); 0 only counts. */
void alloc_fault_arm(unsigned long n);
/* Stops counting; true when the armed allocation was reached (and failed). */
bool alloc_fault_disarm();
/* Allocations counted since the last arm. */
unsigned long alloc_fault_count();

/* Test code's own allocations inside an armed call: neither counted nor failed. */
class alloc_fault_hold {
public:
    alloc_fault_hold();
    ~alloc_fault_hold();
    alloc_fault_hold(const alloc_fault_hold &) = delete;
    alloc_fault_hold &operator=(const alloc_fault_hold &) = delete;

private:
    bool was_armed_;
};

/* Counts the blocks freed with `secret` in them from now on; "" stops. */
void alloc_watch_secret(const std::string &secret);
unsigned long alloc_secret_frees();

/*
 * Runs `call` once with counting only, then once for every allocation n it
 * made, with allocation n failing; `check(n, failed)` sees each run's outcome
 * (n = 0 for the counting run, `failed` whether the failure was reached).
 * Returns the number of allocations of the counting run.
 */
unsigned long alloc_fault_each(const std::function<void()> &call,
                               const std::function<void(unsigned long n, bool failed)> &check);

} // namespace oxt

#endif
