/*
 * Flapping control: one record per element that had a rehoming insert, in
 * the shared segment, which refuses (HOLD) the rehoming changes of an element
 * that keeps changing within its stability time and lets them through
 * (ACTIVE) once the stability time has passed. The record is replayed from
 * the element's versions when a change arrives out of sequence, so that
 * every loader reaches the same state for the same history.
 *
 * Callers hold the segment's write lock.
 */
#include "nc_rehoming.h"

#include "log.h"
#include "nc_cache.h"
#include "zef_ht.h"

#include <cstring>

// Steps a per-element record between ACTIVE and HOLD from the times of the element's changes and
// reports the state that applies to one change. A change normally enters through nc_flap_state_at,
// which steps the stored record directly when the change is not older than the record's last state
// change. Otherwise nc_flap_init rebuilds the record from the version index up to that time, one
// step is taken for the change itself, and nc_flap_finish replays the later versions. Each step
// goes through nc_flap_update, which works out the stability time, so replayed and live changes
// obey the same rule.
static const char *const MOD = "NC";

// Version times are compared by magnitude, so -1000 and 1000 are the same moment here. The sign is
// dropped in 64 bits, before the narrowing.
static int32_t abs_time(int64_t t)
{
    return static_cast<int32_t>(t < 0 ? -t : t);
}

// Returns the largest stability among the configured columns of rehome_list, whose entries index
// cols and end at the first negative value. With stabilities 30 and 90 the element gets 90. An
// attribute counts even when its changes are ignored, since only its stability is read. Without a
// context or an NC area the result is 0, which nc_flap_update refuses.
int32_t nc_flap_stability(nc_context *nc, const char *table, const nc_col_rec *const *cols,
                          const signed char *rehome_list)
{
    if (nc == nullptr || nc->meta == nullptr)
        return 0;
    // -1 means that no configured column was found, which keeps a configured stability of 0
    // distinct from the fallback to the area's default.
    int32_t s = -1;
    if (cols != nullptr && rehome_list != nullptr && nc->rehoming_config != nullptr) {
        for (const signed char *p = rehome_list; *p >= 0; p++) {
            const rehoming_attr *a = get_rehoming_attr(nc, table, cols[*p]->name, 0);
            if (a != nullptr && a->stability > s)
                s = a->stability;
        }
    }
    return s >= 0 ? s : nc->meta->stability;
}

// Example with s = 60, ACTIVE and both times at 1000: a change at 1030 only moves last_seen; 1060
// is 60 after last_change, so the state turns to HOLD; 1100 stays in HOLD; 1120 is 60 after the
// switch and returns to ACTIVE. A change at 1200 then follows a quiet gap of 80 and restarts the
// period as ACTIVE.
void nc_flap_step(nc_flap_rec *flap, int32_t t, int32_t s)
{
    // The differences are taken in 64 bits because subtracting two int32_t times could overflow.
    const int64_t since_seen = static_cast<int64_t>(t) - flap->last_seen;
    const int64_t since_change = static_cast<int64_t>(t) - flap->last_change;
    // The quiet gap is tested first and must exceed s. After a single change at 1000 with s = 60,
    // one at 1060 still falls through to the next test and gives HOLD, while one at 1061 gives
    // ACTIVE.
    if (since_seen > s) {
        flap->last_change = t;
        flap->state = NC_FLAP_ACTIVE;
        LOG_MSG(LOG_DEBUG, MOD, "NC_MSG_FLAP_DEBUG", "(nc_flap_update)Setting flapping state to ACTIVE.");
    } else if (flap->state == NC_FLAP_ACTIVE && since_change >= s) {
        flap->last_change = t;
        flap->state = NC_FLAP_HOLD;
        LOG_MSG(LOG_DEBUG, MOD, "NC_MSG_FLAP_DEBUG",
                "(nc_flap_update)Re-setting flapping state from ACTIVE to HOLD.");
    } else if (flap->state == NC_FLAP_HOLD && since_change >= s) {
        flap->last_change = t;
        flap->state = NC_FLAP_ACTIVE;
        LOG_MSG(LOG_DEBUG, MOD, "NC_MSG_FLAP_DEBUG",
                "(nc_flap_update)Re-setting flapping state from HOLD to ACTIVE.");
    }
    // Moves on with every step, even when the state stays, whereas last_change moves only when a
    // branch above is taken. The two must stay separate: one measures silence, the other the age
    // of the current state.
    flap->last_seen = t;
}

static void log_record(const char *what, const nc_flap_rec *f, int32_t s, int32_t t)
{
    LOG_MSG(LOG_DEBUG, MOD, "NC_MSG_FLAP_RECORD_DEBUG", what, log_quote(f->key), s, t,
            f->last_seen, f->last_change, f->state);
}

