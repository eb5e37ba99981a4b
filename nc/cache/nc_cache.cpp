/*
 * nc_cache: the readers of the NC tables cached in the shared segment, the
 * slot codec of a packed record, and nc_shm_insert, the one writer that
 * stores a version (the build and the resolution both use it).
 *
 * A slot of a binary column (NC_ID, VENDOR_ID, TECH_ID, TIMESTAMP,
 * ENDSTAMP) holds either an integer (4 bytes, then a zero byte and the tag
 * byte 'I') or the marker "NULL" (whose fifth byte is zero too, its sixth
 * zero): the tag tells them apart whatever the integer's bytes are. No write
 * ever passes its slot: every value is checked before the first byte moves.
 */
#include "nc_cache.h"

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "log.h"
#include "nc_engine.h"
#include "oom_guard.h"
#include "zef_ht.h"
#include "zef_shm.h"

namespace {

const char *const MOD = "NC";
const char NULL_MARKER[] = "NULL";
const int32_t INT_SLOT_BYTES = 6;   /* 4 bytes, a zero byte, the tag */
const char INT_TAG = 'I';

void invalid_args() { LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS"); }

int32_t key_len(const char *key) { return static_cast<int32_t>(std::strlen(key)); }

/* The 32-bit integer of a decimal text, or false. */
bool parse_int32(const char *text, int32_t *out)
{
    if (!text || !*text)
        return false;
    // strtoll sets errno but never clears it, so an old ERANGE would make a good number fail.
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    // end must stand on the zero byte, so "12x" and "12 " are refused while leading blanks pass.
    // The 64-bit result makes the range test possible: "2147483648" parses but is refused. *out
    // stays untouched on false.
    if (errno != 0 || end == text || *end != '\0' || v < INT32_MIN || v > INT32_MAX)
        return false;
    *out = static_cast<int32_t>(v);
    return true;
}

/* The size of a data area grown by 1.95 until it holds `need` bytes, or -1 when it would not fit its counter. */
int64_t grown_size(int64_t size, int64_t need)
{
    // An area of 1000 bytes that must hold 2100 goes to 1950, which is still short, then to 3802.
    // The limit is INT32_MAX because used and area_size are kept as 32-bit counts.
    int64_t grown = size > 0 ? size : NC_MIN_DATA_AREA;
    do {
        grown = static_cast<int64_t>(static_cast<double>(grown) * 1.5 * 1.3);
        if (grown > INT32_MAX)
            return -1;
    } while (grown < need);
    return grown;
}

bool raise_overflow(nc_context *nc)
{
    nc_shm_set_overflow(nc, 1);
    return false;
}

/* Makes room for need more bytes in the data area: false (logged, flag raised) when the segment is full. */
bool reserve(nc_table_desc *desc, int64_t need, nc_context *nc)
{
    int64_t want = static_cast<int64_t>(desc->used) + need;
    if (want <= desc->area_size)
        return true;
    int64_t grown = grown_size(desc->area_size, want);
    if (grown < 0) {
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_SHM_REALLOC_FAILED", static_cast<long long>(want),
                static_cast<long long>(desc->area_size));
        return raise_overflow(nc);
    }
    char *area = nullptr;
    if (desc->data_area && desc->area_size > 0)
        area = static_cast<char *>(htmem_realloc(nc, desc->data_area, desc->area_size, grown));
    else
        area = static_cast<char *>(htmem_alloc(grown));
    if (!area) {
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_SHM_REALLOC_FAILED", static_cast<long long>(grown),
                static_cast<long long>(desc->area_size));
        return raise_overflow(nc);
    }
    // The area may have moved, so a record pointer from htable_record does not survive an insert;
    // entries keep an offset instead of an address for this reason.
    desc->data_area = area;
    desc->area_size = static_cast<int32_t>(grown);
    return true;
}

/* The first entry of key's chain whose time is not later than t (the cursor on it), or nullptr. */
nc_record_entry *first_not_later(nc_table_desc *desc, const char *key, int64_t t, zef_ht_entry **cursor)
{
    // This relies on the chain running from newest to oldest, the order that chain_entry keeps. On
    // success the cursor stays on the entry found, ready for an insertion in front of it.
    int32_t len = key_len(key);
    for (void *d = zef_ht_find_first(desc->version_index, key, len, cursor); d;
         d = zef_ht_find_next(desc->version_index, key, len, cursor)) {
        nc_record_entry *e = static_cast<nc_record_entry *>(d);
        if (e->version_time <= t)
            return e;
    }
    return nullptr;
}

