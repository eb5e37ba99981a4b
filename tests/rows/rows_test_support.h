/*
 * Shared pieces of the rows suites: the process log read back (to check the
 * message keys a call logged) and the two object pools built the way the
 * loader context builds them without the record cache.
 */
#ifndef OX_TESTS_ROWS_TEST_SUPPORT_H
#define OX_TESTS_ROWS_TEST_SUPPORT_H

#include "log.h"
#include "log_capture.h"
#include "row_object.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace rowst {

/* The process log, shared with the other suites (log_capture.h). */

/* Both pools of the process for one test, torn down rows first as at shutdown. */
class PoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mark_ = oxt::log_capture::size();
        row_objects = mbm_init(1, map_create_row_object, map_clear_row_object, map_free_row_object);
        data_cols = mbm_init(16, map_create_data_col, map_clear_data_col, map_free_data_col);
        ASSERT_NE(row_objects, nullptr);
        ASSERT_NE(data_cols, nullptr);
    }
    void TearDown() override
    {
        EXPECT_EQ(mbm_tidy(row_objects), 1);
        EXPECT_EQ(mbm_tidy(data_cols), 1);
        row_objects = nullptr;
        data_cols = nullptr;
    }

    row_object *take_row()
    {
        mbm_block *b = mbm_get_block(row_objects);
        if (!b)
            return nullptr;
        row_object *row = static_cast<row_object *>(b->obj);
        row->pool_block = b;
        return row;
    }
    char release_row(row_object *row) { return mbm_release_block(row_objects, row->pool_block); }

    std::string logged() const { return oxt::log_capture::since(mark_); }
    void mark() { mark_ = oxt::log_capture::size(); }

    size_t mark_ = 0;
};

inline int list_length(const mbm_block *b)
{
    int n = 0;
    for (; b; b = b->next)
        ++n;
    return n;
}

} // namespace rowst

#endif
