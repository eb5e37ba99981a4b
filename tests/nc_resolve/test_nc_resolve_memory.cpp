/*
 * NC record resolution short of memory: every allocation of one record's
 * resolution failed in turn. The record resolves to the rows of an
 * unhindered run or answers a failure result; it never throws, and nothing
 * it formed on the way leaks (LSan).
 */
#include "nc_resolve_fixture.h"

#include "alloc_fault.h"

using namespace ncr_test;

namespace {

// Runs one NC record through nc_validate again and again, with a different allocation refused each
// time, and compares the stored rows with those of a run where none was. Each case rebuilds the
// tables and its earlier sightings before every attempt, so attempts don't build on each other.
// The attempt leaves its answer in a shared result, which the check after it reads.
struct sighting {
    long t;
    const char *bsc, *type;
};

struct memory_case {
    const char *what;
    std::vector<sighting> before; /* resolved first, unhindered */
    sighting record;              /* resolved with an allocation failed */
};

TEST_F(NcResolveTest, ARecordResolvesWholeOrFailsWithoutALeakAtEveryAllocation)
{
    const memory_case cases[] = {
        {"a first sighting", {}, {100, "b1", "t1"}},
        {"an attribute change: a new version", {{100, "b1", "t1"}}, {200, "b1", "t2"}},
        {"a rehoming", {{100, "b1", "t1"}}, {200, "b2", "t1"}},
    };
    for (const memory_case &c : cases) {
        SCOPED_TRACE(c.what);
        int result = 0;
        std::vector<std::string> whole;
        // Restarting the sequence gives each attempt the same ids; without it the rows could not
        // be compared as text.
        auto fresh = [&] {
            ASSERT_EQ(
                db().exec(
                    "TRUNCATE nc_cell; TRUNCATE nc_writes; ALTER SEQUENCE nc_cell_seq RESTART"),
                "");
            start();
            int id = 0;
            char rehomed = 0;
            for (const sighting &s : c.before)
                ASSERT_EQ(resolve(s.t, s.bsc, s.type, &id, &rehomed), NC_RESOLVED);
        };
        unsigned long allocations = oxt::alloc_fault_each(
            [&] {
                std::vector<std::string> text;
                std::vector<char *> names, values;
                {
                    // Keeps setup out of the failures; the block closes before nc_validate, so the
                    // faults fall on that call.
                    oxt::alloc_fault_hold hold;
                    fresh();
                    text = {"CELL_NAME", "c1",         "timestamp", std::to_string(c.record.t),
                            "BSC_NAME",  c.record.bsc, "CELL_TYPE", c.record.type,
                            "ENDSTAMP",  "2147483647"};
                    // Even entries are names, odd ones values: ten strings make five pairs. The
                    // pointers reach into text, which must not change until the call is over.
                    for (size_t i = 0; i < text.size(); i += 2) {
                        names.push_back(&text[i][0]);
                        values.push_back(&text[i + 1][0]);
                    }
                }
                int id = 0;
                char rehomed = 0;
                result =
                    nc_validate(&h_, "nc_cell", names.data(), values.data(),
                                static_cast<int>(names.size()), c.record.t, nc_, &rehomed, &id);
            },
            [&](unsigned long n, bool failed) {
                oxt::alloc_fault_hold hold;
                // Attempt 0 has no refused allocation and sets the rows later attempts must match.
                if (n == 0) {
                    ASSERT_EQ(result, NC_RESOLVED);
                    whole = rows();
                } else if (result == NC_RESOLVED) {
                    EXPECT_EQ(rows(), whole) << "allocation " << n;
                } else {
                    // A failure result is accepted only if an allocation was really refused.
                    EXPECT_TRUE(failed) << "allocation " << n;
                }
            });
        // Zero would mean that no failure was ever tried.
        EXPECT_GT(allocations, 0u);
    }
}

} // namespace