// Steps the record once and logs it before and after. Both the time and the stability must be at
// least 1; otherwise the record is left untouched and 0 is returned.
int nc_flap_update(nc_flap_rec *flap, int32_t t, nc_context *nc, const char *table,
                   const nc_col_rec *const *cols, const signed char *rehome_list)
{
    // Can run ahead of the argument check because it tests nc and meta itself and then returns 0,
    // which the s < 1 test rejects.
    const int32_t s = nc_flap_stability(nc, table, cols, rehome_list);
    if (flap == nullptr || nc == nullptr || nc->meta == nullptr || s < 1 || t < 1) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return 0;
    }
    log_record("(nc_flap_update)Prior to updating the flapping record, the values are.", flap, s, t);
    nc_flap_step(flap, t, s);
    log_record("(nc_flap_update)After updating the flapping record, the values are.", flap, s, t);
    return 1;
}

static int32_t key_len(const char *key)
{
    return static_cast<int32_t>(std::strlen(key));
}

// Finds or creates the element's record and rebuilds it from the versions before t; the step at t
// is left to the caller. An existing record is reset and replayed in place. Returns nullptr on
// failure, also when the key has no version at all.
nc_flap_rec *nc_flap_init(nc_context *nc, const char *key, int32_t t, nc_table_desc *desc,
                          const char *table, const nc_col_rec *const *cols,
                          const signed char *rehome_list)
{
    if (nc == nullptr || nc->meta == nullptr || key == nullptr || desc == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return nullptr;
    }
    if (desc->flapping == nullptr || desc->version_index == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INTERNAL");
        return nullptr;
    }
    const int32_t klen = key_len(key);
    auto *flap = static_cast<nc_flap_rec *>(zef_ht_find(desc->flapping, key, klen));
    const bool created = flap == nullptr;
    if (created) {
        LOG_MSG(LOG_DEBUG, MOD, "NC_MSG_FLAP_DEBUG", "(nc_flap_init)Creating new flapping record.");
        flap = static_cast<nc_flap_rec *>(htmem_alloc(sizeof(nc_flap_rec)));
        // The record points at its key, so the key needs its own block in the shared segment, with
        // one byte more for the terminator.
        char *copy = flap != nullptr ? static_cast<char *>(htmem_alloc(klen + 1)) : nullptr;
        if (copy == nullptr) {
            if (flap != nullptr)
                htmem_free(nc->shm_name, flap);
            // Running out of shared memory raises the overflow flag, which the other processes see
            // too.
            nc_shm_set_overflow(nc, 1);
            LOG_MSG(LOG_ERROR, MOD, "NC_MSG_SHM_ALLOC_FAILED",
                    static_cast<long long>(flap == nullptr ? sizeof(nc_flap_rec) : klen + 1));
            return nullptr;
        }
        std::memcpy(copy, key, static_cast<size_t>(klen) + 1);
        std::memset(flap, 0, sizeof *flap);
        flap->key = copy;
    }
    // Gives back only what this call allocated. A record that was already in the table stays
    // there, since other users can still find it.
    auto fail = [&]() -> nc_flap_rec * {
        if (created) {
            htmem_free(nc->shm_name, flap->key);
            htmem_free(nc->shm_name, flap);
        }
        return nullptr;
    };

    // The cursor ties the calls together: zef_ht_find_last sets it at the oldest version, and each
    // zef_ht_find_prev moves it to the next newer one.
    zef_ht_entry *cur = nullptr;
    auto *oldest = static_cast<nc_record_entry *>(
        zef_ht_find_last(desc->version_index, key, klen, &cur));
    if (oldest == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INTERNAL");
        return fail();
    }
    LOG_MSG(LOG_DEBUG, MOD, "NC_MSG_FLAP_DEBUG",
            "(nc_flap_init)Initialising flapping rec with earliest NC record values.");
    // The oldest version is the starting point and is not stepped: the record begins ACTIVE with
    // both times at that version.
    flap->state = NC_FLAP_ACTIVE;
    flap->last_change = flap->last_seen = abs_time(oldest->version_time);
    for (auto *v = static_cast<nc_record_entry *>(
             zef_ht_find_prev(desc->version_index, key, klen, &cur));
         v != nullptr;
         v = static_cast<nc_record_entry *>(zef_ht_find_prev(desc->version_index, key, klen, &cur))) {
        // The versions come in rising time, so the first one at or after t ends the replay. The
        // rest are for nc_flap_finish.
        if (abs_time(v->version_time) >= t)
            break;
        LOG_MSG(LOG_DEBUG, MOD, "NC_MSG_FLAP_DEBUG",
                "(nc_flap_init)Building flapping record up to new timestamp.");
        if (nc_flap_update(flap, abs_time(v->version_time), nc, table, cols, rehome_list) != 1) {
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_ERROR_RET", "nc_flap_update");
            return fail();
        }
    }
    // A new record enters the table only after its replay succeeded, so a failed replay never
    // leaves a half-built one to be found. Until then fail() may free it.
    if (created) {
        const int r = zef_ht_enter(desc->flapping, flap->key, klen, flap, EH_UNIQUE);
        if (r != 1) {
            if (r < 0)
                nc_shm_set_overflow(nc, 1);
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_HASHTABLE_ADD_FAILED", log_quote(key));
            return fail();
        }
        LOG_MSG(LOG_DEBUG, MOD, "NC_MSG_FLAP_DEBUG",
                "(nc_flap_init)Flapping record successfully inserted into hashtable.");
    }
    return flap;
}

