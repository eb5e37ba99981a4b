/*
 * The comparison of an NC record with one stored version (which columns
 * changed, and how the rehoming rules take each change), the pairs of the
 * record the loader hands over, the history switch, and the rehoming events
 * a comparison gives.
 */
#include "nc_resolve.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <strings.h>

#include "log.h"
#include "nc_cache.h"
#include "nc_engine.h"
#include "nc_rehoming.h"
#include "nc_sql.h"
#include "log_tags.h"

// Compares a record with one stored version column by column and reports the rehoming changes
// found. nc_get_field_value first picks the record's values out of its name and value pairs.
// compare_primary_nc_cols then fills the result from which the caller chooses to keep, update or
// insert. log_rehoming_events reads that same result later, so codes, has_old and old_values must
// stay indexed by the record's column order.
static const char *const MOD = "NC";

// Returns a pointer into values, not a copy. A null return with ok at 1 means the column is absent
// or null; with ok at 0 the arguments were bad.
const char *nc_get_field_value(const char *name, char **names, char **values, int count, char *ok)
{
    if (ok != nullptr)
        *ok = 0;
    if (name == nullptr || names == nullptr || values == nullptr || count < 1) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return nullptr;
    }
    // All names are checked before the search, so one empty name fails the call even when a match
    // stands before it.
    for (int i = 0; i < count; i++) {
        if (names[i] == nullptr || names[i][0] == '\0') {
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
            return nullptr;
        }
    }
    if (ok != nullptr)
        *ok = 1;
    // A repeated name gives its first non-null value: CELL null followed by CELL "5" answers "5".
    for (int i = 0; i < count; i++)
        if (values[i] != nullptr && strcasecmp(names[i], name) == 0)
            return values[i];
    return nullptr;
}

static bool is_null_text(const char *v)
{
    return v == nullptr || v[0] == '\0' || strcasecmp(v, "NULL") == 0;
}

// The caller must size update to in.count, zeroed, and hand over rehome_list already ending in -1.
// False means that no comparison was made, not that the columns are equal.
bool compare_primary_nc_cols(nc_context *nc, const nc_input_array &in, const nc_record_entry *version,
                             nc_table_desc *desc, const char *table, std::vector<int> &update,
                             const nctab_stats *stats, std::vector<signed char> &rehome_list,
                             nc_compare_result *out)
{
    try {
        out->rehome_changed = out->rehome_from_null = out->attr_changed = false;
        out->attr_from_null = out->rehome_applied = false;
        out->codes.assign(in.count, NC_UNCHANGED);
        out->old_values.assign(in.count, std::string());
        out->has_old.assign(in.count, 0);
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "UTIL_MSG_OUT_OF_MEMORY");
        return false;
    }
    nc_record *rec = htable_record(desc, version);
    if (rec == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_HASHTABLE_SEARCH_FAILED", log_quote(version->key),
                static_cast<int>(std::strlen(version->key)));
        return false;
    }
    const int keep = keep_nc_history();
    for (int i = 0; i < in.count; i++) {
        const nc_col_rec *col = in.cols[i];
        const char *value = in.values[i];
        // A value the record leaves empty or gives as NULL does not count as a change.
        if (nc_name_is(col->name, "NC_ID") || nc_is_time_column(col->name) || is_null_text(value))
            continue;
        const char *slot = rec + col->offset;
        char stored[512];
        nc_slot_text(col, slot, stored, sizeof stored);
        // Filling a stored NULL is kept apart from a change: has_old stays 0, and a rehoming
        // column keeps the code NC_UNCHANGED, so it gives no event.
        if (std::strcmp(stored, "NULL") == 0) {
            if (is_rehoming_attr(nc, table, col->name))
                out->rehome_from_null = true;
            else {
                out->attr_from_null = true;
                out->codes[i] = NC_ATTR_CHANGED;
            }
            update[i] = 1;
            continue;
        }
        const int type = i < static_cast<int>(stats->col_types.size()) ? stats->col_types[i] : NC_TYPE_TEXT;
        bool equal = true;
        // Integers compare by value, so "007" equals a stored 7; text that does not parse counts
        // as a change. Text columns ignore case.
        if (type == NC_TYPE_INT) {
            int32_t s = 0, r = 0;
            equal = nc_slot_int(slot, col->width, &s) == 1 && nc_int32_text(value, &r) && s == r;
        } else if (type == NC_TYPE_TEXT) {
            equal = strcasecmp(stored, value) == 0;
        }
        if (equal)
            continue;
        out->old_values[i] = stored;
        out->has_old[i] = 1;
        if (is_rehoming_attr(nc, table, col->name)) {
            out->rehome_changed = true;
            // Goes in before the closing -1, which readers stop at: changes in columns 2 and 5
            // give 2, 5, -1.
            rehome_list.insert(rehome_list.end() - 1, static_cast<signed char>(i));
            out->codes[i] = is_rehoming_allowed(nc, table, col->name) ? NC_REHOME_ALLOWED : NC_REHOME_IGNORED;
            // With history kept, the allowed change goes into a new version, so the column is not
            // marked for an update in place.
            if (out->codes[i] == NC_REHOME_ALLOWED && keep == 0)
                update[i] = 1;
        } else {
            out->attr_changed = true;
            out->codes[i] = NC_ATTR_CHANGED;
            update[i] = 1;
        }
    }
    // One allowed column is enough, even when other rehoming columns were ignored.
    for (int c : out->codes)
        if (c == NC_REHOME_ALLOWED)
            out->rehome_applied = true;
    return true;
}

void log_rehoming_events(nc_context *nc, const nc_compare_result *cmp, const char *table,
                         const nc_input_array &in, int key_idx, long when)
{
    if (cmp == nullptr || !cmp->rehome_changed)
        return;
    for (int i = 0; i < in.count; i++) {
        int event = cmp->codes[i] == NC_REHOME_ALLOWED   ? REHOMING_PROCESSED
                    : cmp->codes[i] == NC_REHOME_IGNORED ? REHOMING_IGNORED
                                                         : 0;
        if (event != 0)
            rehoming_log(nc, event, when, table, in.values[key_idx], in.cols[i]->name,
                         cmp->has_old[i] ? cmp->old_values[i].c_str() : "", in.values[i]);
    }
}
