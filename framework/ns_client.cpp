/*
 * The notification library's interface: the ns_ functions, each a guarded
 * wrapper of its ins_ implementation, and the library's state (the ORB and
 * the reference to the messaging bridge found through the naming service).
 *
 * Every remote failure arrives as a CORBA exception; each ins_ function
 * catches the bridge's exception and every other one by type and turns them
 * into its result code and an error line.
 */
#include "ns_client.h"

#include "MessagingBridge.hh"
#include "ns_call_guard.h"
#include "ns_log.h"
#include "ns_pairs.h"

#include <omniORB4/Naming.hh>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace bridge = com::vmk::solvane::qj::messagingbridge;
using com::vmk::solvane::qj::util::SolvaneCorbaSystemException;

// C linkage gives each ns_ function an unmangled name, so a program that loads the library can
// look it up by that name. The default visibility keeps it exported even if the library is built
// with hidden symbols.
#define NS_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

/* Runs one ns_ call inside its guard; nothing thrown leaves the library (answer 1). */
template <typename Call>
int guarded(Call call)
{
    // The guard lives inside the try block so that unwinding destroys it before the handler runs:
    // the caller's signal mask and the thread's inside-call mark are already restored when the
    // error line below is written.
    try {
        ns_call_guard guard;
        return call();
    } catch (...) {
        // Writing the log line can itself throw, for example when memory is short. A second try
        // block swallows that, since an exception must not pass through the C interface to the
        // caller.
        try {
            ns_log(NS_LOG_ERROR, "Unexpected failure inside the library");
        } catch (...) {
        }
        return 1;
    }
}

} // namespace

