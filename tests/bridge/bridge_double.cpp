/*
 * Bridge double: a messaging bridge of our own for the tests of libqj_msg64,
 * run as a separate process so that every call really crosses the wire.
 *
 *   bridge_double --record FILE [--bind MODE] <ORB options>
 *
 * It binds itself in the naming service given by the ORB options under
 * solvane/qj/messagingbridge/server and prints "READY <IOR>". Binding modes:
 *   bridge       the bridge, under the path with empty kinds (default)
 *   none         the three contexts only, nothing under "server"
 *   kind:N       the bridge, with kind "k" on path component N (1 to 4)
 *   sysmanager   an object that is only a SystemManager
 *
 * Every call is written to FILE as one JSON line, flushed before the reply:
 * operation, topic, type and every pair (name, TypeCode kind, value; for a
 * long double also the 16 bytes as sent, most significant first).
 *
 * Commands on stdin, each answered "OK" (or "ERR <why>") on stdout:
 *   topics <Event|Alarm> [name...]   replace the topic list of a type
 *   outcome <op> answer <n>          the next call of op answers n
 *   outcome <op> raise bridge        ... raises SolvaneCorbaSystemException
 *   outcome <op> raise <SYSTEM>      ... raises TRANSIENT, COMM_FAILURE,
 *                                        OBJECT_NOT_EXIST, NO_MEMORY, BAD_PARAM
 *   outcome <op> delay <ms>          ... waits, then behaves as usual
 *   outcome <op> exit                ... records the call and exits unanswered
 * Outcomes queue per operation, one consumed per call. End of stdin ends the
 * double, so it never outlives its test.
 */
#include "MessagingBridge.hh"

#include <omniORB4/Naming.hh>
#include <omniORB4/anyStream.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace mb = com::vmk::solvane::qj::messagingbridge;
namespace sm = com::vmk::solvane::qj::sysmanager;
using com::vmk::solvane::qj::util::SolvaneCorbaSystemException;

namespace {

// One scripted reaction of an operation. The kind in what decides how arg is read: a number for
// answer, milliseconds for delay, an exception name for raise, and nothing for exit.
struct outcome {
    std::string what; // answer, raise, delay, exit
    std::string arg;
};

// Guards the scripted outcomes, the topic lists and the writes to the record file, because servant
// methods run on ORB threads while the stdin thread changes the script. It is not recursive, so a
// servant method must call record and apply_outcome before it takes the lock itself.
std::mutex state_lock;
// Keyed by the operation name exactly as the servant methods pass it to apply_outcome, so a script
// has to write "disconectFromTopic" with that spelling.
std::map<std::string, std::deque<outcome>> outcomes;
std::map<int, std::vector<std::string>> topics; // by TopicType value
FILE *record_file = nullptr;

std::string json_string(const char *text)
{
    std::string out = "\"";
    // Reading through unsigned char keeps bytes from 0x80 up out of the control-character branch
    // below, so UTF-8 text passes through unchanged. As signed values they would be negative and
    // compare below 0x20.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
        switch (*p) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if (*p < 0x20) {
                char buf[8];
                snprintf(buf, sizeof buf, "\\u%04x", *p);
                out += buf;
            } else {
                out += static_cast<char>(*p);
            }
        }
    }
    return out + "\"";
}

const char *type_name(mb::TopicType type)
{
    return type == mb::Event ? "Event" : type == mb::Alarm ? "Alarm" : "?";
}

