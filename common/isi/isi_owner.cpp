/*
 * Owner records of lock links: who this process is, whether the process of
 * a record still runs, and the record a handle keeps of the links it holds
 * (the layout is described in isi_owner.h).
 *
 * A record is rewritten in place with one write of its whole text, then cut
 * to that length; its first line says how many bytes of names follow, so a
 * longer text left behind by an earlier write never reads as names.
 */
#include "isi_owner.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "isi.h"
#include "log.h"
#include "oom_guard.h"
#include "zef_process.h"

namespace {

const char *const MOD = "ISI";
const char *const RECORD_PREFIX = "INUSE.owner.";
const char *const RECORD_SUFFIX = ".pt";

/* Handles of this process that have made a record: the <n> of the record's name. */
std::atomic<unsigned> records_made{0};

/* The first line of a small system file, "" when it cannot be read (errno says why). */
std::string read_line(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    int err = errno;
    close(fd);
    errno = err;
    if (n <= 0)
        return std::string();
    std::string text(buf, static_cast<size_t>(n));
    return text.substr(0, text.find('\n'));
}

std::string pid_namespace()
{
    char buf[128];
    ssize_t n = readlink("/proc/self/ns/pid", buf, sizeof buf - 1);
    if (n <= 0)
        return "-";
    return std::string(buf, static_cast<size_t>(n));
}

std::string record_text(const isi_owner_record &r)
{
    std::string names;
    for (const std::string &l : r.links) {
        names += l;
        names += '\0';
    }
    return "owner " + std::to_string(r.id.pid) + " " + std::to_string(r.id.start) + " " +
           r.id.boot + " " + r.id.pidns + " " + std::to_string(names.size()) + " " + r.id.host +
           "\n" + names;
}

bool write_text(int fd, const std::string &text)
{
    ssize_t n = pwrite(fd, text.data(), text.size(), 0);
    if (n != static_cast<ssize_t>(text.size())) {
        if (n >= 0)
            errno = ENOSPC;
        return false;
    }
    return ftruncate(fd, static_cast<off_t>(text.size())) == 0;
}

void note_write(isi_owner_record *r, bool ok, int err)
{
    if (!ok && !r->failing)
        LOG_MSG(LOG_WARNING, MOD, "ISI_MSG_OWNER_RECORD_FAILED", log_quote(r->path.c_str()),
                strerror(err));
    r->failing = !ok;
}

/*
 * The handle's record, made on first use; nullptr while it cannot be
 * written (said once until it can).
 */
isi_owner_record *record_of(isi_handle *h)
{
    if (h->owner && h->owner->fd >= 0)
        return h->owner;
    if (!h->owner) {
        std::unique_ptr<isi_owner_record> made(new isi_owner_record());
        made->id = isi_this_process();
        made->path = h->input_dir + RECORD_PREFIX + std::to_string(made->id.pid) + "." +
                     std::to_string(made->id.start) + "." + std::to_string(records_made++) +
                     RECORD_SUFFIX;
        h->owner = made.release();
    }
    isi_owner_record *r = h->owner;
    std::string first_text = record_text(*r);
    r->fd = open(r->path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    bool ok = r->fd >= 0 && write_text(r->fd, first_text);
    int err = errno;
    if (!ok && r->fd >= 0) {
        close(r->fd);
        r->fd = -1;
        unlink(r->path.c_str());
    }
    note_write(r, ok, err);
    return ok ? r : nullptr;
}

} // namespace

isi_process_id isi_this_process()
{
    isi_process_id id;
    struct utsname u;
    id.host = uname(&u) == 0 ? u.nodename : "-";
    id.boot = read_line("/proc/sys/kernel/random/boot_id");
    if (id.boot.empty())
        id.boot = "-";
    id.pidns = pid_namespace();
    id.pid = static_cast<long>(getpid());
    zef_process self = zef_process_of(static_cast<pid_t>(id.pid));
    id.start = self.state == ZEF_PROCESS_RUNNING ? self.start : 0;
    return id;
}

isi_owner_state isi_owner_check(const isi_process_id &owner, const isi_process_id &me)
{
    /* Another machine's or another pid namespace's process cannot be checked from here. */
    if (owner.host != me.host || owner.boot == "-" || me.boot == "-")
        return ISI_OWNER_UNKNOWN;
    if (owner.boot != me.boot)
        return ISI_OWNER_ENDED; /* it ran before this machine last started */
    if (owner.pidns != me.pidns || owner.pidns == "-" || owner.start == 0 || owner.pid <= 0)
        return ISI_OWNER_UNKNOWN;
    zef_process p = zef_process_of(static_cast<pid_t>(owner.pid));
    if (p.state == ZEF_PROCESS_GONE)
        return ISI_OWNER_ENDED;
    if (p.state == ZEF_PROCESS_UNKNOWN)
        return ISI_OWNER_UNKNOWN;
    /* Pids are reused: the same pid with another start time is another process. */
    return p.start == owner.start ? ISI_OWNER_ALIVE : ISI_OWNER_ENDED;
}

bool isi_owner_add(isi_handle *h, const std::string &link_name)
{
    isi_owner_record *r = record_of(h);
    if (!r)
        return false;
    /* The text first: short of memory, nothing is named and nothing written. */
    r->links.push_back(link_name);
    std::string text;
    try {
        text = record_text(*r);
    } catch (const std::bad_alloc &) {
        r->links.pop_back();
        throw;
    }
    bool ok = write_text(r->fd, text);
    int err = errno;
    if (!ok)
        r->links.pop_back();
    note_write(r, ok, err);
    return ok;
}

void isi_owner_drop(isi_handle *h, const char *link_name)
{
    isi_owner_record *r = h->owner;
    if (!r)
        return;
    for (size_t i = 0; i < r->links.size(); i++)
        if (r->links[i] == link_name) {
            r->links.erase(r->links.begin() + static_cast<std::ptrdiff_t>(i));
            oom_guard(MOD, [&] {
                bool ok = write_text(r->fd, record_text(*r));
                note_write(r, ok, errno);
            });
            return;
        }
}

void isi_owner_close(isi_handle *h)
{
    isi_owner_record *r = h->owner;
    if (!r)
        return;
    if (r->fd >= 0) {
        if (r->links.empty())
            unlink(r->path.c_str());
        close(r->fd);
    }
    delete r;
    h->owner = nullptr;
}

bool isi_owner_parse(const std::string &text, isi_process_id *id, std::vector<std::string> *links)
{
    size_t eol = text.find('\n');
    if (eol == std::string::npos)
        return false;
    std::istringstream head(text.substr(0, eol));
    std::string word;
    size_t names_size = 0;
    if (!(head >> word) || word != "owner" ||
        !(head >> id->pid >> id->start >> id->boot >> id->pidns >> names_size))
        return false;
    std::getline(head >> std::ws, id->host);
    if (id->host.empty() || text.size() - eol - 1 < names_size)
        return false;
    std::string names = text.substr(eol + 1, names_size);
    links->clear();
    for (size_t at = 0, end; at < names.size(); at = end + 1) {
        end = names.find('\0', at);
        if (end == std::string::npos)
            return false;
        links->push_back(names.substr(at, end - at));
    }
    return true;
}

bool isi_owner_record_name(const char *name)
{
    size_t n = strlen(name), pre = strlen(RECORD_PREFIX), suf = strlen(RECORD_SUFFIX);
    if (n <= pre + suf || strncmp(name, RECORD_PREFIX, pre) != 0 ||
        strcmp(name + n - suf, RECORD_SUFFIX) != 0)
        return false;
    /* <pid>.<start>.<n>: three numbers between the prefix and the suffix. */
    int dots = 0;
    for (size_t i = pre; i < n - suf; i++) {
        if (name[i] == '.')
            dots++;
        else if (name[i] < '0' || name[i] > '9')
            return false;
    }
    return dots == 2;
}

time_t isi_boot_time()
{
    std::ifstream in("/proc/stat");
    std::string key;
    long long value = 0;
    while (in >> key) {
        if (key == "btime" && in >> value)
            return static_cast<time_t>(value);
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
}
