/*
 * The resolution of one NC record: the stored version of its element valid
 * at the record's time is found in the shared cache and compared with the
 * record, and one of keep, update in place, backdate, new version or refusal
 * is decided and carried out (nc_write.cpp). Decisions are taken under the
 * read lock; every change takes the write lock and repeats the decisive
 * lookup, comparing what it finds with what it saw, so that a change another
 * loader made in between makes the resolution start again rather than write
 * a second version.
 */
#include "nc_resolve.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <strings.h>

#include "lc_context.h"
#include "lc_loadmap.h"
#include "ld_comm.h"
#include "log.h"
#include "nc_cache.h"
#include "nc_engine.h"
#include "nc_rehoming.h"
#include "nc_sql.h"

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
class lock_holder {
public:
    explicit lock_holder(nc_context *nc) : nc_(nc) {}
    ~lock_holder() { release(); }
    // The first call locks and later calls change the type of the lock already held. Another
    // loader may get in during such a change, so whatever was read before it has to be looked up
    // again before a write.
    bool take(char type)
    {
        if (!(held_ ? htmem_relock(nc_->shm_name, type) : htmem_lock(nc_->shm_name, type))) {
            // After a failed change the lock counts as lost, so release() does not try to unlock
            // it.
            held_ = false;
            return false;
        }
        held_ = true;
        return true;
    }
    void release()
    {
        if (held_ && htmem_unlock(nc_->shm_name) != 1)
            LOG_MSG(LOG_ERROR, MOD, "NC_MSG_SHM_CANNOT_UNLOCK");
        held_ = false;
    }

private:
    nc_context *nc_;
    bool held_ = false;
};

// DUPLICATE is a refusal: nothing is written. The other three lead to a stored or new NC_ID.
enum decision { KEEP, UPDATE, INSERT, DUPLICATE };

