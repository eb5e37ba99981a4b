/*
 * The checked formatter of catalogue texts: what fits is formatted as printf
 * would, what does not fit (including %n) is printed as written with the
 * arguments appended, and nothing ever reads a missing argument.
 */
#include "log_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Table-driven checks that pair a printf-style text and its log_arg list with the exact string
// log_format_checked must return. One table holds arguments that fit their conversions, the other
// texts and arguments that must be refused, and both run under a limit of 3999 characters. Further
// tests cover the length bound and log_format_kinds, which lists the argument kinds a text
// consumes.
struct FormatCase {
    const char *fmt;
    std::vector<log_arg> args;
    std::string expect;
};

std::string show(const FormatCase &c) { return std::string("format \"") + c.fmt + "\""; }

const std::string kLong(5000, 'w');

// Integer arguments take the width of the conversion: 257 under %hhu keeps its low byte, 1, and -1
// under %u gives 4294967295. A negative * width left-aligns (-4 with 42 gives "42  "), and a
// negative * precision counts as none given.
const FormatCase kFits[] = {
    {"%s|%5s|%-5s|%.2s", {"a", "b", "c", "xyz"}, "a|    b|c    |xy"},
    {"%d %i %05d %+d %-3d|", {42, -7, 42, 5, 1}, "42 -7 00042 +5 1  |"},
    {"%u %lu %llu %zu", {3u, 4ul, 5ull, sizeof(char)}, "3 4 5 1"},
    {"%u|%lu|%hhu", {-1, -1L, 257}, "4294967295|18446744073709551615|1"},
    {"%ld %lld", {1234567890123L, -9000000000LL}, "1234567890123 -9000000000"},
    {"%x %#X %o %08x", {255, 255, 8, 48879}, "ff 0XFF 10 0000beef"},
    {"%c%c", {'o', 'k'}, "ok"},
    {"%f %.2f %g %e %10.3f", {1.5, 2.345, 0.0001, 1000.0, 3.14159}, "1.500000 2.35 0.0001 1.000000e+03      3.142"},
    {"100%% of %s", {"x"}, "100% of x"},
    {"%%", {}, "%"},
    {"%*d|%-*d|%.*s", {5, 42, 3, 7, 2, "abc"}, "   42|7  |ab"},
    {"%*d|%.*d|%.*s", {-4, 42, -1, 7, -3, "abc"}, "42  |7|abc"},
    {"%s", {static_cast<const char *>(nullptr)}, "(null)"},
    {"%d", {18446744073709551615ull}, "18446744073709551615"},
    {"no conversions", {}, "no conversions"},
};

// One bad conversion leaves the whole text unformatted: "%s%n" keeps its %s although "a" would
// fit. The bracketed list appears only when there are arguments.
const FormatCase kMismatches[] = {
    {"%s", {5}, "%s [5]"},
    {"%d", {"x"}, "%d [x]"},
    {"%d and %d", {1}, "%d and %d [1]"},
    {"%d", {1, 2}, "%d [1, 2]"},
    {"plain", {7}, "plain [7]"},
    {"%s", {}, "%s"},
    {"%n", {}, "%n"},
    {"%s%n", {"a", 1}, "%s%n [a, 1]"},
    {"%d%hn", {1, 2}, "%d%hn [1, 2]"},
    {"%f", {1}, "%f [1]"},
    {"%d", {1.5}, "%d [1.5]"},
    {"%p", {"p"}, "%p [p]"},
    {"%ls", {"w"}, "%ls [w]"},
    {"%5%", {}, "%5%"},
    {"%*d", {"5", 1}, "%*d [5, 1]"},
    {"cut %", {}, "cut %"},
    {"%'d", {1}, "%'d [1]"},
};

TEST(UtilLogFormat, ConversionsThatFitAreFormatted)
{
    // An empty vector's data() may be null, so rows without arguments pass a count of 0 with it.
    for (const FormatCase &c : kFits)
        EXPECT_EQ(c.expect, log_format_checked(c.fmt, c.args.data(), c.args.size(), 3999))
            << show(c);
}

TEST(UtilLogFormat, MismatchPrintsTextAsWrittenWithArguments)
{
    for (const FormatCase &c : kMismatches)
        EXPECT_EQ(c.expect, log_format_checked(c.fmt, c.args.data(), c.args.size(), 3999))
            << show(c);
}

TEST(UtilLogFormat, OutputIsBoundedWhateverTheWidths)
{
    const std::vector<log_arg> one{1};
    const std::vector<log_arg> longstr{kLong};
    // Each text asks for more than the limit, "%4096d" by just 97 characters, so the result must
    // be exactly 3999 long.
    const char *fmts[] = {"%999999999d", "%4096d", "%.999999999d"};
    for (const char *f : fmts)
        EXPECT_EQ(3999u, log_format_checked(f, one.data(), 1, 3999).size()) << f;
    EXPECT_EQ(3999u, log_format_checked("%s", longstr.data(), 1, 3999).size());
    /* Past the formatter's small buffer but within the limit: nothing is cut. */
    const std::string mid(3000, 'm');
    EXPECT_EQ(mid, log_format_checked("%s", std::vector<log_arg>{mid}.data(), 1, 3999));
    // In full this would be "1 " plus 5000 letters, 5002 characters, so the limit of 10 falls
    // inside the string argument.
    EXPECT_EQ(10u, log_format_checked("%d %s", std::vector<log_arg>{1, kLong}.data(), 2, 10).size());
}

TEST(UtilLogFormat, KindsOfATextForTheLint)
{
    std::vector<log_arg::kind_t> k;
    ASSERT_TRUE(log_format_kinds("%s %*.*d %5.2f %% %lu", &k));
    // "%*.*d" consumes three integers (width, precision, value), while "%%" consumes nothing.
    EXPECT_EQ((std::vector<log_arg::kind_t>{log_arg::STR, log_arg::INT, log_arg::INT,
                                            log_arg::INT, log_arg::DOUBLE, log_arg::INT}),
              k);
    // After a refusal only the return value is checked, not what k holds.
    EXPECT_FALSE(log_format_kinds("a %n", &k));
    EXPECT_FALSE(log_format_kinds("%q", &k));
    EXPECT_FALSE(log_format_kinds("end %", &k));
}

} // namespace
