/*
 * libqj_msg64 against a real omniNames and the bridge double: results, the
 * calls and pairs as they arrive on the wire, the log lines, and the failure
 * paths (bridge exceptions, system exceptions, a bridge that dies, a naming
 * service that is not there, bindings the library must not accept).
 */
#include "ns_client.h"
#include "ns_fixture.h"
#include "ns_json.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

// Allocation failure injection for the copies of ns_available_channels: the
// library's strdup calls resolve to this one.
static int strdup_failure_countdown = -1;

// Defined in the program, this takes the place of the C library's function for the shared library
// as well. The countdown gives the number of calls that still succeed: with 2 the first two calls
// copy, the third returns null and leaves -1, which switches the failure off again.
extern "C" char *strdup(const char *text) noexcept
{
    using strdup_fn = char *(*)(const char *);
    // RTLD_NEXT finds the next definition after this one, the real strdup; a plain call by name
    // would come back here.
    static strdup_fn real = reinterpret_cast<strdup_fn>(dlsym(RTLD_NEXT, "strdup"));
    if (strdup_failure_countdown >= 0 && strdup_failure_countdown-- == 0)
        return nullptr;
    return real(text);
}

namespace {

// Holds a copy of the text, so a line can be compared long after the callback has returned.
struct log_line {
    int level;
    std::string text;
};

std::vector<log_line> captured;
// Filled only by capture_b, which lets a test see which of two callbacks got a line.
std::vector<log_line> captured_b;

int capture(ns_log_level level, const char *text)
{
    captured.push_back({level, text});
    return 0;
}

int capture_b(ns_log_level level, const char *text)
{
    captured_b.push_back({level, text});
    return 1; // a nonzero answer changes nothing
}

// A signal handler may portably write only an object of this kind, so the handler does no more
// than set it.
volatile sig_atomic_t sigpipe_seen = 0;
void on_sigpipe(int) { sigpipe_seen = 1; }

// An argument vector the library may look at but must leave as it was.
struct orb_args {
    // Owns the characters that argv points into. The pointers hold only as long as these strings
    // are neither changed nor moved.
    std::vector<std::string> words;
    std::vector<char *> argv;
    explicit orb_args(std::vector<std::string> w) : words(std::move(w))
    {
        for (std::string &word : words)
            argv.push_back(&word[0]);
        // Closing null pointer as in the vector of main(); argc() does not count it.
        argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
};

// Makes a pair whose value the caller fills in afterwards through the member that fits the type.
// The type is a plain int so that values outside the known ones, such as 7 and -1, can be tried.
// The name is borrowed and must outlive the pair.
ns_nvpair pair_of(const char *name, int type)
{
    ns_nvpair p;
    p.name = const_cast<char *>(name);
    p.type = type;
    p.value.long_value = 0;
    return p;
}

// Gives each test its own naming service and, on request, a bridge double, while the ORB in the
// process lives on from test to test. What the library does is read from two places: the captured
// log lines and the calls the double recorded.
class NsTest : public testing::Test {
protected:
    // The captured lines and the signal flag are globals and would carry over from the test
    // before. The SIGPIPE handler is installed again each time because a test may have changed the
    // action.
    void SetUp() override
    {
        captured.clear();
        captured_b.clear();
        sigpipe_seen = 0;
        struct sigaction action {};
        action.sa_handler = on_sigpipe;
        sigaction(SIGPIPE, &action, nullptr);
        naming.reset(new ns_naming_service);
    }

    void TearDown() override
    {
        // Checked after each test, so a test that raises SIGPIPE on purpose has to put the flag
        // back to 0.
        EXPECT_EQ(sigpipe_seen, 0) << "SIGPIPE reached the program";
        // The bridge was built on the naming service, so it goes first.
        bridge.reset();
        naming.reset();
    }

    // Starts the double and initialises the library against this naming service.
    void start(const std::string &mode = "bridge")
    {
        bridge.reset(new ns_bridge_double(*naming, mode));
        orb_args args({"-ORBInitRef", naming->init_ref()});
        // Inside a helper a failed ASSERT leaves only the helper; the test goes on after it.
        ASSERT_EQ(ns_initialise(args.argc(), args.argv.data(), capture, nullptr, nullptr), 0);
        // Drops the lines of the initialisation, so that tests can compare the lines of their own
        // calls exactly.
        captured.clear();
    }

    // Sets the list the double hands out for one kind. The names are separated by spaces, so a
    // single name cannot contain one; an empty string sends the command without names.
    void topics(const char *type, const std::string &names)
    {
        ASSERT_TRUE(bridge->command(std::string("topics ") + type + (names.empty() ? "" : " " + names)));
    }

    // Scripts the outcome of a coming call of the operation. Several outcomes for one operation
    // are used up in the order given, one for each call.
    void outcome(const std::string &op, const std::string &what)
    {
        ASSERT_TRUE(bridge->command("outcome " + op + " " + what));
    }

    // One JSON value for each call the double received, in order of arrival.
    std::vector<ns_json> calls() const
    {
        std::vector<ns_json> out;
        for (const std::string &line : bridge->records())
            out.push_back(ns_json::parse(line));
        return out;
    }

    // The order of operations shows what the library asked and also what it left out, since tests
    // compare the whole list.
    std::vector<std::string> ops() const
    {
        std::vector<std::string> out;
        for (const ns_json &call : calls())
            out.push_back(call["op"].text);
        return out;
    }

    // The texts of the captured lines at a level.
    static std::vector<std::string> texts(int level)
    {
        std::vector<std::string> out;
        for (const log_line &line : captured)
            if (line.level == level)
                out.push_back(line.text);
        return out;
    }

