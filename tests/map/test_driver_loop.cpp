/*
 * The main loop against a scripted loader context: stop modes, reloads,
 * failed files, reconnects, the idle report, the heap limit and the teardown
 * result. Signals are raised for real, so each case runs the handler, the
 * pending flags and the polls the daemon runs. The log runs without a
 * catalogue, so its lines carry the bare keys.
 */
#include "log.h"
#include "map_driver.h"
#include "map_signals.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

/* What happens during one map_get_input call. */
struct step {
    // 1 hands the loop a file, -1 says that there is none and leads to the idle sleep, and 0 is
    // the overflow flag that stops the loader with teardown mode 9.
    int input;            /* map_get_input's answer */
    // 1 is a loaded file and 0 the overflow flag, which stops the loop. Another value, such as the
    // 8 used below, is a failed file after which the loop goes on.
    int process = 1;      /* map_process's answer when a file is taken */
    // raise() returns only after the handler has run, so the request is already pending when
    // map_get_input gives its answer.
    int raise_signal = 0; /* raised during the call */
    bool loadmap = false; /* the next lc_reread check reports a loadmap request */
    bool alarm = false;   /* ... an Alarm request */
    int send_later = 0;   /* sent to the process 200 ms after the call, from another thread */
};

// Holds both what the fakes shall answer and what they were asked to do. It is a global because
// the plain functions in loader_ops receive no pointer to test data.
struct fake_context {
    std::vector<step> script;
    // Index of the step to be played next. While a file is processed, the current step is
    // therefore the one before it.
    size_t next = 0;
    bool reload_fails = false, alarm_reload_fails = false, reconnect_fails = false;
    bool tidy_fails = false;
    int pending_loadmap = 0, pending_alarm = 0;
    uint64_t heap = 0;
    int term_at_sleep = 0;   /* without a script: SIGTERM during this idle sleep */
    // Has to be joined before the context is replaced: assigning over a std::thread that is still
    // joinable ends the program.
    std::thread sender;      /* of a send_later signal */
    /* what the loop did */
    std::vector<int> tidy_modes;
    int reloads = 0, alarm_reloads = 0, reconnects = 0, flushes = 0, sleeps = 0, inputs = 0;
};

fake_context fake;
char handle_storage;
// Only the address is used, as a recognisable value that is not null. The fakes pass it on and
// compare it but never read through it.
map_handle *const fake_handle = reinterpret_cast<map_handle *>(&handle_storage);

// A reload gives back the handle it received, so the later teardown still sees fake_handle. Null
// stands for a failed reload. Other types are answered without being counted.
map_handle *fake_init(map_handle *handle, int type, const map_init_args &)
{
    if (type != MAP_INIT_RELOAD)
        return fake_handle;
    fake.reloads++;
    return fake.reload_fails ? nullptr : handle;
}

int fake_reinit_alarms(map_handle *, int)
{
    fake.alarm_reloads++;
    return fake.alarm_reload_fails ? 0 : 1;
}

// Each request is handed out once and then cleared. Otherwise each later check would report it
// again and the loop would reload without end.
void fake_reread(map_handle *, name_and_version_rec *, int *alarm, int *loadmap)
{
    *alarm = fake.pending_alarm;
    *loadmap = fake.pending_loadmap;
    fake.pending_alarm = fake.pending_loadmap = 0;
}

int fake_get_input(map_handle *, const char *name)
{
    EXPECT_STREQ(name, "");
    fake.inputs++;
    // The longest script has 25 steps, so a count this high can only come from a loop that ignores
    // its stop request.
    if (fake.inputs > 10000)
        std::abort();   /* the loop did not stop: fail loudly instead of hanging */
    // A script that has run out asks for a normal stop. This is why cases without a SIGTERM of
    // their own still expect teardown mode 7, and why a script of n steps can see n + 1 calls.
    if (fake.next >= fake.script.size()) {
        raise(SIGTERM);
        return -1;
    }
    const step &s = fake.script[fake.next++];
    if (s.raise_signal)
        raise(s.raise_signal);
    if (s.send_later) {
        int signo = s.send_later;
        fake.sender = std::thread([signo] {
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);   /* the loop's thread takes it */
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            // kill addresses the whole process. raise() would aim at this thread alone, where the
            // signal is blocked, and the sleeping loop would never be woken.
            kill(getpid(), signo);
        });
    }
    // A request that has not been fetched yet stays set when the next step brings none.
    fake.pending_loadmap |= s.loadmap;
    fake.pending_alarm |= s.alarm;
    return s.input;
}

