/*
 * The cost of the secondary tables on a master insert: new elements of the
 * master nc_cell written as a master version is (INSERT with the sequence,
 * NC_ID read back, the version entered into the shared cache under the
 * write lock), alone and followed by the secondary pass over its two
 * secondary tables (nc_site and nc_area: two more INSERTs and read-backs and
 * cache entries). The ratio of the two rates is the secondary cost.
 *
 * The server comes from PGHOST/PGPORT; without them the private cluster of
 * scripts/pg-cluster is started. The database "ox_bench_nc_sec" is made with
 * scripts/db-init and the schema of tests/fixtures/nc_secondary_schema.sql;
 * the rehoming log goes to /tmp/ox_bench_nc_sec_log.
 */
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_pg.h"
#include "lc_context.h"
#include "lc_loadmap.h"
#include "nc_cache.h"
#include "nc_engine.h"
#include "nc_secondary.h"
#include "zef_time.h"
#include "zefdb.h"

namespace {

const char *const kDatabase = "ox_bench_nc_sec";
const char *const kLogDir = "/tmp/ox_bench_nc_sec_log";

bool prepare(std::string *why)
{
    if (!bench_pg_kit_database(kDatabase, why))
        return false;
    std::string file = bench_source_dir() + "/tests/fixtures/nc_secondary_schema.sql";
    std::string cmd = "psql -q -v ON_ERROR_STOP=1 -d " + std::string(kDatabase) + " -f '" + file +
                      "' >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0) {
        *why = "the schema could not be applied";
        return false;
    }
    return true;
}

struct Bench {
    zefdb_ctx *db = nullptr;
    zefdb_handle *conn = nullptr;
    lc_context lc{};
    vendor_data vendor{7, const_cast<char *>("7"), const_cast<char *>("v")};
    tech_data tech{3, const_cast<char *>("3")};
    nc_context *nc = nullptr;
    nc_table_desc *cell = nullptr;
    std::vector<const nc_col_rec *> cols = std::vector<const nc_col_rec *>(9);

    bool open()
    {
        setenv("TZ", "UTC", 1);
        setenv("QOB_INSTALL_INSTANCE", "ncsecbench", 1);
        mkdir(kLogDir, 0700);  // the rehoming log of the NC context
        setenv("QOB_LOG", kLogDir, 1);
        db = zefdb_init(20, 10, 1);
        conn = zefdb_open(db, kDatabase, getenv("PGUSER"), nullptr);
        if (!conn || zefdb_exec(db, conn, "TRUNCATE nc_cell, nc_site, nc_area") != 0)
            return false;
        lc.relations = load_relations_data(db, conn);
        lc.vendor = &vendor;
        lc.technology = &tech;
        nc = lc.relations ? nc_init(db, conn, &lc) : nullptr;
        cell = nc ? htable_find_desc("nc_cell", nc) : nullptr;
        return cell && htable_col_list(cell, cols.data(), 9) == 9;
    }
    ~Bench()
    {
        if (nc)
            nc_tidy(nc, 0);
        if (lc.relations)
            free_relations(lc.relations);
        if (conn)
            zefdb_close(db, conn);
        if (db)
            zefdb_tidy(db);
    }

    /* A first master version of element i as the NC writer makes it: false on any failure. */
    bool master_insert(long i, long t, std::vector<std::string> *v)
    {
        std::string n = std::to_string(i);
        char *start = get_db_date_string_from_int(-t);
        std::string sql = "INSERT INTO nc_cell (NC_ID,CELL_NAME,SITE_NAME,BSC_NAME,TIMESTAMP,"
                          "CELL_TYPE,ENDSTAMP,vendor_id,tech_id) VALUES (nc_cell_seq.nextval,'c" +
                          n + "','s" + n + "','b" + n + "'," + start + ",'macro'," +
                          "to_date('2038-01-19 03:14:07','YYYY-MM-DD HH24:Mi:SS'),7,3)";
        std::string back = "SELECT NC_ID FROM nc_cell WHERE CELL_NAME = 'c" + n +
                           "' AND timestamp = " + start;
        free(start);
        if (zefdb_exec(db, conn, sql.c_str()) != 0 || zefdb_exec(db, conn, back.c_str()) != 0 ||
            zefdb_get_result(db, conn) != 1)
            return false;
        zefdb_row_desc *row = zefdb_next_row(db, conn);
        char raw[8];
        int len = 0;
        int32_t id = 0;
        if (!row || zefdb_value(db, row, 0, raw, sizeof raw, &len) != 0)
            return false;
        memcpy(&id, raw, 4);
        *v = {std::to_string(id), "c" + n, "s" + n, "b" + n, std::to_string(t), "macro", "7", "3",
              "2147483647"};
        std::vector<const char *> names(9), vals(9);
        std::vector<int32_t> widths(9), types(9);
        for (int k = 0; k < 9; k++) {
            names[k] = cols[k]->name;
            vals[k] = (*v)[k].c_str();
            widths[k] = cols[k]->width;
            types[k] = nc_col_is_binary(cols[k]->name) ? NC_TYPE_INT : NC_TYPE_TEXT;
        }
        if (htmem_lock(nc->shm_name, 'W') != 1)
            return false;
        bool ok = nc_shm_insert(nc_find_stats(nc, "nc_cell"), cell, (*v)[1].c_str(), t, 9,
                                names.data(), vals.data(), widths.data(), types.data(), nc, 0);
        return htmem_unlock(nc->shm_name) == 1 && ok;
    }
};

void run(benchmark::State &state, bool secondaries)
{
    std::string why;
    if (!prepare(&why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    Bench b;
    if (!b.open()) {
        state.SkipWithError("cannot open the NC context");
        return;
    }
    long i = 0;
    const long t = 1700000000;
    std::vector<std::string> v;
    for (auto _ : state) {
        if (!b.master_insert(++i, t, &v)) {
            state.SkipWithError("master insert failed");
            return;
        }
        if (secondaries) {
            const char *vals[9];
            for (int k = 0; k < 9; k++)
                vals[k] = v[k].c_str();
            char locked = 0;
            if (nc_upd_secondary_tables("nc_cell", b.cols.data(), vals, 4, 9, t, b.nc, &locked) != 1) {
                state.SkipWithError("secondary pass failed");
                return;
            }
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_MasterInsertAlone(benchmark::State &state) { run(state, false); }
void BM_MasterInsertWithTwoSecondaries(benchmark::State &state) { run(state, true); }

} // namespace

BENCHMARK(BM_MasterInsertAlone)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_MasterInsertWithTwoSecondaries)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();
BENCHMARK_MAIN();