    // Declared before the bridge: members are destroyed in reverse order, so the bridge goes first
    // here too.
    std::unique_ptr<ns_naming_service> naming;
    std::unique_ptr<ns_bridge_double> bridge;
};

using strings = std::vector<std::string>;

// ---------------------------------------------------------------- initialise

TEST_F(NsTest, InitialiseFindsTheBridgeAndLeavesTheVectorAlone)
{
    bridge.reset(new ns_bridge_double(*naming));
    orb_args args({"-ORBInitRef", naming->init_ref()});
    // Copies the pointers, not the texts. ORB_init by its standard removes the options it has
    // taken from the vector, and this comparison shows that the caller's vector is spared.
    std::vector<char *> before = args.argv;
    ASSERT_EQ(ns_initialise(args.argc(), args.argv.data(), capture, nullptr, nullptr), 0);
    EXPECT_EQ(args.argv, before);

    // The whole sequence of information lines is fixed, with one line for each parameter and the
    // index counted from 0.
    std::vector<std::string> expected = {"Initialising with 2 parameters ...", "Parameter 0 is -ORBInitRef",
                                         "Parameter 1 is " + naming->init_ref(), "Initialising orb",
                                         "Obtaining messaging bridge service", "Initialisation complete"};
    EXPECT_EQ(texts(NS_LOG_INFO), expected);
    EXPECT_TRUE(texts(NS_LOG_ERROR).empty());

    // The reference works: a call reaches the double. An empty listing
    // still hands out an array.
    char **names = nullptr;
    // Starts at -1 so that the 0 expected below proves that the count was written.
    int count = -1;
    ASSERT_EQ(ns_available_channels(NS_EVENT_CHANNEL, &names, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_NE(names, nullptr);
    // The array belongs to the caller even when it is empty; there are no names in it to free.
    free(names);
    EXPECT_EQ(ops(), strings{"availableTopics"});
}

// Parameters print as short, stable labels: they name the cases in ctest.

struct binding_case {
    // Tells the double how to appear under the naming service; the plain constructor leaves it in
    // its usual form.
    const char *mode;
    const char *error;
};

void PrintTo(const binding_case &c, std::ostream *os) { *os << c.mode; }

class NsBindingTest : public NsTest, public testing::WithParamInterface<binding_case> {};

TEST_P(NsBindingTest, BridgeNotUsableUnderThePathFailsInitialisation)
{
    // The naming service itself is reachable in all these cases; only what is bound there differs,
    // so the error names the bridge.
    bridge.reset(new ns_bridge_double(*naming, GetParam().mode));
    orb_args args({"-ORBInitRef", naming->init_ref()});
    EXPECT_EQ(ns_initialise(args.argc(), args.argv.data(), capture, nullptr, nullptr), 1);
    EXPECT_EQ(texts(NS_LOG_ERROR), strings{GetParam().error});

    // Only a failed narrow goes on to the closing line.
    bool narrowed = std::string(GetParam().mode) == "sysmanager";
    EXPECT_EQ(captured.back().text, narrowed ? "Initialisation complete" : GetParam().error);
    EXPECT_TRUE(bridge->records().empty());
}

INSTANTIATE_TEST_SUITE_P(Bindings, NsBindingTest,
                         testing::Values(binding_case{"none", "Messaging Bridge could not be found"},
                                         binding_case{"kind:1", "Messaging Bridge could not be found"},
                                         binding_case{"kind:2", "Messaging Bridge could not be found"},
                                         binding_case{"kind:3", "Messaging Bridge could not be found"},
                                         binding_case{"kind:4", "Messaging Bridge could not be found"},
                                         binding_case{"sysmanager",
                                                      "Messaging Bridge Service could not be narrowed"}));

TEST_F(NsTest, NamingServiceNotThereThenThereWithAnotherCallback)
{
    bridge.reset(new ns_bridge_double(*naming));
    // A port that refuses connections, so the first attempt fails without waiting for a time-out.
    ns_refusing_port nobody;
    orb_args absent({"-ORBInitRef", ns_init_ref_for_port(nobody.port())});
    EXPECT_EQ(ns_initialise(absent.argc(), absent.argv.data(), capture, nullptr, nullptr), 1);
    EXPECT_EQ(texts(NS_LOG_ERROR), strings{"Naming service could not be found"});

    // A second initialisation takes its own naming reference, and its lines
    // and every later one go to the new callback only.
    captured.clear();
    orb_args present({"-ORBInitRef", naming->init_ref()});
    EXPECT_EQ(ns_initialise(present.argc(), present.argv.data(), capture_b, nullptr, nullptr), 0);
    EXPECT_EQ(ns_connect_to_channel("events", NS_EVENT_CHANNEL), 0);
    // The failed first initialisation must not leave its callback behind: the connect below the
    // second one logs to capture_b as well.
    EXPECT_TRUE(captured.empty());
    ASSERT_FALSE(captured_b.empty());
    EXPECT_EQ(captured_b.front().text, "Initialising with 2 parameters ...");
    EXPECT_EQ(captured_b.back().text, "Connected to event channel events");
    EXPECT_EQ(ops(), (strings{"availableTopics", "connectToTopic"}));
}

TEST_F(NsTest, NamingReferenceFormsTaken)
{
    bridge.reset(new ns_bridge_double(*naming));
    std::string port = std::to_string(naming->port());
    // The same service in three notations: corbaloc with the protocol left out, which means iiop,
    // corbaloc with iiop written out, and the stringified object reference.
    for (const std::string &reference :
         {"corbaloc::127.0.0.1:" + port + "/NameService", "corbaloc:iiop:127.0.0.1:" + port + "/NameService",
          naming->root_ior()}) {
        orb_args args({"-ORBInitRef", "NameService=" + reference});
        EXPECT_EQ(ns_initialise(args.argc(), args.argv.data(), capture, nullptr, nullptr), 0) << reference;
    }
}

TEST_F(NsTest, NamingReferenceThatIsNoNamingContextFails)
{
    bridge.reset(new ns_bridge_double(*naming));
    // The bridge's own reference leads to a live object of another type. Reaching an object is
    // therefore not enough, and the error is the same as for a service that is absent.
    orb_args args({"-ORBInitRef", "NameService=" + bridge->ior()});
    EXPECT_EQ(ns_initialise(args.argc(), args.argv.data(), capture, nullptr, nullptr), 1);
    EXPECT_EQ(texts(NS_LOG_ERROR), strings{"Naming service could not be found"});
}

TEST_F(NsTest, NullLogCallbackDropsEveryLine)
{
    bridge.reset(new ns_bridge_double(*naming));
    orb_args args({"-ORBInitRef", naming->init_ref()});
    // Initialisation and the create call have to work without a receiver for their lines; the
    // recorded operations show that the call really went out.
    ASSERT_EQ(ns_initialise(args.argc(), args.argv.data(), nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(ns_create_channel("events", NS_EVENT_CHANNEL, nullptr, 0), 0);
    EXPECT_TRUE(captured.empty());
    EXPECT_EQ(ops(), (strings{"availableTopics", "createTopic"}));
}

// These need a process whose ORB has not been started yet: each runs in a
// fresh copy of the test program.
class NsFreshProcessTest : public testing::Test {
protected:
    // In this style the child starts the test program anew and runs only this test. A plain fork
    // would inherit the state of an ORB started by an earlier test, but not its threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// EXPECT_EXIT matches what the child writes to stderr, so the lines go there. The level in
// brackets makes it part of the match.
int print_line(ns_log_level level, const char *text)
{
    fprintf(stderr, "[%d] %s\n", static_cast<int>(level), text);
    return 0;
}

TEST_F(NsFreshProcessTest, CallsBeforeInitialiseAnswerOneAndLogNowhere)
{
    // The results are added up: five calls answer 1 and the offer answers 0, which makes 5. The
    // message is printed by the test itself, since no callback has been given yet.
    EXPECT_EXIT(
        {
            char **names = nullptr;
            int count = 0;
            int results = ns_create_channel("c", NS_EVENT_CHANNEL, nullptr, 0) +
                          ns_connect_to_channel("c", NS_EVENT_CHANNEL) +
                          ns_disconnect_from_channel("c", NS_EVENT_CHANNEL) +
                          ns_available_channels(NS_EVENT_CHANNEL, &names, &count) +
                          ns_push_notification("c", NS_EVENT_CHANNEL, nullptr, 0) +
                          ns_publisher_offer_change("c", NS_EVENT_CHANNEL, nullptr, 0, nullptr, 0);
            fprintf(stderr, "results %d names %s\n", results, names == nullptr ? "untouched" : "set");
            exit(0);
        },
        testing::ExitedWithCode(0), "results 5 names untouched");
}

TEST_F(NsFreshProcessTest, OptionsOfAnotherOrbAreRefused)
{
    // The ORB's own message arrives through the callback at level 0, followed by the library's
    // error at level 4. The pattern demands both in this order, and the exit code carries the
    // result of the initialisation.
    EXPECT_EXIT(
        {
            orb_args args({"-ORBSvcConf", "svc.conf", "-ORBInitRef", ns_init_ref_for_port(1)});
            exit(ns_initialise(args.argc(), args.argv.data(), print_line, nullptr, nullptr));
        },
        testing::ExitedWithCode(1),
        "\\[0\\] omniORB: .*unknown option \\(-ORBSvcConf\\).*\\[4\\] Orb could not be intialised");
}

// Nothing of the library or of the ORB reaches stderr, even when the ORB refuses to start.
TEST_F(NsFreshProcessTest, NothingIsWrittenToStderr)
{
    // No callback and an option the ORB refuses: "^$" accepts only an empty stderr, so a message
    // the ORB printed by itself would fail the test.
    EXPECT_EXIT(
        {
            orb_args args({"-ORBSvcConf", "svc.conf"});
            exit(ns_initialise(args.argc(), args.argv.data(), nullptr, nullptr, nullptr));
        },
        testing::ExitedWithCode(1), "^$");
}

// A count without a vector, once the ORB runs: no arguments are read, and
// the naming service of the first initialisation is used again.
TEST_F(NsFreshProcessTest, LaterInitialiseWithCountButNoVector)
{
    // exit() does not destroy local objects, so the inner block ends the bridge and the naming
    // service processes before the child leaves. Only the second initialisation prints. In the
    // pattern "Initialising orb" follows the count line directly, which shows that no parameter
    // lines were logged for the null vector.
    EXPECT_EXIT(
        {
            int first = -1;
            int again = -1;
            {
                ns_naming_service naming;
                ns_bridge_double bridge(naming);
                orb_args args({"-ORBInitRef", naming.init_ref()});
                first = ns_initialise(args.argc(), args.argv.data(), nullptr, nullptr, nullptr);
                again = ns_initialise(2, nullptr, print_line, nullptr, nullptr);
            }
            fprintf(stderr, "results %d %d\n", first, again);
            exit(0);
        },
        testing::ExitedWithCode(0),
        "\\[1\\] Initialising with 2 parameters \\.\\.\\.\n\\[1\\] Initialising orb\n.*results 0 0");
}

// ---------------------------------------------------------------- kinds and listing

struct kind_case {
    // An int and not the enumeration, so that 7 and -1 can be passed as well; both are treated as
    // event channels.
    int type;
    const char *topic_type;
    const char *text;
};

void PrintTo(const kind_case &c, std::ostream *os) { *os << c.type << "_as_" << c.topic_type; }

class NsKindTest : public NsTest, public testing::WithParamInterface<kind_case> {};

TEST_P(NsKindTest, ChannelKindMapsOntoTopicType)
{
    start();
    ns_channel_type type = static_cast<ns_channel_type>(GetParam().type);
    ASSERT_EQ(ns_create_channel("c1", type, nullptr, 0), 0);
    std::vector<ns_json> seen = calls();
    // Two calls because c1 is not listed in a fresh double: first the listing, then the creation.
    // Both have to carry the same topic type, or the library would look in one list and create in
    // the other.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["type"].text, GetParam().topic_type);
    EXPECT_EQ(seen[1]["op"].text, "createTopic");
    EXPECT_EQ(seen[1]["type"].text, GetParam().topic_type);
    EXPECT_EQ(texts(NS_LOG_INFO).front(), std::string("Creating ") + GetParam().text + " channel c1");
}

INSTANTIATE_TEST_SUITE_P(Kinds, NsKindTest,
                         testing::Values(kind_case{NS_ALARM_CHANNEL, "Alarm", "alarm"},
                                         kind_case{NS_EVENT_CHANNEL, "Event", "event"},
                                         kind_case{7, "Event", "event"}, kind_case{-1, "Event", "event"}));

// The direction of the comparison matters: "alarm" is found in "alarm_main", but "alarm_main2" is
// not, although it contains the listed name. The empty name is part of any listed name, yet it is
// not found when nothing is listed.
struct listed_case {
    const char *name;
    const char *listed;
    const char *channel;
    bool found;
};

void PrintTo(const listed_case &c, std::ostream *os) { *os << c.name; }

class NsListedTest : public NsTest, public testing::WithParamInterface<listed_case> {};

// A channel counts as listed when a listed name contains it.
TEST_P(NsListedTest, ListedChannelIsNotConnectedAgain)
{
    // With an empty Alarm list, the empty channel name would be found in "alarm_main" if the Event
    // list were searched too, so that case guards the separation of the kinds.
    start();
    topics("Alarm", GetParam().listed);
    topics("Event", "alarm_main"); // the other kind's list plays no part
    ASSERT_EQ(ns_connect_to_channel(GetParam().channel, NS_ALARM_CHANNEL), 0);
    strings expected = {"availableTopics"};
    // Connecting answers 0 either way; only the recorded operations and the last line tell whether
    // the bridge was asked to connect.
    if (!GetParam().found)
        expected.push_back("connectToTopic");
    EXPECT_EQ(ops(), expected);
    EXPECT_EQ(texts(NS_LOG_INFO).back(), GetParam().found
                                             ? std::string("Channel ") + GetParam().channel + " already connected to"
                                             : std::string("Connected to alarm channel ") + GetParam().channel);
}

INSTANTIATE_TEST_SUITE_P(Substrings, NsListedTest,
                         testing::Values(listed_case{"Prefix", "alarm_main", "alarm", true},
                                         listed_case{"Suffix", "alarm_main", "main", true},
                                         listed_case{"Equal", "alarm_main", "alarm_main", true},
                                         listed_case{"LongerThanListed", "alarm_main", "alarm_main2", false},
                                         listed_case{"OtherCase", "alarm_main", "Alarm", false},
                                         listed_case{"EmptyAmongListed", "alarm_main", "", true},
                                         listed_case{"EmptyWithNoneListed", "", "", false},
                                         listed_case{"LaterInTheList", "one two alarm_main", "main", true}));

TEST_F(NsTest, ChannelFoundLooksAtEveryListedName)
{
    start();
    // Two names match and the last does not. The search does not stop at the first hit: the debug
    // lines show a verdict for all three names.
    topics("Event", "a_x b_x c");
    ASSERT_EQ(ns_connect_to_channel("_x", NS_EVENT_CHANNEL), 0);
    strings expected = {"In channel found", "Considering a_x ", "Found", "Considering b_x ", "Found",
                        "Considering c ", "Not Found"};
    EXPECT_EQ(texts(NS_LOG_DEBUG), expected);
}

TEST_F(NsTest, AvailableChannelsHandsOutHeapCopies)
{
    start();
    topics("Alarm", "a1 a2 a3");
    // A name of the other kind, which must not add to the count of 3.
    topics("Event", "e1");
    char **names = nullptr;
    int count = 0;
    ASSERT_EQ(ns_available_channels(NS_ALARM_CHANNEL, &names, &count), 0);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(names[0], "a1");
    EXPECT_STREQ(names[2], "a3");
    // The caller owns both the texts and the array, so the names are freed first and the array
    // last.
    for (int i = 0; i < count; i++)
        free(names[i]);
    free(names);
    EXPECT_EQ(texts(NS_LOG_INFO), strings{"Getting all available alarm channels"});
}

TEST_F(NsTest, AvailableChannelsFailureLeavesOutputsUntouched)
{
    start();
    topics("Event", "e1 e2 e3 e4");
    char sentinel = 0;
    // An address that is only compared and not followed: any write to the output shows as a
    // changed pointer.
    char **names = reinterpret_cast<char **>(&sentinel);
    int count = -7;
    // Bridge exception, system exception, and a copy that cannot be allocated
    // (first name, then the third: the two before are freed again).
    outcome("availableTopics", "raise bridge");
    // These two outcomes serve the first two calls. The listings after them succeed, so the later
    // calls get as far as copying the names.
    outcome("availableTopics", "raise TRANSIENT");
    EXPECT_EQ(ns_available_channels(NS_EVENT_CHANNEL, &names, &count), 1);
    EXPECT_EQ(ns_available_channels(NS_EVENT_CHANNEL, &names, &count), 1);
    // 0 fails the copy of the first name, 2 that of the third of four, when two copies already
    // exist.
    for (int fail_at : {0, 2}) {
        strdup_failure_countdown = fail_at;
        EXPECT_EQ(ns_available_channels(NS_EVENT_CHANNEL, &names, &count), 1);
        // Switches the injection off even if the call did not use up the countdown, so that no
        // later strdup in the program fails.
        strdup_failure_countdown = -1;
    }
    EXPECT_EQ(names, reinterpret_cast<char **>(&sentinel));
    EXPECT_EQ(count, -7);
    strings expected = {"Could not get all event channel names", "Could not get all event channel names",
                        "Out of memory copying the event channel names",
                        "Out of memory copying the event channel names"};
    EXPECT_EQ(texts(NS_LOG_ERROR), expected);
}

// ---------------------------------------------------------------- create, connect, disconnect

TEST_F(NsTest, CreateSendsPropertiesWhenNotListed)
{
    start();
    // One property of each of two types, so that a mix-up of the union members or of their order
    // would show on the wire.
    ns_nvpair properties[2] = {pair_of("persistent", NS_BOOLEAN), pair_of("depth", NS_SHORT)};
    properties[0].value.boolean_value = 1;
    properties[1].value.short_value = 40;
    ASSERT_EQ(ns_create_channel("loads", NS_EVENT_CHANNEL, properties, 2), 0);
    std::vector<ns_json> seen = calls();
    // The listing comes first and the creation second, so the properties are looked for in the
    // second record.
    ASSERT_EQ(seen.size(), 2u);
    const ns_json &sent = seen[1]["properties"];
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["name"].text, "persistent");
    EXPECT_TRUE(sent[0]["value"].boolean);
    EXPECT_EQ(sent[1]["value"].text, "40");
    strings expected = {"Creating event channel loads", "Getting all available event channels",
                        "Cannot find channel event channel loads so must create", "Created event channel loads"};
    EXPECT_EQ(texts(NS_LOG_INFO), expected);

    // Now listed: nothing more is created.
    captured.clear();
    // The double lists a topic once it has been created, so the same call now stops after the
    // listing and sends no properties.
    ASSERT_EQ(ns_create_channel("loads", NS_EVENT_CHANNEL, properties, 2), 0);
    EXPECT_EQ(ops(), (strings{"availableTopics", "createTopic", "availableTopics"}));
    EXPECT_EQ(texts(NS_LOG_INFO).back(), "Channel loads already created");
}

// One row scripts one operation of the bridge and gives the result and the error line that the
// library makes of it.
struct call_case {
    const char *name;
    const char *op;    // the bridge operation scripted
    const char *what;  // its outcome
    int expected;
    const char *error; // the error line, or "" for none
};

void PrintTo(const call_case &c, std::ostream *os) { *os << c.name; }

class NsCallTest : public NsTest, public testing::WithParamInterface<call_case> {
protected:
    // Picks the library function that leads to the given bridge operation. Whatever is neither
    // createTopic nor connectToTopic goes to the disconnect call, so a row for a further operation
    // needs a branch of its own.
    int run(const std::string &op)
    {
        if (op == "createTopic")
            return ns_create_channel("chan", NS_ALARM_CHANNEL, nullptr, 0);
        if (op == "connectToTopic")
            return ns_connect_to_channel("chan", NS_ALARM_CHANNEL);
        return ns_disconnect_from_channel("chan", NS_ALARM_CHANNEL);
    }
};

TEST_P(NsCallTest, AnswerOrExceptionGivesResult)
{
    start();
    const call_case &c = GetParam();
    // Disconnecting reaches the bridge only for a listed channel, while creating and connecting do
    // so only for one that is not listed. The operation name is compared as text and has to keep
    // this spelling.
    if (std::string(c.op) == "disconectFromTopic")
        topics("Alarm", "chan");
    outcome(c.op, c.what);
    EXPECT_EQ(run(c.op), c.expected);
    EXPECT_EQ(ops(), (strings{"availableTopics", c.op}));
    EXPECT_EQ(texts(NS_LOG_ERROR), *c.error ? strings{c.error} : strings{});
}

// The three calls do not look at the number the bridge answers, so 5, -3 and 9 still give 0. An
// exception of either sort gives 1 and one error line, and a delay of 300 is simply waited out.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, NsCallTest,
    testing::Values(
        call_case{"CreateAnswerNotExamined", "createTopic", "answer 5", 0, ""},
        call_case{"CreateBridgeException", "createTopic", "raise bridge", 1, "Channel chan could not be created"},
        call_case{"CreateSystemException", "createTopic", "raise TRANSIENT", 1, "Channel chan could not be created"},
        call_case{"ConnectAnswerNotExamined", "connectToTopic", "answer -3", 0, ""},
        call_case{"ConnectBridgeException", "connectToTopic", "raise bridge", 1,
                  "Failed to connect to alarm channel chan"},
        call_case{"ConnectSystemException", "connectToTopic", "raise COMM_FAILURE", 1,
                  "Failed to connect to alarm channel chan"},
        call_case{"ConnectAfterDelay", "connectToTopic", "delay 300", 0, ""},
        call_case{"DisconnectAnswerNotExamined", "disconectFromTopic", "answer 9", 0, ""},
        call_case{"DisconnectBridgeException", "disconectFromTopic", "raise bridge", 1,
                  "Channel chan could not be disconnected"},
        call_case{"DisconnectSystemException", "disconectFromTopic", "raise OBJECT_NOT_EXIST", 1,
                  "Channel chan could not be disconnected"}));

TEST_F(NsTest, DisconnectNamesTheOperationAsTheBridgeDoes)
{
    start();
    topics("Event", "loads");
    ASSERT_EQ(ns_disconnect_from_channel("loads", NS_EVENT_CHANNEL), 0);
    std::vector<ns_json> seen = calls();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1]["op"].text, "disconectFromTopic");
    EXPECT_EQ(seen[1]["topic"].text, "loads");
    // The text is compared exactly, including the two spaces before the name.
    EXPECT_EQ(texts(NS_LOG_INFO).back(), "Disconnected from event channel  loads");

    // Not listed: 2, and nothing but the listing is called.
    bridge->clear_records();
    captured.clear();
    // 2 means that the channel is unknown, as against 1 for a disconnect that was tried and
    // failed.
    EXPECT_EQ(ns_disconnect_from_channel("other", NS_EVENT_CHANNEL), 2);
    EXPECT_EQ(ops(), strings{"availableTopics"});
    EXPECT_EQ(texts(NS_LOG_ERROR), strings{"Channel other unknown"});
}

TEST_F(NsTest, FailedListingCountsAsNotListed)
{
    // The channel is listed, but the listing fails in both calls, and a failed listing counts as
    // an empty one. Connecting then goes ahead as for a new channel, while disconnecting finds the
    // channel unknown and sends nothing more.
    start();
    topics("Alarm", "chan");
    outcome("availableTopics", "raise NO_MEMORY");
    EXPECT_EQ(ns_connect_to_channel("chan", NS_ALARM_CHANNEL), 0); // connects anyway
    outcome("availableTopics", "raise bridge");
    EXPECT_EQ(ns_disconnect_from_channel("chan", NS_ALARM_CHANNEL), 2);
    EXPECT_EQ(ops(), (strings{"availableTopics", "connectToTopic", "availableTopics"}));
}

// ---------------------------------------------------------------- push

class NsPushTest : public NsTest {
protected:
    // Fills in names that say they are not sent, so a test can search the record for "not-sent"
    // and show that they stay off the wire. The arrays are borrowed and must live until the push
    // has returned, and the counts have to fit 16 bits.
    ns_notification notification(ns_nvpair *data, int n_data, ns_nvpair *header = nullptr, int n_header = 0)
    {
        ns_notification n;
        n.domain_name = const_cast<char *>("domain-not-sent");
        n.type_name = const_cast<char *>("type-not-sent");
        n.event_name = const_cast<char *>("event-not-sent");
        n.n_header = static_cast<int16_t>(n_header);
        n.header = header;
        n.n_data = static_cast<int16_t>(n_data);
        n.data = data;
        return n;
    }
};

TEST_F(NsPushTest, EveryValueTypeArrivesAsItsCorbaType)
{
    start();
    topics("Alarm", "alarms");
    // One pair for each known type, two limits of the 64-bit range, and two types the library does
    // not know. The order is that of the expected table below.
    ns_nvpair data[11] = {pair_of("s", NS_SHORT),       pair_of("l", NS_LONG),
                          pair_of("f", NS_FLOAT),       pair_of("d", NS_DOUBLE),
                          pair_of("t", NS_STRING),      pair_of("b", NS_BOOLEAN),
                          pair_of("ll", NS_LONG_LONG),  pair_of("lmin", NS_LONG),
                          pair_of("big", NS_LONG_LONG), pair_of("unknown", 7),
                          pair_of("negative", -1)};
    data[0].value.short_value = -2;
    data[1].value.long_value = -1;
    data[2].value.float_value = 1.5f;
    data[3].value.double_value = 0.1;
    data[4].value.string_value = const_cast<char *>("text \"quoted\"");
    // Neither 0 nor 1: a nonzero value has to arrive as true.
    data[5].value.boolean_value = 2;
    data[6].value.long_long_value = 9007199254740993LL; // 2^53 + 1: exact only in a wide form
    // The smallest 64-bit value in an NS_LONG pair, which therefore has to carry the full width
    // and not just 32 bits.
    data[7].value.long_value = INT64_MIN;
    data[8].value.long_long_value = INT64_MAX;
    ns_nvpair header[2] = {pair_of("h1", NS_STRING), pair_of("h2", NS_BOOLEAN)};
    header[0].value.string_value = const_cast<char *>("head");
    header[1].value.boolean_value = 0;
    ns_notification n = notification(data, 11, header, 2);
    ASSERT_EQ(ns_push_notification("alarms", NS_ALARM_CHANNEL, &n, 1), 0);

    std::vector<ns_json> seen = calls();
    ASSERT_EQ(seen.size(), 2u);
    const ns_json &publish = seen[1];
    EXPECT_EQ(publish["op"].text, "publishToTopic");
    EXPECT_EQ(publish["type"].text, "Alarm");
    // Record 0 is the listing and record 1 the publication; the three names of the notification
    // must not turn up anywhere in it.
    EXPECT_EQ(std::string(bridge->records()[1]).find("not-sent"), std::string::npos);

    // Values are kept as text because the numbers are compared digit by digit, which avoids
    // rounding in the test. Both integer types of 64 bits arrive under kind 25, and the two
    // unknown types as null.
    struct expected_pair {
        const char *name;
        const char *tc; // TypeCode kind
        const char *value;
    } expected[] = {{"s", "2", "-2"},
                    {"l", "25", "-1"},
                    {"f", "6", "1.5"},
                    {"d", "7", "0.10000000000000001"},
                    {"t", "18", "text \"quoted\""},
                    {"b", "8", "true"},
                    {"ll", "25", "9007199254740993"},
                    {"lmin", "25", "-9223372036854775808"},
                    {"big", "25", "9223372036854775807"},
                    {"unknown", "0", "null"},
                    {"negative", "0", "null"}};
    const ns_json &sent = publish["data"];
    // The unknown types are not dropped: the array keeps all 11 pairs, so the index of a pair is
    // the same on both sides. The ASSERT also guards the loop against a shorter array.
    ASSERT_EQ(sent.size(), 11u);
    for (size_t i = 0; i < 11; i++) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(sent[i]["name"].text, expected[i].name);
        EXPECT_EQ(sent[i]["tc"].text, expected[i].tc);
        const ns_json &value = sent[i]["value"];
        // Null and true or false have no number or string text in the parsed JSON, so they are
        // turned into words to fit the table.
        std::string shown = value.kind == ns_json::NUL       ? "null"
                            : value.kind == ns_json::BOOLEAN ? (value.boolean ? "true" : "false")
                                                             : value.text;
        EXPECT_EQ(shown, expected[i].value);
    }
    // The long doubles on the wire are IEEE binary128, not the 80-bit image.
    EXPECT_EQ(sent[1]["bytes"].text, "bfff0000000000000000000000000000");
    // The exponent of 2^53 + 1 is stored as 16383 + 53 = 16436, hexadecimal 4034. The single 8
    // further on is the added 1, the bit that a double would have no room for.
    EXPECT_EQ(sent[6]["bytes"].text, "40340000000000000800000000000000");
    // -2^63 is a power of two, so the fraction is zero: 16383 + 63 = 16446 is 403e, and the sign
    // bit makes it c03e.
    EXPECT_EQ(sent[7]["bytes"].text, "c03e0000000000000000000000000000");

    const ns_json &head = publish["header"];
    ASSERT_EQ(head.size(), 2u);
    EXPECT_EQ(head[0]["value"].text, "head");
    EXPECT_FALSE(head[1]["value"].boolean);

    // One error line for each unknown pair, in the data and nowhere else, while the push itself
    // still answers 0.
    strings errors = {"Unknown type for name value pair", "Unknown type for name value pair"};
    EXPECT_EQ(texts(NS_LOG_ERROR), errors);
    EXPECT_EQ(texts(NS_LOG_DEBUG).front(), "Pushing 1 alarm(s) to channel alarms");
    EXPECT_EQ(texts(NS_LOG_DEBUG).back(), "Pushed 1 alarm(s) to channel alarms");
}

TEST_F(NsPushTest, EmptyArraysAndLongNamesTravelWhole)
{
    // The topic name is longer than a log line may be, and the pair's name and value are far
    // longer still. Only the log may shorten them; the wire has to carry them whole.
    std::string channel(2000, 'c');
    std::string long_name(100000, 'n');
    std::string long_value(300000, 'v');
    start();
    topics("Event", channel);
    ns_nvpair data[1] = {pair_of(long_name.c_str(), NS_STRING)};
    data[0].value.string_value = &long_value[0];
    // The first notification has null arrays with counts of 0, which is allowed and arrives as two
    // empty arrays.
    ns_notification notes[2] = {notification(nullptr, 0), notification(data, 1)};
    ASSERT_EQ(ns_push_notification(channel.c_str(), NS_EVENT_CHANNEL, notes, 2), 0);

    std::vector<ns_json> seen = calls();
    // One listing and one publication for each notification, in the order of the array.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1]["topic"].text, channel);
    EXPECT_EQ(seen[1]["data"].size(), 0u);
    EXPECT_EQ(seen[1]["header"].size(), 0u);
    EXPECT_EQ(seen[2]["data"][0]["name"].text, long_name);
    EXPECT_EQ(seen[2]["data"][0]["value"].text, long_value);
    EXPECT_EQ(seen[2]["header"].size(), 0u);

    // Lines are cut to 1023 characters.
    std::string pushing = "Pushing 2 event(s) to channel " + channel;
    // The opening words take 30 characters, so with the 2000 of the name the full line would have
    // 2030 and is cut after 1023.
    EXPECT_EQ(texts(NS_LOG_DEBUG).front(), pushing.substr(0, 1023));
}

TEST_F(NsPushTest, NamesReachTheLogOnlyAsText)
{
    start();
    // If a name were used as a format, %s and %n would make the logging read and write through
    // arguments that were not passed. The name must come out unchanged.
    const char *channel = "%s%n%d%%";
    topics("Event", channel);
    ns_notification n = notification(nullptr, 0);
    ASSERT_EQ(ns_push_notification(channel, NS_EVENT_CHANNEL, &n, 1), 0);
    EXPECT_EQ(texts(NS_LOG_DEBUG).front(), std::string("Pushing 1 event(s) to channel ") + channel);
    // The third debug line: the push and the start of the search are logged before the first name
    // is considered.
    EXPECT_EQ(texts(NS_LOG_DEBUG)[2], std::string("Considering ") + channel + " ");
}

TEST_F(NsPushTest, NotListedOrNothingToPush)
{
    start();
    topics("Alarm", "alarms");
    ns_notification n = notification(nullptr, 0);
    // Only the Alarm list has an entry, so the event channel is unknown and the answer is 2.
    EXPECT_EQ(ns_push_notification("events", NS_EVENT_CHANNEL, &n, 1), 2);
    EXPECT_EQ(texts(NS_LOG_ERROR), strings{"Channel events unknown"});
    // With a count of 0 the channel is still looked up, but nothing is published and the answer is
    // 0.
    EXPECT_EQ(ns_push_notification("alarms", NS_ALARM_CHANNEL, &n, 0), 0);
    EXPECT_EQ(ops(), (strings{"availableTopics", "availableTopics"}));
}

// Scripts three publications in a row. With no outcomes given, the double answers each of them
// with success.
struct push_case {
    const char *name;
    std::vector<std::string> outcomes; // of the three publications
    int expected;
    strings errors;
};

void PrintTo(const push_case &c, std::ostream *os) { *os << c.name; }

class NsPushOutcomeTest : public NsPushTest, public testing::WithParamInterface<push_case> {};

// The last failure decides; a later success does not reset it.
TEST_P(NsPushOutcomeTest, LastFailureGivesTheResult)
{
    start();
    topics("Event", "events");
    for (const std::string &what : GetParam().outcomes)
        outcome("publishToTopic", what);
    ns_nvpair data[1] = {pair_of("k", NS_STRING)};
    data[0].value.string_value = const_cast<char *>("v");
    ns_notification notes[3] = {notification(data, 1), notification(data, 1), notification(data, 1)};
    EXPECT_EQ(ns_push_notification("events", NS_EVENT_CHANNEL, notes, 3), GetParam().expected);
    // The three publications go out in every case: a failure does not keep the later notifications
    // from being sent.
    EXPECT_EQ(ops(), (strings{"availableTopics", "publishToTopic", "publishToTopic", "publishToTopic"}));
    EXPECT_EQ(texts(NS_LOG_ERROR), GetParam().errors);
}

// An exception counts as 1 and a nonzero answer as 2. The answer 5, then an exception, then a
// success give 1, since the exception was the last failure; TRANSIENT followed by the answer -4
// gives 2. The error lines keep all failures, in order.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, NsPushOutcomeTest,
    testing::Values(
        push_case{"AllPublished", {}, 0, {}},
        push_case{"AnswerThenExceptionThenSuccess",
                  {"answer 5", "raise bridge", "answer 0"},
                  1,
                  {"Failed to publish to channel events error code 5", "Failed to publish to channel events"}},
        push_case{"AnswerLast", {"answer 0", "answer 0", "answer 5"}, 2,
                  {"Failed to publish to channel events error code 5"}},
        push_case{"SystemExceptionThenAnswer",
                  {"raise TRANSIENT", "answer -4"},
                  2,
                  {"Could not push notification to channel events",
                   "Failed to publish to channel events error code -4"}}));

// ---------------------------------------------------------------- a bridge that goes away

TEST_F(NsPushTest, BridgeThatDiesMidCallIsAnErrorResult)
{
    start();
    topics("Event", "events");
    // The double ends its process inside the call instead of answering.
    outcome("publishToTopic", "exit");
    ns_nvpair data[1] = {pair_of("k", NS_STRING)};
    std::string big(200000, 'x');
    data[0].value.string_value = &big[0];
    ns_notification notes[2] = {notification(data, 1), notification(data, 1)};
    // The first notification meets the dying bridge and the second one a bridge that is gone. Each
    // leaves an error line, and the result is that of an exception.
    EXPECT_EQ(ns_push_notification("events", NS_EVENT_CHANNEL, notes, 2), 1);
    // Waits until the process has ended, so that the calls below are sure to find no bridge.
    ASSERT_TRUE(bridge->process().wait_exit(5000));
    // The status 3 shows that the double left by the scripted exit and did not fail in another
    // way.
    EXPECT_EQ(WEXITSTATUS(bridge->process().exit_status()), 3);
    strings errors = {"Could not push notification to channel events",
                      "Could not push notification to channel events"};
    EXPECT_EQ(texts(NS_LOG_ERROR), errors);

    // Every later call fails cleanly too.
    captured.clear();
    // The failed listing counts as not listed, so the connect is tried, and it fails with 1.
    EXPECT_EQ(ns_connect_to_channel("events", NS_EVENT_CHANNEL), 1);
    // Here the same failed listing ends the call: the channel counts as unknown, hence 2 and not
    // 1.
    EXPECT_EQ(ns_push_notification("events", NS_EVENT_CHANNEL, notes, 1), 2);
    char **names = nullptr;
    int count = 0;
    EXPECT_EQ(ns_available_channels(NS_EVENT_CHANNEL, &names, &count), 1);
    EXPECT_EQ(names, nullptr);
}

TEST_F(NsTest, ListingThatDiesMidCallLeavesOutputsUntouched)
{
    start();
    outcome("availableTopics", "exit");
    char **names = nullptr;
    // A value the library would not produce for an empty listing, so an unwanted write would show.
    int count = 42;
    EXPECT_EQ(ns_available_channels(NS_ALARM_CHANNEL, &names, &count), 1);
    EXPECT_EQ(names, nullptr);
    EXPECT_EQ(count, 42);
    EXPECT_EQ(texts(NS_LOG_ERROR), strings{"Could not get all alarm channel names"});
}

// ---------------------------------------------------------------- SIGPIPE and the program's signals

// Writes to a socket whose peer is gone, as the ORB does on a closed
// connection: the kernel raises SIGPIPE in the writing thread.
int raise_sigpipe(ns_log_level, const char *)
{
    // Serves as a log callback, so it runs within the library's calls, on the thread that logs.
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
        return 0;
    // With the other end closed, the write fails and SIGPIPE goes to this thread. If the signal is
    // blocked there, it stays pending and would be delivered when the mask is restored, unless it
    // is taken away first.
    close(ends[1]);
    char byte = 0;
    ssize_t written = write(ends[0], &byte, 1);
    close(ends[0]);
    // Answers 0 when the write failed as it is meant to.
    return written < 0 ? 0 : 1;
}

TEST_F(NsTest, SigpipeDuringACallNeverReachesTheProgram)
{
    bridge.reset(new ns_bridge_double(*naming));
    orb_args args({"-ORBInitRef", naming->init_ref()});
    // omniORB sets SIGPIPE to be ignored when it starts; the program's action stays.
    ASSERT_EQ(ns_initialise(args.argc(), args.argv.data(), raise_sigpipe, nullptr, nullptr), 0);
    struct sigaction now {};
    // A null new action only reads the current one.
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, &on_sigpipe);

