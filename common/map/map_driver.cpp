/*
 * Start-up of the loader daemon and its main loop.
 *
 * start_ldr_daemon reads the loader's environment, starts the log, detaches
 * the standard descriptors (and, in the background, the terminal), builds the
 * loader context, installs the signal table and runs map_main_loop until a
 * stop. The loop is single-threaded: signals only raise pending flags, which
 * it polls at the top of each pass, after each file and after each idle sleep.
 */
#include "map_driver.h"

#include "log.h"
#include "map_args.h"
#include "map_process.h"
#include "map_signals.h"
#include "zef_shm.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

/* The log tag of every message of the driver. */
const char *const MOD = "MAP";

static const char PID_FILE_NAME[] = "qob_loader.pid";
static const uint64_t DEFAULT_MAX_HEAP = 1073741824ULL;
static const uint64_t SMALLEST_MAX_HEAP = 134217728ULL;
static const int HEAP_CHECK_PASSES = 10;

uint64_t map_heap_size()
{
    /*
     * What the allocator holds from the system: its main arena plus the
     * blocks it mapped separately. (The data size of /proc/self/status counts
     * every private writable mapping, which under AddressSanitizer is its
     * shadow memory of many terabytes, not the heap.)
     */
    struct mallinfo2 info = mallinfo2();
    return static_cast<uint64_t>(info.arena) + static_cast<uint64_t>(info.hblkhd);
}

/*
 * The idle sleep. A signal that came after the loop's last poll must not wait
 * out the whole period, so the pending flags are checked with the signals
 * held, and the wait releases them atomically: a signal is either seen by the
 * check or ends the wait at once, and the loop then polls. Processor faults
 * are never held (a held fault kills the process).
 */
static void sleep_seconds(int seconds)
{
    sigset_t held, previous;
    sigfillset(&held);
    for (int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE})
        sigdelset(&held, fault);
    pthread_sigmask(SIG_BLOCK, &held, &previous);
    if (!map_interrupt_pending()) {
        struct timespec period = {seconds, 0};
        ppoll(nullptr, 0, &period, &previous);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

/* ---------------------------------------------------------------- start-up */

/* The loader's environment, read before the log is started. */
struct loader_env {
    std::string nls_path;
    std::string nls_lang;
    std::string log_dir;
    bool log_dir_is_home = false;
    std::string log_name;
    std::string pid_path;
    int64_t reread_timeout = LC_REREAD_DEFAULT_TIMEOUT;
    uint64_t max_heap = DEFAULT_MAX_HEAP;
    const char *max_heap_text = nullptr;   /* the setting, for the log once it runs */
    bool max_heap_replaced = false;
    int reconnect_limit = 0;
};

/* Start-up failures before the log runs: one line on standard output. */
static void startup_error(const std::string &reason)
{
    std::printf(" Loader Error: Could not start the loader\n as %s\n", reason.c_str());
    std::fflush(stdout);
}

static const char *env_value(const char *name)
{
    const char *value = std::getenv(name);
    return value && *value ? value : nullptr;
}

static bool take_required(const char *name, std::string *value)
{
    const char *text = env_value(name);
    if (text == nullptr) {
        startup_error(std::string("the ") + name + " environment variable is not set correctly");
        return false;
    }
    value->assign(text);
    return true;
}

/* atol/atoi semantics without their undefined behaviour on overflow. */
static long long decimal_value(const char *text)
{
    return std::strtoll(text, nullptr, 10);
}

/*
 * A FIFO or device in the pid file's place is refused, never waited on; a
 * symbolic link is refused too, so that a link planted there never makes the
 * loader create or touch the file it points at.
 */
static bool can_append(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  0644);
    if (fd < 0)
        return false;
    struct stat st;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    return regular;
}

