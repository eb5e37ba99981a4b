/*
 * The omniNames and bridge-double processes of the notification tests.
 */
#include "ns_fixture.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef NS_OMNINAMES
// Runs the servers of the notification tests as child processes and talks to them. ns_child forks,
// watches and kills one process; ns_naming_service and ns_bridge_double each own one and return
// from their constructors only once it answers, with an accepted connection or a READY line. The
// naming service must be up first, because the double is given its address and directory. Commands
// then go out over the double's stdin, replies come back over its stdout, and recorded calls are
// read from a file.
#define NS_OMNINAMES "/usr/bin/omniNames"
#endif
#ifndef NS_BRIDGE_DOUBLE
#error "NS_BRIDGE_DOUBLE must name the bridge double executable"
#endif

void ns_child::start(const std::vector<std::string> &argv, const std::string &output_path, bool pipes)
{
    int to_child[2] = {-1, -1}, from_child[2] = {-1, -1};
    if (pipes && (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0))
        throw std::runtime_error("pipe failed");
    // The argument array is built before the fork, so the child has nothing to allocate before
    // execv, which needs the closing null pointer.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The setting survives execv, but comes too late if the parent died right after the fork;
        // a changed parent id shows that. Linux ties the signal to the thread that forked, so
        // start() belongs on a thread that outlives the child.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (pipes) {
            // dup2 clears close-on-exec on the copies, so the new program keeps descriptors 0 and
            // 1 while the original pipe ends close at execv.
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
        } else {
            int null_in = open("/dev/null", O_RDONLY);
            dup2(null_in, 0);
            dup2(out, 1);
        }
        dup2(out, 2);
        // The test process may have SIGPIPE blocked or handled: start clean.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        execv(args[0], args.data());
        _exit(127);
    }
    _pid = pid;
    _status = -1;
    if (pipes) {
        // The parent drops the child's ends; if it kept from_child[1] open, a read from _out would
        // not see end of file when the child dies.
        close(to_child[0]);
        close(from_child[1]);
        _in = to_child[1];
        _out = from_child[0];
    }
}

// Polls without blocking and reaps the child once it has ended, which sets _status (the raw
// waitpid status) and puts _pid back to -1. The guard matters: waitpid with -1 would reap any
// child of the test process.
bool ns_child::running()
{
    if (_pid <= 0)
        return false;
    int status;
    pid_t done = waitpid(_pid, &status, WNOHANG);
    if (done == _pid) {
        _status = status;
        _pid = -1;
        return false;
    }
    return true;
}