// The value of an IEEE binary128 image, exactly when it is an integer of 64 bits.
std::string binary128_value(uint64_t high, uint64_t low)
{
    // Worked example: 5 is 1.25 times 2 to the power 2, so the stored exponent is 16385 and power
    // is 2. With the implicit top bit added the mantissa is 5 shifted left by 110, shift is 110,
    // and the result is 5.
    bool negative = (high >> 63) != 0;
    int exponent = static_cast<int>((high >> 48) & 0x7FFF);
    unsigned __int128 fraction = (static_cast<unsigned __int128>(high & 0xFFFFFFFFFFFFull) << 64) | low;
    // Zero has no implicit leading bit and would get power -16383 below, so it has to be answered
    // first. The sign is kept, which lets a test tell -0 from 0.
    if (exponent == 0 && fraction == 0)
        return negative ? "-0" : "0";
    int power = exponent - 16383;
    // A power of 0 to 63 keeps the magnitude below 2 to the power 64, so the casts to uint64_t
    // lose nothing. Fractions below 1, infinities and NaN fall outside the range and end in the
    // text at the bottom.
    if (power >= 0 && power <= 63) {
        unsigned __int128 mantissa = fraction | (static_cast<unsigned __int128>(1) << 112);
        int shift = 112 - power;
        // The low shift bits are the part after the binary point, and one set bit there means the
        // value is not an integer. For 2.5 the power is 1 and shift is 111, bit 110 of the
        // mantissa is set, and the number is refused.
        if ((mantissa & ((static_cast<unsigned __int128>(1) << shift) - 1)) == 0) {
            unsigned __int128 magnitude = mantissa >> shift;
            char buf[32];
            if (negative)
                snprintf(buf, sizeof buf, "-%" PRIu64, static_cast<uint64_t>(magnitude));
            else
                snprintf(buf, sizeof buf, "%" PRIu64, static_cast<uint64_t>(magnitude));
            return buf;
        }
    }
    // The quotes belong to the result, so the caller can place it as a JSON value just like a bare
    // number.
    return "\"not a 64-bit integer\"";
}

// Returns members without the enclosing braces, since json_pairs sets them beside the name in one
// object. The TypeCode kind is written even for a type the switch does not know, so an unexpected
// type still shows in the record.
std::string json_any(const CORBA::Any &any)
{
    CORBA::TypeCode_var tc = any.type();
    CORBA::TCKind kind = tc->kind();
    std::string out = "\"tc\":" + std::to_string(static_cast<int>(kind)) + ",\"value\":";
    char buf[64];
    switch (kind) {
    case CORBA::tk_null:
        return out + "null";
    case CORBA::tk_short: {
        CORBA::Short v = 0;
        any >>= v;
        return out + std::to_string(v);
    }
    case CORBA::tk_float: {
        CORBA::Float v = 0;
        any >>= v;
        // Nine significant digits identify a float uniquely, and the 17 used for a double below do
        // the same there, so a test can compare values exactly after parsing them back.
        snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
        return out + buf;
    }
    case CORBA::tk_double: {
        CORBA::Double v = 0;
        any >>= v;
        snprintf(buf, sizeof buf, "%.17g", v);
        return out + buf;
    }
    case CORBA::tk_boolean: {
        CORBA::Boolean v = 0;
        // Extraction needs the to_boolean wrapper because the CORBA mapping lets Boolean, Char and
        // Octet share a C++ type, which plain overloading could not tell apart.
        any >>= CORBA::Any::to_boolean(v);
        return out + (v ? "true" : "false");
    }
    case CORBA::tk_string: {
        const char *v = "";
        // The extracted pointer still belongs to the Any, so it must not be freed here.
        any >>= v;
        return out + json_string(v);
    }
    case CORBA::tk_longdouble: {
        // Read the 16 bytes as they came, never through a long double.
        cdrAnyMemoryStream &stream = any.PR_streamToRead();
        CORBA::ULongLong first, second;
        first <<= stream;
        second <<= stream;
        // No swap means the sender's byte order equals that of this host, which is taken to be
        // little endian. In that order the less significant half comes first. For the value 1 the
        // second half read is then 3fff000000000000 and the first is zero.
        bool little_endian_stream = !stream.unmarshal_byte_swap();
        uint64_t low = little_endian_stream ? first : second;
        uint64_t high = little_endian_stream ? second : first;
        snprintf(buf, sizeof buf, "%016" PRIx64 "%016" PRIx64, high, low);
        return out + binary128_value(high, low) + ",\"bytes\":\"" + buf + "\"";
    }
    default:
        return out + "\"unexpected type\"";
    }
}