// Relies on map_get_input having advanced next before a file is processed, so next - 1 is the step
// that delivered the file.
int fake_process(map_handle *)
{
    return fake.script[fake.next - 1].process;
}

int fake_reconnect(map_handle *)
{
    fake.reconnects++;
    return fake.reconnect_fails ? 0 : 1;
}

// Each call adds an entry, so comparing the whole list shows the mode and also that the teardown
// ran exactly once, or not at all without a context.
int fake_tidy(map_handle *handle, const char *, int mode)
{
    EXPECT_EQ(handle, fake_handle);
    fake.tidy_modes.push_back(mode);
    return fake.tidy_fails ? 0 : 1;
}

void fake_flush(map_handle *) { fake.flushes++; }
uint64_t fake_heap() { return fake.heap; }
// Returns at once, so the idle cases take no real time. It is used only with the default wake-up
// of 1, which is the value checked here. The count starts at 1, so a term_at_sleep of 0 never
// matches.
void fake_sleep(int seconds)
{
    EXPECT_EQ(seconds, 1);
    if (++fake.sleeps == fake.term_at_sleep)
        raise(SIGTERM);
}

// The functions are assigned by position, so their order has to follow the fields of loader_ops.
const loader_ops full_ops = {fake_init,      fake_reinit_alarms, fake_reread, fake_get_input,
                             fake_process,   fake_reconnect,     fake_tidy,   fake_flush};
// All function pointers are null here, which stands for a loader without its context. run() then
// passes a null handle as well.
const loader_ops no_ops = {};

// The cases name only what differs from these defaults. Designated initializers must follow the
// order of declaration, so moving a field means reordering the cases that use it.
struct loop_case {
    const char *name;
    std::vector<step> script = {};
    const loader_ops *ops = &full_ops;
    int reconnect_limit = 0;
    uint64_t heap = 0;
    bool reload_fails = false, alarm_reload_fails = false, reconnect_fails = false,
         tidy_fails = false;
    int term_at_sleep = 0;
    int wakeup = 1;
    bool real_sleep = false;   /* the driver's own idle sleep */
    /* raised, and the lc_reread requests set, before the loop starts */
    int raise_before = 0;
    bool loadmap_before = false;
    /* expected */
    int status = 0;
    std::vector<int> tidy_modes = {};
    // A count of 0 demands that the key is absent, while a key that is not listed is not checked
    // at all.
    std::map<std::string, int> key_counts = {};
    // The first three are compared in each case, so an unexpected reload or reconnect fails even
    // where a case does not mention it. For the other three, -1 means not checked.
    int reloads = 0, alarm_reloads = 0, reconnects = 0, sleeps = -1, flushes = -1, inputs = -1;
    bool prompt = false;   /* ends well before one wake-up period */
};

// 209715200 bytes. The cases use exactly this value and one byte more to fix on which side of the
// limit the loader stops.
const uint64_t LIMIT = 200u << 20;

// Each step delivers a file, and process is the answer for all of them: files(1, 8) is one file
// that fails.
std::vector<step> files(int n, int process = 1)
{
    return std::vector<step>(n, step{1, process});
}

std::vector<step> operator+(std::vector<step> a, const std::vector<step> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/* Lines of the log that carry key as their (bare) message. */
int count_key(const std::string &log, const std::string &key)
{
    int n = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find("):" + key);
        if (at == std::string::npos)
            continue;
        // The key must end at the end of the line or at a blank. Otherwise
        // "):MAP_MSG_RECONNECT_FAIL" would also count for MAP_MSG_RECONNECT. The 2 skips the "):"
        // before the key.
        size_t end = at + 2 + key.size();
        if (end == line.size() || line[end] == ' ')
            n++;
    }
    return n;
}

