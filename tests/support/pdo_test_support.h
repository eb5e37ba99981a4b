/*
 * The bulk-output fixture, shared by the suites that write rows through the
 * bulk output (its own, the record cache's dump, data availability): a kit
 * database with a datasource, its vendor, a load map naming one traffic
 * table, the loader's connection, the two object pools, a loader handle whose
 * context holds the bulk output, and the process log read back.
 */
#ifndef OX_TESTS_PDO_TEST_SUPPORT_H
#define OX_TESTS_PDO_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "eh_table.h"
#include "ld_comm.h"
#include "log.h"
#include "log_capture.h"
#include "pdo.h"
#include "pg_test.h"
#include "row_object.h"
#include "zefdb.h"

namespace pdot {

inline std::string env(const char *name)
{
    const char *v = std::getenv(name);
    return v ? v : "";
}

/* The data files (PDO_*) in a directory, sorted. */
inline std::vector<std::string> data_files(const std::string &dir)
{
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (std::strncmp(e->d_name, "PDO_", 4) == 0)
                out.push_back(dir + "/" + e->d_name);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

inline std::string file_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

/*
 * The configuration of datasource 1: vendor 7, ruleset 10, and the traffic
 * table perf_tab (id, name, tstamp, cnt, sv, other) with a primary key on the
 * first three columns; the load map names cnt as addvalue and sv as setvalue
 * (mixed case in the load map), other not at all; an NC table nc_cell is in
 * the load map too.
 */
const char *const kConfig =
    "DELETE FROM lc_loadmap; DELETE FROM lc_ruleset; DELETE FROM lc_datasource; "
    "DELETE FROM jt_vendor; DELETE FROM qob_load.rejects;"
    "DROP TABLE IF EXISTS perf_tab; DROP TABLE IF EXISTS nc_cell;"
    "CREATE TABLE perf_tab (id integer, name varchar(40), tstamp timestamp(0), cnt integer, "
    "  sv varchar(40), other varchar(40), PRIMARY KEY (id, name, tstamp));"
    "CREATE TABLE nc_cell (nc_id integer, cell_name varchar(40));"
    "INSERT INTO jt_vendor VALUES (7, 'ACME');"
    "INSERT INTO lc_datasource (datasource_id, datasource_name, datasource_version, vendor) "
    "  VALUES (1, 'ds', '1', 'ACME');"
    "INSERT INTO lc_ruleset VALUES (10, 1, 'rs');"
    "INSERT INTO lc_loadmap (ruleset_id, blockname, tabname, colname, update_mode) VALUES "
    "  (10, 'B', 'Perf_Tab', 'id', 'setvalue'), (10, 'B', 'perf_tab', 'name', 'setvalue'),"
    "  (10, 'B', 'perf_tab', 'tstamp', 'setvalue'), (10, 'B', 'perf_tab', 'CNT', 'AddValue'),"
    "  (10, 'B', 'perf_tab', 'sv', 'setvalue'), (10, 'B', 'nc_cell', 'cell_name', 'setvalue');";

class PdoTest : public oxpg::PgTest {
protected:
    void SetUp() override
    {
        oxpg::PgTest::SetUp();
        if (HasFatalFailure())
            return;
        mark();
        ASSERT_EQ(db().exec(kConfig), "");
        ASSERT_EQ(db().exec("DELETE FROM ox_compat.directories; INSERT INTO ox_compat.directories "
                            "VALUES ('SYS', 'EXT_DAT_DIR', '" + db().ext_dat_dir() + "')"),
                  "");
        clear_dir();
        zdb = zefdb_init(20, 10, 1);
        conn = zefdb_open(zdb, env("ORACLE_SID").c_str(), env("DB_USERNAME").c_str(),
                          env("DB_PASSWORD").c_str());
        ASSERT_NE(conn, nullptr);
        row_objects = mbm_init(1, map_create_row_object, map_clear_row_object, map_free_row_object);
        data_cols = mbm_init(16, map_create_data_col, map_clear_data_col, map_free_data_col);
        comm = ld_comm();
        comm.db = zdb;
        comm.conn = comm.conn2 = conn;
        handle.ctx = &comm;
        handle.run = nullptr;
    }
    void TearDown() override
    {
        if (comm.pdo)
            pdo_tidy(comm.pdo);
        comm.pdo = nullptr;
        mbm_tidy(row_objects);
        mbm_tidy(data_cols);
        row_objects = data_cols = nullptr;
        if (conn)
            zefdb_close(zdb, conn);
        if (zdb)
            zefdb_tidy(zdb);
        clear_dir();
    }
    void clear_dir()
    {
        for (const std::string &f : data_files(db().ext_dat_dir()))
            unlink(f.c_str());
    }
    bool init()
    {
        comm.pdo = pdo_init(zdb, conn, 1);
        return comm.pdo != nullptr;
    }

    /* Writes one row of the table; values by column name, nullptr for no container. */
    int write(const char *table, const std::vector<std::pair<const char *, const char *>> &cols)
    {
        mbm_block *b = mbm_get_block(row_objects);
        row_object *row = static_cast<row_object *>(b->obj);
        row->pool_block = b;
        em_addstr(&row->table_name, table);
        for (const auto &c : cols) {
            data_col *col = col_get_column(c.first, 1, 'S', nullptr, nullptr, "setvalue");
            col_add_data(col, nullptr, nullptr, strdup(c.second));
            row_enter_column_name(row, col);
        }
        int rc = pdo_write_row(&handle, row);
        mbm_release_block(row_objects, b);
        return rc;
    }
    std::vector<std::string> files() const { return data_files(db().ext_dat_dir()); }
    /* The text of a data file once every buffered line is written out. */
    std::string written(const std::string &path)
    {
        EXPECT_EQ(pdo_flush_files(comm.pdo), 1) << logged();
        return file_text(path);
    }

    std::string logged() const { return oxt::log_capture::since(mark_); }
    void mark() { mark_ = oxt::log_capture::size(); }

    zefdb_ctx *zdb = nullptr;
    zefdb_handle *conn = nullptr;
    ld_comm comm{};
    map_handle handle{};
    size_t mark_ = 0;
};

} // namespace pdot

#endif
