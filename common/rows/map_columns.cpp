/*
 * Column evaluation: the columns of one load-map block become a row_object
 * for the current input record. Each column's value comes from its direct
 * variable, its expression or its default; a validation rule may replace it
 * or refuse the row; the 'T' and 'E' columns set the row's interval and the
 * 'R' columns its key.
 */
#include "map_columns.h"

#include "run_state_texts.h"

#include "expr.h"
#include "isi.h"
#include "lc_loadmap.h"
#include "log.h"
#include "lqm.h"
#include "oom_guard.h"
#include "log_tags.h"
#include "zef_string.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

/* An absent or empty text, or "NULL": no expression. */
bool no_text(const char *s) { return !s || !*s || strcmp(s, "NULL") == 0; }

const char *label(const char *s) { return s ? s : ""; }

char *empty_text()
{
    char *t = zef_strdup("");
    if (!t) {
        oom_note();
        LOG_MSG(LOG_ERROR, TAG_MAP, "UTIL_MSG_MEM_ALLOC_ERR");
    }
    return t;
}

/*
 * An expression's value. The engine answers a shortage of memory like any
 * failed evaluation; it is noted, so that the row is failed instead of
 * taking the column's default (see map_eval_column_values).
 */
int eval_text(map_handle *h, const char *expression, char **value)
{
    const int rc = expr_eval(h->ctx->expr, h, expression, map_get_var, value);
    if (rc == EXPR_ERR_MEMORY)
        oom_note();
    return rc;
}

int error_action(const map_handle *h)
{
    return h->ctx && h->ctx->isi ? h->ctx->isi->error_action : MAP_REJECT_FILE;
}

/*
 * An interval text as seconds: optional blanks and sign, decimal digits, an
 * optional fraction (the engine writes non-integral numbers with "%f"),
 * optional trailing blanks, and a value in 32 bits. The empty text is 0 (an
 * empty field downstream). Anything else is refused, never read as 0.
 */
