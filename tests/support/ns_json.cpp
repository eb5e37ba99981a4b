/*
 * The JSON reader of the notification tests.
 */
#include "ns_json.h"

#include <stdexcept>

namespace {

// Parses JSON text by recursive descent: value() looks at the first character, and objects and
// arrays call it again for their contents. The methods share one position, at; they move it past
// what they accepted and keep it within the text, and fail() ends the parse by throwing.
// ns_json::parse requires one value to fill the text, and the lookups then search the finished
// tree.
struct reader {
    const std::string &in;
    size_t at = 0;

    void fail(const char *why) { throw std::runtime_error(std::string("bad JSON: ") + why); }
    void blanks()
    {
        while (at < in.size() && (in[at] == ' ' || in[at] == '\t' || in[at] == '\n' || in[at] == '\r'))
            at++;
    }
    // Moves on only after a full match. At the end of the text compare sees an empty piece and the
    // match fails, so callers need no length check.
    bool take(const char *word)
    {
        size_t n = std::char_traits<char>::length(word);
        if (in.compare(at, n, word) != 0)
            return false;
        at += n;
        return true;
    }
    std::string string_value()
    {
        if (at >= in.size() || in[at] != '"')
            fail("string expected");
        at++;
        std::string out;
        while (at < in.size() && in[at] != '"') {
            char c = in[at++];
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at >= in.size())
                fail("escape");
            char e = in[at++];
            switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u': {
                if (at + 4 > in.size())
                    fail("escape");
                // Four hex digits make one code: 0041 is 65, the letter A. From 0x80 on, UTF-8
                // needs more than one byte, so those codes are refused.
                unsigned code = static_cast<unsigned>(std::stoul(in.substr(at, 4), nullptr, 16));
                at += 4;
                if (code >= 0x80)
                    fail("only ASCII escapes are expected");
                out += static_cast<char>(code);
                break;
            }
            // Covers the quote, the backslash and the slash, which stand for themselves.
            default: out += e;
            }
        }
        if (at >= in.size())
            fail("unterminated string");
        at++;
        return out;
    }
    ns_json value()
    {
        blanks();
        ns_json v;
        if (at >= in.size())
            fail("value expected");
        char c = in[at];
        if (c == '{') {
            v.kind = ns_json::OBJECT;
            at++;
            blanks();
            if (at < in.size() && in[at] == '}') {
                at++;
                return v;
            }
            for (;;) {
                // A comma must be followed by another name, so {"a":1,} fails in string_value().
                blanks();
                std::string name = string_value();
                blanks();
                if (!take(":"))
                    fail("colon expected");
                v.members.emplace_back(name, value());
                blanks();
                if (take(","))
                    continue;
                if (take("}"))
                    return v;
                fail("comma or brace expected");
            }
        }
        if (c == '[') {
            v.kind = ns_json::ARRAY;
            at++;
            blanks();
            if (at < in.size() && in[at] == ']') {
                at++;
                return v;
            }
            for (;;) {
                v.items.push_back(value());
                blanks();
                if (take(","))
                    continue;
                if (take("]"))
                    return v;
                fail("comma or bracket expected");
            }
        }
        if (c == '"') {
            v.kind = ns_json::STRING;
            v.text = string_value();
            return v;
        }
        if (take("true")) {
            v.kind = ns_json::BOOLEAN;
            v.boolean = true;
            return v;
        }
        if (take("false")) {
            v.kind = ns_json::BOOLEAN;
            return v;
        }
        if (take("null"))
            return v;
        size_t start = at;
        // Takes the longest run of number characters and leaves it unconverted: 12.50 keeps its
        // last zero.
        while (at < in.size() && std::string("+-0123456789.eE").find(in[at]) != std::string::npos)
            at++;
        if (at == start)
            fail("unexpected character");
        v.kind = ns_json::NUMBER;
        v.text = in.substr(start, at - start);
        return v;
    }
};

} // namespace

// Returns the first match when a name occurs twice. The shared null has no members, so a chain
// such as v["a"]["b"] gives null instead of failing when a is absent.
const ns_json &ns_json::operator[](const std::string &name) const
{
    static const ns_json null_value;
    for (const auto &member : members)
        if (member.first == name)
            return member.second;
    return null_value;
}

// Tells a member that holds null from an absent one; operator[] gives a null value for both.
bool ns_json::has(const std::string &name) const
{
    for (const auto &member : members)
        if (member.first == name)
            return true;
    return false;
}

ns_json ns_json::parse(const std::string &text)
{
    reader r{text};
    ns_json v = r.value();
    r.blanks();
    // With the text "1 2" the value ends after the 1, and the 2 left over makes the parse fail.
    if (r.at != text.size())
        r.fail("trailing characters");
    return v;
}
