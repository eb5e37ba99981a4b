/*
 * The one-time build of the NC area: the process that creates it reads every
 * NC table of the statistics from the database into the shared segment
 * (descriptors, column records and index, every version), all under the
 * write lock that htmem_attach hands over, so no other process ever sees a
 * half-built area. A build that fails raises the overflow flag: every loader
 * stops, and the next start builds a fresh segment.
 */
#include "nc_cache.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>
#include <vector>

#include "lc_context.h"
#include "lc_loadmap.h"
#include "log.h"
#include "nc_engine.h"
#include "nc_query.h"
#include "oom_guard.h"
#include "zef_ht.h"
#include "zef_time.h"

namespace {

const char *const MOD = "NC";

/* One column of a table as the data dictionary lists it, in column-id order. */
struct dict_col {
    std::string name;
    int32_t data_length;
    int32_t column_id;
};

bool is_time_column(const char *name)
{
    return strcasecmp(name, "TIMESTAMP") == 0 || strcasecmp(name, "ENDSTAMP") == 0;
}

/* Slot width of a column: at least the "NULL" marker for every column, the tag for binary ones. */
int32_t slot_width(const dict_col &c)
{
    // NC_ID is kept as an integer and takes no extra byte; any other column that is not a time
    // gets one for the closing zero. The floor then applies: NC_ID with a data length of 4 is
    // raised to 6 so that the tag fits, while VENDOR_ID with 22 keeps 23.
    const char *name = c.name.c_str();
    int32_t w = 0;
    if (strcasecmp(name, "NC_ID") == 0)
        w = c.data_length;
    else if (is_time_column(name))
        w = NC_TIME_SLOT_WIDTH;
    else
        w = c.data_length + 1;
    return std::max<int32_t>(w, nc_col_is_binary(name) ? 6 : NC_MIN_TEXT_SLOT_WIDTH);
}

bool access_key_of(nc_context *nc, const char *table, char key[136])
{
    key[0] = '\0';
    if (lc_get_nctab_info(table, nc->cfg, key) == 0 || key[0] == '\0') {
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_LC_REL_FAILED", log_quote(table));
        return false;
    }
    return true;
}

std::string dictionary_query(const char *select, const char *table)
{
    // Both readers of the dictionary depend on this order: read_dictionary's list assigns the slot
    // offsets by it and build_column_string lists the selected columns by it, which is what lets
    // rows be bound by position.
    return std::string(select) + " where table_name = UPPER(" + nc_sql_literal(table) +
           ") order by column_id ";
}

/* Descriptors of every table, entered under their names. */
bool create_and_pop_g_tabs(nc_context *nc)
{
    nc_stats *st = nc->stats;
    zef_ht_table *descs = zef_ht_create(std::max<int32_t>(st->count, 1));
    if (!descs) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_HASHTABLE_CREATE_FAILED");
        return false;
    }
    for (nctab_stats *t : st->tables) {
        size_t len = std::strlen(t->name);
        zef_ht_table *flapping = zef_ht_create(1000);
        nc_table_desc *d = static_cast<nc_table_desc *>(htmem_alloc(sizeof(nc_table_desc)));
        if (!flapping || !d || len >= sizeof d->name) {
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_HASHTABLE_CREATE_FAILED");
            return false;
        }
        // Zeroing leaves the column hash, version index and data area empty until
        // create_and_pop_cols and pop_table fill them, and the lookups test for that.
        std::memset(d, 0, sizeof *d);
        std::memcpy(d->name, t->name, len);
        d->flapping = flapping;
        if (zef_ht_enter(descs, d->name, static_cast<int32_t>(len), d, EH_UNIQUE) != 1) {
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_HASHTABLE_ADD_FAILED", log_quote(t->name));
            return false;
        }
    }
    // Published only when every table is in, because the later steps find their descriptors
    // through it.
    nc->meta->desc_table = descs;
    return true;
}

