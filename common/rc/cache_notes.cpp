/*
 * The notifications kept beside the cache's journal: data-loaded events and
 * alarms whose rows were still in the cache when the loader stopped. They
 * are written at the stop as the notification file of the committed
 * generation (under the dump's rules) and read back by the next start, which
 * sends them once the journal's rows are loaded. A notification file is
 * removed before its notifications go out, so none goes out twice.
 */
#include "record_cache.h"
#include "cache_dump.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>
#include <vector>

#include "log.h"
#include "ns_client.h"

namespace {

const char *const MOD = "CACHE";
const char *const NOTES = ".notes";

int write_pairs(const ns_nvpair *pairs, int count, FILE *f)
{
    if (!write_int(count, f))
        return 0;
    for (int i = 0; i < count; i++) {
        const ns_nvpair &p = pairs[i];
        if (!write_str(p.name, f) || !write_int(p.type, f))
            return 0;
        if (p.type == NS_STRING) {
            if (!write_str(p.value.string_value, f))
                return 0;
        } else if (std::fwrite(&p.value, sizeof p.value, 1, f) != 1) {
            return 0;
        }
    }
    return 1;
}

int write_note(const rc_note &note, FILE *f)
{
    const ns_notification *n = static_cast<const ns_notification *>(note.notification);
    return write_int(note.queue, f) && write_str(n->domain_name, f) && write_str(n->type_name, f) &&
           write_str(n->event_name, f) && write_pairs(n->header, n->n_header, f) &&
           write_pairs(n->data, n->n_data, f);
}

void free_pairs(ns_nvpair *pairs, int count)
{
    for (int i = 0; pairs && i < count; i++) {
        std::free(pairs[i].name);
        if (pairs[i].type == NS_STRING)
            std::free(pairs[i].value.string_value);
    }
    std::free(pairs);
}

/* The pairs into *pairs (calloc'd; freed by the caller also on failure with *count set). */
bool read_pairs(ns_nvpair **pairs, int16_t *count, FILE *f)
{
    int n = 0;
    if (!read_int(&n, f) || n < 0 || n > INT16_MAX)
        return false;
    *pairs = n ? static_cast<ns_nvpair *>(std::calloc(static_cast<size_t>(n), sizeof(ns_nvpair)))
               : nullptr;
    if (n && *pairs == nullptr)
        return false;
    *count = static_cast<int16_t>(n);
    for (int i = 0; i < n; i++) {
        ns_nvpair &p = (*pairs)[i];
        int type = 0;
        if (!read_str(&p.name, f) || !read_int(&type, f))
            return false;
        p.type = type;
        if (type == NS_STRING) {
            if (!read_str(&p.value.string_value, f)) {
                p.type = NS_LONG;   /* nothing to free there */
                return false;
            }
        } else if (std::fread(&p.value, sizeof p.value, 1, f) != 1) {
            return false;
        }
    }
    return true;
}

void free_notification(ns_notification *n)
{
    std::free(n->domain_name);
    std::free(n->type_name);
    std::free(n->event_name);
    free_pairs(n->header, n->n_header);
    free_pairs(n->data, n->n_data);
    std::free(n);
}

/* One note read back, or false (nothing left allocated). */
bool read_note(rc_note *note, FILE *f)
{
    ns_notification *n = static_cast<ns_notification *>(std::calloc(1, sizeof(ns_notification)));
    if (n == nullptr)
        return false;
    bool ok = read_int(&note->queue, f) && read_str(&n->domain_name, f) &&
              read_str(&n->type_name, f) && read_str(&n->event_name, f) &&
              read_pairs(&n->header, &n->n_header, f) && read_pairs(&n->data, &n->n_data, f);
    if (!ok) {
        free_notification(n);
        return false;
    }
    note->notification = n;
    return true;
}

/* The file's notes appended to *notes; the file removed before any of them goes out. */
void take_file(const std::string &path, std::vector<rc_note> *notes)
{
    int count = 0;
    std::string bytes;
    if (dump_read_whole(path, &count, &bytes) != 1)
        return;   /* refused, or put aside (logged) */
    FILE *f = dump_bytes_stream(bytes);
    if (f == nullptr)
        return;   /* the file stays for a later start */
    dump_read_begin(f);
    /* room first (a count the file's size bounds): the pushes below do not fail half way */
    notes->reserve(notes->size() + std::min(static_cast<size_t>(count), bytes.size()));
    rc_note note;
    int got = 0;
    while (got < count && read_note(&note, f)) {
        notes->push_back(note);
        got++;
    }
    std::fclose(f);
    /* Read, the file goes before any of its notes is sent: none goes out twice. */
    unlink(path.c_str());
    if (got < count)
        LOG_MSG(LOG_ERROR, MOD, "CACHE_ERROR_READING_FROM_FILE", log_quote(path.c_str()));
}

}  // namespace

int rc_notes_write(const record_cache *c, long long generation, const std::vector<rc_note> &notes)
{
    if (c == nullptr || notes.empty())
        return 1;
    auto records = [&](FILE *f) {
        for (const rc_note &note : notes)
            if (!write_note(note, f))
                return 0;
        return 1;
    };
    std::string path;
    if (!journal_write_file(c->name, c->datasource_id, generation, static_cast<int>(notes.size()),
                            records, &path, NOTES))
        return 0;
    LOG_MSG(LOG_INFO, MOD, "CACHE_NOTES_KEPT", static_cast<int>(notes.size()), log_quote(path.c_str()));
    return 1;
}

std::vector<rc_note> rc_notes_take(const record_cache *c, long long upto)
{
    std::vector<rc_note> notes;
    if (c == nullptr)
        return notes;
    try {
        std::string prefix = dump_prefix(c->name, c->datasource_id);
        for (const std::string &dir : dump_dir_list(false))
            for (const std::string &entry : dump_dir_entries(dir)) {
                long long g = journal_generation_of(entry, prefix, NOTES);
                if (g >= 0 && g <= upto)
                    take_file(dir + entry, &notes);
            }
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
    }
    return notes;
}