    // Every line is logged inside a call and raises SIGPIPE there.
    EXPECT_EQ(sigpipe_seen, 0);
    EXPECT_EQ(ns_create_channel("c", NS_ALARM_CHANNEL, nullptr, 0), 0);
    // Several lines were logged during the call, so SIGPIPE was raised more than once. The flag
    // still at 0 shows that none was delivered, not even when the call gave the mask back.
    EXPECT_EQ(sigpipe_seen, 0);
    sigset_t mask;
    // With a null set nothing is changed and the first argument is ignored; the current mask is
    // only read.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&mask, SIGPIPE)) << "the caller's mask comes back";

    // Outside a call the program's handler still gets its SIGPIPE.
    raise(SIGPIPE);
    // raise() returns after the handler has run in this thread, so the flag can be checked at
    // once.
    EXPECT_EQ(sigpipe_seen, 1);
    // TearDown fails a test that leaves the flag set.
    sigpipe_seen = 0;
}

TEST_F(NsTest, OrbThreadsHaveSigpipeBlocked)
{
    start();
    // Makes a real call, so that the ORB has a connection to the bridge while the threads are
    // examined.
    ASSERT_EQ(ns_connect_to_channel("c", NS_EVENT_CHANNEL), 0);
    // The calling thread is left out, because outside a call its mask must not have SIGPIPE
    // blocked.
    std::string self = std::to_string(gettid());
    DIR *tasks = opendir("/proc/self/task");
    ASSERT_NE(tasks, nullptr);
    int others = 0;
    while (dirent *entry = readdir(tasks)) {
        std::string tid = entry->d_name;
        if (tid == "." || tid == ".." || tid == self)
            continue;
        // A thread may end between the directory listing and this line. The file then cannot be
        // opened, the loop below reads nothing, and the thread is not counted.
        std::ifstream status("/proc/self/task/" + tid + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.compare(0, 7, "SigBlk:") != 0)
                continue;
            unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
            // The mask is hexadecimal with signal n at bit n - 1. SIGPIPE is signal 13, so the bit
            // tested is 1000 in hexadecimal.
            EXPECT_TRUE(blocked & (1ull << (SIGPIPE - 1))) << "thread " << tid;
            others++;
        }
    }
    closedir(tasks);
    // Without another thread the loop would have checked nothing and the test would pass empty.
    EXPECT_GT(others, 0) << "the ORB runs threads of its own";
}

