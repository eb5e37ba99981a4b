/*
 * The NC version writers: each change is one statement on the NC table,
 * committed at once, and only then the same change in the shared cache, so
 * that the cache is never ahead of the database. Every value is checked
 * against its cache slot and its column's characters before the statement
 * runs: a value that would not fit refuses the write, it never passes its
 * slot. The caller holds the segment's write lock.
 */
#include "nc_resolve.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lc_context.h"
#include "log.h"
#include "nc_cache.h"
#include "nc_engine.h"
#include "nc_sql.h"
#include "zef_ht.h"
#include "zef_string.h"

namespace {

const char *const MOD = "NC";

/* One statement's column list. */
struct column_list {
    // The three members are parallel, so one index names a column, its value and its quoting flag,
    // and add() is what keeps them in step.
    std::vector<std::string> names, values;
    // This holds one byte of 0 or 1 for each column, not text. It contains zero bytes, so readers
    // must go by the column count and never by a terminator.
    std::string quote;
    void add(const char *name, const std::string &value, bool quoted)
    {
        names.emplace_back(name);
        values.push_back(value);
        quote.push_back(quoted ? 1 : 0);
    }
};

// Builds the whole text or returns nullptr at the first name or value it can't accept, so a
// half-formed statement never reaches the database. The result is a heap copy that the callers in
// this file release with std::free. For table t, columns a and b, values 5 and a quoted x, an
// update of id 7 reads UPDATE t SET (a,b) = (SELECT 5,'x' FROM DUAL) WHERE nc_id = 7.
char *form_statement(const std::string &head, const char *table, int count, const char *const *names,
                     const char *const *values, const char *quote, bool update, int nc_id)
{
    if (!nc_plain_identifier(table) || count < 1 || names == nullptr || values == nullptr ||
        quote == nullptr)
        return nullptr;
    std::string cols, vals;
    for (int i = 0; i < count; i++) {
        if (!nc_plain_identifier(names[i]) || values[i] == nullptr)
            return nullptr;
        std::string v;
        int32_t number = 0;
        // The time column test comes first, so for these columns the quoting flag has no effect
        // and the value must convert to a date literal.
        if (nc_is_time_column(names[i])) {
            if (!nc_date_literal(values[i], &v))
                return nullptr;
        } else if (quote[i]) {
            // Quoted values may hold arbitrary text, because nc_text_literal turns them into a
            // literal. The unquoted branches below copy the value as it stands and so accept just
            // three forms: NULL, a 32-bit integer and the table's own sequence.
            v = nc_text_literal(values[i]);
        } else if (std::strcmp(values[i], "NULL") == 0 || nc_int32_text(values[i], &number)) {
            v = values[i];
        } else if (std::string(values[i]) == std::string(table) + "_seq.nextval") {
            v = values[i];   /* the table's own sequence, made by the writer */
        } else {
            return nullptr;
        }
        cols += (i ? "," : "") + std::string(names[i]);
        vals += (i ? "," : "") + v;
    }
    std::string sql = update ? head + table + " SET (" + cols + ") = (SELECT " + vals +
                                   " FROM DUAL) WHERE nc_id = " + std::to_string(nc_id)
                             : head + table + " (" + cols + ") VALUES (" + vals + ")";
    return zef_strdup(sql.c_str());
}

bool is_vendor_or_tech(const char *name)
{
    return nc_name_is(name, "vendor_id") || nc_name_is(name, "tech_id");
}

/* Storage type of a written cell. */
int32_t cell_type(const char *name, const char *value)
{
    // A missing value, an empty one and the word NULL share one storage type, so the column's own
    // type is asked for only when there is something to store.
    if (value == nullptr || value[0] == '\0' || std::strcmp(value, "NULL") == 0)
        return NC_TYPE_NULL;
    return nc_col_is_binary(name) ? NC_TYPE_INT : NC_TYPE_TEXT;
}

/* The value a slot is written with: the stored old value for an ignored rehoming change. */
const char *written_value(const nc_input_array &in, int i, const nc_compare_result *cmp)
{
    // The size test covers codes alone; has_old and old_values are read at the same index and must
    // be at least as long. The returned pointer borrows from cmp or from the input array, so both
    // must outlive its use.
    if (cmp != nullptr && i < static_cast<int>(cmp->codes.size()) && cmp->codes[i] == NC_REHOME_IGNORED &&
        cmp->has_old[i])
        return cmp->old_values[i].c_str();
    return in.values[i];
}

bool has_text(const char *v) { return v != nullptr && v[0] != '\0'; }

/* The configured id of vendor_id or tech_id, or nullptr (NULL in the row, warned once). */
const char *configured_id(nc_context *nc, const char *name)
{
    const lc_context *lc = nc->cfg;
    const char *id = nullptr;
    if (lc != nullptr && nc_name_is(name, "vendor_id") && lc->vendor != nullptr)
        id = lc->vendor->vendor_id_text;
    if (lc != nullptr && nc_name_is(name, "tech_id") && lc->technology != nullptr)
        id = lc->technology->tech_id_text;
    int32_t n = 0;
    // An id that is configured but isn't a 32-bit integer counts as not configured, since it goes
    // into the statement unquoted.
    if (id != nullptr && nc_int32_text(id, &n))
        return id;
    // The flags are static, so each of the two columns is warned about once per process, not once
    // per table or per insert.
    static bool warned_vendor = false, warned_tech = false;
    bool &warned = nc_name_is(name, "vendor_id") ? warned_vendor : warned_tech;
    if (!warned) {
        warned = true;
        LOG_MSG(LOG_WARNING, MOD, "NC_MSG_NO_CONFIGURED_ID", log_quote(name));
    }
    return nullptr;
}

// A flag that can't be read counts as raised: both writers stop before touching the database when
// the state of the shared memory is unknown.
bool overflow_raised(nc_context *nc)
{
    unsigned char flag = 0;
    if (nc_shm_overflow(nc, &flag) != 1) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_ERROR_RET", "nc_shm_overflow");
        return true;
    }
    if (flag) {
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_SHM_OVERFLOW");
        return true;
    }
    return false;
}

