/*
 * Log forwarding of the notification library: every line goes, with its
 * level, to the callback that the caller gave to ns_initialise. The library
 * has no log file of its own and never writes to stdout or stderr.
 */
#ifndef NS_LOG_H
#define NS_LOG_H

#include "ns_client.h"

#include <cstddef>

class Log {
public:
    // A new instance with this callback (null drops every line) replaces the current one.
    static Log *create(ns_log_callback callback);
    // The current instance; one without a callback is made when there is none yet.
    static Log *instance();

    explicit Log(ns_log_callback callback) : _callback(callback) {}
    virtual ~Log() {}

    void log(ns_log_level level, const char *text) const;
    bool has_callback() const { return _callback != nullptr; }

private:
    ns_log_callback _callback;
    static Log *_instance;
};

// Longest line handed to the callback; longer lines are cut.
const size_t NS_LOG_MAX_LINE = 1023;

/*
 * Formats one line and hands it to the current instance. The format is
 * always a literal of the library: names from callers or from the bridge are
 * passed only as arguments.
 */
void ns_log(ns_log_level level, const char *format, ...) __attribute__((format(printf, 2, 3)));

#endif