bool interval_seconds(const char *text, long *seconds)
{
    const char *p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (!*p) {
        *seconds = 0;
        return true;
    }
    errno = 0;
    char *end = nullptr;
    long v = strtol(p, &end, 10);
    if (end == p || errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
        return false;
    if (*end == '.')
        for (++end; *end >= '0' && *end <= '9'; ++end) {
        }
    while (*end == ' ' || *end == '\t')
        ++end;
    if (*end)
        return false;
    *seconds = v;
    return true;
}

/*
 * The local midnights worked out so far, in the zone they were worked out
 * in. A file's rows share a few dozen starts (one per interval of a day),
 * usually interleaved cell by cell, and mktime reads the zone anew on every
 * call (a file status call when TZ is unset), so each start's midnight is
 * worked out once: a start is looked for from the slot its value hashes to
 * over a few slots after it, goes into the first free one, or else takes
 * its own slot over; a change of TZ empties the table.
 */
class day_start_cache {
public:
    /* The decimal text of the local midnight of t's day, or nullptr when t has no local time. */
    const char *midnight(time_t t)
    {
        same_zone_or_forget();
        const unsigned home = slot_of(t);
        slot *free_slot = nullptr;
        for (unsigned i = 0; i < PROBES; ++i) {
            slot &p = slots_[(home + i) & (SLOTS - 1)];
            if (p.used && p.start == t)
                return p.text;
            if (!p.used && !free_slot)
                free_slot = &p;
        }
        slot &s = free_slot ? *free_slot : slots_[home];
        struct tm tm;
        if (!localtime_r(&t, &tm))
            return nullptr;
        tm.tm_hour = 0;
        tm.tm_min = 0;
        tm.tm_sec = 0;
        tm.tm_isdst = -1;
        snprintf(s.text, sizeof s.text, "%lld", static_cast<long long>(mktime(&tm)));
        s.start = t;
        s.used = true;
        return s.text;
    }

private:
    static const unsigned SLOT_BITS = 8;
    static const unsigned SLOTS = 1u << SLOT_BITS;
    static const unsigned PROBES = 8;
    struct slot {
        time_t start;
        bool used;
        char text[24]; /* any 64-bit decimal with its sign */
    };

    static unsigned slot_of(time_t t)
    {
        return static_cast<unsigned>((static_cast<uint64_t>(t) * 0x9E3779B97F4A7C15ull) >>
                                     (64 - SLOT_BITS));
    }

    /* "=" before a set zone tells an empty TZ from none, without building a text per row. */
    void same_zone_or_forget()
    {
        const char *tz = getenv("TZ");
        const bool same = tz ? zone_.size() == std::strlen(tz) + 1 && zone_[0] == '=' &&
                                   zone_.compare(1, std::string::npos, tz) == 0
                             : zone_.empty();
        if (same && known_zone_)
            return;
        zone_ = tz ? std::string("=") + tz : std::string();
        known_zone_ = true;
        for (slot &s : slots_)
            s.used = false;
    }

    slot slots_[SLOTS] = {};
    std::string zone_;
    bool known_zone_ = false;
};

/* The local midnight of the day of t, as decimal seconds (a new text), or nullptr. */
char *day_start(time_t t)
{
    static day_start_cache cache;
    const char *midnight = cache.midnight(t);
    return midnight ? zef_strdup(midnight) : nullptr;
}

/* Replaces *slot by a copy of text. */
bool replace_copy(char **slot, const char *text)
{
    char *copy = zef_strdup(text);
    if (!copy)
        return false;
    free(*slot);
    *slot = copy;
    return true;
}

void clear_interval(map_state *st)
{
    char **texts[] = {&st->start_text, &st->end_text, &st->start_col, &st->end_col};
    for (char **t : texts) {
        free(*t);
        *t = nullptr;
    }
}

/* The value of a column without a usable value of its own: its default, an empty text or none. */
char *default_value(map_handle *h, loadmap_col *col, bool warn)
{
    char *d = nullptr;
    if (!map_get_col_defvalue(h, col, &d) && warn)
        LOG_MSG(LOG_WARNING, TAG_MAP, "MAP_MSG_EVAL_EXPR", log_quote(record_block_name(h->run)),
                label(h->run->table_name), label(col->colname));
    return d;
}

/* The value of a plain (not interval) column, a new text or none. */
char *plain_value(map_handle *h, loadmap_col *col)
{
    map_state *st = h->run;
    char *value = nullptr;
    int direct = map_set_colvalue(h, st, col, &value);
    if (direct == 1)
        return value;
    if (direct == -1)
        return default_value(h, col, true);
    int rc = eval_text(h, col->expression, &value);
    if (rc == 0)
        return value;
    if (rc == EXPR_ERR_UNDEFINED) {
        LOG_MSG(LOG_DEBUG, TAG_MAP, "MAP_MSG_EVAL_EXPR", log_quote(record_block_name(st)),
                label(col->tabname), label(col->colname));
        return default_value(h, col, false);
    }
    return default_value(h, col, true);
}

/* What the loop over the columns keeps: the interval texts (owned by their containers). */
struct interval_state {
    const char *start = nullptr;
    const char *end = nullptr;
    long s = 0;
    long e = 0;
};

enum step_result { STEP_OK, STEP_FAILED, STEP_ENDS_LOOP };

/* Evaluates a 'T' or 'E' column into *value and records it. */
bool interval_value(map_handle *h, loadmap_col *col, interval_state *iv, char **value)
{
    const bool is_start = col->coltype == LC_COL_START;
    if (is_start ? iv->start != nullptr : iv->end != nullptr) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "MAP_MSG_EVAL_COLS_ERR", label(col->tabname), label(col->colname));
        return false;
    }
    if (eval_text(h, col->expression, value) != 0) {
        if (is_start)
            LOG_MSG(LOG_ERROR, TAG_MAP, "MAP_START_TIME_FAIL");
        else
            LOG_MSG(LOG_ERROR, TAG_MAP, "MAP_END_TIME_FAIL");
        return false;
    }
    if (map_set_loadtime(h, col, *value) != 1) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "MAP_MSG_EVAL_COLS_ERR", label(col->tabname), label(col->colname));
        return false;
    }
    return true;
}