// Filled by decide() and carried out by attempt(). rehome_list holds column indexes and ends in
// -1. case_c_next_id stays 0 outside case C, and matched_start is the real, positive start of
// matched.
struct resolution {
    decision what = KEEP;
    nc_write_flags flags;
    const nc_record_entry *matched = nullptr;   /* the version kept or changed */
    const nc_record_entry *prev = nullptr;      /* the version closed after a backdate */
    nc_compare_result cmp;
    std::vector<int> update;
    std::vector<signed char> rehome_list;
    int32_t case_c_next_id = 0;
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

bool compare(const validate_ctx &v, nc_input_array &in, const nc_record_entry *version,
             std::vector<int> &update, std::vector<signed char> &list, nc_compare_result *out)
{
    // Prepares what compare_primary_nc_cols() expects: a cleared update mark per column and a list
    // that already holds its terminator.
    update.assign(in.count, 0);
    list.assign(1, -1);
    if (!compare_primary_nc_cols(v.nc, in, version, v.desc, v.table, update, v.stats, list, out)) {
        LOG_MSG(LOG_ERROR, "MAP", "NC_MSG_DATA_COMPARE_FAIL", log_quote(v.key_col), log_quote(v.table));
        return false;
    }
    return true;
}

/* The decision of cases A to D; false for a failed comparison or lookup. */
bool decide(const validate_ctx &v, nc_input_array &in, const char *key, const sighting &seen, resolution *r)
{
    const int keep = keep_nc_history();
    const nc_record_entry *cur = seen.cur, *next = seen.next;
    /* A first version read from the database carries its start negated and
     * is found for every earlier time: a record before its real start is
     * older than every version (case C), never a change of that version. */
    if (cur != nullptr && cur->version_time < 0 && v.t < abs64(cur->version_time)) {
        // With a stored time of -1000, a record at 900 makes this version the next one (case C),
        // while 1000 is case A and 1200 is case B.
        next = cur;
        cur = nullptr;
    }
    if (cur != nullptr && v.t == abs64(cur->version_time)) {   /* A */
        r->prev = htable_lookup(v.desc, key, v.t - 1, nullptr);
        r->matched = cur;
        if (!compare(v, in, cur, r->update, r->rehome_list, &r->cmp))
            return false;
        const nc_compare_result &c = r->cmp;
        if (keep)
            r->what = c.rehome_changed && c.rehome_applied ? DUPLICATE
                      : c.attr_changed || c.rehome_from_null || c.attr_from_null ? UPDATE
                                                                                 : KEEP;
        else
            r->what = c.rehome_changed && c.rehome_applied ? UPDATE : KEEP;
    } else if (cur != nullptr) {   /* B */
        r->prev = cur;
        r->matched = cur;
        if (!compare(v, in, cur, r->update, r->rehome_list, &r->cmp))
            return false;
        const nc_compare_result &c = r->cmp;
        if (next == nullptr) {
            // In the latest version there is no later state to fit, so the plain rule decides.
            r->what = rule_x(c, keep, &r->flags);
        } else if (c.rehome_changed || c.rehome_from_null) {
            // A late record that differs from its own version may be early news of the following
            // one. With versions at 1000 and 2000, a record at 1500 whose rehoming attributes
            // equal those of the second moves that start back to 1500 and ends the first there.
            // The comparison goes into a separate object, so that the first result is still there
            // when the next version does not fit.
            resolution with_next;
            if (!compare(v, in, next, with_next.update, with_next.rehome_list, &with_next.cmp))
                return false;
            if (!with_next.cmp.rehome_changed && !with_next.cmp.rehome_from_null) {
                /* The record belongs to the next version: its start moves back to t. */
                r->matched = next;
                // The marks and codes must come from the comparison with the version that will be
                // written, not from the one with cur.
                r->update = with_next.update;
                r->cmp = with_next.cmp;
                r->rehome_list = with_next.rehome_list;
                r->flags.backdate = 1;
                r->flags.close_previous = 1;
                r->what = UPDATE;
            } else {
                r->what = rule_x(c, keep, &r->flags);
            }
        } else {
            // The rehoming attributes agree with the version valid at t, so the following version
            // does not matter and only other attributes can need an update.
            r->what = c.attr_from_null || c.attr_changed ? UPDATE : KEEP;
        }
    } else if (next != nullptr) {   /* C */
        int32_t end = 0;
        // The identifier is kept for the end of attempt(), which may hand it out in place of the
        // one of a newly inserted version.
        if (!stored_int(v.desc, next, "NC_ID", &r->case_c_next_id) || !stored_int(v.desc, next, "ENDSTAMP", &end)) {
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_HASHTABLE_SEARCH_FAILED", log_quote(key),
                    static_cast<int>(std::strlen(key)));
            return false;
        }
        r->matched = next;
        if (!compare(v, in, next, r->update, r->rehome_list, &r->cmp))
            return false;
        r->flags.before_all = 1;
        // A different rehoming state with history on is judged by the rule and may become a
        // version of its own before the first. Otherwise the first version is stretched back to t,
        // which needs an update even when no column differs: with a start of 1000 and a record at
        // 900 the start becomes 900.
        if ((r->cmp.rehome_changed || r->cmp.rehome_from_null) && keep) {
            r->what = rule_x(r->cmp, keep, &r->flags);
        } else {
            r->flags.backdate = 1;
            r->what = UPDATE;
        }
    } else {   /* D */
        r->update.assign(in.count, 0);
        r->rehome_list.assign(1, -1);
        r->what = INSERT;
    }
    // prev is null in cases C and D, so the flag is 1 there, and in case B prev is the current
    // version, so it is 0.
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

// Meant for the loop in validate() alone; it is not handed to the loader.
enum { RETRY = 100 };

/* One attempt; RETRY when another loader changed the element in between. */
int attempt(const validate_ctx &v, nc_input_array &in, int ts_idx, int key_idx, lock_holder &lock,
            char *rehomed, int *nc_id, int depth)
{
    (void)ts_idx;
    // fill_input() has made sure that the key is present and not empty.
    const char *key = in.values[key_idx];
    const ld_comm *ctx = v.h != nullptr ? v.h->ctx : nullptr;
    const map_state *run = v.h != nullptr ? v.h->run : nullptr;
    // Without a day start or a context the missing part counts as 0. If both are missing the
    // window ends at 0, and since no start lies below 0 the identifier rule at the end is off.
    const int64_t window_end = (run && run->day_start_text ? std::atoll(run->day_start_text) : 0) +
                               (ctx ? ctx->reparent_time : 0);
    const bool mirror = ctx != nullptr && ctx->hierarchy_mode == 2;

    const sighting seen = look(v.desc, key, v.t);
    /* Reused from record to record: the kept path allocates nothing once warm. */
    static resolution scratch;
    // Being static, this serves one resolution at a time. update and rehome_list need no reset
    // here, as decide() fills them in every case.
    resolution &r = scratch;
    r.what = KEEP;
    r.flags = nc_write_flags();
    r.matched = r.prev = nullptr;
    r.case_c_next_id = 0;
    r.matched_start = 0;
    /* A first version is compared with nothing: no change of the last record may remain. */
    r.cmp.rehome_changed = r.cmp.rehome_from_null = r.cmp.attr_changed = false;
    r.cmp.attr_from_null = r.cmp.rehome_applied = false;
    r.cmp.codes.assign(in.count, NC_UNCHANGED);
    r.cmp.has_old.assign(in.count, 0);
    // resize() keeps the strings of the last record, so old_values[i] may be read only where
    // has_old[i] is set.
    r.cmp.old_values.resize(in.count);
    if (!decide(v, in, key, seen, &r))
        return NC_INVALID;

    if (r.what == DUPLICATE) {
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_DUPLICATE_NC_REC", log_quote(key), log_quote(v.table));
        return NC_DUPLICATE;
    }
    // KEEP is reached only with a matched version. The rehoming changes logged here are ignored
    // ones, because an applied change leads to another decision.
    if (r.what == KEEP) {
        int32_t id = 0;
        if (!stored_int(v.desc, r.matched, "NC_ID", &id)) {
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_HASHTABLE_SEARCH_FAILED", log_quote(key),
                    static_cast<int>(std::strlen(key)));
            return NC_INVALID;
        }
        *nc_id = id;
        if (r.cmp.rehome_changed)
            log_rehoming_events(v.nc, &r.cmp, v.table, in, key_idx, static_cast<long>(v.t));
        return NC_RESOLVED;
    }
    carry_rehoming_values(v, in, r.matched);