/* Chains entry newest first: before the first version not later than it, else after the oldest. */
int chain_entry(nc_table_desc *desc, nc_record_entry *entry)
{
    const char *key = entry->key;
    int32_t len = key_len(key);
    zef_ht_entry *cursor = nullptr;
    // With versions 300 and 100 chained, a new 200 stops the search at 100 and goes in front of
    // it; a new 50 finds nothing and goes behind 100. A version with the time of an existing one
    // lands in front of it. Plain entry is left for a key with no version yet.
    if (first_not_later(desc, key, entry->version_time, &cursor))
        return zef_ht_insert_at(desc->version_index, &cursor, key, len, entry);
    if (zef_ht_find_last(desc->version_index, key, len, &cursor))
        return zef_ht_insert_after(desc->version_index, &cursor, key, len, entry);
    return zef_ht_enter(desc->version_index, key, len, entry, 0);
}

} // namespace

int nc_col_is_binary(const char *colname)
{
    static const char *const binary[] = {"NC_ID", "VENDOR_ID", "TECH_ID", "TIMESTAMP", "ENDSTAMP"};
    if (!colname)
        return 0;
    for (const char *b : binary)
        if (strcasecmp(colname, b) == 0)
            return 1;
    return 0;
}

int nc_slot_fits(int32_t width, const char *value, int32_t type)
{
    int32_t v = 0;
    // An integer needs six bytes and a text that parses as 32-bit, the marker needs five with its
    // zero byte, and a text must be shorter than the slot so that one zero byte remains: "abcd"
    // needs a width of 5. An unknown type never fits.
    switch (type) {
    case NC_TYPE_INT:
        return width >= INT_SLOT_BYTES && parse_int32(value, &v) ? 1 : 0;
    case NC_TYPE_NULL:
        return width >= static_cast<int32_t>(sizeof NULL_MARKER) ? 1 : 0;
    case NC_TYPE_TEXT:
        return value && static_cast<int64_t>(std::strlen(value)) < width ? 1 : 0;
    default:
        return 0;
    }
}

int nc_slot_write(char *slot, int32_t width, const char *value, int32_t type)
{
    if (!slot || !nc_slot_fits(width, value, type))
        return 0;
    // Clearing the whole slot supplies the terminator of a text, the zero fifth byte of an integer
    // and the zero sixth byte of a marker, and removes the tail of a longer value stored there
    // before.
    std::memset(slot, 0, static_cast<size_t>(width));
    if (type == NC_TYPE_INT) {
        int32_t v = 0;
        parse_int32(value, &v);
        std::memcpy(slot, &v, sizeof v);
        slot[5] = INT_TAG;
    } else if (type == NC_TYPE_NULL) {
        std::memcpy(slot, NULL_MARKER, sizeof NULL_MARKER);
    } else {
        std::memcpy(slot, value, std::strlen(value));
    }
    return 1;
}

int nc_slot_int(const char *slot, int32_t width, int32_t *value)
{
    if (!slot || width < INT_SLOT_BYTES || slot[4] != '\0' || slot[5] != INT_TAG)
        return 0;
    if (value)
        std::memcpy(value, slot, sizeof *value);
    return 1;
}

void nc_slot_text(const nc_col_rec *col, const char *slot, char *dst, size_t cap)
{
    if (!dst || cap == 0)
        return;
    dst[0] = '\0';
    if (!col || !slot)
        return;
    int32_t v = 0;
    if (nc_col_is_binary(col->name) && nc_slot_int(slot, col->width, &v)) {
        std::snprintf(dst, cap, "%d", static_cast<int>(v));
        return;
    }
    // A NULL marker in a binary column also comes this way and reads as the text NULL. strnlen
    // keeps the scan inside the slot, and a long text is cut to cap - 1 bytes.
    size_t n = strnlen(slot, static_cast<size_t>(col->width));
    if (n >= cap)
        n = cap - 1;
    std::memcpy(dst, slot, n);
    dst[n] = '\0';
}

