/*
 * Built-in functions of the expression language: arithmetic (EXP, LN, ABS,
 * POW, SIGN, ROUND, TRUNCATE), texts (LEN, STRSTR, LEFTSTR, RIGHTSTR,
 * SUBSTR, UPPER, LOWER), times (UTIME, DATE, NOW) and LOOKUP of a value of
 * the network configuration.
 */
#include "expr_engine.h"
#include "zef_string.h"
#include "zef_time.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

struct call_args {
    expr_workspace *ws;
    void *ctx;
    expr_var_lookup_fn fn;
    oprnd_stack_item *args;  /* the arguments the function reads, in source order */
    oprnd_stack_item *result;
};

int num(call_args &c, int i, double *v)
{
    return expr_get_operand_num_value(c.ws, c.ctx, c.fn, &c.args[i], v);
}

int integer(call_args &c, int i, int32_t *v)
{
    return expr_get_operand_int_value(c.ws, c.ctx, c.fn, &c.args[i], v);
}

int text(call_args &c, int i, text_view *v)
{
    return expr_get_operand_str_value(c.ws, c.ctx, c.fn, &c.args[i], v);
}

void set_text(call_args &c, const char *data, size_t length)
{
    /* data lies in another operand, never in the result's own storage, so
     * that storage is filled in place and kept from run to run. */
    expr_set_own_text(c.result)->assign(data, length);
}

/* ROUND and TRUNCATE: x scaled by 10^digits, made integral, scaled back. */
int round_or_truncate(call_args &c, bool truncate)
{
    int32_t digits;
    double x;
    int rc = integer(c, 1, &digits);
    if (rc == 0)
        rc = num(c, 0, &x);
    if (rc != 0)
        return rc;
    if (digits < 0) {
        LOG_MSG(LOG_ERROR, MOD, "EXPR_ERR_EVAL_ROUNDARG_MSG");
        return EXPR_ERR_ROUND_ARG;
    }
    if (truncate && x == 0) {
        expr_set_num(c.result, 0);
        return 0;
    }
    /* Where x * scale is not finite (a large x), x has no digits below the
     * scale to give and stays as it is; so, beyond 32-bit scales, where the
     * product is not exact. */
    double scale, scaled;
    bool unchanged;
    if (digits <= 9) {
        int32_t exact_scale = 1;
        for (int32_t i = 0; i < digits; i++)
            exact_scale *= 10;
        scale = exact_scale;
        scaled = x * scale;
        unchanged = !std::isfinite(scaled);
    } else {
        scale = std::pow(10.0, digits);
        scaled = x * scale;
        unchanged = !std::isfinite(scaled) || std::fma(x, scale, -scaled) != 0;
    }
    if (unchanged) {
        expr_set_num(c.result, x);
        return 0;
    }
    double integral = truncate ? std::copysign(std::floor(std::fabs(scaled)), x)
                               : std::nearbyint(scaled);
    expr_set_num(c.result, integral / scale);
    return 0;
}

int utime(call_args &c)
{
    text_view format, value;
    int rc = text(c, 1, &format);
    if (rc == 0)
        rc = text(c, 0, &value);
    if (rc != 0)
        return rc;
    struct tm parsed;
    memset(&parsed, 0, sizeof parsed);
    bool ok = zef_strptime_sunos(value.data, format.data, &parsed) != nullptr;
    time_t seconds = -1;
    if (ok) {
        if (parsed.tm_year != 0) {
            seconds = mktime(&parsed);
        } else {
            /* No year: a time of today, counted from today's midnight. The
             * midnight is converted like the parsed time, so daylight saving
             * does not shift the count. */
            time_t now = time(nullptr);
            struct tm today;
            localtime_r(&now, &today);
            parsed.tm_year = today.tm_year;
            parsed.tm_mon = today.tm_mon;
            parsed.tm_mday = today.tm_mday;
            parsed.tm_isdst = -1;
            struct tm midnight;
            memset(&midnight, 0, sizeof midnight);
            midnight.tm_year = today.tm_year;
            midnight.tm_mon = today.tm_mon;
            midnight.tm_mday = today.tm_mday;
            midnight.tm_isdst = -1;
            time_t at = mktime(&parsed), base = mktime(&midnight);
            seconds = at < 0 || base < 0 ? -1 : at - base;
        }
    }
    if (!ok || seconds < 0) {
        LOG_MSG(LOG_ERROR, MOD, "EXPR_ERR_EVAL_STR2DATE_MSG", log_quote(value.data),
                log_quote(format.data));
        return EXPR_ERR_STR2DATE;
    }
    expr_set_int(c.result, expr_to_int32(static_cast<double>(seconds)));
    return 0;
}

