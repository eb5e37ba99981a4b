/*
 * Input-directory intake and file disposal.
 *
 * A scan lists the eligible files of the input directory (regular files whose
 * names match the input pattern and none of the exclusions), oldest first.
 * isi_open walks that list, claims the first file it can lock with an
 * "INUSE." link and opens it with the LIF reader; the rest of the list stays
 * pending for later calls, and a new scan happens only when the list is used
 * up (at once again when the others had taken what was left of it).
 * isi_close deletes the finished file or moves it to "good/" or "bad/" (in
 * place with the suffix ".good" or ".bad" when the subdirectory is not
 * there), then removes the lock link. A disposal never replaces an earlier
 * file: the first free name of "<name>", "<name>.1" ... "<name>.999" is
 * taken, the number going before the suffix of a file renamed in place so
 * that scans still pass it over. The file disposed of is the one that was
 * read: it is opened through its lock link, and when its name has come to
 * hold a new file meanwhile, it is disposed of through that link and the new
 * file stays for a later scan. A file whose disposal fails keeps its lock
 * link, so that neither this process nor another loads it again.
 *
 * Every lock link is named in the handle's owner record before it is made
 * and dropped from it after it is removed (isi_owner.h); a new handle first
 * releases the links of loaders that have ended (isi_recovery.cpp). An
 * input name that is not a regular file is named in the log once and left.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <regex.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "isi.h"
#include "isi_owner.h"
#include "lc_context.h"
#include "lif_reader.h"
#include "log.h"
#include "oom_guard.h"
#include "zef_file.h"

namespace {

const char *const MOD = "ISI";

const char *const LIF_NAMES = "^.+\\.lif$|^.+\\.lif\\..+";
const char *const ALL_NAMES = ".*";
const char *const EXCLUDED_NAMES = "^INUSE\\..+|\\.bad$|\\.good$|\\.pt$";

const char *const ERROR_ACTIONS[] = {"REJECT FILE", "REJECT ROW", "USE DEFAULT VALUE"};

/* Highest number put into a disposal name to keep it clear of earlier files. */
const int MAX_NAME_NUMBER = 999;

/* Compiled name patterns of one scan. */
struct name_patterns {
    regex_t include;
    regex_t exclude;
    bool have_include = false;
    bool have_exclude = false;

    ~name_patterns()
    {
        if (have_include)
            regfree(&include);
        if (have_exclude)
            regfree(&exclude);
    }
    bool compile(bool all_names)
    {
        const int flags = REG_EXTENDED | REG_ICASE | REG_NOSUB;
        have_include = regcomp(&include, all_names ? ALL_NAMES : LIF_NAMES, flags) == 0;
        have_exclude = regcomp(&exclude, EXCLUDED_NAMES, flags) == 0;
        return have_include && have_exclude;
    }
    bool eligible(const char *name) const
    {
        return regexec(&include, name, 0, nullptr, 0) == 0 &&
               regexec(&exclude, name, 0, nullptr, 0) != 0;
    }
};

struct dir_closer {
    DIR *d;
    ~dir_closer()
    {
        if (d)
            closedir(d);
    }
};

bool older(const isi_pending_file &a, const isi_pending_file &b)
{
    if (a.mtime != b.mtime)
        return a.mtime < b.mtime;
    return strcmp(a.name.c_str(), b.name.c_str()) < 0;
}

/*
 * An input name that is not a regular file (a FIFO, a device, a link to
 * one) is left where it is; it is named in the log once, when a scan first
 * finds it, not at every scan.
 */
void note_special_file(isi_handle *h, const char *name, std::set<std::string> *specials)
{
    specials->insert(name);
    if (h->special_files.count(name) == 0)
        LOG_MSG(LOG_WARNING, MOD, "ISI_MSG_SPECIAL_FILE", log_quote((h->input_dir + name).c_str()));
}