/* The dictionary's columns of a table (S1), or false (logged). */
bool read_dictionary(nc_context *nc, const char *table, std::vector<dict_col> *cols)
{
    nc_query q(nc->db, nc->conn);
    if (!q.open(dictionary_query("SELECT column_name , DATA_LENGTH , column_id FROM ALL_TAB_COLS",
                                 table))) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_QUERY_EXEC_ERROR");
        return false;
    }
    // first makes the first row ready and the loop's next hands it out, so no row is lost. A table
    // without a single column in the dictionary is an error here, unlike a table without rows in
    // pop_table.
    if (q.first() != ZEFDB_ROW_READY) {
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_NO_DATA_FOUND", log_quote(table));
        return false;
    }
    while (q.next()) {
        dict_col c;
        nc_value name = q.value(0);
        // insert_ht_col_recs copies the name without measuring it, so the limit of 128 bytes must
        // hold here. A negative length would give a slot width with no meaning.
        if (name.status != 0 || name.text.empty() || name.text.size() > 128 ||
            !q.int32(1, &c.data_length) || !q.int32(2, &c.column_id) || c.data_length < 0) {
            LOG_MSG(LOG_ERROR, MOD, "NC_MSG_FAILED_COL_DATA", log_quote(table));
            return false;
        }
        c.name = name.text;
        cols->push_back(c);
    }
    // The loop ends in the same way at the last column and on a broken fetch; a shortened list
    // would build records without some of their columns.
    if (q.fetch_failed()) {
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_FAILED_COL_DATA", log_quote(table));
        return false;
    }
    return true;
}

/* One column into the segment-wide index and the table's column hash. */
bool insert_ht_col_recs(nc_context *nc, const char *table, const char *key_col, const dict_col &c,
                        zef_ht_table *col_hash, int32_t *offset)
{
    const char *name = c.name.c_str();
    bool is_key = strcasecmp(name, key_col) == 0;
    // The access key and NC_ID must each stand in column 1 or 2 of the table, in either order;
    // another layout fails the build.
    if ((is_key || strcasecmp(name, "NC_ID") == 0) && c.column_id != 1 && c.column_id != 2) {
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_TABLE_FORMAT_ERROR", log_quote(table), log_quote(key_col));
        return false;
    }
    nc_col_table_rec *ct = static_cast<nc_col_table_rec *>(htmem_alloc(sizeof(nc_col_table_rec)));
    nc_col_rec *cr = ct ? static_cast<nc_col_rec *>(htmem_alloc(sizeof(nc_col_rec))) : nullptr;
    if (!cr)
        return false;
    std::memset(ct, 0, sizeof *ct);
    std::memcpy(ct->column, name, c.name.size());
    std::memcpy(ct->table, table, std::min(std::strlen(table), sizeof ct->table - 1));
    ct->key_flag = is_key ? 1 : 0;
    std::memset(cr, 0, sizeof *cr);
    std::memcpy(cr->name, name, c.name.size());
    cr->key_flag = ct->key_flag;
    cr->offset = *offset;
    cr->width = slot_width(c);
    cr->column_id = c.column_id;
    int32_t len = static_cast<int32_t>(c.name.size());
    // The segment-wide index is entered without EH_UNIQUE because names such as NC_ID come back in
    // table after table; within one table a column name may appear once only.
    if (zef_ht_enter(nc->meta->col_table, ct->column, len, ct, 0) != 1 ||
        zef_ht_enter(col_hash, cr->name, len, cr, EH_UNIQUE) != 1) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_HASHTABLE_ADD_FAILED", log_quote(name));
        return false;
    }
    // Tested in 64 bits before the sum is stored. Each column starts where the previous one ended:
    // widths 6, 11 and 20 give offsets 0, 6 and 17, and nc_shm_insert packs its values by the same
    // widths. This failure is not logged here but by create_and_pop_cols.
    if (static_cast<int64_t>(*offset) + cr->width > INT32_MAX)
        return false;
    *offset += cr->width;
    return true;
}