/* After the container holds the interval text: the row's time and the texts later columns get. */
void note_interval(map_state *st, loadmap_col *col, row_object *row, data_col *c,
                   interval_state *iv)
{
    int cursor = 0;
    if (col->coltype == LC_COL_START) {
        iv->start = col_get_first_value(c, &cursor);
        iv->s = static_cast<long>(st->start_time);
        row->start_time = static_cast<int>(iv->s);
    } else {
        iv->end = col_get_first_value(c, &cursor);
        iv->e = static_cast<long>(st->end_time);
        row->end_time = static_cast<int>(iv->e);
    }
}

bool is_interval(const loadmap_col *col)
{
    return col->coltype == LC_COL_START || col->coltype == LC_COL_END;
}

/* One column: value, key, container, tables, validation. */
step_result eval_column(map_handle *h, int index, row_object *row, interval_state *iv, int *result)
{
    map_state *st = h->run;
    loadmap_col *col = &st->columns[index];
    char *value = nullptr;
    if (is_interval(col)) {
        if (!interval_value(h, col, iv, &value)) {
            free(value);
            return STEP_FAILED;
        }
    } else {
        value = plain_value(h, col);
    }
    if (col->coltype == LC_COL_KEY && !row_key_add_value(row, value)) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "UTIL_MSG_OUT_OF_MEMORY");
        free(value);
        return STEP_FAILED;
    }
    data_col *c = col_get_column(col->colname, col->update_flag, col->coltype, col->constructor,
                                 col->counter_letters, col->update_mode);
    if (!c || !col_add_data(c, iv->start, iv->end, value)) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "MAP_COL_OBJ_CREATE_FAIL_1", label(col->colname));
        free(value);
        if (c)
            col_release_column(c);
        return STEP_FAILED;
    }
    value = nullptr; /* the container's now */
    if (!row_enter_column_name(row, c)) {
        col_release_column(c); /* first: the line below may find memory short */
        LOG_MSG(LOG_ERROR, TAG_MAP, "MAP_ROWOBJ_COL_ADD_2", label(col->colname),
                log_quote(row_text(&row->row_key)));
        return STEP_FAILED;
    }
    if (!row_enter_column_alias(row, c, col->colalias)) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "MAP_COLALIAS_COL_ADD_2", label(col->colalias));
        return STEP_FAILED;
    }
    if (is_interval(col))
        note_interval(st, col, row, c, iv);
    if (no_text(col->validation_rule))
        return STEP_OK;

    char *replacement = nullptr;
    int v = map_validate(h, index, &replacement);
    if (v != MAP_EVAL_OK) {
        free(replacement);
        *result = v;
        return STEP_ENDS_LOOP;
    }
    if (!replacement)
        return STEP_OK;
    if (!col_replace_data(c, iv->start, iv->end, replacement)) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "MAP_COL_OBJ_CREATE_FAIL_1", label(col->colname));
        free(replacement);
        return STEP_FAILED;
    }
    c->update_flag = col->update_flag;
    if (is_interval(col)) {
        /* The replaced text is the interval now: record it again. */
        int cursor = 0;
        if (map_set_loadtime(h, col, col_get_first_value(c, &cursor)) != 1) {
            LOG_MSG(LOG_ERROR, TAG_MAP, "MAP_MSG_EVAL_COLS_ERR", label(col->tabname),
                    label(col->colname));
            return STEP_FAILED;
        }
        note_interval(st, col, row, c, iv);
    }
    return STEP_OK;
}

