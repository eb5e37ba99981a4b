/*
 * Writing rows into data files: the line of a row (every dictionary column
 * of its table, '|'-separated, "tstamp" as a formatted local time), the data
 * file of a table (made with mkstemp inside the directory itself), and the
 * row's lines handed to the file's buffer once they are whole.
 */
#include "pdo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "da.h"
#include "eh_table.h"
#include "lc_context.h"
#include "ld_comm.h"
#include "log.h"
#include "pdo_buffer.h"
#include "pdo_query.h"
#include "row_object.h"
#include "log_tags.h"

namespace {

/* What building a row's lines found besides the text. */
struct row_lines {
    std::string text;        /* the lines, each ended by "\n" */
    std::string first_value; /* the first column's value ("" when absent or "tstamp") */
    int instance_id = 0;
};

/* A value that would shift a field or start a line of its own. */
bool holds_separator(const char *v)
{
    return std::strpbrk(v, "|\r\n") != nullptr;
}

/* A dictionary name (lower case) against a lower-case literal, lengths first. */
template <size_t N> bool is_name(const std::string &name, const char (&literal)[N])
{
    return name.size() == N - 1 && std::memcmp(name.data(), literal, N - 1) == 0;
}

/* Value j of a column; "" when the column has fewer values. */
const char *value_at(data_col *col, int j)
{
    int cursor = 0;
    const char *v = col_get_first_value(col, &cursor);
    for (int k = 0; k < j && v; k++)
        v = col_get_next_value(col, &cursor);
    return v ? v : "";
}

/* A "tstamp" field: epoch seconds as local time in the context's format ("" stays ""). */
bool format_tstamp(const pdo_context *ctx, const char *v, std::string *out)
{
    out->clear();
    if (!*v)
        return true;
    char *end = nullptr;
    errno = 0;
    long long secs = std::strtoll(v, &end, 10);
    if (errno || end == v || *end)
        return false;
    time_t t = static_cast<time_t>(secs);
    struct tm tm;
    char buf[100];
    if (!localtime_r(&t, &tm))
        return false;
    size_t n = strftime(buf, sizeof buf, ctx->date_format.c_str(), &tm);
    if (n == 0)
        return false;
    out->assign(buf, n);
    return true;
}

/*
 * The lines of the row for its table's columns: -1 (logged) for a value that
 * cannot be written, else 1. A present column is followed by '|' unless it
 * is the last; an absent column is always followed by '|'.
 */
int build_lines(const pdo_context *ctx, row_object *row, const char *table,
                const tabcolumns_rec *cols, row_lines *out)
{
    eh_visit_cursor cur;
    data_col *first_met = static_cast<data_col *>(eh_visit(row->cols_by_name, &cur));
    int nlines = first_met ? first_met->count : 0;
    static std::string line, stamp; /* kept between rows */
    for (int j = 0; j < nlines; j++) {
        line.clear();
        for (int i = 0; i < cols->ncols; i++) {
            const std::string &name = cols->col_names[i];
            data_col *col = static_cast<data_col *>(
                eh_find(row->cols_by_name, name.data(), cols->col_name_lens[i]));
            bool is_tstamp = is_name(name, "tstamp");
            if (!col) {
                line += '|';
                continue;
            }
            const char *v = value_at(col, j);
            if (holds_separator(v)) {
                LOG_MSG(LOG_ERROR, TAG_PDO, "PDO_MSG_VALUE_REFUSED", table, name);
                return -1;
            }
            if (is_tstamp) {
                if (!format_tstamp(ctx, v, &stamp)) {
                    LOG_MSG(LOG_ERROR, TAG_PDO, "PDO_MSG_TSTAMP_INVALID", table, name,
                            log_quote(v));
                    return -1;
                }
                line += stamp;
            } else {
                line += v;
            }
            if (i != cols->ncols - 1)
                line += '|';
            if (j == 0 && i == 0 && !is_tstamp)
                out->first_value = v;
            if (j == 0 && i > 0 && is_name(name, "instance_id"))
                out->instance_id = std::atoi(v);
        }
        if (!line.empty()) {
            out->text += line;
            out->text += '\n';
        }
    }
    return 1;
}

/* The mode of a data file: readable by whom the directory lets in (the server's user). */
mode_t data_file_mode(const std::string &dir)
{
    struct stat st;
    mode_t mode = 0600;
    if (stat(dir.c_str(), &st) == 0) {
        if (st.st_mode & S_IXGRP)
            mode |= 0040;
        if (st.st_mode & S_IXOTH)
            mode |= 0004;
    }
    return mode;
}

void forget_file(pdofiles_rec *f)
{
    f->path.clear();
    f->table.clear();
    f->file = nullptr;
    f->whole_lines_end = 0;
}

} // namespace

