/*
 * Catalogue lint: every message key logged by the sources must have a line in
 * nls/en/zefdb_msg.msg whose conversions fit the arguments the call site
 * passes, and the catalogue itself must be readable as a whole (a duplicate
 * key or a malformed line disables all of it or the rest of it). Beside it the
 * house lint: a log tag is a named constant, and every heap copy of a text
 * goes through zef_strdup.
 */
#include "log.h"
#include "log_format.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using oxt::read_file;

// The lint reads C++ sources as text, without a parser: comments are blanked, calls are found by
// regular expression, and their arguments are split by counting brackets. find_calls turns each
// call with a literal key into one of these records, and lint compares them with the conversions
// that log_format_kinds finds in the catalogue text. house_lint uses the same scanner for tags and
// raw string copies. Both return their problems as lines of text, which the tests expect to be
// empty for the real tree and to match a fixed list for small trees with planted faults.
struct call_site {
    std::string where; /* file:line */
    std::string key;
    // Source text of the arguments after the key only, so args[0] belongs to the first conversion
    // of the catalogue text.
    std::vector<std::string> args;
};

/* Skips a string or character literal starting at i (the quote); returns the index after it. */
size_t skip_literal(const std::string &s, size_t i)
{
    char q = s[i++];
    while (i < s.size() && s[i] != q) {
        // A backslash takes the next character with it, so an escaped quote does not end the
        // literal.
        if (s[i] == '\\')
            ++i;
        ++i;
    }
    // For a literal that never closes this lies past the end of s, so callers must compare the
    // index with < size() and not with equality.
    return i + 1;
}

bool is_raw_string_start(const std::string &s, size_t i)
{
    // An R that follows a letter, digit or underscore is the tail of a longer word, not a raw
    // string prefix. The cast is needed because isalnum is undefined for negative char values.
    return s[i] == 'R' && i + 1 < s.size() && s[i + 1] == '"' &&
           (i == 0 || !(isalnum(static_cast<unsigned char>(s[i - 1])) || s[i - 1] == '_'));
}

size_t skip_raw_string(const std::string &s, size_t i)
{
    // Quotes and backslashes mean nothing inside a raw string, so only its own delimiter can end
    // it. For R"re(x)re" at i = 0 the '(' is at 4, the delimiter is the 2 characters from index 2,
    // and the search is for )re" from there on. Without an end, the rest of the text counts as the
    // string.
    size_t open = s.find('(', i);
    if (open == std::string::npos)
        return s.size();
    std::string close = ")" + s.substr(i + 2, open - i - 2) + "\"";
    size_t end = s.find(close, open);
    return end == std::string::npos ? s.size() : end + close.size();
}

/* Comments become blanks (newlines kept, so line numbers stay right). */
std::string strip_comments(const std::string &s)
{
    // Scanning reads s and blanks only the copy, which keeps its length, so every offset means the
    // same place in both. Literals are stepped over first; otherwise a "//" inside a string would
    // blank the code behind it.
    std::string out = s;
    for (size_t i = 0; i < s.size();) {
        if (is_raw_string_start(s, i)) {
            i = skip_raw_string(s, i);
        } else if (s[i] == '"' || s[i] == '\'') {
            i = skip_literal(s, i);
        } else if (s.compare(i, 2, "//") == 0) {
            while (i < s.size() && s[i] != '\n')
                out[i++] = ' ';
        } else if (s.compare(i, 2, "/*") == 0) {
            size_t end = s.find("*/", i + 2);
            end = end == std::string::npos ? s.size() : end + 2;
            for (; i < end; ++i)
                if (out[i] != '\n')
                    out[i] = ' ';
        } else {
            ++i;
        }
    }
    return out;
}

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

/* The top-level arguments of the call whose '(' is at open; false when it does not close. */
bool split_args(const std::string &s, size_t open, std::vector<std::string> *args)
{
    // The text must have passed through strip_comments, as an apostrophe in a comment would be
    // taken for the start of a character literal. Given (LOG_INFO, f(a, b), {1, 2}), only the
    // commas at depth 1 split, which gives LOG_INFO, f(a, b) and {1, 2}. An empty pair of brackets
    // gives one empty argument, not none.
    int depth = 0;
    std::string cur;
    for (size_t i = open; i < s.size(); ++i) {
        char c = s[i];
        if (is_raw_string_start(s, i) || c == '"' || c == '\'') {
            size_t end = c == 'R' ? skip_raw_string(s, i) : skip_literal(s, i);
            cur += s.substr(i, end - i);
            // One short of the end, because the loop adds one; commas and brackets within the
            // literal are never counted.
            i = end - 1;
            continue;
        }
        if (c == '(' || c == '[' || c == '{') {
            // The outermost bracket raises the depth but stays out of the first argument's text.
            if (depth++ == 0)
                continue;
        } else if (c == ')' || c == ']' || c == '}') {
            if (--depth == 0) {
                args->push_back(trim(cur));
                return true;
            }
        } else if (c == ',' && depth == 1) {
            args->push_back(trim(cur));
            cur.clear();
            continue;
        }
        cur += c;
    }
    return false;
}