// Replays the versions later than t, after the caller has stepped the record at t. Returns 1 with
// nothing to do when the key has no versions, and 0 when a replayed version already starts at t.
int nc_flap_finish(nc_context *nc, const char *key, int32_t t, nc_table_desc *desc,
                   nc_flap_rec *flap, const char *table, const nc_col_rec *const *cols,
                   const signed char *rehome_list)
{
    if (flap == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_NO_FLAP_REC", log_quote(key));
        return 0;
    }
    if (nc == nullptr || key == nullptr || desc == nullptr || desc->version_index == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return 0;
    }
    LOG_MSG(LOG_DEBUG, MOD, "NC_MSG_FLAP_DEBUG", "(nc_flap_finish). Completing build of flapping record.");
    const int32_t klen = key_len(key);
    zef_ht_entry *cur = nullptr;
    // Only positions the cursor: the oldest version already served as the starting point in
    // nc_flap_init.
    if (zef_ht_find_last(desc->version_index, key, klen, &cur) == nullptr)
        return 1;
    for (auto *v = static_cast<nc_record_entry *>(
             zef_ht_find_prev(desc->version_index, key, klen, &cur));
         v != nullptr;
         v = static_cast<nc_record_entry *>(zef_ht_find_prev(desc->version_index, key, klen, &cur))) {
        const int32_t start = abs_time(v->version_time);
        if (start == t) {
            LOG_MSG(LOG_ERROR, MOD, "NC_MSG_RECORD_EXISTS", log_quote(key), t);
            return 0;
        }
        if (start < t)
            continue;
        LOG_MSG(LOG_DEBUG, MOD, "NC_MSG_FLAP_DEBUG", "(nc_flap_finish). Update the flapping record.");
        if (nc_flap_update(flap, start, nc, table, cols, rehome_list) != 1) {
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_ERROR_RET", "nc_flap_update");
            return 0;
        }
    }
    return 1;
}

// Writes to *state the state that holds at t, which can differ from the one the record ends with.
// Take s = 60, versions at 1000, 1030 and 1120, and a change at 1060: the rebuild reaches 1030,
// the step at 1060 gives HOLD, and the later step at 1120 turns the record ACTIVE. The caller gets
// HOLD.
int nc_flap_state_at(nc_context *nc, const char *key, int32_t t, nc_table_desc *desc,
                     const char *table, const nc_col_rec *const *cols,
                     const signed char *rehome_list, int32_t *state)
{
    if (nc == nullptr || key == nullptr || desc == nullptr || desc->flapping == nullptr ||
        state == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return 0;
    }
    auto *flap = static_cast<nc_flap_rec *>(zef_ht_find(desc->flapping, key, key_len(key)));
    // The record holds just its latest state, so it cannot answer for a time before last_change;
    // such a change takes the replay below.
    if (flap != nullptr && flap->last_change <= t) {
        if (nc_flap_update(flap, t, nc, table, cols, rehome_list) != 1)
            return 0;
        *state = flap->state;
        return 1;
    }
    /* No record yet, or a change out of sequence: replay the versions before t,
     * step at t, then bring the record up to date with the versions after t. */
    flap = nc_flap_init(nc, key, t, desc, table, cols, rehome_list);
    if (flap == nullptr || nc_flap_update(flap, t, nc, table, cols, rehome_list) != 1)
        return 0;
    *state = flap->state;
    // *state is taken before this call because the later versions may change flap->state. A
    // failure here still makes the whole call return 0.
    return nc_flap_finish(nc, key, t, desc, flap, table, cols, rehome_list);
}
