/*
 * The fixture of the NC resolution tests: an NC table nc_cell in the suite's
 * database (NC_ID, access key CELL_NAME, a rehoming attribute BSC_NAME, an
 * ordinary attribute CELL_TYPE, vendor and technology, end stamp), its
 * sequence, a statement-level trigger that counts the statements writing it,
 * a hand-made configuration naming it, and the NC context of this process
 * on a segment of its own installation instance.
 */
#ifndef OX_TESTS_NC_RESOLVE_FIXTURE_H
#define OX_TESTS_NC_RESOLVE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "eh_table.h"
#include "lc_context.h"
#include "lc_loadmap.h"
#include "ld_comm.h"
#include "nc_engine.h"
#include "nc_rehoming.h"
#include "nc_resolve.h"
#include "pg_test.h"
#include "shm_fixture.h"
#include "zefdb.h"

namespace ncr_test {

// Sets up a real nc_cell table and a private NC context so that one record at a time can be
// resolved and its effect read back. SetUp recreates the schema, redirects the environment and
// opens the connection, but attaches no NC context; that is left to start(), which can also be
// called again to rebuild the cache from the table. resolve() sends a record through nc_validate,
// while writes() and rows() ask the database what came of it. start() copies reparent_ into the
// context, so a test sets it beforehand.
inline const char *kSchema =
    "DROP TABLE IF EXISTS nc_cell; DROP SEQUENCE IF EXISTS nc_cell_seq;"
    "CREATE SEQUENCE nc_cell_seq MINVALUE 1 MAXVALUE 2147483647;"
    "CREATE TABLE nc_cell (nc_id numeric(10) NOT NULL, cell_name varchar(64) NOT NULL,"
    " bsc_name varchar(64), timestamp timestamp(0) NOT NULL, cell_type varchar(16),"
    " vendor_id numeric(10), tech_id numeric(10), endstamp timestamp(0) NOT NULL,"
    " capacity numeric(8,2), label varchar(3),"
    " PRIMARY KEY (nc_id), UNIQUE (cell_name, timestamp));"
    "CREATE TABLE IF NOT EXISTS nc_writes (n serial, op text);"
    "TRUNCATE nc_writes;"
    "CREATE OR REPLACE FUNCTION nc_count_write() RETURNS trigger LANGUAGE plpgsql AS"
    " $$ BEGIN INSERT INTO nc_writes (op) VALUES (TG_OP); RETURN NULL; END $$;"
    "CREATE TRIGGER nc_cell_writes AFTER INSERT OR UPDATE OR DELETE ON nc_cell"
    " FOR EACH STATEMENT EXECUTE FUNCTION nc_count_write();"
    "DELETE FROM lc_rehoming_attributes;"
    "INSERT INTO lc_rehoming_attributes VALUES ('NC_CELL', 'BSC_NAME');";

// Scoped change of one environment variable; a null value unsets it. Whether it existed is kept
// apart from its old text, so an unset variable is unset again and not left behind as an empty
// one.
struct env_setting {
    std::string name, old;
    bool had;
    env_setting(const char *n, const char *v) : name(n)
    {
        const char *o = getenv(n);
        had = o != nullptr;
        if (had)
            old = o;
        if (v)
            setenv(n, v, 1);
        else
            unsetenv(n);
    }
    ~env_setting()
    {
        if (had)
            setenv(name.c_str(), old.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

/* A configuration with the one relation (nc_cell, CELL_NAME) and vendor 7, technology 3. */
struct hand_config {
    // The list, its hash and lc point at members of this same object, so it must neither be copied
    // nor go away before the NC context that was given lc.
    relation_rec rel{};
    relation_list rels{};
    vendor_data vendor{};
    tech_data tech{};
    lc_context lc{};
    // Without ids the vendor and technology pointers in lc stay null, but their texts are
    // allocated all the same, so the destructor needs no second path.
    explicit hand_config(bool with_ids = true)
    {
        rel.nc_tabname = strdup("nc_cell");
        rel.access_key = strdup("CELL_NAME");
        rels.rows = &rel;
        rels.count = 1;
        rels.by_nc_tabname = eh_create(4);
        // 7 is the length of "nc_cell" without its terminator. The entry is the address of the
        // member rel, not a heap block.
        eh_enter(rels.by_nc_tabname, "nc_cell", 7, &rel, 0);
        vendor.vendor_id_text = strdup("7");
        vendor.vendor_name = strdup("Acme");
        tech.tech_id_text = strdup("3");
        lc.relations = &rels;
        if (with_ids) {
            lc.vendor = &vendor;
            lc.technology = &tech;
        }
    }
    ~hand_config()
    {
        eh_free(rels.by_nc_tabname, 0);
        free(rel.nc_tabname);
        free(rel.access_key);
        free(vendor.vendor_id_text);
        free(vendor.vendor_name);
        free(tech.tech_id_text);
    }
};

class NcResolveTest : public oxpg::PgTest {
protected:
    void SetUp() override
    {
        oxpg::PgTest::SetUp();
        if (HasFatalFailure())
            return;
        oxt::log_capture::path();
        ASSERT_EQ(db().exec(kSchema), "");
        // mkdtemp writes the name into its argument, hence a local array and not a literal.
        char tmpl[] = "/tmp/ox_ncr_XXXXXX";
        log_dir_ = mkdtemp(tmpl);
        envs_.emplace_back("QOB_LOG", log_dir_.c_str());
        envs_.emplace_back("TZ", "UTC");
        // Makes the C library take up the TZ set just above.
        tzset();
        envs_.emplace_back("QOB_INSTALL_INSTANCE", shm_test::unique_name().c_str());
        envs_.emplace_back("QOB_SHM_MIN_SIZE", "5242880");
        envs_.emplace_back("QOB_SHM_MAX_SIZE", nullptr);
        envs_.emplace_back("QOB_LOADER_REHOMING_CONFIG", nullptr);
        envs_.emplace_back("QOB_NC_STABILITY", nullptr);
        db_ctx_ = zefdb_init(20, 10, 1);
        conn_ = zefdb_open(db_ctx_, getenv("ORACLE_SID"), getenv("DB_USERNAME"), getenv("DB_PASSWORD"));
        ASSERT_NE(conn_, nullptr);
        reparent_ = 0;
        run_.day_start_text = strdup("0");
        h_.ctx = &ld_;
        h_.run = &run_;
    }
    // gtest calls this even after a fatal failure in SetUp, so the handles are checked for null.
    // The NC context goes before the connection it was given, and the environment is restored
    // last.
    void TearDown() override
    {
        stop();
        if (conn_)
            zefdb_close(db_ctx_, conn_);
        if (db_ctx_)
            zefdb_tidy(db_ctx_);
        free(run_.day_start_text);
        keep_nc_history_reset();
        std::string cmd = "rm -rf '" + log_dir_ + "'";
        (void)system(cmd.c_str());
        envs_.clear();
    }
    /* nc_init on the current table rows (a new segment when none is attached). */
    void start(bool with_ids = true)
    {
        // Removes the old segment first, so nc_init has to build the cache from the table. It also
        // has to come before cfg_ is replaced, because the old context still points into the old
        // configuration.
        stop();
        cfg_.reset(new hand_config(with_ids));
        nc_ = nc_init(db_ctx_, conn_, &cfg_->lc);
        ASSERT_NE(nc_, nullptr);
        nc_->reparent_time = reparent_;
        nc_->hierarchy_mode = 1;
        ld_.nc = nc_;
        ld_.lc = &cfg_->lc;
        // Kept aside because stop() needs the key after nc_tidy has taken the context away.
        key_ = shm_test::key_of(nc_->shm_name);
    }
    void stop()
    {
        if (nc_) {
            nc_tidy(nc_, 0);
            nc_ = nullptr;
        }
        if (key_ != 0) {
            // Without IPC_CREAT this only finds a segment that exists, so a repeated stop() gets a
            // negative id and does nothing.
            int id = shmget(key_, 0, 0);
            if (id >= 0)
                shmctl(id, IPC_RMID, nullptr);
            id = semget(key_, 0, 0);
            if (id >= 0)
                semctl(id, 0, IPC_RMID);
        }
    }
    // The trigger fires per statement, not per row: an UPDATE of three rows counts one, and so
    // does one that matches no row.
    int writes() { return atoi(db().value("SELECT count(*) FROM nc_writes").c_str()); }

    /* One record of nc_cell at t; nullptr leaves a column out. */
    int resolve(long t, const char *bsc, const char *type, int *id, char *rehomed, const char *cell = "c1",
                const char *ts_text = nullptr, const char *capacity = nullptr, const char *label = nullptr)
    {
        std::string ts = ts_text ? ts_text : std::to_string(t);
        std::vector<std::string> n, v;
        std::vector<char *> names, values;
        auto add = [&](const char *name, const char *value) {
            n.emplace_back(name);
            v.emplace_back(value ? value : "");
            names.push_back(nullptr);
            // Only marks the value as present. The real addresses are taken after the last add(),
            // since n and v may move their strings while they grow.
            values.push_back(value ? const_cast<char *>("") : nullptr);
        };
        add("CELL_NAME", cell);
        add("timestamp", ts.c_str());
        add("BSC_NAME", bsc);
        add("CELL_TYPE", type);
        add("ENDSTAMP", "2147483647");
        add("CAPACITY", capacity);
        add("LABEL", label);
        for (size_t i = 0; i < n.size(); i++) {
            names[i] = &n[i][0];
            if (values[i])
                values[i] = &v[i][0];
        }
        *rehomed = 0;
        *id = 0;
        return nc_validate(&h_, "nc_cell", names.data(), values.data(), (int)names.size(), t, nc_, rehomed, id);
    }
    /* Rows of nc_cell: cell|bsc|type|start|end|vendor|tech, by real start. */
    std::vector<std::string> rows()
    {
        // A first version has its start stored negated: 1000 becomes -1000, which is 1969-12-31
        // 23:43:20. Sorting by the absolute value gives the order of the real starts.
        return db().rows("SELECT cell_name, coalesce(bsc_name,'-'), coalesce(cell_type,'-'),"
                         " extract(epoch from timestamp)::bigint, extract(epoch from endstamp)::bigint,"
                         " coalesce(vendor_id::text,'-'), coalesce(tech_id::text,'-')"
                         " FROM nc_cell ORDER BY cell_name, abs(extract(epoch from timestamp))");
    }

    std::string log_dir_;
    // A deque does not move its elements on emplace_back. A growing vector would copy them and
    // destroy the old ones, and each destructor would put its variable back too early.
    std::deque<env_setting> envs_;
    zefdb_ctx *db_ctx_ = nullptr;
    zefdb_handle *conn_ = nullptr;
    std::unique_ptr<hand_config> cfg_;
    nc_context *nc_ = nullptr;
    ld_comm ld_{};
    map_state run_{};
    map_handle h_{};
    int32_t key_ = 0;
    int32_t reparent_ = 0;   /* the reparent window the NC context gets at start() */
};

} // namespace ncr_test

#endif