/* The value of an argument made only of string literals, else false. */
bool string_literal(const std::string &arg, std::string *value)
{
    // Adjacent literals are accepted and joined, as the language does: "a" "b" gives ab. Escapes
    // stay as written, so \n remains two characters. On a mismatch value is left untouched.
    static const std::regex whole(R"re(^("([^"\\]|\\.)*"\s*)+$)re");
    if (!std::regex_match(arg, whole))
        return false;
    value->clear();
    static const std::regex piece(R"re("(([^"\\]|\\.)*)")re");
    for (std::sregex_iterator it(arg.begin(), arg.end(), piece), end; it != end; ++it)
        *value += (*it)[1].str();
    return true;
}

/* Ends at the ')' matching the '(' at open, exactly at the end of arg. */
bool call_spans_rest(const std::string &arg, size_t open)
{
    // Callers pass the result of find('(') straight in, so npos has to be handled here.
    if (open == std::string::npos || arg[open] != '(')
        return false;
    std::vector<std::string> inner;
    std::string tail = arg.substr(open);
    int depth = 0;
    for (size_t i = 0; i < tail.size(); ++i) {
        if (tail[i] == '"' || tail[i] == '\'') {
            i = skip_literal(tail, i) - 1;
            continue;
        }
        if (tail[i] == '(')
            ++depth;
        else if (tail[i] == ')' && --depth == 0)
            return i == tail.size() - 1;
    }
    return false;
}

// Maps the type written in a cast to a log argument kind. A type not listed here, such as a
// typedef of the project, gives NONE, which the lint treats as no evidence and not as an error.
log_arg::kind_t kind_of_type(std::string type)
{
    type = trim(type);
    static const std::regex integer(
        R"re(^(const\s+)?(unsigned|signed|int|long|short|char|unsigned\s+(int|long|char|short|long\s+long)|long\s+(long|int)|size_t|ssize_t|off_t|pid_t|time_t|u?int(8|16|32|64)_t)$)re");
    if (std::regex_match(type, integer))
        return log_arg::INT;
    if (type == "double" || type == "float")
        return log_arg::DOUBLE;
    if (std::regex_match(type, std::regex(R"re(^(const\s+)?char\s*\*$)re")))
        return log_arg::STR;
    return log_arg::NONE;
}

/* What the text of an argument says about its kind; NONE when it says nothing. */
log_arg::kind_t evident_kind(const std::string &arg)
{
    // The tests run from literals to calls to casts, and whatever none of them recognises stays
    // NONE. lint only complains about a kind that is evident and differs, so a plain variable such
    // as count is never reported.
    std::string v;
    if (string_literal(arg, &v))
        return log_arg::STR;
    static const std::regex int_lit(R"re(^[-+]?(0[xX][0-9a-fA-F]+|[0-9]+)[uUlLzZ]*$)re");
    static const std::regex char_lit(R"re(^'([^'\\]|\\.+)'$)re");
    static const std::regex float_lit(
        R"re(^[-+]?(([0-9]*\.[0-9]+|[0-9]+\.)([eE][-+]?[0-9]+)?|[0-9]+[eE][-+]?[0-9]+)[fFlL]?$)re");
    if (std::regex_match(arg, int_lit) || std::regex_match(arg, char_lit))
        return log_arg::INT;
    if (std::regex_match(arg, float_lit))
        return log_arg::DOUBLE;
    static const std::regex str_call(R"re(^(log_quote|std::to_string|strerror)\s*\()re");
    std::smatch m;
    // The call must be the whole argument: log_quote(a) + b starts the same way, but its bracket
    // closes before the end, so the name of the function says nothing about the result.
    if (std::regex_search(arg, m, str_call) && call_spans_rest(arg, arg.find('(')))
        return log_arg::STR;
    // Only the end of the text matters here, so any object expression may stand in front, as in
    // p->path.c_str().
    static const std::regex cstr(R"re((\.|->)c_str\(\)$)re");
    if (std::regex_search(arg, cstr))
        return log_arg::STR;
    if (arg.rfind("sizeof", 0) == 0 && call_spans_rest(arg, arg.find('(')))
        return log_arg::INT;
    static const std::regex named_cast(R"re(^static_cast\s*<([^<>]*)>\s*)re");
    // The pattern is anchored at the start, so the match length is also the index just behind the
    // '>' and any blanks, where the operand's '(' must be. In static_cast<int>(a) + 1.5 that
    // bracket closes too early and the cast does not decide the kind.
    if (std::regex_search(arg, m, named_cast) && call_spans_rest(arg, m.length(0)))
        return kind_of_type(m[1].str());
    // The operand must be a plain name, with member dots allowed, or start and end with a bracket.
    // (long)pid is therefore an integer, while (long)a + b does not match.
    static const std::regex c_cast(R"re(^\(([A-Za-z_][A-Za-z0-9_ ]*\*?)\)\s*([A-Za-z_][A-Za-z0-9_.]*|\(.*\))$)re");
    if (std::regex_match(arg, m, c_cast))
        return kind_of_type(m[1].str());
    return log_arg::NONE;
}

const char *kind_name(log_arg::kind_t k)
{
    switch (k) {
    case log_arg::INT: return "integer";
    case log_arg::DOUBLE: return "floating";
    case log_arg::STR: return "string";
    default: return "unknown";
    }
}

/* The .cpp and .h files under the named folders of root, sorted. */
std::vector<fs::path> sources(const std::string &root, std::initializer_list<const char *> dirs)
{
    std::vector<fs::path> files;
    for (const char *dir : dirs) {
        fs::path base = fs::path(root) / dir;
        // A missing folder is skipped, which lets the tests use small trees that hold only one or
        // two of them.
        if (!fs::exists(base))
            continue;
        for (const auto &e : fs::recursive_directory_iterator(base)) {
            std::string ext = e.path().extension().string();
            if (e.is_regular_file() && (ext == ".cpp" || ext == ".h"))
                files.push_back(e.path());
        }
    }
    // Directory iteration has no defined order; sorting keeps the report the same from run to run.
    std::sort(files.begin(), files.end());
    return files;
}

void find_calls(const fs::path &file, const std::string &root, std::vector<call_site> *out)
{
    std::string text = strip_comments(read_file(file.string()));
    static const std::regex call(R"re(\b(LOG_MSG|log_message_var)\s*\()re");
    for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
        // The match ends with the '(', so its last character is where split_args has to start.
        size_t open = it->position(0) + it->length(0) - 1;
        std::vector<std::string> args;
        if (!split_args(text, open, &args))
            continue;
        // LOG_MSG takes level and tag before the key, while log_message_var starts with the key.
        size_t key_at = (*it)[1] == "LOG_MSG" ? 2 : 0;
        std::string key;
        if (args.size() <= key_at || !string_literal(args[key_at], &key))
            continue; /* the macro's own definition, or a key that is not a literal */
        call_site c;
        // Counts the newlines before the call, which strip_comments has preserved. A call spread
        // over several lines is reported at the line where it begins.
        size_t line = 1 + std::count(text.begin(), text.begin() + it->position(0), '\n');
        c.where = fs::relative(file, root).string() + ":" + std::to_string(line);
        c.key = key;
        c.args.assign(args.begin() + key_at + 1, args.end());
        out->push_back(c);
    }
}

/* Every problem of the catalogue and the call sites of the source tree at root. */
std::vector<std::string> lint(const std::string &root, size_t *ncalls)
{
    std::vector<std::string> problems;

    /* The catalogue, checked against the reader's rules. */
    std::map<std::string, std::string> texts;
    std::ifstream cat(root + "/nls/en/zefdb_msg.msg", std::ios::binary);
    // This return leaves *ncalls unset, so the caller must initialise it.
    if (!cat.good())
        return {"nls/en/zefdb_msg.msg missing"};
    std::string line;
    for (int n = 1; std::getline(cat, line); ++n) {
        std::string at = "zefdb_msg.msg:" + std::to_string(n);
        size_t blank = line.find(' ');
        // A blank in first place means an empty key. Unlike the reader, the lint goes on after
        // such a line, so that one run shows every problem.
        if (blank == std::string::npos || blank == 0) {
            problems.push_back(at + ": not a \"KEY text\" line (reading stops here)");
            continue;
        }
        std::string key = line.substr(0, blank), value = line.substr(blank + 1);
        // The limits are the ones the catalogue reader's tests pin down: 49 bytes of key and 3999
        // of text are still read.
        if (key.size() > 49)
            problems.push_back(at + ": key " + key + " longer than 49 bytes (reading stops here)");
        if (value.empty() || value.size() > 3999)
            problems.push_back(at + ": key " + key + " has an empty or over-long text");
        // emplace keeps the first text of a repeated key, and the call sites are checked against
        // that one.
        if (!texts.emplace(key, value).second)
            problems.push_back(at + ": duplicate key " + key + " (disables the whole catalogue)");
        std::vector<log_arg::kind_t> kinds;
        // Only the verdict matters here; the kinds are worked out again for each call site. A text
        // without '%' is not parsed at all.
        if (value.find('%') != std::string::npos && !log_format_kinds(value.c_str(), &kinds))
            problems.push_back(at + ": key " + key + " holds %n or an unsupported conversion");
    }

    /* Every call site with a literal key. */
    std::vector<call_site> calls;
    // The tests folder is not in the list, so the faulty sample calls in this file are not picked
    // up.
    for (const fs::path &f : sources(root, {"utilities", "common", "nc", "framework", "include"}))
        find_calls(f, root, &calls);
    *ncalls = calls.size();

    for (const call_site &c : calls) {
        auto t = texts.find(c.key);
        if (t == texts.end()) {
            problems.push_back(c.where + ": key " + c.key + " is not in the catalogue");
            continue;
        }
        std::vector<log_arg::kind_t> kinds;
        // A text without '%' leaves kinds empty, which means that the call must pass no arguments.
        if (t->second.find('%') != std::string::npos &&
            !log_format_kinds(t->second.c_str(), &kinds))
            continue; /* reported with the catalogue line */
        // The comparison below pairs conversions and arguments by index, so the counts must agree
        // first. One wrong count gives one problem, without a trail of wrong kinds behind it.
        if (kinds.size() != c.args.size()) {
            problems.push_back(c.where + ": key " + c.key + " takes " + std::to_string(kinds.size()) +
                               " argument(s), the call passes " + std::to_string(c.args.size()));
            continue;
        }
        for (size_t i = 0; i < kinds.size(); ++i) {
            log_arg::kind_t k = evident_kind(c.args[i]);
            if (k != log_arg::NONE && k != kinds[i])
                problems.push_back(c.where + ": key " + c.key + " argument " + std::to_string(i + 1) +
                                   " (" + c.args[i] + ") is " + kind_name(k) + ", the text wants " +
                                   kind_name(kinds[i]));
        }
    }

    return problems;
}

/* The problems found are the expected ones, each once (matched by a part of its text). */
template <size_t N> void expect_exactly(const std::vector<std::string> &problems, const char *const (&expected)[N])
{
    // The problems are joined into one text and each expected part is searched in all of it. The
    // equal count rules out extra problems, but the expected parts must be distinct enough that no
    // two fit the same problem.
    std::string all;
    for (const std::string &p : problems)
        all += p + "\n";
    EXPECT_EQ(N, problems.size()) << all;
    for (const char *e : expected)
        EXPECT_NE(std::string::npos, all.find(e)) << e << "\nin:\n" << all;
}

TEST(CatalogueLint, EveryLoggedKeyHasAFittingCatalogueLine)
{
    size_t ncalls = 0;
    std::vector<std::string> problems = lint(OX_SOURCE_DIR, &ncalls);
    // sources() skips missing folders silently, so a wrong root or renamed folders could leave
    // nothing to check. This keeps the test from passing on an empty scan.
    EXPECT_GT(ncalls, 0u) << "no call sites found: the scanner is broken";
    std::string report;
    for (const std::string &p : problems)
        report += "  " + p + "\n";
    EXPECT_TRUE(problems.empty()) << problems.size() << " catalogue problem(s):\n" << report;
}


/*
 * The house rules over the product sources: the tag of a LOG_MSG call names a
 * `const char *const` constant (never a literal or a macro), and no text is
 * copied with a raw strdup/strndup outside the string helpers (framework/
 * keeps its own: the notification library links no utilities).
 */
std::vector<std::string> house_lint(const std::string &root)
{
    std::vector<std::string> problems;
    std::vector<fs::path> files = sources(root, {"utilities", "common", "nc", "include"});
    // Collected over all files before any call is checked, because a tag may be declared in a
    // header and used in another file. Files under include/ contribute constants here although
    // their calls are skipped below.
    std::set<std::string> tag_constants;
    // The pattern runs up to an opening quote, so only a constant initialised with a string
    // literal counts; a declaration without a value does not.
    static const std::regex constant(R"re(\bconst\s+char\s*\*\s*const\s+([A-Za-z_]\w*)\s*=\s*")re");
    for (const fs::path &f : files) {
        std::string text = strip_comments(read_file(f.string()));
        for (std::sregex_iterator it(text.begin(), text.end(), constant), end; it != end; ++it)
            tag_constants.insert((*it)[1].str());
    }
    static const std::regex call(R"re(\bLOG_MSG\s*\()re");
    // The character before the name must not be a word character, which keeps zef_strdup from
    // matching through its underscore. That character becomes part of the match, so the name
    // itself is group 2.
    static const std::regex copy(R"re((^|[^\w])(strn?dup)\s*\()re");
    static const std::regex identifier(R"re(^[A-Za-z_]\w*$)re");
    for (const fs::path &f : files) {
        std::string rel = fs::relative(f, root).string();
        if (rel.rfind("include/", 0) == 0)
            continue; /* the logger's and the boundary's helpers pass a caller's tag on */
        std::string text = strip_comments(read_file(f.string()));
        auto line_of = [&](size_t pos) {
            return std::to_string(1 + std::count(text.begin(), text.begin() + pos, '\n'));
        };
        for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
            std::vector<std::string> args;
            size_t open = it->position(0) + it->length(0) - 1;
            std::string key;
            if (!split_args(text, open, &args) || args.size() < 3 || !string_literal(args[2], &key))
                continue; /* the macro's own definition */
            const std::string &tag = args[1];
            // A macro tag looks like an identifier too; it is caught because it is not among the
            // collected constants.
            if (!std::regex_match(tag, identifier) || !tag_constants.count(tag))
                problems.push_back(rel + ":" + line_of(it->position(0)) + ": log tag " + tag +
                                   " is not a named constant");
        }
        // The string helpers may call strdup themselves. The skip comes after the tag check, so
        // their log tags are still held to the rule.
        if (rel == "utilities/zef_string.cpp")
            continue;
        for (std::sregex_iterator it(text.begin(), text.end(), copy), end; it != end; ++it)
            problems.push_back(rel + ":" + line_of(it->position(2)) + ": raw " + (*it)[2].str() +
                               " (use zef_strdup)");
    }
    return problems;
}

TEST(HouseLint, LogTagsAreNamedAndTextsAreCopiedByZefStrdup)
{
    std::vector<std::string> problems = house_lint(OX_SOURCE_DIR);
    std::string report;
    for (const std::string &p : problems)
        report += "  " + p + "\n";
    EXPECT_TRUE(problems.empty()) << problems.size() << " house problem(s):\n" << report;
}

/* The house lint on a small tree with each fault once and each allowed form. */
TEST(HouseLint, FindsEachKindOfFault)
{
    // The process id keeps test processes running at the same time out of each other's trees.
    fs::path root = fs::temp_directory_path() / ("ox_house_" + std::to_string(getpid()));
    fs::create_directories(root / "common/m");
    fs::create_directories(root / "utilities");
    std::ofstream(root / "common/m/m.cpp")
        << "const char *const MOD = \"M\";\n"
           "#define TAG_MACRO \"M\"\n"
           "void f() {\n"
           "  LOG_MSG(LOG_INFO, MOD, \"K\");\n"
           "  LOG_MSG(LOG_INFO, \"M\", \"K\");\n"
           "  LOG_MSG(LOG_INFO, TAG_MACRO, \"K\");\n"
           "  char *a = strdup(s);\n"
           "  char *b = zef_strdup(s);\n"
           "  char *c = strndup(s, 3); // strdup(x) in a comment\n"
           "}\n";
    // The one place where a raw strdup is allowed; it must add no problem to the list.
    std::ofstream(root / "utilities/zef_string.cpp") << "char *zef_strdup(const char *s) { return strdup(s); }\n";
    std::vector<std::string> problems = house_lint(root.string());
    fs::remove_all(root);
    const char *expected[] = {
        "common/m/m.cpp:5: log tag \"M\" is not a named constant",
        "common/m/m.cpp:6: log tag TAG_MACRO is not a named constant",
        "common/m/m.cpp:7: raw strdup",
        "common/m/m.cpp:9: raw strndup",
    };
    expect_exactly(problems, expected);
}

/* The lint itself, on a small tree with one fault of each kind. */
TEST(CatalogueLint, FindsEachKindOfFault)
{
    fs::path root = fs::temp_directory_path() / ("ox_lint_" + std::to_string(getpid()));
    fs::create_directories(root / "nls/en");
    fs::create_directories(root / "common/sub");
    std::ofstream(root / "nls/en/zefdb_msg.msg") << "OK_KEY Loaded %s rows %d\n"
                                                  "PLAIN_KEY No conversions\n"
                                                  "DUP_KEY one\n"
                                                  "DUP_KEY two\n"
                                                  "WRITES_KEY count%n\n";
    std::ofstream(root / "common/sub/mod.cpp")
        << "// LOG_MSG(LOG_INFO, \"M\", \"COMMENTED_KEY\", 1);\n"
           "void f() {\n"
           "  LOG_MSG(LOG_INFO, MOD, \"OK_KEY\", name.c_str(), count);\n"
           "  LOG_MSG(LOG_ERROR, \"M\",\n      \"OK_KEY\", 3, \"x\");\n"
           "  LOG_MSG(LOG_INFO, \"M\", \"OK_KEY\", f(a, b));\n"
           "  LOG_MSG(LOG_INFO, \"M\", \"PLAIN_KEY\", 7);\n"
           "  log_message_long(1, \"M\", log_message_var(\"MISSING_KEY\"), __FILE__, __func__, 1);\n"
           "  LOG_MSG(LOG_INFO, \"M\", key_variable, 1);\n"
           "}\n";
    size_t ncalls = 0;
    std::vector<std::string> problems = lint(root.string(), &ncalls);
    fs::remove_all(root);

    EXPECT_EQ(5u, ncalls);
    const char *expected[] = {
        "zefdb_msg.msg:4: duplicate key DUP_KEY",
        "zefdb_msg.msg:5: key WRITES_KEY holds %n",
        "common/sub/mod.cpp:4: key OK_KEY argument 1 (3) is integer, the text wants string",
        "common/sub/mod.cpp:4: key OK_KEY argument 2 (\"x\") is string, the text wants integer",
        "common/sub/mod.cpp:6: key OK_KEY takes 2 argument(s), the call passes 1",
        "common/sub/mod.cpp:7: key PLAIN_KEY takes 0 argument(s), the call passes 1",
        "common/sub/mod.cpp:8: key MISSING_KEY is not in the catalogue",
    };
    expect_exactly(problems, expected);
}

/* The scanner's own reading of argument texts, on the forms call sites use. */
TEST(CatalogueLint, EvidentKindsOfArguments)
{
    // The NONE rows matter as much as the others: they hold forms that begin like a known one or
    // contain a literal, yet whose kind does not follow from the text. Guessing there would report
    // correct call sites.
    struct { const char *arg; log_arg::kind_t kind; } cases[] = {
        {"\"text\"", log_arg::STR},
        {"\"a\" \"b\"", log_arg::STR},
        {"name.c_str()", log_arg::STR},
        {"p->path.c_str()", log_arg::STR},
        {"log_quote(buf)", log_arg::STR},
        {"strerror(errno)", log_arg::STR},
        {"std::to_string(n)", log_arg::STR},
        {"42", log_arg::INT},
        {"-1L", log_arg::INT},
        {"0x1Fu", log_arg::INT},
        {"'c'", log_arg::INT},
        {"1.5", log_arg::DOUBLE},
        {"2e3", log_arg::DOUBLE},
        {"static_cast<int>(x.size())", log_arg::INT},
        {"static_cast<unsigned long>(n)", log_arg::INT},
        {"static_cast<double>(n)", log_arg::DOUBLE},
        {"(long)pid", log_arg::INT},
        {"sizeof(x)", log_arg::INT},
        {"count", log_arg::NONE},
        {"log_quote(a) + b", log_arg::NONE},
        {"static_cast<int>(a) + 1.5", log_arg::NONE},
        {"f(\"x\")", log_arg::NONE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.kind, evident_kind(c.arg)) << c.arg;
}

} // namespace