/* Lists the eligible files into h->pending, oldest first; false on an error. */
bool scan_input_dir(isi_handle *h)
{
    h->pending.clear();
    h->pending_next = 0;
    dir_closer dc{opendir(h->input_dir.c_str())};
    if (!dc.d) {
        LOG_MSG(LOG_WARNING, MOD, "ISI_MSG_SCAN_FAILED", log_quote(h->input_dir.c_str()),
                strerror(errno));
        return false;
    }
    name_patterns pat;
    if (!pat.compile(h->all_names != 0))
        return false;
    int dfd = dirfd(dc.d);
    std::set<std::string> specials;
    try {
        while (struct dirent *e = readdir(dc.d)) {
            if (!pat.eligible(e->d_name))
                continue;
            /* Follows symbolic links: a link to a regular file is eligible. */
            struct stat st;
            if (fstatat(dfd, e->d_name, &st, 0) != 0)
                continue;
            /* Only regular files: a FIFO or a device must never block the reader. */
            if (S_ISREG(st.st_mode))
                h->pending.push_back(isi_pending_file{e->d_name, st.st_mtime});
            else if (!S_ISDIR(st.st_mode))
                note_special_file(h, e->d_name, &specials);
        }
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_ERROR, MOD, "UTIL_MSG_OUT_OF_MEMORY");
        h->pending.clear();
        return false;
    }
    h->special_files.swap(specials);
    std::sort(h->pending.begin(), h->pending.end(), older);
    return true;
}

std::string link_name_of(const std::string &name) { return "INUSE." + name; }

/*
 * Locks the file name with its lock link, named first in the handle's owner
 * record so that a loader starting meanwhile never takes the link for a dead
 * one. A file whose link already exists is passed over without a write.
 * *recorded becomes false when the record cannot be written (nothing is
 * taken then).
 */
bool take(isi_handle *h, const std::string &name, char **lock, bool *recorded)
{
    std::string link_name = link_name_of(name);
    struct stat st;
    if (lstat((h->input_dir + link_name).c_str(), &st) == 0)
        return false;
    if (!isi_owner_add(h, link_name)) {
        *recorded = false;
        return false;
    }
    if (inuse(h->input_dir.c_str(), name.c_str(), lock) == ISI_LOCKED)
        return true;
    int err = errno;
    isi_owner_drop(h, link_name.c_str());
    errno = err;
    return false;
}

/*
 * The next file of the pending list that can be locked, with its lock link
 * in lock; empty when there is none. A file that another process holds or
 * that is gone is passed over silently, one that cannot be linked for any
 * other reason with a WARNING (from inuse), so that no entry blocks the rest.
 */
std::string next_filename(isi_handle *h, char **lock)
{
    /*
     * A list left from an earlier scan may hold only files that other loaders
     * took meanwhile: when it runs out without a take, one fresh scan is walked
     * before the caller goes idle. An empty fresh scan ends the call.
     */
    for (bool fresh = false; !fresh;) {
        if (h->pending_next >= h->pending.size()) {
            if (!scan_input_dir(h))
                return std::string();
            fresh = true;
        }
        while (h->pending_next < h->pending.size()) {
            isi_pending_file &p = h->pending[h->pending_next++];
            std::string name;
            name.swap(p.name);
            bool recorded = true;
            if (take(h, name, lock, &recorded))
                return name;
            if (!recorded) {
                /* The directory cannot be written: the entry stays for a later call. */
                name.swap(p.name);
                h->pending_next--;
                return std::string();
            }
        }
        h->pending.clear();
        h->pending_next = 0;
    }
    return std::string();
}

bool accessible_dir(const std::string &path)
{
    return access(path.c_str(), R_OK | W_OK | X_OK) == 0;
}

/* The held lock link's path, copied without an allocation (the buffer goes with the link). */
struct held_link {
    char path[ISI_LOCK_PATH_SIZE];
    explicit held_link(const char *lock) { snprintf(path, sizeof path, "%s", lock); }
    const char *name() const
    {
        const char *slash = strrchr(path, '/');
        return slash ? slash + 1 : path;
    }
};

/*
 * Releases the lock link held by the handle and drops it from the owner
 * record; one that cannot be removed is logged and stays named. Allocates
 * nothing: it also runs when memory is short.
 */