class DriverMainLoop : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The handlers are saved before the assertion below can stop SetUp, because TearDown runs
        // in that case too and needs valid entries to restore.
        for (int s = 1; s <= MAP_MAX_SIGNAL; s++)
            sigaction(s, nullptr, &saved_[s]);
        ASSERT_FALSE(scratch_.path.empty());
        dir_ = scratch_.path.substr(0, scratch_.path.size() - 1);
    }
    void TearDown() override
    {
        // The cases install the loader's handlers in the test process itself, and these must not
        // stay active for later tests. SIGKILL and SIGSTOP are left out because the system lets
        // nobody change them.
        for (int s = 1; s <= MAP_MAX_SIGNAL; s++)
            if (s != SIGKILL && s != SIGSTOP)
                sigaction(s, &saved_[s], nullptr);
    }

    /* Runs one case with a fresh log; its status and the log's text. */
    int run(const loop_case &c, std::string *log)
    {
        // Clears the counters and pending requests of the previous case.
        fake = fake_context{};
        fake.script = c.script;
        fake.reload_fails = c.reload_fails;
        fake.alarm_reload_fails = c.alarm_reload_fails;
        fake.reconnect_fails = c.reconnect_fails;
        fake.tidy_fails = c.tidy_fails;
        fake.heap = c.heap;
        fake.term_at_sleep = c.term_at_sleep;
        fake.pending_loadmap = c.loadmap_before;

        // A new name for each run gives each case its own file, so the key counts contain no lines
        // of earlier cases.
        std::string name = std::string("loop") + std::to_string(++runs_) + ".log";
        EXPECT_EQ(log_init(LOG_DEBUG, "none", dir_.c_str(), "/nonexistent", name.c_str()), 0);
        name_and_version_rec nv{};
        // The password is a text that occurs nowhere else, so finding it in the log proves that
        // the account was written there.
        db_account account{"loader", "not-logged-pw", "ORCL"};
        std::string pid_path = dir_ + "/pid";
        map_loop_settings s{};
        s.init_args = {1, &nv, nullptr, &account, LOG_DEBUG, &pid_path, 0, 1};
        s.wakeup = c.wakeup;
        s.reconnect_limit = c.reconnect_limit;
        s.max_heap = LIMIT;
        s.heap_size = fake_heap;
        // Null makes the loop use its own sleep, which the cases with a 60 second wake-up need to
        // show that a signal really ends it.
        s.idle_sleep = c.real_sleep ? nullptr : fake_sleep;
        s.nls_lang = "none";
        s.log_dir = dir_;
        s.nls_path = "/nonexistent";
        s.log_name = name;

        // Must come before the raise below: without the handlers, a SIGTERM would end the test
        // program itself.
        setup_signal_handlers();
        if (c.raise_before)
            raise(c.raise_before);
        auto began = std::chrono::steady_clock::now();
        int status = map_main_loop(*c.ops, c.ops == &full_ops ? fake_handle : nullptr, s);
        elapsed_ = std::chrono::steady_clock::now() - began;
        // The thread's signal has to be sent while the loader's handlers are still installed, and
        // the thread must be finished before the next run resets fake.
        if (fake.sender.joinable())
            fake.sender.join();
        log_tidy();
        std::ifstream in(dir_ + "/" + name);
        std::stringstream text;
        text << in.rdbuf();
        *log = text.str();
        return status;
    }

    oxt::scratch_dir scratch_;
    std::string dir_; /* the scratch directory without the final "/" */
    int runs_ = 0;
    std::chrono::steady_clock::duration elapsed_{};
    // Indexed directly by signal number, hence one element more than the highest signal; element 0
    // stays unused.
    struct sigaction saved_[MAP_MAX_SIGNAL + 1];
};

