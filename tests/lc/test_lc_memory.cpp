/*
 * The configuration readers when memory runs short: every allocation of
 * lc_init (which runs every reader), of the two settings readers and of the
 * reload poll failed in turn gives either nothing or the whole result, never
 * a crash, an exception or a leak (LSan).
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "alloc_fault.h"
#include "lc_test_support.h"
#include "lc_reread.h"
#include "ldr_settings.h"

namespace {

/* What a context holds, in figures: equal for equal configurations. */
std::string summary(const lc_context *lc)
{
    if (!lc)
        return "none";
    std::string s = "ds " + std::to_string(lc->datasource->datasource_id);
    s += " rulesets " + std::to_string(lc->rulesets->count);
    s += " relations " + std::to_string(lc->relations->count);
    s += " loadmap " + std::to_string(lc->loadmap->count);
    s += " events " + std::to_string(lc->event_keys ? lc->event_keys->count : -1);
    s += " vendor " + std::string(lc->vendor ? lc->vendor->vendor_name : "-");
    s += " file type " + std::to_string(lc->file_type_id);
    s += " dir " + std::string(lc->loader_config->dir_path);
    return s;
}

std::string summary(const data_avail_struct *da)
{
    if (!da)
        return "none";
    return std::to_string(da->block_count) + " blocks " + std::to_string(da->table_count) +
           " tables " + std::to_string(da->interval_count) + " intervals";
}

std::string summary(const loader_config *cfg)
{
    return cfg ? std::string(cfg->dir_path) + " " + (cfg->timezone ? cfg->timezone : "-") : "none";
}

/*
 * Runs a reader once for each of its allocations failing in turn: every run
 * gives the whole result (the summary of the run without failures) or none,
 * and none only when the failure was reached. Frees every result; answers
 * the whole result's summary.
 */
template <typename T>
std::string all_or_nothing(const std::function<T *()> &read, void (*free_result)(T *))
{
    T *got = nullptr;
    std::string whole;
    oxt::alloc_fault_each([&] { got = read(); },
                          [&](unsigned long n, bool failed) {
        if (n == 0)
            whole = summary(got);
        if (got)
            EXPECT_EQ(summary(got), whole) << "allocation " << n;
        else
            EXPECT_TRUE(failed) << "allocation " << n;
        free_result(got);
    });
    return whole;
}

void tidy(lc_context *lc) { lc_tidy(lc); }

class LcMemoryTest : public lct::LcTest {};

TEST_F(LcMemoryTest, InitGivesAllOrNothingAtEveryAllocation)
{
    nv_.name = strdup("Nok'ia BSS");
    nv_.version = strdup("1.0");
    nv_.reread_timeout = LC_REREAD_DEFAULT_TIMEOUT;
    std::string whole = all_or_nothing<lc_context>(
        [&] { return lc_init(ctx_, h_, h_, 1, &nv_, nullptr, 1); }, tidy);
    EXPECT_EQ(whole, "ds 1 rulesets 2 relations 4 loadmap 18 events 3 vendor Nok'ia file type 42 "
                     "dir /data/in/");
}

TEST_F(LcMemoryTest, SettingsReadersGiveAllOrNothingAtEveryAllocation)
{
    change({"INSERT INTO da_blocknames VALUES (41, 'CELL_BLOCK'), (42, 'BTS_BLOCK');"
            "INSERT INTO da_blockname_config VALUES (41, 1), (42, 1);"
            "INSERT INTO jtd_dict_table VALUES (51, 'CELL_TAB', 5);"
            "INSERT INTO lc_loadmap (ruleset_id, blockname, tabname, colname, coltype, colorder, "
            "expression, colalias, active) VALUES (3, 'cell', 'cell_tab', 'x', 'NORM', 1, 'X', "
            "'x_a', '1');"
            "INSERT INTO jt_frequency VALUES (1, 900), (2, 3600);",
            "DELETE FROM da_blockname_config; DELETE FROM da_blocknames; "
            "DELETE FROM jtd_dict_table; DELETE FROM jt_frequency; "
            "DELETE FROM lc_loadmap WHERE tabname = 'cell_tab';"});
    EXPECT_EQ(all_or_nothing<data_avail_struct>([&] { return load_da_data(ctx_, h_, 1); },
                                                free_data_avail_struct),
              "2 blocks 1 tables 2 intervals");
    EXPECT_EQ(all_or_nothing<loader_config>([&] { return load_map_config_data(1, ctx_, h_); },
                                            free_loader_config),
              "/data/in/ UTC");
}

/* A reload poll short of memory serves the request or moves nothing, so the
 * next poll serves it. */
TEST_F(LcMemoryTest, ReloadPollServesOrMovesNothingAtEveryAllocation)
{
    ASSERT_NE(init("Nok'ia BSS"), nullptr) << logged();
    change({"INSERT INTO lc_reread VALUES (1, to_timestamp('" + std::string(nv_.last_read_text) +
                "', 'YYYY-MM-DD HH24:MI:SS')::timestamp(0) + interval '1 second', 'LOADMAP')",
            "DELETE FROM lc_reread"});
    const name_and_version_rec before = nv_;
    lc_reread_flags flags{};
    oxt::alloc_fault_each([&] { flags = check_lc_reread(&nv_, ctx_, h_); },
                          [&](unsigned long n, bool failed) {
        if (flags.loadmap != 1) {
            EXPECT_TRUE(failed) << "allocation " << n;
            EXPECT_STREQ(nv_.last_read_text, before.last_read_text) << "allocation " << n;
        }
        EXPECT_EQ(flags.alarm, 0) << "allocation " << n;
        nv_ = before; /* the request is pending again for the next run */
    });
}

} // namespace