// ---------------------------------------------------------------- no bridge reference

TEST_F(NsTest, WithoutBridgeEveryCallAnswersOneWithOneLine)
{
    // In this mode the naming service yields an object that is not a bridge, so the initialisation
    // ends with 1 and the library holds no bridge reference. The callback is in place
    // nevertheless, and the lines below reach it.
    bridge.reset(new ns_bridge_double(*naming, "sysmanager"));
    orb_args args({"-ORBInitRef", naming->init_ref()});
    ASSERT_EQ(ns_initialise(args.argc(), args.argv.data(), capture, nullptr, nullptr), 1);
    bridge->clear_records();
    char **names = nullptr;
    int count = 5;
    ns_notification note = {};
    // All the lambdas share one signature and capture nothing, so that they fit a plain function
    // pointer; each uses just the arguments it needs.
    std::vector<std::pair<const char *, int (*)(char ***, int *, ns_notification *)>> calls = {
        {"create", [](char ***, int *, ns_notification *) { return ns_create_channel("c", NS_EVENT_CHANNEL, nullptr, 0); }},
        {"connect", [](char ***, int *, ns_notification *) { return ns_connect_to_channel("c", NS_EVENT_CHANNEL); }},
        {"disconnect",
         [](char ***, int *, ns_notification *) { return ns_disconnect_from_channel("c", NS_EVENT_CHANNEL); }},
        {"available",
         [](char ***n, int *c, ns_notification *) { return ns_available_channels(NS_EVENT_CHANNEL, n, c); }},
        {"push", [](char ***, int *, ns_notification *m) { return ns_push_notification("c", NS_EVENT_CHANNEL, m, 1); }}};
    for (const auto &call : calls) {
        captured.clear();
        EXPECT_EQ(call.second(&names, &count, &note), 1) << call.first;
        // Exactly one line for a call: the missing bridge is noticed first, before the usual line
        // about creating, connecting or pushing.
        ASSERT_EQ(captured.size(), 1u) << call.first;
        EXPECT_EQ(captured[0].level, NS_LOG_ERROR);
        // Compares the first 29 characters, the length of the fixed opening; what follows differs
        // from call to call.
        EXPECT_EQ(captured[0].text.compare(0, 29, "No messaging bridge service: "), 0) << captured[0].text;
    }
    EXPECT_EQ(names, nullptr);
    EXPECT_EQ(count, 5);
    EXPECT_TRUE(bridge->records().empty());

    // The offer of event types needs no bridge and always answers 0.
    captured.clear();
    ns_event_type offered = {const_cast<char *>("d"), const_cast<char *>("t")};
    // No line is logged and no bridge is asked, unlike in the five calls above.
    EXPECT_EQ(ns_publisher_offer_change("c", NS_EVENT_CHANNEL, &offered, 1, nullptr, 0), 0);
    EXPECT_TRUE(captured.empty());
}

} // namespace

