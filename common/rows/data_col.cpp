/*
 * data_col: the column container of a row and the col_ operations that fill
 * and read it. The values live in an em_buffer used as an array of char*:
 * one pointer per value, or three per triple (start, end, value) for a
 * counter column, each member an owned copy so that a triple never refers to
 * texts of the row that produced it.
 */
#include "row_object.h"

#include "log.h"
#include "log_tags.h"
#include "zef_string.h"

#include <cstdlib>
#include <cstring>

namespace {

const uint64_t INITIAL_SLOTS = 3;
const uint64_t SLOT = sizeof(char *);

char **slots(data_col *col) { return reinterpret_cast<char **>(em_base(&col->values)); }
uint64_t slot_count(const data_col *col) { return em_len(&col->values) / SLOT; }

bool is_counter(const data_col *col) { return col->kind == 'C'; }
bool is_list(const data_col *col) { return col->kind == 'Z'; }

/* The pointer index of value i (the third member of triple i for a counter column). */
uint64_t value_slot(const data_col *col, int i)
{
    return is_counter(col) ? static_cast<uint64_t>(i) * 3 + 2 : static_cast<uint64_t>(i);
}

bool add_mode(const data_col *col)
{
    return col->update_mode && strcmp(col->update_mode, "addvalue") == 0;
}

const char *col_label(const data_col *col) { return col->col_name ? col->col_name : ""; }

/* Frees every value the column owns and empties it (capacity kept). */
void free_values(data_col *col)
{
    char **s = slots(col);
    for (uint64_t i = 0, n = slot_count(col); i < n; ++i) {
        free(s[i]);
        s[i] = nullptr;
    }
    em_clear(&col->values);
}

char col_add_counter_data_to_end(data_col *col, char *triple[3])
{
    if (!em_addn(&col->values, triple, 3 * SLOT)) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "UTIL_MSG_OUT_OF_MEMORY");
        return 0;
    }
    ++col->count;
    return 1;
}

char col_add_counter_data_to_middle(data_col *col, char *triple[3], int pos)
{
    if (!em_addn_at(&col->values, triple, 3 * SLOT, static_cast<uint64_t>(pos) * 3 * SLOT)) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "UTIL_MSG_OUT_OF_MEMORY");
        return 0;
    }
    ++col->count;
    return 1;
}

/* Replaces the value of triple i; the new value is taken. */
void replace_triple_value(data_col *col, int i, char *value)
{
    char **s = slots(col);
    free(s[value_slot(col, i)]);
    s[value_slot(col, i)] = value;
}

/*
 * Counter triples, kept in ascending order of their start. A duplicate
 * (equal start and end) with an empty value changes nothing; with an update
 * mode other than "addvalue" it replaces the duplicate's value.
 */
char add_counter_value(data_col *col, const char *start, const char *end, char *value)
{
    const long s = atol(start), e = atol(end);
    int pos = col->count; /* append unless an earlier start is larger */
    int duplicate = -1;
    if (col->count > 0) {
        char **t = slots(col);
        const int last = col->count - 1;
        const long last_s = atol(t[last * 3]), last_e = atol(t[last * 3 + 1]);
        if (s == last_s && e == last_e) {
            duplicate = last;
        } else if (s < last_s) {
            for (int i = 0; i < col->count; ++i) {
                const long ts = atol(t[i * 3]), te = atol(t[i * 3 + 1]);
                if (duplicate < 0 && ts == s && te == e)
                    duplicate = i;
                if (ts > s) {
                    pos = i;
                    break;
                }
            }
        }
    }
    if (duplicate >= 0 && value[0] == '\0') {
        free(value);
        return 1;
    }
    if (duplicate >= 0 && !add_mode(col)) {
        replace_triple_value(col, duplicate, value);
        return 1;
    }
    char *triple[3] = {zef_strdup(start), zef_strdup(end), value};
    char ok = 0;
    if (!triple[0] || !triple[1])
        LOG_MSG(LOG_ERROR, TAG_MAP, "UTIL_MSG_OUT_OF_MEMORY");
    else if (pos == col->count)
        ok = col_add_counter_data_to_end(col, triple);
    else
        ok = col_add_counter_data_to_middle(col, triple, pos);
    if (!ok) {
        free(triple[0]);
        free(triple[1]);
        LOG_MSG(LOG_ERROR, TAG_COLUMNS, "COL_VALUE_ADD_FAIL_1", col_label(col));
    }
    return ok;
}

char col_add_other_data(data_col *col, char *value)
{
    if (col->count > 0) {
        char **s = slots(col);
        free(s[0]);
        s[0] = value;
        return 1;
    }
    if (!em_addn(&col->values, &value, SLOT)) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "UTIL_MSG_OUT_OF_MEMORY");
        return 0;
    }
    col->count = 1;
    return 1;
}

char add_list_value(data_col *col, char *value)
{
    if (!em_addn(&col->values, &value, SLOT)) {
        LOG_MSG(LOG_ERROR, TAG_CACHE, "UTIL_MSG_OUT_OF_MEMORY");
        return 0;
    }
    ++col->count;
    return 1;
}

/* The text member m (0 start, 1 end, 2 value) of entry *cursor, or nullptr. */
const char *member(data_col *col, int cursor, int m)
{
    if (cursor < 0 || cursor >= col->count)
        return nullptr;
    if (m < 2)
        return slots(col)[static_cast<uint64_t>(cursor) * 3 + m];
    return slots(col)[value_slot(col, cursor)];
}

