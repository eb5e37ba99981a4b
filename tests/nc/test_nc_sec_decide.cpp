/*
 * The secondary pass's comparison and decision, without a segment: the
 * pairing by name within a column group, the difference flags (binary slots
 * compared as decimal text, the secondary's own NC_ID left out), and the
 * decision what to write for every place of the record time among the
 * stored versions.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nc_cache.h"
#include "nc_sec_internal.h"

namespace {

// The record starts zeroed and the copy leaves out the last byte, so the name stays terminated
// even where it is cut.
nc_col_rec col(const char *name, int id)
{
    nc_col_rec c{};
    strncpy(c.name, name, sizeof c.name - 1);
    c.column_id = id;
    c.width = 65;
    return c;
}

/* Master nc_cell and secondary nc_site of the test schema, in column-id order. */
struct Fixture {
    // mptr and lay.cols hold addresses of these elements. A test may assign to an element in
    // place, but growing either vector, or copying the Fixture, would leave the pointers on the
    // old storage.
    std::vector<nc_col_rec> mcols{col("NC_ID", 1), col("CELL_NAME", 2), col("SITE_NAME", 3),
                                  col("BSC_NAME", 4), col("TIMESTAMP", 5), col("CELL_TYPE", 6),
                                  col("VENDOR_ID", 7), col("TECH_ID", 8), col("ENDSTAMP", 9)};
    std::vector<nc_col_rec> scols{col("NC_ID", 1), col("SITE_NAME", 2), col("BSC_NAME", 3),
                                  col("TIMESTAMP", 4), col("CELL_TYPE", 5), col("VENDOR_ID", 6),
                                  col("TECH_ID", 7), col("ENDSTAMP", 8)};
    std::vector<const nc_col_rec *> mptr;
    std::vector<const char *> mval;
    sec_layout lay;
    sec_master m{};

    Fixture(const char *bsc, const char *type, const char *vendor = "7")
    {
        for (auto &c : mcols)
            mptr.push_back(&c);
        for (auto &c : scols)
            lay.cols.push_back(&c);
        // One text per master column in the order of mcols. The texts are borrowed, so the
        // arguments must outlive the Fixture.
        mval = {"513", "c1", "s1", bsc, "1700000000", type, vendor, "3", "2147483647"};
        // 9 columns, with the TIMESTAMP at index 4: the columns before it are the reference group,
        // those after it the attributes.
        m = {mptr.data(), mval.data(), 9, 4};
        // A constructor cannot use ASSERT, which returns from its function. The key is given in
        // lower case and must still find SITE_NAME.
        EXPECT_TRUE(sec_layout_init(&lay, "site_name"));
    }
};

TEST(NcSecLayout, SpecialSlotsAndGroupPairing)
{
    Fixture f("b1", "macro");
    // The slots are zero-based positions in lay.cols, one less than the column ids: TIMESTAMP has
    // id 4 and index 3.
    EXPECT_EQ(f.lay.ts_idx, 3);
    EXPECT_EQ(f.lay.key_idx, 1);
    EXPECT_EQ(f.lay.ncid_idx, 0);
    EXPECT_EQ(f.lay.end_idx, 7);
    EXPECT_EQ(f.lay.vendor_idx, 5);
    EXPECT_EQ(sec_pair(f.lay, 0, f.m, false), -1) << "the secondary's NC_ID is its own";
    EXPECT_EQ(sec_pair(f.lay, 2, f.m, false), 3);  // BSC_NAME, both reference
    EXPECT_EQ(sec_pair(f.lay, 4, f.m, false), 5);  // CELL_TYPE, both attribute

    /* A reference column of the secondary whose master namesake is an attribute. */
    f.mcols[3] = col("OTHER", 4);
    f.mcols[5] = col("BSC_NAME", 6);
    EXPECT_EQ(sec_pair(f.lay, 2, f.m, false), -1);
    EXPECT_EQ(sec_pair(f.lay, 2, f.m, true), 5) << "a first version pairs in any group";

    sec_layout no_key = f.lay;
    // The copy still carries the slots found before; they are cleared so that the key must be
    // searched anew, and a key column that does not exist makes the layout fail.
    no_key.ts_idx = no_key.key_idx = -1;
    EXPECT_FALSE(sec_layout_init(&no_key, "absent_key"));
}