static bool read_loader_env(loader_env *env)
{
    if (!take_required("QOB_NLS_PATH", &env->nls_path))
        return false;
    if (const char *dir = env_value("QOB_LOG")) {
        env->log_dir = dir;
    } else if (const char *home = env_value("HOME")) {
        env->log_dir = home;
        env->log_dir_is_home = true;
    } else {
        startup_error("neither QOB_LOG nor HOME names a log directory");
        return false;
    }
    if (!take_required("QOB_NLS_LANG", &env->nls_lang) ||
        !take_required("QOB_DB_LOGNAME", &env->log_name))
        return false;

    std::string default_pid = env->log_dir + "/" + PID_FILE_NAME;
    const char *pid = env_value("QOB_LDR_PID_FILE");
    env->pid_path = pid ? pid : default_pid;

    if (const char *timeout = env_value("QOB_LOADER_REREAD_TIMEOUT"))
        env->reread_timeout = decimal_value(timeout);

    if (const char *heap = env_value("QOB_LOADER_MAX_HEAP_SIZE")) {
        env->max_heap_text = heap;
        /* Read as unsigned 64 bits: a negative setting becomes huge and never trips. */
        uint64_t limit = static_cast<uint64_t>(decimal_value(heap));
        if (limit < SMALLEST_MAX_HEAP) {
            limit = DEFAULT_MAX_HEAP;
            env->max_heap_replaced = true;
        }
        env->max_heap = limit;
    }

    /* The pid file must be writable; the default place is the fallback. */
    if (!can_append(env->pid_path)) {
        if (env->pid_path == default_pid || !can_append(default_pid)) {
            startup_error("the pid file " + env->pid_path + " cannot be written");
            return false;
        }
        env->pid_path = default_pid;
    }

    if (const char *limit = env_value("QOB_LDR_RECONNECT_LIMIT")) {
        long long files = decimal_value(limit);
        env->reconnect_limit = files > INT_MAX ? INT_MAX : static_cast<int>(files < 0 ? 0 : files);
    }
    return true;
}

/*
 * Starts the log in the log directory. Only a log that could not start at all
 * (-1) is retried in HOME; one that merely runs without its catalogue (0)
 * stays where it is. The loader never runs without a log: when HOME cannot
 * hold it either, start-up fails with its line on standard output.
 */
static bool start_log(int level, loader_env *env)
{
    int started = log_init(level, env->nls_lang.c_str(), env->log_dir.c_str(),
                           env->nls_path.c_str(), env->log_name.c_str());
    if (started == -1 && env->log_dir_is_home) {
        startup_error("the log cannot be opened in " + env->log_dir + " and QOB_LOG is not set");
        return false;
    }
    if (started == -1) {
        const char *home = env_value("HOME");
        if (home == nullptr) {
            startup_error("the log cannot be opened in " + env->log_dir + " and HOME is not set");
            return false;
        }
        started = log_init(level, env->nls_lang.c_str(), home, env->nls_path.c_str(),
                           env->log_name.c_str());
        if (started == -1) {
            startup_error("the log cannot be opened in " + env->log_dir + " nor in " + home);
            return false;
        }
        env->log_dir = home;
        env->log_dir_is_home = true;
    }
    if (env->log_dir_is_home)
        LOG_MSG(LOG_WARNING, MOD, "LOG_MSG_QOB_LOG_UNSET", log_quote(env->log_dir.c_str()));
    return true;
}

/*
 * Standard input, output and error on /dev/null: the daemon prints nothing,
 * and no file or socket it opens later can take descriptor 0, 1 or 2.
 */
static bool detach_standard_descriptors()
{
    std::fflush(stdout);
    std::fflush(stderr);
    int null_fd = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; fd++) {
        if (null_fd >= 0 && (null_fd == fd || dup2(null_fd, fd) == fd))
            continue;
        int error = errno;
        if (fd == 0)
            LOG_MSG(LOG_ERROR, MOD, "UTIL_MSG_CLOSE_STDIN_ERR", error);
        else if (fd == 1)
            LOG_MSG(LOG_ERROR, MOD, "UTIL_MSG_CLOSE_STDOUT_ERR", error);
        else
            LOG_MSG(LOG_ERROR, MOD, "UTIL_MSG_CLOSE_STDERR_ERR", error);
        if (null_fd > 2)
            close(null_fd);
        return false;
    }
    if (null_fd > 2)
        close(null_fd);
    return true;
}

