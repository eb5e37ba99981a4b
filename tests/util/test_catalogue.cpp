/* Reading the message catalogue file: line rules, refusals and where reading stops. */
#include "eh_table.h"
#include "log.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using oxt::scratch_dir;
using oxt::write_file;

// Each case is a catalogue file's bytes together with what the reader must make of them. The
// parameterised test writes content to a scratch directory, opens it with zef_catopen, looks up
// each listed key and closes it again. A case with opens false gets no handle, so its lookups stay
// empty and only the refusal is checked. A separate test covers how directory and file name are
// joined.
struct CatCase {
    const char *name;
    std::string content;
    bool opens;
    std::map<std::string, const char *> lookups; /* key -> text, nullptr for unknown */
};

// These sit on both sides of the limits: 49 bytes of key and 3999 of text are read, one more of
// either stops the reading. They must stay above kCases, which is built from them and keeps the
// pointer t3999.c_str().
const std::string k49(49, 'K');
const std::string k50(50, 'L');
const std::string t3999(3999, 't');
const std::string t4000(4000, 'u');

const CatCase kCases[] = {
    {"plain", "A first text\nB second text\n", true, {{"A", "first text"}, {"B", "second text"}}},
    {"two_blanks_keep_a_leading_blank", "A  spaced\n", true, {{"A", " spaced"}}},
    {"last_line_without_newline_keeps_its_last_byte", "A x\nB last", true, {{"A", "x"}, {"B", "last"}}},
    {"carriage_return_is_text", "A x\r\n", true, {{"A", "x\r"}}},
    {"percent_text_kept_as_is", "A %s and %d\n", true, {{"A", "%s and %d"}}},
    {"empty_file_is_an_empty_catalogue", "", true, {{"A", nullptr}}},
    {"duplicate_key_refuses_all", "A one\nB two\nA three\n", false, {}},
    {"empty_text_refuses_all", "A one\nB \nC three\n", false, {}},
    {"line_without_blank_stops", "A one\nNOBLANK\nB two\n", true, {{"A", "one"}, {"B", nullptr}}},
    {"empty_line_stops", "A one\n\nB two\n", true, {{"A", "one"}, {"B", nullptr}}},
    {"longest_key_and_text", k49 + " " + t3999 + "\nB two\n", true, {{k49, t3999.c_str()}, {"B", "two"}}},
    {"key_of_50_stops", "A one\n" + k50 + " x\nB two\n", true, {{"A", "one"}, {k50, nullptr}, {"B", nullptr}}},
    {"text_of_4000_stops", "A one\nT " + t4000 + "\nB two\n", true, {{"A", "one"}, {"T", nullptr}, {"B", nullptr}}},
    {"huge_line_stops_without_splitting", "A one\nH " + std::string(20000, 'h') + "\nB two\n", true,
     {{"A", "one"}, {"H", nullptr}, {"B", nullptr}}},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of CatCase.
// Failures then show the case name, not contents of up to 20000 bytes.
void PrintTo(const CatCase &c, std::ostream *os) { *os << c.name; }

class UtilCatalogue : public ::testing::TestWithParam<CatCase> {};

TEST_P(UtilCatalogue, ReadsAsTheLineRulesSay)
{
    const CatCase &c = GetParam();
    scratch_dir dir;
    write_file(dir / "zefdb_msg.msg", c.content);
    eh_table *cat = zef_catopen("zefdb_msg.msg", dir.path.c_str());
    // An assertion, so that a wrong outcome ends the test before any lookup uses the handle.
    ASSERT_EQ(c.opens, cat != nullptr);
    for (const auto &kv : c.lookups) {
        const char *text = zef_catgets(cat, kv.first.c_str());
        if (kv.second)
            EXPECT_STREQ(kv.second, text) << kv.first.substr(0, 8);
        else
            EXPECT_EQ(nullptr, text) << kv.first.substr(0, 8);
    }
    // Closing reports 1 for an open catalogue and 0 for the null handle of a refused one.
    EXPECT_EQ(c.opens ? 1 : 0, zef_catclose(cat));
}

INSTANTIATE_TEST_SUITE_P(Lines, UtilCatalogue, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(UtilCatalogueOpen, DirectoryIsJoinedWithoutSeparatorAndMissingFileFails)
{
    scratch_dir dir;
    write_file(dir / "pre_zefdb_msg.msg", "A one\n");
    // The directory argument acts as a plain prefix: "<dir>/pre_" and "zefdb_msg.msg" must give
    // "<dir>/pre_zefdb_msg.msg". An inserted separator would look for "<dir>/pre_/zefdb_msg.msg"
    // and fail here.
    eh_table *cat = zef_catopen("zefdb_msg.msg", (dir.path + "pre_").c_str());
    ASSERT_NE(nullptr, cat);
    EXPECT_STREQ("one", zef_catgets(cat, "A"));
    zef_catclose(cat);
    EXPECT_EQ(nullptr, zef_catopen("zefdb_msg.msg", dir.path.c_str()));
    const std::string without_slash = dir.path.substr(0, dir.path.size() - 1);
    EXPECT_EQ(nullptr, zef_catopen("zefdb_msg.msg", without_slash.c_str()))
        << "no separator is inserted";
}

} // namespace