namespace {

// Set anew by each ins_initialise and nil after a failed ORB start. Being a _var, it releases the
// reference it held whenever another is assigned.
CORBA::ORB_var _orb;
// Nil until an initialisation or a later connect finds the bridge; bridge_missing tests exactly
// this before the other calls use it. It is a _var, so assigning a new reference releases the old
// one.
bridge::MessagingBridgeInterface_var _messagingBridge;
// The naming context the bridge was found in; connecting resolves it there again.
CosNaming::NamingContext_var _namingContext;
ns_disconnection_callback _disconnectionCallback = nullptr;
ns_subscription_change_callback _subscriptionChangeCallback = nullptr;
// The ORB is one per process: a later ORB_init hands back the first one and
// ignores its arguments.
bool orb_started = false;

const char *const ALARM_CHANNEL_STRING = "alarm";
const char *const EVENT_CHANNEL_STRING = "event";
const CORBA::Short NF_TRUE = 1;
const CORBA::Short NF_FALSE = 0;

// Gives the word used in log lines only; the bridge gets the value of topic_type. Both functions
// treat everything other than NS_ALARM_CHANNEL as an event channel, and they must keep the same
// split or the log would name another kind than the request.
const char *getChannelTypeString(ns_channel_type type)
{
    return type == NS_ALARM_CHANNEL ? ALARM_CHANNEL_STRING : EVENT_CHANNEL_STRING;
}

bridge::TopicType topic_type(ns_channel_type type)
{
    return type == NS_ALARM_CHANNEL ? bridge::Alarm : bridge::Event;
}

const char *text_or_empty(const char *text)
{
    return text != nullptr ? text : "";
}

/*
 * The time-out of every remote call unless the caller's ORB arguments set
 * one: a bridge or naming service that takes a request and never answers
 * must not hold the caller for ever.
 */
const CORBA::ULong NS_DEFAULT_CALL_TIMEOUT_MS = 3000;
const char *const CALL_TIMEOUT_OPTION = "-ORBclientCallTimeOutPeriod";

// Compares whole arguments, so an option is found only when it stands as its own entry. It reads
// the caller's argv, from which the ORB has removed nothing. Null entries are skipped.
bool has_option(int argc, char **argv, const char *option)
{
    for (int i = 0; i < argc; i++)
        if (argv[i] != nullptr && strcmp(argv[i], option) == 0)
            return true;
    return false;
}

// No remote call is made without a bridge reference.
bool bridge_missing(const char *what)
{
    // True means the caller has to give up; the reason is already logged then, with the caller's
    // own words in place of %s.
    if (!CORBA::is_nil(_messagingBridge))
        return false;
    ns_log(NS_LOG_ERROR, "No messaging bridge service: cannot %s", what);
    return true;
}

/*
 * The naming reference of "-ORBInitRef NameService=<ref>" in argv, or an
 * empty string. Used when the ORB is already running, since it would ignore
 * the new arguments.
 */
std::string naming_reference(int argc, char **argv)
{
    static const char prefix[] = "NameService=";
    // Overwritten by each match, so the last NameService reference in the arguments wins.
    std::string found;
    // A null entry ends the scan even when argc counts further.
    for (int i = 0; i < argc && argv[i] != nullptr; i++) {
        const char *arg = argv[i];
        const char *value = nullptr;
        // The reference is a separate argument after the option. Stepping i here makes the loop go
        // on behind the value, so the value is not examined as an option itself.
        if (strcmp(arg, "-ORBInitRef") == 0 && i + 1 < argc && argv[i + 1] != nullptr)
            value = argv[++i];
        // sizeof counts the closing NUL, so 12 characters are compared and then skipped:
        // "NameService=REF" gives "REF". An -ORBInitRef for another service, such as "Other=REF",
        // fails the comparison and leaves the result alone.
        if (value != nullptr && strncmp(value, prefix, sizeof prefix - 1) == 0)
            found = value + sizeof prefix - 1;
    }
    return found;
}

// The path under which the bridge is registered: three nested contexts and then the object, in
// this order. The first lookup and the one made on connecting both use it, so they search for the
// same entry.
CosNaming::Name bridge_name()
{
    static const char *const ids[] = {"solvane", "qj", "messagingbridge", "server"};
    CosNaming::Name name;
    name.length(4);
    for (CORBA::ULong i = 0; i < 4; i++) {
        // The name's string members take ownership of the duplicated text and free it with the
        // name.
        name[i].id = CORBA::string_dup(ids[i]);
        name[i].kind = CORBA::string_dup("");
    }
    return name;
}

// Refuses a call without a channel name.
bool channel_missing(const char *channel, const char *what)
{
    // Has to run before the channel is used: the name goes into strstr and into %s formats,
    // neither of which accepts a null pointer.
    if (channel != nullptr)
        return false;
    ns_log(NS_LOG_ERROR, "No channel name given: cannot %s", what);
    return true;
}

/*
 * Resolves the bridge again in the naming context of the initialisation, so
 * that a bridge restarted under a new reference is found. A failure keeps
 * the reference held so far.
 */
void resolve_bridge_again()
{
    // Without a naming context there is nowhere to search. The reference stays as it is, and the
    // bridge_missing test that follows in the caller decides.
    if (CORBA::is_nil(_namingContext))
        return;
    try {
        CORBA::Object_var object = _namingContext->resolve(bridge_name());
        // Narrowing gives nil when the object found is not a messaging bridge. The result goes
        // into a local first, so that a nil cannot replace a reference that may still work.
        bridge::MessagingBridgeInterface_var found = bridge::MessagingBridgeInterface::_narrow(object);
        if (!CORBA::is_nil(found))
            _messagingBridge = found;
    } catch (const CORBA::Exception &) {
        ns_log(NS_LOG_DEBUG, "Messaging Bridge could not be found again; the last reference is kept");
    } catch (const std::bad_alloc &) {
        // std::bad_alloc is not a CORBA exception and needs its own handler. Without it the
        // shortage would end the whole connect call in guarded instead of letting it go on with
        // the old reference.
        ns_log(NS_LOG_DEBUG, "Messaging Bridge could not be found again; the last reference is kept");
    }
}

// Asks the bridge for its current list on each call; nothing is cached. It goes through the
// exported function and so nests a second guard inside the caller's. That works because a guard
// puts back the mask and mark it found, not fixed values.
CORBA::Short channelFound(ns_channel_type type, const char *channel)
{
    CORBA::Short found = NF_FALSE;
    char **names = nullptr;
    int count = 0;
    // The result code is not looked at: a failed listing leaves names null and count 0, so the
    // loop is skipped, free gets a null pointer and the answer is NF_FALSE.
    ns_available_channels(type, &names, &count);
    ns_log(NS_LOG_DEBUG, "In channel found");
    for (int i = 0; i < count; i++) {
        ns_log(NS_LOG_DEBUG, "Considering %s ", names[i]);
        if (strstr(names[i], channel) != nullptr) {
            found = NF_TRUE;
            ns_log(NS_LOG_DEBUG, "Found");
        } else {
            ns_log(NS_LOG_DEBUG, "Not Found");
        }
        // Each copy belongs to this function and is freed as the loop passes it. The loop
        // therefore runs to the end after a hit; leaving early would leak the remaining names.
        free(names[i]);
    }
    free(names);
    return found;
}

// Negative counts become 0. A bare cast would turn -1 into 4294967295 and ask for a sequence of
// that length.
CORBA::ULong sequence_length(int count)
{
    return count > 0 ? static_cast<CORBA::ULong>(count) : 0;
}

} // namespace

