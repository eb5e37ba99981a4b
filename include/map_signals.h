/*
 * The loader's signal table: one handler for every signal the process can
 * catch, which only turns a signal into a pending interrupt code that the main
 * loop polls between files. No work is ever done inside the handler.
 */
#ifndef OX_MAP_SIGNALS_H
#define OX_MAP_SIGNALS_H

#include <csignal>

/* What a signal asks of the loader (the codes map_check_interrupts reports). */
enum map_signal_action {
    SIG_ACTION_NOTHING = 1,
    SIG_ACTION_STOP_REQUEST = 2,
    SIG_ACTION_STOP_NOW = 3,
    SIG_ACTION_CALLBACK = 4,
    SIG_ACTION_EXTRA = 6,       /* signals outside the table: nothing */
    SIG_ACTION_LOG_STEP = 7,
    SIG_ACTION_RELOAD = 8
};

typedef void (*signal_callback)(int signo, siginfo_t *info, void *context);

/* One row of the constant table, by signal name. */
struct signal_setup_entry {
    int signo;
    const char *description;
    int action;
    signal_callback callback;
};

/* One run-time slot per signal number of this platform. */
struct sig_entry {
    signal_callback callback;
    const char *description;
    int action;
    struct sigaction old_handler;   /* what was in force before installation */
};

/* Highest signal number handled (Linux numbers its signals 1..64). */
constexpr int MAP_MAX_SIGNAL = 64;

extern const signal_setup_entry signal_setup[];
extern const int signal_setup_count;

/* Installs signal_dispatch for every signal number, fills the slots and zeroes the pending flags. */
void setup_signal_handlers();
/* The one handler (SA_SIGINFO, empty mask). */
void signal_dispatch(int signo, siginfo_t *info, void *context);
/* The callback of a SIGFPE sent by another process: only releases the signal. */
void handle_floating_point_exception(int signo, siginfo_t *info, void *context);
/* 1 and the most urgent pending code (3 stop now, 2 stop, 8 reload, 7 log step), or 0 and code 0. */
int map_check_interrupts(int *code);
/* 1 when map_check_interrupts has a code to hand out (nothing is taken), else 0. */
int map_interrupt_pending();
/* Whether a stop (now or on request) is pending; clears nothing. A shared
 * segment lock wait asks it when a signal interrupts the wait. */
bool map_stop_pending();
/* Makes a code that map_check_interrupts handed out pending again (served on a later pass). */
void map_requeue_interrupt(int code);
/* Releases the named block "SIGNAL_INFO" when one exists. */
void map_tidy_handlers();
/* The slot of a signal number (for inspection), nullptr outside 0..MAP_MAX_SIGNAL. */
const sig_entry *map_signal_slot(int signo);

#endif