/* Column records of every table and the segment-wide column index. */
bool create_and_pop_cols(nc_context *nc)
{
    int64_t total = 0;
    for (nctab_stats *t : nc->stats->tables)
        total += t->cols;
    nc->meta->col_table = zef_ht_create(static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(total, 1), INT32_MAX)));
    if (!nc->meta->col_table) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_HASHTABLE_CREATE_FAILED");
        return false;
    }
    for (nctab_stats *t : nc->stats->tables) {
        char key_col[136];
        std::vector<dict_col> cols;
        if (!access_key_of(nc, t->name, key_col) || !read_dictionary(nc, t->name, &cols))
            return false;
        nc_table_desc *d = static_cast<nc_table_desc *>(zef_ht_find(nc->meta->desc_table, t->name,
                                                                   static_cast<int32_t>(std::strlen(t->name))));
        zef_ht_table *col_hash = d ? zef_ht_create(static_cast<int32_t>(cols.size())) : nullptr;
        if (!col_hash) {
            LOG_MSG(LOG_ERROR, MOD, "NC_MSG_FAILED_COL_DATA", log_quote(t->name));
            return false;
        }
        int32_t offset = 0;
        for (const dict_col &c : cols)
            if (!insert_ht_col_recs(nc, t->name, key_col, c, col_hash, &offset)) {
                LOG_MSG(LOG_ERROR, MOD, "NC_MSG_FAILED_COL_DATA", log_quote(t->name));
                return false;
            }
        // The hash is attached after its last column, so a descriptor never shows a partial set of
        // columns.
        d->col_hash = col_hash;
    }
    return true;
}

/*
 * The select list of a table's rows (S2): the qualified columns in
 * column-id order, the time columns through to_char. names gets the
 * dictionary's names in the same order: the rows are bound by position, so
 * whatever the server calls a to_char item does not matter.
 */
bool build_column_string(nc_context *nc, const char *table, std::string *list,
                         std::vector<std::string> *names)
{
    nc_query q(nc->db, nc->conn);
    if (!q.open(dictionary_query("select column_name , column_id from all_tab_cols", table))) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_QUERY_EXEC_ERROR");
        return false;
    }
    if (q.first() != ZEFDB_ROW_READY) {
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_NO_DATA_FOUND", log_quote(table));
        return false;
    }
    while (q.next()) {
        nc_value v = q.value(0);
        // The name goes into the statement unquoted, so anything that is not accepted as an
        // identifier stops the build here; pop_table applies the same test to the table name
        // before calling.
        if (v.status != 0 || !nc_sql_identifier(v.text.c_str())) {
            LOG_MSG(LOG_ERROR, MOD, "NC_MSG_FAILED_COL_DATA", log_quote(table));
            return false;
        }
        std::string item = std::string(table) + "." + v.text;
        // to_char fixes the layout that get_time_t parses in convert_row, whatever the server's
        // date settings are. For a table T with columns ID and TIMESTAMP the list becomes
        // T.ID,to_char(T.TIMESTAMP,'YYYY-MM-DD HH24:Mi:SS').
        if (is_time_column(v.text.c_str()))
            item = "to_char(" + item + ",'YYYY-MM-DD HH24:Mi:SS')";
        *list += (list->empty() ? "" : ",") + item;
        names->push_back(v.text);
    }
    return !q.fetch_failed();
}

/* The table's version index and data area, sized from its statistics. */
bool htable_create(nc_table_desc *d, const nctab_stats *t)
{
    // A row width of 100 and 1000 rows give 195000 bytes. The factor of 1.95 leaves slack, so that
    // versions added later can fit before reserve has to move the area. Working in double keeps
    // the product from overflowing.
    double area = static_cast<double>(t->row_width) * t->rows * 1.5 * 1.3;
    int64_t size = std::max<int64_t>(static_cast<int64_t>(area), NC_MIN_DATA_AREA);
    d->version_index = zef_ht_create(t->rows > 0 ? t->rows : 50);
    if (!d->version_index) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_HASHTABLE_CREATE_FAILED");
        return false;
    }
    // area_size is a 32-bit count, so an estimate above INT32_MAX is not even tried and ends as a
    // failed allocation.
    d->data_area = area > INT32_MAX ? nullptr : static_cast<char *>(htmem_alloc(size));
    if (!d->data_area) {
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_SHM_ALLOC_FAILED", static_cast<long long>(size));
        return false;
    }
    d->used = 0;
    d->area_size = static_cast<int32_t>(size);
    return true;
}