int start_ldr_daemon(const loader_ops &ops, const db_account &account, int hierarchy_mode,
                     name_and_version_rec *name_and_version, const std::string *naming_ref,
                     int wakeup, int log_level, int delete_flag, int run_mode, int load_mode)
{
    if (static_cast<unsigned>(log_level) > LOG_NO_LOGGING)
        log_level = LOG_INFO;

    loader_env env;
    if (!read_loader_env(&env) || !start_log(log_level, &env)) {
        free_name_and_version(name_and_version);
        return 1;
    }
    name_and_version->reread_timeout = env.reread_timeout;

    if (env.max_heap_text == nullptr)
        LOG_MSG(LOG_INFO, MOD, "GEN_MSG_NO_MAX_HEAP_SIZE",
                static_cast<unsigned long long>(DEFAULT_MAX_HEAP));
    else if (env.max_heap_replaced)
        LOG_MSG(LOG_INFO, MOD, "GEN_MSG_MAX_HEAP_TOO_SMALL", log_quote(env.max_heap_text),
                static_cast<unsigned long long>(DEFAULT_MAX_HEAP));

    int status = 1;
    map_handle *handle = nullptr;
    map_loop_settings settings{};

    if (name_and_version->name == nullptr || *name_and_version->name == '\0' ||
        name_and_version->version == nullptr || *name_and_version->version == '\0') {
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_INVALID_OPTION");
        goto end;
    }
    if (!detach_standard_descriptors())
        goto end;
    if (run_mode == MAP_RUN_BACKGROUND && setsid() < 0) {
        LOG_MSG(LOG_ERROR, MOD, "UTIL_MSG_SETSID_ERR", errno);
        goto end;
    }

    settings.init_args = {hierarchy_mode, name_and_version, naming_ref, &account, log_level,
                          &env.pid_path, delete_flag, load_mode};
    if (ops.map_init) {
        handle = ops.map_init(nullptr, MAP_INIT_BUILD, settings.init_args);
        if (handle == nullptr) {
            LOG_MSG(LOG_FATAL, MOD, "MAP_MSG_INIT_ERR");
            goto end;
        }
    }

    setup_signal_handlers();
    zef_shm_set_stop_check(map_stop_pending);
    if (wakeup < 1) {
        LOG_MSG(LOG_WARNING, MOD, "LOG_MSG_QOB_INVALID_WAKEUP", 1);
        wakeup = 1;
    }
    settings.wakeup = wakeup;
    settings.reconnect_limit = env.reconnect_limit;
    settings.max_heap = env.max_heap;
    settings.nls_lang = env.nls_lang;
    settings.log_dir = env.log_dir;
    settings.nls_path = env.nls_path;
    settings.log_name = env.log_name;
    settings.heap_size = map_heap_size;
    settings.idle_sleep = sleep_seconds;
    status = map_main_loop(ops, handle, settings);

end:
    free_name_and_version(name_and_version);
    map_tidy_handlers();
    if (log_tidy() != 1) {
        LOG_MSG(LOG_ERROR, MOD, "LOG_MSG_TIDY_ERR");
        status = 1;
    }
    return status;
}

/* --------------------------------------------------------------- main loop */

namespace {

/* One pass's view of what is pending. */
struct poll_result {
    bool interrupt = false;
    int code = 0;
    int alarm = 0;
    int loadmap = 0;
};

class main_loop {
  public:
    main_loop(const loader_ops &ops, map_handle *handle, map_loop_settings &settings)
        : ops_(ops), handle_(handle), s_(settings),
          nv_(*settings.init_args.name_and_version),
          level_(settings.init_args.log_level)
    {
    }
    int run();

  private:
    void poll_interrupts() { poll_.interrupt = map_check_interrupts(&poll_.code) == 1; }
    void poll_reread()
    {
        poll_.alarm = poll_.loadmap = 0;
        if (handle_ && ops_.check_lc_reread)
            ops_.check_lc_reread(handle_, &nv_, &poll_.alarm, &poll_.loadmap);
    }
    bool reload_config();
    bool reload_alarms();
    void step_log_level();
    int serve_interrupt(int code);
    int stop(int mode);
    bool teardown(int mode);
    enum input_outcome { GO_ON, ENDED };
    input_outcome take_input(int *status);
    bool heap_exceeded();
    void back_off();
    void recovered();
    static const int FIRST_BACKOFF = 1;   /* seconds */
    static const int LAST_BACKOFF = 30;
    const char *sid() const { return s_.init_args.account->oracle_sid.c_str(); }
    const char *user() const { return s_.init_args.account->user.c_str(); }

