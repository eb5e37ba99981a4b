/*
 * The resolution of one NC record: the stored version of its element valid
 * at the record's time is found in the shared cache and compared with the
 * record, and one of keep, update in place, backdate, new version or refusal
 * is decided and carried out (nc_write.cpp). Decisions are taken under the
 * read lock; every change takes the write lock and repeats the decisive
 * lookup, comparing what it finds with what it saw, so that a change another
 * loader made in between makes the resolution start again rather than write
 * a second version.
 *
 * The decisions, by what the lookup at the record's time t finds:
 *
 *   what the lookup finds           what is done
 *   ------------------------------  ---------------------------------------------
 *   same start: a version that      kept; an ordinary change (or a value where
 *   starts at t                     the version had none) updates it in place; an
 *                                   allowed rehoming change is a duplicate of
 *                                   that start and refused (history off: the
 *                                   rehoming change updates in place, an
 *                                   ordinary one is dropped)
 *   within: a version that          rule X; when a later version exists and
 *   started before t                already holds the record's rehoming values,
 *                                   that version's start moves back to t and the
 *                                   one before is closed (backdate); without a
 *                                   rehoming change, an ordinary change updates
 *                                   in place and nothing changed keeps it
 *   before all: only versions       the first version's start moves back to t;
 *   that start after t              a rehoming change (history kept) goes
 *                                   through rule X, which puts a new first
 *                                   version before it
 *   first sighting: no version      the element's first version is inserted
 *
 *   rule X: an allowed rehoming change makes a new version and closes the
 *   one before it (history off: updates in place); an ignored one keeps the
 *   version unless an ordinary change updates it; an ordinary change, or a
 *   value where the version had none, updates in place; nothing changed
 *   keeps the version.
 *
 * A new version written before all others within the reparent window of the
 * record's day keeps the NC_ID of the version it goes before.
 */
#include "nc_resolve.h"
#include "nc_secondary.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <strings.h>

#include "lc_context.h"
#include "lc_loadmap.h"
#include "log.h"
#include "nc_cache.h"
#include "nc_engine.h"
#include "nc_rehoming.h"
#include "nc_sql.h"
#include "log_tags.h"