std::string json_pairs(const mb::NVPairSeq &pairs)
{
    std::string out = "[";
    for (CORBA::ULong i = 0; i < pairs.length(); i++) {
        if (i > 0)
            out += ",";
        out += "{\"name\":" + json_string(pairs[i].name) + "," + json_any(pairs[i].value) + "}";
    }
    return out + "]";
}

// The flush also matters for the scripted exit: _exit does not flush stdio buffers, so an
// unflushed line of the unanswered call would be lost.
void record(const std::string &line)
{
    std::lock_guard<std::mutex> hold(state_lock);
    fputs(line.c_str(), record_file);
    fputc('\n', record_file);
    fflush(record_file);
}

// Leaves the JSON object open. Callers append their own members and must add the closing brace.
std::string call_line(const char *op, const char *topic, mb::TopicType type)
{
    std::string line = std::string("{\"op\":\"") + op + "\"";
    if (topic != nullptr)
        line += ",\"topic\":" + json_string(topic);
    return line + ",\"type\":\"" + type_name(type) + "\"";
}

// Throws on every path. A name that matches none of the tests, or a missing one, ends as
// BAD_PARAM.
void raise_system(const std::string &name)
{
    if (name == "TRANSIENT")
        throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
    // The completion status is MAYBE here and NO for the others, because a lost connection does
    // not tell the client whether the operation ran.
    if (name == "COMM_FAILURE")
        throw CORBA::COMM_FAILURE(0, CORBA::COMPLETED_MAYBE);
    if (name == "OBJECT_NOT_EXIST")
        throw CORBA::OBJECT_NOT_EXIST(0, CORBA::COMPLETED_NO);
    if (name == "NO_MEMORY")
        throw CORBA::NO_MEMORY(0, CORBA::COMPLETED_NO);
    throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
}

// Applies the next scripted outcome of op; answers the short result to give.
CORBA::Short apply_outcome(const char *op)
{
    // The outcome is copied out and the lock released before it is acted on. A delay therefore
    // holds up neither other calls nor the commands on stdin, and an exception leaves with the
    // lock free.
    outcome next;
    {
        std::lock_guard<std::mutex> hold(state_lock);
        std::deque<outcome> &queue = outcomes[op];
        if (queue.empty())
            return 0;
        next = queue.front();
        queue.pop_front();
    }
    // The argument must start with a number, here and for delay, since std::stoi throws otherwise.
    if (next.what == "answer")
        return static_cast<CORBA::Short>(std::stoi(next.arg));
    if (next.what == "delay") {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(next.arg)));
        return 0;
    }
    // Exit status 3 tells this scripted end from the 0 at the end of stdin and the 1 and 2 of
    // main.
    if (next.what == "exit")
        _exit(3);
    // What is left is raise, because run_command refuses any other kind before it is queued.
    if (next.arg == "bridge")
        throw SolvaneCorbaSystemException("scripted failure");
    raise_system(next.arg);
    return 0;
}

// Each method records the call first and then applies the scripted outcome, so a call that raises
// or never gets an answer is still in the record.
class bridge_servant : public POA_com::vmk::solvane::qj::messagingbridge::MessagingBridgeInterface {
public:
    CORBA::Short createTopic(const char *topic, mb::TopicType kind, const mb::NVPairSeq &properties) override
    {
        record(call_line("createTopic", topic, kind) + ",\"properties\":" + json_pairs(properties) + "}");
        // If this throws, the topic list stays as it was. A scripted answer other than 0 does not
        // stop the topic from being added.
        CORBA::Short answer = apply_outcome("createTopic");
        std::lock_guard<std::mutex> hold(state_lock);
        std::vector<std::string> &list = topics[kind];
        bool known = false;
        // A topic created twice is listed once. Lists are separate per type, so the same name can
        // exist both as Event and as Alarm.
        for (const std::string &name : list)
            known = known || name == topic;
        if (!known)
            list.push_back(topic);
        return answer;
    }

