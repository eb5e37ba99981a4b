/*
 * Size statistics of the NC tables from the data dictionary, the segment
 * size estimate made from them, and the segment bounds and stability period
 * read from the environment.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "eh_table.h"
#include "lc_context.h"
#include "lc_loadmap.h"
#include "log.h"
#include "nc_cache.h"
#include "nc_engine.h"
#include "nc_query.h"
#include "nc_stats_internal.h"
#include "oom_guard.h"
#include "zef_string.h"

namespace {

// Measures the configured NC tables through dictionary and count queries and turns the figures
// into a segment size. nc_calc_size walks the relation list, has get_nctab_stats measure each new
// table name, adds up the shares from nc_table_share and leaves the statistics in the context,
// where nc_find_stats looks them up by name. nc_segment_size then scales such an estimate and fits
// it between bounds from the environment. A table that cannot be measured is left out of the sum,
// while a failure to build the statistics themselves gives -1.
const char *const MOD = "NC";
const int64_t DEFAULT_SHM_BOUND = 51200000;
const int64_t SMALLEST_SHM_BOUND = 5242880;

/* The first column of the first row as a 32-bit integer, 0 on any failure (logged). */
int32_t perform_simple_query(zefdb_ctx *db, zefdb_handle *conn, const std::string &sql)
{
    // A failed query and a true count of zero both come back as 0, so callers cannot tell them
    // apart except by the log.
    nc_query q(db, conn);
    if (!q.open(sql)) {
        LOG_MSG(LOG_WARNING, MOD, "GEN_MSG_QUERY_EXEC_ERROR");
        return 0;
    }
    if (q.first() != ZEFDB_ROW_READY) {
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_NO_DATA_FOUND", log_quote(sql.c_str()));
        return 0;
    }
    if (!q.next()) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_RETRIEVAL_FAILURE");
        return 0;
    }
    int32_t v = 0;
    if (!q.int32(0, &v)) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_COL_VALUE", "count(*)");
        return 0;
    }
    return v;
}

/* Column types and row width of a table (S6): false (logged) on failure. */
bool get_sys_data(zefdb_ctx *db, zefdb_handle *conn, const char *table, nctab_stats *t)
{
    nc_query q(db, conn);
    std::string sql =
        "select  CASE WHEN (data_type = 'VARCHAR2') THEN 1  WHEN (data_type = 'NUMBER' AND column_name IN "
        "('NC_ID', 'VENDOR_ID', 'TECH_ID')) THEN 2  WHEN (data_type = 'DATE')     THEN 3  ELSE 1  END AS "
        "data_type,  data_length, char_length from all_tab_columns  where table_name = UPPER(" +
        nc_sql_literal(table) + ")  order by column_id ";
    if (!q.open(sql)) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_QUERY_EXEC_ERROR");
        return false;
    }
    if (q.first() != ZEFDB_ROW_READY) {
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_NO_DATA_FOUND", log_quote(table));
        return false;
    }
    int64_t width = 0;
    t->col_types.clear();
    t->col_chars.clear();
    while (q.next()) {
        int32_t code = 0, length = 0, chars = 0;
        if (!q.int32(0, &code) || !q.int32(1, &length) || !q.int32(2, &chars)) {
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_COL_VALUE", "data_type, data_length, char_length");
            return false;
        }
        t->col_types.push_back(code == 2 ? NC_TYPE_INT : NC_TYPE_TEXT);
        t->col_chars.push_back(chars);
        width += code == 3 ? NC_TIME_SLOT_WIDTH : length;
    }
    if (q.fetch_failed()) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_RETRIEVAL_FAILURE_1", log_quote(table));
        return false;
    }
    t->cols = static_cast<int32_t>(t->col_types.size());
    t->row_width = static_cast<int32_t>(std::min<int64_t>(width, INT32_MAX));
    return true;
}

/* An environment value in bytes, or -1 when unset or not a number. */
int64_t env_bytes(const char *name)
{
    const char *v = std::getenv(name);
    if (!v || !*v)
        return -1;
    char *end = nullptr;
    long long n = std::strtoll(v, &end, 10);
    return *end == '\0' && n >= 0 ? n : -1;
}