namespace {

const char *const MOD = "NC";

// Gives the real start of a version whose time is stored negated.
int64_t abs64(int64_t v) { return v < 0 ? -v : v; }

/* What a lookup saw: the entries and their times, to be compared after a lock change. */
struct sighting {
    const nc_record_entry *cur = nullptr, *next = nullptr;
    int64_t cur_time = 0, next_time = 0;
};

// The pointers lead into the shared cache, so the caller must hold the lock. The times are copied
// out, because an entry can be changed in place.
sighting look(nc_table_desc *desc, const char *key, int64_t t)
{
    sighting s;
    nc_record_entry *next = nullptr;
    nc_record_entry *cur = htable_lookup(desc, key, t, &next);
    s.cur = cur;
    s.next = next;
    s.cur_time = cur ? cur->version_time : 0;
    s.next_time = next ? next->version_time : 0;
    return s;
}

// Times are compared as well as addresses: an entry whose start was moved from 2000 to 1500 may
// still stand at the same address. Two sightings that found nothing are also the same, which lets
// a first version be inserted.
bool same(const sighting &a, const sighting &b)
{
    return a.cur == b.cur && a.next == b.next && a.cur_time == b.cur_time && a.next_time == b.next_time;
}

// False covers a missing record, a missing column and a slot that yields no integer, so a null
// NC_ID is a failure and not 0.
bool stored_int(nc_table_desc *desc, const nc_record_entry *version, const char *col, int32_t *out)
{
    nc_record *rec = htable_record(desc, version);
    const nc_col_rec *c = htable_find_col(desc, col);
    return rec != nullptr && c != nullptr && nc_slot_int(rec + c->offset, c->width, out) == 1;
}

/* The lock state of one resolution: released on every way out. */
using lock_holder = zef_shm_lock_guard;

// DUPLICATE is a refusal: nothing is written. The other three lead to a stored or new NC_ID.
enum decision { KEEP, UPDATE, INSERT, DUPLICATE };

/* What the lookup at the record's time found (the rows of the table above). */
enum sighting_kind { SAME_START, WITHIN, BEFORE_ALL, FIRST_SIGHTING };

struct resolution {
    decision what = KEEP;
    nc_write_flags flags;
    const nc_record_entry *matched = nullptr;   /* the version kept or changed */
    const nc_record_entry *prev = nullptr;      /* the version closed after a backdate */
    nc_compare_result cmp;
    std::vector<int> update;
    std::vector<signed char> rehome_list;
    int32_t before_all_next_id = 0;             /* NC_ID of the first version a record goes before */
    int64_t matched_start = 0;
};

/* Rule X over a comparison with the version valid at t. */
decision rule_x(const nc_compare_result &c, int keep, nc_write_flags *flags)
{
    if (!c.rehome_changed)
        return c.rehome_from_null || c.attr_from_null || c.attr_changed ? UPDATE : KEEP;
    if (keep && c.rehome_applied) {
        flags->close_previous = 1;
        return INSERT;
    }
    if (c.rehome_from_null || c.attr_from_null || !keep || c.attr_changed)
        return UPDATE;
    return KEEP;
}

// Borrowed pointers for one call of validate(); key_col points at a buffer on its stack, so this
// must not outlive the call. t is the record's time.
struct validate_ctx {
    map_handle *h;
    nc_context *nc;
    const char *table;
    const char *key_col;
    nc_table_desc *desc;
    nctab_stats *stats;
    int64_t t;
};

/* The record in hand through the attempts of one resolution. */
struct record_in_hand {
    nc_input_array &in;
    int ts_idx, key_idx;
    lock_holder &lock;
    char *rehomed;
    int *nc_id;
    const char *key() const { return in.values[key_idx]; }
};

/* How one attempt ended: with the resolution's result, or to start again
 * because another loader changed the element in between. */
struct attempt_end {
    bool again;
    int result;
};

attempt_end finished(int result) { return {false, result}; }
attempt_end start_again() { return {true, 0}; }

bool compare(const validate_ctx &v, nc_input_array &in, const nc_record_entry *version,
             std::vector<int> &update, std::vector<signed char> &list, nc_compare_result *out)
{
    update.assign(in.count, 0);
    list.assign(1, -1);
    if (!compare_primary_nc_cols(v.nc, in, version, v.desc, v.table, update, v.stats, list, out)) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "NC_MSG_DATA_COMPARE_FAIL", log_quote(v.key_col), log_quote(v.table));
        return false;
    }
    return true;
}

bool decide_same_start(const validate_ctx &v, nc_input_array &in, const char *key,
                       const nc_record_entry *cur, int keep, resolution *r)
{
    r->prev = htable_lookup(v.desc, key, v.t - 1, nullptr);
    r->matched = cur;
    if (!compare(v, in, cur, r->update, r->rehome_list, &r->cmp))
        return false;
    const nc_compare_result &c = r->cmp;
    if (keep)
        r->what = c.rehome_changed && c.rehome_applied                      ? DUPLICATE
                  : c.attr_changed || c.rehome_from_null || c.attr_from_null ? UPDATE
                                                                             : KEEP;
    else
        r->what = c.rehome_changed && c.rehome_applied ? UPDATE : KEEP;
    return true;
}

bool decide_within(const validate_ctx &v, nc_input_array &in, const nc_record_entry *cur,
                   const nc_record_entry *next, int keep, resolution *r)
{
    r->prev = cur;
    r->matched = cur;
    if (!compare(v, in, cur, r->update, r->rehome_list, &r->cmp))
        return false;
    const nc_compare_result &c = r->cmp;
    if (next == nullptr) {
        r->what = rule_x(c, keep, &r->flags);
        return true;
    }
    if (!c.rehome_changed && !c.rehome_from_null) {
        r->what = c.attr_from_null || c.attr_changed ? UPDATE : KEEP;
        return true;
    }
    resolution with_next;
    if (!compare(v, in, next, with_next.update, with_next.rehome_list, &with_next.cmp))
        return false;
    if (with_next.cmp.rehome_changed || with_next.cmp.rehome_from_null) {
        r->what = rule_x(c, keep, &r->flags);
        return true;
    }
    /* The record belongs to the next version: its start moves back to t. */
    r->matched = next;
    r->update = with_next.update;
    r->cmp = with_next.cmp;
    r->rehome_list = with_next.rehome_list;
    r->flags.backdate = 1;
    r->flags.close_previous = 1;
    r->what = UPDATE;
    return true;
}

