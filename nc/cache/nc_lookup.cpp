/*
 * LOOKUP of the expression language: one column of the version of an
 * element valid at a time, read from the NC cache under the segment's read
 * lock (or the lock this process already holds) and copied out as text.
 */
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "expr.h"
#include "log.h"
#include "nc_cache.h"
#include "nc_engine.h"
#include "oom_guard.h"
#include "zef_shm.h"
#include "zef_string.h"

namespace {

const char *const MOD = "NC";

/* The slot as LOOKUP answers it: decimal text for binary columns, TIMESTAMP without its sign. */
char *slot_copy(const nc_col_rec *col, const char *slot)
{
    std::vector<char> text(static_cast<size_t>(col->width) + 16);
    nc_slot_text(col, slot, text.data(), text.size());
    int32_t v = 0;
    if (std::strcmp(col->name, "TIMESTAMP") == 0 && nc_slot_int(slot, col->width, &v) && v < 0)
        std::snprintf(text.data(), text.size(), "%lld", -static_cast<long long>(v));
    return zef_strdup(text.data());
}

char *find_value(nc_context *nc, const char *table, const char *column, int32_t time, const char *key)
{
    nc_table_desc *desc = htable_find_desc(table, nc);
    if (!desc) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_ERROR_RET", "htable_find_desc");
        return nullptr;
    }
    nc_record_entry *version = htable_lookup(desc, key, time, nullptr);
    nc_record *rec = htable_record(desc, version);
    if (!rec) {
        LOG_MSG(LOG_INFO, MOD, "NC_MSG_NO_DATA_EXISTS", log_quote(table), log_quote(key), static_cast<int>(time));
        return nullptr;
    }
    const nc_col_rec *col = htable_find_col(desc, column);
    if (!col) {
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_DATA_CORRUPTION", log_quote(table));
        return nullptr;
    }
    char *copy = slot_copy(col, rec + col->offset);
    if (!copy)
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
    return copy;
}

} // namespace

char *nc_lookup(const char *table, const char *column, int32_t time, const char *key, void *ctx)
{
    nc_context *nc = static_cast<nc_context *>(ctx);
    if (!table || !column || !key || time <= 0 || !nc) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return nullptr;
    }
    if (!nc->meta) {
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_SHM_NOT_ATTACHED");
        return nullptr;
    }
    char *upper = convert_to_uppercase(column);
    if (!upper) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
        return nullptr;
    }
    /* A caller that already holds the segment's lock (the record road) reads under it. */
    bool take = !zef_shm_islocked();
    if (take && !htmem_lock(nc->shm_name, 'R')) {
        std::free(upper);
        return nullptr;
    }
    /* Short of memory under the lock the lookup finds nothing and the lock is still given back. */
    char *value = oom_guard(MOD, static_cast<char *>(nullptr),
                            [&] { return find_value(nc, table, upper, time, key); });
    std::free(upper);
    if (take && !htmem_unlock(nc->shm_name)) {
        std::free(value);
        return nullptr;
    }
    return value;
}

void nc_install_lookup(expr_workspace *ws)
{
    if (ws)
        expr_set_nc_lookup(ws, nc_lookup);
}