nctab_stats *get_nctab_stats_unguarded(const char *table, zefdb_ctx *db, zefdb_handle *conn)
{
    if (!table || !*table || !db || !conn || std::strlen(table) >= sizeof(nctab_stats::name)) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return nullptr;
    }
    if (!nc_sql_identifier(table)) {
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_INVALID_TABLE_NAME", log_quote(table));
        return nullptr;
    }
    unsigned long oom_before = oom_events();
    std::unique_ptr<nctab_stats> t(new (std::nothrow) nctab_stats());
    if (!t) {
        oom_note();
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
        return nullptr;
    }
    std::memcpy(t->name, table, std::strlen(table) + 1);
    t->cols = perform_simple_query(
        db, conn, "select count(*) from all_tab_columns  where table_name = UPPER(" + nc_sql_literal(table) + ") ");
    if (t->cols == 0) {
        /* No such table in the dictionary: there is nothing to count or cache. */
        return nullptr;
    }
    t->rows = perform_simple_query(db, conn, std::string("select count(*) from ") + table + " ");
    try {
        if (!get_sys_data(db, conn, table, t.get())) {
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_ERROR_RET", "get_sys_data");
            return nullptr;
        }
    } catch (const std::bad_alloc &) {
        oom_note();
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
        return nullptr;
    }
    /* A count that failed short of memory reads as 0: such figures are not the table's. */
    if (oom_events() != oom_before)
        return nullptr;
    return t.release();
}

int64_t nc_calc_size_unguarded(nc_context *nc);

} // namespace

nctab_stats *get_nctab_stats(const char *table, zefdb_ctx *db, zefdb_handle *conn)
{
    return oom_guard(MOD, static_cast<nctab_stats *>(nullptr),
                     [&] { return get_nctab_stats_unguarded(table, db, conn); });
}

int nc_value_fits_column(const nctab_stats *t, int col, const char *value)
{
    if (!t || !value || col < 0 || col >= static_cast<int>(t->col_chars.size()) || t->col_chars[col] <= 0)
        return 1;
    int64_t chars = 0;
    for (const char *p = value; *p; p++)
        if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80)   /* not a continuation byte */
            chars++;
    return chars <= t->col_chars[col] ? 1 : 0;
}

int64_t nc_table_share(int64_t rows, int64_t width, int64_t *data, int64_t *index)
{
    // Both areas have NC_MIN_DATA_AREA as their floor. The index area switches at 1140 rows: 1139
    // rows get the minimum, 1140 rows get 1140 * 575 = 655500 bytes. Rows and width start as
    // 32-bit values in nc_calc_size, so their product fits in 64 bits.
    int64_t d = rows * width > NC_MIN_DATA_AREA ? rows * width : NC_MIN_DATA_AREA;
    int64_t i = rows >= 1140 ? rows * 575 : NC_MIN_DATA_AREA;
    if (data)
        *data = d;
    if (index)
        *index = i;
    return d + i;
}

void nc_free_stats(nc_stats *st)
{
    if (!st)
        return;
    // The tables vector owns the statistics objects; by_name refers to the same ones, so they are
    // deleted here once and not through the index.
    for (nctab_stats *t : st->tables)
        delete t;
    if (st->by_name)
        eh_free(st->by_name, 0);
    delete st;
}

int64_t nc_calc_size(nc_context *nc)
{
    return oom_guard(MOD, static_cast<int64_t>(-1), [&] { return nc_calc_size_unguarded(nc); });
}