// ---------------------------------------------------------------- bad arguments

// A missing name or text is refused with one error line, before anything is sent.
TEST_F(NsTest, MissingNamesAndTextsAnswerOneWithALine)
{
    start();
    topics("Event", "c");
    bridge->clear_records();
    // Each faulty pair has a single fault: the first lacks its name, the second has a name but no
    // text.
    ns_nvpair no_name = pair_of(nullptr, NS_SHORT);
    ns_nvpair no_text = pair_of("text", NS_STRING);
    no_text.value.string_value = nullptr;
    // The domain, type and event names are null in all three notifications. The lines expected
    // below speak of the pairs alone, so these names are not demanded.
    ns_notification with_no_name = {nullptr, nullptr, nullptr, 0, nullptr, 1, &no_name};
    ns_notification with_no_text = {nullptr, nullptr, nullptr, 0, nullptr, 1, &no_text};
    ns_notification header_no_text = {nullptr, nullptr, nullptr, 1, &no_text, 0, nullptr};
    // One call with a single fault. The function gets all three prepared notifications and uses
    // the one it needs, or none; line_start is the opening of the first error line.
    struct bad_call {
        const char *name;
        int (*call)(ns_notification *, ns_notification *, ns_notification *);
        const char *line_start;
    };
    // The pair is named by its index when it has no name, and by its name when only the text is
    // missing. The same check applies to data, header and creation properties.
    const bad_call cases[] = {
        {"push_pair_without_name",
         [](ns_notification *a, ns_notification *, ns_notification *) { return ns_push_notification("c", NS_EVENT_CHANNEL, a, 1); },
         "Name value pair 0 has no name"},
        {"push_string_without_text",
         [](ns_notification *, ns_notification *b, ns_notification *) { return ns_push_notification("c", NS_EVENT_CHANNEL, b, 1); },
         "Name value pair text has no string value"},
        {"push_header_without_text",
         [](ns_notification *, ns_notification *, ns_notification *c) { return ns_push_notification("c", NS_EVENT_CHANNEL, c, 1); },
         "Name value pair text has no string value"},
        {"push_without_array",
         [](ns_notification *, ns_notification *, ns_notification *) { return ns_push_notification("c", NS_EVENT_CHANNEL, nullptr, 2); },
         "No notifications given"},
        {"push_without_channel",
         [](ns_notification *a, ns_notification *, ns_notification *) { return ns_push_notification(nullptr, NS_EVENT_CHANNEL, a, 1); },
         "No channel name given"},
        {"create_property_without_name",
         [](ns_notification *a, ns_notification *, ns_notification *) { return ns_create_channel("new", NS_EVENT_CHANNEL, a->data, 1); },
         "Name value pair 0 has no name"},
        {"create_without_channel",
         [](ns_notification *, ns_notification *, ns_notification *) { return ns_create_channel(nullptr, NS_EVENT_CHANNEL, nullptr, 0); },
         "No channel name given"},
        {"connect_without_channel",
         [](ns_notification *, ns_notification *, ns_notification *) { return ns_connect_to_channel(nullptr, NS_ALARM_CHANNEL); },
         "No channel name given"},
        {"disconnect_without_channel",
         [](ns_notification *, ns_notification *, ns_notification *) { return ns_disconnect_from_channel(nullptr, NS_EVENT_CHANNEL); },
         "No channel name given"},
        {"listing_without_outputs",
         [](ns_notification *, ns_notification *, ns_notification *) { return ns_available_channels(NS_EVENT_CHANNEL, nullptr, nullptr); },
         "No place given"},
    };
    for (const bad_call &c : cases) {
        captured.clear();
        EXPECT_EQ(c.call(&with_no_name, &with_no_text, &header_no_text), 1) << c.name;
        std::vector<std::string> errors = texts(NS_LOG_ERROR);
        // An ASSERT, because the next line reads the first element.
        ASSERT_FALSE(errors.empty()) << c.name;
        EXPECT_EQ(errors[0].compare(0, strlen(c.line_start), c.line_start), 0) << c.name << ": " << errors[0];
    }
    // Some of these calls may look up the channel before they refuse, so listings are allowed; a
    // publication or a creation is not.
    for (const std::string &op : ops())
        EXPECT_EQ(op, "availableTopics") << "nothing but listings reached the bridge";
}