void release_lock(isi_handle *h)
{
    if (!h->lock_path)
        return;
    held_link held(h->lock_path);
    if (inuse(nullptr, nullptr, &h->lock_path) != 0 && errno != ENOENT) {
        int err = errno;
        oom_guard(MOD, [&] {
            LOG_MSG(LOG_WARNING, MOD, "ISI_MSG_UNLINK_FAILED", log_quote(held.path), strerror(err));
        });
        return;
    }
    if (*held.name())
        isi_owner_drop(h, held.name());
}

/* The lock link was the name moved away: nothing is left to remove or to name. */
void let_go_of_moved_link(isi_handle *h)
{
    held_link held(h->lock_path);
    keep_lock_link(&h->lock_path);
    isi_owner_drop(h, held.name());
}

/*
 * Moves from to the first free one of base + suffix, base + ".1" + suffix ...
 * base + ".999" + suffix, logging where it went; false with errno set.
 */
bool move_to_free_name(const std::string &from, const std::string &base, const char *suffix)
{
    for (int n = 0; n <= MAX_NAME_NUMBER; n++) {
        std::string to = base;
        if (n > 0)
            to += "." + std::to_string(n);
        to += suffix;
        if (zef_file_move(from.c_str(), to.c_str()) == 0) {
            LOG_MSG(LOG_AUDIT, MOD, "ISI_MSG_CLOSE_IS", log_quote(from.c_str()),
                    log_quote(to.c_str()));
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    errno = EEXIST;
    return false;
}

/*
 * The file read, now at from, could not be deleted or moved (what says why):
 * rename it in place (path, the input file's name) with the verdict's
 * suffix. When that fails too, keep the lock link (forget it without
 * removing it), so the file is never taken and loaded again. true when the
 * file is out of the way.
 */
bool dispose_in_place(isi_handle *h, const std::string &from, const std::string &path,
                      const char *what, int err, const char *suffix, bool *placed)
{
    std::string dest = path + suffix;
    LOG_MSG(LOG_WARNING, MOD, "ISI_MSG_DISPOSE_RETRY", log_quote(from.c_str()), what,
            strerror(err), log_quote(dest.c_str()));
    if (move_to_free_name(from, path, suffix)) {
        *placed = true;
        return true;
    }
    err = errno;
    std::string held = h->lock_path ? h->lock_path : "";
    LOG_MSG(LOG_ERROR, MOD, "ISI_MSG_DISPOSE_FAILED", log_quote(from.c_str()), strerror(err),
            log_quote(held.c_str()));
    keep_lock_link(&h->lock_path);
    return false;
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/*
 * Where the file read (st) is to be disposed of from: its name, or, when the
 * name now holds another file, its lock link (the new file stays). A name
 * that holds nothing any more is kept: disposing of it fails, and the lock
 * link then keeps the file read out of reach.
 */
std::string disposal_source(isi_handle *h, const std::string &path, const struct stat *st)
{
    struct stat now, held;
    if (!st || !h->lock_path || !*h->lock_path || stat(path.c_str(), &now) != 0 ||
        same_file(now, *st) || stat(h->lock_path, &held) != 0 || !same_file(held, *st))
        return path;
    LOG_MSG(LOG_WARNING, MOD, "ISI_MSG_FILE_REPLACED", log_quote(path.c_str()),
            log_quote(h->lock_path));
    return h->lock_path;
}

/*
 * Deletes the closed file or moves it to its good or bad place; *placed
 * becomes true once it has left the input directory. read_st is the file
 * read (none when unknown). true when disposed of.
 */
bool dispose_file(isi_handle *h, int ok, const struct stat *read_st, bool *placed)
{
    std::string name;
    name.swap(h->current_file);
    std::string path = h->input_dir + name;
    bool good = h->file_ok && ok == 1;
    const char *suffix = good ? ".good" : ".bad";
    bool disposed = true;
    std::string from = disposal_source(h, path, read_st);
    const bool through_lock = from != path;

    if (h->delete_flag && good) {
        if (through_lock) {
            /* Removing the lock link removes the file read; release_lock below does it. */
            *placed = true;
            LOG_MSG(LOG_AUDIT, MOD, "ISI_MSG_REMOVE_IS", log_quote(from.c_str()));
        } else if (remove(path.c_str()) == 0) {
            *placed = true;
            LOG_MSG(LOG_AUDIT, MOD, "ISI_MSG_REMOVE_IS", log_quote(path.c_str()));
        } else {
            disposed = dispose_in_place(h, from, path, "delete", errno, suffix, placed);
        }
    } else {
        std::string sub = h->input_dir + (good ? "good/" : "bad/");
        bool in_sub = accessible_dir(sub);
        std::string base = in_sub ? sub + name : path;
        const char *base_suffix = in_sub ? "" : suffix;
        if (!good)
            LOG_MSG(LOG_INFO, MOD, "ISI_MSG_ACCUMULATE_RELOAD",
                    log_quote((base + base_suffix).c_str()));
        if (!move_to_free_name(from, base, base_suffix)) {
            disposed = dispose_in_place(h, from, path, "move", errno, suffix, placed);
        } else {
            *placed = true;
            if (through_lock)
                let_go_of_moved_link(h); /* moved away: the name is free for another lock */
        }
    }
    /* A file that stays in place keeps its lock link (dispose_in_place let go of it). */
    release_lock(h);
    return disposed;
}

} // namespace

isi_handle *isi_init_settings(const isi_settings *settings, int delete_flag)
{
    if (!settings || !settings->input_dir || !*settings->input_dir) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return nullptr;
    }
    struct stat st;
    int err = stat(settings->input_dir, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (err) {
        LOG_MSG(LOG_ERROR, MOD, "ISI_MSG_NO_INPUT_DIR", log_quote(settings->input_dir),
                strerror(err));
        return nullptr;
    }
    isi_handle *h = new (std::nothrow) isi_handle();
    if (!h) {
        LOG_MSG(LOG_ERROR, MOD, "UTIL_MSG_OUT_OF_MEMORY");
        return nullptr;
    }
    try {
        h->input_dir = settings->input_dir;
        if (h->input_dir.back() != '/')
            h->input_dir += '/';

        int ea = settings->error_action;
        if (ea >= 0 && ea <= 2) {
            LOG_MSG(LOG_INFO, MOD, "ISI_MSG_ERROR_ACTION_OPTION_1", ERROR_ACTIONS[ea]);
        } else {
            LOG_MSG(LOG_WARNING, MOD, "ISI_MSG_OPTION_NOT_SUP_2", ea, "REJECT FILE");
            ea = 0;
        }
        h->error_action = ea;
        int la = settings->loader_action;
        if (la == 0 || la == 1) {
            LOG_MSG(LOG_INFO, MOD, "ISI_MSG_LOADER_ACTION_OPTION_1", ERROR_ACTIONS[la]);
        } else {
            LOG_MSG(LOG_WARNING, MOD, "ISI_MSG_LOAD_OPTION_NOT_SUP_2", la, "REJECT FILE");
            la = 0;
        }
        h->loader_action = la;

        const char *type = settings->input_src_type ? settings->input_src_type : "";
        if (strcmp(type, "LIF") != 0) {
            LOG_MSG(LOG_ERROR, MOD, "ISI_MSG_TYPE_UNSUPPORTED", log_quote(type));
            delete h;
            return nullptr;
        }
        h->record = new lif_record();
        if (isi_lif_init(h) != ISI_OK) {
            LOG_MSG(LOG_ERROR, MOD, "ISI_MSG_INIT_TYPE_ERR", type);
            delete h->record;
            delete h;
            return nullptr;
        }
        h->delete_flag = delete_flag;
        h->file_ok = 0;
        h->lock_path = nullptr;
        h->pending_next = 0;
        const char *slack = getenv("QOB_LOADER_SLACK_EXTENSIONS");
        h->all_names = slack && atoi(slack) == 1;
        /* Before the first take: the links of loaders that have ended go. */
        isi_recover_lock_links(h->input_dir, isi_boot_time());
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_ERROR, MOD, "UTIL_MSG_OUT_OF_MEMORY");
        delete h->reader;
        delete h->record;
        delete h;
        return nullptr;
    }
    return h;
}

isi_handle *isi_init(lc_context *lc, int delete_flag)
{
    if (!lc || !lc->datasource || !lc->loader_config) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return nullptr;
    }
    isi_settings settings;
    settings.input_dir = lc->loader_config->dir_path;
    settings.error_action = lc->loader_config->error_action;
    settings.loader_action = lc->loader_config->loader_action;
    settings.input_src_type = lc->datasource->input_src_type;
    return isi_init_settings(&settings, delete_flag);
}

