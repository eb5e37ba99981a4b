/*
 * The record cache's journal: the cache's image (parked, failed and cached
 * rows, in the dump format) written as one file per generation, the files a
 * start takes (the committed journal and earlier processes' dumps) parked as
 * dump records, and the parked rows written into the data files. Which
 * generation is committed is the database's to say (the loader core moves it
 * in the load pass's transaction); this file only handles the files.
 */
#include "record_cache.h"
#include "cache_dump.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "log.h"
#include "oom_guard.h"

namespace {

// Moves rows between a record cache and its files in both directions. At a start rc_journal_take
// fills c->parked with dump bytes and c->taken_dumps with the paths they came from, and
// rc_write_parked then replays those bytes through a restore callback, parking again what could
// not be saved. rc_journal_write puts parked, failed and cached rows into one file for a
// generation. Taken files stay on disk until rc_forget_taken_dumps, which belongs after the commit
// of the pass that loaded them.
const char *const MOD = "CACHE";

/* The file's records parked in c, the file remembered for removal once they are committed. */
void take_file(record_cache *c, const std::string &path)
{
    rc_parked park;
    if (dump_read_whole(path, &park.rows, &park.bytes) != 1)
        return;
    park.source = path;
    /* Room in both lists first: a file is never remembered for removal without its rows parked. */
    c->parked.reserve(c->parked.size() + 1);
    c->taken_dumps.reserve(c->taken_dumps.size() + 1);
    // The path is copied here, before either list changes, so running out of memory leaves both
    // lists as they were.
    std::pair<std::string, int> taken(path, park.rows);
    c->taken_dumps.push_back(std::move(taken));
    // A file with no rows is still remembered for removal, but parks nothing.
    if (park.rows > 0)
        c->parked.push_back(std::move(park));
}

/* A taken file whose rows could not all be read: put aside, and no longer removed once its pass commits. */
void forget_taken(record_cache *c, const std::string &path)
{
    // Rows parked again after a failed save have no source file, so there is nothing to put aside.
    if (path.empty())
        return;
    dump_put_aside(path);
    auto &taken = c->taken_dumps;
    taken.erase(std::remove_if(taken.begin(), taken.end(),
                               [&](const std::pair<std::string, int> &t) { return t.first == path; }),
                taken.end());
}

}  // namespace

long long journal_generation_of(const std::string &entry, const std::string &prefix, const char *suffix)
{
    std::string lead = prefix + "gen";
    size_t tail = std::strlen(suffix);
    // The <= demands at least one character between lead and suffix, so "<prefix>gen.dump" gives
    // -1.
    if (entry.size() <= lead.size() + tail || entry.compare(0, lead.size(), lead) != 0 ||
        entry.compare(entry.size() - tail, tail, suffix) != 0)
        return -1;
    long long g = 0;
    for (size_t i = lead.size(); i < entry.size() - tail; i++) {
        // The bound is tested before multiplying, so g * 10 + 9 still fits. For "gen42.dump" g
        // goes 0, 4, 42; a name with too many digits is refused instead of wrapping.
        if (entry[i] < '0' || entry[i] > '9' || g > (INT64_MAX - 9) / 10)
            return -1;
        g = g * 10 + (entry[i] - '0');
    }
    return g;
}

// The stream comes back rewound to its start and belongs to the caller; closing it also deletes
// the temporary file.
FILE *dump_bytes_stream(const std::string &bytes)
{
    FILE *f = tmpfile();
    if (f != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() &&
        std::fflush(f) == 0 && std::fseek(f, 0, SEEK_SET) == 0)
        return f;
    // Logged before fclose, which could overwrite errno.
    LOG_MSG(LOG_ERROR, MOD, "CACHE_ERROR_WRITING_TO_FILE", std::strerror(errno));
    if (f)
        std::fclose(f);
    return nullptr;
}

int rc_image_rows(const record_cache *c)
{
    if (c == nullptr)
        return 0;
    int n = rc_row_count(c);
    // Two parked entries of 3 and 2 rows on top of an rc_row_count of 4 give 9.
    for (const rc_parked &p : c->parked)
        n += p.rows;
    return n;
}

int rc_journal_write(record_cache *c, long long generation)
{
    if (c == nullptr)
        return 0;
    try {
        int rows = rc_image_rows(c);
        // An empty image counts as success and creates no file, which is why rc_journal_take is
        // told the row count and complains of a missing journal only when it is above 0.
        if (rows == 0)
            return 1;
        rc_dump_fn dump = c->cb.dump ? c->cb.dump : dump_object;
        auto records = [&](FILE *f) {
            // Parked rows are already dump records, so their bytes are copied unchanged; failed
            // and cached rows go through the dump callback. The records written here must add up
            // to rows, the count handed to journal_write_file.
            for (const rc_parked &p : c->parked)
                if (std::fwrite(p.bytes.data(), 1, p.bytes.size(), f) != p.bytes.size())
                    return 0;
            for (row_object *row : c->failed)
                if (dump(row, f) != 1)
                    return 0;
            for (int i = c->lru_head; i >= 0; i = c->slots[i].next)
                if (dump(c->slots[i].row, f) != 1)
                    return 0;
            return 1;
        };
        std::string path;
        if (!journal_write_file(c->name, c->datasource_id, generation, rows, records, &path))
            return 0;
        LOG_MSG(LOG_DEBUG, MOD, "CACHE_DUMPFILE_WRITTEN", log_quote(path.c_str()), rows);
        return 1;
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
        return 0;
    }
}

