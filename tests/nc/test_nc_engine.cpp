/*
 * The NC context against the server: statistics and the sizing table, the
 * segment bounds and the stability period, nc_init on a fresh and on a
 * stopped segment, the reload check, and LOOKUP through an expression.
 */
#include "nc_test_support.h"

#include "expr.h"
#include "zef_ht.h"

using nct::at;

namespace {

// Fixture for contexts made by nc_init. Each one that init() returns is remembered in contexts_,
// so that TearDown can tidy it even when an assertion ended the test early.
class NcEngine : public nct::NcTest {
protected:
    /* nc_init's segment is named by the connection: removed by key at the end. */
    void TearDown() override
    {
        // The contexts hold the base fixture's connection, so they are tidied before the base's
        // TearDown runs.
        for (nc_context *c : contexts_)
            nc_tidy(c, 0);
        contexts_.clear();
        int32_t key = shm_test::key_of(std::getenv("ORACLE_SID"));
        // Size 0 without IPC_CREAT only looks up an existing segment. A test that made none gets
        // -1 here and nothing is removed.
        int id = shmget(key, 0, 0);
        if (id >= 0)
            shmctl(id, IPC_RMID, nullptr);
        id = semget(key, 0, 0);
        if (id >= 0)
            semctl(id, 0, IPC_RMID);
        nct::NcTest::TearDown();
    }

    // Loads the relations from the database again into the same lc_. A context made by init() was
    // given the address of lc_, so a call of config() after relations() also changes what
    // nc_reinit_search() sees in that context.
    lc_context *config()
    {
        if (lc_.relations)
            free_relations(lc_.relations);
        lc_.relations = load_relations_data(ctx_, h_);
        return &lc_;
    }

    nc_context *init()
    {
        nc_context *c = nc_init(ctx_, h_, config());
        if (c)
            contexts_.push_back(c);
        return c;
    }

    std::vector<nc_context *> contexts_;
};

TEST(NcSizing, SharesBoundsAndStability)
{
    // Data is rows times width and index is 575 bytes a row, each raised to at least 655360. So
    // 2000 rows of 500 give 1000000 and 1150000, and 1000 rows of 100 stay at the floor on both.
    // With 1140 rows the index, 655500, is just past it.
    struct share_case {
        int64_t rows, width, data, index;
    } shares[] = {{1000, 100, 655360, 655360}, {2000, 500, 1000000, 1150000}, {0, 40, 655360, 655360},
                  {1140, 10, 655360, 655500}};
    for (const share_case &c : shares) {
        int64_t data = 0, index = 0;
        EXPECT_EQ(nc_table_share(c.rows, c.width, &data, &index), c.data + c.index);
        EXPECT_EQ(data, c.data);
        EXPECT_EQ(index, c.index);
    }
    // An estimate of 10000000 comes out as 19500000, 1.95 times itself, before the bounds apply. A
    // minimum or maximum of 100 is ignored and the default 51200000 stands in. INT64_MAX must stay
    // at INT64_MAX instead of wrapping in the multiplication.
    struct bound_case {
        const char *min, *max;
        int64_t estimate;
        uint64_t size;
    } bounds[] = {
        {nullptr, nullptr, 1000000, 51200000},       {"5242880", nullptr, 1000000, 5242880},
        {"10000000", "20000000", 20000000, 20000000}, {"100", nullptr, 1000000, 51200000},
        {nullptr, "100", 100000000, 51200000},        {"5242880", nullptr, 10000000, 19500000},
        {"5242880", nullptr, INT64_MAX, static_cast<uint64_t>(INT64_MAX)},
    };
    for (const bound_case &c : bounds) {
        SCOPED_TRACE(std::to_string(c.estimate));
        // A null bound unsets its variable, otherwise the value of the case before would still
        // apply.
        c.min ? setenv("QOB_SHM_MIN_SIZE", c.min, 1) : unsetenv("QOB_SHM_MIN_SIZE");
        c.max ? setenv("QOB_SHM_MAX_SIZE", c.max, 1) : unsetenv("QOB_SHM_MAX_SIZE");
        EXPECT_EQ(nc_segment_size(c.estimate), c.size);
    }
    unsetenv("QOB_SHM_MIN_SIZE");
    unsetenv("QOB_SHM_MAX_SIZE");
    // 600 and the malformed 9x both give the default of 7200 seconds, while 900 is already
    // accepted as it stands.
    struct stability_case {
        const char *value;
        int32_t seconds;
    } periods[] = {{nullptr, 7200}, {"600", 7200}, {"900", 900}, {"3600", 3600}, {"9x", 7200}};
    for (const stability_case &c : periods) {
        c.value ? setenv("QOB_NC_STABILITY", c.value, 1) : unsetenv("QOB_NC_STABILITY");
        EXPECT_EQ(nc_stability_period(), c.seconds) << (c.value ? c.value : "unset");
    }
    unsetenv("QOB_NC_STABILITY");
}

TEST_F(NcEngine, StatisticsOncePerTableAndNoContextAreaWithoutNcTables)
{
    sql(nct::cell_table_ddl());
    sql("INSERT INTO nc_cell SELECT g, 'c' || g, 'b', " + at(100) + ", 't', 1, 7, 3, " + at(2147483647) +
        " FROM generate_series(1, 1200) g");
    // nc_cell is named twice and nc_missing has no table, yet the statistics must count one table.
    relations({{"nc_cell", "CELL_NAME"}, {"nc_cell", "CELL_NAME"}, {"nc_missing", "K"}});
    ASSERT_EQ(build(), 1) << oxt::log_capture::text();
    ASSERT_EQ(nc_->stats->count, 1);
    nctab_stats *st = nc_find_stats(nc_, "nc_cell");
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->rows, 1200);
    EXPECT_EQ(st->cols, 9);
    /* DATE columns count 22, every other the dictionary's length in bytes: a
     * varchar its characters times the longest character of UTF-8. */
    EXPECT_EQ(st->row_width, 22 + 64 * 4 + 2 * 4 + 22 + 16 * 4 + 22 + 22 + 22 + 22);
    EXPECT_EQ(st->col_types, (std::vector<int32_t>{1, 3, 3, 3, 3, 3, 1, 1, 3}));
    // Only the varchar columns carry a character count. 64, 2 and 16 are the factors multiplied by
    // 4 in the row width above, which adds up to 460.
    EXPECT_EQ(st->col_chars, (std::vector<int32_t>{0, 64, 2, 0, 16, 0, 0, 0, 0}));
    // The version index gets one bucket for each of the 1200 rows counted.
    EXPECT_EQ(htable_find_desc("nc_cell", nc_)->version_index->nbuckets, 1200);
    nc_tidy(nc_, 0);
    nc_ = nullptr;

