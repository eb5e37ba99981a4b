/*
 * Row reading for the alarm tables, the engine's clock, and the reading of
 * expression results as numbers.
 */
#include "al_row_reader.h"

#include <cctype>
#include <climits>
#include <ctime>
#include <vector>

#include "htmem.h"
#include "ld_comm.h"

// Reads database columns as text or 32-bit integers whichever way the database delivers them,
// turns expression results into numbers and supplies the time. Both readers return 0 for a value,
// 1 for NULL and -1 for a failure; the text reader also gives 1 for empty and 2 for too long. The
// output is written only on 0, so a caller's default survives the other results.
int al_read_text(zefdb_ctx *db, zefdb_row_desc *row, int col, size_t max_len, std::string *out)
{
    int type = zefdb_column_type(db, row, col);
    if (type == ZEFDB_TYPE_INT) {
        int32_t v = 0;
        int r = al_read_int(db, row, col, &v);
        if (r == 0)
            *out = std::to_string(v);
        return r;
    }
    std::vector<char> buf(max_len + 2);
    int len = 0;
    int r = zefdb_value(db, row, col, buf.data(), buf.size(), &len);
    if (r != 0)
        return r == ZEFDB_NULL ? 1 : -1;
    if (len <= 0)
        return 1;
    if (static_cast<size_t>(len) > max_len)
        return 2;
    out->assign(buf.data(), static_cast<size_t>(len));
    return 0;
}

int al_read_int(zefdb_ctx *db, zefdb_row_desc *row, int col, int32_t *out)
{
    int type = zefdb_column_type(db, row, col);
    if (type == ZEFDB_TYPE_INT) {
        char raw[8];
        int len = 0;
        int r = zefdb_value(db, row, col, raw, sizeof raw, &len);
        if (r == ZEFDB_NULL)
            return 1;
        if (r != 0)
            return -1;
        std::memcpy(out, raw, 4);
        return 0;
    }
    /* A number delivered as text: only a whole decimal in 32 bits is one. */
    char buf[40];
    int len = 0;
    int r = zefdb_value(db, row, col, buf, sizeof buf, &len);
    if (r == ZEFDB_NULL)
        return 1;
    if (r != 0 || len <= 0 || len >= static_cast<int>(sizeof buf))
        return -1;
    char *end = nullptr;
    long long v = std::strtoll(buf, &end, 10);
    // Refuses "12a" for its tail and 3000000000 for its size; strtoll clamps longer numbers, which
    // then fail the range test too.
    if (end == buf || *end != '\0' || v < INT32_MIN || v > INT32_MAX)
        return -1;
    *out = static_cast<int32_t>(v);
    return 0;
}

// Lenient where al_read_int is strict: "  -42abc" gives -42, and null or text without digits gives
// 0.
int64_t al_result_number(const char *text)
{
    if (!text)
        return 0;
    const char *p = text;
    while (std::isspace(static_cast<unsigned char>(*p)))
        p++;
    bool negative = false;
    if (*p == '-' || *p == '+')
        negative = *p++ == '-';
    int64_t v = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        // Stops while v * 10 + 9 still fits, so a longer number keeps only its leading digits
        // instead of overflowing.
        if (v > (INT64_MAX - 9) / 10)
            break;
        v = v * 10 + (*p++ - '0');
    }
    return negative ? -v : v;
}

const char *al_shm_name(map_handle *h)
{
    return h && h->ctx && h->ctx->nc ? h->ctx->nc->shm_name : nullptr;
}

static al_clock_fn g_clock = nullptr;

void al_set_clock(al_clock_fn clock) { g_clock = clock; }

// Without a clock set, or after al_set_clock(nullptr), this is the system time in seconds.
int64_t al_now() { return g_clock ? g_clock() : static_cast<int64_t>(std::time(nullptr)); }