bool decide_before_all(const validate_ctx &v, nc_input_array &in, const char *key,
                       const nc_record_entry *next, int keep, resolution *r)
{
    int32_t end = 0;
    if (!stored_int(v.desc, next, "NC_ID", &r->before_all_next_id) ||
        !stored_int(v.desc, next, "ENDSTAMP", &end)) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_HASHTABLE_SEARCH_FAILED", log_quote(key),
                static_cast<int>(std::strlen(key)));
        return false;
    }
    r->matched = next;
    if (!compare(v, in, next, r->update, r->rehome_list, &r->cmp))
        return false;
    r->flags.before_all = 1;
    if ((r->cmp.rehome_changed || r->cmp.rehome_from_null) && keep) {
        r->what = rule_x(r->cmp, keep, &r->flags);
    } else {
        r->flags.backdate = 1;
        r->what = UPDATE;
    }
    return true;
}

void decide_first_sighting(const nc_input_array &in, resolution *r)
{
    r->update.assign(in.count, 0);
    r->rehome_list.assign(1, -1);
    r->what = INSERT;
}

/* The decision over what the lookup saw; false for a failed comparison or lookup. */
bool decide(const validate_ctx &v, nc_input_array &in, const char *key, const sighting &seen, resolution *r)
{
    const int keep = keep_nc_history();
    const nc_record_entry *cur = seen.cur, *next = seen.next;
    /* A first version read from the database carries its start negated and
     * is found for every earlier time: a record before its real start is
     * older than every version (before all), never a change of that version. */
    if (cur != nullptr && cur->version_time < 0 && v.t < abs64(cur->version_time)) {
        next = cur;
        cur = nullptr;
    }
    const sighting_kind kind = cur != nullptr && v.t == abs64(cur->version_time) ? SAME_START
                               : cur != nullptr                                 ? WITHIN
                               : next != nullptr                                ? BEFORE_ALL
                                                                                : FIRST_SIGHTING;
    bool ok = true;
    switch (kind) {
    case SAME_START:
        ok = decide_same_start(v, in, key, cur, keep, r);
        break;
    case WITHIN:
        ok = decide_within(v, in, cur, next, keep, r);
        break;
    case BEFORE_ALL:
        ok = decide_before_all(v, in, key, next, keep, r);
        break;
    case FIRST_SIGHTING:
        decide_first_sighting(in, r);
        break;
    }
    if (!ok)
        return false;
    r->flags.first_version = r->prev == nullptr ? 1 : 0;
    if (r->matched != nullptr)
        r->matched_start = abs64(r->matched->version_time);
    return true;
}

/* Before a write: a rehoming attribute the record leaves empty keeps the matched version's value. */
void carry_rehoming_values(const validate_ctx &v, nc_input_array &in, const nc_record_entry *matched)
{
    nc_record *rec = matched ? htable_record(v.desc, matched) : nullptr;
    if (rec == nullptr)
        return;
    for (int i = 0; i < in.count; i++) {
        const char *value = in.values[i];
        if ((value != nullptr && value[0] != '\0') || !is_rehoming_attr(v.nc, v.table, in.cols[i]->name))
            continue;
        char stored[512];
        nc_slot_text(in.cols[i], rec + in.cols[i]->offset, stored, sizeof stored);
        if (std::strcmp(stored, "NULL") == 0)
            continue;
        // The string lives in owned, and adding at the front does not move the earlier ones, so
        // pointers already placed in values stay valid.
        in.owned.emplace_front(stored);
        in.values[i] = in.owned.front().c_str();
    }
}

// Reports each rehoming change of the refused record with its old and new value; the list ends at
// the first negative index.
void log_flapping(const validate_ctx &v, const nc_input_array &in, const char *key, const resolution &r)
{
    for (signed char i : r.rehome_list) {
        if (i < 0)
            break;
        rehoming_log(v.nc, REHOMING_FLAPPING, static_cast<long>(v.t), v.table, key, in.cols[i]->name,
                     r.cmp.has_old[i] ? r.cmp.old_values[i].c_str() : "", in.values[i]);
    }
}