bool set_row_identity(map_handle *h, row_object *row, char nc_flag)
{
    map_state *st = h->run;
    const char *table = nc_flag ? st->nc_table_name : st->table_name;
    if (!em_addstr(&row->table_name, label(table)))
        return false;
    row->row_type = nc_flag ? 'N' : st->block_type;
    const char *fdn = nullptr;
    if (map_get_var(h, "FDN", &fdn) && fdn && !em_addstr(&row->fdn, fdn))
        return false;
    /* The input file's own name, as the intake opened it (not the LIF FILENAME pair). */
    const char *file = h->ctx && h->ctx->isi ? h->ctx->isi->current_file.c_str() : "";
    if (!row_add_input_file(row, file))
        return false;
    return em_addstr(&row->block_name, record_block_name(st)) != 0;
}

/* One more row on its way under its file and its key (the queues exist only with the cache). */
bool count_pending_row(map_handle *h, row_object *row)
{
    const ld_comm *c = h->ctx;
    if (dataloaded_queue && c && c->events_on && !lqm_increment_count(dataloaded_queue, row_input_file(row, 0)))
        return false;
    if (alarmevents_queue && c && c->alarms_on &&
        !lqm_increment_count(alarmevents_queue, row_text(&row->row_key)))
        return false;
    return true;
}

} // namespace

static int map_eval_column_values_unguarded(map_handle *h, int first_col, int col_count,
                                            row_object *row, char nc_flag)
{
    if (!h || !h->run || !h->ctx || !row || (col_count > 0 && !h->run->columns)) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "GEN_MSG_PARAMETER_ERR");
        return MAP_EVAL_FAILED;
    }
    map_state *st = h->run;
    st->row = row;
    /* A value lost to a shortage of memory fails the row: it never stands in as a default. */
    const unsigned long oom_before = oom_events();
    if (!set_row_identity(h, row, nc_flag)) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "UTIL_MSG_OUT_OF_MEMORY");
        return MAP_EVAL_FAILED;
    }

    int result = MAP_EVAL_FAILED;
    if (col_count > 0) {
        interval_state iv;
        result = MAP_EVAL_OK;
        for (int i = 0; i < col_count && result == MAP_EVAL_OK; ++i) {
            step_result r = eval_column(h, first_col + i, row, &iv, &result);
            if (r == STEP_FAILED) {
                clear_interval(st);
                return MAP_EVAL_FAILED;
            }
            if (r == STEP_ENDS_LOOP)
                break;
        }
        /* The end check runs also after a refusal: a row refused before its end column fails. */
        const char *tab = label(st->columns[first_col].tabname);
        if (static_cast<int32_t>(iv.e) < static_cast<int32_t>(iv.s) && strncmp(tab, "nc_", 3) != 0) {
            LOG_MSG(LOG_ERROR, TAG_MAP, "MAP_END_LESS_START_TIME", static_cast<int>(iv.s),
                    static_cast<int>(iv.e));
            clear_interval(st);
            return MAP_EVAL_FAILED;
        }
    }
    if (oom_events() != oom_before) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "UTIL_MSG_OUT_OF_MEMORY");
        clear_interval(st);
        return MAP_EVAL_FAILED;
    }
    if (!row_key_add_table(row, row_text(&row->table_name))) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "UTIL_MSG_OUT_OF_MEMORY");
        clear_interval(st);
        return MAP_EVAL_FAILED;
    }
    /*
     * With the record cache the row is on its way until it is loaded: its
     * file and its key count once in the deferred-notification queues (they
     * exist only with the cache and their channel on).
     */
    if (result == 1 && !count_pending_row(h, row)) {
        LOG_MSG(LOG_ERROR, TAG_CACHE, "CACHE_MSG_QUEUE_DECREMENT", log_quote(row_text(&row->row_key)));
        clear_interval(st);
        return MAP_EVAL_FAILED;
    }
    return result;
}

