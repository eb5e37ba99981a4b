/*
 * The bulk output against a raw COPY, in the same run: 1M rows of a traffic
 * table of 10 columns through pdo_write_row and pdo_load_files (data files,
 * then qob_load.load_file with its merge on the primary key), and the same
 * final rows from one file into an empty copy of the table with COPY; and
 * pdo_write_row alone against the same lines through a buffered fwrite.
 *
 * The server comes from PGHOST/PGPORT; without them the private cluster of
 * scripts/pg-cluster is started. The database "ox_bench_pdo" is made with
 * scripts/db-init; its EXT_DAT_DIR is /tmp/ox_bench_pdo_ext.
 */
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <new>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_pg.h"
#include "bench_pg_exec.h"
#include "ld_comm.h"
#include "pdo.h"
#include "row_object.h"
#include "zefdb.h"

/* Every operator new of the process is counted, to show what a row costs in allocations. */
std::atomic<long> g_news{0};
#pragma GCC diagnostic ignored "-Wmismatched-new-delete" /* new and delete both use malloc here */

// Replaces the global operator for the whole process, so allocations by the standard library are
// counted as well, while direct malloc and strdup calls are not. A size of 0 is raised to 1
// because malloc(0) may return null, which would look like exhausted memory. Relaxed order is
// enough for a plain count that guards no other data.
void *operator new(size_t n)
{
    g_news.fetch_add(1, std::memory_order_relaxed);
    if (void *p = malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { free(p); }
// The sized form must be replaced too, since the compiler may call either one and both have to
// match the malloc above.
void operator delete(void *p, size_t) noexcept { free(p); }

namespace {

const char *const kDatabase = "ox_bench_pdo";
const char *const kExtDir = "/tmp/ox_bench_pdo_ext";
const long kRows = 1000000;
// The order is that of the table's columns and of the values from row_values; the three must be
// changed together.
const char *const kColumns[10] = {"id", "name", "tstamp", "c4", "c5", "c6", "c7", "c8", "c9", "c10"};

bool admin(const std::string &sql, std::string *why)
{
    return bench_pg_exec(kDatabase, sql, why);
}

// Makes the database ready and rebuilds both tables and the load configuration, so each benchmark
// starts from empty tables whatever ran before. It returns false with the reason in *why.
bool prepare(std::string *why)
{
    if (!bench_pg_server(why))
        return false;
    mkdir(kExtDir, 0755);
    // The mode given to mkdir is cut by the umask and has no effect on a directory that already
    // exists, so it is set again here.
    chmod(kExtDir, 0755);
    std::string init = std::string("OX_EXT_DAT_DIR=") + kExtDir + " '" + bench_source_dir() +
                       "/scripts/db-init' " + kDatabase + " >/dev/null";
    if (system(init.c_str()) != 0) {
        *why = "scripts/db-init failed";
        return false;
    }
    /* 10 columns, the first three the key; four added up, three set */
    return admin("DROP TABLE IF EXISTS bench_tab, bench_copy;"
                 "CREATE TABLE bench_tab (id integer, name varchar(40), tstamp timestamp(0), "
                 "  c4 integer, c5 integer, c6 numeric(12,2), c7 bigint, c8 varchar(40), "
                 "  c9 varchar(40), c10 integer, PRIMARY KEY (id, name, tstamp));"
                 "CREATE TABLE bench_copy (LIKE bench_tab INCLUDING ALL);"
                 "DELETE FROM lc_loadmap; DELETE FROM lc_ruleset; DELETE FROM lc_datasource;"
                 "DELETE FROM jt_vendor;"
                 "INSERT INTO jt_vendor VALUES (7, 'ACME');"
                 "INSERT INTO lc_datasource (datasource_id, datasource_name, datasource_version, "
                 "  vendor) VALUES (1, 'bench', '1', 'ACME');"
                 "INSERT INTO lc_ruleset VALUES (10, 1, 'rs');"
                 "INSERT INTO lc_loadmap (ruleset_id, blockname, tabname, colname, update_mode) "
                 "SELECT 10, 'B', 'bench_tab', c, CASE WHEN c IN ('c4','c5','c6','c7') THEN "
                 "  'addvalue' ELSE 'setvalue' END FROM unnest(ARRAY['id','name','tstamp','c4',"
                 "  'c5','c6','c7','c8','c9','c10']) c;",
                 why);
}

/* The values of row i, in column order; tstamp as epoch seconds. */
void row_values(long i, std::string v[10])
{
    // For i = 100 the row is 100, cell-100, 1231169400, 100, 2, 100.25, 300, label-9, x, 0. The id
    // alone makes each key unique, so the merge never folds two rows into one and the table must
    // end with as many rows as were written. No value contains the delimiter or a line break, so
    // lines can be joined without escaping.
    v[0] = std::to_string(i);
    v[1] = "cell-" + std::to_string(i % 977);
    // Goes through 96 steps of 900 seconds, which is one day of quarter hours, and then starts
    // over.
    v[2] = std::to_string(1231165800 + (i % 96) * 900);
    v[3] = std::to_string(i % 1000);
    v[4] = std::to_string(i % 7);
    v[5] = std::to_string(i % 10000) + ".25";
    v[6] = std::to_string(i * 3);
    v[7] = "label-" + std::to_string(i % 13);
    v[8] = "x";
    v[9] = std::to_string(i % 2);
}

void BM_PdoWriteAndLoad(benchmark::State &state)
{
    std::string why;
    if (!prepare(&why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    // Keeps local time equal to UTC, in line with the gmtime used below for the comparison file.
    setenv("TZ", "UTC", 1);
    zefdb_ctx *db = zefdb_init(20, 10, 1);
    zefdb_handle *conn = zefdb_open(db, kDatabase, getenv("PGUSER"), nullptr);
    if (!conn) {
        state.SkipWithError("cannot connect");
        return;
    }
    ld_comm comm{};
    comm.db = db;
    // Both connection slots share one handle, so it is closed only once at the end.
    comm.conn = comm.conn2 = conn;
    comm.pdo = pdo_init(db, conn, 1);
    map_handle h{&comm, nullptr};
    // The two pools are globals that the row and column functions below draw from, so they must
    // exist before the first block or column is taken.
    row_objects = mbm_init(1, map_create_row_object, map_clear_row_object, map_free_row_object);
    data_cols = mbm_init(16, map_create_data_col, map_clear_data_col, map_free_data_col);
    if (!comm.pdo) {
        state.SkipWithError("pdo_init failed");
        return;
    }
    mbm_block *b = mbm_get_block(row_objects);
    row_object *row = static_cast<row_object *>(b->obj);
    row->pool_block = b;
    em_addstr(&row->table_name, "bench_tab");
    data_col *cols[10];
    // One row object with its ten columns is built once and used for every row. Each column gets
    // an empty first value here, so that the loop only has to replace it.
    for (int c = 0; c < 10; c++) {
        cols[c] = col_get_column(kColumns[c], 1, 'S', nullptr, nullptr, "setvalue");
        col_add_data(cols[c], nullptr, nullptr, strdup(""));
        row_enter_column_name(row, cols[c]);
    }
    std::string v[10];
    double copy_seconds = 0;
    for (auto _ : state) {
        // Both tables are emptied before the clock starts, so truncation is not part of the time
        // and the final row count is exact.
        admin("TRUNCATE bench_tab, bench_copy", &why);
        auto t0 = std::chrono::steady_clock::now();
        for (long i = 0; i < kRows; i++) {
            row_values(i, v);
            // Each column is given its own heap copy, because v is overwritten for the next row.
            for (int c = 0; c < 10; c++)
                col_replace_data(cols[c], nullptr, nullptr, strdup(v[c].c_str()));
            if (pdo_write_row(&h, row) != 1) {
                state.SkipWithError("pdo_write_row failed");
                return;
            }
        }
        // An intermediate reading on the same clock: the load time reported below is the total
        // less this.
        double write_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (pdo_load_files(&h) != 1) {
            state.SkipWithError("pdo_load_files failed");
            return;
        }
        double pdo_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(pdo_seconds);

        /* the same final rows, from one file, into the empty copy */
        std::string path = std::string(kExtDir) + "/copy_rows.txt";
        FILE *f = fopen(path.c_str(), "w");
        for (long i = 0; i < kRows; i++) {
            row_values(i, v);
            // The pipeline is given epoch seconds, but COPY needs a timestamp in text form, so the
            // value is converted here.
            time_t t = atol(v[2].c_str());
            char stamp[32];
            strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", gmtime(&t));
            fprintf(f, "%s|%s|%s|%s|%s|%s|%s|%s|%s|%s\n", v[0].c_str(), v[1].c_str(), stamp,
                    v[3].c_str(), v[4].c_str(), v[5].c_str(), v[6].c_str(), v[7].c_str(), v[8].c_str(),
                    v[9].c_str());
        }
        fclose(f);
        // COPY FROM a path is carried out by the server itself, so the file must be readable for
        // the server's account and lie on the server's machine.
        chmod(path.c_str(), 0644);
        // Started only after the file is complete: the anchor is COPY alone, while the time on the
        // other side also covers making and writing the rows.
        auto c0 = std::chrono::steady_clock::now();
        // Uses the same delimiter as the lines above; an empty field would be read as null.
        if (!admin("COPY bench_copy FROM '" + path + "' (DELIMITER '|', NULL '')", &why)) {
            state.SkipWithError(why.c_str());
            return;
        }
        copy_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count();
        unlink(path.c_str());
        std::string check;
        // Checking one direction is enough. The primary key makes the rows of bench_tab distinct,
        // so if there are kRows of them and each is also in bench_copy, which was filled from
        // kRows lines, the two tables are equal. A difference raises an exception, which turns
        // into a false return.
        if (!admin("DO $$ BEGIN IF (SELECT count(*) FROM bench_tab) <> " + std::to_string(kRows) +
                       " OR EXISTS (SELECT * FROM bench_tab EXCEPT SELECT * FROM bench_copy) "
                       "THEN RAISE EXCEPTION 'the loaded rows differ from the copied ones'; END IF; END $$",
                   &check)) {
            state.SkipWithError(check.c_str());
            return;
        }
        state.counters["pdo_rows_per_s"] = kRows / pdo_seconds;
        state.counters["copy_rows_per_s"] = kRows / copy_seconds;
        // The inverse ratio of times is the ratio of rates: 2 s for COPY against 8 s for the
        // pipeline gives 0.25.
        state.counters["ratio_to_copy"] = copy_seconds / pdo_seconds;
        state.counters["write_s"] = write_seconds;
        state.counters["load_s"] = pdo_seconds - write_seconds;
        state.counters["copy_s"] = copy_seconds;
    }
    // The block goes back before its pool is destroyed, and the output is tidied before the
    // connection it was opened on is closed.
    mbm_release_block(row_objects, b);
    pdo_tidy(comm.pdo);
    mbm_tidy(row_objects);
    mbm_tidy(data_cols);
    zefdb_close(db, conn);
    zefdb_tidy(db);
}
BENCHMARK(BM_PdoWriteAndLoad)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

/*
 * pdo_write_row alone (no load pass) against its anchor in the same run: the
 * same rows, their values set the same way, each line joined by hand and
 * written with a buffered fwrite into one file of the same directory. Also
 * the operator-new allocations per row once warm (the row's own values are
 * made with strdup by this benchmark and are not counted).
 */
void BM_PdoWriteRowOnly(benchmark::State &state)
{
    std::string why;
    if (!prepare(&why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    setenv("TZ", "UTC", 1);
    zefdb_ctx *db = zefdb_init(20, 10, 1);
    zefdb_handle *conn = zefdb_open(db, kDatabase, getenv("PGUSER"), nullptr);
    ld_comm comm{};
    comm.db = db;
    comm.conn = comm.conn2 = conn;
    // A failed connection leaves this null as well, so the single test below covers both cases.
    comm.pdo = conn ? pdo_init(db, conn, 1) : nullptr;
    if (!comm.pdo) {
        state.SkipWithError("pdo_init failed");
        return;
    }
    map_handle h{&comm, nullptr};
    row_objects = mbm_init(1, map_create_row_object, map_clear_row_object, map_free_row_object);
    data_cols = mbm_init(16, map_create_data_col, map_clear_data_col, map_free_data_col);
    mbm_block *b = mbm_get_block(row_objects);
    row_object *row = static_cast<row_object *>(b->obj);
    row->pool_block = b;
    em_addstr(&row->table_name, "bench_tab");
    data_col *cols[10];
    for (int c = 0; c < 10; c++) {
        cols[c] = col_get_column(kColumns[c], 1, 'S', nullptr, nullptr, "setvalue");
        col_add_data(cols[c], nullptr, nullptr, strdup(""));
        row_enter_column_name(row, cols[c]);
    }
    const long rows = 200000;
    std::string v[10], line;
    long counted_rows = 0, counted_news = 0;
    double pdo_seconds = 0, anchor_seconds = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (long i = 0; i < rows; i++) {
            row_values(i, v);
            for (int c = 0; c < 10; c++)
                col_replace_data(cols[c], nullptr, nullptr, strdup(v[c].c_str()));
            // Read after the values are set, so the difference covers pdo_write_row and not the
            // making of the row.
            long before = g_news.load();
            if (pdo_write_row(&h, row) != 1) {
                state.SkipWithError("pdo_write_row failed");
                return;
            }
            // Rows 0 to 1000 are left out, when buffers may still be growing; of 200000 rows,
            // 198999 are counted.
            if (i > 1000) { /* warm */
                counted_news += g_news.load() - before;
                counted_rows++;
            }
        }
        pdo_leave_files(comm.pdo); /* the last lines reach the file */
        pdo_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

        std::string path = std::string(kExtDir) + "/anchor_rows.txt";
        auto a0 = std::chrono::steady_clock::now();
        FILE *f = fopen(path.c_str(), "w");
        for (long i = 0; i < rows; i++) {
            row_values(i, v);
            // The anchor does not need the columns, but sets them all the same so that both sides
            // bear this cost and the ratio compares only the joining and writing of lines.
            for (int c = 0; c < 10; c++)
                col_replace_data(cols[c], nullptr, nullptr, strdup(v[c].c_str()));
            // Clearing usually keeps the string's capacity, so later lines can be built without a
            // new allocation.
            line.clear();
            for (int c = 0; c < 10; c++) {
                line += v[c];
                line += c == 9 ? '\n' : '|';
            }
            fwrite(line.data(), 1, line.size(), f);
        }
        // Closing flushes the last buffered lines inside the timed span, as pdo_leave_files does
        // on the other side.
        fclose(f);
        anchor_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - a0).count();
        unlink(path.c_str());
        state.SetIterationTime(pdo_seconds);
        // No load pass follows in this benchmark, so the data files are removed here, outside both
        // timed spans.
        std::string cmd = std::string("rm -f ") + kExtDir + "/PDO_*";
        if (system(cmd.c_str()) != 0)
            break;
    }
    state.counters["rows_per_s"] = rows / pdo_seconds;
    state.counters["ratio_to_fwrite"] = anchor_seconds / pdo_seconds;
    // The guard avoids a division by zero when no row got past the warm-up.
    state.counters["news_per_row"] = counted_rows ? static_cast<double>(counted_news) / counted_rows : 0;
    mbm_release_block(row_objects, b);
    pdo_tidy(comm.pdo);
    mbm_tidy(row_objects);
    mbm_tidy(data_cols);
    zefdb_close(db, conn);
    zefdb_tidy(db);
}
BENCHMARK(BM_PdoWriteRowOnly)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