struct table_parts {
    nctab_stats *stats = nullptr;
    nc_table_desc *desc = nullptr;
};

// Fills both parts or fails: stats carries the column limits that values are checked against, desc
// leads to the cached records.
bool find_table(nc_context *nc, const char *table, table_parts *out)
{
    out->stats = nc_find_stats(nc, table);
    if (out->stats == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return false;
    }
    out->desc = htable_find_desc(table, nc);
    if (out->desc == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_HASHTABLE_SEARCH_FAILED", log_quote(table),
                static_cast<int>(std::strlen(table)));
        return false;
    }
    return true;
}

/* Slots of the columns every writer needs. */
struct special_slots {
    // An index of -1 means that the record has no such column. The writers call complete() before
    // they index with any of these.
    int nc_id = -1, ts = -1, end = -1, key = -1;
    bool complete() const { return nc_id >= 0 && ts >= 0 && end >= 0 && key >= 0; }
};

// The fixed names are tested before the key column, so a key column that is itself one of the
// three would leave key at -1 and the set incomplete. If a name occurs twice, the later slot wins.
special_slots find_slots(const nc_input_array &in, const char *key_col)
{
    special_slots s;
    for (int i = 0; i < in.count; i++) {
        const char *name = in.cols[i]->name;
        if (nc_name_is(name, "NC_ID"))
            s.nc_id = i;
        else if (nc_name_is(name, "timestamp"))
            s.ts = i;
        else if (nc_name_is(name, "ENDSTAMP"))
            s.end = i;
        else if (nc_name_is(name, key_col))
            s.key = i;
    }
    return s;
}

char *form(const char *table, const column_list &l, bool update, int nc_id)
{
    // These vectors only borrow the strings held by the list, which is enough because the
    // statement text is complete before the function returns.
    std::vector<const char *> names, values;
    for (size_t i = 0; i < l.names.size(); i++) {
        names.push_back(l.names[i].c_str());
        values.push_back(l.values[i].c_str());
    }
    return update ? nc_form_update_stmt(table, static_cast<int>(names.size()), names.data(),
                                        values.data(), l.quote.data(), nc_id)
                  : nc_form_insert_stmt(table, static_cast<int>(names.size()), names.data(),
                                        values.data(), l.quote.data());
}

