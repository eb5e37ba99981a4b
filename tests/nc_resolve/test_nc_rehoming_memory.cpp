/*
 * The rehoming configuration short of memory: every allocation of a call
 * failed in turn. A table or column is entered whole or not at all, a
 * lookup finds the attribute or nothing, none throws, and nothing leaks
 * (LSan in the sanitizer build).
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "alloc_fault.h"
#include "log_capture.h"
#include "nc_engine.h"
#include "nc_rehoming.h"

namespace {

/* Names too long for a short string: upper-casing and quoting them allocates. */
const char *const kTable = "nc_cell_with_a_long_table_name";
const char *const kColumn = "bsc_name_with_a_long_column_name";

enum rehoming_call { NEW_TABLE, NEW_COLUMN, LOOKUP_MISSING };

struct memory_case {
    const char *what;
    rehoming_call call;
};

TEST(RehomingMemory, AnEntryIsWholeOrAbsentAtEveryAllocation)
{
    oxt::log_capture::path(); /* the warning of a missing column quotes the names */
    const memory_case cases[] = {
        {"a new table", NEW_TABLE},
        {"a new column of a known table", NEW_COLUMN},
        {"a lookup of a missing column, warned", LOOKUP_MISSING},
    };
    for (const memory_case &c : cases) {
        SCOPED_TRACE(c.what);
        nc_context *nc = nullptr;
        bool done = false;
        unsigned long allocations = oxt::alloc_fault_each(
            [&] {
                eh_table *columns = nullptr;
                {
                    oxt::alloc_fault_hold hold;
                    nc = static_cast<nc_context *>(std::calloc(1, sizeof(nc_context)));
                    if (c.call != NEW_TABLE) {
                        columns = get_nc_tab(nc, kTable, static_cast<int>(std::strlen(kTable)));
                        ASSERT_NE(columns, nullptr);
                        ASSERT_EQ(set_nc_col(columns, "CELL_TYPE", 9, 0, 900), 1);
                    }
                }
                switch (c.call) {
                case NEW_TABLE:
                    done = get_nc_tab(nc, kTable, static_cast<int>(std::strlen(kTable))) != nullptr;
                    break;
                case NEW_COLUMN:
                    done = set_nc_col(columns, kColumn, static_cast<int>(std::strlen(kColumn)), 1,
                                      1200) == 1;
                    break;
                case LOOKUP_MISSING:
                    done = get_rehoming_attr(nc, kTable, kColumn, 1) == nullptr;
                    break;
                }
            },
            [&](unsigned long n, bool failed) {
                oxt::alloc_fault_hold hold;
                if (c.call == NEW_COLUMN) {
                    const rehoming_attr *a = get_rehoming_attr(nc, kTable, kColumn, 0);
                    EXPECT_EQ(a != nullptr, done) << "allocation " << n;
                    if (a) {
                        EXPECT_EQ(a->ignore, 1) << "allocation " << n;
                        EXPECT_EQ(a->stability, 1200) << "allocation " << n;
                    }
                    EXPECT_NE(get_rehoming_attr(nc, kTable, "CELL_TYPE", 0), nullptr)
                        << "allocation " << n;
                }
                if (!done) {
                    EXPECT_TRUE(failed) << "allocation " << n;
                }
                tidy_rehoming_config(nc);
                std::free(nc);
            });
        EXPECT_GT(allocations, 0u);
    }
}

} // namespace
