/*
 * Fixture of the alarm-engine suites: the alarm tables of the suite's
 * database filled per test, a connection through the database layer, a
 * private shared segment with the alarm area, the real expression engine
 * and variable resolver over a record's pairs, a fixed clock, and the
 * notifications the engine hands to its sender, kept in order.
 */
#ifndef OX_TESTS_AL_FIXTURE_H
#define OX_TESTS_AL_FIXTURE_H

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "alarms.h"
#include "eh_table.h"
#include "expr.h"
#include "htmem.h"
#include "isi.h"
#include "lc_context.h"
#include "ld_comm.h"
#include "pg_test.h"
#include "shm_fixture.h"
#include "zefdb.h"

inline bool operator==(const alarm_history_rec &a, const alarm_history_rec &b)
{
    return a.start == b.start && a.end == b.end && a.sequence == b.sequence;
}

namespace alt {

/* 2026-12-18 00:00:00 UTC, the base of the rows' times. */
const int64_t B = 1797552000;

/* One notification as the engine handed it to its sender. */
struct sent {
    int alarm_id;
    int sequence;      /* of the chosen row */
    std::string severity;
    std::string key;
    std::string value;
    int64_t event_time;
    int previous;
    bool with_row_key;
};

inline int64_t &clock_value()
{
    static int64_t now = B + 1800;
    return now;
}
inline int64_t fixed_clock() { return clock_value(); }

inline std::vector<sent> &outbox()
{
    static std::vector<sent> box;
    return box;
}

inline int capture(map_handle *h, const char *row_key)
{
    const alarm_eval_info &info = h->run->alarm_info;
    const alarm_def_rec *r = al_def_row(h->ctx->lc, info.group->first + info.chosen);
    outbox().push_back({r->alarm_id, r->sequence, r->severity, info.key ? info.key : "",
                        info.value ? info.value : "", info.event_time, info.previous_seq,
                        row_key != nullptr});
    return 1;
}

/* The worked example's alarm 101 on cell_tab: clear, critical, major. */
inline const char *worked_example_sql(int stability = 500, int req = 60)
{
    static std::string sql;
    sql = "INSERT INTO lc_alarm_definitions VALUES (3, 101, 'T', 'CELL_TAB', NULL, 86400, " +
          std::to_string(stability) + ", " + std::to_string(req) +
          ", 'CELL_ID', 'Cell', 'HighDrop', 'QoS', 'call drops', 'T', 'F', 'perf', NULL);"
          "INSERT INTO lc_alarm_severity VALUES (3, 101, 1, 'Cleared', 'DROPS < 5', 'DROPS', 'Drop rate normal'),"
          "(3, 101, 2, 'Critical', 'DROPS >= 20', 'DROPS', 'Drop rate critical'),"
          "(3, 101, 3, 'Major', 'DROPS >= 5', 'DROPS', 'Drop rate major');";
    return sql.c_str();
}

class AlTest : public oxpg::PgTest {
protected:
    void SetUp() override
    {
        oxpg::PgTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(db().exec("TRUNCATE lc_alarm_definitions, lc_alarm_severity, lc_alarm_states;"
                            "DELETE FROM lc_ruleset WHERE ruleset_id IN (3, 4, 9);"
                            "INSERT INTO lc_ruleset VALUES (3, 7, 'alarms'), (4, 7, 'more'), (9, 8, 'other')"),
                  "");
        dbctx_ = zefdb_init(20, 10, 1);
        conn_ = zefdb_open(dbctx_, std::getenv("ORACLE_SID"), std::getenv("DB_USERNAME"),
                           std::getenv("DB_PASSWORD"));
        ASSERT_NE(conn_, nullptr);
        clock_value() = B + 1800;
        al_set_clock(fixed_clock);
        al_set_event_sender(capture);
        outbox().clear();
        unsetenv("QOB_ALM_SHM_MAX_SIZE");
        rules_[0] = ruleset_entry{3, nullptr};
        rules_[1] = ruleset_entry{4, nullptr};
        rulesets_ = ruleset_list{2, rules_};
        lc_.rulesets = &rulesets_;
        ws_ = expr_init(0, nullptr);
        pairs_.size = 250;
        pairs_.pairs = eh_create(250);
        rec_.pairs = &pairs_;
        run_.rec = &rec_;
        run_.alarm_info.previous_seq = -1;
        ctx_.lc = &lc_;
        ctx_.nc = &nc_;
        ctx_.expr = ws_;
        ctx_.db = dbctx_;
        ctx_.conn = ctx_.conn2 = conn_;
        h_ = map_handle{&ctx_, &run_};
    }

