/*
 * nc_secondary: the pass over the secondary NC tables of a master record and
 * the secondary writers (insert of a version, update in place, end stamp).
 *
 * Two loaders may write the same master element at once, so each secondary
 * table is handled under the segment's write lock from its decisive lookup
 * through its statements and its cache change: the second loader then finds
 * the version the first one wrote and writes nothing twice. Each statement
 * commits at once, so the cache is never ahead of the database.
 */
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>
#include <vector>

#include "lc_context.h"
#include "lc_loadmap.h"
#include "log.h"
#include "nc_cache.h"
#include "nc_engine.h"
#include "nc_sec_internal.h"
#include "nc_secondary.h"
#include "zef_ht.h"
#include "zefdb.h"
#include "log_tags.h"

namespace {

// The end given to each newly inserted version, the largest signed 32-bit value. It stays until
// update_secondary_endstamp writes a real end.
const char *const OPEN_END = "2147483647";

// Null pointer, empty text and the word NULL in any case all count as absent. The writers below
// rely on this one test, so that the statement and the cache agree on what is null.
bool empty_or_null(const char *v)
{
    return !v || !*v || strcasecmp(v, "NULL") == 0;
}

// Starts may carry a minus sign that marks a first version, so versions are compared by absolute
// start.
int64_t abs64(int64_t v)
{
    return v < 0 ? -v : v;
}

/* Everything one secondary table's pass works on. */
struct sec_work {
    // The pointers are borrowed and must outlive the pass. The caller sets m, t, nc, rel and key;
    // prepare() then fills stats, desc and lay. The arrays of two are indexed by SEC_CUR and
    // SEC_NEXT and filled by compare(), so an index is meaningful only after that comparison was
    // made.
    const sec_master *m;
    int64_t t;
    nc_context *nc;
    const relation_rec *rel;
    nctab_stats *stats;
    nc_table_desc *desc;
    sec_layout lay;
    std::string key;
    std::vector<std::string> values[2];
    std::vector<int32_t> pairing[2];
    std::vector<int32_t> update[2];
};

/* The version's slots as text; empty when its record is broken. */
std::vector<std::string> stored_texts(const sec_work &w, const nc_record_entry *e)
{
    std::vector<std::string> out;
    const nc_record *rec = htable_record(w.desc, e);
    if (!rec)
        return out;
    for (const nc_col_rec *c : w.lay.cols) {
        // Decimal text can be longer than the binary slot it comes from: a 4-byte slot may need 11
        // characters for -2147483648. The 24 extra bytes leave room for that and the terminator.
        std::vector<char> buf(static_cast<size_t>(c->width) + 24);
        nc_slot_text(c, rec + c->offset, buf.data(), buf.size());
        out.emplace_back(buf.data());
    }
    return out;
}

// The null test comes first, so an absent value in a binary column is stored as null and not
// parsed as a number.
int32_t storage_type(const nc_col_rec *c, const std::string &v)
{
    if (empty_or_null(v.c_str()))
        return NC_TYPE_NULL;
    return nc_col_is_binary(c->name) ? NC_TYPE_INT : NC_TYPE_TEXT;
}

/* Every flagged value fits its cache slot and its column's characters; checked before any statement runs. */
bool values_fit(const sec_work &w, const std::vector<std::string> &vals,
                const std::vector<int32_t> &flagged)
{
    for (size_t i = 0; i < w.lay.cols.size(); ++i) {
        const nc_col_rec *c = w.lay.cols[i];
        if (flagged[i] && (!nc_slot_fits(c->width, vals[i].c_str(), storage_type(c, vals[i])) ||
                           !nc_value_fits_column(w.stats, static_cast<int>(i), vals[i].c_str()))) {
            LOG_MSG(LOG_ERROR, TAG_NC, "NC_MSG_SEC_VALUE_TOO_LONG", log_quote(w.rel->nc_tabname),
                    log_quote(c->name), log_quote(vals[i].c_str()));
            return false;
        }
    }
    return true;
}

bool run_statement(const sec_work &w, const std::string &sql)
{
    if (sql.empty() || zefdb_exec(w.nc->db, w.nc->conn, sql.c_str()) != 0) {
        LOG_MSG(LOG_ERROR, TAG_NC, "GEN_MSG_ERROR_RET", "zefdb_exec");
        LOG_MSG(LOG_ERROR, TAG_NC, "DBI_MSG_LAST_SQL", log_quote(sql.c_str()));
        return false;
    }
    zefdb_commit(w.nc->db, w.nc->conn);
    return true;
}

/* The NC_ID the database gave the row of the key with the stored start. */
bool read_ncid(const sec_work &w, int64_t stored_start, std::string *out)
{
    std::string sql = sec_ncid_query(w.rel->nc_tabname, w.rel->access_key, w.key, stored_start);
    zefdb_row_desc *row = nullptr;
    if (!sql.empty() && zefdb_exec_single_row(w.nc->db, w.nc->conn, sql.c_str()) == 0 &&
        zefdb_get_result(w.nc->db, w.nc->conn) == 1)
        row = zefdb_next_row(w.nc->db, w.nc->conn);
    char raw[8];
    int len = 0;
    if (!row || zefdb_value(w.nc->db, row, 0, raw, sizeof raw, &len) != 0 || len != 4) {
        LOG_MSG(LOG_ERROR, TAG_NC, "GEN_MSG_ERROR_RET", "read_ncid");
        LOG_MSG(LOG_ERROR, TAG_NC, "DBI_MSG_LAST_SQL", log_quote(sql.c_str()));
        return false;
    }
    int32_t id;
    memcpy(&id, raw, 4);
    *out = std::to_string(id);
    return true;
}

/* The configured vendor or technology id as decimal text, "NULL" when absent (one warning). */
std::string configured_id(const nc_context *nc, bool vendor)
{
    const char *text = nullptr;
    if (nc->cfg && vendor && nc->cfg->vendor)
        text = nc->cfg->vendor->vendor_id_text;
    if (nc->cfg && !vendor && nc->cfg->technology)
        text = nc->cfg->technology->tech_id_text;
    if (text && *text)
        return text;
    static bool warned[2];
    if (!warned[vendor]) {
        warned[vendor] = true;
        LOG_MSG(LOG_WARNING, TAG_NC, "NC_MSG_SEC_NO_CONFIGURED_ID", vendor ? "VENDOR_ID" : "TECH_ID");
    }
    return "NULL";
}

nc_record_entry *find_version(const sec_work &w, int64_t abs_start)
{
    zef_ht_entry *cur = nullptr;
    int32_t len = static_cast<int32_t>(w.key.size());
    for (void *d = zef_ht_find_first(w.desc->version_index, w.key.c_str(), len, &cur); d;
         d = zef_ht_find_next(w.desc->version_index, w.key.c_str(), len, &cur)) {
        auto *e = static_cast<nc_record_entry *>(d);
        if (abs64(e->version_time) == abs_start)
            return e;
    }
    LOG_MSG(LOG_ERROR, TAG_NC, "NC_MSG_SEC_NO_VERSION", log_quote(w.key.c_str()), log_quote(w.rel->nc_tabname),
            static_cast<long long>(abs_start));
    return nullptr;
}

// Binary columns are written as bare numbers, the others as text literals. For time columns the
// flag has no effect, because append_value tests the name first.
bool quoted(const nc_col_rec *c)
{
    return !nc_col_is_binary(c->name);
}

/*
 * Writes vals[i] for every flagged column into the row and the cached
 * version whose absolute start is matched; with backdate the start moves to
 * t (negated in the database for a first version).
 */
bool update_sec_rec(sec_work &w, const sec_write_flags &flags, std::vector<int32_t> flagged,
                    std::vector<std::string> vals, int64_t matched)
{
    // flagged and vals are copies, so adding the new start here does not change the caller's
    // vectors. matched still holds the old start, by which both the row and the cached version are
    // found.
    if (flags.backdate) {
        flagged[w.lay.ts_idx] = 1;
        vals[w.lay.ts_idx] = std::to_string(w.t);
    }
    // A value too long for its slot must be found now: once the UPDATE is committed, a failed slot
    // write would leave the cache behind the database.
    if (!values_fit(w, vals, flagged))
        return false;
    std::vector<sec_item> items;
    for (size_t i = 0; i < w.lay.cols.size(); ++i) {
        if (!flagged[i])
            continue;
        const nc_col_rec *c = w.lay.cols[i];
        std::string v = vals[i];
        // Only the statement gets the negated start. vals keeps the positive one for the cache, so
        // with t = 500 the row holds -500 and the slot 500.
        if (static_cast<int32_t>(i) == w.lay.ts_idx && flags.first_version)
            v = std::to_string(-w.t);
        bool q = quoted(c) && !empty_or_null(v.c_str());
        items.push_back({c->name, empty_or_null(v.c_str()) ? "NULL" : v, q});
    }
    if (!items.empty()) {
        std::string sql = sec_update_text(w.rel->nc_tabname, items, w.rel->access_key, w.key, matched);
        if (!run_statement(w, sql))
            return false;
    }
    // The lookup must come before version_time changes below, since it still searches by the old
    // start. It also runs when no column was flagged and no statement was sent.
    nc_record_entry *e = find_version(w, matched);
    nc_record *rec = e ? htable_record(w.desc, e) : nullptr;
    if (!rec)
        return false;
    for (size_t i = 0; i < w.lay.cols.size(); ++i) {
        const nc_col_rec *c = w.lay.cols[i];
        if (flagged[i] && !nc_slot_write(rec + c->offset, c->width, vals[i].c_str(),
                                         storage_type(c, vals[i])))
            return false;
    }
    // Keeps the entry's own start in step with the TIMESTAMP slot just written; later calls to
    // find_version compare this field.
    if (flags.backdate)
        e->version_time = w.t;
    return true;
}

/* Closes the earlier of the new record's time and the version: its end is the later start - 1. */
bool update_secondary_endstamp(sec_work &w, const nc_record_entry *version)
{
    // A table without an end column has nothing to close, which counts as success.
    if (w.lay.end_idx < 0)
        return true;
    // The same call closes either side. With t = 500, a version starting at 300 gets the end 499,
    // while a version starting at 800 makes the row starting at 500 end at 799.
    int64_t r = w.t;
    int64_t s = abs64(version->version_time);
    std::vector<int32_t> flagged(w.lay.cols.size(), 0);
    std::vector<std::string> vals(w.lay.cols.size());
    flagged[w.lay.end_idx] = 1;
    vals[w.lay.end_idx] = std::to_string((r > s ? r : s) - 1);
    return update_sec_rec(w, sec_write_flags(), flagged, vals, r < s ? r : s);
}

/* The new version's value of slot i (before NC_ID, time and ids are set). */
std::string insert_value(const sec_work &w, size_t i, const std::vector<std::string> &current,
                         const std::vector<int32_t> &pairing)
{
    // A paired slot takes the master's value even when that is absent, so it may become NULL. Only
    // an unpaired slot carries over the value of the compared version.
    int32_t j = pairing[i];
    if (j >= 0)
        return empty_or_null(w.m->values[j]) ? "NULL" : w.m->values[j];
    return empty_or_null(current[i].c_str()) ? "NULL" : current[i];
}

bool insert_sec_rec(sec_work &w, const sec_write_flags &flags, const nc_record_entry *cur,
                    const nc_record_entry *next, const std::vector<std::string> &current,
                    const std::vector<int32_t> &pairing)
{
    size_t n = w.lay.cols.size();
    std::vector<std::string> vals(n);
    std::vector<int32_t> all(n, 1);
    std::vector<sec_item> items;
    for (size_t i = 0; i < n; ++i) {
        int32_t idx = static_cast<int32_t>(i);
        const nc_col_rec *c = w.lay.cols[i];
        if (idx == w.lay.ts_idx)
            vals[i] = std::to_string(w.t);
        else if (idx == w.lay.end_idx)
            vals[i] = OPEN_END;
        else if (idx == w.lay.vendor_idx || idx == w.lay.tech_idx)
            vals[i] = configured_id(w.nc, idx == w.lay.vendor_idx);
        else if (idx == w.lay.ncid_idx)
            vals[i] = "NULL";
        else
            vals[i] = insert_value(w, i, current, pairing);
        if (idx == w.lay.ncid_idx || empty_or_null(vals[i].c_str()))
            continue;
        std::string v = idx == w.lay.ts_idx && flags.first_version ? std::to_string(-w.t) : vals[i];
        items.push_back({c->name, v, quoted(c)});
    }
    if (!values_fit(w, vals, all) || !run_statement(w, sec_insert_text(w.rel->nc_tabname, items)))
        return false;
    int64_t written = flags.first_version ? -w.t : w.t;
    if (w.lay.ncid_idx >= 0 && !read_ncid(w, written, &vals[w.lay.ncid_idx]))
        return false;

    std::vector<const char *> names(n), ptrs(n);
    std::vector<int32_t> widths(n), types(n);
    for (size_t i = 0; i < n; ++i) {
        names[i] = w.lay.cols[i]->name;
        widths[i] = w.lay.cols[i]->width;
        types[i] = storage_type(w.lay.cols[i], vals[i]);
        ptrs[i] = types[i] == NC_TYPE_NULL ? nullptr : vals[i].c_str();
    }
    if (flags.before_all && next) {
        /* The old first version is no longer first: its real start, in the
         * database and in the cache, before the new version is chained. */
        std::vector<sec_item> ts{{"TIMESTAMP", std::to_string(abs64(next->version_time)), false}};
        std::string sql = sec_update_text(w.rel->nc_tabname, ts, w.rel->access_key, w.key,
                                          abs64(next->version_time));
        if (!run_statement(w, sql) || nc_shm_unmark_first(w.desc, next) != 1)
            return false;
    }
    if (!nc_shm_insert(w.stats, w.desc, w.key.c_str(), w.t, static_cast<int32_t>(n), names.data(),
                       ptrs.data(), widths.data(), types.data(), w.nc, 0))
        return false;
    if (flags.close_previous) {
        if ((next && !update_secondary_endstamp(w, next)) ||
            (cur && !update_secondary_endstamp(w, cur))) {
            LOG_MSG(LOG_ERROR, TAG_NC, "GEN_MSG_ERROR_RET", "update_secondary_endstamp");
            return false;
        }
    }
    return true;
}

/* The master slot of the secondary access key, in the master's reference group, or -1. */
int32_t master_key_slot(const sec_master &m, const char *access_key)
{
    // The search stops at the timestamp slot, so a column of the same name after it is not taken
    // as the key.
    for (int32_t j = 0; j < m.ts_idx && j < m.count; ++j)
        if (m.cols[j] && strcasecmp(m.cols[j]->name, access_key) == 0)
            return j;
    return -1;
}

/* Finds the table's statistics, descriptor and column layout: 1, or -1 (logged). */
int prepare(sec_work &w)
{
    w.stats = nc_find_stats(w.nc, w.rel->nc_tabname);
    if (!w.stats || w.stats->cols < 2) {
        LOG_MSG(LOG_ERROR, TAG_NC, "GEN_MSG_INVALID_FUNC_ARGS");
        return -1;
    }
    w.desc = htable_find_desc(w.rel->nc_tabname, w.nc);
    if (!w.desc) {
        LOG_MSG(LOG_ERROR, TAG_NC, "GEN_MSG_HASHTABLE_SEARCH_FAILED", log_quote(w.rel->nc_tabname),
                static_cast<int>(strlen(w.rel->nc_tabname)));
        return -1;
    }
    w.lay.cols.assign(static_cast<size_t>(w.stats->cols), nullptr);
    int32_t n = htable_col_list(w.desc, w.lay.cols.data(), w.stats->cols);
    if (n != w.stats->cols) {
        LOG_MSG(LOG_ERROR, TAG_NC, "GEN_MSG_HASHTABLE_SEARCH_FAILED", log_quote(w.rel->nc_tabname),
                static_cast<int>(strlen(w.rel->nc_tabname)));
        return -1;
    }
    if (!sec_layout_init(&w.lay, w.rel->access_key)) {
        LOG_MSG(LOG_ERROR, TAG_NC, "GEN_MSG_INVALID_FUNC_ARGS");
        return -1;
    }
    return 1;
}

// Leaves the values, pairing and update flags in slot which of w, where resolve_and_write picks
// them up for the write. stored is empty for a broken record, and check_sec_diff then has to
// report the failure.
bool compare(sec_work &w, const nc_record_entry *e, int which, sec_diff *d)
{
    std::vector<std::string> stored = stored_texts(w, e);
    return check_sec_diff(w.lay, *w.m, stored, keep_nc_history(), d, &w.values[which],
                          &w.pairing[which], &w.update[which]);
}

/* The master values of the flagged slots, the other slots as compared. */
std::vector<std::string> new_values(const sec_work &w, int which)
{
    // Starts from the stored values, so a flagged slot without a master partner is written back
    // with what it held.
    std::vector<std::string> vals = w.values[which];
    for (size_t i = 0; i < vals.size(); ++i)
        if (w.update[which][i] && w.pairing[which][i] >= 0)
            vals[i] = w.m->values[w.pairing[which][i]];
    return vals;
}

/* The decision and the writes of one secondary table, under the write lock. */
int resolve_and_write(sec_work &w)
{
    int K = keep_nc_history();
    nc_record_entry *next = nullptr;
    nc_record_entry *cur = htable_lookup(w.desc, w.key.c_str(), w.t, &next);
    nc_record_entry *prev = htable_lookup(w.desc, w.key.c_str(), w.t - 1, nullptr);
    /* A first version read from the database carries its start negated and
     * is found for every earlier time: a record before its real start is
     * older than every version, never a change of that version. */
    if (cur && cur->version_time < 0 && w.t < abs64(cur->version_time)) {
        next = cur;
        cur = nullptr;
    }
    if (prev && prev->version_time < 0 && w.t - 1 < abs64(prev->version_time))
        prev = nullptr;
    sec_case c;
    c.has_cur = cur != nullptr;
    c.has_next = next != nullptr;
    c.has_prev = prev != nullptr;
    c.cur_at_t = cur && abs64(cur->version_time) == w.t;

    sec_diff dcur, dnext;
    bool have_cur = false, have_next = false;
    if (cur) {
        if (!compare(w, cur, SEC_CUR, &dcur))
            return -1;
        have_cur = true;
    }
    if (sec_needs_next(c, have_cur ? &dcur : nullptr)) {
        if (!compare(w, next, SEC_NEXT, &dnext))
            return -1;
        have_next = true;
    }
    sec_plan p = sec_decide(c, have_cur ? &dcur : nullptr, have_next ? &dnext : nullptr, K);
    int which = p.target;
    switch (p.action) {
    case SEC_NOTHING:
        return NC_SEC_DONE;
    case SEC_DUPLICATE:
        LOG_MSG(LOG_ERROR, TAG_NC, "NC_MSG_DUPLICATE_NC_REC", log_quote(w.key.c_str()),
                log_quote(w.rel->nc_tabname));
        return NC_SEC_DUPLICATE;
    case SEC_INSERT: {
        if (!cur && !next) {
            size_t n = w.lay.cols.size();
            w.values[0].assign(n, std::string());
            w.pairing[0].assign(n, -1);
            for (size_t i = 0; i < n; ++i)
                w.pairing[0][i] = sec_pair(w.lay, static_cast<int32_t>(i), *w.m, true);
        }
        if (!insert_sec_rec(w, p.flags, cur, next, w.values[which], w.pairing[which])) {
            LOG_MSG(LOG_ERROR, TAG_NC, "GEN_MSG_ERROR_RET", "insert_sec_rec");
            return NC_SEC_INS_FAILED;
        }
        return NC_SEC_DONE;
    }
    case SEC_UPDATE:
    case SEC_BACKDATE_CLOSE: {
        const nc_record_entry *target = which == SEC_NEXT ? next : cur;
        if (!update_sec_rec(w, p.flags, w.update[which], new_values(w, which),
                            abs64(target->version_time))) {
            LOG_MSG(LOG_ERROR, TAG_NC, "GEN_MSG_ERROR_RET", "update_sec_rec");
            return NC_SEC_UPD_FAILED;
        }
        if (p.action == SEC_BACKDATE_CLOSE && !update_secondary_endstamp(w, cur)) {
            LOG_MSG(LOG_ERROR, TAG_NC, "GEN_MSG_ERROR_RET", "update_secondary_endstamp");
            return NC_SEC_FAILED;
        }
        return NC_SEC_DONE;
    }
    }
    return NC_SEC_FAILED;
}

/* Takes the write lock: re-taken from a held read lock, taken when none is held. */
bool take_write_lock(nc_context *nc, char *locked)
{
    // On failure the flag is cleared, so the caller does not try to release a lock it no longer
    // counts as held.
    int ok = *locked ? htmem_relock(nc->shm_name, 'W') : htmem_lock(nc->shm_name, 'W');
    if (!ok) {
        *locked = 0;
        return false;
    }
    *locked = 1;
    return true;
}

int process_sec_upd(const sec_master &m, int64_t t, nc_context *nc, const relation_rec *rel,
                    char *locked)
{
    int32_t kslot = master_key_slot(m, rel->access_key);
    // Without a key value the record refers to no row of this table, which is not an error. This
    // is tested before any locking, so the caller's lock state is unchanged.
    if (kslot < 0 || empty_or_null(m.values[kslot]))
        return NC_SEC_DONE;
    if (!take_write_lock(nc, locked))
        return NC_SEC_FAILED;
    sec_work w;
    w.m = &m;
    w.t = t;
    w.nc = nc;
    w.rel = rel;
    w.key = m.values[kslot];
    // The descriptor and the versions are looked up only after the write lock is taken, so the
    // decision rests on what other loaders have finished writing.
    int result = prepare(w) == 1 ? resolve_and_write(w) : NC_SEC_FAILED;
    if (!htmem_unlock(nc->shm_name))
        result = NC_SEC_FAILED;
    *locked = 0;
    return result;
}

} // namespace

