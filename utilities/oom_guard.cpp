/* The process's count of out-of-memory events (oom_guard.h). */
#include "oom_guard.h"

namespace {

unsigned long g_oom_events = 0;

} // namespace

unsigned long oom_events() { return g_oom_events; }

void oom_note() { ++g_oom_events; }