    CORBA::Short connectToTopic(const char *topic, mb::TopicType kind) override
    {
        record(call_line("connectToTopic", topic, kind) + "}");
        return apply_outcome("connectToTopic");
    }

    CORBA::Short disconectFromTopic(const char *topic, mb::TopicType kind) override
    {
        record(call_line("disconectFromTopic", topic, kind) + "}");
        return apply_outcome("disconectFromTopic");
    }

    CORBA::Short publishToTopic(const char *topic, mb::TopicType kind, const mb::NVPairSeq &data,
                                const mb::NVPairSeq &header) override
    {
        record(call_line("publishToTopic", topic, kind) + ",\"data\":" + json_pairs(data) +
               ",\"header\":" + json_pairs(header) + "}");
        return apply_outcome("publishToTopic");
    }

    mb::TopicSeq *availableTopics(mb::TopicType kind) override
    {
        record(call_line("availableTopics", nullptr, kind) + "}");
        // The scripted number is dropped because the reply is a sequence, but raise, delay and
        // exit still take effect. The call must come before the lock, which apply_outcome takes
        // itself.
        apply_outcome("availableTopics");
        std::lock_guard<std::mutex> hold(state_lock);
        const std::vector<std::string> &list = topics[kind];
        // The _var frees the sequence if filling it throws, and _retn then hands ownership to the
        // caller. Elements are duplicated because the sequence frees its own strings.
        mb::TopicSeq_var answer = new mb::TopicSeq;
        answer->length(static_cast<CORBA::ULong>(list.size()));
        for (CORBA::ULong i = 0; i < list.size(); i++)
            answer[i] = CORBA::string_dup(list[i].c_str());
        return answer._retn();
    }

    sm::ResultCode stop() override
    {
        record("{\"op\":\"stop\"}");
        return apply_outcome("stop");
    }
    sm::ResultCode restart() override
    {
        record("{\"op\":\"restart\"}");
        return apply_outcome("restart");
    }
    char *status() override
    {
        record("{\"op\":\"status\"}");
        apply_outcome("status");
        return CORBA::string_dup(sm::SystemManager::STATUS_RUNNING);
    }
};

// An object of the wrong interface: only a SystemManager.
class manager_servant : public POA_com::vmk::solvane::qj::sysmanager::SystemManager {
public:
    // The methods of this servant never consult apply_outcome, so queued outcomes have no effect
    // in sysmanager mode.
    sm::ResultCode stop() override { record("{\"op\":\"stop\"}"); return 0; }
    sm::ResultCode restart() override { record("{\"op\":\"restart\"}"); return 0; }
    char *status() override
    {
        record("{\"op\":\"status\"}");
        return CORBA::string_dup(sm::SystemManager::STATUS_RUNNING);
    }
};

bool parse_type(const std::string &word, int &type)
{
    if (word == "Event")
        type = mb::Event;
    else if (word == "Alarm")
        type = mb::Alarm;
    else
        return false;
    return true;
}

std::string run_command(const std::string &line)
{
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "topics") {
        std::string word;
        int type;
        if (!(in >> word) || !parse_type(word, type))
            return "ERR topic type";
        // Names are split at white space. A command with no names leaves the type with an empty
        // list.
        std::vector<std::string> names;
        while (in >> word)
            names.push_back(word);
        std::lock_guard<std::mutex> hold(state_lock);
        topics[type] = names;
        return "OK";
    }
    if (verb == "outcome") {
        std::string op;
        outcome next;
        // The argument read afterwards is optional and stays empty when absent, which is enough
        // for exit.
        if (!(in >> op >> next.what))
            return "ERR outcome";
        in >> next.arg;
        if (next.what != "answer" && next.what != "raise" && next.what != "delay" && next.what != "exit")
            return "ERR outcome kind";
        std::lock_guard<std::mutex> hold(state_lock);
        outcomes[op].push_back(next);
        return "OK";
    }
    if (verb == "ping")
        return "OK";
    return "ERR unknown command";
}