// Works in three stages, each needing the one before: start the ORB, find the naming service,
// resolve the bridge in it. The answer is 0 when a bridge reference was obtained and 1 otherwise.
// It may be called again; the ORB then keeps running with its first arguments, and only the naming
// reference is taken from the new ones.
int ins_initialise(int argc, char **argv, ns_log_callback log_callback,
                   ns_disconnection_callback disconnection_callback,
                   ns_subscription_change_callback subscription_change_callback)
{
    // Comes first so that the log lines below already have the callback given with this call.
    Log::create(log_callback);
    ns_log(NS_LOG_INFO, "Initialising with %d parameters ...", argc);
    // A count without a vector counts as no arguments.
    const int orb_argc = argc > 0 && argv != nullptr ? argc : 0;
    for (int i = 0; i < orb_argc; i++)
        ns_log(NS_LOG_INFO, "Parameter %d is %s", i, text_or_empty(argv[i]));
    _disconnectionCallback = disconnection_callback;
    _subscriptionChangeCallback = subscription_change_callback;
    _orb = CORBA::ORB::_nil();

    ns_log(NS_LOG_INFO, "Initialising orb");
    // Read before the flag is set further down; afterwards a first start could no longer be told
    // from a repeated one.
    bool reinitialising = orb_started;
    try {
        // The ORB takes the options it understands out of the vector it is
        // given: it gets a copy, so the caller's vector stays as it was.
        std::vector<char *> orb_argv;
        // Only the pointers are copied; the strings remain the caller's.
        for (int i = 0; i < orb_argc; i++)
            orb_argv.push_back(argv[i]);
        // Ends the vector as argv conventionally ends, and keeps it from being empty when there
        // are no arguments.
        orb_argv.push_back(nullptr);
        // The ORB sets SIGPIPE to be ignored; the program's own action is put back.
        struct sigaction sigpipe_action;
        sigaction(SIGPIPE, nullptr, &sigpipe_action);
        ns_route_orb_diagnostics();
        try {
            // ORB_init takes the count by reference and lowers it for each option it consumes. A
            // separate variable keeps orb_argc matching the caller's full argv, which has_option
            // and naming_reference still scan.
            int remaining = orb_argc;
            _orb = CORBA::ORB_init(remaining, orb_argv.data(), "");
        } catch (...) {
            sigaction(SIGPIPE, &sigpipe_action, nullptr);
            throw;
        }
        sigaction(SIGPIPE, &sigpipe_action, nullptr);
        // Set only after ORB_init succeeded. After a failed start the next attempt still counts as
        // the first, and its arguments are left to the ORB to interpret.
        orb_started = true;
        // The default of 3 seconds applies only if neither an argument nor the environment
        // variable sets a time-out, so an explicit setting is not overwritten.
        if (!has_option(orb_argc, argv, CALL_TIMEOUT_OPTION) && getenv("ORBclientCallTimeOutPeriod") == nullptr)
            omniORB::setClientCallTimeout(NS_DEFAULT_CALL_TIMEOUT_MS);
    } catch (const CORBA::Exception &) {
        ns_log(NS_LOG_ERROR, "Orb could not be intialised");
        return 1;
    } catch (const std::bad_alloc &) {
        ns_log(NS_LOG_ERROR, "Orb could not be intialised");
        return 1;
    }

    CosNaming::NamingContext_var naming;
    try {
        // On a first start the ORB has read -ORBInitRef itself, so the reference stays empty and
        // resolve_initial_references applies. On a later one a reference from the new arguments is
        // converted directly; if none is given, the ORB's own setting is used again.
        std::string reference = reinitialising ? naming_reference(orb_argc, argv) : std::string();
        CORBA::Object_var root = reference.empty()
                                     ? _orb->resolve_initial_references("NameService")
                                     : _orb->string_to_object(reference.c_str());
        naming = CosNaming::NamingContext::_narrow(root);
    } catch (const CORBA::Exception &) {
        // Exceptions are reduced to a nil reference, so that one test below covers both a failed
        // lookup and an object that is no naming context.
        naming = CosNaming::NamingContext::_nil();
    } catch (const std::bad_alloc &) {
        naming = CosNaming::NamingContext::_nil();
    }
    // Cleared before the test, so that a failed initialisation leaves no context of an earlier one
    // for resolve_bridge_again to search.
    _namingContext = CosNaming::NamingContext::_nil();
    if (CORBA::is_nil(naming)) {
        ns_log(NS_LOG_ERROR, "Naming service could not be found");
        return 1;
    }
    // A _var takes over the plain reference assigned to it. The duplicate gives the global its own
    // count, while the local one releases its reference on return.
    _namingContext = CosNaming::NamingContext::_duplicate(naming);

    int result = 0;
    ns_log(NS_LOG_INFO, "Obtaining messaging bridge service");
    try {
        CORBA::Object_var object = naming->resolve(bridge_name());
        _messagingBridge = bridge::MessagingBridgeInterface::_narrow(object);
        // The object exists but is of another type. The nil reference stays stored, so
        // bridge_missing refuses the calls that follow until a bridge is found.
        if (CORBA::is_nil(_messagingBridge)) {
            ns_log(NS_LOG_ERROR, "Messaging Bridge Service could not be narrowed");
            result = 1;
        }
    } catch (const CORBA::Exception &) {
        ns_log(NS_LOG_ERROR, "Messaging Bridge could not be found");
        return 1;
    } catch (const std::bad_alloc &) {
        ns_log(NS_LOG_ERROR, "Messaging Bridge could not be found");
        return 1;
    }
    ns_log(NS_LOG_INFO, "Initialisation complete");
    return result;
}