nc_table_desc *htable_find_desc(const char *name, nc_context *nc)
{
    if (!name || !nc || !nc->meta || !nc->meta->desc_table) {
        invalid_args();
        return nullptr;
    }
    int32_t len = key_len(name);
    void *d = zef_ht_find(nc->meta->desc_table, name, len);
    if (!d)
        log_or_drop([&] {
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_HASHTABLE_SEARCH_FAILED", log_quote(name),
                    static_cast<int>(len));
        });
    return static_cast<nc_table_desc *>(d);
}

nc_record_entry *htable_lookup(nc_table_desc *desc, const char *key, int64_t t, nc_record_entry **next)
{
    if (next)
        *next = nullptr;
    if (!desc || !desc->version_index || !key)
        return nullptr;
    int32_t len = key_len(key);
    zef_ht_entry *cursor = nullptr;
    void *d = zef_ht_find_first(desc->version_index, key, len, &cursor);
    // Time 0 asks for the newest version, the head of the chain, and leaves *next at nullptr.
    if (!d || t == 0)
        return static_cast<nc_record_entry *>(d);
    nc_record_entry *newer = nullptr;
    // Walks from newest to oldest and remembers the version just passed. With 300, 200 and 100
    // chained, t = 250 returns 200 with *next on 300; t = 50 returns nullptr with *next on 100. A
    // negative time is not later than a positive t, so such a version matches as soon as it is
    // reached.
    for (; d; d = zef_ht_find_next(desc->version_index, key, len, &cursor)) {
        nc_record_entry *e = static_cast<nc_record_entry *>(d);
        if (e->version_time <= t) {
            if (next)
                *next = newer;
            return e;
        }
        newer = e;
    }
    if (next)
        *next = newer;   /* the oldest: every version is later than t */
    return nullptr;
}

nc_record *htable_record(const nc_table_desc *desc, const nc_record_entry *entry)
{
    // The offset must lie below used, so an entry whose record is not yet counted in yields
    // nullptr rather than unfinished bytes.
    if (!desc || !entry || !desc->data_area || entry->record_offset < 0 ||
        entry->record_offset >= desc->used)
        return nullptr;
    return desc->data_area + entry->record_offset;
}

const nc_col_rec *htable_find_col(const nc_table_desc *desc, const char *colname)
{
    if (!desc || !desc->col_hash || !colname)
        return nullptr;
    return static_cast<const nc_col_rec *>(zef_ht_find(desc->col_hash, colname, key_len(colname)));
}

char *htable_lookup_colval(nc_table_desc *desc, nc_record *rec, const char *colname)
{
    if (!desc || !rec || !colname) {
        invalid_args();
        return nullptr;
    }
    const nc_col_rec *col = htable_find_col(desc, colname);
    if (!col) {
        log_or_drop([&] {
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_HASHTABLE_SEARCH_FAILED", log_quote(colname),
                    static_cast<int>(key_len(colname)));
        });
        return nullptr;
    }
    return rec + col->offset;
}

int32_t htable_col_list(const nc_table_desc *desc, const nc_col_rec **cols, int32_t cap)
{
    if (!desc || !desc->col_hash || !cols || cap <= 0)
        return -1;
    for (int32_t i = 0; i < cap; i++)
        cols[i] = nullptr;
    int32_t n = 0;
    zef_ht_visit_cursor c{};
    for (void *d = zef_ht_visit(desc->col_hash, &c); d; d = zef_ht_visit_next(desc->col_hash, &c)) {
        const nc_col_rec *col = static_cast<const nc_col_rec *>(d);
        // Each column goes to the place its id names, so the ids must be exactly 1 to n. Ids 1, 2
        // and 4 with cap 5 count three columns but leave cols[2] empty, and the last loop answers
        // -1. cols may be partly filled after a -1.
        if (col->column_id < 1 || col->column_id > cap || cols[col->column_id - 1])
            return -1;
        cols[col->column_id - 1] = col;
        n++;
    }
    for (int32_t i = 0; i < n; i++)
        if (!cols[i])
            return -1;
    return n;
}

int htable_tidy(nc_context *nc, const char *shm_name, int flag)
{
    if (!shm_name) {
        invalid_args();
        return 0;
    }
    if (htmem_detach(nc, shm_name, flag) != 1) {
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_SHM_CANNOT_DETACH");
        return 0;
    }
    return 1;
}