void rc_journal_remove(const record_cache *c, long long generation)
{
    if (c == nullptr || generation <= 0)
        return;
    std::string name = journal_file_name(c->name, c->datasource_id, generation);
    // The journal may lie in any of the directories, so each is tried and a failed unlink is
    // ignored. Directory and name are joined directly, so the directory string must end in a
    // separator.
    for (const std::string &dir : dump_dir_list(false))
        unlink((dir + name).c_str());
}

int rc_journal_take(record_cache *c, long long committed, int rows)
{
    if (c == nullptr)
        return 0;
    c->parked.clear();
    c->taken_dumps.clear();
    try {
        std::string prefix = dump_prefix(c->name, c->datasource_id);
        bool found = false;
        for (const std::string &dir : dump_dir_list(false))
            for (const std::string &entry : dump_dir_entries(dir)) {
                std::string path = dir + entry;
                long long g = journal_generation_of(entry, prefix, ".dump");
                // Only the first file of the committed generation is taken; a second one in a
                // later directory falls into the next branch and is deleted. found is set before
                // reading, so an unreadable journal is not also reported as missing.
                if (g == committed && !found) {
                    found = true;
                    take_file(c, path);
                } else if (g >= 0 || journal_generation_of(entry, prefix, ".tmp") >= 0 ||
                           journal_generation_of(entry, prefix, ".notes.tmp") >= 0) {
                    /* Another generation's journal: superseded, or never committed. */
                    LOG_MSG(LOG_INFO, MOD, "CACHE_JOURNAL_STALE_REMOVED", log_quote(path.c_str()));
                    unlink(path.c_str());
                } else if (dump_is_process_file(entry, prefix)) {
                    take_file(c, path);
                }
            }
        if (!found && rows > 0)
            LOG_MSG(LOG_ERROR, MOD, "CACHE_JOURNAL_MISSING", committed, rows);
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
    }
    // Taking even an empty file marks the cache changed, and a flag already set is kept.
    c->changed = c->changed || !c->taken_dumps.empty();
    int n = 0;
    for (const rc_parked &p : c->parked)
        n += p.rows;
    return n;
}

// A return of 1 does not mean that every row was saved: look at c->parked for those still waiting.
int rc_write_parked(map_handle *h, record_cache *c, rc_restore_fn restore)
{
    if (c == nullptr || c->parked.empty() || restore == nullptr)
        return 1;
    try {
        std::vector<rc_parked> parked;
        // Swapping empties c->parked, so the loop can put entries back there without disturbing
        // the list it walks.
        parked.swap(c->parked);
        c->changed = true;
        std::vector<std::string> unsaved;
        for (rc_parked &p : parked) {
            FILE *f = dump_bytes_stream(p.bytes);
            if (f == nullptr) {
                c->parked.push_back(std::move(p));   /* kept for a later flush */
                continue;
            }
            int done = dump_restore_records(h, f, p.rows, restore, &unsaved);
            std::fclose(f);
            // done counts records read, not saved. With 5 rows and done at 3, the last two are not
            // parked again and remain only in the file put aside, while any of the first three
            // that failed to save are in unsaved.
            if (done < p.rows) {   /* a record that cannot be read: the file goes aside, never removed as loaded */
                LOG_MSG(LOG_ERROR, MOD, "CACHE_BAD_DUMPFILE");
                forget_taken(c, p.source);
            }
        }
        if (!unsaved.empty()) {
            // All unsaved records, from whichever files, become one entry without a source.
            rc_parked again;
            again.rows = static_cast<int>(unsaved.size());
            for (const std::string &rec : unsaved)
                again.bytes += rec;
            c->parked.push_back(std::move(again));
        }
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
        return 0;
    }
    return 1;
}

void rc_forget_taken_dumps(record_cache *c)
{
    if (c == nullptr)
        return;
    for (const auto &taken : c->taken_dumps) {
        unlink(taken.first.c_str());
        LOG_MSG(LOG_INFO, MOD, "CACHE_DUMPFILE_LOADED", log_quote(taken.first.c_str()), taken.second);
    }
    c->taken_dumps.clear();
}

// Returns an open descriptor that holds the lock; the caller must keep it open, since closing it
// releases the lock. The lock file itself stays on disk, and its name matches none of the patterns
// rc_journal_take reads or deletes.
int rc_journal_lock(const char *connect, int datasource_id)
{
    return oom_guard(MOD, static_cast<int>(RC_JOURNAL_NO_LOCK), [&] {
        std::vector<std::string> dirs = dump_dir_list(true);
        if (dirs.empty()) {
            LOG_MSG(LOG_ERROR, MOD, "CACHE_JOURNAL_LOCK_FAILED", "(no dump directory)", "");
            return static_cast<int>(RC_JOURNAL_NO_LOCK);
        }
        std::string path = dirs.front() + dump_prefix(connect ? connect : "", datasource_id) + "lock";
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            LOG_MSG(LOG_ERROR, MOD, "CACHE_JOURNAL_LOCK_FAILED", log_quote(path.c_str()), strerror(errno));
            return static_cast<int>(RC_JOURNAL_NO_LOCK);
        }
        // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK, reported as
        // RC_JOURNAL_HELD and not logged as an error.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return fd;
        // Saved because close may change errno.
        int err = errno;
        close(fd);
        if (err == EWOULDBLOCK)
            return static_cast<int>(RC_JOURNAL_HELD);
        LOG_MSG(LOG_ERROR, MOD, "CACHE_JOURNAL_LOCK_FAILED", log_quote(path.c_str()), strerror(err));
        return static_cast<int>(RC_JOURNAL_NO_LOCK);
    });
}
