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

namespace {

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

const double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

/* Digits of v, least significant last, ending at end; returns the start. */
char *write_digits(char *end, uint64_t v)
{
    do {
        *--end = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    return end;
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

/*
 * Whether the whole text reads as a decimal number: optional white space and
 * sign, digits with an optional point (at least one digit), an optional
 * exponent. The value is the correctly rounded one.
 */
bool expr_read_number(const char *text, size_t length, double *value)
{
    size_t i = 0;
    while (i < length && is_space(text[i]))
        i++;
    size_t number_start = i;
    bool negative = false;
    if (i < length && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    uint64_t mantissa = 0;
    int significant = 0, digits = 0, scale = 0;
    bool exact = true;
    for (; i < length && is_digit(text[i]); i++, digits++) {
        if (significant < 19) {
            mantissa = mantissa * 10 + static_cast<uint64_t>(text[i] - '0');
            if (mantissa)
                significant++;
        } else {
            exact = false;
        }
    }
    if (i < length && text[i] == '.') {
        for (i++; i < length && is_digit(text[i]); i++, digits++) {
            if (significant < 19) {
                mantissa = mantissa * 10 + static_cast<uint64_t>(text[i] - '0');
                if (mantissa)
                    significant++;
                scale--;
            } else {
                exact = false;
            }
        }
    }
    if (digits == 0)
        return false;
    int exponent = 0;
    if (i < length && (text[i] == 'e' || text[i] == 'E')) {
        size_t j = i + 1;
        bool exponent_negative = false;
        if (j < length && (text[j] == '+' || text[j] == '-'))
            exponent_negative = text[j++] == '-';
        if (j >= length || !is_digit(text[j]))
            return false;
        for (; j < length && is_digit(text[j]); j++)
            if (exponent < 100000)
                exponent = exponent * 10 + (text[j] - '0');
        if (exponent_negative)
            exponent = -exponent;
        i = j;
    }
    if (i != length)
        return false;
    int power = scale + exponent;
    if (exact && mantissa <= (uint64_t(1) << 53) && power >= -22 && power <= 22) {
        double v = static_cast<double>(mantissa);
        v = power < 0 ? v / exact_powers_of_ten[-power] : v * exact_powers_of_ten[power];
        *value = negative ? -v : v;
        return true;
    }
    /* The syntax is checked; strtod rounds the rest (the process is in the C locale). */
    std::string copy(text + number_start, length - number_start);
    *value = strtod(copy.c_str(), nullptr);
    return true;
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

void expr_set_str_int(std::string *out, int32_t value)
{
    char buffer[16];
    char *end = buffer + sizeof buffer;
    uint64_t magnitude = value < 0 ? uint64_t(0) - static_cast<uint64_t>(int64_t(value))
                                   : static_cast<uint64_t>(value);
    char *start = write_digits(end, magnitude);
    if (value < 0)
        *--start = '-';
    out->assign(start, static_cast<size_t>(end - start));
}

void expr_set_str_num(std::string *out, double value)
{
    if (!std::isfinite(value)) {
        format_with_printf(out, "%f", value);
        return;
    }
    char buffer[48];
    char *end = buffer + sizeof buffer;
    double magnitude = std::fabs(value);
    if (magnitude == std::floor(magnitude)) {
        if (magnitude >= 18446744073709551616.0) {
            format_with_printf(out, "%.0f", value);
            return;
        }
        char *start = write_digits(end, static_cast<uint64_t>(magnitude));
        if (std::signbit(value))
            *--start = '-';
        out->assign(start, static_cast<size_t>(end - start));
        return;
    }
    /* A fractional value is m * 2^-shift exactly (shift >= 1, m < 2^53);
     * round m * 10^6 / 2^shift to the nearest integer, ties to even, which is
     * what "%f" does in the default rounding mode. */
    uint64_t bits;
    memcpy(&bits, &magnitude, sizeof bits);
    int biased = static_cast<int>(bits >> 52);
    uint64_t m = bits & ((uint64_t(1) << 52) - 1);
    if (biased)
        m |= uint64_t(1) << 52;
    int shift = 1075 - (biased ? biased : 1);
    unsigned __int128 scaled = 0;
    if (shift < 128) {
        unsigned __int128 product = static_cast<unsigned __int128>(m) * 1000000u;
        scaled = product >> shift;
        unsigned __int128 rest = product - (scaled << shift);
        unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
        if (rest > half || (rest == half && (scaled & 1)))
            scaled++;
    }
    uint64_t integral = static_cast<uint64_t>(scaled / 1000000u);
    uint64_t fraction = static_cast<uint64_t>(scaled % 1000000u);
    char *start = end;
    for (int k = 0; k < 6; k++, fraction /= 10)
        *--start = static_cast<char>('0' + fraction % 10);
    *--start = '.';
    start = write_digits(start, integral);
    if (value < 0)
        *--start = '-';
    out->assign(start, static_cast<size_t>(end - start));
}
