/*
 * The owner of a data file, written into its name: the datasource, the
 * process id and that process's start time ("PDO_d<ds>p<pid>s<start>r"
 * then mkstemp's six characters), so that a starting loader can tell the
 * data files a dead loader of its datasource left behind (their rows were
 * never committed, or the load ledger holds their input file) from those of
 * a live one, which it never touches.
 */
#include "pdo.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "log.h"
#include "pdo_query.h"
#include "log_tags.h"
#include "zef_process.h"

namespace {

/* The start time of a running process, "" when it is gone; nullptr when it cannot be told. */
const char *start_text_of(long pid, std::string *text)
{
    zef_process p = zef_process_of(static_cast<pid_t>(pid));
    if (p.state == ZEF_PROCESS_UNKNOWN)
        return nullptr;
    *text = p.state == ZEF_PROCESS_RUNNING ? std::to_string(p.start) : std::string();
    return text->c_str();
}

/* Reads the digits after `letter` at *p: true with the number's text. */
bool take_number(const char **p, char letter, std::string *out)
{
    if (**p != letter)
        return false;
    const char *start = ++*p;
    while (**p >= '0' && **p <= '9')
        ++*p;
    out->assign(start, static_cast<size_t>(*p - start));
    return !out->empty();
}

struct owner {
    int datasource_id = 0;
    long pid = 0;
    std::string start;
};

/* The owner written in a data file's name; false for a name without one. */
bool owner_of(const char *name, owner *o)
{
    if (std::strncmp(name, "PDO_", 4) != 0)
        return false;
    const char *p = name + 4;
    std::string ds, pid;
    if (!take_number(&p, 'd', &ds) || !take_number(&p, 'p', &pid) ||
        !take_number(&p, 's', &o->start) || *p != 'r')
        return false;
    o->datasource_id = std::atoi(ds.c_str());
    o->pid = std::atol(pid.c_str());
    return true;
}

} // namespace

std::string pdo_owner_prefix(int datasource_id)
{
    static const std::string self = [] {
        long pid = static_cast<long>(getpid());
        std::string start;
        start_text_of(pid, &start);
        return "p" + std::to_string(pid) + "s" + start + "r";
    }();
    return "PDO_d" + std::to_string(datasource_id) + self;
}

int pdo_remove_dead_files(const std::string &dir, int datasource_id)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return 0;
    int removed = 0;
    while (dirent *e = readdir(d)) {
        owner o;
        if (!owner_of(e->d_name, &o) || o.datasource_id != datasource_id)
            continue;
        std::string start;
        const char *now = start_text_of(o.pid, &start);
        if (!now || o.start == now)
            continue; /* its loader lives, or cannot be told from here */
        std::string path = dir + "/" + e->d_name;
        if (unlink(path.c_str()) == 0) {
            LOG_MSG(LOG_INFO, TAG_PDO, "PDO_DEAD_FILE_REMOVED", log_quote(path.c_str()), o.pid);
            removed++;
        }
    }
    closedir(d);
    return removed;
}