/* One fetched row as the texts and types of its version; false (logged) for a value that does not fit. */
struct row_values {
    std::vector<std::string> texts;
    std::vector<int32_t> types;
    std::string key;
    int64_t time = 0;
    bool has_key = false;
};

bool convert_row(const nc_query &q, const std::vector<const nc_col_rec *> &cols, const char *key_col,
                 const char *table, row_values *r)
{
    for (size_t i = 0; i < cols.size(); i++) {
        const nc_col_rec *c = cols[i];
        nc_value v = q.value(static_cast<int>(i));
        if (v.status < 0) {
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_COL_VALUE", log_quote(c->name));
            return false;
        }
        // SQL NULL and a zero-length text are stored alike, as the marker.
        bool empty = v.status == ZEFDB_NULL || v.text.empty();
        std::string text = empty ? "NULL" : v.text;
        int32_t type = empty ? NC_TYPE_NULL : NC_TYPE_TEXT;
        // The key is taken from the server's text before any conversion. An empty one leaves
        // has_key false, which pop_table turns into a failure.
        if (strcasecmp(c->name, key_col) == 0 && !empty) {
            r->key = v.text;
            r->has_key = true;
        }
        if (is_time_column(c->name) && !empty) {
            time_t t = 0;
            if (!get_time_t(v.text.c_str(), &t) || t < INT32_MIN || t > INT32_MAX) {
                LOG_MSG(LOG_ERROR, MOD, "NC_MSG_CORRUPT_METADATA", log_quote(table), log_quote(c->name),
                        static_cast<int>(c->width));
                return false;
            }
            text = std::to_string(static_cast<long long>(t));
            type = NC_TYPE_INT;
            // Only TIMESTAMP dates the version; ENDSTAMP stays in its slot. A row with a NULL
            // TIMESTAMP keeps time 0.
            if (strcasecmp(c->name, "TIMESTAMP") == 0)
                r->time = t;
        } else if (!empty && nc_col_is_binary(c->name)) {
            type = NC_TYPE_INT;
        }
        // The remaining binary columns are handed on as text, so this is where an id such as "7.5"
        // or a text too long for its slot is refused.
        if (!nc_slot_fits(c->width, text.c_str(), type)) {
            LOG_MSG(LOG_ERROR, MOD, "NC_MSG_CORRUPT_METADATA", log_quote(table), log_quote(c->name),
                    static_cast<int>(c->width));
            return false;
        }
        r->texts.push_back(text);
        r->types.push_back(type);
    }
    return true;
}