/* KEEP: the version stays as it is; its NC_ID is the record's. */
int keep_version(const validate_ctx &v, record_in_hand &rec, const resolution &r)
{
    int32_t id = 0;
    if (!stored_int(v.desc, r.matched, "NC_ID", &id)) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_HASHTABLE_SEARCH_FAILED", log_quote(rec.key()),
                static_cast<int>(std::strlen(rec.key())));
        return NC_INVALID;
    }
    *rec.nc_id = id;
    if (r.cmp.rehome_changed)
        log_rehoming_events(v.nc, &r.cmp, v.table, rec.in, rec.key_idx, static_cast<long>(v.t));
    return NC_RESOLVED;
}

/* INSERT: a new version under the write lock, after the decisive lookup is seen again unchanged. */
attempt_end insert_version(const validate_ctx &v, record_in_hand &rec, const sighting &seen, resolution &r,
                           int depth)
{
    const char *key = rec.key();
    const bool no_versions = htable_lookup(v.desc, key, 0, nullptr) == nullptr;
    if (no_versions)
        LOG_MSG(LOG_DEBUG, MOD, "NC_MSG_FLAP_DEBUG", "(get_ncid)First NC record to be inserted for this access key.");
    if (!rec.lock.take('W'))
        return finished(NC_INVALID);
    if (!same(seen, look(v.desc, key, v.t))) {
        if (depth >= 3)
            return finished(no_versions ? NC_INVALID : NC_INSERT_FAILED);
        LOG_MSG(LOG_INFO, MOD, "NC_INSERT_FAIL_TRY_AGAIN", log_quote(key));
        return start_again();
    }
    if (!no_versions) {
        int32_t state = NC_FLAP_HOLD;
        if (nc_flap_state_at(v.nc, key, static_cast<int32_t>(v.t), v.desc, v.table, rec.in.cols.data(),
                             r.rehome_list.data(), &state) != 1) {
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_ERROR_RET", "nc_flap_update");
            return finished(NC_INVALID);
        }
        if (state != NC_FLAP_ACTIVE) {
            log_flapping(v, rec.in, key, r);
            LOG_MSG(LOG_ERROR, MOD, "NC_MSG_FLAPPING_DATA", log_quote(key));
            return finished(NC_FLAPPING);
        }
        LOG_MSG(LOG_DEBUG, MOD, "NC_MSG_FLAP_DEBUG", "(get_ncid)Flapping state is ACTIVE. Insert of NC rec allowed.");
        *rec.rehomed = 1;
    }
    nc_record_entry *entry = nc_insert(v.table, v.key_col, rec.in, v.nc, r.flags,
                                       r.flags.before_all ? nullptr : r.matched,
                                       r.flags.before_all ? r.matched : seen.next, &r.cmp);
    if (entry == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_ERROR_RET", "nc_insert");
        return finished(NC_INSERT_FAILED);
    }
    int32_t id = 0;
    if (!stored_int(v.desc, entry, "NC_ID", &id))
        return finished(NC_INVALID);
    *rec.nc_id = id;
    rec.lock.take('R');
    if (v.nc->hierarchy_mode == 2)
        nc_update_entity_table(v.h, v.table, v.key_col, rec.in, v.nc);
    return finished(NC_RESOLVED);
}

/* UPDATE: the matched version changed in place under the write lock, after the same re-check. */
attempt_end update_version(const validate_ctx &v, record_in_hand &rec, const sighting &seen, resolution &r,
                           int depth)
{
    int32_t id = 0;
    if (!stored_int(v.desc, r.matched, "NC_ID", &id))
        return finished(NC_INVALID);
    *rec.nc_id = id;
    if (!rec.lock.take('W'))
        return finished(NC_INVALID);
    nc_record_entry *e = nullptr;
    if (same(seen, look(v.desc, rec.key(), v.t)))
        e = nc_update(v.table, v.key_col, rec.in, v.nc, r.flags.backdate, r.flags.first_version,
                      r.matched_start, id, r.update, &r.cmp);
    if (e == nullptr) {
        if (depth >= 3)
            return finished(NC_INVALID);
        LOG_MSG(LOG_INFO, MOD, "NC_UPDATE_FAIL_TRY_AGAIN", log_quote(rec.key()));
        return start_again();
    }
    if (r.flags.close_previous && r.prev != nullptr &&
        update_primary_endstamp(v.table, v.key_col, rec.in, v.nc, r.flags, r.prev, v.desc, &r.cmp) != 1) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_ERROR_RET", "update_primary_endstamp");
        return finished(NC_INVALID);
    }
    rec.lock.release();
    if (v.nc->hierarchy_mode == 2 && r.flags.attr_update)
        nc_update_entity_table(v.h, v.table, v.key_col, rec.in, v.nc);
    return finished(NC_RESOLVED);
}

