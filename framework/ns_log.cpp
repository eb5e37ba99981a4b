/*
 * Log forwarding of the notification library: the process-wide Log instance
 * and the formatting of lines of any length, cut to NS_LOG_MAX_LINE.
 */
#include "ns_log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

// Keeps one process-wide forwarding target, created without a callback on first use and swapped by
// create; ns_log formats each line and passes it through that target.
Log *Log::_instance = nullptr;

Log *Log::create(ns_log_callback callback)
{
    Log *previous = _instance;
    _instance = new Log(callback);
    delete previous;
    return _instance;
}

Log *Log::instance()
{
    if (_instance == nullptr)
        _instance = new Log(nullptr);
    return _instance;
}

void Log::log(ns_log_level level, const char *text) const
{
    if (_callback != nullptr)
        _callback(level, text);
}

void ns_log(ns_log_level level, const char *format, ...)
{
    Log *sink = Log::instance();
    if (!sink->has_callback())
        return;

    va_list args;
    va_start(args, format);
    // The measuring pass consumes args, so the writing pass needs its own copy, taken beforehand.
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string line;
    // An empty result or a formatting error (negative length) leaves line empty, and the callback
    // still gets "".
    if (length > 0) {
        // Room for vsnprintf's terminating null: 5 characters need 6 bytes, then shrink back to 5.
        line.resize(static_cast<size_t>(length) + 1);
        vsnprintf(&line[0], line.size(), format, again);
        line.resize(static_cast<size_t>(length));
    }
    va_end(again);
    if (line.size() > NS_LOG_MAX_LINE)
        line.resize(NS_LOG_MAX_LINE);
    sink->log(level, line.c_str());
}