static int map_set_colvalue_unguarded(map_handle *h, map_state *state, loadmap_col *col,
                                      char **value)
{
    if (!h || !state || !col || !value) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "GEN_MSG_PARAMETER_ERR");
        return -1;
    }
    *value = nullptr;
    if (col->coltype == LC_COL_NCID) {
        if (!state->nc_id) {
            LOG_MSG(LOG_ERROR, TAG_MAP, "MAP_MSG_NCID_UNKNOWN_2", or_undefined(state->table_name),
                    or_undefined(state->nc_table_name));
            return -1;
        }
        *value = zef_strdup(state->nc_id);
    } else if (no_text(col->expression)) {
        LOG_MSG(LOG_WARNING, TAG_MAP, "MAP_MSG_NULL_EXPR_3", log_quote(record_block_name(state)),
                label(state->table_name), label(col->colname));
        return -1;
    } else if (is_interval(col) || strpbrk(col->expression, " \t\r\n")) {
        return 0;
    } else {
        /* One variable name: one lookup and a copy, without the engine. */
        const char *t = nullptr;
        if (!map_get_var(h, col->expression, &t) || !t || !*t)
            return 0;
        *value = zef_strdup(t);
    }
    if (!*value) {
        oom_note();
        LOG_MSG(LOG_ERROR, TAG_MAP, "UTIL_MSG_MEM_ALLOC_ERR");
        return -1;
    }
    return 1;
}

static char map_get_col_defvalue_unguarded(map_handle *h, loadmap_col *col, char **value)
{
    if (!h || !h->run || !col || !value) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    map_state *st = h->run;
    *value = nullptr;
    const std::string block = log_quote(record_block_name(st));
    if (!col->default_expression || !*col->default_expression) {
        LOG_MSG(LOG_DEBUG, TAG_MAP, "MAP_MSG_NO_DEFAULT_EXPR_3", block, label(st->table_name),
                label(col->colname));
        LOG_MSG(LOG_DEBUG, TAG_MAP, "MAP_MSG_EXPR_WITH_UNREP_COUNTER", label(col->expression));
        return 0;
    }
    if (strcmp(col->default_expression, "NULL") != 0) {
        char *d = nullptr;
        if (h->ctx && eval_text(h, col->default_expression, &d) == 0) {
            *value = d;
            return 1;
        }
    }
    LOG_MSG(LOG_DEBUG, TAG_MAP, "MAP_MSG_EVAL_EXPR", block, label(st->table_name), label(col->colname));
    *value = empty_text();
    return 0;
}

static int map_validate_unguarded(map_handle *h, int col_index, char **replacement)
{
    if (!h || !h->run || !h->ctx || !h->run->columns || !replacement || col_index < 0) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "GEN_MSG_PARAMETER_ERR");
        return MAP_EVAL_FAILED;
    }
    map_state *st = h->run;
    loadmap_col *col = &st->columns[col_index];
    *replacement = nullptr;
    const std::string block = log_quote(record_block_name(st));
    char *text = nullptr;
    if (eval_text(h, col->validation_rule, &text) != 0) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "MAP_MSG_EVAL_EXPR", block, label(st->table_name), label(col->colname));
        return MAP_EVAL_FAILED;
    }
    const bool has_text = text && *text;
    const bool valid = has_text && atoi(text) != 0;
    free(text);
    if (!has_text) {
        LOG_MSG(LOG_WARNING, TAG_MAP, "MAP_MSG_VALIDATION_ERR_4", label(col->validation_rule), block,
                label(st->table_name), label(col->colname));
        return MAP_EVAL_FAILED;
    }
    if (valid)
        return MAP_EVAL_OK;
    const int action = error_action(h);
    if (action == MAP_USE_DEFAULT) {
        LOG_MSG(LOG_DEBUG, TAG_MAP, "MAP_MSG_VALIDATION_ERR_4", label(col->validation_rule), block,
                label(col->tabname), label(col->colname));
        char *d = nullptr;
        if (map_get_col_defvalue(h, col, &d) == 1) {
            *replacement = d;
            return MAP_EVAL_OK;
        }
        free(d);
        LOG_MSG(LOG_ERROR, TAG_MAP, "MAP_MSG_NO_DEFAULT_EXPR_3", block, label(st->table_name),
                label(col->colname));
        return MAP_EVAL_FAILED;
    }
    LOG_MSG(LOG_WARNING, TAG_MAP, "MAP_MSG_VALIDATION_ERR_4", label(col->validation_rule), block,
            label(st->table_name), label(col->colname));
    st->file_ok = 0;
    return action == MAP_REJECT_ROW ? MAP_EVAL_REJECT_ROW : MAP_EVAL_FAILED;
}