    bool inserted = false;
    if (r.what == INSERT) {
        // Time 0 lies before every accepted record, so this lookup asks whether the element has a
        // first version at all. If it has none there is no earlier state to flap from, and the
        // flapping check below is skipped.
        const bool no_versions = htable_lookup(v.desc, key, 0, nullptr) == nullptr;
        if (no_versions)
            LOG_MSG(LOG_DEBUG, MOD, "NC_MSG_FLAP_DEBUG", "(get_ncid)First NC record to be inserted for this access key.");
        if (!lock.take('W'))
            return NC_INVALID;
        // Between the read lock and the write lock another loader may have added the same version.
        // Anything but the same sighting discards the decision. Depths 0, 1 and 2 try again and
        // depth 3 gives up, so there are at most four attempts.
        if (!same(seen, look(v.desc, key, v.t))) {
            if (depth >= 3)
                return no_versions ? NC_INVALID : NC_INSERT_FAILED;
            LOG_MSG(LOG_INFO, MOD, "NC_INSERT_FAIL_TRY_AGAIN", log_quote(key));
            return RETRY;
        }
        if (!no_versions) {
            // Starts as held, so the insert goes ahead only if the check sets the state to active.
            int32_t state = NC_FLAP_HOLD;
            if (nc_flap_state_at(v.nc, key, static_cast<int32_t>(v.t), v.desc, v.table, in.cols.data(),
                                 r.rehome_list.data(), &state) != 1) {
                LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_ERROR_RET", "nc_flap_update");
                return NC_INVALID;
            }
            if (state != NC_FLAP_ACTIVE) {
                log_flapping(v, in, key, r);
                LOG_MSG(LOG_ERROR, MOD, "NC_MSG_FLAPPING_DATA", log_quote(key));
                return NC_FLAPPING;
            }
            LOG_MSG(LOG_DEBUG, MOD, "NC_MSG_FLAP_DEBUG", "(get_ncid)Flapping state is ACTIVE. Insert of NC rec allowed.");
            *rehomed = 1;
        }
        // Passes the neighbours of the new version, the one before and the one after. For a record
        // before all versions the later neighbour is matched and not seen.next: a first version
        // with a negated start was found as seen.cur, and seen.next would be the one behind it.
        nc_record_entry *entry = nc_insert(v.table, v.key_col, in, v.nc, r.flags,
                                           r.flags.before_all ? nullptr : r.matched,
                                           r.flags.before_all ? r.matched : seen.next, &r.cmp);
        if (entry == nullptr) {
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_ERROR_RET", "nc_insert");
            return NC_INSERT_FAILED;
        }
        // The identifier is read back from the new cache entry, not taken from the record.
        int32_t id = 0;
        if (!stored_int(v.desc, entry, "NC_ID", &id))
            return NC_INVALID;
        *nc_id = id;
        inserted = true;
        // The write is complete, so the lock goes down to read for what follows.
        lock.take('R');
        if (mirror)
            nc_update_entity_table(v.h, v.table, v.key_col, in, v.nc);
    } else {   /* UPDATE */
        int32_t id = 0;
        // Read while the read lock still protects the entry; the sighting check below then
        // confirms that it is the same version.
        if (!stored_int(v.desc, r.matched, "NC_ID", &id))
            return NC_INVALID;
        *nc_id = id;
        if (!lock.take('W'))
            return NC_INVALID;
        nc_record_entry *e = nullptr;
        // e stays null both when the sighting changed and when nc_update() fails, and both cases
        // start a new attempt until depth 3.
        if (same(seen, look(v.desc, key, v.t)))
            e = nc_update(v.table, v.key_col, in, v.nc, r.flags.backdate, r.flags.first_version,
                          r.matched_start, id, r.update, &r.cmp);
        if (e == nullptr) {
            if (depth >= 3)
                return NC_INVALID;
            LOG_MSG(LOG_INFO, MOD, "NC_UPDATE_FAIL_TRY_AGAIN", log_quote(key));
            return RETRY;
        }
        // On this path the flag is set only when case B moved the next version back. The earlier
        // version must then end at the new start, and this is done under the same write lock so
        // that no reader sees the two overlap.
        if (r.flags.close_previous && r.prev != nullptr &&
            update_primary_endstamp(v.table, v.key_col, in, v.nc, r.flags, r.prev, v.desc, &r.cmp) != 1) {
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_ERROR_RET", "update_primary_endstamp");
            return NC_INVALID;
        }
        lock.release();
        if (mirror && r.flags.attr_update)
            nc_update_entity_table(v.h, v.table, v.key_col, in, v.nc);
    }
    const int sec = nc_upd_secondary_tables(v.nc, v.table);
    if (sec != NC_RESOLVED) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_ERROR_RET", "nc_upd_secondary_tables");
        return sec;
    }
    // For an element's first version the comparison was cleared at the start, so this logs
    // nothing.
    log_rehoming_events(v.nc, &r.cmp, v.table, in, key_idx, static_cast<long>(v.t));
    // Applies to a version inserted before all others. With a window end of 5000, a first version
    // starting at 4000 with NC_ID 17 and a new row 42, the caller gets 17 and is told that nothing
    // was rehomed; from a start of 5000 on it gets 42.
    if (inserted && r.matched_start < window_end && r.case_c_next_id > 0) {
        /* Within the reparent window the element keeps the identifier it had. */
        *nc_id = r.case_c_next_id;
        *rehomed = 0;
    }
    return NC_RESOLVED;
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
    // Room for an identifier of 128 characters and its terminator.
    char key_col[129] = {0};
    const int kind = lc_get_nctab_info(table, nc->cfg, key_col);
    if (kind != 1 && kind != 2) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return NC_INVALID;
    }
    // From here on each return, and an exception too, gives the lock back through the destructor.
    // The descriptor and the statistics are looked up only after the lock is held.
    lock_holder lock(nc);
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
    // A static buffer, so calls must not overlap. Its pointers are valid only during the call and
    // are filled anew for each record.
    static nc_input_array base;   /* reused from record to record */
    base.owned.clear();
    int ts_idx = -1, key_idx = -1;
    if (!fill_input(v, names, values, count, &base, &ts_idx, &key_idx)) {
        LOG_MSG(LOG_ERROR, MOD, "NC_FUNC_FILL_INPUT_ERROR");
        return NC_INVALID;
    }
    static std::vector<const char *> handed_over;
    // Copies the pointers, not the texts, as they were before carry_rehoming_values() replaces any
    // of them.
    handed_over = base.values;
    for (int depth = 0;; depth++) {
        /* Each attempt starts from the record as handed over (the values are
         * borrowed for the call; what an attempt changes lives in owned). */
        if (depth > 0) {
            // The pointers are restored first, so none of them refers to the strings that are then
            // dropped.
            base.values = handed_over;
            base.owned.clear();
        }
        const int r = attempt(v, base, ts_idx, key_idx, lock, rehomed, nc_id, depth);
        if (r != RETRY)
            return r;
        // A retry comes back holding the write lock; it is changed to read before the next attempt
        // looks the element up again.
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
