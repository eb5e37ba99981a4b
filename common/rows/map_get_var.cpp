/*
 * map_get_var: the variable resolver of every expression the loader
 * evaluates. It answers the special '@' variables from the run state, any
 * other name from the current record's pairs (upper-cased, as the reader
 * keys them) and then from the columns of the row being built (by alias,
 * case kept). Every text it gives is borrowed.
 */
#include "map_columns.h"

#include "run_state_texts.h"

#include "eh_table.h"
#include "log.h"
#include "oom_guard.h"
#include "zef_string.h"
#include "log_tags.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>

namespace {

/* Room for any 64-bit decimal with its sign and NUL. */
const size_t TIME_TEXT_SIZE = 24;

/* Writes v into *slot, allocated at its first use and kept until the per-file tidy. */
char time_text(char **slot, long long v, const char **value)
{
    if (!*slot) {
        *slot = static_cast<char *>(malloc(TIME_TEXT_SIZE));
        if (!*slot) {
            LOG_MSG(LOG_ERROR, TAG_MAP, "UTIL_MSG_MEM_ALLOC_ERR");
            return 0;
        }
    }
    snprintf(*slot, TIME_TEXT_SIZE, "%lld", v);
    *value = *slot;
    return 1;
}

char special_variable(map_state *st, const char *name, const char **value)
{
    if (strcmp(name, "@TABLENAME") == 0) {
        const char *t = st->nc_row ? st->nc_table_name : st->table_name;
        if (!t) {
            LOG_MSG(LOG_DEBUG, TAG_MAP, "MAP_MSG_EXPR_ERR");
            return 0;
        }
        *value = t;
        return 1;
    }
    if (strcmp(name, "@NC_ID") == 0) {
        if (!st->nc_id) {
            LOG_MSG(LOG_DEBUG, TAG_MAP, "MAP_MSG_EXPR_ERR");
            return 0;
        }
        *value = st->nc_id;
        return 1;
    }
    if (strcmp(name, "@BLOCKNAME") == 0) {
        const char *b = record_block_name(st);
        if (!*b)
            return 0;
        *value = b;
        return 1;
    }
    if (strcmp(name, "@VALIDITY_TS") == 0) {
        time_t now = time(nullptr);
        if (now == static_cast<time_t>(-1)) {
            LOG_MSG(LOG_DEBUG, TAG_AL, "AL_MSG_CANNOT_CALC_TIME");
            return 0;
        }
        return time_text(&st->validity_text,
                         static_cast<long long>(now) - st->alarm_info.validity, value);
    }
    if (strcmp(name, "@ALARM_TS") == 0)
        return time_text(&st->alarm_ts_text, st->alarm_info.event_time, value);
    return 0;
}

/* A column's value when its container holds none: the interval texts of the run state. */
char interval_text(map_state *st, const char *name, const char **value)
{
    const char *col = nullptr, *text = nullptr;
    if (st->end_col && strcasecmp(st->end_col, name) == 0) {
        col = st->end_col;
        text = st->end_text;
    } else if (st->start_col && strcasecmp(st->start_col, name) == 0) {
        col = st->start_col;
        text = st->start_text;
    }
    if (!col)
        return 1; /* known, without a text */
    if (!text) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "MAP_MSG_EXPR_ERR");
        return 0;
    }
    *value = text;
    return 1;
}

/*
 * The name upper-cased as the reader keys the record's pairs, in one buffer
 * reused by every lookup. The loader runs in the C locale, where strupper
 * changes only the ASCII letters: a name of ASCII characters is converted
 * here without the per-character library calls.
 */
const std::string &upper_name(const char *name)
{
    static std::string upper;
    upper.assign(name);
    for (char &c : upper) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            strupper(&upper[0], name);
            break;
        }
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

/* A name of ASCII characters without a lower-case letter: strupper would leave it as it is. */
bool is_plain_upper(const char *name, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c >= 0x80 || (c >= 'a' && c <= 'z'))
            return false;
    }
    return true;
}

} // namespace

static char map_get_var_unguarded(void *ctx, const char *name, const char **value)
{
    map_handle *h = static_cast<map_handle *>(ctx);
    if (value)
        *value = nullptr;
    if (!h || !h->run || !name || !value) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    map_state *st = h->run;
    if (name[0] == '@')
        return special_variable(st, name, value);

    size_t name_len = strlen(name);
    if (st->rec && st->rec->pairs && st->rec->pairs->pairs) {
        /* Names in the load map are mostly upper case already: those are looked up as they stand. */
        const char *key = name;
        size_t key_len = name_len;
        if (!is_plain_upper(name, name_len)) {
            const std::string &upper = upper_name(name);
            key = upper.data();
            key_len = upper.size();
        }
        const char *v = static_cast<const char *>(
            eh_find(st->rec->pairs->pairs, key, static_cast<int32_t>(key_len)));
        if (v && *v) {
            *value = v;
            return 1;
        }
    }
    if (!st->row)
        return 0;
    data_col *col = static_cast<data_col *>(
        eh_find(st->row->cols_by_alias, name, static_cast<int32_t>(name_len)));
    if (!col)
        return 0;
    int cursor = 0;
    const char *first = col_get_first_value(col, &cursor);
    if (first) {
        *value = first;
        return 1;
    }
    return interval_text(st, name, value);
}

/* The public functions: their bodies above, behind the out-of-memory boundary. */

char map_get_var(void *ctx, const char *name, const char **value)
{
    return oom_guard("MAP", static_cast<char>(0),
                     [&] { return map_get_var_unguarded(ctx, name, value); });
}