nc_record_entry *nc_shm_insert(nctab_stats *stats, nc_table_desc *desc, const char *key,
                               int64_t start_time, int32_t ncols, const char *const *cols,
                               const char *const *values, const int32_t *widths,
                               const int32_t *types, nc_context *nc, int loading)
{
    if (!desc || !key || !nc || ncols <= 0 || !values || !widths || !types || !desc->version_index) {
        invalid_args();
        return nullptr;
    }
    if (std::strlen(key) > static_cast<size_t>(NC_MAX_KEY_LEN)) {
        log_or_drop([&] {
            LOG_MSG(LOG_ERROR, MOD, "NC_MSG_KEY_TOO_LONG", log_quote(desc->name), log_quote(key));
        });
        return nullptr;
    }
    int64_t need = 0;
    // Every value is checked before room is reserved or an entry allocated, so a bad row leaves
    // the table as it was.
    for (int32_t i = 0; i < ncols; i++) {
        if (widths[i] <= 0 || !nc_slot_fits(widths[i], values[i], types[i])) {
            log_or_drop([&] {
                LOG_MSG(LOG_ERROR, MOD, "NC_MSG_CORRUPT_METADATA", log_quote(desc->name),
                        log_quote(cols && cols[i] ? cols[i] : ""), static_cast<int>(widths[i]));
            });
            return nullptr;
        }
        need += widths[i];
    }
    if (!reserve(desc, need, nc))
        return nullptr;
    nc_record_entry *entry = static_cast<nc_record_entry *>(htmem_alloc(sizeof(nc_record_entry)));
    if (!entry) {
        raise_overflow(nc);
        return nullptr;
    }
    // The zeroed entry ends the key, which is copied without its terminator.
    std::memset(entry, 0, sizeof *entry);
    std::memcpy(entry->key, key, std::strlen(key));
    entry->version_time = start_time;
    entry->record_offset = desc->used;
    char *rec = desc->data_area + desc->used;
    // Records are packed with no gap: widths 6, 11 and 20 start at 0, 6 and 17. Callers must pass
    // the columns in the order in which their column records were given offsets, or readers will
    // look in the wrong slot.
    for (int32_t i = 0, off = 0; i < ncols; off += widths[i], i++)
        nc_slot_write(rec + off, widths[i], values[i], types[i]);
    int r = chain_entry(desc, entry);
    if (r != 1) {
        log_or_drop(
            [&] { LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_HASHTABLE_ADD_FAILED", log_quote(key)); });
        // Only a negative result raises the flag; any other failure costs this version alone. The
        // entry is freed, and its record bytes lie beyond used, where the next insert writes over
        // them.
        if (r < 0)
            raise_overflow(nc);
        zef_shm_free(entry);
        return nullptr;
    }
    // Counting the record in comes last, so a failed chaining leaves no hole in the area. The cast
    // holds because reserve has kept the sum within area_size.
    desc->used += static_cast<int32_t>(need);
    if (!loading && stats)
        stats->rows++;
    return entry;
}

int nc_shm_unmark_first(nc_table_desc *desc, const nc_record_entry *version)
{
    if (!desc || !version || !desc->version_index) {
        invalid_args();
        return 0;
    }
    const char *key = version->key;
    zef_ht_entry *cursor = nullptr;
    for (void *d = zef_ht_find_first(desc->version_index, key, key_len(key), &cursor); d;
         d = zef_ht_find_next(desc->version_index, key, key_len(key), &cursor)) {
        nc_record_entry *e = static_cast<nc_record_entry *>(d);
        // Matched by address, since several versions of a key may carry the same time.
        if (e != version)
            continue;
        if (e->version_time >= 0)
            return 1;
        // A negative time is the mark: -500 becomes 500. The entry keeps its place in the chain,
        // and the TIMESTAMP slot is turned in the same way so that record and index agree.
        e->version_time = -e->version_time;
        nc_record *rec = htable_record(desc, e);
        const nc_col_rec *ts = htable_find_col(desc, "TIMESTAMP");
        int32_t start = 0;
        // The negation is done in 64 bits because -INT32_MIN does not fit in 32; nc_slot_write
        // refuses that one value and leaves the slot as it was.
        if (rec && ts && nc_slot_int(rec + ts->offset, ts->width, &start) == 1 && start < 0)
            nc_slot_write(rec + ts->offset, ts->width, std::to_string(-static_cast<int64_t>(start)).c_str(),
                          NC_TYPE_INT);
        return 1;
    }
    return 0;
}