// A channel already in the bridge's list counts as success: the answer is 0 and the properties
// given are not used. Otherwise the topic is created with them. The answer is 1 for every failure.
int ins_create_channel(const char *channel, ns_channel_type type, ns_nvpair *properties, int n_properties)
{
    if (channel_missing(channel, "create a channel") || bridge_missing("create a channel"))
        return 1;
    const char *kind = getChannelTypeString(type);
    try {
        ns_log(NS_LOG_INFO, "Creating %s channel %s", kind, channel);
        if (channelFound(type, channel) == NF_FALSE) {
            ns_log(NS_LOG_INFO, "Cannot find channel %s channel %s so must create", kind, channel);
            bridge::NVPairSeq seq;
            // The sequence is sized first, and its length, not n_properties, is then passed as the
            // count. With n_properties of -1 both are 0 and the topic is created without
            // properties.
            seq.length(sequence_length(n_properties));
            if (!insertProperties(seq, properties, static_cast<int>(seq.length()))) {
                ns_log(NS_LOG_ERROR, "Channel %s could not be created", channel);
                return 1;
            }
            _messagingBridge->createTopic(channel, topic_type(type), seq);
            ns_log(NS_LOG_INFO, "Created %s channel %s", kind, channel);
        } else {
            ns_log(NS_LOG_INFO, "Channel %s already created", channel);
        }
        return 0;
    } catch (const SolvaneCorbaSystemException &) {
        ns_log(NS_LOG_ERROR, "Channel %s could not be created", channel);
    } catch (const CORBA::Exception &) {
        ns_log(NS_LOG_ERROR, "Channel %s could not be created", channel);
    } catch (const std::bad_alloc &) {
        ns_log(NS_LOG_ERROR, "Channel %s could not be created", channel);
    }
    return 1;
}

int ins_connect_to_channel(const char *channel, ns_channel_type type)
{
    if (channel_missing(channel, "connect to a channel"))
        return 1;
    // Must come before the bridge_missing test: a bridge that was absent at the initialisation can
    // be picked up here, as long as the naming service was found then.
    resolve_bridge_again();
    if (bridge_missing("connect to a channel"))
        return 1;
    const char *kind = getChannelTypeString(type);
    try {
        ns_log(NS_LOG_INFO, "Connecting to %s channel %s", kind, channel);
        // A channel in the list counts as connected already and gives 0 without a further request.
        // This is the reverse of disconnecting and pushing, which require the channel to be
        // listed.
        if (channelFound(type, channel) == NF_FALSE) {
            _messagingBridge->connectToTopic(channel, topic_type(type));
            ns_log(NS_LOG_INFO, "Connected to %s channel %s", kind, channel);
        } else {
            ns_log(NS_LOG_INFO, "Channel %s already connected to", channel);
        }
        return 0;
    } catch (const SolvaneCorbaSystemException &) {
        ns_log(NS_LOG_ERROR, "Failed to connect to %s channel %s", kind, channel);
    } catch (const CORBA::Exception &) {
        ns_log(NS_LOG_ERROR, "Failed to connect to %s channel %s", kind, channel);
    } catch (const std::bad_alloc &) {
        ns_log(NS_LOG_ERROR, "Failed to connect to %s channel %s", kind, channel);
    }
    return 1;
}