/* Runs one formed statement; a refused text is logged as such. */
bool run(nc_context *nc, char *sql, const char *table, const char *what)
{
    // Takes ownership of the text on every path, so a caller can pass the result of form()
    // straight in, including a nullptr from a refused statement.
    std::unique_ptr<char, void (*)(void *)> owned(sql, std::free);
    if (sql == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_STATEMENT_REFUSED", log_quote(table));
        return false;
    }
    return nc_run_statement(nc->db, nc->conn, sql, what);
}

/* The stored value of a version's binary column, or false. */
bool stored_int(nc_table_desc *desc, const nc_record_entry *version, const char *col, int32_t *out)
{
    nc_record *rec = htable_record(desc, version);
    const nc_col_rec *c = htable_find_col(desc, col);
    return rec != nullptr && c != nullptr && nc_slot_int(rec + c->offset, c->width, out) == 1;
}

// A negative start marks the first version of a key, so times are compared by magnitude: -100 and
// 100 name the same start.
int64_t abs64(int64_t v) { return v < 0 ? -v : v; }

} // namespace

char *nc_form_insert_stmt(const char *table, int count, const char *const *names,
                          const char *const *values, const char *quote)
{
    return form_statement("INSERT INTO ", table, count, names, values, quote, false, 0);
}

char *nc_form_update_stmt(const char *table, int count, const char *const *names,
                          const char *const *values, const char *quote, int nc_id)
{
    return form_statement("UPDATE ", table, count, names, values, quote, true, nc_id);
}

// Changes the cached version in place and returns its entry, or nullptr with the record unchanged.
// It doesn't touch the version's own start time or its key; nc_update moves the start afterwards
// when a version is backdated. The arrays values, types and update must each have at least
// in.count elements.
nc_record_entry *nc_shm_update(nc_table_desc *desc, const char *key, int64_t start_time,
                               const nc_input_array &in, const std::vector<const char *> &values,
                               const std::vector<int32_t> &types, const std::vector<int> &update,
                               nc_context *nc, const nc_compare_result *cmp)
{
    (void)cmp;   /* values already hold the old value of an ignored change */
    if (desc == nullptr || key == nullptr || nc == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return nullptr;
    }
    const int32_t klen = static_cast<int32_t>(std::strlen(key));
    zef_ht_entry *cur = nullptr;
    nc_record_entry *found = nullptr;
    // The index holds several entries under one key, one per version, so the walk continues until
    // the start time matches too. The variable cur carries the position from one call to the next.
    for (auto *e = static_cast<nc_record_entry *>(zef_ht_find_first(desc->version_index, key, klen, &cur));
         e != nullptr;
         e = static_cast<nc_record_entry *>(zef_ht_find_next(desc->version_index, key, klen, &cur))) {
        if (abs64(e->version_time) == abs64(start_time)) {
            found = e;
            break;
        }
    }
    if (found == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_VERSION_NOT_CACHED", log_quote(key), log_quote(desc->name),
                static_cast<long long>(start_time));
        return nullptr;
    }
    nc_record *rec = htable_record(desc, found);
    if (rec == nullptr)
        return nullptr;
    /* Checked whole before any byte is written: a version is changed completely or not at all. */
    for (int i = 0; i < in.count; i++)
        if (update[i] && nc_slot_fits(in.widths[i], values[i], types[i]) != 1)
            return nullptr;
    for (int i = 0; i < in.count; i++)
        if (update[i])
            nc_slot_write(rec + in.offsets[i], in.widths[i], values[i], types[i]);
    return found;
}