// ---------------------------------------------------------------- time-outs and a restarted bridge

// A bridge that takes the request and never answers: the call ends with 1 after the default time-out.
TEST_F(NsTest, HangingBridgeEndsInTheDefaultTimeOut)
{
    start();
    topics("Event", "c");
    // The scripted delay is longer than the 8 seconds allowed below, so a return within that limit
    // comes from the time-out and not from a late answer.
    outcome("publishToTopic", "delay 20000");
    ns_nvpair text = pair_of("k", NS_STRING);
    text.value.string_value = const_cast<char *>("v");
    ns_notification note = {nullptr, nullptr, nullptr, 0, nullptr, 1, &text};
    time_t before = time(nullptr);
    EXPECT_EQ(ns_push_notification("c", NS_EVENT_CHANNEL, &note, 1), 1);
    time_t took = time(nullptr) - before;
    // The lower limit shows that the call really waited and did not fail at once. time() counts
    // whole seconds, so the limits are kept wide.
    EXPECT_GE(took, 2);
    EXPECT_LE(took, 8);
}

// A naming service that has stopped answering: ns_initialise gives up after the time-out.
TEST_F(NsTest, StoppedNamingServiceEndsInTheDefaultTimeOut)
{
    // A stopped process keeps its port: the system still takes connections for it, but no answer
    // comes. This is a different failure from a refused connection, which ends at once.
    ASSERT_EQ(kill(naming->pid(), SIGSTOP), 0);
    orb_args args({"-ORBInitRef", naming->init_ref()});
    time_t before = time(nullptr);
    EXPECT_EQ(ns_initialise(args.argc(), args.argv.data(), capture, nullptr, nullptr), 1);
    time_t took = time(nullptr) - before;
    // Comes before the checks, so that the service runs again when TearDown ends it, whatever they
    // find.
    kill(naming->pid(), SIGCONT);
    EXPECT_LE(took, 8);
    EXPECT_EQ(texts(NS_LOG_ERROR), strings{"Naming service could not be found"});
}

