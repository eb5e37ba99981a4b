/*
 * Test fixture of the notification library: a private omniNames on a free
 * loopback port (data and error log in a temporary directory) and the bridge
 * double, each a child process that the fixture stops and reaps itself. The
 * children also die with the test process (parent-death signal), and the
 * double ends when its stdin closes, so none outlives a failed or crashed test.
 */
#ifndef NS_FIXTURE_H
#define NS_FIXTURE_H

#include "scratch_dir.h"

#include <string>
#include <sys/types.h>
#include <vector>

// A child process, stopped (SIGKILL) and reaped when the object goes.
class ns_child {
public:
    ns_child() = default;
    ~ns_child() { stop(); }
    ns_child(const ns_child &) = delete;
    ns_child &operator=(const ns_child &) = delete;

    // Starts argv[0] with the given argument vector; stdout and stderr go to
    // output_path unless pipes are asked for.
    void start(const std::vector<std::string> &argv, const std::string &output_path, bool pipes);
    void stop();
    // Waits up to timeout_ms for the child to end by itself; true when it has.
    bool wait_exit(int timeout_ms);
    bool running();
    pid_t pid() const { return _pid; }
    int exit_status() const { return _status; }
    int in_fd() const { return _in; }
    int out_fd() const { return _out; }

private:
    pid_t _pid = -1;
    int _status = -1;
    int _in = -1;
    int _out = -1;
};

class ns_naming_service {
public:
    ns_naming_service(); // throws std::runtime_error when omniNames does not come up
    void stop() { _process.stop(); }
    pid_t pid() const { return _process.pid(); }
    int port() const { return _port; }
    // The -ORBInitRef value for this naming service.
    std::string init_ref() const;
    const std::string &dir() const { return _dir.path; } /* ends with "/" */
    // The IOR of the root context, as omniNames logs it.
    std::string root_ior() const;

private:
    oxt::scratch_dir _dir;
    std::string _errlog;
    int _port = 0;
    ns_child _process;
};

class ns_bridge_double {
public:
    // Starts the double bound in ns with the binding mode (see bridge_double.cpp).
    explicit ns_bridge_double(const ns_naming_service &ns, const std::string &bind_mode = "bridge");
    // Sends one command; true when the double answered OK.
    bool command(const std::string &line);
    // The calls recorded so far, one JSON line each.
    std::vector<std::string> records() const;
    void clear_records();
    const std::string &ior() const { return _ior; }
    ns_child &process() { return _process; }

private:
    std::string read_line(int timeout_ms);
    std::string _record_path;
    std::string _ior;
    std::string _pending;
    ns_child _process;
};

// A loopback port that nothing listens on at the time of the call.
int ns_free_loopback_port();

// A loopback port held bound but not listening: connections to it are
// refused for as long as the object lives, and no one else can take it.
class ns_refusing_port {
public:
    ns_refusing_port();
    ~ns_refusing_port();
    ns_refusing_port(const ns_refusing_port &) = delete;
    ns_refusing_port &operator=(const ns_refusing_port &) = delete;
    int port() const { return _port; }

private:
    int _fd = -1;
    int _port = 0;
};
// The -ORBInitRef value for a naming service on a loopback port.
std::string ns_init_ref_for_port(int port);

#endif