// Works in a fixed order: check everything, insert the row, learn its NC_ID, correct the row that
// used to be first, add the cache entry, then close the neighbouring versions. The later steps
// rely on the earlier ones: closing needs both the new NC_ID and the new cache entry. On success
// the input array is left changed, with its NC_ID filled in and, if neighbours were closed, its
// end stamp replaced.
nc_record_entry *nc_insert(const char *table, const char *key_col, nc_input_array &in,
                           nc_context *nc, nc_write_flags flags, const nc_record_entry *matched,
                           const nc_record_entry *next, const nc_compare_result *cmp)
{
    if (table == nullptr || key_col == nullptr || nc == nullptr || overflow_raised(nc))
        return nullptr;
    table_parts t;
    if (!find_table(nc, table, &t))
        return nullptr;
    const special_slots s = find_slots(in, key_col);
    if (!s.complete() || !has_text(in.values[s.ts]) || !has_text(in.values[s.key]) ||
        !has_text(in.values[s.end])) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return nullptr;
    }
    int32_t t_rec = 0;
    if (!nc_int32_text(in.values[s.ts], &t_rec)) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return nullptr;
    }
    // Only the row carries the first-version sign: with a start of 100 the row gets -100, while
    // the cache cell and the entry's start are filled without it. Widening to 64 bits before
    // negating keeps the lowest 32-bit value from overflowing.
    const std::string written_ts = std::to_string(flags.first_version ? -static_cast<int64_t>(t_rec) : t_rec);

    /* The cache cells of the new version, and the statement's list. */
    std::vector<std::string> cell(in.count);
    std::vector<char> cell_set(in.count, 0);
    column_list l;
    for (int i = 0; i < in.count; i++) {
        const char *name = in.cols[i]->name;
        if (i == s.nc_id) {
            // The id comes from the table's sequence inside the statement, so a value already in
            // the input's NC_ID slot is not used here.
            l.add(name, std::string(table) + "_seq.nextval", false);
            continue;
        }
        // These two come from the configuration and never from the record; the second loop adds
        // them. Names and values travel in pairs, so their place at the end of the column list
        // makes no difference.
        if (is_vendor_or_tech(name))
            continue;
        const char *v = written_value(in, i, cmp);
        // An empty value leaves the column out of the statement and its cache cell null.
        if (!has_text(v))
            continue;
        cell[i] = v;
        cell_set[i] = 1;
        if (i == s.ts)
            l.add(name, written_ts, false);
        else
            l.add(name, v, !nc_is_time_column(name));
    }
    for (int i = 0; i < in.count; i++) {
        const char *name = in.cols[i]->name;
        if (!is_vendor_or_tech(name))
            continue;
        const char *id = configured_id(nc, name);
        // Without a configured id the column is still named, with an explicit NULL, and its cell
        // stays unset so that the cache holds null as well.
        l.add(name, id ? id : "NULL", false);
        if (id) {
            cell[i] = id;
            cell_set[i] = 1;
        }
    }
    // The pointers borrow from the strings in cell, which must not be resized or reassigned until
    // the cache entry has been made.
    std::vector<const char *> values(in.count, nullptr);
    std::vector<int32_t> types(in.count, NC_TYPE_NULL);
    std::vector<const char *> names(in.count);
    for (int i = 0; i < in.count; i++) {
        names[i] = in.cols[i]->name;
        if (cell_set[i]) {
            values[i] = cell[i].c_str();
            types[i] = cell_type(names[i], values[i]);
        }
        // NC_ID is skipped because its value isn't known before the row exists. All other columns
        // are tested, null ones included, and a single misfit stops the insert while the database
        // is still unchanged.
        if (i != s.nc_id && (nc_slot_fits(in.widths[i], values[i], types[i]) != 1 ||
                             nc_value_fits_column(t.stats, i, values[i]) != 1)) {
            LOG_MSG(LOG_ERROR, MOD, "NC_MSG_VALUE_TOO_WIDE", log_quote(table), log_quote(names[i]),
                    in.widths[i] - 1);
            return nullptr;
        }
    }
    /* The new row answers its NC_ID itself: one round trip, no read-back query. */
    std::unique_ptr<char, void (*)(void *)> insert(form(table, l, false, 0), std::free);
    if (insert == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_STATEMENT_REFUSED", log_quote(table));
        return nullptr;
    }
    const std::string sql = std::string(insert.get()) + " RETURNING NC_ID";
    insert.reset();
    int32_t new_id = 0;
    if (!nc_run_returning_int32(nc->db, nc->conn, sql, "nc_insert", &new_id))
        return nullptr;
    // The text is kept in the input array because update_primary_endstamp reads the NC_ID from
    // there when it is the new version that has to be closed.
    in.owned.push_front(std::to_string(new_id));
    in.values[s.nc_id] = in.owned.front().c_str();
    values[s.nc_id] = in.values[s.nc_id];
    types[s.nc_id] = NC_TYPE_INT;

    if (flags.before_all && next != nullptr) {
        /* The old first version is no longer first: its row gets its real
         * start back, whatever sign the cache holds it with (a version read
         * at start-up carries it negated), and so does its cache entry. */
        int32_t next_id = 0, next_ts = 0;
        // The id is needed because the row is addressed by nc_id, and the start because its sign
        // has to be removed.
        if (!stored_int(t.desc, next, "NC_ID", &next_id) || !stored_int(t.desc, next, "TIMESTAMP", &next_ts)) {
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_HASHTABLE_SEARCH_FAILED", log_quote(next->key),
                    static_cast<int>(std::strlen(next->key)));
            return nullptr;
        }
        column_list one;
        one.add("timestamp", std::to_string(abs64(next_ts)), false);
        // The row is corrected first, and a failure there skips the cache change.
        if (!run(nc, form(table, one, true, next_id), table, "nc_insert (start of the next version)") ||
            nc_shm_unmark_first(t.desc, next) != 1)
            return nullptr;
    }

    // This has to precede the closing step below: nc_update looks the version up in the cache by
    // key and start time, and for a version inserted before another one that is this very entry.
    nc_record_entry *entry = nc_shm_insert(t.stats, t.desc, in.values[s.key], t_rec, in.count,
                                           names.data(), values.data(), in.widths.data(),
                                           types.data(), nc, 0);
    if (entry == nullptr)
        return nullptr;
    if (flags.close_previous) {
        // Each call closes whichever version starts earlier, the new one or the neighbour. With
        // matched at 100, the new version at 200 and next at 300, the first call ends the new
        // version at 299 and the second ends matched at 199. Either neighbour may be null and is
        // then passed over.
        if ((next != nullptr && update_primary_endstamp(table, key_col, in, nc, flags, next, t.desc, cmp) != 1) ||
            (matched != nullptr &&
             update_primary_endstamp(table, key_col, in, nc, flags, matched, t.desc, cmp) != 1)) {
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_ERROR_RET", "update_primary_endstamp");
            return nullptr;
        }
    }
    return entry;
}