// A bridge restarted under a new reference is found again by the next connect.
TEST_F(NsTest, ConnectFindsARestartedBridgeAgain)
{
    start();
    topics("Event", "c");
    ASSERT_EQ(ns_connect_to_channel("c", NS_EVENT_CHANNEL), 0);
    std::string old_ior = bridge->ior();
    // The new double is built before reset() destroys the old one, so the two exist side by side
    // for a moment. The reference has to differ, or the test would prove nothing about finding the
    // bridge again.
    bridge.reset(new ns_bridge_double(*naming));
    ASSERT_NE(bridge->ior(), old_ior);
    // The new double starts with an empty list; without this the last push would find the channel
    // unknown.
    topics("Event", "c");
    ns_nvpair text = pair_of("k", NS_STRING);
    text.value.string_value = const_cast<char *>("v");
    ns_notification note = {nullptr, nullptr, nullptr, 0, nullptr, 1, &text};
    // Any failure will do here: the point is that a push does not look for the new bridge by
    // itself.
    EXPECT_NE(ns_push_notification("c", NS_EVENT_CHANNEL, &note, 1), 0) << "the old reference is gone";
    // Connecting replaces the stale reference, and the push after it uses the new one without
    // another initialisation.
    EXPECT_EQ(ns_connect_to_channel("c", NS_EVENT_CHANNEL), 0);
    bridge->clear_records();
    EXPECT_EQ(ns_push_notification("c", NS_EVENT_CHANNEL, &note, 1), 0);
    EXPECT_EQ(ops(), (strings{"availableTopics", "publishToTopic"}));
}

