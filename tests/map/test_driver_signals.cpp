/*
 * The loader's signal table: which interrupt code each signal raises, their
 * priority, and that a fault the processor raised ends the process instead of
 * re-running the faulting instruction forever.
 */
#include "map_signals.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

/* Saves every signal action and puts it back, so each test starts clean. */
class DriverSignalTable : public ::testing::Test {
  protected:
    void SetUp() override
    {
        for (int s = 1; s <= MAP_MAX_SIGNAL; s++)
            sigaction(s, nullptr, &saved_[s]);
    }
    void TearDown() override
    {
        for (int s = 1; s <= MAP_MAX_SIGNAL; s++)
            if (s != SIGKILL && s != SIGSTOP)
                sigaction(s, &saved_[s], nullptr);
    }
    struct sigaction saved_[MAP_MAX_SIGNAL + 1];
};

bool handler_is_ours(int signo)
{
    struct sigaction now;
    sigaction(signo, nullptr, &now);
    return (now.sa_flags & SA_SIGINFO) && now.sa_sigaction == signal_dispatch;
}

enum sender { BY_KILL, BY_SIGQUEUE, BY_RAISE };

void send_to_self(int signo, sender how)
{
    switch (how) {
    case BY_KILL:
        kill(getpid(), signo);
        break;
    case BY_SIGQUEUE: {
        union sigval value;
        value.sival_int = 0;
        sigqueue(getpid(), signo, value);
        break;
    }
    case BY_RAISE:
        raise(signo);
        break;
    }
}

