/* The process status of include/zef_process.h, read from /proc/<pid>/stat. */
#include "zef_process.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

// Probes the pid with kill, then parses its stat line; every path that cannot decide returns
// UNKNOWN with start 0, so a failed read never passes for an ended process.
zef_process zef_process_of(pid_t pid)
{
    zef_process p = {ZEF_PROCESS_UNKNOWN, 0};
    // To kill, 0 or a negative pid would mean a process group.
    if (pid <= 0)
        return p;
    // Signal 0 delivers nothing; EPERM still proves the process exists, so only ESRCH means gone.
    if (kill(pid, 0) != 0 && errno == ESRCH) {
        p.state = ZEF_PROCESS_GONE;
        return p;
    }
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return p;
    /* "pid (comm) state ...": comm may hold blanks and parentheses, the fields start after the last ')'. */
    size_t close = line.rfind(')');
    if (close == std::string::npos)
        return p;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    // The state is field 3; the loop ends with field 22, the start time in clock ticks since boot,
    // left in field.
    for (int n = 3; n <= 22; n++) {
        if (!(fields >> field))
            return p;
        // A zombie still answers kill until it is reaped.
        if (n == 3 && (field == "Z" || field == "X" || field == "x")) {
            p.state = ZEF_PROCESS_GONE;
            return p;
        }
    }
    char *end = nullptr;
    unsigned long long start = std::strtoull(field.c_str(), &end, 10);
    if (end == field.c_str() || *end)
        return p;
    p.state = ZEF_PROCESS_RUNNING;
    p.start = start;
    return p;
}
