/*
 * Pushing notifications of 12 string pairs to the bridge double on loopback:
 * through ns_push_notification, and as the same operation made with
 * omniORB's stubs directly (the listing that decides whether the channel
 * exists, then the publication), plus the publication alone for scale.
 * Counters: items_per_second (pushes per second) and median_us (median round
 * trip of one push). BM_LibraryVersusBare alternates the two ways push by
 * push, so that a busy machine weighs on both alike, and reports both medians
 * and the library's overhead over the bare calls in percent.
 */
#include "MessagingBridge.hh"
#include "ns_client.h"
#include "ns_fixture.h"

#include <omniORB4/Naming.hh>

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace mb = com::vmk::solvane::qj::messagingbridge;

namespace {

const int PAIRS = 12;
// The double is told to offer this name and both clients look it up, so all use the one constant.
const char *const CHANNEL = "bench_events";

// Shared by all benchmarks of the process. pairs points into the strings of names and values, and
// notification points at the storage of pairs, so none of these vectors may change once set up.
// bridge is declared after naming, on which it is built, and is therefore destroyed before it.
struct bench_world {
    std::unique_ptr<ns_naming_service> naming;
    std::unique_ptr<ns_bridge_double> bridge;
    mb::MessagingBridgeInterface_var stub;
    std::vector<std::string> names, values;
    std::vector<ns_nvpair> pairs;
    ns_notification notification{};
    bool ready = false;
};

// Log callback for ns_initialise that drops every message, so no output disturbs the timings.
int quiet(ns_log_level, const char *)
{
    return 0;
}

// Builds the world on the first call and returns the same one afterwards. The naming service and
// the bridge must be up before ns_initialise, which is pointed at them through the -ORBInitRef
// argument.
bench_world &world()
{
    static bench_world w;
    if (w.ready)
        return w;
    w.naming.reset(new ns_naming_service);
    w.bridge.reset(new ns_bridge_double(*w.naming));
    w.bridge->command(std::string("topics Event other_channel ") + CHANNEL);

    std::string init_ref = w.naming->init_ref();
    std::vector<char *> argv = {const_cast<char *>("-ORBInitRef"), &init_ref[0], nullptr};
    if (ns_initialise(2, argv.data(), quiet, nullptr, nullptr) != 0)
        abort();

    // The bare client: the same ORB (one per process) and the same path.
    int argc = 0;
    // No arguments are needed: the ORB already exists from ns_initialise, and ORB_init with the
    // same id returns it, initial references included.
    CORBA::ORB_var orb = CORBA::ORB_init(argc, nullptr, "");
    CORBA::Object_var root = orb->resolve_initial_references("NameService");
    CosNaming::NamingContext_var naming = CosNaming::NamingContext::_narrow(root);
    CosNaming::Name path;
    path.length(4);
    const char *ids[] = {"solvane", "qj", "messagingbridge", "server"};
    for (CORBA::ULong i = 0; i < 4; i++) {
        path[i].id = ids[i];
        path[i].kind = "";
    }
    CORBA::Object_var object = naming->resolve(path);
    w.stub = mb::MessagingBridgeInterface::_narrow(object);

    for (int i = 0; i < PAIRS; i++) {
        w.names.push_back("pair_name_" + std::to_string(i));
        w.values.push_back("value of pair " + std::to_string(i) + " in a loaded-data event");
    }
    // A separate loop, because push_back may reallocate names and values. Short strings keep their
    // characters inside the string object, so a pointer taken while the vectors still grew could
    // be left dangling.
    for (int i = 0; i < PAIRS; i++) {
        ns_nvpair p;
        p.name = &w.names[i][0];
        p.type = NS_STRING;
        p.value.string_value = &w.values[i][0];
        w.pairs.push_back(p);
    }
    w.notification.domain_name = const_cast<char *>("domain");
    w.notification.type_name = const_cast<char *>("type");
    w.notification.event_name = const_cast<char *>("event");
    w.notification.n_data = PAIRS;
    w.notification.data = w.pairs.data();
    w.notification.n_header = 0;
    w.notification.header = nullptr;
    w.ready = true;
    return w;
}

// Builds the data sequence from the caller's pairs, as the library does.
void fill(mb::NVPairSeq &seq, const bench_world &w)
{
    seq.length(PAIRS);
    for (int i = 0; i < PAIRS; i++) {
        // The sequence takes ownership of a plain char pointer and frees it later, so it needs its
        // own copy.
        seq[i].name = CORBA::string_dup(w.pairs[i].name);
        // The cast selects the insertion for const char pointers, which copies the text into the
        // Any; the pair keeps its string.
        seq[i].value <<= static_cast<const char *>(w.pairs[i].value.string_value);
    }
}

// One round trip that fetches the list of topics. A topic counts as soon as its text contains the
// channel name, and the _var releases the list on return.
bool bare_listed(bench_world &w)
{
    mb::TopicSeq_var topics = w.stub->availableTopics(mb::Event);
    bool found = false;
    for (CORBA::ULong i = 0; i < topics->length(); i++)
        found = found || strstr(topics[i], CHANNEL) != nullptr;
    return found;
}

// Two round trips, the listing and then the publication, with an empty header as in the library's
// notification. A return of 0 from the bridge is success.
bool bare_push(bench_world &w)
{
    if (!bare_listed(w))
        return false;
    mb::NVPairSeq data, header;
    fill(data, w);
    return w.stub->publishToTopic(CHANNEL, mb::Event, data, header) == 0;
}

// Reorders the caller's vector and needs at least one value. For an even count it takes the upper
// of the two middle values: 1, 2, 3, 4 gives 3.
double median(std::vector<double> &values)
{
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

template <typename Push>
void run(benchmark::State &state, Push push)
{
    bench_world &w = world();
    w.bridge->clear_records();
    std::vector<double> micros;
    // Room for 65536 samples up front, so the vector seldom has to grow during the loop.
    micros.reserve(1 << 16);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (!push(w)) {
            state.SkipWithError("push failed");
            break;
        }
        auto end = std::chrono::steady_clock::now();
        micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        // Done after the end time is taken, so the median does not contain the clearing, although
        // the benchmark's own total time does.
        if (micros.size() % 4096 == 0)
            w.bridge->clear_records(); // keep the double's record file small
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    if (!micros.empty())
        state.counters["median_us"] = median(micros);
}

void BM_LibraryPush(benchmark::State &state)
{
    run(state, [](bench_world &w) {
        return ns_push_notification(CHANNEL, NS_EVENT_CHANNEL, &w.notification, 1) == 0;
    });
}

void BM_BarePush(benchmark::State &state)
{
    run(state, bare_push);
}

void BM_BarePublishOnly(benchmark::State &state)
{
    // Leaves out the listing, so the gap between this and BM_BarePush is the cost of that extra
    // round trip.
    run(state, [](bench_world &w) {
        mb::NVPairSeq data, header;
        fill(data, w);
        return w.stub->publishToTopic(CHANNEL, mb::Event, data, header) == 0;
    });
}

void BM_LibraryVersusBare(benchmark::State &state)
{
    bench_world &w = world();
    w.bridge->clear_records();
    std::vector<double> library, bare;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        bool ok = ns_push_notification(CHANNEL, NS_EVENT_CHANNEL, &w.notification, 1) == 0;
        auto t1 = std::chrono::steady_clock::now();
        // bare_push stands first in the condition so that it runs even when the library's push
        // failed; t2 - t1 then always covers a real call.
        ok = bare_push(w) && ok;
        auto t2 = std::chrono::steady_clock::now();
        if (!ok) {
            state.SkipWithError("push failed");
            break;
        }
        library.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        bare.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
        if (library.size() % 4096 == 0)
            w.bridge->clear_records();
    }
    // Each iteration makes two pushes, one per way.
    state.SetItemsProcessed(static_cast<int64_t>(2 * state.iterations()));
    if (!library.empty()) {
        double l = median(library), b = median(bare);
        state.counters["library_median_us"] = l;
        state.counters["bare_median_us"] = b;
        // A library median of 110 against a bare one of 100 gives 10 percent; a negative figure
        // means the library was faster.
        state.counters["overhead_pct"] = (l / b - 1.0) * 100.0;
    }
}

// Real time is used because a push mostly waits for the bridge's reply, which this thread's CPU
// time would not show.
BENCHMARK(BM_LibraryVersusBare)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_LibraryPush)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BarePush)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BarePublishOnly)->UseRealTime()->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