    const loader_ops &ops_;
    map_handle *handle_;
    map_loop_settings &s_;
    name_and_version_rec &nv_;
    int level_;
    poll_result poll_;
    int files_since_reconnect_ = 0;
    int passes_ = 0;
    bool idle_unreported_ = true;
    int backoff_ = 0;   /* the current wait while the environment fails; 0 when it does not */
};

/* A reload that could not run is a failed reload, never a silent success. */
bool main_loop::reload_config()
{
    LOG_MSG(LOG_INFO, MOD, "MAP_MSG_START_REINIT_LC_SIG_3", nv_.datasource_id, sid(), user());
    map_handle *rebuilt = nullptr;
    if (handle_ && ops_.map_init)
        rebuilt = ops_.map_init(handle_, MAP_INIT_RELOAD, s_.init_args);
    else
        LOG_MSG(LOG_WARNING, MOD, "MAP_MSG_COMPONENT_UNAVAILABLE", "loader context (map_init)");
    if (rebuilt == nullptr) {
        LOG_MSG(LOG_FATAL, MOD, "MAP_MSG_INIT_ERR");
        return false;
    }
    handle_ = rebuilt;
    return true;
}

bool main_loop::reload_alarms()
{
    LOG_MSG(LOG_INFO, MOD, "MAP_MSG_START_REINIT_ALARM_SIG_1", nv_.datasource_id, sid(), user());
    int done = 0;
    if (handle_ && ops_.map_reinit_alarms_def)
        done = ops_.map_reinit_alarms_def(handle_, nv_.datasource_id);
    else
        LOG_MSG(LOG_WARNING, MOD, "MAP_MSG_COMPONENT_UNAVAILABLE",
                "alarm definition reload (map_reinit_alarms_def)");
    if (done != 1) {
        LOG_MSG(LOG_FATAL, MOD, "MAP_MSG_INIT_ERR");
        return false;
    }
    return true;
}

/* 0, 1, ..., 6 (no logging), 0 ... */
void main_loop::step_log_level()
{
    LOG_MSG(LOG_INFO, MOD, "MAP_MSG_REINIT_LOG_SIG");
    level_ = level_ >= LOG_NO_LOGGING ? LOG_DEBUG : level_ + 1;
    log_init(level_, s_.nls_lang.c_str(), s_.log_dir.c_str(), s_.nls_path.c_str(),
             s_.log_name.c_str());
}

/* Without a loader context there is nothing to tear down. */
bool main_loop::teardown(int mode)
{
    if (handle_ == nullptr)
        return true;
    bool done = ops_.map_tidy && ops_.map_tidy(handle_, s_.init_args.pid_path->c_str(), mode) == 1;
    handle_ = nullptr;   /* never touched again after its teardown, whatever the result */
    if (!done)
        LOG_MSG(LOG_FATAL, MOD, "MAP_MSG_TIDY_ERR");
    return done;
}

/* The end of a stop request (mode 7) or a stop forced by the shared segment (mode 9). */
int main_loop::stop(int mode)
{
    if (!teardown(mode))
        return 1;
    if (mode == MAP_TIDY_STOP)
        LOG_MSG(LOG_AUDIT, MOD, "MAP_MSG_SHUTDOWN", nv_.datasource_id);
    return 0;
}

/* Serves one interrupt code; -1 when the loop goes on, else the end's status. */
int main_loop::serve_interrupt(int code)
{
    switch (code) {
    case SIG_ACTION_LOG_STEP:
        step_log_level();
        return -1;
    case SIG_ACTION_STOP_REQUEST:
        LOG_MSG(LOG_AUDIT, MOD, "MAP_MSG_TERM_REQUEST_SIG", nv_.datasource_id);
        return stop(MAP_TIDY_STOP);
    case SIG_ACTION_STOP_NOW:
        LOG_MSG(LOG_AUDIT, MOD, "MAP_MSG_TERM_IMMED_REQUEST_SIG", nv_.datasource_id);
        return teardown(MAP_TIDY_STOP_NOW) ? 0 : 1;
    default:
        LOG_MSG(LOG_INFO, MOD, "MAP_MSG_UNEXPECT_INTER_SIG", code);
        return teardown(MAP_TIDY_STOP) ? 0 : 1;
    }
}

main_loop::input_outcome main_loop::take_input(int *status)
{
    int taken = handle_ && ops_.map_get_input ? ops_.map_get_input(handle_, "") : -1;
    if (taken == 0) {   /* the shared segment's overflow flag is set */
        LOG_MSG(LOG_ERROR, MOD, "MAP_LOAD_ERR");
        *status = stop(MAP_TIDY_OVERFLOW);
        return ENDED;
    }
    if (taken != 1) {
        if (idle_unreported_) {
            LOG_MSG(LOG_DEBUG, MOD, "MAP_NO_ISFILE", nv_.datasource_id);
            idle_unreported_ = false;
        }
        s_.idle_sleep(s_.wakeup);
        return GO_ON;
    }

    int processed = ops_.map_process ? ops_.map_process(handle_) : -1;
    if (processed == MAP_PROCESS_PUT_BACK) {
        back_off();
        return GO_ON;
    }
    recovered();
    if (processed != 1) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_LOAD_ERR");
        if (processed == 0) {
            *status = stop(MAP_TIDY_OVERFLOW);
            return ENDED;
        }
    }
    if (s_.reconnect_limit > 0 && ++files_since_reconnect_ >= s_.reconnect_limit) {
        if (ops_.map_reconnect && ops_.map_reconnect(handle_) == 1)
            LOG_MSG(LOG_INFO, MOD, "MAP_MSG_RECONNECT");
        else
            LOG_MSG(LOG_FATAL, MOD, "MAP_MSG_RECONNECT_FAIL");
        files_since_reconnect_ = 0;
    }
    idle_unreported_ = true;
    return GO_ON;
}

