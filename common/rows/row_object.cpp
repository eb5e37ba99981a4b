/*
 * row_object: the output row, its pool hooks and the helpers that fill and
 * read it (text buffers, input-file names, key, column tables). The row owns
 * its buffers, its tables and its input-file copies; its containers belong
 * to the column pool and are returned by the row's clear when the row holds
 * them.
 */
#include "row_object.h"

#include "log.h"
#include "oom_guard.h"
#include "log_tags.h"
#include "zef_string.h"

#include <cstdlib>
#include <cstring>
#include <string>

mbm_pool *row_objects = nullptr;
mbm_pool *data_cols = nullptr;

namespace {

const int32_t COLUMN_BUCKETS = 16;

/*
 * How a row's tables take a name: a live entry of the name refuses it, and
 * the emptied entry the name had in an earlier row takes it again. With
 * EH_UNIQUE alone a name takes the first emptied entry of its length, so
 * names of one length (v1, v2 ...) would trade entries and copy their keys
 * on every row. Every entry of these tables is made here, so a name's own
 * entry is always the first of that name in its chain.
 */
const int ENTER_ONCE = EH_UNIQUE | EH_REPLACE;

em_buffer *text_buffers(row_object *row, int i)
{
    em_buffer *all[] = {&row->table_name, &row->row_key, &row->fdn, &row->input_files,
                        &row->block_name};
    return i < 5 ? all[i] : nullptr;
}

void free_input_files(row_object *row)
{
    char **names = reinterpret_cast<char **>(em_base(&row->input_files));
    for (int i = 0, n = row_input_file_count(row); i < n; ++i)
        free(names[i]);
    em_clear(&row->input_files);
}

/*
 * The lower-cased column name as a table key (column names are ASCII
 * identifiers), with its length: a name without capitals is its own key,
 * any other is lower-cased into one buffer reused by every call.
 */
const char *lower_key(const char *name, int32_t *len)
{
    size_t n = 0;
    bool capitals = false;
    for (; name[n]; ++n)
        capitals = capitals || (name[n] >= 'A' && name[n] <= 'Z');
    *len = static_cast<int32_t>(n);
    if (!capitals)
        return name;
    static std::string key;
    key.assign(name, n);
    for (char &c : key)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return key.data();
}

void free_row(row_object *row)
{
    for (int i = 0; text_buffers(row, i); ++i)
        em_abort(text_buffers(row, i));
    eh_free(row->cols_by_name, 0);
    eh_free(row->cols_by_alias, 0);
    free(row);
}

} // namespace

void *map_create_row_object()
{
    row_object *row = static_cast<row_object *>(calloc(1, sizeof(row_object)));
    if (row) {
        for (int i = 0; text_buffers(row, i); ++i)
            em_start(text_buffers(row, i), 0);
        row->cols_by_name = eh_create(COLUMN_BUCKETS);
        row->cols_by_alias = eh_create(COLUMN_BUCKETS);
        row->release_flag = 1;
    }
    if (!row || !row->cols_by_name || !row->cols_by_alias) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "UTIL_MSG_OUT_OF_MEMORY");
        if (row)
            free_row(row);
        return nullptr;
    }
    return row;
}

int map_clear_row_object(void *obj)
{
    row_object *row = static_cast<row_object *>(obj);
    if (!row) {
        LOG_MSG(LOG_ERROR, TAG_CACHE, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    em_clear(&row->table_name);
    free_input_files(row);
    em_clear(&row->block_name);
    em_clear(&row->row_key);
    em_clear(&row->fdn);
    eh_visit_cursor cursor;
    for (void *p = eh_visit(row->cols_by_name, &cursor); p; p = eh_visit_next(row->cols_by_name, &cursor)) {
        data_col *col = static_cast<data_col *>(p);
        if (col->holder != row)
            continue; /* moved into a cached row by a merge: that row returns it */
        if (col->ownership == COL_MOVED)
            col->ownership = COL_OWNS_VALUES; /* received by this row: its values are ours */
        if (!col_release_column(col))
            LOG_MSG(LOG_ERROR, TAG_MAP, "CACHE_COL_RELEASE_FAIL", col->col_name ? col->col_name : "");
    }
    /* Entries stay in their chains for the next row's columns (no allocation per row). */
    eh_clear(row->cols_by_name, 0);
    eh_clear(row->cols_by_alias, 0);
    row->row_type = 0;
    row->start_time = 0;
    row->end_time = 0;
    row->release_flag = 1;
    return 1;
}

int map_free_row_object(void *obj)
{
    row_object *row = static_cast<row_object *>(obj);
    if (!row) {
        LOG_MSG(LOG_ERROR, TAG_CACHE, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    free_input_files(row);
    free_row(row);
    return 1;
}

const char *row_text(em_buffer *b)
{
    if (!b || !em_addc(b, '\0'))
        return "";
    em_delete(b, 1);
    return em_base(b);
}

int row_input_file_count(const row_object *row)
{
    return row ? static_cast<int>(em_len(&row->input_files) / sizeof(char *)) : 0;
}

const char *row_input_file(const row_object *row, int i)
{
    if (i < 0 || i >= row_input_file_count(row))
        return nullptr;
    return reinterpret_cast<char *const *>(row->input_files.data)[i];
}

int row_add_input_file(row_object *row, const char *name)
{
    if (!row || !name)
        return 0;
    char *copy = zef_strdup(name);
    if (!copy || !em_addn(&row->input_files, &copy, sizeof copy)) {
        free(copy);
        return 0;
    }
    return 1;
}

int row_key_add_value(row_object *row, const char *value)
{
    if (!row)
        return 0;
    for (const char *p = value ? value : ""; *p;) {
        size_t run = strcspn(p, "\x1e\x1f");
        if (run > 0 && !em_addn(&row->row_key, p, run))
            return 0;
        p += run;
        if (*p) {
            if (!em_addc(&row->row_key, ROW_KEY_ESCAPE) || !em_addc(&row->row_key, *p))
                return 0;
            ++p;
        }
    }
    return em_addc(&row->row_key, ROW_KEY_SEPARATOR);
}

int row_key_add_table(row_object *row, const char *table_name)
{
    return row && em_addstr(&row->row_key, table_name ? table_name : "");
}

static data_col *row_find_column_unguarded(row_object *row, const char *col_name)
{
    if (!row || !col_name)
        return nullptr;
    int32_t len = 0;
    const char *key = lower_key(col_name, &len);
    return static_cast<data_col *>(eh_find(row->cols_by_name, key, len));
}

static int row_enter_column_name_unguarded(row_object *row, data_col *col)
{
    if (!row || !col || !col->col_name)
        return 0;
    int32_t len = 0;
    const char *key = lower_key(col->col_name, &len);
    if (!eh_enter(row->cols_by_name, key, len, col, ENTER_ONCE))
        return 0;
    col->holder = row;
    return 1;
}

int row_enter_column_alias(row_object *row, data_col *col, const char *alias)
{
    if (!row || !col)
        return 0;
    if (!alias || !*alias)
        return 1;
    return eh_enter(row->cols_by_alias, alias, static_cast<int32_t>(strlen(alias)), col,
                    ENTER_ONCE);
}

/* Lookups by name lower-case it in a buffer that may grow: behind the out-of-memory boundary. */

data_col *row_find_column(row_object *row, const char *col_name)
{
    return oom_guard("MAP", static_cast<data_col *>(nullptr),
                     [&] { return row_find_column_unguarded(row, col_name); });
}

int row_enter_column_name(row_object *row, data_col *col)
{
    return oom_guard("MAP", 0, [&] { return row_enter_column_name_unguarded(row, col); });
}