// The row is found by nc_id and the cache entry by the record's key with matched_time, so these
// must describe the same version. The update vector is in and out: flags are cleared for columns
// that may not be written, and the start's flag is set when backdating.
nc_record_entry *nc_update(const char *table, const char *key_col, nc_input_array &in,
                           nc_context *nc, int backdate, char first_version, int64_t matched_time,
                           int32_t nc_id, std::vector<int> &update, const nc_compare_result *cmp)
{
    if (table == nullptr || key_col == nullptr || nc == nullptr || overflow_raised(nc))
        return nullptr;
    table_parts t;
    if (!find_table(nc, table, &t))
        return nullptr;
    const special_slots s = find_slots(in, key_col);
    int32_t t_rec = 0;
    if (!s.complete() || !nc_int32_text(in.values[s.ts], &t_rec) || !has_text(in.values[s.key]) ||
        static_cast<int>(update.size()) < in.count) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return nullptr;
    }
    column_list l;
    std::vector<const char *> values(in.count, nullptr);
    std::vector<int32_t> types(in.count, NC_TYPE_NULL);
    std::string start_text;
    // Backdating moves the version's start to the record's timestamp, whether or not the caller
    // flagged that column. For a first version starting at 50 the row gets -50, while the cache
    // cell and version_time get 50.
    if (backdate) {
        update[s.ts] = 1;
        start_text = std::to_string(first_version ? -static_cast<int64_t>(t_rec) : t_rec);
    }
    for (int i = 0; i < in.count; i++) {
        if (!update[i])
            continue;
        const char *name = in.cols[i]->name;
        if (i == s.nc_id || is_vendor_or_tech(name)) {
            update[i] = 0;   /* neither is ever taken from the record */
            continue;
        }
        // A backdated start is taken from the record itself, so an old value held in cmp can't
        // undo the move.
        const char *v = i == s.ts && backdate ? in.values[s.ts] : written_value(in, i, cmp);
        values[i] = v;
        types[i] = cell_type(name, v);
        if (nc_slot_fits(in.widths[i], v, types[i]) != 1 || nc_value_fits_column(t.stats, i, v) != 1) {
            LOG_MSG(LOG_ERROR, MOD, "NC_MSG_VALUE_TOO_WIDE", log_quote(table), log_quote(name),
                    in.widths[i] - 1);
            return nullptr;
        }
        if (i == s.ts)
            l.add(name, backdate ? start_text : std::string(v ? v : ""), false);
        else
            l.add(name, v ? v : "NULL", !nc_is_time_column(name) && has_text(v));
    }
    // The list can be empty even though the caller flagged columns, since NC_ID, vendor_id and
    // tech_id are dropped above. An update without columns is refused.
    if (l.names.empty()) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return nullptr;
    }
    if (!run(nc, form(table, l, true, nc_id), table, "nc_update"))
        return nullptr;
    // The lookup uses matched_time and not the record's own start, because the entry still has its
    // old start here even when it is being backdated.
    nc_record_entry *e = nc_shm_update(t.desc, in.values[s.key], matched_time, in, values, types, update,
                                       nc, cmp);
    if (e == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_ERROR_RET", "nc_shm_update");
        return nullptr;
    }
    // Moved only after the lookup and the slot writes have succeeded; from here on the entry is
    // found by its new start.
    if (backdate)
        e->version_time = t_rec;
    return e;
}

