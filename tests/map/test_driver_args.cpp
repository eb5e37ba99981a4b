/*
 * The values the option parser hands on (the program's refusals are checked
 * from outside in test_driver_cli.cpp), and the banner's version line.
 */
#include "map_args.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Runs the option parser on lists of strings and checks each value it stores, then checks the
// version text built by get_version and get_zef_version. parse() builds the argv, presets the
// outputs, and copies the results into a parsed before it frees the parser's record, so the tests
// compare plain values and own nothing.
struct parsed {
    int result;
    std::string name, version, ref;
    int level, wakeup, delete_flag, run_mode, load_mode, hierarchy_mode;
};

parsed parse(std::vector<std::string> args)
{
    // The program name goes in before any pointer is taken, since an insert moves the strings. The
    // loop below takes references for the same reason: the pointers must lead to the strings in
    // args, which outlive the call.
    args.insert(args.begin(), "ox_loader");
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(&a[0]);
    // Ends the array with a null as main's argv does; the count passed on is args.size(), which
    // leaves it out.
    argv.push_back(nullptr);
    name_and_version_rec nv{};
    parsed p{};
    // These stand for the caller's defaults; delete_flag starts at 0 from the initializer.
    p.level = 1;
    p.wakeup = 1;
    p.run_mode = 1;
    p.load_mode = 1;
    p.hierarchy_mode = 1;
    std::string ref;
    /* The messages of refused values go to standard output; keep the test's own clean. */
    std::fflush(stdout);
    p.result = map_parse_input_args(static_cast<int>(args.size()), argv.data(), &p.hierarchy_mode,
                                    &nv, &ref, &p.level, &p.wakeup, &p.delete_flag, &p.run_mode,
                                    &p.load_mode);
    p.name = nv.name ? nv.name : "";
    p.version = nv.version ? nv.version : "";
    p.ref = ref;
    free_name_and_version(&nv);
    return p;
}

TEST(DriverOptions, ValuesAreTrimmedConvertedAndHandedOn)
{
    // Numbers follow C notation, so "0x2" is 2 and "010" is 8. The reference comes back with its
    // option name put in front and the outer blanks removed.
    parsed p = parse({"-name", "  ABC ", "-version", " 2.1", "-ORBInitRef",
                      " NameService=corbaloc::localhost:2809/NameService  ", "-loglevel", "0x2",
                      "-wakeup", "010", "-delete", "-foreground", "-loadmodealias"});
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.name, "ABC");
    EXPECT_EQ(p.version, "2.1");
    EXPECT_EQ(p.ref, "-ORBInitRef NameService=corbaloc::localhost:2809/NameService");
    EXPECT_EQ(p.level, 2);
    EXPECT_EQ(p.wakeup, 8);   /* a leading 0 is octal */
    EXPECT_EQ(p.delete_flag, 1);
    EXPECT_EQ(p.run_mode, 2);
    EXPECT_EQ(p.load_mode, 2);
    EXPECT_EQ(p.hierarchy_mode, 1);

    parsed defaults = parse({"-version", "1", "-name", "X"});
    EXPECT_EQ(defaults.result, 0);
    EXPECT_EQ(defaults.ref, "");
    EXPECT_EQ(defaults.level, 1);
    EXPECT_EQ(defaults.wakeup, 1);
    EXPECT_EQ(defaults.delete_flag, 0);
    EXPECT_EQ(defaults.run_mode, 1);
    EXPECT_EQ(defaults.load_mode, 1);
}

TEST(DriverOptions, TheVersionLineComesFromTheVersionString)
{
    struct row {
        const char *version;
        const char *line;
    } const rows[] = {
        {"oxloader_1.1.0.0", "OXLOADER Version 1.1"},
        {"tool_12.7.3.9", "TOOL Version 12.7"},
        {"oxloader_1.1.0", "Cannot parse version string 'OXLOADER_1.1.0'"},
        {"no-separator", "Cannot parse version string 'NO-SEPARATOR'"},
    };
    for (const row &r : rows) {
        em_buffer buffer;
        // Each expected line is longer than the starting size of 16, so the buffer has to grow.
        ASSERT_EQ(em_start(&buffer, 16), 1);
        // The answer is 1 even for a version that can't be parsed; only the text tells the
        // difference.
        EXPECT_EQ(get_version(r.version, &buffer), 1);
        char *text = em_end_str(&buffer);
        EXPECT_STREQ(text, r.line);
        std::free(text);
    }
    char *banner = get_zef_version(ox_loader_version);
    ASSERT_NE(banner, nullptr);
    // Position 0 means the banner must begin with the title, and the newline in the next check
    // means the version must start its own line.
    EXPECT_EQ(std::string(banner).find("Tesmak LIF Data Loader\n"), 0u);
    EXPECT_NE(std::string(banner).find("\nOXLOADER Version 1.1"), std::string::npos);
    std::free(banner);
}

}  // namespace
