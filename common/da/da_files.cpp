/*
 * The two fact files of data availability: block lines ("DABLK...") and
 * interval lines ("DATAB..."), one of each per process, made with mkstemp in
 * the bulk output's directory and readable by the database server like the
 * data files. Each line is written once per input file (its key kept in the
 * run's da_blocks or da_intervals table) and flushed at once. The load pass
 * hands a file to its procedure and deletes it once the procedure answered;
 * a file whose call failed stays for the operator.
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
#include "pdo.h"
#include "row_object.h"

namespace {

struct da_file {
    const char *prefix; /* of the file name */
    const char *table;  /* the procedure's target table */
    std::string path;   /* empty while none is open */
    FILE *fp;
};

da_file block_file{"DABLK", "da_loaded_blocks", std::string(), nullptr};
da_file interval_file{"DATAB", "jtl_loaded_table_interval", std::string(), nullptr};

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

void drop(da_file &f)
{
    if (f.fp)
        fclose(f.fp);
    if (!f.path.empty())
        unlink(f.path.c_str());
    forget(f);
}

bool open_file(map_handle *h, da_file &f)
{
    const std::string dir = h->ctx->pdo->dir_path;
    std::string path = dir + "/" + f.prefix + "XXXXXX";
    int fd = mkstemp(&path[0]);
    if (fd < 0) {
        LOG_MSG(LOG_INFO, DA_MODULE, "DA_FILE_ACCESS_ERROR", log_quote(path.c_str()));
        return false;
    }
    if (fchmod(fd, fact_file_mode(dir)) != 0 || !(f.fp = fdopen(fd, "w"))) {
        LOG_MSG(LOG_INFO, DA_MODULE, "DA_FILE_ACCESS_ERROR", log_quote(path.c_str()));
        close(fd);
        unlink(path.c_str());
        f.fp = nullptr;
        return false;
    }
    f.path = path;
    return true;
}

/*
 * Writes the fact's line unless its key was written before: 1 written or
 * already there, 0 the file could not be made or written (it is dropped,
 * and the key forgotten so that a later row may write the fact again).
 */
