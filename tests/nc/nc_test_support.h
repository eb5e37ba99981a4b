/*
 * Fixture of the NC cache and context tests: NC tables in the suite's
 * database, their lc_relations rows, a connection through the database layer,
 * and an NC context on a segment of the test's own name (removed whatever
 * happens), with the build of its NC area.
 */
#ifndef OX_TESTS_NC_TEST_SUPPORT_H
#define OX_TESTS_NC_TEST_SUPPORT_H

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lc_context.h"
#include "lc_loadmap.h"
#include "nc_cache.h"
#include "nc_engine.h"
#include "pg_test.h"
#include "shm_fixture.h"
#include "zefdb.h"

namespace nct {

/* A zone-free literal of an instant: the cache reads it back as the same seconds under TZ=UTC. */
inline std::string at(long long seconds)
{
    return "(timestamp 'epoch' + " + std::to_string(seconds) + " * interval '1 second')";
}

/* The cell table of most tests: NC_ID and key first, texts, a number with a scale, the ids. */
inline const char *cell_table_ddl()
{
    return "DROP TABLE IF EXISTS nc_cell; "
           "CREATE TABLE nc_cell (nc_id numeric(10) NOT NULL, cell_name varchar(64) NOT NULL, "
           "bsc_name varchar(2), timestamp timestamp(0) NOT NULL, cell_type varchar(16), "
           "load_f numeric(5,1), vendor_id numeric(10), tech_id numeric(10), "
           "endstamp timestamp(0) NOT NULL)";
}

class NcTest : public oxpg::PgTest {
protected:
    void SetUp() override
    {
        oxpg::PgTest::SetUp();
        if (HasFatalFailure())
            return;
        setenv("TZ", "UTC", 1);
        tzset();
        unsetenv("QOB_SHM_MAX_SIZE");
        setenv("QOB_SHM_MIN_SIZE", "5242880", 1);
        /* The NC context keeps its rehoming log in the log directory. */
        char log_dir[] = "/tmp/ox_nc_log_XXXXXX";
        ASSERT_NE(mkdtemp(log_dir), nullptr);
        log_dir_ = log_dir;
        setenv("QOB_LOG", log_dir, 1);
        guard_.reset(new shm_test::segment_guard("nc"));
        ctx_ = zefdb_init(20, 10, 1);
        h_ = zefdb_open(ctx_, std::getenv("ORACLE_SID"), std::getenv("DB_USERNAME"),
                        std::getenv("DB_PASSWORD"));
        ASSERT_NE(h_, nullptr);
    }

    void TearDown() override
    {
        if (nc_)
            nc_tidy(nc_, 0);
        nc_ = nullptr;
        if (lc_.relations)
            free_relations(lc_.relations);
        lc_.relations = nullptr;
        if (h_)
            zefdb_close(ctx_, h_);
        if (ctx_)
            zefdb_tidy(ctx_);
        guard_.reset();
        db().exec("DELETE FROM lc_relations");
        if (!log_dir_.empty())
            (void)system(("rm -rf '" + log_dir_ + "'").c_str());
        unsetenv("QOB_LOG");
    }
    std::string log_dir_;

    void sql(const std::string &text) { ASSERT_EQ(db().exec(text), "") << text; }

    /* lc_relations holds exactly these (nc_tabname, access_key) rows. */
    void relations(const std::vector<std::pair<std::string, std::string>> &rows)
    {
        std::string text = "DELETE FROM lc_relations;";
        for (const auto &r : rows)
            text += " INSERT INTO lc_relations (nc_tabname, access_key) VALUES ('" + r.first + "', '" +
                    r.second + "');";
        sql(text);
    }

    /* A context on the test's segment with the statistics gathered; htable_init's result. */
    int build()
    {
        if (lc_.relations)
            free_relations(lc_.relations);
        lc_.relations = load_relations_data(ctx_, h_);
        nc_ = static_cast<nc_context *>(std::calloc(1, sizeof(nc_context)));
        nc_->db = ctx_;
        nc_->cfg = &lc_;
        nc_->conn = h_;
        nc_->shm_name = strdup(guard_->name());
        int64_t estimate = nc_calc_size(nc_);
        return estimate < 0 ? -1 : htable_init(estimate, nc_, ctx_, h_);
    }

    unsigned char overflow()
    {
        unsigned char flag = 0;
        nc_shm_overflow(nc_, &flag);
        return flag;
    }

    /* The value of column in version e of the table, as text. */
    std::string slot(nc_table_desc *d, nc_record_entry *e, const char *column)
    {
        const nc_col_rec *c = htable_find_col(d, column);
        nc_record *rec = htable_record(d, e);
        if (!c || !rec)
            return "<none>";
        char text[300];
        nc_slot_text(c, rec + c->offset, text, sizeof text);
        return text;
    }

    std::unique_ptr<shm_test::segment_guard> guard_;
    zefdb_ctx *ctx_ = nullptr;
    zefdb_handle *h_ = nullptr;
    lc_context lc_{};
    nc_context *nc_ = nullptr;
};

} // namespace nct

#endif