/* After a write: the secondary tables, the rehoming events, and the reparent window's NC_ID. */
int after_write(const validate_ctx &v, record_in_hand &rec, const resolution &r, bool inserted)
{
    /* The secondary pass takes the write lock itself for each secondary table. */
    rec.lock.release();
    char locked = 0;
    const int sec = nc_upd_secondary_tables(v.table, rec.in.cols.data(), rec.in.values.data(), rec.ts_idx,
                                            rec.in.count, static_cast<long>(v.t), v.nc, &locked);
    if (sec != NC_RESOLVED) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_ERROR_RET", "nc_upd_secondary_tables");
        return sec;
    }
    log_rehoming_events(v.nc, &r.cmp, v.table, rec.in, rec.key_idx, static_cast<long>(v.t));
    const int64_t window_end = v.nc->day_start + v.nc->reparent_time;
    if (inserted && r.matched_start < window_end && r.before_all_next_id > 0) {
        /* Within the reparent window the element keeps the identifier it had. */
        *rec.nc_id = r.before_all_next_id;
        *rec.rehomed = 0;
    }
    return NC_RESOLVED;
}

/* One attempt: look, decide, and carry the decision out. */
attempt_end attempt(const validate_ctx &v, record_in_hand &rec, int depth)
{
    const sighting seen = look(v.desc, rec.key(), v.t);
    /* Reused from record to record: the kept path allocates nothing once warm. */
    static resolution scratch;
    resolution &r = scratch;
    r.what = KEEP;
    r.flags = nc_write_flags();
    r.matched = r.prev = nullptr;
    r.before_all_next_id = 0;
    r.matched_start = 0;
    /* A first version is compared with nothing: no change of the last record may remain. */
    r.cmp.rehome_changed = r.cmp.rehome_from_null = r.cmp.attr_changed = false;
    r.cmp.attr_from_null = r.cmp.rehome_applied = false;
    r.cmp.codes.assign(rec.in.count, NC_UNCHANGED);
    r.cmp.has_old.assign(rec.in.count, 0);
    r.cmp.old_values.resize(rec.in.count);
    if (!decide(v, rec.in, rec.key(), seen, &r))
        return finished(NC_INVALID);

    switch (r.what) {
    case DUPLICATE:
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_DUPLICATE_NC_REC", log_quote(rec.key()), log_quote(v.table));
        return finished(NC_DUPLICATE);
    case KEEP:
        return finished(keep_version(v, rec, r));
    case INSERT:
    case UPDATE:
        break;
    }
    carry_rehoming_values(v, rec.in, r.matched);
    const attempt_end written = r.what == INSERT ? insert_version(v, rec, seen, r, depth)
                                                 : update_version(v, rec, seen, r, depth);
    if (written.again || written.result != NC_RESOLVED)
        return written;
    return finished(after_write(v, rec, r, r.what == INSERT));
}