int write_fact(map_handle *h, da_file &f, eh_table *keys, const std::string &key,
               const std::string &line)
{
    if (!keys) {
        LOG_MSG(LOG_ERROR, DA_MODULE, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    const int32_t keylen = static_cast<int32_t>(key.size());
    eh_entry *seen = nullptr;
    eh_find_first(keys, key.data(), keylen, &seen);
    if (seen)
        return 1;
    if (!eh_enter(keys, key.data(), keylen, nullptr, 0)) {
        LOG_MSG(LOG_ERROR, "PDO", "PDO_MEM_ALLOC_FAILED");
        return 0;
    }
    if (!f.fp && !open_file(h, f)) {
        eh_remove(keys, key.data(), keylen, EH_FREE_ENTRY);
        return 0;
    }
    bool ok = true;
    if (fwrite(line.data(), 1, line.size(), f.fp) != line.size() || fputc('\n', f.fp) == EOF) {
        LOG_MSG(LOG_ERROR, DA_MODULE, "DA_ERROR_WRITING_TO_DA_FILE", log_quote(f.path.c_str()));
        ok = false;
    } else if (fflush(f.fp) != 0) {
        LOG_MSG(LOG_INFO, DA_MODULE, "DA_FLUSH_ACCESS_ERROR", log_quote(f.path.c_str()));
        ok = false;
    }
    if (ok)
        return 1;
    LOG_MSG(LOG_INFO, DA_MODULE, "DA_FILE_ACCESS_ERROR", log_quote(f.path.c_str()));
    drop(f);
    eh_remove(keys, key.data(), keylen, EH_FREE_ENTRY);
    return 0;
}

/* 1 when the procedure ran (the file is then deleted) or there was no file; 0 the call failed. */
int load_facts(map_handle *h, da_file &f,
               int (*call)(zefdb_ctx *, zefdb_handle *, const char *, const char *,
                           load_file_result *))
{
    if (f.path.empty())
        return 1;
    if (!h || !h->ctx || !h->ctx->conn) {
        LOG_MSG(LOG_ERROR, DA_MODULE, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    if (f.fp)
        fclose(f.fp);
    f.fp = nullptr;
    const char *name = f.path.c_str() + f.path.rfind('/') + 1;
    load_file_result out;
    if (call(h->ctx->db, h->ctx->conn, name, f.table, &out) != 0) {
        /* The facts may still be loaded by hand: the file stays, a new one takes the next lines. */
        LOG_MSG(LOG_WARNING, DA_MODULE, "DA_FILE_LEFT", log_quote(f.path.c_str()), f.table);
        forget(f);
        return 0;
    }
    if (std::strcmp(out.return_code, "SUCCESS") == 0)
        LOG_MSG(LOG_INFO, DA_MODULE, "PDO_LOAD_SUCCESS_PDO_FILE", name, f.table, out.return_code,
                log_quote(out.return_message));
    else
        LOG_MSG(LOG_INFO, DA_MODULE, "PDO_LOAD_FILE_WITH_ERROR", name, f.table, out.return_code,
                log_quote(out.return_message));
    unlink(f.path.c_str());
    forget(f);
    return 1;
}

/* The bulk output's directory and a row: what every writer needs. */
bool writer_ready(map_handle *h, row_object *row, const char *first_value)
{
    if (!h || !h->ctx || !h->ctx->pdo || !row || !first_value) {
        LOG_MSG(LOG_ERROR, DA_MODULE, "GEN_MSG_PARAMETER_ERR");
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

int dablocks_write_row(map_handle *h, row_object *row, const char *first_value, int instance_id)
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
        LOG_MSG(LOG_DEBUG, DA_MODULE, "GEN_MSG_PARAMETER_ERR");
        return 1;
    }
    const int block_id = da_find_block_id(da, block_name);
    if (block_id == 0) {
        LOG_MSG(LOG_DEBUG, DA_MODULE, "DA_BLOCKS_NOT_CONFIGURED", block_name);
        return 1;
    }
    const tablename_rec *t = da_find_table(da, table);
    if (!t || t->entity_id == 0) {
        da_skip_table(table, t ? "its entity id is 0" : "not in the data dictionary");
        return 1;
    }
    try {
        const std::string start = da_time_text(row->start_time);
        const std::string block = std::to_string(block_id);
        const std::string entity = std::to_string(t->entity_id);
        std::string key;
        key.reserve(64);
        key.append(block).append(1, kDaKeySeparator).append(entity).append(1, kDaKeySeparator);
        key.append(first_value).append(1, kDaKeySeparator).append(start);
        std::string line;
        line.reserve(128);
        line.append(block).append(1, '|').append(std::to_string(instance_id)).append(1, '|');
        line.append(entity).append(1, '|').append(first_value).append(1, '|').append(start);
        line.append(1, '|').append(da_time_text(row->end_time)).append(1, '|');
        line.append(da_time_text(static_cast<long>(time(nullptr))));
        return write_fact(h, block_file, h->run ? h->run->da_blocks : nullptr, key, line);
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_ERROR, "PDO", "PDO_MEM_ALLOC_FAILED");
        return 0;
    }
}

int daintervals_write_row(map_handle *h, row_object *row, const char *first_value)
{
    if (!writer_ready(h, row, first_value))
        return 0;
    if (da_restored_row(row))
        return 1;
    const char *table = row_text(&row->table_name);
    const int vendor_id = h->ctx->pdo->vendor_id;
    if (vendor_id <= 0) {
        da_skip_table(table, "the datasource has no vendor id");
        return 1;
    }
    const tablename_rec *t = da_find_table(da_settings(h), table);
    if (!t || !plain_field(t->table_name)) {
        da_skip_table(table, t ? "its dictionary name cannot be a field" : "not in the data dictionary");
        return 1;
    }
    try {
        const std::string start = da_time_text(row->start_time);
        const std::string vendor = std::to_string(vendor_id);
        std::string key;
        key.reserve(64);
        key.append(vendor).append(1, kDaKeySeparator).append(t->table_name);
        key.append(1, kDaKeySeparator).append(start);
        std::string line;
        line.reserve(96);
        line.append(vendor).append(1, '|').append(t->table_name).append(1, '|');
        line.append(std::to_string(find_frequency_id(h, row->end_time - row->start_time)));
        line.append(1, '|').append(start).append(1, '|').append(da_time_text(row->end_time));
        return write_fact(h, interval_file, h->run ? h->run->da_intervals : nullptr, key, line);
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_ERROR, "PDO", "PDO_MEM_ALLOC_FAILED");
        return 0;
    }
}

int find_frequency_id(map_handle *h, int seconds)
{
    const data_avail_struct *da = da_settings(h);
    for (int i = 0; da && i < da->interval_count; i++) {
        if (da->intervals[i].seconds == 0) {
            LOG_MSG(LOG_ERROR, DA_MODULE, "GEN_MSG_PARAMETER_ERR");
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

int dablocks_load_file(map_handle *h)
{
    return load_facts(h, block_file, da_blocks_load_file);
}

int daintervals_load_file(map_handle *h)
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