// Compares the start of the given version with that of the record and ends the earlier of the two
// one unit before the later one begins. Returns 1 on success and 0 on failure. The version must
// have the same key as the record, because nc_update searches the cache with the record's key.
int update_primary_endstamp(const char *table, const char *key_col, nc_input_array &in,
                            nc_context *nc, nc_write_flags flags, const nc_record_entry *version,
                            nc_table_desc *desc, const nc_compare_result *cmp)
{
    (void)flags;
    if (table == nullptr || key_col == nullptr || version == nullptr || desc == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return 0;
    }
    const special_slots s = find_slots(in, key_col);
    int32_t r = 0, record_id = 0;
    if (!s.complete() || !nc_int32_text(in.values[s.ts], &r)) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return 0;
    }
    // The sign is dropped because a cached first version may hold its start negated, which would
    // make it look older than it is.
    const int64_t start = abs64(version->version_time);
    int32_t version_id = 0;
    // Only the id of the version being closed is required: the cached one if that version is
    // older, otherwise the record's own, which nc_insert has just filled in.
    if (start < r && !stored_int(desc, version, "NC_ID", &version_id)) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_HASHTABLE_SEARCH_FAILED", log_quote(version->key),
                static_cast<int>(std::strlen(version->key)));
        return 0;
    }
    if (start >= r && !nc_int32_text(in.values[s.nc_id], &record_id)) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return 0;
    }
    // With starts 100 and 200, in either order, the result is 199.
    const int64_t end = (start > r ? start : r) - 1;
    in.owned.push_front(std::to_string(end));
    // This overwrites the record's own end stamp, so after two calls in a row the array holds the
    // value of the second.
    in.values[s.end] = in.owned.front().c_str();
    // Only the end stamp is flagged, so none of the record's other values spill into the version
    // being closed, which may be a different one.
    std::vector<int> update(in.count, 0);
    update[s.end] = 1;
    // Backdate is 0, so the start stays as it is. The matched time and the id are picked by the
    // same comparison, so the row and the cache entry belong to the same version.
    if (nc_update(table, key_col, in, nc, 0, 0, start < r ? start : r, start < r ? version_id : record_id,
                  update, cmp) == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_ERROR_RET", "nc_update");
        return 0;
    }
    return 1;
}