// ---------------------------------------------------------------- the shared library

// The library exports the seven ns_ functions and nothing else.
TEST(NsLibrary, ExportsExactlyTheSevenFunctions)
{
    // Lists the dynamic symbols that the library defines itself. Error output is joined in, so a
    // complaint of nm lands among the symbols and shows in the failure text.
    std::string command = std::string("nm -D --defined-only ") + NS_LIBRARY_PATH + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> symbols;
    char line[4096];
    while (fgets(line, sizeof line, pipe)) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        size_t last = text.rfind(' ');
        // The name is what follows the last space: a line such as "0000000000001234 T
        // ns_initialise" is reduced to ns_initialise.
        symbols.push_back(last == std::string::npos ? text : text.substr(last + 1));
    }
    // A failed nm ends the test here, before its output is taken for a list of symbols.
    ASSERT_EQ(pclose(pipe), 0);
    std::sort(symbols.begin(), symbols.end());
    // Equality of the sorted lists works both ways: a missing function fails the test, and so does
    // an internal symbol that has become visible.
    EXPECT_EQ(symbols, (strings{"ns_available_channels", "ns_connect_to_channel", "ns_create_channel",
                                "ns_disconnect_from_channel", "ns_initialise", "ns_publisher_offer_change",
                                "ns_push_notification"}));
}