int date(call_args &c)
{
    text_view format;
    int32_t when;
    int rc = text(c, 1, &format);
    if (rc == 0)
        rc = integer(c, 0, &when);
    if (rc != 0)
        return rc;
    time_t t = when;
    struct tm broken;
    char buffer[256];
    size_t n = 0;
    if (gmtime_r(&t, &broken))
        n = strftime(buffer, sizeof buffer, format.data, &broken);  /* 0: empty or too long */
    set_text(c, buffer, n);
    return 0;
}

int lookup(call_args &c)
{
    text_view key, column, table;
    int32_t when;
    int rc = text(c, 3, &key);
    if (rc == 0)
        rc = integer(c, 2, &when);
    if (rc == 0)
        rc = text(c, 1, &column);
    if (rc == 0)
        rc = text(c, 0, &table);
    if (rc != 0)
        return rc;
    char *value = c.ws->nc_lookup
                      ? c.ws->nc_lookup(table.data, column.data, when, key.data, c.ws->nc_ctx)
                      : nullptr;
    if (!value) {
        LOG_MSG(LOG_ERROR, MOD, "EXPR_ERR_EVAL_NC_LOOKUP_MSG", log_quote(table.data),
                log_quote(column.data), when, log_quote(key.data));
        return EXPR_ERR_LOOKUP;
    }
    if (strcasecmp(value, "NULL") == 0)
        set_text(c, "", 0);
    else
        set_text(c, value, strlen(value));
    free(value);
    return 0;
}

int left_or_right(call_args &c, bool right)
{
    int32_t n;
    text_view s;
    int rc = integer(c, 1, &n);
    if (rc == 0)
        rc = text(c, 0, &s);
    if (rc != 0)
        return rc;
    if (n < 0 || static_cast<size_t>(n) >= s.length)
        set_text(c, s.data, s.length);
    else
        set_text(c, right ? s.data + s.length - static_cast<size_t>(n) : s.data,
                 static_cast<size_t>(n));
    return 0;
}

int substr(call_args &c)
{
    int32_t start, length;
    text_view s;
    int rc = integer(c, 2, &start);
    if (rc == 0)
        rc = integer(c, 1, &length);
    if (rc == 0)
        rc = text(c, 0, &s);
    if (rc != 0)
        return rc;
    if (start < 0 || static_cast<size_t>(start) > s.length) {
        set_text(c, "", 0);
        return 0;
    }
    size_t rest = s.length - static_cast<size_t>(start);
    size_t take = length < 0 || static_cast<size_t>(length) > rest ? rest
                                                                    : static_cast<size_t>(length);
    set_text(c, s.data + start, take);
    return 0;
}

int one_number(call_args &c, int32_t code)
{
    double x;
    int rc = num(c, 0, &x);
    if (rc != 0)
        return rc;
    switch (code) {
    case FN_EXP:
        expr_set_num(c.result, std::exp(x));
        return 0;
    case FN_LN:
        if (!(x > 0)) {
            LOG_MSG(LOG_ERROR, MOD, "EXPR_ERR_EVAL_LOGARG_MSG");
            return EXPR_ERR_LOG_ARG;
        }
        expr_set_num(c.result, std::log(x));
        return 0;
    case FN_ABS:
        expr_set_num(c.result, std::fabs(x));
        return 0;
    default: /* SIGN */
        expr_set_int(c.result, (x > 0) - (x < 0));
        return 0;
    }
}

