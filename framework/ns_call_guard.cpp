/*
 * The guard around each call of the notification library: SIGPIPE blocked
 * and, when raised during the call, discarded; the routing of the ORB's own
 * diagnostics to the log callback.
 */
#include "ns_call_guard.h"

#include "ns_log.h"

#include <omniORB4/CORBA.h>
#include <pthread.h>
#include <string>
#include <time.h>

namespace {

thread_local bool inside_call = false;

sigset_t sigpipe_set()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

bool sigpipe_pending()
{
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

void forward_orb_line(const char *text)
{
    if (!inside_call || text == nullptr)
        return;
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    ns_log(NS_LOG_DEBUG, "%s", line.c_str());
}

} // namespace

ns_call_guard::ns_call_guard() : _was_active(inside_call)
{
    sigset_t block = sigpipe_set();
    pthread_sigmask(SIG_BLOCK, &block, &_saved_mask);
    _was_pending = sigpipe_pending();
    inside_call = true;
}

ns_call_guard::~ns_call_guard()
{
    if (!_was_pending && sigpipe_pending()) {
        sigset_t set = sigpipe_set();
        struct timespec no_wait = {0, 0};
        sigtimedwait(&set, nullptr, &no_wait);
    }
    inside_call = _was_active;
    pthread_sigmask(SIG_SETMASK, &_saved_mask, nullptr);
}

void ns_route_orb_diagnostics()
{
    omniORB::setLogFunction(forward_orb_line);
}
