/*
 * The NC engine short of memory, every allocation of a call failed in turn:
 * the sizing of the NC tables gives the whole statistics or none (never a
 * size that leaves out a table the dictionary has); a LOOKUP finds the value
 * or nothing. None throws, keeps the segment's lock or leaks (LSan).
 */
#include "nc_test_support.h"

#include "alloc_fault.h"
#include "zef_shm.h"

namespace {

class NcMemory : public nct::NcTest {
protected:
    void SetUp() override
    {
        nct::NcTest::SetUp();
        if (HasFatalFailure())
            return;
        sql(nct::cell_table_ddl());
        sql("INSERT INTO nc_cell SELECT g, 'c' || g, 'b', " + nct::at(100) +
            ", 't' || g, 1, 7, 3, " + nct::at(2147483647) + " FROM generate_series(1, 3) g");
    }
};

/* What the statistics hold, in figures: equal for equal statistics. */
std::string summary(const nc_context *nc, int64_t estimate)
{
    if (!nc->stats)
        return "none";
    std::string s =
        "estimate " + std::to_string(estimate) + " tables " + std::to_string(nc->stats->count);
    for (const nctab_stats *t : nc->stats->tables)
        s += " " + std::string(t->name) + " rows " + std::to_string(t->rows) + " cols " +
             std::to_string(t->cols) + " width " + std::to_string(t->row_width);
    return s;
}

TEST_F(NcMemory, TheSizingGivesEveryTableOrNoneAtEveryAllocation)
{
    relations({{"nc_cell", "CELL_NAME"}, {"nc_missing", "K"}});
    lc_.relations = load_relations_data(ctx_, h_);
    ASSERT_NE(lc_.relations, nullptr);
    nc_ = static_cast<nc_context *>(std::calloc(1, sizeof(nc_context)));
    nc_->db = ctx_;
    nc_->cfg = &lc_;
    nc_->conn = h_;
    std::string whole;
    int64_t estimate = -1;
    unsigned long allocations = oxt::alloc_fault_each(
        [&] { estimate = nc_calc_size(nc_); },
        [&](unsigned long n, bool failed) {
            oxt::alloc_fault_hold hold;
            std::string got = summary(nc_, estimate);
            if (n == 0) {
                whole = got;
                EXPECT_NE(whole.find("tables 1 nc_cell rows 3 cols 9"), std::string::npos) << whole;
            } else if (estimate < 0) {
                EXPECT_TRUE(failed) << "allocation " << n;
                EXPECT_EQ(got, "none") << "allocation " << n;
            } else {
                EXPECT_EQ(got, whole) << "allocation " << n;
            }
        });
    EXPECT_GT(allocations, 0u);
}

TEST_F(NcMemory, ALookupFindsTheValueOrNothingAtEveryAllocation)
{
    relations({{"nc_cell", "CELL_NAME"}});
    ASSERT_EQ(build(), 1);
    char *value = nullptr;
    unsigned long allocations =
        oxt::alloc_fault_each([&] { value = nc_lookup("nc_cell", "cell_type", 200, "c2", nc_); },
                              [&](unsigned long n, bool failed) {
                                  oxt::alloc_fault_hold hold;
                                  EXPECT_EQ(zef_shm_islocked(), 0) << "allocation " << n;
                                  if (value) {
                                      EXPECT_STREQ(value, "t2") << "allocation " << n;
                                  } else {
                                      EXPECT_TRUE(failed) << "allocation " << n;
                                  }
                                  std::free(value);
                              });
    EXPECT_GT(allocations, 0u);
}

} // namespace