TEST_F(DriverMainLoop, ServesEachStopReloadAndFailureAsTheLoaderExpects)
{
    // Some counts follow from the scripts. With a reconnect limit of 3, the 1 + 1 + 5 = 7 files
    // give reconnects after the third and the sixth, and the failed one counts too. The heap is
    // looked at on each tenth pass: 25 files give reports at 10 and 20, and a heap above the limit
    // stops the loop after 10 flushes. The idle script -1, -1, 1, -1, -1 has two idle stretches,
    // hence two reports but four sleeps.
    const loop_case cases[] = {
        {.name = "a stop request tears down with mode 7 and reports the shutdown",
         .script = {{-1, 1, SIGTERM}},
         .tidy_modes = {7},
         .key_counts = {{"MAP_MSG_TERM_REQUEST_SIG", 1}, {"MAP_MSG_SHUTDOWN", 1},
                        {"MAP_NO_ISFILE", 1}},
         .sleeps = 1},
        {.name = "a stop now tears down with mode 6",
         .script = {{1, 1, SIGUSR2}},
         .tidy_modes = {6},
         .key_counts = {{"MAP_MSG_TERM_IMMED_REQUEST_SIG", 1}, {"MAP_MSG_SHUTDOWN", 0}},
         .flushes = 0},
        {.name = "the overflow flag before a file stops with mode 9",
         .script = {{0}},
         .tidy_modes = {9},
         .key_counts = {{"MAP_LOAD_ERR", 1}, {"MAP_MSG_SHUTDOWN", 0}}},
        {.name = "the overflow flag during a file stops with mode 9",
         .script = files(2) + std::vector<step>{{1, 0}},
         .tidy_modes = {9},
         .key_counts = {{"MAP_LOAD_ERR", 1}},
         .flushes = 2},
        {.name = "failed files go on and count towards the reconnect limit",
         .script = files(1) + files(1, 8) + files(5),
         .reconnect_limit = 3,
         .tidy_modes = {7},
         .key_counts = {{"MAP_LOAD_ERR", 1}, {"MAP_MSG_RECONNECT", 2}},
         .reconnects = 2,
         .flushes = 7},
        {.name = "a failed reconnect is logged and the loop goes on",
         .script = files(2),
         .reconnect_limit = 1,
         .reconnect_fails = true,
         .tidy_modes = {7},
         .key_counts = {{"MAP_MSG_RECONNECT_FAIL", 2}, {"MAP_MSG_SHUTDOWN", 1}},
         .reconnects = 2},
        {.name = "no input is reported once per idle stretch",
         .script = {{-1}, {-1}, {1}, {-1}, {-1, 1, SIGTERM}},
         .tidy_modes = {7},
         .key_counts = {{"MAP_NO_ISFILE", 2}},
         .sleeps = 4},
        {.name = "SIGHUP reloads the configuration between files",
         .script = {{1, 1, SIGHUP}, {1}},
         .tidy_modes = {7},
         .key_counts = {{"MAP_MSG_START_REINIT_LC_SIG_3", 1}, {"MAP_MSG_SHUTDOWN", 1}},
         .reloads = 1},
        {.name = "a loadmap request reloads the configuration",
         .script = {{-1, 1, 0, true}},
         .tidy_modes = {7},
         .reloads = 1},
        {.name = "a failed reload ends with the stop teardown and status 1",
         .script = {{1, 1, SIGHUP}},
         .reload_fails = true,
         .status = 1,
         .tidy_modes = {7},
         .key_counts = {{"MAP_MSG_INIT_ERR", 1}, {"MAP_MSG_SHUTDOWN", 0}},
         .reloads = 1},
        {.name = "an Alarm request reloads the alarm definitions",
         .script = {{1, 1, 0, false, true}},
         .tidy_modes = {7},
         .key_counts = {{"MAP_MSG_START_REINIT_ALARM_SIG_1", 1}},
         .alarm_reloads = 1},
        {.name = "a failed alarm reload ends with the stop teardown and status 1",
         .script = {{1, 1, 0, false, true}},
         .alarm_reload_fails = true,
         .status = 1,
         .tidy_modes = {7},
         .key_counts = {{"MAP_MSG_INIT_ERR", 1}},
         .alarm_reloads = 1},
        {.name = "a stop request polled together with a reload is served after it",
         .script = {},
         .raise_before = SIGTERM,
         .loadmap_before = true,
         .tidy_modes = {7},
         .key_counts = {{"MAP_MSG_TERM_REQUEST_SIG", 1}},
         .reloads = 1,
         .inputs = 0},
        {.name = "a failed teardown is reported and ends with status 1",
         .script = {{-1, 1, SIGTERM}},
         .tidy_fails = true,
         .status = 1,
         .tidy_modes = {7},
         .key_counts = {{"MAP_MSG_TIDY_ERR", 1}, {"MAP_MSG_SHUTDOWN", 0}}},
        {.name = "a heap of exactly the limit does not stop the loader",
         .script = files(25),
         .heap = LIMIT,
         .tidy_modes = {7},
         .key_counts = {{"GEN_MSG_LOADER_HEAP", 2}, {"GEN_MSG_LOADER_HEAP_SIZE_EXCEEDED", 0}},
         .flushes = 25},
        {.name = "a heap above the limit stops the loader at the tenth pass",
         .script = files(25),
         .heap = LIMIT + 1,
         .tidy_modes = {7},
         .key_counts = {{"GEN_MSG_LOADER_HEAP_SIZE_EXCEEDED", 1},
                        {"MAP_MSG_TERM_REQUEST_SIG", 1},
                        {"MAP_MSG_SHUTDOWN", 1}},
         .flushes = 10},
        {.name = "without a loader context the loop idles until SIGTERM",
         .ops = &no_ops,
         .term_at_sleep = 3,
         .key_counts = {{"MAP_NO_ISFILE", 1}, {"MAP_MSG_SHUTDOWN", 1}},
         .sleeps = 3},
        {.name = "a stop raised between the last poll and the idle sleep is served at once",
         .script = {{-1, 1, SIGTERM}},
         .wakeup = 60,
         .real_sleep = true,
         .tidy_modes = {7},
         .key_counts = {{"MAP_MSG_SHUTDOWN", 1}},
         .inputs = 1,
         .prompt = true},
        {.name = "a reload raised between the last poll and the idle sleep is served at once",
         .script = {{-1, 1, SIGHUP}},
         .wakeup = 60,
         .real_sleep = true,
         .tidy_modes = {7},
         .reloads = 1,
         .inputs = 2,
         .prompt = true},
        {.name = "a stop sent during the idle sleep ends it",
         .script = {{-1, 1, 0, false, false, SIGTERM}},
         .wakeup = 60,
         .real_sleep = true,
         .tidy_modes = {7},
         .key_counts = {{"MAP_MSG_SHUTDOWN", 1}},
         .inputs = 1,
         .prompt = true},
        {.name = "without a loader context a reload cannot succeed",
         .ops = &no_ops,
         .raise_before = SIGHUP,
         .status = 1,
         .key_counts = {{"MAP_MSG_COMPONENT_UNAVAILABLE", 1}, {"MAP_MSG_INIT_ERR", 1}},
         .sleeps = 0},
    };
    for (const loop_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string log;
        EXPECT_EQ(run(c, &log), c.status);
        // The mode tells the ways of stopping apart: 7 for a requested stop and after a failed
        // reload, 6 for an immediate stop, 9 for the overflow flag. An empty list is expected
        // where there is no loader context.
        EXPECT_EQ(fake.tidy_modes, c.tidy_modes);
        EXPECT_EQ(fake.reloads, c.reloads);
        EXPECT_EQ(fake.alarm_reloads, c.alarm_reloads);
        EXPECT_EQ(fake.reconnects, c.reconnects);
        if (c.sleeps >= 0) {
            EXPECT_EQ(fake.sleeps, c.sleeps);
        }
        if (c.flushes >= 0) {
            EXPECT_EQ(fake.flushes, c.flushes);
        }
        if (c.inputs >= 0) {
            EXPECT_EQ(fake.inputs, c.inputs);
        }
        if (c.prompt) {
            // The limit is a quarter of the wake-up period: 15000 ms for 60 seconds. That leaves
            // ample room for the signal sent after 200 ms, yet a sleep that ran its full time
            // would clearly fail.
            long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed_).count();
            EXPECT_LT(ms, c.wakeup * 250LL) << "ms, with a wake-up period of " << c.wakeup << " s";
        }
        for (const auto &kc : c.key_counts)
            EXPECT_EQ(count_key(log, kc.first), kc.second) << kc.first << " in\n" << log;
        EXPECT_EQ(log.find("not-logged-pw"), std::string::npos);
    }
}

}  // namespace
