/*
 * nc_sec_compare: what the secondary pass decides before it writes: the
 * secondary table's column layout, the pairing of its columns with the
 * master record's, the comparison with one stored version, and the choice
 * between nothing, a new version, an update in place and a backdate.
 *
 * Columns before "timestamp" (in column-id order) form the reference group,
 * those after it the attribute group, in the master and in the secondary.
 */
#include <strings.h>

#include "log.h"
#include "nc_cache.h"
#include "nc_sec_internal.h"
#include "log_tags.h"

namespace {

bool empty_or_null(const char *v)
{
    return !v || !*v || strcasecmp(v, "NULL") == 0;
}

// With history kept, a reference difference becomes a new version that closes its neighbours;
// without history the same difference overwrites the target in place. A reference value that is
// only empty in the store is filled in place in both modes. With no difference at all the action
// stays SEC_NOTHING.
sec_plan rule_y(const sec_diff &d, int keep_history, sec_write_flags flags, sec_target target)
{
    sec_plan p;
    p.flags = flags;
    p.target = target;
    if (d.ref_differs && keep_history) {
        p.action = SEC_INSERT;
        p.flags.insert = 1;
        p.flags.close_previous = 1;
    } else if (d.ref_differs || d.ref_stored_empty || d.any_attr()) {
        p.action = SEC_UPDATE;
        p.flags.attr_update = 1;
    }
    return p;
}

} // namespace

bool sec_layout_init(sec_layout *lay, const char *access_key)
{
    for (size_t i = 0; i < lay->cols.size(); ++i) {
        const char *name = lay->cols[i]->name;
        int32_t idx = static_cast<int32_t>(i);
        if (strcasecmp(name, "TIMESTAMP") == 0)
            lay->ts_idx = idx;
        else if (strcasecmp(name, "NC_ID") == 0)
            lay->ncid_idx = idx;
        else if (strcasecmp(name, "ENDSTAMP") == 0)
            lay->end_idx = idx;
        else if (strcasecmp(name, "VENDOR_ID") == 0)
            lay->vendor_idx = idx;
        else if (strcasecmp(name, "TECH_ID") == 0)
            lay->tech_idx = idx;
        // Tested apart from the chain above because the access key may itself be a special column:
        // with the key TECH_ID, both tech_idx and key_idx get the same slot.
        if (strcasecmp(name, access_key) == 0)
            lay->key_idx = idx;
    }
    return lay->ts_idx >= 0 && lay->key_idx >= 0;
}

int32_t sec_pair(const sec_layout &lay, int32_t i, const sec_master &m, bool any_group)
{
    if (i == lay.ncid_idx)
        return -1;
    bool ref = i < lay.ts_idx;
    for (int32_t j = 0; j < m.count; ++j) {
        if (j == m.ts_idx || !m.cols[j])
            continue;
        // A name found on the other side of "timestamp" does not count, unless any_group lifts
        // that, as it does for the first version of a key.
        if (!any_group && (j < m.ts_idx) != ref)
            continue;
        if (strcasecmp(m.cols[j]->name, lay.cols[i]->name) == 0)
            return j;
    }
    return -1;
}

bool check_sec_diff(const sec_layout &lay, const sec_master &m,
                    const std::vector<std::string> &stored, int keep_history, sec_diff *diff,
                    std::vector<std::string> *values, std::vector<int32_t> *pairing,
                    std::vector<int32_t> *update)
{
    size_t n = lay.cols.size();
    *diff = sec_diff();
    values->assign(n, std::string());
    pairing->assign(n, -1);
    update->assign(n, 0);
    for (size_t k = 0; k < n; ++k) {
        int32_t i = static_cast<int32_t>(k);
        if (i == lay.ts_idx || i == lay.end_idx)
            continue;
        if (k >= stored.size() || stored[k].empty()) {
            LOG_MSG(LOG_ERROR, TAG_NC, "GEN_MSG_ERROR_RET", "check_sec_diff");
            return false;
        }
        (*values)[k] = stored[k];
        int32_t j = sec_pair(lay, i, m, false);
        (*pairing)[k] = j;
        // Without a master value the stored one stands: the slot raises no flag and is not marked
        // for update.
        if (j < 0 || empty_or_null(m.values[j]))
            continue;
        bool ref = i < lay.ts_idx;
        // One reference difference already settles that cur is not updated in place, so the other
        // reference slots need no marks. Their pairing is set above, before this skip, because the
        // insert takes its values through it.
        if (ref && keep_history && diff->ref_differs)
            continue;
        const char *sv = stored[k].c_str();
        bool &differs = ref ? diff->ref_differs : diff->attr_differs;
        bool &was_empty = ref ? diff->ref_stored_empty : diff->attr_stored_empty;
        if (empty_or_null(sv)) {
            was_empty = true;
            (*update)[k] = 1;
        } else if (strcasecmp(sv, m.values[j]) != 0) {
            differs = true;
            (*update)[k] = 1;
        }
    }
    return true;
}

// Must stay in step with sec_decide, which uses next unchecked on exactly the paths where this
// returns true.
bool sec_needs_next(const sec_case &c, const sec_diff *cur)
{
    if (!c.has_next)
        return false;
    if (!c.has_cur)
        return true;
    return !c.cur_at_t && cur && cur->any_ref();
}

sec_plan sec_decide(const sec_case &c, const sec_diff *cur, const sec_diff *next, int keep_history)
{
    sec_plan p;
    if (!c.has_cur && !c.has_next) {
        p.action = SEC_INSERT;
        p.flags.insert = 1;
        p.flags.first_version = 1;
        return p;
    }
    if (!c.has_cur) {
        /* Older than every stored version. */
        sec_write_flags f;
        f.before_all = 1;
        f.first_version = 1;
        if (next->any_ref() && keep_history)
            return rule_y(*next, keep_history, f, SEC_NEXT);
        // The oldest version is stretched back to t instead of getting a predecessor. If it starts
        // at 500 and t is 200, its start becomes 200, written to the database as -200 because
        // first_version is set.
        p.action = SEC_UPDATE;
        p.flags = f;
        p.flags.backdate = 1;
        p.target = SEC_NEXT;
        return p;
    }
    if (c.cur_at_t) {
        // A version already starts at t, so no second one is inserted there: a reference change is
        // reported as a duplicate when history is kept and overwrites the version when it is not.
        if (cur->ref_differs && keep_history) {
            p.action = SEC_DUPLICATE;
        } else if (cur->ref_differs) {
            p.action = SEC_UPDATE;
            p.flags.attr_update = 1;
        }
        return p;
    }
    sec_write_flags f;
    f.first_version = c.has_prev ? 0 : 1;
    if (!c.has_next)
        return rule_y(*cur, keep_history, f, SEC_CUR);
    if (!cur->any_ref()) {
        if (cur->any_attr()) {
            p.action = SEC_UPDATE;
            p.flags = f;
            p.flags.attr_update = 1;
        }
        return p;
    }
    // The record agrees with next, so next simply began earlier. With cur from 100, next from 300
    // and t = 200, next moves to 200 and cur, if the table has an end column, ends at 199.
    if (!next->any_ref()) {
        p.action = SEC_BACKDATE_CLOSE;
        p.flags = f;
        p.flags.backdate = 1;
        p.target = SEC_NEXT;
        return p;
    }
    // The record matches neither neighbour. With history and a differing reference it goes between
    // them: for 100, 300 and t = 200, cur ends at 199 and the new version at 299.
    return rule_y(*cur, keep_history, f, SEC_CUR);
}