bool ns_child::wait_exit(int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void ns_child::stop()
{
    if (_in >= 0)
        close(_in);
    if (_out >= 0)
        close(_out);
    _in = _out = -1;
    // kill with -1 would reach every process the user may signal, hence the test. Resetting _pid
    // afterwards makes a second stop(), such as the destructor's, do nothing.
    if (_pid > 0) {
        kill(_pid, SIGKILL);
        int status;
        while (waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
        }
        _status = status;
        _pid = -1;
    }
}

static sockaddr_in loopback_address(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

ns_refusing_port::ns_refusing_port()
{
    _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose; getsockname then puts the chosen port into address.
    sockaddr_in address = loopback_address(0);
    socklen_t length = sizeof address;
    if (_fd < 0 || bind(_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        // The destructor does not run for a constructor that throws, so the socket is closed here.
        if (_fd >= 0)
            close(_fd);
        throw std::runtime_error("no loopback port to hold");
    }
    _port = ntohs(address.sin_port);
}

ns_refusing_port::~ns_refusing_port()
{
    if (_fd >= 0)
        close(_fd);
}

// The port of a held socket, free again once the socket is closed.
int ns_free_loopback_port()
{
    return ns_refusing_port().port();
}

std::string ns_init_ref_for_port(int port)
{
    return "NameService=corbaloc::127.0.0.1:" + std::to_string(port) + "/NameService";
}

static bool port_accepts(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback_address(port);
    if (fd < 0)
        return false;
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

ns_naming_service::ns_naming_service()
{
    if (dir().empty())
        throw std::runtime_error("no temporary directory for omniNames");
    for (int attempt = 0; attempt < 5; attempt++) {
        // Another process can take the port before omniNames binds it, hence the repeated
        // attempts, each with a new port and its own data directory (data0 to data4).
        _port = ns_free_loopback_port();
        std::string data = dir() + "/data" + std::to_string(attempt);
        std::filesystem::create_directory(data);
        std::string port = std::to_string(_port);
        _errlog = data + "/errlog";
        _process.start({NS_OMNINAMES, "-start", port, "-always", "-datadir", data, "-errlog",
                        data + "/errlog", "-ORBendPoint", "giop:tcp:127.0.0.1:" + port},
                       data + "/output", false);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Ends early when omniNames exits, for instance on a lost port, rather than waiting out
        // the ten seconds.
        while (_process.running() && std::chrono::steady_clock::now() < deadline) {
            if (port_accepts(_port))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        _process.stop();
    }
    throw std::runtime_error("omniNames did not start");
}

std::string ns_naming_service::root_ior() const
{
    std::ifstream log(_errlog);
    std::string line;
    while (std::getline(log, line)) {
        size_t at = line.find("Root context is IOR:");
        // 16 is the length of "Root context is ", so the result starts with "IOR:".
        if (at != std::string::npos)
            return line.substr(at + 16);
    }
    return std::string();
}

std::string ns_naming_service::init_ref() const
{
    return ns_init_ref_for_port(_port);
}

ns_bridge_double::ns_bridge_double(const ns_naming_service &ns, const std::string &bind_mode)
{
    static int serial = 0;
    std::string base = ns.dir() + "/double" + std::to_string(++serial);
    _record_path = base + ".calls";
    _process.start({NS_BRIDGE_DOUBLE, "--record", _record_path, "--bind", bind_mode, "-ORBInitRef",
                    ns.init_ref(), "-ORBendPoint", "giop:tcp:127.0.0.1:"},
                   base + ".output", true);
    std::string ready = read_line(15000);
    if (ready.compare(0, 6, "READY ") != 0) {
        _process.stop();
        throw std::runtime_error("bridge double did not start: " + ready);
    }
    _ior = ready.substr(6);
}

// Returns one line without its newline; bytes after it stay in _pending for the next call. A
// timeout, end of file and a blank line all give an empty string.
std::string ns_bridge_double::read_line(int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        size_t end = _pending.find('\n');
        if (end != std::string::npos) {
            std::string line = _pending.substr(0, end);
            _pending.erase(0, end + 1);
            return line;
        }
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        if (left <= 0 || _process.out_fd() < 0)
            return std::string();
        pollfd p = {_process.out_fd(), POLLIN, 0};
        // A timeout or an interrupted poll goes round again, where the deadline decides.
        if (poll(&p, 1, left) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(_process.out_fd(), buf, sizeof buf);
        if (n <= 0)
            return std::string();
        _pending.append(buf, static_cast<size_t>(n));
    }
}

bool ns_bridge_double::command(const std::string &line)
{
    std::string text = line + "\n";
    if (_process.in_fd() < 0)
        return false;
    // A double that has died must not stop the test with SIGPIPE: the signal
    // is held back and discarded around the write.
    sigset_t pipe_set, saved;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &saved);
    size_t done = 0;
    bool written = true;
    while (done < text.size()) {
        ssize_t n = write(_process.in_fd(), text.data() + done, text.size() - done);
        if (n <= 0) {
            written = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    struct timespec no_wait = {0, 0};
    // The signal raised by a failed write is pending on this thread; it must be consumed before
    // the old mask returns, or it could be delivered then.
    while (sigtimedwait(&pipe_set, nullptr, &no_wait) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return written && read_line(10000) == "OK";
}

std::vector<std::string> ns_bridge_double::records() const
{
    std::vector<std::string> lines;
    std::ifstream in(_record_path);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

void ns_bridge_double::clear_records()
{
    std::ofstream truncate(_record_path, std::ios::trunc);
}