namespace {

int64_t nc_calc_size_unguarded(nc_context *nc)
{
    if (!nc || !nc->cfg || !nc->cfg->relations || !nc->db || !nc->conn) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return -1;
    }
    nc_free_stats(nc->stats);
    nc->stats = nullptr;
    nc_stats *st = new (std::nothrow) nc_stats();
    if (!st || !(st->by_name = eh_create(20))) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_HASHTABLE_CREATE_FAILED");
        delete st;
        return -1;
    }
    int64_t estimate = 0;
    const relation_list *rl = nc->cfg->relations;
    try {
        /* Room first: a table's record is never held by nobody. */
        st->tables.reserve(static_cast<size_t>(std::max<int32_t>(rl->count, 0)));
        for (int32_t i = 0; i < rl->count; i++) {
            const char *name = rl->rows[i].nc_tabname;
            int32_t len = name ? static_cast<int32_t>(std::strlen(name)) : 0;
            if (len > 0 && eh_find(st->by_name, name, len))
                continue;   /* several relation rows name one NC table */
            unsigned long oom_before = oom_events();
            nctab_stats *t = get_nctab_stats(name, nc->db, nc->conn);
            if (!t && oom_events() != oom_before) {
                /* Short of memory, not an absent table: a size without it would be wrong. */
                nc_free_stats(st);
                return -1;
            }
            if (!t) {
                LOG_MSG(LOG_WARNING, MOD, "NC_TABLE_NAME_NULL", log_quote(name ? name : ""));
                continue;
            }
            st->tables.push_back(t);
            if (eh_enter(st->by_name, t->name, len, t, EH_UNIQUE) != 1) {
                LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_ELASTIC_GROW");
                nc_free_stats(st);
                return -1;
            }
            int64_t data = 0, index = 0;
            int64_t share = nc_table_share(t->rows, t->row_width, &data, &index);
            LOG_MSG(LOG_DEBUG, MOD, "NC_TABLE_MEMORY_6", log_quote(t->name), static_cast<long long>(data),
                    static_cast<int>(t->row_width), static_cast<int>(t->rows), static_cast<long long>(index),
                    static_cast<long long>(share));
            estimate += share;
        }
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_ELASTIC_GROW");
        nc_free_stats(st);
        return -1;
    }
    st->count = static_cast<int32_t>(st->tables.size());
    nc->stats = st;
    return estimate;
}

} // namespace

nctab_stats *nc_find_stats(nc_context *nc, const char *table)
{
    if (!nc || !nc->stats || !table)
        return nullptr;
    return static_cast<nctab_stats *>(eh_find(nc->stats->by_name, table, static_cast<int32_t>(std::strlen(table))));
}

uint64_t nc_segment_size(int64_t estimate)
{
    // The factors make 1.95 together: an estimate of 40000000 becomes about 78000000. The 9.2e18
    // test comes before the cast because converting a double beyond the int64_t range is
    // undefined.
    double scaled = estimate > 0 ? static_cast<double>(estimate) * 1.5 * 1.3 : 0.0;
    int64_t size = scaled >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(scaled);
    int64_t lower = env_bytes("QOB_SHM_MIN_SIZE");
    // An unset, malformed or too small minimum becomes DEFAULT_SHM_BOUND, not the smallest bound:
    // a setting of 1000000 gives 51200000.
    if (lower < SMALLEST_SHM_BOUND)
        lower = DEFAULT_SHM_BOUND;
    size = std::max(size, lower);
    int64_t upper = env_bytes("QOB_SHM_MAX_SIZE");
    // The maximum applies only when the variable exists, but then even a malformed value caps the
    // size, at DEFAULT_SHM_BOUND. It comes last and so wins over the minimum: with a minimum of
    // 100000000 and a maximum of 60000000 the result is 60000000.
    if (std::getenv("QOB_SHM_MAX_SIZE")) {
        if (upper < SMALLEST_SHM_BOUND)
            upper = DEFAULT_SHM_BOUND;
        size = std::min(size, upper);
    }
    return static_cast<uint64_t>(size);
}

int32_t nc_stability_period()
{
    const char *v = std::getenv("QOB_NC_STABILITY");
    if (!v)
        return 7200;
    char *end = nullptr;
    long n = std::strtol(v, &end, 10);
    // 900 is the lowest value accepted; 899, "900s" or an empty setting is logged and replaced by
    // 7200, whereas an unset variable gives 7200 silently.
    if (end == v || *end != '\0' || n < 900 || n > INT32_MAX) {
        LOG_MSG(LOG_WARNING, MOD, "NC_MSG_INVALID_STABILITY_VALUE", log_quote(v));
        return 7200;
    }
    return static_cast<int32_t>(n);
}

char *convert_to_uppercase(const char *text)
{
    if (!text)
        return nullptr;
    // The copy comes from malloc and belongs to the caller, who releases it with free as nc_lookup
    // does.
    char *copy = static_cast<char *>(std::malloc(std::strlen(text) + 1));
    return copy ? strupper(copy, text) : nullptr;
}