FILE *isi_open(isi_handle *h, const char *name)
{
    if (!h || !h->reader) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        return nullptr;
    }
    char *lock = static_cast<char *>(malloc(ISI_LOCK_PATH_SIZE));
    if (!lock) {
        LOG_MSG(LOG_ERROR, MOD, "UTIL_MSG_OUT_OF_MEMORY");
        return nullptr;
    }
    lock[0] = '\0';
    std::string taken;
    try {
        if (name && *name) {
            bool recorded = true;
            if (take(h, name, &lock, &recorded))
                taken = name;
        } else {
            taken = next_filename(h, &lock);
        }
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_ERROR, MOD, "UTIL_MSG_OUT_OF_MEMORY");
        taken.clear();
    }
    if (taken.empty()) {
        /* Nothing taken: the buffer goes on every call, an idle poll included. */
        if (lock[0] != '\0')
            inuse(nullptr, nullptr, &lock);
        free(lock);
        h->file_ok = 0;
        return nullptr;
    }
    h->lock_path = lock;
    int r = isi_lif_open(h, taken.c_str());
    if (r == ISI_OK) {
        h->file_ok = 1;
        return h->reader->stream;
    }
    if (r == ISI_BAD_HEADER)
        LOG_MSG(LOG_DEBUG, MOD, "ISI_MSG_IN_FILE_TYPE_ERR", log_quote(taken.c_str()),
                log_quote(h->input_dir.c_str()));
    h->file_ok = 0;
    if (h->reader->stream)
        isi_close(h, 0);
    release_lock(h);
    h->current_file.clear();
    return nullptr;
}

