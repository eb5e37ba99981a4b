/*
 * The row counters of data availability: rows per table, interval length
 * and local day, counted in the run's da_tables while rows are written and
 * stored one call per counter after a load pass. The stored counts
 * accumulate on the database side, so every pass sends only its own.
 */
#include "da.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "da_settings.h"
#include "eh_table.h"
#include "ld_comm.h"
#include "ldr_settings.h"
#include "log.h"
#include "oom_guard.h"
#include "row_object.h"
#include "log_tags.h"

namespace {

// Rows are counted in memory, one datables_rec per key in the run's da_tables, and reach the
// database only when a load pass sends them. datables_populate_data adds a row to its counter,
// datables_load_data sends the counters in sorted order and then empties the table even if a call
// failed, and datables_clear_data empties it without sending. The table itself outlives each pass,
// so counting goes on in it afterwards.
eh_table *counters_of(map_handle *h)
{
    return h && h->run ? h->run->da_tables : nullptr;
}

// Releases records and entries but keeps the table, which the next row needs.
void free_counters(eh_table *t)
{
    if (t)
        eh_clear(t, EH_FREE_DATA | EH_FREE_ENTRY);
}

/* The counters in a fixed order (table, interval, day), so that a failure drops a known rest. */
std::vector<datables_rec *> sorted_counters(eh_table *t)
{
    // The vector borrows the table's records, so it must not be used after free_counters.
    std::vector<datables_rec *> out;
    eh_visit_cursor cur;
    for (void *p = eh_visit(t, &cur); p; p = eh_visit_next(t, &cur))
        out.push_back(static_cast<datables_rec *>(p));
    std::sort(out.begin(), out.end(), [](const datables_rec *a, const datables_rec *b) {
        if (a->table_id != b->table_id)
            return a->table_id < b->table_id;
        if (a->interval != b->interval)
            return a->interval < b->interval;
        return std::strcmp(a->start_day, b->start_day) < 0;
    });
    return out;
}

} // namespace

static int datables_populate_data_unguarded(map_handle *h, row_object *row)
{
    if (!h || !row) {
        LOG_MSG(LOG_ERROR, TAG_DA, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    // Such a row is reported as success but adds nothing to any counter.
    if (da_restored_row(row))
        return 1;
    const char *table = row_text(&row->table_name);
    const data_avail_struct *da = da_settings(h);
    const tablename_rec *t = da_find_table(da, table);
    // A table without settings, dictionary entry or id is skipped with 1, so a row that cannot be
    // counted does not look like a failure.
    if (!t || t->table_id == 0) {
        da_skip_table(table, !da ? "no data-availability settings"
                             : t ? "its table id is 0" : "not in the data dictionary");
        return 1;
    }
    eh_table *counters = counters_of(h);
    if (!counters) {
        LOG_MSG(LOG_ERROR, TAG_DA, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    try {
        const int interval = row->end_time - row->start_time;
        const std::string &day = da_day_text(row->start_time);
        static std::string key; /* kept: the rows build their keys in it without allocating */
        key.clear();
        // The separators keep neighbouring numbers apart: without them table 1 with interval 2300
        // and table 12 with interval 300 would both begin with 12300 and share a counter.
        da_append_number(key, t->table_id).append(1, DA_KEY_SEPARATOR);
        da_append_number(key, interval).append(1, DA_KEY_SEPARATOR).append(day);
        const int32_t keylen = static_cast<int32_t>(key.size());
        if (auto *rec = static_cast<datables_rec *>(eh_find(counters, key.data(), keylen))) {
            rec->row_count++;
            return 1;
        }
        auto *rec = static_cast<datables_rec *>(calloc(1, sizeof(datables_rec)));
        // eh_enter comes last, so a record that fails an earlier test never gets into the table
        // and can simply be freed. The size test is strict because start_day must also hold the
        // terminating zero.
        if (!rec || day.size() >= sizeof rec->start_day ||
            !eh_enter(counters, key.data(), keylen, rec, 0)) {
            free(rec);
            LOG_MSG(LOG_ERROR, TAG_DA, "PDO_MEM_ALLOC_FAILED");
            return 0;
        }
        // The table already holds this pointer, so the fields can be filled now; nothing from here
        // on can fail and leave a half-filled counter.
        rec->table_id = t->table_id;
        rec->interval = interval;
        std::memcpy(rec->start_day, day.c_str(), day.size() + 1);
        rec->row_count = 1;
        return 1;
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_ERROR, TAG_DA, "PDO_MEM_ALLOC_FAILED");
        return 0;
    }
}

static int datables_load_data_unguarded(map_handle *h)
{
    eh_table *counters = counters_of(h);
    if (!counters || !h->ctx || !h->ctx->conn) {
        LOG_MSG(LOG_ERROR, TAG_DA, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    eh_visit_cursor cur;
    // An empty table also answers 0, so that result does not by itself mean a failed call.
    if (!eh_visit(counters, &cur)) {
        LOG_MSG(LOG_DEBUG, TAG_DA, "DA_MSG_HASHTABLE_SEARCH_FAILED");
        return 0;
    }
    int result = 1;
    // Caught here and not left to the outer guard, because the table must still be emptied after a
    // memory shortage.
    try {
        int dropped = 0;
        for (datables_rec *rec : sorted_counters(counters)) {
            // After the first failure the rest are only counted. With five counters and the third
            // failing, two are stored, the third gets its own log line and dropped ends at 2.
            if (result == 0) {
                dropped++;
                continue;
            }
            char message[512];
            if (da_tables_load_data(h->ctx->db, h->ctx->conn, rec->table_id, rec->interval,
                                    rec->row_count, rec->start_day, message) == 0) {
                LOG_MSG(LOG_INFO, TAG_DA, "DATA_AVAIL_DATA_LOADED_SUSSESSFULLY", rec->table_id,
                        rec->interval, rec->start_day, rec->row_count, log_quote(message));
            } else {
                LOG_MSG(LOG_INFO, TAG_DA, "DATA_AVAIL_DATA_LOADED_FAILED", rec->table_id,
                        rec->interval, rec->start_day, rec->row_count);
                result = 0;
            }
        }
        if (dropped > 0)
            LOG_MSG(LOG_WARNING, TAG_DA, "DA_COUNTERS_DROPPED", dropped);
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_ERROR, TAG_DA, "PDO_MEM_ALLOC_FAILED");
        result = 0;
    }
    // Reached after success and failure alike. Counts already stored must not be sent again, since
    // the database adds them up: a counter of 40 sent twice would stand at 80. The unsent ones are
    // given up with them.
    free_counters(counters);
    return result;
}

void datables_clear_data(map_handle *h)
{
    free_counters(counters_of(h));
}

/* The public functions: their bodies above, behind the out-of-memory boundary. */

int datables_populate_data(map_handle *h, row_object *row)
{
    return oom_guard(TAG_DA, 0, [&] { return datables_populate_data_unguarded(h, row); });
}

int datables_load_data(map_handle *h)
{
    return oom_guard(TAG_DA, 0, [&] { return datables_load_data_unguarded(h); });
}