/* Every row of one table into its data area. */
bool pop_table(nc_context *nc, nctab_stats *t)
{
    char key_col[136];
    if (!access_key_of(nc, t->name, key_col))
        return false;
    nc_table_desc *d = static_cast<nc_table_desc *>(zef_ht_find(nc->meta->desc_table, t->name,
                                                               static_cast<int32_t>(std::strlen(t->name))));
    std::string list;
    std::vector<std::string> names;
    // Evaluation order matters: the table name is tested as an identifier before
    // build_column_string puts it into the text.
    if (!d || !nc_sql_identifier(t->name) || !build_column_string(nc, t->name, &list, &names)) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_ERROR_RET", "build_column_string");
        return false;
    }
    std::vector<const nc_col_rec *> cols;
    for (const std::string &n : names) {
        const nc_col_rec *c = htable_find_col(d, n.c_str());
        if (!c) {
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_HASHTABLE_SEARCH_FAILED", log_quote(n.c_str()),
                    static_cast<int>(cols.size()));
            return false;
        }
        cols.push_back(c);
    }
    nc_query q(nc->db, nc->conn);
    if (!q.open("select " + list + " from " + t->name + " ")) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_QUERY_EXEC_ERROR");
        return false;
    }
    // The statistics, the query and the column records must agree on the count, since
    // nc_shm_insert receives t->cols and reads that many elements from arrays of cols.size().
    if (q.column_count() != t->cols || static_cast<int32_t>(cols.size()) != t->cols) {
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_INVALID_NUMCOLS", log_quote(t->name));
        return false;
    }
    // An empty table is legal: ZEFDB_NO_ROWS skips the loop below, yet the table still gets its
    // index and area, so versions can be inserted later.
    int first = q.first();
    if (first == ZEFDB_FAIL) {
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_NO_DATA_FOUND", log_quote(t->name));
        return false;
    }
    if (!htable_create(d, t)) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_ERROR_RET", "htable_create");
        return false;
    }
    std::vector<const char *> col_names, values;
    std::vector<int32_t> widths;
    for (const nc_col_rec *c : cols) {
        col_names.push_back(c->name);
        widths.push_back(c->width);
    }
    values.resize(cols.size());
    while (first == ZEFDB_ROW_READY && q.next()) {
        row_values r;
        if (!convert_row(q, cols, key_col, t->name, &r))
            return false;
        if (!r.has_key) {
            LOG_MSG(LOG_ERROR, MOD, "NC_MSG_INVAL_RET_KEY", log_quote(key_col), log_quote(t->name));
            return false;
        }
        // The pointers are taken only after convert_row has finished, because a growing vector may
        // move its strings. They live as long as r does, which is enough since nc_shm_insert
        // writes the values into the data area.
        for (size_t i = 0; i < cols.size(); i++)
            values[i] = r.texts[i].c_str();
        if (!nc_shm_insert(t, d, r.key.c_str(), r.time, t->cols, col_names.data(), values.data(),
                           widths.data(), r.types.data(), nc, 1)) {
            LOG_MSG(LOG_ERROR, MOD, "NC_MSG_FAILED_POP_DATA", log_quote(t->name), static_cast<int>(t->cols));
            return false;
        }
    }
    // A fetch that breaks off must fail the build, or the table would pass as complete with part
    // of its rows.
    if (q.fetch_failed()) {
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_NO_DATA_FOUND", log_quote(t->name));
        return false;
    }
    return true;
}

bool create_and_pop_private(nc_context *nc)
{
    for (nctab_stats *t : nc->stats->tables)
        if (!pop_table(nc, t))
            return false;
    return true;
}

} // namespace

int htable_init(int64_t estimate, nc_context *nc, zefdb_ctx *db, zefdb_handle *conn)
{
    if (!nc || !nc->stats || !db || !conn || !nc->shm_name) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return -1;
    }
    nc->db = db;
    nc->conn = conn;
    uint64_t size = nc_segment_size(estimate);
    int32_t stability = nc_stability_period();
    LOG_MSG(LOG_DEBUG, MOD, "NC_SHM_MEMORY_SIZE_1", static_cast<unsigned long long>(size));
    // A negative answer is a failure, 1 a new area that this process must fill; any other value
    // skips the build.
    int attached = htmem_attach(nc, size);
    if (attached < 0) {
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_SHM_CANNOT_ATTACH");
        return -1;
    }
    if (attached == 1) {
        /* htmem_attach handed over the write lock with the new area. */
        nc->meta->stability = stability;
        LOG_MSG(LOG_DEBUG, MOD, "NC_FLAPPING_STABILITY_PERIOD", static_cast<int>(stability));
        /* Short of memory the build fails like any other: flagged, and the lock given back. */
        bool built = oom_guard(MOD, false, [&] {
            // The order is fixed: the column step looks up the descriptors of the first, and the
            // row step needs the column hashes of the second. The first false ends the chain.
            return create_and_pop_g_tabs(nc) && create_and_pop_cols(nc) &&
                   create_and_pop_private(nc);
        });
        if (!built) {
            LOG_MSG(LOG_ERROR, MOD, "NC_MSG_TAB_CANNOT_CREATE");
            // Raised while the write lock is still held, so the next holder finds the flag set
            // instead of taking the partial area for a finished one.
            nc_shm_set_overflow(nc, 1);
        }
        htmem_build_done(nc);
        /* The build's last query must not keep the NC tables in an open transaction. */
        zefdb_commit(db, conn);
        // htmem_unlock stands first so that it runs after a failed build too; with the operands
        // swapped the short circuit would return with the lock still held.
        if (!htmem_unlock(nc->shm_name) || !built)
            return -1;
    }
    LOG_MSG(LOG_INFO, MOD, keep_nc_history() ? "NC_KEEP_HISTORY" : "NC_NO_HISTORY");
    return attached;
}
