/*
 * Numbers of the expression language: reading a decimal text as a number
 * (C locale syntax only, no hexadecimal, "inf" or "nan"), the saturating
 * conversion to a 32-bit integer, and the text forms of integers ("%i") and
 * numbers ("%.0f" without a fractional part, else "%f"). The common cases
 * take exact fast paths that give the same results as strtod and printf.
 */
#include "expr_engine.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale.h>

namespace {

bool is_space(char c)
{
    return c == ' ' || static_cast<unsigned char>(c - '\t') <= '\r' - '\t';  /* \t \n \v \f \r */
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

const double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

const char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

/* Digits of v, least significant last, ending at end; returns the start. */
char *write_digits(char *end, uint64_t v)
{
    while (v >= 100) {
        const char *pair = digit_pairs + 2 * (v % 100);
        v /= 100;
        *--end = pair[1];
        *--end = pair[0];
    }
    if (v >= 10) {
        *--end = digit_pairs[2 * v + 1];
        *--end = digit_pairs[2 * v];
    } else {
        *--end = static_cast<char>('0' + v);
    }
    return end;
}

size_t digit_count(uint64_t v)
{
    size_t n = 1;
    for (uint64_t limit = 10; v >= limit && n < 20; limit *= 10)
        n++;
    return n;
}

void format_with_printf(std::string *out, const char *format, double value)
{
    char small[64];
    int n = snprintf(small, sizeof small, format, value);
    if (n < 0) {
        out->clear();
        return;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        out->assign(small, static_cast<size_t>(n));
        return;
    }
    out->resize(static_cast<size_t>(n));
    snprintf(&(*out)[0], static_cast<size_t>(n) + 1, format, value);
}

}  // namespace

namespace {

/* Digits from p on, appended to *mantissa (wrapping past 19 digits); the end. */
const char *read_digits(const char *p, uint64_t *mantissa)
{
    uint64_t m = *mantissa;
    for (; is_digit(*p); p++)
        m = m * 10 + static_cast<uint64_t>(*p - '0');
    *mantissa = m;
    return p;
}

/* The correctly rounded value of a text whose syntax is checked, in the C
 * locale whatever the process's locale is. Kept out of line, so that the
 * exact path needs no registers saved. */
[[gnu::noinline]] bool read_with_strtod(const char *number, double *value)
{
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    *value = c_locale ? strtod_l(number, nullptr, c_locale) : strtod(number, nullptr);
    return true;
}

}  // namespace

/*
 * Whether the whole NUL-terminated text reads as a decimal number: optional
 * white space and sign, digits with an optional point (at least one digit),
 * an optional exponent. The value is the correctly rounded one: exact
 * arithmetic where the digits and the power of ten allow it, else strtod.
 */
bool expr_read_number(const char *text, double *value)
{
    const char *p = text;
    while (is_space(*p))
        p++;
    const char *number_start = p;
    bool negative = *p == '-';
    if (*p == '+' || *p == '-')
        p++;
    uint64_t mantissa = 0;
    const char *integral_start = p;
    p = read_digits(p, &mantissa);
    size_t digits = static_cast<size_t>(p - integral_start), decimals = 0;
    if (*p == '.') {
        const char *fraction_start = ++p;
        p = read_digits(p, &mantissa);
        decimals = static_cast<size_t>(p - fraction_start);
        digits += decimals;
    }
    if (digits == 0)
        return false;
    int exponent = 0;
    if (*p == 'e' || *p == 'E') {
        const char *q = p + 1;
        bool exponent_negative = false;
        if (*q == '+' || *q == '-')
            exponent_negative = *q++ == '-';
        if (!is_digit(*q))
            return false;
        for (; is_digit(*q); q++)
            if (exponent < 100000)
                exponent = exponent * 10 + (*q - '0');
        if (exponent_negative)
            exponent = -exponent;
        p = q;
    }
    if (*p != '\0')
        return false;
    /* Up to 19 digits the mantissa holds them all; up to 2^53 it is an exact
     * double, and one multiplication or division by an exact power of ten
     * rounds it correctly. */
    if (digits <= 19 && mantissa <= (uint64_t(1) << 53)) {
        int power = exponent - static_cast<int>(decimals);
        if (power >= -22 && power <= 22) {
            double v = static_cast<double>(mantissa);
            v = power < 0 ? v / exact_powers_of_ten[-power] : v * exact_powers_of_ten[power];
            *value = negative ? -v : v;
            return true;
        }
    }
    return read_with_strtod(number_start, value);
}

/* Truncates toward zero; out of range saturates, NaN gives the minimum. */
int32_t expr_to_int32(double value)
{
    if (std::isnan(value))
        return INT32_MIN;
    if (value >= 2147483648.0)
        return INT32_MAX;
    if (value <= -2147483649.0)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

size_t expr_format_int(char *buffer, int32_t value)
{
    char digits[16];
    char *end = digits + sizeof digits;
    uint64_t magnitude = value < 0 ? uint64_t(0) - static_cast<uint64_t>(int64_t(value))
                                   : static_cast<uint64_t>(value);
    char *start = write_digits(end, magnitude);
    if (value < 0)
        *--start = '-';
    size_t length = static_cast<size_t>(end - start);
    memcpy(buffer, start, length);
    buffer[length] = '\0';
    return length;
}

void expr_set_str_int(std::string *out, int32_t value)
{
    char buffer[EXPR_NUMBER_BUFFER + 1];
    out->assign(buffer, expr_format_int(buffer, value));
}

size_t expr_format_number(char *buffer, double value)
{
    double magnitude = std::fabs(value);
    if (!(magnitude < 18446744073709551616.0))  /* NaN and infinities too */
        return 0;
    uint64_t integral = static_cast<uint64_t>(magnitude);  /* floor */
    double integral_part = static_cast<double>(integral);  /* exact */
    bool fractional = magnitude != integral_part;
    uint32_t fraction = 0;  /* the six decimals */
    if (fractional) {
        /* Six decimals of the exact fraction f, rounded to nearest, ties to
         * even, as "%f" does in the default rounding mode. f * 10^6 is
         * p + e exactly (e from the fused multiply-add); p's own rounding
         * r is corrected where p lies exactly halfway. */
        double f = magnitude - integral_part;  /* exact */
        double p = f * 1e6;
        double r = std::rint(p);
        double d = p - r;                       /* exact */
        if (d == 0.5 || d == -0.5) {
            double e = std::fma(f, 1e6, -p);
            if (d == 0.5 && e > 0)
                r += 1;
            else if (d == -0.5 && e < 0)
                r -= 1;
        }
        fraction = static_cast<uint32_t>(r);
        if (fraction == 1000000) {
            fraction = 0;
            integral++;
        }
    }
    /* Written in place, front to back, so no copy follows the stores. */
    size_t length = 0;
    if (fractional ? value < 0 : std::signbit(value))
        buffer[length++] = '-';
    length += digit_count(integral);
    write_digits(buffer + length, integral);
    if (fractional) {
        buffer[length++] = '.';
        const char *high = digit_pairs + 2 * (fraction / 10000);
        const char *mid = digit_pairs + 2 * (fraction / 100 % 100);
        const char *low = digit_pairs + 2 * (fraction % 100);
        char *out = buffer + length;
        out[0] = high[0], out[1] = high[1], out[2] = mid[0], out[3] = mid[1];
        out[4] = low[0], out[5] = low[1];
        length += 6;
    }
    buffer[length] = '\0';
    return length;
}

void expr_set_str_num(std::string *out, double value)
{
    char buffer[EXPR_NUMBER_BUFFER + 1];
    size_t length = expr_format_number(buffer, value);
    if (length)
        out->assign(buffer, length);
    else
        format_with_printf(out, value == std::trunc(value) ? "%.0f" : "%f", value);
}