    void TearDown() override
    {
        al_reset_eval_info(&run_.alarm_info);
        al_tidy_lc(&lc_);
        if (pairs_.pairs)
            eh_free(pairs_.pairs, 0);
        expr_tidy(ws_);
        std::free(run_.validity_text);
        std::free(run_.alarm_ts_text);
        if (conn_)
            zefdb_close(dbctx_, conn_);
        if (dbctx_)
            zefdb_tidy(dbctx_);
        al_set_event_sender(nullptr);
        al_set_clock(nullptr);
    }

    /* Definitions of datasource 7 from the tables: load_alarm_def_data's answer. */
    int load_defs()
    {
        if (!lc_.alarm_defs && !al_init(&lc_))
            return 0;
        return load_alarm_def_data(7, dbctx_, conn_, &lc_);
    }

    /* A fresh segment with the alarm area and this datasource's states restored. */
    int attach(const shm_test::segment_guard &g, uint64_t size = 16u << 20)
    {
        if (!lc_.alarm_defs && !al_init(&lc_))
            return 0;
        nc_ = nc_context{};
        nc_.shm_name = const_cast<char *>(g.name()); /* borrowed: this fixture never runs nc_tidy */
        nc_.db = dbctx_;
        nc_.conn = conn_;
        int r = htmem_attach(&nc_, size);
        if (r == 1)
            htmem_unlock(g.name());
        if (r < 0)
            return 0;
        return al_state_init(&h_, 7);
    }

    al_shm_meta *meta() { return static_cast<al_shm_meta *>(nc_.al_metaptr); }

    /* Sets the record's pairs and the row's period, then evaluates the row. */
    int row(const std::map<std::string, std::string> &values, int64_t start, int64_t end,
            const char *table = "cell_tab")
    {
        set_row(values, start, end, table);
        return al_process_alarms(&lc_, &h_, "rowkey");
    }

    /* Sets the record's pairs and the row's period. */
    void set_row(const std::map<std::string, std::string> &values, int64_t start, int64_t end,
                 const char *table = "cell_tab")
    {
        eh_clear(pairs_.pairs, EH_FREE_ENTRY);
        strings_.clear();
        for (const auto &kv : values) {
            strings_.push_back(std::make_unique<std::string>(kv.second));
            eh_enter(pairs_.pairs, kv.first.data(), static_cast<int32_t>(kv.first.size()),
                     const_cast<char *>(strings_.back()->c_str()), 0);
        }
        table_ = table;
        run_.table_name = &table_[0];
        run_.start_time = start;
        run_.end_time = end;
    }

    /* The shared state of alarm/key, or a record with alarm id 0. */
    alarm_state_rec state(int alarm_id, const char *key)
    {
        char *p = al_find_state(meta(), al_state_key(alarm_id, key));
        alarm_state_rec r{};
        if (p)
            std::memcpy(&r, p, sizeof r);
        return r;
    }

    /* The write lock can be taken (and is given back): no path kept it. */
    bool lock_free()
    {
        if (htmem_lock(nc_.shm_name, 'W') != 1)
            return false;
        return htmem_unlock(nc_.shm_name) == 1;
    }

    zefdb_ctx *dbctx_ = nullptr;
    zefdb_handle *conn_ = nullptr;
    ruleset_entry rules_[2]{};
    ruleset_list rulesets_{};
    lc_context lc_{};
    nc_context nc_{};
    expr_workspace *ws_ = nullptr;
    id_val_table pairs_{};
    input_record rec_{};
    ld_comm ctx_{};
    map_state run_{};
    map_handle h_{};
    std::string table_;
    std::vector<std::unique_ptr<std::string>> strings_;
};

} // namespace alt

#endif
