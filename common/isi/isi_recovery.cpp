/*
 * Lock links left by loaders that have ended: released when a loader starts
 * on the input directory, so that their files are taken again (a file
 * already loaded is then recognised by the load itself and disposed of as
 * good).
 *
 * A link is released when the only records that name it belong to ended
 * processes, or when no record names it (a loader of an earlier build, a
 * link made by hand) and its file has not changed since before the machine
 * last started. A link that a live loader's record names, or that a record
 * of a process this one cannot check might name, is never touched.
 *
 * Order matters against loaders taking files meanwhile: the links are
 * listed first and the records read afterwards (a loader names a link in
 * its record before it makes it, so a link seen is named by then), and a
 * link is released only when its file is unchanged since it was listed (a
 * take in between would have changed it). Two starting loaders do not
 * recover at the same time: the directory is locked with flock while one
 * does, and the other leaves the work to it.
 */
#include "isi_owner.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log.h"

namespace {

const char *const MOD = "ISI";

struct fd_closer {
    int fd;
    ~fd_closer()
    {
        if (fd >= 0)
            close(fd);
    }
};

struct listed_link {
    std::string name;
    struct stat st;
};

bool unchanged(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_nlink == b.st_nlink &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

/* The entries of dir for which keep(name) holds; a fresh read of the directory. */
template <typename F>
std::vector<std::string> entries(int dfd, F keep)
{
    std::vector<std::string> names;
    int fd = dup(dfd);
    if (fd < 0)
        return names;
    std::unique_ptr<DIR, int (*)(DIR *)> d(fdopendir(fd), closedir);
    if (!d) {
        close(fd);
        return names;
    }
    rewinddir(d.get());
    while (struct dirent *e = readdir(d.get()))
        if (keep(e->d_name))
            names.push_back(e->d_name); /* short of memory the directory is still closed */
    return names;
}

std::string read_all(int dfd, const std::string &name)
{
    int fd = openat(dfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::string();
    fd_closer fc{fd};
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

/* What the records of the directory say about its links. */
struct owners {
    std::set<std::string> held;             /* named by a live or uncheckable owner */
    std::map<std::string, long> ended;      /* named by an ended owner: its pid */
    std::vector<std::string> ended_records; /* records to remove */
    bool unknown_record = false;            /* a record that could not be read */
};

owners read_owners(int dfd, time_t boot_time)
{
    owners o;
    isi_process_id me = isi_this_process();
    for (const std::string &rec : entries(dfd, isi_owner_record_name)) {
        isi_process_id id;
        std::vector<std::string> links;
        if (!isi_owner_parse(read_all(dfd, rec), &id, &links)) {
            /* Cut short by a crash of the machine, or being written: whole only after a boot. */
            struct stat st;
            if (fstatat(dfd, rec.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && boot_time > 0 &&
                st.st_ctime < boot_time)
                o.ended_records.push_back(rec);
            else
                o.unknown_record = true;
            continue;
        }
        if (isi_owner_check(id, me) != ISI_OWNER_ENDED) {
            o.held.insert(links.begin(), links.end());
            continue;
        }
        for (const std::string &l : links)
            o.ended.emplace(l, id.pid);
        o.ended_records.push_back(rec);
    }
    return o;
}

/*
 * Lets go of a link: removed, or, when it is the file's last name (the file
 * was deleted, or a crash left it only there), renamed back to the file's
 * name so that nothing is lost. false when it stays.
 */
bool release(int dfd, const std::string &dir, const listed_link &l)
{
    struct stat now;
    if (fstatat(dfd, l.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !unchanged(now, l.st))
        return false;
    const char *file = l.name.c_str() + strlen("INUSE.");
    if (now.st_nlink <= 1 && linkat(dfd, l.name.c_str(), dfd, file, 0) != 0) {
        LOG_MSG(LOG_WARNING, MOD, "ISI_MSG_LINK_FAILED", log_quote((dir + file).c_str()),
                strerror(errno));
        return false;
    }
    if (unlinkat(dfd, l.name.c_str(), 0) != 0) {
        LOG_MSG(LOG_WARNING, MOD, "ISI_MSG_UNLINK_FAILED", log_quote((dir + l.name).c_str()),
                strerror(errno));
        return false;
    }
    return true;
}

void recover(int dfd, const std::string &dir, time_t boot_time)
{
    std::vector<listed_link> links;
    for (const std::string &name : entries(dfd, [](const char *n) {
             return strncmp(n, "INUSE.", 6) == 0 && n[6] != '\0' && !isi_owner_record_name(n);
         })) {
        listed_link l{name, {}};
        if (fstatat(dfd, name.c_str(), &l.st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(l.st.st_mode))
            links.push_back(l);
    }
    owners o = read_owners(dfd, boot_time);
    for (const listed_link &l : links) {
        if (o.held.count(l.name))
            continue;
        std::string path = dir + l.name;
        auto ended = o.ended.find(l.name);
        if (ended != o.ended.end()) {
            if (release(dfd, dir, l))
                LOG_MSG(LOG_WARNING, MOD, "ISI_MSG_LOCK_RELEASED", log_quote(path.c_str()),
                        ended->second);
        } else if (!o.unknown_record && boot_time > 0 && l.st.st_ctime < boot_time) {
            if (release(dfd, dir, l))
                LOG_MSG(LOG_WARNING, MOD, "ISI_MSG_LOCK_RELEASED_BOOT", log_quote(path.c_str()));
        } else {
            LOG_MSG(LOG_WARNING, MOD, "ISI_MSG_LOCK_LEFT", log_quote(path.c_str()));
        }
    }
    for (const std::string &rec : o.ended_records)
        unlinkat(dfd, rec.c_str(), 0);
}

} // namespace

void isi_recover_lock_links(const std::string &dir, time_t boot_time)
{
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return; /* the scan reports an unusable directory */
    fd_closer fc{dfd};
    if (flock(dfd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK)
            LOG_MSG(LOG_WARNING, MOD, "ISI_MSG_RECOVERY_SKIPPED", log_quote(dir.c_str()),
                    strerror(errno));
        return; /* EWOULDBLOCK: another loader is recovering them now */
    }
    recover(dfd, dir, boot_time);
}