static char map_set_loadtime_unguarded(map_handle *h, loadmap_col *col, const char *text)
{
    if (!h || !h->run || !col || !col->colname) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    if (!text) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "GEN_MSG_INVALID_FUNC_ARGS");
        return 0;
    }
    if (!is_interval(col))
        return 1;
    map_state *st = h->run;
    long seconds = 0;
    if (!interval_seconds(text, &seconds)) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "MAP_MSG_TIME_NOT_NUMERIC_3", label(col->tabname),
                label(col->colname), log_quote(text));
        return 0;
    }
    const bool is_start = col->coltype == LC_COL_START;
    if (!replace_copy(is_start ? &st->start_text : &st->end_text, text) ||
        !replace_copy(is_start ? &st->start_col : &st->end_col, col->colname)) {
        oom_note();
        LOG_MSG(LOG_ERROR, TAG_MAP, "UTIL_MSG_OUT_OF_MEMORY");
        return 0;
    }
    if (!is_start) {
        st->end_time = seconds;
        return 1;
    }
    st->start_time = seconds;
    char *day = day_start(static_cast<time_t>(seconds));
    if (!day) {
        oom_note();
        LOG_MSG(LOG_ERROR, TAG_MAP, "UTIL_MSG_MEM_ALLOC_ERR");
        return 0;
    }
    free(st->day_start_text);
    st->day_start_text = day;
    return 1;
}

static char map_get_column_name_value_arrays_unguarded(map_handle *h, int first_col, int count,
                                                       row_object *row, const char ***names,
                                                       const char ***values)
{
    if (!h || !h->run || !h->run->columns || !row || !names || !values || !*names || !*values ||
        count < 1) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    const char **n = *names, **v = *values;
    for (int i = 0; i < count - 1; ++i) {
        const char *colname = h->run->columns[first_col + i].colname;
        n[i] = colname;
        v[i] = nullptr;
        data_col *c = row_find_column(row, colname);
        int cursor = 0;
        const char *first = c ? col_get_first_value(c, &cursor) : nullptr;
        if (first && *first)
            v[i] = first;
    }
    n[count - 1] = "ENDSTAMP";
    v[count - 1] = "2147483647";
    return 1;
}

/* The public functions: their bodies above, behind the out-of-memory boundary. */

int map_eval_column_values(map_handle *h, int first_col, int col_count, row_object *row,
                           char nc_flag)
{
    return oom_guard("MAP", static_cast<int>(MAP_EVAL_FAILED), [&] {
        return map_eval_column_values_unguarded(h, first_col, col_count, row, nc_flag);
    });
}

int map_set_colvalue(map_handle *h, map_state *state, loadmap_col *col, char **value)
{
    return oom_guard("MAP", static_cast<int>(-1),
                     [&] { return map_set_colvalue_unguarded(h, state, col, value); });
}

char map_get_col_defvalue(map_handle *h, loadmap_col *col, char **value)
{
    return oom_guard("MAP", static_cast<char>(0),
                     [&] { return map_get_col_defvalue_unguarded(h, col, value); });
}

int map_validate(map_handle *h, int col_index, char **replacement)
{
    return oom_guard("MAP", static_cast<int>(MAP_EVAL_FAILED),
                     [&] { return map_validate_unguarded(h, col_index, replacement); });
}

char map_set_loadtime(map_handle *h, loadmap_col *col, const char *text)
{
    return oom_guard("MAP", static_cast<char>(0),
                     [&] { return map_set_loadtime_unguarded(h, col, text); });
}

char map_get_column_name_value_arrays(map_handle *h, int first_col, int count, row_object *row,
                                      const char ***names, const char ***values)
{
    return oom_guard("MAP", static_cast<char>(0), [&] {
        return map_get_column_name_value_arrays_unguarded(h, first_col, count, row, names, values);
    });
}