// Answers 0 when disconnected, 1 when an argument, the bridge or the call fails, and 2 when the
// channel is not found in the bridge's list.
int ins_disconnect_from_channel(const char *channel, ns_channel_type type)
{
    if (channel_missing(channel, "disconnect from a channel") || bridge_missing("disconnect from a channel"))
        return 1;
    const char *kind = getChannelTypeString(type);
    try {
        ns_log(NS_LOG_INFO, "Disconnecting from %s channel %s", kind, channel);
        if (channelFound(type, channel) == NF_FALSE) {
            ns_log(NS_LOG_ERROR, "Channel %s unknown", channel);
            return 2;
        }
        // The operation name is spelled as the stub generated from the bridge's interface declares
        // it; it cannot be changed on this side alone.
        _messagingBridge->disconectFromTopic(channel, topic_type(type));
        ns_log(NS_LOG_INFO, "Disconnected from %s channel  %s", kind, channel);
        return 0;
    } catch (const SolvaneCorbaSystemException &) {
        ns_log(NS_LOG_ERROR, "Channel %s could not be disconnected", channel);
    } catch (const CORBA::Exception &) {
        ns_log(NS_LOG_ERROR, "Channel %s could not be disconnected", channel);
    } catch (const std::bad_alloc &) {
        ns_log(NS_LOG_ERROR, "Channel %s could not be disconnected", channel);
    }
    return 1;
}

// On success the caller owns the array and each string in it, and releases them with free, strings
// first, as channelFound does. On failure neither output is written, so values set by the caller
// beforehand remain.
int ins_available_channels(ns_channel_type type, char ***names, int *count)
{
    if (names == nullptr || count == nullptr) {
        ns_log(NS_LOG_ERROR, "No place given for the channel names");
        return 1;
    }
    if (bridge_missing("list channels"))
        return 1;
    const char *kind = getChannelTypeString(type);
    try {
        ns_log(NS_LOG_INFO, "Getting all available %s channels", kind);
        // The _var frees the bridge's sequence at the end of the block, so the names have to be
        // copied for the caller.
        bridge::TopicSeq_var topics = _messagingBridge->availableTopics(topic_type(type));
        CORBA::ULong length = topics->length();
        // At least one slot, so that an empty answer still hands out an array.
        char **copies = static_cast<char **>(malloc((length > 0 ? length : 1) * sizeof(char *)));
        if (copies == nullptr) {
            ns_log(NS_LOG_ERROR, "Out of memory copying the %s channel names", kind);
            return 1;
        }
        for (CORBA::ULong i = 0; i < length; i++) {
            copies[i] = strdup(topics[i]);
            if (copies[i] == nullptr) {
                // Slot i is the one that failed, so only the slots below it hold copies. With a
                // failure at i = 2, copies[1] and copies[0] are freed, then the array.
                while (i > 0)
                    free(copies[--i]);
                free(copies);
                ns_log(NS_LOG_ERROR, "Out of memory copying the %s channel names", kind);
                return 1;
            }
        }
        *names = copies;
        *count = static_cast<int>(length);
        return 0;
    } catch (const SolvaneCorbaSystemException &) {
        ns_log(NS_LOG_ERROR, "Could not get all %s channel names", kind);
    } catch (const CORBA::Exception &) {
        ns_log(NS_LOG_ERROR, "Could not get all %s channel names", kind);
    } catch (const std::bad_alloc &) {
        ns_log(NS_LOG_ERROR, "Could not get all %s channel names", kind);
    }
    return 1;
}