/*
 * The environment failed under a file (the database away, the data-file
 * directory unwritable) and the file was put back: no file is taken until
 * the wait is over, and the wait doubles up to its ceiling while the failure
 * lasts. One line when the failing state begins, one when it ends.
 */
void main_loop::back_off()
{
    if (backoff_ == 0) {
        LOG_MSG(LOG_ERROR, MOD, "MAP_MSG_ENVIRONMENT_FAILING", nv_.datasource_id);
        backoff_ = FIRST_BACKOFF;
    } else {
        backoff_ = backoff_ * 2 > LAST_BACKOFF ? LAST_BACKOFF : backoff_ * 2;
    }
    s_.idle_sleep(backoff_);
}

void main_loop::recovered()
{
    if (backoff_ == 0)
        return;
    LOG_MSG(LOG_INFO, MOD, "MAP_MSG_ENVIRONMENT_RECOVERED", nv_.datasource_id);
    backoff_ = 0;
}

bool main_loop::heap_exceeded()
{
    if (++passes_ < HEAP_CHECK_PASSES)
        return false;
    passes_ = 0;
    uint64_t heap = s_.heap_size();
    LOG_MSG(LOG_DEBUG, MOD, "GEN_MSG_LOADER_HEAP", static_cast<unsigned long long>(heap));
    if (heap <= s_.max_heap)
        return false;
    LOG_MSG(LOG_FATAL, MOD, "GEN_MSG_LOADER_HEAP_SIZE_EXCEEDED",
            static_cast<unsigned long long>(s_.max_heap));
    return true;
}

int main_loop::run()
{
    bool poll_done = false;
    for (;;) {
        /* A: serve exactly one pending request. */
        if (!poll_done) {
            poll_interrupts();
            poll_reread();
        }
        poll_done = false;
        const poll_result now = poll_;
        bool reload = (now.interrupt && now.code == SIG_ACTION_RELOAD) || now.loadmap;
        if (reload || now.alarm) {
            if (!(reload ? reload_config() : reload_alarms()))
                return teardown(MAP_TIDY_STOP), 1;
            /* An interrupt consumed by this poll is served on the next pass, not lost. */
            if (now.interrupt && now.code != SIG_ACTION_RELOAD)
                map_requeue_interrupt(now.code);
            continue;
        }
        if (now.interrupt) {
            int status = serve_interrupt(now.code);
            if (status >= 0)
                return status;
            continue;
        }

        /* B to E: files and idle sleeps until something is pending. */
        for (;;) {
            int status = 0;
            if (take_input(&status) == ENDED)
                return status;

            poll_interrupts();
            if (poll_.interrupt) {
                poll_.alarm = poll_.loadmap = 0;
                poll_done = true;
                break;
            }
            poll_reread();
            if (poll_.alarm || poll_.loadmap) {
                poll_done = true;
                break;
            }

            if (handle_ && ops_.flush_and_load)
                ops_.flush_and_load(handle_);

            if (heap_exceeded()) {
                LOG_MSG(LOG_AUDIT, MOD, "MAP_MSG_TERM_REQUEST_SIG", nv_.datasource_id);
                return stop(MAP_TIDY_STOP);
            }
        }
    }
}

}  // namespace

int map_main_loop(const loader_ops &ops, map_handle *handle, map_loop_settings &settings)
{
    if (settings.heap_size == nullptr)
        settings.heap_size = map_heap_size;
    if (settings.idle_sleep == nullptr)
        settings.idle_sleep = sleep_seconds;
    if (settings.wakeup < 1)
        settings.wakeup = 1;
    main_loop loop(ops, handle, settings);
    return loop.run();
}
