/*
 * The loader's signal table and its one handler.
 *
 * The handler only stores 1 into one of four pending flags; the main loop
 * polls them between files through map_check_interrupts. The constant table
 * names each signal; this platform's numbers come from <csignal>, and a
 * signal this platform lacks simply has no row.
 *
 * A fault the processor raised (illegal instruction, bus error, arithmetic
 * fault, invalid memory reference) would repeat forever if the handler just
 * returned, because returning re-runs the faulting instruction. Such a fault
 * therefore asks for a stop now and puts back the action that was in force
 * before the table was installed, so that the repeat ends the process (in the
 * running daemon that is the lock-link clean-up of the pid file). The same
 * signals sent by another process keep the table's actions.
 */
#include "map_signals.h"

#include "log.h"

#include <cstring>

const signal_setup_entry signal_setup[] = {
    {SIGHUP, "Hangup  - LC CHANGE", SIG_ACTION_RELOAD, nullptr},
    {SIGINT, "Interrupt", SIG_ACTION_STOP_REQUEST, nullptr},
    {SIGQUIT, "Keyboard quit", SIG_ACTION_STOP_REQUEST, nullptr},
    {SIGILL, "Illegal instruction", SIG_ACTION_STOP_NOW, nullptr},
    {SIGTRAP, "Trace/breakpoint trap", SIG_ACTION_STOP_REQUEST, nullptr},
    {SIGABRT, "Abort", SIG_ACTION_STOP_NOW, nullptr},
    {SIGFPE, "Floating point exception", SIG_ACTION_CALLBACK, handle_floating_point_exception},
    {SIGSEGV, "Invalid memory reference - SHUTDOWN IMMEDIATE", SIG_ACTION_STOP_NOW, nullptr},
    {SIGPIPE, "Broken pipe", SIG_ACTION_STOP_NOW, nullptr},
    {SIGALRM, "Timer", SIG_ACTION_STOP_REQUEST, nullptr},
    {SIGTERM, "Termination", SIG_ACTION_STOP_REQUEST, nullptr},
    {SIGUSR1, "User defined - LOGGING CHANGE", SIG_ACTION_LOG_STEP, nullptr},
    {SIGUSR2, "User defined -SHUTDOWN IMMEDIATE", SIG_ACTION_STOP_NOW, nullptr},
    {SIGSTOP, "Stop process", SIG_ACTION_STOP_REQUEST, nullptr},
#ifdef SIGIOT
    /* Another name of SIGABRT where both exist: the first row of a number wins. */
    {SIGIOT, "IOT Trap", SIG_ACTION_STOP_REQUEST, nullptr},
#endif
    {SIGBUS, "Bus error", SIG_ACTION_STOP_NOW, nullptr},
    {SIGCHLD, "Child stopped or terminated", SIG_ACTION_STOP_REQUEST, nullptr},
    {SIGCONT, "Continue if stopped", SIG_ACTION_NOTHING, nullptr},
    {SIGTSTP, "Stop typed at tty", SIG_ACTION_STOP_REQUEST, nullptr},
    {SIGTTIN, "Tty input for background process", SIG_ACTION_STOP_REQUEST, nullptr},
    {SIGTTOU, "Tty output for background process", SIG_ACTION_STOP_REQUEST, nullptr},
    {SIGURG, "Urgent condition on socket", SIG_ACTION_STOP_REQUEST, nullptr},
    {SIGWINCH, "Window resized", SIG_ACTION_STOP_REQUEST, nullptr},
#ifdef SIGEMT
    {SIGEMT, "Emulation trap", SIG_ACTION_STOP_REQUEST, nullptr},
#endif
    {SIGSYS, "Bad argument to routine", SIG_ACTION_STOP_REQUEST, nullptr},
    {SIGXCPU, "CPU time limit exceeded", SIG_ACTION_STOP_REQUEST, nullptr},
    {SIGXFSZ, "File size limit exceeded", SIG_ACTION_STOP_REQUEST, nullptr},
#ifdef SIGPOLL
    {SIGPOLL, "I/O now possible", SIG_ACTION_STOP_REQUEST, nullptr},
#endif
    {SIGVTALRM, "Virtual alarm clock", SIG_ACTION_STOP_REQUEST, nullptr},
    {SIGPROF, "Profile alarm clock", SIG_ACTION_STOP_REQUEST, nullptr},
#ifdef SIGPWR
    {SIGPWR, "Power failure", SIG_ACTION_STOP_REQUEST, nullptr},
#endif
#ifdef SIGLOST
    {SIGLOST, "File lock lost", SIG_ACTION_STOP_REQUEST, nullptr},
#endif
};
const int signal_setup_count = sizeof signal_setup / sizeof signal_setup[0];

static sig_entry sig[MAP_MAX_SIGNAL + 1];

/* Set only by the handler, cleared only by map_check_interrupts (stop_now never). */
static volatile sig_atomic_t stop_now;
static volatile sig_atomic_t stop_request;
static volatile sig_atomic_t reload_request;
static volatile sig_atomic_t log_step;

