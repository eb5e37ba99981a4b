/*
 * Checked printf-style formatting of catalogue texts. A conversion is taken
 * apart into flags, width, precision, length and conversion character; the
 * whole text is checked against the arguments first, and only a text whose
 * every conversion fits is formatted, one conversion at a time through
 * snprintf with a value of exactly the type that conversion expects.
 */
#include "log_format.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

/* Widths and precisions beyond this are cut: no message is longer anyway. */
const int MAX_FIELD = 4096;

// One conversion as parse_spec found it. A '*' sets only its star flag and leaves the number at
// -1, because the value comes from the arguments later.
struct conv_spec {
    std::string flags;
    int width = -1;        /* -1 none */
    bool width_star = false;
    int precision = -1;    /* -1 none */
    bool precision_star = false;
    std::string length;    /* "", hh, h, l, ll, q, j, z, t, L */
    char conv = 0;
};

enum conv_class { CLS_PERCENT, CLS_SIGNED, CLS_UNSIGNED, CLS_CHAR, CLS_STRING, CLS_FLOAT, CLS_BAD };

int read_number(const char *&p)
{
    long v = 0;
    while (*p >= '0' && *p <= '9') {
        if (v < MAX_FIELD)
            v = v * 10 + (*p - '0');
        ++p;
    }
    return v > MAX_FIELD ? MAX_FIELD : static_cast<int>(v);
}

/* p points just after '%'. Returns the end of the conversion, or nullptr for a cut text. */
const char *parse_spec(const char *p, conv_spec *s)
{
    // The *p test must come first: strchr also matches the terminating zero, and the loop would
    // run off the end of the text.
    while (*p && strchr("-+ #0", *p))
        s->flags += *p++;
    if (*p == '*') {
        s->width_star = true;
        ++p;
    } else if (*p >= '0' && *p <= '9') {
        s->width = read_number(p);
    }
    if (*p == '.') {
        ++p;
        if (*p == '*') {
            s->precision_star = true;
            ++p;
        } else {
            // A dot without digits gives precision 0, not "none", as in printf.
            s->precision = read_number(p);
        }
    }
    // The two-letter lengths are tried first; otherwise "%hhx" would be read as length h with
    // conversion 'h' and rejected.
    if ((p[0] == 'h' && p[1] == 'h') || (p[0] == 'l' && p[1] == 'l')) {
        s->length.assign(p, 2);
        p += 2;
    } else if (*p && strchr("hlqjztL", *p)) {
        s->length.assign(p, 1);
        ++p;
    }
    // The text ended inside the conversion, as in "50%" or "%-5l".
    if (!*p)
        return nullptr;
    s->conv = *p++;
    return p;
}

conv_class classify(const conv_spec &s)
{
    const bool int_length = s.length != "L";
    switch (s.conv) {
    case '%':
        // Only a bare "%%" counts as a literal percent sign; "%5%" is rejected.
        return s.flags.empty() && s.width < 0 && !s.width_star && s.precision < 0 &&
                       !s.precision_star && s.length.empty()
                   ? CLS_PERCENT
                   : CLS_BAD;
    case 'd':
    case 'i':
        return int_length ? CLS_SIGNED : CLS_BAD;
    case 'u':
    case 'o':
    case 'x':
    case 'X':
        return int_length ? CLS_UNSIGNED : CLS_BAD;
    case 'c':
        return s.length.empty() ? CLS_CHAR : CLS_BAD;
    case 's':
        return s.length.empty() ? CLS_STRING : CLS_BAD;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
        return s.length.empty() || s.length == "l" || s.length == "L" ? CLS_FLOAT : CLS_BAD;
    default:
        return CLS_BAD; /* %n among them: never written through */
    }
}

bool is_integer(const log_arg &a) { return a.kind == log_arg::INT || a.kind == log_arg::UINT; }

long long as_signed(const log_arg &a) { return a.kind == log_arg::INT ? a.i : static_cast<long long>(a.u); }

/* The unsigned value a C printf would print for this argument and length. */
unsigned long long as_unsigned(const log_arg &a, const std::string &length)
{
    // An INT is narrowed by the length in the text: -1 gives ff for "%hhx", ffffffff for "%x" and
    // sixteen f's for "%lx". A UINT keeps its full value.
    if (a.kind == log_arg::UINT)
        return a.u;
    if (length == "hh")
        return static_cast<unsigned char>(a.i);
    if (length == "h")
        return static_cast<unsigned short>(a.i);
    if (length.empty())
        return static_cast<unsigned int>(a.i);
    return static_cast<unsigned long long>(a.i);
}

int star_value(const log_arg &a)
{
    long long v = as_signed(a);
    if (v > MAX_FIELD)
        return MAX_FIELD;
    if (v < -MAX_FIELD)
        return -MAX_FIELD;
    return static_cast<int>(v);
}