int power(call_args &c)
{
    double base, exponent;
    int rc = num(c, 1, &exponent);
    if (rc == 0)
        rc = num(c, 0, &base);
    if (rc != 0)
        return rc;
    if (base < 0 && exponent != std::trunc(exponent)) {
        LOG_MSG(LOG_ERROR, MOD, "EXPR_ERR_EVAL_POWARG_MSG");
        return EXPR_ERR_POW_ARG;
    }
    expr_set_num(c.result, std::pow(base, exponent));
    return 0;
}

int one_text(call_args &c, int32_t code)
{
    text_view s;
    int rc = text(c, 0, &s);
    if (rc != 0)
        return rc;
    if (code == FN_LEN) {
        expr_set_int(c.result, expr_to_int32(static_cast<double>(s.length)));
        return 0;
    }
    set_text(c, s.data, s.length);
    std::string &out = c.result->own;
    if (!out.empty()) {
        if (code == FN_UPPER)
            strupper(&out[0], out.c_str());
        else
            strlower(&out[0], out.c_str());
    }
    return 0;
}

int strstr_position(call_args &c)
{
    text_view pattern, s;
    int rc = text(c, 1, &pattern);
    if (rc == 0)
        rc = text(c, 0, &s);
    if (rc != 0)
        return rc;
    const char *found = strstr(s.data, pattern.data);
    /* 1-based; 0 when the pattern does not occur. */
    expr_set_int(c.result, found ? expr_to_int32(static_cast<double>(found - s.data) + 1) : 0);
    return 0;
}

int now(call_args &c)
{
    char buffer[32];
    int n = snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(time(nullptr)));
    set_text(c, buffer, n > 0 ? static_cast<size_t>(n) : 0);
    return 0;
}

}  // namespace

/* How many arguments a function reads (from the last one), -1 for no function. */
int expr_function_arguments(int32_t code)
{
    static const int counts[] = {
        1, 1, 1, 2, 1, 2, 2,  /* EXP LN ABS POW SIGN ROUND TRUNCATE */
        1, 2, 2, 2, 3, 1, 1,  /* LEN STRSTR LEFTSTR RIGHTSTR SUBSTR UPPER LOWER */
        2, 2, 0, 4,           /* UTIME DATE NOW LOOKUP */
    };
    if (code < FN_FIRST || code > FN_LAST)
        return -1;
    return counts[code - FN_FIRST];
}

int expr_run_function(expr_workspace *ws, void *ctx, expr_var_lookup_fn fn, int32_t code,
                      oprnd_stack_item *args, int32_t argc, oprnd_stack_item *result)
{
    (void)argc;
    call_args c{ws, ctx, fn, args, result};
    switch (code) {
    case FN_EXP: case FN_LN: case FN_ABS: case FN_SIGN:
        return one_number(c, code);
    case FN_POW:
        return power(c);
    case FN_ROUND:
        return round_or_truncate(c, false);
    case FN_TRUNCATE:
        return round_or_truncate(c, true);
    case FN_LEN: case FN_UPPER: case FN_LOWER:
        return one_text(c, code);
    case FN_STRSTR:
        return strstr_position(c);
    case FN_UTIME:
        return utime(c);
    case FN_LEFTSTR:
        return left_or_right(c, false);
    case FN_RIGHTSTR:
        return left_or_right(c, true);
    case FN_SUBSTR:
        return substr(c);
    case FN_DATE:
        return date(c);
    case FN_NOW:
        return now(c);
    case FN_LOOKUP:
        return lookup(c);
    default:
        return EXPR_ERR_SYNTAX;
    }
}