static const signal_setup_entry *find_setup_row(int signo)
{
    for (int i = 0; i < signal_setup_count; i++)
        if (signal_setup[i].signo == signo)
            return &signal_setup[i];
    return nullptr;
}

static bool is_fault_signal(int signo)
{
    return signo == SIGILL || signo == SIGBUS || signo == SIGFPE || signo == SIGSEGV;
}

/* kill, sigqueue, raise, timers and the like give si_code <= 0; the kernel's own reports are > 0. */
static bool raised_by_kernel(const siginfo_t *info)
{
    return info != nullptr && info->si_code > 0;
}

static bool is_our_handler(const struct sigaction &sa)
{
    return (sa.sa_flags & SA_SIGINFO) && sa.sa_sigaction == signal_dispatch;
}

void setup_signal_handlers()
{
    stop_now = 0;
    stop_request = 0;
    reload_request = 0;
    log_step = 0;

    struct sigaction ours;
    std::memset(&ours, 0, sizeof ours);
    ours.sa_sigaction = signal_dispatch;
    ours.sa_flags = SA_SIGINFO;
    sigemptyset(&ours.sa_mask);

    for (int signo = 0; signo <= MAP_MAX_SIGNAL; signo++) {
        sig_entry &slot = sig[signo];
        struct sigaction previous;
        std::memset(&previous, 0, sizeof previous);
        /* Uncatchable and reserved numbers refuse the handler; they keep their default. */
        bool installed = sigaction(signo, &ours, &previous) == 0;
        /* Installing twice must not make our own handler the one a fault falls back to. */
        if (!installed || !is_our_handler(previous))
            slot.old_handler = previous;
        else if (slot.description == nullptr) {
            std::memset(&slot.old_handler, 0, sizeof slot.old_handler);
            slot.old_handler.sa_handler = SIG_DFL;
        }

        if (const signal_setup_entry *row = find_setup_row(signo)) {
            slot.callback = row->callback;
            slot.description = row->description;
            slot.action = row->action;
            continue;
        }
        slot.callback = nullptr;
        slot.action = SIG_ACTION_EXTRA;
        bool was_ignored = !(slot.old_handler.sa_flags & SA_SIGINFO) &&
                           slot.old_handler.sa_handler == SIG_IGN;
        if (signo == 0 || signo == SIGKILL || signo == SIGSTOP || was_ignored) {
            signal(signo, SIG_IGN);
            slot.description = "Not handled signal";
        } else {
            slot.description = "Extra signal";
        }
    }
}

void signal_dispatch(int signo, siginfo_t *info, void *context)
{
    if (signo < 1 || signo > MAP_MAX_SIGNAL) {
        stop_now = 1;
        return;
    }
    sig_entry &slot = sig[signo];
    if (is_fault_signal(signo) && raised_by_kernel(info)) {
        stop_now = 1;
        sigaction(signo, &slot.old_handler, nullptr);
        return;
    }
    switch (slot.action) {
    case SIG_ACTION_STOP_NOW:
        stop_now = 1;
        break;
    case SIG_ACTION_STOP_REQUEST:
        stop_request = 1;
        break;
    case SIG_ACTION_LOG_STEP:
        log_step = 1;
        break;
    case SIG_ACTION_RELOAD:
        reload_request = 1;
        break;
    case SIG_ACTION_CALLBACK:
        if (slot.callback)
            slot.callback(signo, info, context);
        else
            stop_request = 1;
        break;
    default:
        break;
    }
}

void handle_floating_point_exception(int signo, siginfo_t *, void *)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

int map_check_interrupts(int *code)
{
    if (stop_now) {
        *code = SIG_ACTION_STOP_NOW;
    } else if (stop_request) {
        stop_request = 0;
        *code = SIG_ACTION_STOP_REQUEST;
    } else if (reload_request) {
        reload_request = 0;
        *code = SIG_ACTION_RELOAD;
    } else if (log_step) {
        log_step = 0;
        *code = SIG_ACTION_LOG_STEP;
    } else {
        *code = 0;
        return 0;
    }
    return 1;
}

int map_interrupt_pending()
{
    return stop_now || stop_request || reload_request || log_step ? 1 : 0;
}
bool map_stop_pending() { return stop_now || stop_request; }

void map_requeue_interrupt(int code)
{
    switch (code) {
    case SIG_ACTION_STOP_NOW:
        stop_now = 1;
        break;
    case SIG_ACTION_STOP_REQUEST:
        stop_request = 1;
        break;
    case SIG_ACTION_RELOAD:
        reload_request = 1;
        break;
    case SIG_ACTION_LOG_STEP:
        log_step = 1;
        break;
    default:
        break;
    }
}

void map_tidy_handlers()
{
    if (zef_named_get("SIGNAL_INFO"))
        zef_named_free("SIGNAL_INFO");
}

const sig_entry *map_signal_slot(int signo)
{
    if (signo < 0 || signo > MAP_MAX_SIGNAL)
        return nullptr;
    return &sig[signo];
}