int isi_close(isi_handle *h, int ok)
{
    if (!h) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        return ISI_FAILED;
    }
    if (h->reader)
        isi_lif_tidy_data(h->reader);
    int result = isi_tidy_data(h->record);
    FILE *f = h->reader ? h->reader->stream : nullptr;
    if (h->reader)
        h->reader->stream = nullptr;
    struct stat read_st;
    bool have_read_st = f && fstat(fileno(f), &read_st) == 0;
    if (!f || fclose(f) != 0) {
        release_lock(h);
        h->current_file.clear();
        return result;
    }
    /* Short of memory the file's place may be unknown: a file still in the
     * input directory keeps its lock link, so it is never taken again by
     * mistake; one already moved away lets go of it. */
    bool placed = false;
    try {
        bool disposed = dispose_file(h, ok, have_read_st ? &read_st : nullptr, &placed);
        return disposed ? ISI_OK : ISI_FAILED;
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_ERROR, MOD, "UTIL_MSG_OUT_OF_MEMORY");
        h->current_file.clear();
        if (placed) {
            release_lock(h);
            return ISI_OK;
        }
        keep_lock_link(&h->lock_path);
        return ISI_FAILED;
    }
}

int isi_current_fd(const isi_handle *h)
{
    return h && h->reader && h->reader->stream ? fileno(h->reader->stream) : -1;
}

int isi_put_back(isi_handle *h)
{
    if (!h) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        return ISI_FAILED;
    }
    if (h->reader)
        isi_lif_tidy_data(h->reader);
    isi_tidy_data(h->record);
    FILE *f = h->reader ? h->reader->stream : nullptr;
    if (h->reader)
        h->reader->stream = nullptr;
    if (f)
        fclose(f);
    release_lock(h);
    h->current_file.clear();
    return ISI_OK;
}

int isi_tidy(isi_handle *h)
{
    if (!h)
        return ISI_FAILED;
    isi_lif_tidy(h);
    delete h->record;
    h->record = nullptr;
    release_lock(h);
    isi_owner_close(h);
    delete h;
    return ISI_OK;
}
