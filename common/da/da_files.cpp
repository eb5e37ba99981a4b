/*
 * The two fact files of data availability: block lines ("DABLK...") and
 * interval lines ("DATAB..."), one of each per process, made with mkstemp in
 * the bulk output's directory and readable by the database server like the
 * data files. Each fact is written once per input file (its key kept in the
 * run's da_blocks or da_intervals table; a repeated fact is found by its key
 * before its line is built) through a large buffer, flushed once before the
 * load. The load pass hands a file to its procedure and deletes it once the
 * procedure answered; a file whose call failed stays for the operator. A
 * file that cannot be written is dropped, and the keys of its facts with it
 * when the failure shows while rows are written, so that later rows write
 * them again.
 */
#include "da.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "da_settings.h"
#include "eh_table.h"
#include "ld_comm.h"
#include "ldr_settings.h"
#include "log.h"
#include "oom_guard.h"
#include "pdo.h" /* load_file_result */
#include "row_object.h"
#include "log_tags.h"

#include <vector>

namespace {

/* Bytes of fact lines gathered before one write: a write per line costs a system call a row. */
const size_t FACT_CHUNK = 64 * 1024;

struct da_file {
    const char *prefix; /* of the file name */
    const char *table;  /* the procedure's target table */
    std::string path;   /* empty while none is open */
    FILE *fp;
    std::vector<char> buffer; /* the stream's buffer while open */
};

da_file block_file{"DABLK", "da_loaded_blocks", std::string(), nullptr, {}};
da_file interval_file{"DATAB", "jtl_loaded_table_interval", std::string(), nullptr, {}};

/* What the bulk output hands over at its set-up: its directory and the datasource's vendor. */
std::string bulk_dir;
int bulk_vendor_id = 0;

/* Readable by whoever may read the directory (the database server's user), as the data files. */
mode_t fact_file_mode(const std::string &dir)
{
    struct stat st;
    mode_t mode = 0600;
    if (stat(dir.c_str(), &st) == 0)
        mode |= (st.st_mode & S_IXGRP ? 0040 : 0) | (st.st_mode & S_IXOTH ? 0004 : 0);
    return mode;
}

void forget(da_file &f)
{
    f.path.clear();
    f.fp = nullptr;
}

/* Deletes the file; its name, for the line that tells of it (nothing here needs memory). */
std::string drop(da_file &f)
{
    if (f.fp)
        fclose(f.fp);
    if (!f.path.empty())
        unlink(f.path.c_str());
    std::string path;
    path.swap(f.path);
    forget(f);
    return path;
}

/* Writes what the buffer holds and closes the stream: false when a byte did not reach the file. */
bool flush_and_close(da_file &f)
{
    const bool flushed = fflush(f.fp) == 0 && !ferror(f.fp);
    const bool closed = fclose(f.fp) == 0;
    f.fp = nullptr;
    return flushed && closed;
}

/* What may need memory comes before the file is made, so that a shortage leaves no file behind. */
bool open_file(da_file &f)
{
    const std::string &dir = bulk_dir;
    f.buffer.resize(FACT_CHUNK);
    std::string path = dir + "/" + f.prefix + "XXXXXX";
    int fd = mkstemp(&path[0]);
    if (fd < 0) {
        LOG_MSG(LOG_INFO, TAG_DA, "DA_FILE_ACCESS_ERROR", log_quote(path.c_str()));
        return false;
    }
    if (fchmod(fd, fact_file_mode(dir)) != 0 || !(f.fp = fdopen(fd, "w"))) {
        close(fd);
        unlink(path.c_str());
        f.fp = nullptr;
        LOG_MSG(LOG_INFO, TAG_DA, "DA_FILE_ACCESS_ERROR", log_quote(path.c_str()));
        return false;
    }
    setvbuf(f.fp, f.buffer.data(), _IOFBF, f.buffer.size());
    f.path.swap(path);
    return true;
}

/*
 * Writes the fact's line (made by line_of, only for a new key) unless its
 * key was written before: 1 written or already there, 0 the file could not
 * be made or written (it is dropped with its keys).
 */
template <typename LineOf>
int write_fact(da_file &f, eh_table *keys, const std::string &key, LineOf line_of)
{
    if (!keys) {
        LOG_MSG(LOG_ERROR, TAG_DA, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    const int32_t keylen = static_cast<int32_t>(key.size());
    eh_entry *seen = nullptr;
    eh_find_first(keys, key.data(), keylen, &seen);
    if (seen)
        return 1;
    if (!f.fp && !open_file(f))
        return 0;
    /* The line before the key: a line that cannot be made leaves no key behind. */
    const std::string &line = line_of();
    if (!eh_enter(keys, key.data(), keylen, nullptr, 0)) {
        LOG_MSG(LOG_ERROR, TAG_DA, "PDO_MEM_ALLOC_FAILED");
        return 0;
    }
    if (fwrite(line.data(), 1, line.size(), f.fp) == line.size() && fputc('\n', f.fp) != EOF)
        return 1;
    const std::string path = drop(f);
    /* The facts of the dropped file are gone with it: later rows write them again. */
    eh_clear(keys, EH_FREE_ENTRY);
    LOG_MSG(LOG_ERROR, TAG_DA, "DA_ERROR_WRITING_TO_DA_FILE", log_quote(path.c_str()));
    LOG_MSG(LOG_INFO, TAG_DA, "DA_FILE_ACCESS_ERROR", log_quote(path.c_str()));
    return 0;
}

/* The procedure on the file: its answer, -1 also when memory runs short inside the call. */
int call_procedure(map_handle *h, da_file &f, const char *name, load_file_result *out,
                   int (*call)(zefdb_ctx *, zefdb_handle *, const char *, const char *,
                               load_file_result *))
{
    try {
        return call(h->ctx->db, h->ctx->conn, name, f.table, out);
    } catch (const std::bad_alloc &) {
        oom_note();
        LOG_MSG(LOG_ERROR, TAG_DA, "UTIL_MSG_OUT_OF_MEMORY");
        return -1;
    }
}

/*
 * 1 when the procedure ran (the file is then deleted) or there was no file;
 * 0 the call failed. The file is settled (deleted, dropped or left and
 * forgotten) before the line that tells of it, which may find memory short.
 */
int load_facts(map_handle *h, da_file &f,
               int (*call)(zefdb_ctx *, zefdb_handle *, const char *, const char *,
                           load_file_result *))
{
    if (f.path.empty())
        return 1;
    if (!h || !h->ctx || !h->ctx->conn) {
        LOG_MSG(LOG_ERROR, TAG_DA, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    if (f.fp && !flush_and_close(f)) {
        /* The lines did not all reach the file: its facts are not loaded in part. */
        const std::string path = drop(f);
        LOG_MSG(LOG_ERROR, TAG_DA, "DA_ERROR_WRITING_TO_DA_FILE", log_quote(path.c_str()));
        LOG_MSG(LOG_INFO, TAG_DA, "DA_FLUSH_ACCESS_ERROR", log_quote(path.c_str()));
        return 0;
    }
    const char *name = f.path.c_str() + f.path.rfind('/') + 1;
    load_file_result out;
    const int rc = call_procedure(h, f, name, &out, call);
    std::string path; /* the file's, settled before the line that tells of it */
    path.swap(f.path);
    name = path.c_str() + path.rfind('/') + 1;
    forget(f);
    if (rc != 0) {
        /* The facts may still be loaded by hand: the file stays, a new one takes the next lines. */
        LOG_MSG(LOG_WARNING, TAG_DA, "DA_FILE_LEFT", log_quote(path.c_str()), f.table);
        return 0;
    }
    unlink(path.c_str());
    if (std::strcmp(out.return_code, "SUCCESS") == 0)
        LOG_MSG(LOG_INFO, TAG_DA, "PDO_LOAD_SUCCESS_PDO_FILE", name, f.table, out.return_code,
                log_quote(out.return_message));
    else
        LOG_MSG(LOG_INFO, TAG_DA, "PDO_LOAD_FILE_WITH_ERROR", name, f.table, out.return_code,
                log_quote(out.return_message));
    return 1;
}

/* The bulk output's directory and a row: what every writer needs. */
bool writer_ready(map_handle *h, row_object *row, const char *first_value)
{
    if (!h || !h->ctx || bulk_dir.empty() || !row || !first_value) {
        LOG_MSG(LOG_ERROR, TAG_DA, "GEN_MSG_PARAMETER_ERR");
        return false;
    }
    return true;
}

/* A name the DA line can carry as a field. */
bool plain_field(const char *text)
{
    return std::strpbrk(text, "|\r\n") == nullptr;
}

} // namespace

int da_set_bulk_output(const char *dir, int vendor_id)
{
    return oom_guard(TAG_DA, 0, [&] {
        bulk_vendor_id = vendor_id;
        try {
            bulk_dir = dir ? dir : "";
        } catch (const std::bad_alloc &) {
            bulk_dir.clear(); /* no writer is ready rather than one writing elsewhere */
            throw;
        }
        return 1;
    });
}

static int dablocks_write_row_unguarded(map_handle *h, row_object *row, const char *first_value,
                                        int instance_id)
{
    if (!writer_ready(h, row, first_value))
        return 0;
    const char *table = row_text(&row->table_name);
    const data_avail_struct *da = da_settings(h);
    if (!da) {
        da_skip_table(table, "no data-availability settings");
        return 1;
    }
    const char *block_name = row_text(&row->block_name);
    if (!block_name[0]) {
        LOG_MSG(LOG_DEBUG, TAG_DA, "GEN_MSG_PARAMETER_ERR");
        return 1;
    }
    const int block_id = da_find_block_id(da, block_name);
    if (block_id == 0) {
        LOG_MSG(LOG_DEBUG, TAG_DA, "DA_BLOCKS_NOT_CONFIGURED", block_name);
        return 1;
    }
    const tablename_rec *t = da_find_table(da, table);
    if (!t || t->entity_id == 0) {
        da_skip_table(table, t ? "its entity id is 0" : "not in the data dictionary");
        return 1;
    }
    try {
        const std::string &start = da_time_text(row->start_time);
        static std::string key; /* kept: the rows build their keys in it without allocating */
        key.clear();
        da_append_number(key, block_id).append(1, DA_KEY_SEPARATOR);
        da_append_number(key, t->entity_id).append(1, DA_KEY_SEPARATOR);
        key.append(first_value).append(1, DA_KEY_SEPARATOR).append(start);
        eh_table *keys = h->run ? h->run->da_blocks : nullptr;
        return write_fact(block_file, keys, key, [&]() -> const std::string & {
            static std::string line;
            line.clear();
            da_append_number(line, block_id).append(1, '|');
            da_append_number(line, instance_id).append(1, '|');
            da_append_number(line, t->entity_id).append(1, '|').append(first_value).append(1, '|');
            line.append(da_time_text(row->start_time)).append(1, '|');
            line.append(da_time_text(row->end_time)).append(1, '|');
            return line.append(da_time_text(static_cast<long>(time(nullptr))));
        });
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_ERROR, TAG_DA, "PDO_MEM_ALLOC_FAILED");
        return 0;
    }
}

static int daintervals_write_row_unguarded(map_handle *h, row_object *row, const char *first_value)
{
    if (!writer_ready(h, row, first_value))
        return 0;
    if (da_restored_row(row))
        return 1;
    const char *table = row_text(&row->table_name);
    if (bulk_vendor_id <= 0) {
        da_skip_table(table, "the datasource has no vendor id");
        return 1;
    }
    const tablename_rec *t = da_find_table(da_settings(h), table);
    if (!t || !plain_field(t->table_name)) {
        da_skip_table(table, t ? "its dictionary name cannot be a field" : "not in the data dictionary");
        return 1;
    }
    try {
        const std::string &start = da_time_text(row->start_time);
        static std::string key; /* kept, as the block writer's */
        key.clear();
        da_append_number(key, bulk_vendor_id).append(1, DA_KEY_SEPARATOR).append(t->table_name);
        key.append(1, DA_KEY_SEPARATOR).append(start);
        eh_table *keys = h->run ? h->run->da_intervals : nullptr;
        return write_fact(interval_file, keys, key, [&]() -> const std::string & {
            static std::string line;
            line.clear();
            da_append_number(line, bulk_vendor_id).append(1, '|').append(t->table_name).append(1, '|');
            da_append_number(line, find_frequency_id(h, row->end_time - row->start_time))
                .append(1, '|');
            line.append(da_time_text(row->start_time)).append(1, '|');
            return line.append(da_time_text(row->end_time));
        });
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_ERROR, TAG_DA, "PDO_MEM_ALLOC_FAILED");
        return 0;
    }
}

int find_frequency_id(map_handle *h, int seconds)
{
    const data_avail_struct *da = da_settings(h);
    for (int i = 0; da && i < da->interval_count; i++) {
        if (da->intervals[i].seconds == 0) {
            LOG_MSG(LOG_ERROR, TAG_DA, "GEN_MSG_PARAMETER_ERR");
            return 0;
        }
        if (da->intervals[i].seconds == seconds)
            return da->intervals[i].frequency_id;
    }
    if (seconds == 86400)
        return 8;
    if (seconds == 604800)
        return 9;
    return 0;
}

static int dablocks_load_file_unguarded(map_handle *h)
{
    return load_facts(h, block_file, da_blocks_load_file);
}

static int daintervals_load_file_unguarded(map_handle *h)
{
    return load_facts(h, interval_file, da_intervals_load_file);
}

void dablocks_close_file()
{
    drop(block_file);
}

void daintervals_close_file()
{
    drop(interval_file);
}

bool daintervals_isFileOpen()
{
    return !interval_file.path.empty();
}

/* The public functions: their bodies above, behind the out-of-memory boundary. */

int dablocks_write_row(map_handle *h, row_object *row, const char *first_value, int instance_id)
{
    return oom_guard(TAG_DA, 0, [&] {
        return dablocks_write_row_unguarded(h, row, first_value, instance_id);
    });
}

int daintervals_write_row(map_handle *h, row_object *row, const char *first_value)
{
    return oom_guard(TAG_DA, 0,
                     [&] { return daintervals_write_row_unguarded(h, row, first_value); });
}

int dablocks_load_file(map_handle *h)
{
    return oom_guard(TAG_DA, 0, [&] { return dablocks_load_file_unguarded(h); });
}

int daintervals_load_file(map_handle *h)
{
    return oom_guard(TAG_DA, 0, [&] { return daintervals_load_file_unguarded(h); });
}