    relations({{"nc_missing", "K"}});
    oxt::log_mark mark;
    nc_context *c = init();
    ASSERT_NE(c, nullptr);
    // A context without a shared area is still a valid result: meta is null, and a lookup through
    // it answers null.
    EXPECT_EQ(c->meta, nullptr);
    EXPECT_TRUE(mark.has("NC_MSG_INVALID_SHM_SIZE"));
    EXPECT_TRUE(mark.has("NC_MSG_SHM_NO_NC_DATA"));
    EXPECT_EQ(nc_lookup("nc_cell", "CELL_TYPE", 100, "c1", c), nullptr);
}

TEST_F(NcEngine, StartOnAStoppedSegmentFailsAndTheReloadCheckFindsMissingTables)
{
    sql(nct::cell_table_ddl());
    sql("DROP TABLE IF EXISTS nc_site; CREATE TABLE nc_site (nc_id numeric(10), site_name varchar(8), "
        "timestamp timestamp(0), endstamp timestamp(0))");
    relations({{"nc_cell", "CELL_NAME"}});
    /* A second loader of the installation, started once the first has stopped the fleet. */
    shm_test::channel stopped, result;
    shm_test::children kids;
    // The child is forked before init() and waits on the channel, so its own nc_init runs only
    // once the parent has marked the segment as stopped.
    kids.spawn([&] {
        long long v;
        if (!stopped.receive(&v))
            return 4;
        zefdb_ctx *db = zefdb_init(20, 10, 1);
        zefdb_handle *h = zefdb_open(db, std::getenv("ORACLE_SID"), std::getenv("DB_USERNAME"),
                                     std::getenv("DB_PASSWORD"));
        lc_context lc{};
        lc.relations = h ? load_relations_data(db, h) : nullptr;
        nc_context *nc = lc.relations ? nc_init(db, h, &lc) : nullptr;
        // A failed connection or load would also send 0. The overflow message checked in the log
        // below shows that nc_init refused because of the stopped segment.
        result.send(nc ? 1 : 0);
        return 0;
    });
    nc_context *first = init();
    ASSERT_NE(first, nullptr) << oxt::log_capture::text();
    ASSERT_NE(first->meta, nullptr);
    EXPECT_STREQ(first->shm_name, std::getenv("ORACLE_SID"));
    EXPECT_NE(first->shm_name, h_->connect) << "the context owns its copy of the segment name";
    EXPECT_EQ(nc_reinit_search(first, ctx_, h_), 1);

    /* A reload that names a table the area lacks fails the check; a table that does not exist is passed over. */
    relations({{"nc_cell", "CELL_NAME"}, {"nc_site", "SITE_NAME"}, {"nc_absent", "K"}});
    config();
    EXPECT_EQ(nc_reinit_search(first, ctx_, h_), 0);
    relations({{"nc_cell", "CELL_NAME"}, {"nc_absent", "K"}});
    config();
    EXPECT_EQ(nc_reinit_search(first, ctx_, h_), 1);
    EXPECT_EQ(nc_reinit(ctx_, nullptr, first), 0) << "a failed reconnect keeps the old connection";
    EXPECT_EQ(first->conn, h_);

    // The flag must be in the segment before the child is released, or the child could attach to a
    // running area and report success.
    ASSERT_EQ(nc_shm_set_overflow(first, 1), 1);
    oxt::log_mark mark;
    ASSERT_TRUE(stopped.send(1));
    long long started = -1;
    ASSERT_TRUE(result.receive(&started));
    EXPECT_EQ(started, 0);
    EXPECT_EQ(kids.wait(0), 0);
    EXPECT_TRUE(mark.has("NC_MSG_SHM_OVERFLOW_DETECTED")) << oxt::log_capture::text();
    sql("DROP TABLE nc_site");
}