// Publishes the notifications one by one in array order, and a failure does not stop the rest. The
// result is that of the last failure: if the first is refused (2), the second throws (1) and the
// third succeeds, the answer is 1. Only a run without failures gives 0.
int ins_push_notification(const char *channel, ns_channel_type type, ns_notification *notifications, int count)
{
    if (channel_missing(channel, "push notifications") || bridge_missing("push notifications"))
        return 1;
    if (count > 0 && notifications == nullptr) {
        ns_log(NS_LOG_ERROR, "No notifications given for a count of %d", count);
        return 1;
    }
    const char *kind = getChannelTypeString(type);
    ns_log(NS_LOG_DEBUG, "Pushing %d %s(s) to channel %s", count, kind, channel);
    int result = 0;
    // Looked up once for the whole batch, and also when count is 0 or less, so an unknown channel
    // gives 2 even with nothing to push.
    if (channelFound(type, channel) == NF_FALSE) {
        ns_log(NS_LOG_ERROR, "Channel %s unknown", channel);
        return 2;
    }
    for (int i = 0; i < count; i++) {
        const ns_notification &notification = notifications[i];
        try {
            // Built afresh for each notification, so no pair of the previous one can be sent
            // again.
            bridge::NVPairSeq data;
            data.length(sequence_length(notification.n_data));
            bridge::NVPairSeq header;
            header.length(sequence_length(notification.n_header));
            if (!insertProperties(data, notification.data, static_cast<int>(data.length())) ||
                !insertProperties(header, notification.header, static_cast<int>(header.length()))) {
                ns_log(NS_LOG_ERROR, "Could not push notification to channel %s", channel);
                result = 1;
                // Nothing is published for a notification whose pairs could not be converted; the
                // next one is still tried.
                continue;
            }
            CORBA::Short answer = _messagingBridge->publishToTopic(channel, topic_type(type), data, header);
            // A non-zero answer means that the bridge was reached but did not accept the
            // notification. It is reported as 2, while exceptions give 1.
            if (answer != 0) {
                ns_log(NS_LOG_ERROR, "Failed to publish to channel %s error code %d", channel, answer);
                result = 2;
            } else {
                ns_log(NS_LOG_DEBUG, "Pushed %d %s(s) to channel %s", count, kind, channel);
            }
        } catch (const SolvaneCorbaSystemException &) {
            ns_log(NS_LOG_ERROR, "Failed to publish to channel %s", channel);
            result = 1;
        } catch (const CORBA::Exception &) {
            ns_log(NS_LOG_ERROR, "Could not push notification to channel %s", channel);
            result = 1;
        } catch (const std::bad_alloc &) {
            ns_log(NS_LOG_ERROR, "Could not push notification to channel %s", channel);
            result = 1;
        }
    }
    return result;
}

int ins_publisher_offer_change(const char *, ns_channel_type, ns_event_type *, int, ns_event_type *, int)
{
    return 0;
}

NS_EXPORT int ns_initialise(int argc, char **argv, ns_log_callback log_callback,
                            ns_disconnection_callback disconnection_callback,
                            ns_subscription_change_callback subscription_change_callback)
{
    // Capturing by reference is sound because guarded runs the lambda before it returns, while the
    // parameters still exist.
    return guarded([&] {
        return ins_initialise(argc, argv, log_callback, disconnection_callback, subscription_change_callback);
    });
}

NS_EXPORT int ns_create_channel(const char *channel, ns_channel_type type, ns_nvpair *properties, int n_properties)
{
    return guarded([&] { return ins_create_channel(channel, type, properties, n_properties); });
}

NS_EXPORT int ns_connect_to_channel(const char *channel, ns_channel_type type)
{
    return guarded([&] { return ins_connect_to_channel(channel, type); });
}

NS_EXPORT int ns_disconnect_from_channel(const char *channel, ns_channel_type type)
{
    return guarded([&] { return ins_disconnect_from_channel(channel, type); });
}

// Called from outside and also by channelFound, so it may run while another guard is already
// active in the same thread.
NS_EXPORT int ns_available_channels(ns_channel_type type, char ***names, int *count)
{
    return guarded([&] { return ins_available_channels(type, names, count); });
}

NS_EXPORT int ns_push_notification(const char *channel, ns_channel_type type, ns_notification *notifications, int count)
{
    return guarded([&] { return ins_push_notification(channel, type, notifications, count); });
}

NS_EXPORT int ns_publisher_offer_change(const char *channel, ns_channel_type type, ns_event_type *added, int n_added,
                                        ns_event_type *removed, int n_removed)
{
    return guarded([&] {
        return ins_publisher_offer_change(channel, type, added, n_added, removed, n_removed);
    });
}