// fmt must hold exactly one conversion, and T must be the type it expects, since snprintf cannot
// check either.
template <typename T>
void append_formatted(std::string *out, const std::string &fmt, T value)
{
    char small[128];
    int n = snprintf(small, sizeof small, fmt.c_str(), value);
    if (n < 0)
        return;
    // n leaves out the terminating zero, so 127 characters still fit in small; from 128 on, the
    // text is formatted again into a buffer of n + 1 bytes.
    if (static_cast<size_t>(n) < sizeof small) {
        out->append(small, n);
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    snprintf(&big[0], big.size(), fmt.c_str(), value);
    out->append(big.data(), n);
}

std::string arg_text(const log_arg &a)
{
    char buf[64];
    switch (a.kind) {
    case log_arg::INT:
        snprintf(buf, sizeof buf, "%lld", a.i);
        return buf;
    case log_arg::UINT:
        snprintf(buf, sizeof buf, "%llu", a.u);
        return buf;
    case log_arg::DOUBLE:
        snprintf(buf, sizeof buf, "%g", a.d);
        return buf;
    case log_arg::STR:
        return a.s ? a.s : "(null)";
    default:
        return "";
    }
}

/* Whether every conversion of fmt fits args, consuming exactly all of them. */
bool fits(const char *fmt, const log_arg *args, size_t nargs)
{
    std::vector<log_arg::kind_t> kinds;
    // Surplus arguments fail the check just as missing ones do.
    if (!log_format_kinds(fmt, &kinds) || kinds.size() != nargs)
        return false;
    for (size_t i = 0; i < nargs; ++i) {
        // log_format_kinds reports every integer conversion as INT, so a UINT argument is accepted
        // there; the other kinds must match exactly.
        if (kinds[i] == log_arg::INT ? !is_integer(args[i]) : args[i].kind != kinds[i])
            return false;
    }
    return true;
}

// Takes arguments from *ai onwards without a bounds check, so fits must have accepted the whole
// text first. The order is width, precision, value, the same as in log_format_kinds. "%-*.*f" with
// 8, 2 and 3.14159 becomes "%-8.2f" and prints 3.14 followed by four spaces.
void format_one(std::string *out, const conv_spec &s, const log_arg *args, size_t *ai)
{
    conv_class cls = classify(s);
    if (cls == CLS_PERCENT) {
        out->push_back('%');
        return;
    }
    // The length from the text is not copied: integers are passed on as 64-bit values with "ll",
    // and "%Lf" becomes "%f" to match the value passed.
    std::string f = "%" + s.flags;
    if (s.width_star)
        f += std::to_string(star_value(args[(*ai)++]));
    else if (s.width >= 0)
        f += std::to_string(s.width);
    if (s.precision_star) {
        int precision = star_value(args[(*ai)++]);
        if (precision >= 0)   /* a negative one counts as none, as printf has it */
            f += "." + std::to_string(precision);
    } else if (s.precision >= 0) {
        f += "." + std::to_string(s.precision);
    }
    const log_arg &a = args[(*ai)++];
    switch (cls) {
    case CLS_SIGNED:
        // Beyond LLONG_MAX the value would turn negative as a long long, so it is printed as
        // unsigned.
        if (a.kind == log_arg::UINT && a.u > static_cast<unsigned long long>(LLONG_MAX))
            append_formatted(out, f + "llu", a.u);
        else
            append_formatted(out, f + "lld", as_signed(a));
        break;
    case CLS_UNSIGNED:
        append_formatted(out, f + "ll" + s.conv, as_unsigned(a, s.length));
        break;
    case CLS_CHAR:
        append_formatted(out, f + "c", static_cast<int>(static_cast<unsigned char>(as_signed(a))));
        break;
    case CLS_STRING:
        append_formatted(out, f + "s", a.s ? a.s : "(null)");
        break;
    case CLS_FLOAT:
        append_formatted(out, f + s.conv, a.d);
        break;
    default:
        break;
    }
}

} // namespace

// On false, kinds may hold the conversions that came before the bad one.
bool log_format_kinds(const char *fmt, std::vector<log_arg::kind_t> *kinds)
{
    kinds->clear();
    if (!fmt)
        return false;
    for (const char *p = fmt; *p;) {
        if (*p++ != '%')
            continue;
        conv_spec s;
        p = parse_spec(p, &s);
        if (!p)
            return false;
        conv_class cls = classify(s);
        if (cls == CLS_BAD)
            return false;
        if (cls == CLS_PERCENT)
            continue;
        if (s.width_star)
            kinds->push_back(log_arg::INT);
        if (s.precision_star)
            kinds->push_back(log_arg::INT);
        // A "%c" takes an INT too.
        kinds->push_back(cls == CLS_STRING  ? log_arg::STR
                         : cls == CLS_FLOAT ? log_arg::DOUBLE
                                            : log_arg::INT);
    }
    return true;
}

std::string log_format_checked(const char *fmt, const log_arg *args, size_t nargs,
                               size_t max_len)
{
    std::string out;
    if (!fmt)
        fmt = "";
    // A misfit shows the raw text and its arguments: "%d files" with the string "x" gives "%d
    // files [x]".
    if (!fits(fmt, args, nargs)) {
        out = fmt;
        if (nargs > 0) {
            out += " [";
            for (size_t i = 0; i < nargs; ++i) {
                if (i > 0)
                    out += ", ";
                out += arg_text(args[i]);
                if (out.size() > max_len)
                    break;
            }
            out += "]";
        }
    } else {
        size_t ai = 0;
        // The length is tested between conversions, so one may overshoot max_len; the cut at the
        // end settles that.
        for (const char *p = fmt; *p && out.size() <= max_len;) {
            const char *pct = strchr(p, '%');
            if (!pct) {
                out.append(p);
                break;
            }
            out.append(p, pct - p);
            conv_spec s;
            // Cannot yield nullptr here, as fits has already parsed the same text to its end.
            p = parse_spec(pct + 1, &s);
            format_one(&out, s, args, &ai);
        }
    }
    // The cut counts bytes, so it can split a multi-byte character or drop the closing bracket.
    if (out.size() > max_len)
        out.resize(max_len);
    return out;
}