TEST_F(DriverSignalTable, SignalsSentByProcessesRaiseTheirTableCodes)
{
    struct row {
        const char *name;
        int signo;
        sender how;
        int code;   /* 0: nothing pending */
    } const rows[] = {
        {"SIGHUP reloads", SIGHUP, BY_KILL, 8},
        {"SIGUSR1 steps the log level", SIGUSR1, BY_KILL, 7},
        {"SIGTERM asks for a stop", SIGTERM, BY_KILL, 2},
        {"SIGINT asks for a stop", SIGINT, BY_RAISE, 2},
        {"SIGCHLD asks for a stop", SIGCHLD, BY_KILL, 2},
        {"SIGWINCH asks for a stop", SIGWINCH, BY_KILL, 2},
        {"SIGUSR2 stops now", SIGUSR2, BY_KILL, 3},
        {"SIGPIPE stops now", SIGPIPE, BY_KILL, 3},
        {"SIGABRT stops now (its first row wins)", SIGABRT, BY_KILL, 3},
        {"kill -SEGV stops now", SIGSEGV, BY_KILL, 3},
        {"sigqueue SIGSEGV stops now", SIGSEGV, BY_SIGQUEUE, 3},
        {"kill -BUS stops now", SIGBUS, BY_KILL, 3},
        {"raise SIGILL stops now", SIGILL, BY_RAISE, 3},
        {"kill -FPE is only released", SIGFPE, BY_KILL, 0},
        {"SIGCONT changes nothing", SIGCONT, BY_KILL, 0},
        {"a real-time signal without a row changes nothing", SIGRTMIN + 6, BY_SIGQUEUE, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        setup_signal_handlers();
        send_to_self(r.signo, r.how);
        /* What a shared segment lock wait asks, before the loop polls. */
        EXPECT_EQ(map_stop_pending(), r.code == 2 || r.code == 3);
        int code = -1;
        EXPECT_EQ(map_check_interrupts(&code), r.code != 0 ? 1 : 0);
        EXPECT_EQ(code, r.code);
        /* A sent fault signal is no fault: the table's handler stays in place. */
        EXPECT_TRUE(handler_is_ours(r.signo));
        if (r.code == 3) {   /* stop now is never cleared */
            EXPECT_EQ(map_check_interrupts(&code), 1);
            EXPECT_EQ(code, 3);
        } else {
            EXPECT_EQ(map_check_interrupts(&code), 0);
        }
    }
}

TEST_F(DriverSignalTable, OnePollReportsTheMostUrgentCodeFirst)
{
    setup_signal_handlers();
    kill(getpid(), SIGUSR1);
    kill(getpid(), SIGHUP);
    kill(getpid(), SIGTERM);
    std::vector<int> codes;
    int code = 0;
    while (map_check_interrupts(&code) == 1 && codes.size() < 10)
        codes.push_back(code);
    EXPECT_EQ(codes, (std::vector<int>{2, 8, 7}));

    kill(getpid(), SIGHUP);
    kill(getpid(), SIGUSR2);
    ASSERT_EQ(map_check_interrupts(&code), 1);
    EXPECT_EQ(code, 3);
    /* A code handed back (a reload served first) is pending again. */
    setup_signal_handlers();
    map_requeue_interrupt(2);
    ASSERT_EQ(map_check_interrupts(&code), 1);
    EXPECT_EQ(code, 2);
}

TEST_F(DriverSignalTable, SignalsIgnoredBeforeStayIgnored)
{
    int quiet = SIGRTMIN + 5;
    signal(quiet, SIG_IGN);
    setup_signal_handlers();

    struct sigaction now;
    sigaction(quiet, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    EXPECT_STREQ(map_signal_slot(quiet)->description, "Not handled signal");
    EXPECT_STREQ(map_signal_slot(SIGRTMIN + 6)->description, "Extra signal");
    EXPECT_STREQ(map_signal_slot(SIGKILL)->description, "Not handled signal");
    /* A second installation keeps the action that was in force before the first. */
    setup_signal_handlers();
    EXPECT_FALSE((map_signal_slot(SIGSEGV)->old_handler.sa_flags & SA_SIGINFO) &&
                 map_signal_slot(SIGSEGV)->old_handler.sa_sigaction == signal_dispatch);
}

/* Real faults, raised by the processor. */
__attribute__((no_sanitize_address, no_sanitize_undefined)) void write_through_null()
{
    volatile int *nowhere = nullptr;
    *nowhere = 1;
}

__attribute__((no_sanitize_undefined)) void divide_by_zero()
{
    volatile int zero = 0, seven = 7;
    volatile int result = seven / zero;
    (void)result;
}

void illegal_instruction()
{
    __builtin_trap();
}

void read_past_truncated_mapping()
{
    char path[] = "/tmp/ox_sigbus_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || ftruncate(fd, 4096) != 0)
        _exit(90);
    void *map = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED || ftruncate(fd, 0) != 0)
        _exit(91);
    unlink(path);
    volatile char c = *static_cast<volatile char *>(map);
    (void)c;
}

/* Status of a child that faults under the installed table; -1 when it did not end in time. */
int run_faulting_child(int signo, void (*fault)())
{
    pid_t child = fork();
    if (child == 0) {
        /* The action in force before the table: the default, which ends the process. */
        signal(signo, SIG_DFL);
        setup_signal_handlers();
        fault();
        _exit(0);
    }
    for (int waited_ms = 0; waited_ms < 10000; waited_ms += 10) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child)
            return status;
        usleep(10000);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -1;
}

TEST(DriverSignalFaults, AFaultRaisedByTheProcessorEndsTheProcessInsteadOfSpinning)
{
    struct row {
        const char *name;
        int signo;
        void (*fault)();
    } const rows[] = {
        {"invalid memory reference", SIGSEGV, write_through_null},
        {"integer division by zero", SIGFPE, divide_by_zero},
        {"illegal instruction", SIGILL, illegal_instruction},
        {"read past the end of a truncated file mapping", SIGBUS, read_past_truncated_mapping},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        int status = run_faulting_child(r.signo, r.fault);
        ASSERT_NE(status, -1) << "the fault repeated without end";
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), r.signo);
    }
}

}  // namespace
