/*
 * The out-of-memory boundary of the functions with a C-style interface.
 *
 * No C++ exception may leave such a function: its callers are C-shaped and
 * unwind by result codes. A public function whose body may allocate through
 * the C++ library (std::string, containers, log_quote) runs the body inside
 * oom_guard, which answers the function's failure result when the body runs
 * out of memory, logged as UTIL_MSG_OUT_OF_MEMORY under the module's tag.
 * The body frees what it holds through owners (or its fail()-then-tidy), so
 * an unwound body leaves nothing behind.
 */
#ifndef OX_OOM_GUARD_H
#define OX_OOM_GUARD_H

#include <new>

#include "log.h"

/*
 * Out-of-memory events of the process so far: each one a guard caught and
 * each null allocation a module met and noted with oom_note. A caller that
 * must give all or nothing (lc_init) compares the count before and after.
 */
unsigned long oom_events();
void oom_note();

template <typename R, typename F>
R oom_guard(const char *module, R failure, F &&body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc &) {
        oom_note();
        LOG_MSG(LOG_ERROR, module, "UTIL_MSG_OUT_OF_MEMORY");
        return failure;
    }
}

/* The same for a function without a result. */
template <typename F>
void oom_guard(const char *module, F &&body) noexcept
{
    try {
        body();
    } catch (const std::bad_alloc &) {
        oom_note();
        LOG_MSG(LOG_ERROR, module, "UTIL_MSG_OUT_OF_MEMORY");
    }
}

/*
 * Runs a log line whose arguments allocate (log_quote). Short of memory the
 * line is dropped, as the logger drops its own, so that a caller's state
 * never hangs on a log line between two of its changes.
 */
template <typename F>
void log_or_drop(F &&line) noexcept
{
    try {
        line();
    } catch (const std::bad_alloc &) {
    }
}

#endif