bool pdo_directory_refuses(int e)
{
    return e == ENOSPC || e == EDQUOT || e == EFBIG || e == EIO || e == EROFS || e == EACCES ||
           e == EPERM;
}

int pdo_create_file(pdo_context *ctx, const char *table)
{
    if (!ctx || !table) {
        LOG_MSG(LOG_ERROR, TAG_PDO, "GEN_MSG_PARAMETER_ERR");
        return -1;
    }
    pdofiles_rec *f = static_cast<pdofiles_rec *>(
        eh_find(ctx->files, table, static_cast<int32_t>(std::strlen(table))));
    if (!f) {
        LOG_MSG(LOG_ERROR, TAG_PDO, "PDO_MSG_HASHTABLE_SEARCH_FAILED", table);
        return -1;
    }
    try {
        f->table = table;
        std::string path = ctx->dir_path + "/" +
                           (ctx->owner_prefix.empty() ? std::string("PDO_") : ctx->owner_prefix) +
                           "XXXXXX";
        int fd = mkstemp(&path[0]);
        if (fd < 0) {
            int e = errno;
            forget_file(f);
            if (pdo_directory_refuses(e)) {
                LOG_MSG(LOG_FATAL, TAG_PDO, "PDO_DIR_ACCESS_ERROR",
                        log_quote(ctx->dir_path.c_str()));
                return 3;
            }
            LOG_MSG(LOG_ERROR, TAG_PDO, "PDO_FILE_NAME_ERROR", log_quote(ctx->dir_path.c_str()));
            return 2;
        }
        /* The database server reads the file under its own user. */
        if (fchmod(fd, data_file_mode(ctx->dir_path)) != 0 || !(f->file = fdopen(fd, "a"))) {
            LOG_MSG(LOG_ERROR, TAG_PDO, "PDO_FILE_OPEN_ERROR", log_quote(path.c_str()));
            close(fd);
            unlink(path.c_str());
            forget_file(f);
            return 2;
        }
        f->path = path;
        f->whole_lines_end = 0;
        return 1;
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_ERROR, TAG_PDO, "PDO_MEM_ALLOC_FAILED");
        if (f->file)
            fclose(f->file);
        forget_file(f);
        return -1;
    }
}

int pdo_write_row(map_handle *h, row_object *row)
{
    if (!h || !row || !h->ctx || !h->ctx->pdo || !row->cols_by_name) {
        LOG_MSG(LOG_ERROR, TAG_PDO, "GEN_MSG_PARAMETER_ERR");
        return -1;
    }
    pdo_context *ctx = h->ctx->pdo;
    const char *table = row_text(&row->table_name);
    int32_t len = static_cast<int32_t>(std::strlen(table));
    pdofiles_rec *f = static_cast<pdofiles_rec *>(eh_find(ctx->files, table, len));
    if (!f) {
        LOG_MSG(LOG_ERROR, TAG_PDO, "PDO_HASH_FILENAME_SEARCH_FAILED", table);
        return -1;
    }
    tabcolumns_rec *cols = static_cast<tabcolumns_rec *>(eh_find(ctx->table_columns, table, len));
    if (!cols) {
        LOG_MSG(LOG_ERROR, TAG_PDO, "PDO_TABNAME_NOT_FOUND", table);
        return -1;
    }
    int rc;
    try {
        /* The line is built whole before anything is written, so a refused row leaves no trace. */
        static row_lines lines; /* kept between rows: no allocation once warm */
        lines.text.clear();
        lines.first_value.clear();
        lines.instance_id = 0;
        if (build_lines(ctx, row, table, cols, &lines) != 1)
            return -1;
        if (f->path.empty()) {
            rc = pdo_create_file(ctx, table);
            if (rc != 1) {
                LOG_MSG(LOG_ERROR, TAG_PDO, "PDO_CREATE_FILE_ERROR", table);
                return rc;
            }
        }
        rc = pdo_buffer_lines(ctx, f, lines.text);
        if (rc != 1)
            return rc;
        /*
         * The row's availability facts follow its line. A DA writer that fails
         * has logged its failure and dropped its file; the data line stands,
         * so the row is written (failing it would load the line and still
         * mark its input file bad).
         */
        const data_avail_struct *da = h->ctx->lc ? h->ctx->lc->data_avail : nullptr;
        if (da && da->block_count > 0)
            dablocks_write_row(h, row, lines.first_value.c_str(), lines.instance_id);
        datables_populate_data(h, row);
        daintervals_write_row(h, row, lines.first_value.c_str());
        return 1;
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_ERROR, TAG_PDO, "PDO_MEM_ALLOC_FAILED");
        return -1;
    }
}
