/*
 * What the notification library puts around each of its calls so that the
 * ORB cannot disturb the program that loaded it.
 *
 * A bridge that closes its connection makes the ORB's next write on it raise
 * SIGPIPE, which the loader's signal table would turn into a stop. While a
 * guard lives SIGPIPE is blocked in the calling thread (and so in every ORB
 * thread started meanwhile, which inherits the mask); a SIGPIPE raised during
 * the call is taken off the pending set before the caller's mask comes back,
 * so a closed bridge ends as an error result of the call. (A SIGPIPE sent
 * to the whole process while a call runs is taken with it.)
 *
 * The guard also marks the thread as inside a library call: the ORB's own
 * diagnostics are forwarded to the log callback only from such a thread
 * (the callback is the caller's and need not be thread-safe).
 */
#ifndef NS_CALL_GUARD_H
#define NS_CALL_GUARD_H

#include <csignal>

class ns_call_guard {
public:
    ns_call_guard();
    ~ns_call_guard();
    ns_call_guard(const ns_call_guard &) = delete;
    ns_call_guard &operator=(const ns_call_guard &) = delete;

private:
    sigset_t _saved_mask;
    bool _was_pending;
    bool _was_active;
};

/*
 * Hands the ORB's diagnostics to the log callback (debug level) instead of
 * stderr; installed before the ORB starts.
 */
void ns_route_orb_diagnostics();

#endif
