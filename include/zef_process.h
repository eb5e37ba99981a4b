/*
 * Whether a process named by its pid still runs, and since when: the owner
 * checks of lock links, data files and the shared segment's write mark,
 * which compare the start time recorded with the pid, since pids are reused.
 */
#ifndef OX_ZEF_PROCESS_H
#define OX_ZEF_PROCESS_H

#include <sys/types.h>

enum zef_process_state {
    ZEF_PROCESS_GONE,    /* no such process, or it has ended and waits to be reaped */
    ZEF_PROCESS_RUNNING, /* start holds its start time */
    ZEF_PROCESS_UNKNOWN  /* it exists, but its status cannot be read from here */
};

struct zef_process {
    zef_process_state state;
    unsigned long long start; /* clock ticks since boot (field 22 of /proc/<pid>/stat) */
};

zef_process zef_process_of(pid_t pid);

#endif