void read_commands()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        std::string answer = run_command(line);
        // std::endl flushes, so a test waiting on the pipe sees the answer at once.
        std::cout << answer << std::endl;
    }
    // orb->run() still blocks the main thread, so the process is ended from here. Skipping the
    // normal clean-up loses no record, as each line was flushed when written.
    _exit(0);
}

// Creates the context or, if the name is already bound, takes the existing one, so a naming
// service that has the path from an earlier run can be used again. The caller owns the returned
// reference.
CosNaming::NamingContext_ptr context_at(CosNaming::NamingContext_ptr parent, const CosNaming::Name &name)
{
    try {
        return parent->bind_new_context(name);
    } catch (const CosNaming::NamingContext::AlreadyBound &) {
        CORBA::Object_var existing = parent->resolve(name);
        return CosNaming::NamingContext::_narrow(existing);
    }
}

void bind_under_path(CORBA::ORB_ptr orb, CORBA::Object_ptr object, const std::string &mode)
{
    CORBA::Object_var root_object = orb->resolve_initial_references("NameService");
    CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(root_object);
    // Zero matches no component. With "kind:2" the kind "k" goes on "qj" alone and the other
    // components keep empty kinds.
    int kind_at = 0;
    if (mode.compare(0, 5, "kind:") == 0)
        kind_at = std::stoi(mode.substr(5));
    static const char *const ids[] = {"solvane", "qj", "messagingbridge", "server"};
    for (int i = 0; i < 3; i++) {
        CosNaming::Name name;
        name.length(1);
        name[0].id = ids[i];
        name[0].kind = kind_at == i + 1 ? "k" : "";
        // The old context is released only when the result is assigned, after the call has used
        // it.
        context = context_at(context, name);
    }
    if (mode == "none")
        return;
    CosNaming::Name name;
    name.length(1);
    name[0].id = ids[3];
    name[0].kind = kind_at == 4 ? "k" : "";
    // rebind replaces a binding left by an earlier run, where bind would raise AlreadyBound.
    context->rebind(name, object);
}

} // namespace

int main(int argc, char **argv)
{
    std::string record_path, mode = "bridge";
    std::vector<char *> orb_args = {argv[0]};
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--record") == 0 && i + 1 < argc)
            record_path = argv[++i];
        else if (strcmp(argv[i], "--bind") == 0 && i + 1 < argc)
            mode = argv[++i];
        else
            orb_args.push_back(argv[i]);
    }
    // ORB_init gets an array shaped like argv, with a closing null pointer that the count below
    // leaves out.
    orb_args.push_back(nullptr);
    record_file = fopen(record_path.c_str(), "a");
    if (record_file == nullptr) {
        fprintf(stderr, "bridge_double: cannot open the record file\n");
        return 2;
    }
    try {
        int orb_argc = static_cast<int>(orb_args.size()) - 1;
        CORBA::ORB_var orb = CORBA::ORB_init(orb_argc, orb_args.data());
        CORBA::Object_var poa_object = orb->resolve_initial_references("RootPOA");
        PortableServer::POA_var poa = PortableServer::POA::_narrow(poa_object);
        PortableServer::Servant servant;
        if (mode == "sysmanager")
            servant = new manager_servant;
        else
            servant = new bridge_servant;
        PortableServer::ObjectId_var id = poa->activate_object(servant);
        CORBA::Object_var object = poa->id_to_reference(id);
        PortableServer::POAManager_var manager = poa->the_POAManager();
        // A POA manager starts in the holding state, where requests wait. Activating it before the
        // name is bound means that a client resolving the name finds an object that answers.
        manager->activate();
        bind_under_path(orb, object, mode);
        CORBA::String_var ior = orb->object_to_string(object);
        // Printed only after the binding, so a test that waits for this line can resolve the name
        // at once. The command thread starts later still, which keeps its answers from preceding
        // READY.
        std::cout << "READY " << ior << std::endl;
        std::thread(read_commands).detach();
        orb->run();
    } catch (const CORBA::Exception &e) {
        fprintf(stderr, "bridge_double: %s\n", e._name());
        return 1;
    }
    return 0;
}