/* Fills the record into the table's column order; false (logged) for a bad record. */
bool fill_input(const validate_ctx &v, char **names, char **values, int count, nc_input_array *in,
                int *ts_idx, int *key_idx)
{
    const int32_t n = v.stats->cols;
    std::vector<const nc_col_rec *> &cols = in->cols;
    cols.assign(n > 0 ? n : 0, nullptr);
    // The column count in the statistics and the cached column list must agree; otherwise offsets
    // and values would not belong together.
    if (n < 1 || htable_col_list(v.desc, cols.data(), n) != n) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_HASHTABLE_SEARCH_FAILED", log_quote(v.table),
                static_cast<int>(std::strlen(v.table)));
        return false;
    }
    in->count = n;
    in->values.assign(n, nullptr);
    in->offsets.assign(n, 0);
    in->widths.assign(n, 0);
    *ts_idx = *key_idx = -1;
    for (int32_t i = 0; i < n; i++) {
        in->offsets[i] = cols[i]->offset;
        in->widths[i] = cols[i]->width;
        char ok = 0;
        in->values[i] = nc_get_field_value(cols[i]->name, names, values, count, &ok);
        if (!ok) {
            LOG_MSG(LOG_ERROR, MOD, "NC_MSG_NAME_VALUES", log_quote(cols[i]->name));
            return false;
        }
        // The two indexes are set only for columns with content, so an empty key or timestamp is
        // reported below as missing.
        if (in->values[i] == nullptr || in->values[i][0] == '\0')
            continue;
        if (nc_name_is(cols[i]->name, "timestamp"))
            *ts_idx = i;
        else if (nc_name_is(cols[i]->name, v.key_col))
            *key_idx = i;
    }
    if (*key_idx < 0) {
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_NO_KEY_COL_1", log_quote(v.key_col), log_quote(v.table));
        return false;
    }
    if (*ts_idx < 0) {
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_TIMESTAMP_MISSING");
        return false;
    }
    int32_t ts = 0;
    // The time in the record must be the one passed in, because the lookups use v.t and the
    // statements use the text. Times below 1 are refused, as a negative time marks a first version
    // read from the database.
    if (!nc_int32_text(in->values[*ts_idx], &ts) || ts != v.t || ts < 1) {
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_TS_CONVERT_FAIL_1", log_quote(in->values[*ts_idx]));
        return false;
    }
    /* Record input in a time column only ever enters a statement as a parsed number. */
    for (int32_t i = 0; i < n; i++) {
        int32_t x = 0;
        if (nc_is_time_column(cols[i]->name) && in->values[i] != nullptr && in->values[i][0] != '\0' &&
            !nc_int32_text(in->values[i], &x)) {
            LOG_MSG(LOG_ERROR, MOD, "NC_MSG_TS_CONVERT_FAIL_1", log_quote(in->values[i]));
            return false;
        }
    }
    if (std::strlen(in->values[*key_idx]) > NC_MAX_KEY_LEN) {
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_KEY_TOO_LONG", log_quote(v.table), log_quote(in->values[*key_idx]));
        return false;
    }
    return true;
}

int validate(map_handle *h, const char *table, char **names, char **values, int count, long record_time,
             nc_context *nc, char *rehomed, int *nc_id)
{
    if (table == nullptr || names == nullptr || values == nullptr || count < 1 || nc == nullptr ||
        nc_id == nullptr || rehomed == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return NC_INVALID;
    }
    if (nc->meta == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_SHM_NOT_ATTACHED");
        return NC_INVALID;
    }
    char key_col[129] = {0};
    const int kind = lc_get_nctab_info(table, nc->cfg, key_col);
    if (kind != 1 && kind != 2) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return NC_INVALID;
    }
    lock_holder lock(nc->shm_name, htmem_lock_calls);
    if (!lock.take('R'))
        return NC_INVALID;
    validate_ctx v{h, nc, table, key_col, nullptr, nc_find_stats(nc, table), record_time};
    if (v.stats == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return NC_INVALID;
    }
    v.desc = htable_find_desc(table, nc);
    if (v.desc == nullptr)
        return NC_INVALID;
    static nc_input_array base;   /* reused from record to record */
    base.owned.clear();
    int ts_idx = -1, key_idx = -1;
    if (!fill_input(v, names, values, count, &base, &ts_idx, &key_idx)) {
        LOG_MSG(LOG_ERROR, MOD, "NC_FUNC_FILL_INPUT_ERROR");
        return NC_INVALID;
    }
    static std::vector<const char *> handed_over;
    handed_over = base.values;
    record_in_hand rec{base, ts_idx, key_idx, lock, rehomed, nc_id};
    for (int depth = 0;; depth++) {
        /* Each attempt starts from the record as handed over (the values are
         * borrowed for the call; what an attempt changes lives in owned). */
        if (depth > 0) {
            base.values = handed_over;
            base.owned.clear();
        }
        const attempt_end end = attempt(v, rec, depth);
        if (!end.again)
            return end.result;
        if (!lock.take('R'))
            return NC_INVALID;
    }
}

} // namespace

int nc_validate(map_handle *h, const char *table, char **names, char **values, int count,
                long record_time, nc_context *nc, char *rehomed, int *nc_id)
{
    // Running out of memory ends the one record and not the process. The lock has already been
    // released by the unwinding when the handler runs.
    try {
        return validate(h, table, names, values, count, record_time, nc, rehomed, nc_id);
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
        return NC_INVALID;
    }
}