const char *first_member(data_col *col, int *cursor, int m)
{
    if (!col || !cursor || col->count <= 0 || (m < 2 && !is_counter(col)))
        return nullptr;
    *cursor = 0;
    return member(col, 0, m);
}

const char *next_member(data_col *col, int *cursor, int m)
{
    if (!col || !cursor || (m < 2 && !is_counter(col)))
        return nullptr;
    if (*cursor >= col->count)
        return nullptr;
    ++*cursor;
    return member(col, *cursor, m);
}

} // namespace

data_col *col_init_column()
{
    data_col *col = static_cast<data_col *>(calloc(1, sizeof(data_col)));
    if (!col)
        return nullptr;
    if (!em_start(&col->values, INITIAL_SLOTS * SLOT)) {
        free(col);
        return nullptr;
    }
    col->ownership = COL_OWNS_VALUES;
    return col;
}

int col_clear_column(data_col *col)
{
    if (!col) {
        LOG_MSG(LOG_ERROR, TAG_CACHE, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    col->col_name = nullptr;
    col->update_mode = nullptr;
    col->constructor = nullptr;
    col->counter_letters = nullptr;
    col->update_flag = 0;
    /*
     * Values handed to another column belong to it now. A moved container
     * (COL_MOVED) is cleared only by the row that received it, or at
     * teardown, and then owns its values again.
     */
    if (col->ownership != COL_VALUES_GIVEN)
        free_values(col);
    em_clear(&col->values);
    if (em_size(&col->values) > INITIAL_SLOTS * SLOT) {
        em_abort(&col->values);
        em_start(&col->values, INITIAL_SLOTS * SLOT); /* on failure it starts empty and grows */
    }
    col->kind = 0;
    col->count = 0;
    col->ownership = COL_OWNS_VALUES;
    col->holder = nullptr;
    return 1;
}

int col_free_column(data_col *col)
{
    if (!col) {
        LOG_MSG(LOG_ERROR, TAG_CACHE, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    em_abort(&col->values);
    free(col);
    return 1;
}

void *map_create_data_col() { return col_init_column(); }
int map_clear_data_col(void *col) { return col_clear_column(static_cast<data_col *>(col)); }
int map_free_data_col(void *col) { return col_free_column(static_cast<data_col *>(col)); }

data_col *col_get_column(const char *name, int update_flag, int kind, const char *constructor,
                         const char *counter_letters, const char *update_mode)
{
    mbm_block *block = data_cols ? mbm_get_block(data_cols) : nullptr;
    if (!block) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "UTIL_MSG_OUT_OF_MEMORY");
        return nullptr;
    }
    data_col *col = static_cast<data_col *>(block->obj);
    col->col_name = name;
    col->update_flag = update_flag;
    col->kind = kind;
    col->constructor = constructor;
    col->counter_letters = counter_letters;
    col->update_mode = update_mode;
    col->pool_block = block;
    return col;
}

char col_release_column(data_col *col)
{
    if (!col || !data_cols) {
        LOG_MSG(LOG_ERROR, TAG_CACHE, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    return mbm_release_block(data_cols, col->pool_block);
}

char col_add_data(data_col *col, const char *start, const char *end, char *value)
{
    if (!col) {
        LOG_MSG(LOG_ERROR, TAG_CACHE, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    char *made = nullptr;
    if (!value) {
        value = made = zef_strdup("");
        if (!value) {
            LOG_MSG(LOG_ERROR, TAG_MAP, "UTIL_MSG_OUT_OF_MEMORY");
            return 0;
        }
    }
    char ok;
    if (is_counter(col)) {
        if (!start || !end) {
            LOG_MSG(LOG_ERROR, TAG_MAP, "MAP_COMPLEX_COL_TIME_FAIL_1", col_label(col));
            ok = 0;
        } else {
            ok = add_counter_value(col, start, end, value);
        }
    } else if (is_list(col)) {
        ok = add_list_value(col, value);
    } else {
        ok = col_add_other_data(col, value);
    }
    if (!ok)
        free(made);
    return ok;
}

char col_replace_data(data_col *col, const char *start, const char *end, char *value)
{
    if (!col) {
        LOG_MSG(LOG_ERROR, TAG_CACHE, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    if (col->count <= 0)
        return 0;
    int target = 0;
    if (is_counter(col)) {
        if (!start || !end)
            return 0;
        const long s = atol(start);
        char **t = slots(col);
        target = -1;
        for (int i = 0; i < col->count && target < 0; ++i)
            if (atol(t[i * 3]) == s && strcmp(t[i * 3 + 1], end) == 0)
                target = i;
        if (target < 0)
            return 0;
    }
    if (!value) {
        value = zef_strdup("");
        if (!value) {
            LOG_MSG(LOG_ERROR, TAG_MAP, "UTIL_MSG_OUT_OF_MEMORY");
            return 0;
        }
    }
    replace_triple_value(col, target, value);
    return 1;
}

const char *col_get_first_value(data_col *col, int *cursor) { return first_member(col, cursor, 2); }
const char *col_get_next_value(data_col *col, int *cursor) { return next_member(col, cursor, 2); }
const char *col_get_first_starttime(data_col *col, int *cursor) { return first_member(col, cursor, 0); }
const char *col_get_next_starttime(data_col *col, int *cursor) { return next_member(col, cursor, 0); }
const char *col_get_first_endtime(data_col *col, int *cursor) { return first_member(col, cursor, 1); }
const char *col_get_next_endtime(data_col *col, int *cursor) { return next_member(col, cursor, 1); }