int nc_upd_secondary_tables(const char *master, const nc_col_rec *const *cols,
                            const char *const *values, int ts_idx, int count, long record_time,
                            nc_context *nc, char *locked)
{
    if (!master || !cols || !values || !nc || !locked || ts_idx < 0 || ts_idx >= count) {
        LOG_MSG(LOG_ERROR, TAG_NC, "GEN_MSG_INVALID_FUNC_ARGS");
        return NC_SEC_FAILED;
    }
    if (!nc->cfg || !nc->cfg->relations)
        return NC_SEC_DONE;
    sec_master m{cols, values, count, ts_idx};
    const relation_list *rl = nc->cfg->relations;
    try {
        for (int32_t i = 0; i < rl->count; ++i) {
            const relation_rec *rel = &rl->rows[i];
            if (!rel->master_tabname || strcasecmp(rel->master_tabname, master) != 0)
                continue;
            int r = process_sec_upd(m, record_time, nc, rel, locked);
            if (r != NC_SEC_DONE) {
                LOG_MSG(LOG_ERROR, TAG_NC, "GEN_MSG_ERROR_RET", "process_sec_upd");
                return r;
            }
        }
    } catch (const std::bad_alloc &) {
        if (*locked && htmem_unlock(nc->shm_name))
            *locked = 0;
        LOG_MSG(LOG_ERROR, TAG_NC, "GEN_MSG_NO_MEMORY");
        return NC_SEC_FAILED;
    }
    return NC_SEC_DONE;
}
