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

namespace {

/* Field 22 of /proc/<pid>/stat: the process's start time since boot, or "" when it is gone. */
std::string start_time_of(long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')'); /* the command name may hold blanks and parentheses */
    if (close == std::string::npos)
        return std::string();
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    for (int k = 3; k <= 22 && fields >> field; k++)
        if (k == 22)
            return field;
    return std::string();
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
        return "p" + std::to_string(pid) + "s" + start_time_of(pid) + "r";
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
        if (start_time_of(o.pid) == o.start)
            continue; /* its loader lives */
        std::string path = dir + "/" + e->d_name;
        if (unlink(path.c_str()) == 0) {
            LOG_MSG(LOG_INFO, TAG_PDO, "PDO_DEAD_FILE_REMOVED", log_quote(path.c_str()), o.pid);
            removed++;
        }
    }
    closedir(d);
    return removed;
}
