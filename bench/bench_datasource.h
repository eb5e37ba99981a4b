/*
 * The datasource rows of the end-to-end benchmarks: a LIF datasource of the
 * vendor "Acme" and technology "LTE" with its ruleset (id = datasource id),
 * made anew, and the one table relation a load configuration needs. Its load
 * map and loader configuration are the caller's.
 */
#ifndef OX_BENCH_DATASOURCE_H
#define OX_BENCH_DATASOURCE_H

#include <string>

inline std::string bench_datasource_sql(int id, const std::string &name)
{
    const std::string ds = std::to_string(id);
    return
        "DELETE FROM lc_loadmap WHERE ruleset_id = " + ds + ";"
        "DELETE FROM lc_ruleset WHERE ruleset_id = " + ds + ";"
        "DELETE FROM lc_loader_config WHERE datasource_id = " + ds + ";"
        "DELETE FROM lc_datasource WHERE datasource_id = " + ds + ";"
        "INSERT INTO lc_datasource (datasource_id, datasource_name, datasource_version, technology,"
        "  vendor, input_src_type) VALUES (" + ds + ", '" + name + "', '1', 'LTE', 'Acme', 'LIF');"
        "INSERT INTO lc_ruleset (ruleset_id, datasource_id) VALUES (" + ds + ", " + ds + ");"
        "INSERT INTO jt_vendor (vendor_id, vendor_name) VALUES (7, 'Acme') ON CONFLICT DO NOTHING;"
        "INSERT INTO jtd_technology (tech_id, tech_name) VALUES (3, 'LTE') ON CONFLICT DO NOTHING;"
        "INSERT INTO jt_file_control (file_type_id, file_description) VALUES (31, 'Acme_LTE')"
        "  ON CONFLICT DO NOTHING;"
        "INSERT INTO lc_relations (source_tabname, nc_tabname, access_key)"
        "  SELECT NULL, 'bench_cell_nc', 'cell_key'"
        "  WHERE NOT EXISTS (SELECT 1 FROM lc_relations WHERE nc_tabname = 'bench_cell_nc');";
}

#endif