struct DiffCase {
    const char *name;
    const char *bsc, *type, *vendor;  // master values
    // In the order of the secondary's columns, not the master's.
    std::vector<std::string> stored;  // the secondary version's slots as text
    // 1 keeps history, 0 does not.
    int keep;
    bool ok, ref_differs, ref_empty, attr_differs, attr_empty;
    // One flag per secondary column, 1 where the master's value has to be written; left empty for
    // a comparison that fails.
    std::vector<int32_t> update;
};

TEST(NcSecDiff, FlagsPerCase)
{
    // Agrees with the master values "b1", "macro" and "7" except for NC_ID, 256 against the
    // master's 513: that slot has no partner, so the difference raises no flag.
    const std::vector<std::string> base{"256", "s1", "b1", "1700000000", "macro", "7", "3",
                                        "2147483647"};
    // Gives a copy of base with one slot replaced, so the cases do not affect each other.
    auto with = [&](size_t i, const char *v) {
        std::vector<std::string> s = base;
        s[i] = v;
        return s;
    };
    // A stored "NULL" and a stored "" are different things: the first is an empty column, which
    // raises the stored-empty flag of its group and marks the slot for update without counting as
    // a difference; the second is a value that could not be read and fails the comparison. The
    // time slot is exempt, as it is not compared. An empty master value has nothing to say about
    // its column, so it neither differs nor overwrites.
    const std::vector<DiffCase> cases = {
        {"unchanged, NC_ID 256 read as decimal", "b1", "macro", "7", base, 1, true, false, false,
         false, false, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"case of a text ignored", "B1", "MACRO", "7", base, 1, true, false, false, false, false,
         {0, 0, 0, 0, 0, 0, 0, 0}},
        {"reference change", "b2", "macro", "7", base, 1, true, true, false, false, false,
         {0, 0, 1, 0, 0, 0, 0, 0}},
        {"attribute change", "b1", "micro", "7", base, 1, true, false, false, true, false,
         {0, 0, 0, 0, 1, 0, 0, 0}},
        {"vendor compared as decimal text", "b1", "macro", "8", base, 1, true, false, false, true,
         false, {0, 0, 0, 0, 0, 1, 0, 0}},
        {"reference stored NULL", "b1", "macro", "7", with(2, "NULL"), 1, true, false, true, false,
         false, {0, 0, 1, 0, 0, 0, 0, 0}},
        {"attribute stored NULL", "b1", "macro", "7", with(4, "NULL"), 0, true, false, false, false,
         true, {0, 0, 0, 0, 1, 0, 0, 0}},
        {"empty master value compares nothing", "", "", "7", base, 1, true, false, false, false,
         false, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"a stored value missing fails", "b1", "macro", "7", with(4, ""), 1, false, false, false,
         false, false, {}},
        {"stored time and end stamp are not read", "b1", "macro", "7",
         with(3, ""), 1, true, false, false, false, false, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const DiffCase &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.bsc, c.type, c.vendor);
        sec_diff d;
        std::vector<std::string> values;
        std::vector<int32_t> pairing, update;
        // Stops the test on a wrong result, because the vectors are indexed below. After an
        // expected failure their content is not looked at.
        ASSERT_EQ(check_sec_diff(f.lay, f.m, c.stored, c.keep, &d, &values, &pairing, &update), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(d.ref_differs, c.ref_differs);
        EXPECT_EQ(d.ref_stored_empty, c.ref_empty);
        EXPECT_EQ(d.attr_differs, c.attr_differs);
        EXPECT_EQ(d.attr_stored_empty, c.attr_empty);
        EXPECT_EQ(update, c.update);
        // The own NC_ID is handed on in values although it is not paired, so the caller still
        // knows which row it has.
        EXPECT_EQ(values[0], "256");
        EXPECT_EQ(pairing[0], -1);
    }
}

TEST(NcSecDiff, HistoryStopsAtTheFirstReferenceDifference)
{
    /* Two reference columns differ: with history the second is paired but not compared. */
    Fixture f("b2", "macro");
    // With the insertion below, the secondary becomes SITE_NAME, NC_ID, CELL_NAME, BSC_NAME,
    // TIMESTAMP, CELL_TYPE, VENDOR_ID, TECH_ID. The master has c1 and b2 where c0 and b1 are
    // stored, so slots 2 and 3 both differ.
    f.scols[0] = col("SITE_NAME", 1);
    f.scols[1] = col("NC_ID", 2);
    f.scols[2] = col("CELL_NAME", 3);
    f.mcols[1] = col("CELL_NAME", 2);
    sec_layout lay;
    for (auto &c : f.scols)
        lay.cols.push_back(&c);
    lay.cols.insert(lay.cols.begin() + 3, &f.mcols[3]);  // BSC_NAME as reference column 4
    // Drops ENDSTAMP to match the eight stored texts; the layout must be accepted without it.
    lay.cols.pop_back();
    ASSERT_TRUE(sec_layout_init(&lay, "SITE_NAME"));
    std::vector<std::string> stored{"s1", "9", "c0", "b1", "0", "macro", "7", "3"};
    // With history the first difference already calls for a new version, so slot 3 stays 0;
    // without it the row is updated in place and every changed column has to be marked. The
    // pairing is complete either way, as a new version needs its values too.
    for (int keep : {1, 0}) {
        sec_diff d;
        std::vector<std::string> values;
        std::vector<int32_t> pairing, update;
        ASSERT_TRUE(check_sec_diff(lay, f.m, stored, keep, &d, &values, &pairing, &update));
        EXPECT_TRUE(d.ref_differs);
        EXPECT_EQ(update[2], 1);
        EXPECT_EQ(update[3], keep ? 0 : 1) << "keep " << keep;
        EXPECT_EQ(pairing[3], 3);
    }
}

sec_diff diff(bool rd, bool re, bool ad, bool ae)
{
    sec_diff d;
    d.ref_differs = rd;
    d.ref_stored_empty = re;
    d.attr_differs = ad;
    d.attr_stored_empty = ae;
    return d;
}

struct DecideCase {
    const char *name;
    // Which versions exist around the record time: the one in force, the one after it, one before
    // it, and whether the one in force starts exactly at that time.
    bool cur, next, prev, at_t;
    // dcur is passed when cur is set and dnext when needs_next is; otherwise the decision gets
    // null and the entry is a filler.
    sec_diff dcur, dnext;
    int keep;
    // Whether the caller must also compare the following version before it can decide.
    bool needs_next;
    sec_action action;
    sec_target target;
    const char *flags;  // attr_update insert backdate close_previous first_version before_all
};

// A string of six digits shows all flags at once when a case fails; the order must stay that of
// the comment in DecideCase.
std::string flag_text(const sec_write_flags &f)
{
    std::string s;
    for (char v : {f.attr_update, f.insert, f.backdate, f.close_previous, f.first_version,
                   f.before_all})
        s += v ? '1' : '0';
    return s;
}

TEST(NcSecDecide, EveryPlaceOfTheRecordTime)
{
    const sec_diff none = diff(false, false, false, false);
    const sec_diff ref = diff(true, false, false, false);
    const sec_diff ref_empty = diff(false, true, false, false);
    const sec_diff attr = diff(false, false, true, false);
    const sec_diff attr_empty = diff(false, false, false, true);
    // Without a version in force the next one decides. If it has the same reference, or history is
    // off, its start moves back; if its reference differs with history, a new first version goes
    // before it. In between two versions, a reference change in the current one makes the next
    // count: when that already has the new reference, it is moved back and the current one closed,
    // even if its attributes differ; otherwise a new version goes between them. An attribute
    // change alone does not bring the next one in.
    const std::vector<DecideCase> cases = {
        {"first sighting", false, false, false, false, none, none, 1, false, SEC_INSERT, SEC_CUR,
         "010010"},
        {"older than all, same reference: backdate", false, true, false, false, none, attr, 1,
         true, SEC_UPDATE, SEC_NEXT, "001011"},
        {"older than all, reference change with history: new first version", false, true, false,
         false, none, ref, 1, true, SEC_INSERT, SEC_NEXT, "010111"},
        {"older than all, reference change without history: backdate", false, true, false, false,
         none, ref, 0, true, SEC_UPDATE, SEC_NEXT, "001011"},
        {"older than all, reference stored empty: update in place", false, true, false, false,
         none, ref_empty, 1, true, SEC_UPDATE, SEC_NEXT, "100011"},
        {"same start, reference change with history: duplicate", true, false, true, true, ref,
         none, 1, false, SEC_DUPLICATE, SEC_CUR, "000000"},
        {"same start, reference change without history: update", true, false, true, true, ref,
         none, 0, false, SEC_UPDATE, SEC_CUR, "100000"},
        {"same start, attribute change: nothing", true, true, true, true, attr, none, 1, false,
         SEC_NOTHING, SEC_CUR, "000000"},
        {"later, reference change with history: new version", true, false, true, false, ref,
         none, 1, false, SEC_INSERT, SEC_CUR, "010100"},
        {"later, reference change without history: update", true, false, true, false, ref, none,
         0, false, SEC_UPDATE, SEC_CUR, "100000"},
        {"later, attribute stored empty: update", true, false, true, false, attr_empty, none, 1,
         false, SEC_UPDATE, SEC_CUR, "100000"},
        {"later, unchanged: nothing", true, false, true, false, none, none, 1, false, SEC_NOTHING,
         SEC_CUR, "000000"},
        {"later, no version before t - 1: first version flag", true, false, false, false, ref,
         none, 1, false, SEC_INSERT, SEC_CUR, "010110"},
        {"between, attribute change: update cur", true, true, true, false, attr, none, 1, false,
         SEC_UPDATE, SEC_CUR, "100000"},
        {"between, unchanged: nothing", true, true, true, false, none, none, 1, false, SEC_NOTHING,
         SEC_CUR, "000000"},
        {"between, next already has it: backdate next, close cur", true, true, true, false, ref,
         attr, 1, true, SEC_BACKDATE_CLOSE, SEC_NEXT, "001000"},
        {"between, next differs too: new version", true, true, true, false, ref, ref, 1, true,
         SEC_INSERT, SEC_CUR, "010100"},
        {"between, next stored empty: new version", true, true, true, false, ref, ref_empty, 1,
         true, SEC_INSERT, SEC_CUR, "010100"},
    };
    for (const DecideCase &c : cases) {
        SCOPED_TRACE(c.name);
        sec_case sc;
        sc.has_cur = c.cur;
        sc.has_next = c.next;
        sc.has_prev = c.prev;
        sc.cur_at_t = c.at_t;
        // Asked first, as the pass does, because its answer settles whether a second comparison is
        // handed to sec_decide.
        EXPECT_EQ(sec_needs_next(sc, c.cur ? &c.dcur : nullptr), c.needs_next);
        sec_plan p = sec_decide(sc, c.cur ? &c.dcur : nullptr, c.needs_next ? &c.dnext : nullptr,
                                c.keep);
        EXPECT_EQ(p.action, c.action);
        // These two actions write nothing, so their target has no meaning and is not compared.
        if (p.action != SEC_NOTHING && p.action != SEC_DUPLICATE) {
            EXPECT_EQ(p.target, c.target);
        }
        EXPECT_EQ(flag_text(p.flags), c.flags);
    }
}

} // namespace
