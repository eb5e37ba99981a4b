/*
 * The entity mirror of hierarchy mode 2: each resolved element is merged
 * into the entity table of its NC table ("ei" in place of the name's first
 * two characters), keyed on the instance id the network register gives its
 * full distinguished name. The command line keeps hierarchy mode 1, so the
 * loader never reaches it today; the statement is built and kept exact.
 */
#include "nc_resolve.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "lc_context.h"
#include "log.h"
#include "map_columns.h"
#include "nc_cache.h"
#include "nc_sql.h"
#include "zef_string.h"

// Builds and runs the MERGE that mirrors one resolved element into its entity table.
// nc_update_entity_table collects the full distinguished name from the map handle and the vendor
// from the configuration, nc_form_entity_merge turns them and the record into one statement, and
// nc_run_statement executes and commits it. An empty string from the builder means the statement
// was refused, and nothing is run.
static const char *const MOD = "NC";

// The caller owns the returned copy and releases it with free. For example, "nc_cell" becomes
// "ei_cell"; a name shorter than two characters gives null.
char *get_entity_table_name(const char *table)
{
    if (table == nullptr || std::strlen(table) < 2) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return nullptr;
    }
    std::string name = std::string("ei") + (table + 2);
    char *copy = zef_strdup(name.c_str());
    if (copy == nullptr)
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
    return copy;
}

std::string nc_form_entity_merge(const char *table, const char *key_col, const nc_input_array &in,
                                 const char *fdn, const char *vendor)
{
    char *ei = get_entity_table_name(table);
    if (ei == nullptr)
        return std::string();
    const std::string entity = ei;
    std::free(ei);
    // Table and column names are spliced in unquoted, so each must pass the identifier check;
    // values go through nc_text_literal instead.
    if (!nc_plain_identifier(entity.c_str()) || !nc_plain_identifier(key_col) || fdn == nullptr ||
        vendor == nullptr)
        return std::string();
    std::string select, set, cols, vals;
    const char *key_value = nullptr;
    for (int i = 0; i < in.count; i++) {
        const char *name = in.cols[i]->name;
        const char *v = in.values[i];
        // The key is set aside and appended after the loop, where it closes the lists whose pieces
        // all end in a comma.
        if (nc_name_is(name, key_col)) {
            key_value = v;
            continue;
        }
        // Columns without a value stay out of the statement, so a matched row keeps what it holds
        // there.
        if (v == nullptr || v[0] == '\0' || nc_is_time_column(name))
            continue;
        if (!nc_plain_identifier(name))
            return std::string();
        select += nc_text_literal(v) + " " + name + ", ";
        set += std::string(set.empty() ? "" : ", ") + name + " = s." + name;
        cols += std::string(name) + ", ";
        vals += "s." + std::string(name) + ", ";
    }
    if (key_value == nullptr)
        return std::string();
    // The instance id is computed inside the SELECT, so the database resolves it in the same
    // statement that matches on it.
    const std::string instance = "JT_NETWORK.Find_Instance_for_Table('Generic', " +
                                 nc_text_literal(entity.c_str()).substr(0) + ", " + nc_text_literal(fdn) +
                                 ", NULL, NULL, NULL, NULL, " + nc_text_literal(vendor) + ")";
    select += nc_text_literal(key_value) + " " + key_col + ", " + instance + " instance_id";
    // instance_id is left out of SET because Oracle refuses to update a column used in the ON
    // condition. With key K and one column C, this gives "C = s.C, K = s.K, update_count =
    // d.update_count + 1"; a new row starts its count at 0.
    set += std::string(set.empty() ? "" : ", ") + key_col + " = s." + key_col +
           ", update_count = d.update_count + 1";
    cols += std::string(key_col) + ", instance_id, update_count";
    vals += "s." + std::string(key_col) + ", s.instance_id, 0";
    return "MERGE INTO " + entity + " d USING (SELECT " + select + " FROM DUAL) s ON (d.instance_id = s.instance_id)" +
           " WHEN MATCHED THEN UPDATE SET " + set + " WHEN NOT MATCHED THEN INSERT (" + cols + ") VALUES (" +
           vals + ")";
}

// Each path returns 1, so the result does not tell success from failure; failures show in the log.
int nc_update_entity_table(map_handle *h, const char *table, const char *key_col,
                           const nc_input_array &in, nc_context *nc)
{
    if (h == nullptr || nc == nullptr || table == nullptr || key_col == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_INVALID_FUNC_ARGS");
        return 1;
    }
    const char *fdn = nullptr;
    if (!map_get_var(h, "FDN", &fdn) || fdn == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "NC_NO_FDN_FIELD_IN_LIF", log_quote(table));
        return 1;
    }
    // The vendor is an argument of the instance lookup, so without a configuration or a vendor
    // name no statement is built.
    const char *vendor = nc->cfg != nullptr ? get_vendor_name(nc->cfg) : nullptr;
    if (vendor == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "NC_NO_VENDOR_DEFINED", log_quote(table));
        return 1;
    }
    const std::string sql = nc_form_entity_merge(table, key_col, in, fdn, vendor);
    if (sql.empty()) {
        LOG_MSG(LOG_ERROR, MOD, "NC_MSG_STATEMENT_REFUSED", log_quote(table));
        return 1;
    }
    /* Committed at once like every statement of the layer. */
    nc_run_statement(nc->db, nc->conn, sql.c_str(), "nc_update_entity_table");
    return 1;
}