// Knows no variable and answers 0 for every name; the expressions below use literals only.
char no_vars(void *, const char *, const char **) { return 0; }

TEST_F(NcEngine, LookupThroughAnExpression)
{
    sql(nct::cell_table_ddl());
    // Two versions of c1: NC_ID 11 from 1000 to 1999, its start stored negated, and NC_ID 12 from
    // 2000 on.
    sql("INSERT INTO nc_cell VALUES "
        "(11, 'c1', 'b1', " + at(-1000) + ", 'macro', 2.5, 7, NULL, " + at(1999) + "), "
        "(12, 'c1', 'b2', " + at(2000) + ", NULL, NULL, 7, 3, " + at(2147483647) + ")");
    relations({{"nc_cell", "CELL_NAME"}});
    nc_context *nc = init();
    ASSERT_NE(nc, nullptr) << oxt::log_capture::text();
    expr_workspace *ws = expr_init(0, nc);
    ASSERT_NE(ws, nullptr);
    nc_install_lookup(ws);
    // Time 1500 selects NC_ID 11 and 2500 selects 12; the negated start reads back as 1000. Column
    // names match in either case, table names only as written. A NULL cell_type is an empty text,
    // so the concatenation gives "|", whereas an unknown column, key or table, or a time before
    // the first version, is an error.
    struct lookup_case {
        const char *expression;
        int code;
        const char *text;
    } cases[] = {
        {"LOOKUP(\"nc_cell\", \"bsc_name\", 1500, \"c1\")", 0, "b1"},
        {"LOOKUP(\"nc_cell\", \"BSC_NAME\", 2500, \"c1\")", 0, "b2"},
        {"LOOKUP(\"nc_cell\", \"nc_id\", 2500, \"c1\")", 0, "12"},
        {"LOOKUP(\"nc_cell\", \"timestamp\", 1500, \"c1\")", 0, "1000"},
        {"LOOKUP(\"nc_cell\", \"load_f\", 1500, \"c1\")", 0, "2.5"},
        {"LOOKUP(\"nc_cell\", \"cell_type\", 2500, \"c1\") & \"|\"", 0, "|"},
        {"LOOKUP(\"nc_cell\", \"no_such\", 2500, \"c1\")", EXPR_ERR_LOOKUP, nullptr},
        {"LOOKUP(\"nc_cell\", \"bsc_name\", 2500, \"c9\")", EXPR_ERR_LOOKUP, nullptr},
        {"LOOKUP(\"NC_CELL\", \"bsc_name\", 2500, \"c1\")", EXPR_ERR_LOOKUP, nullptr},
        {"LOOKUP(\"nc_cell\", \"bsc_name\", 0, \"c1\")", EXPR_ERR_LOOKUP, nullptr},
    };
    for (const lookup_case &c : cases) {
        SCOPED_TRACE(c.expression);
        char *result = nullptr;
        EXPECT_EQ(expr_eval(ws, nullptr, c.expression, no_vars, &result), c.code);
        if (c.text) {
            EXPECT_STREQ(result ? result : "<none>", c.text);
        }
        // The result text belongs to the caller, who frees it after each evaluation.
        std::free(result);
    }
    EXPECT_EQ(zef_shm_islocked(), 0) << "LOOKUP leaves no lock behind";
    // The workspace was given the context, so it goes first; TearDown tidies the context
    // afterwards.
    expr_tidy(ws);
}

} // namespace
