/*
 * The load pass: every data file written since the last pass is closed and
 * handed to qob_load.load_file on the loader's connection. The procedure's
 * work is committed when its answer arrives (a CALL in autocommit), so a file
 * is deleted only once its rows are in the database; a file whose call failed
 * stays in the directory for the operator.
 */
#include "pdo.h"

#include <unistd.h>

#include <cstring>
#include <ctime>

#include "eh_table.h"
#include "ld_comm.h"
#include "log.h"
#include "pdo_query.h"
#include "zefdb.h"

namespace {

const char *const kLoadFileBlock =
    "begin QOB_LOAD . Load_File ( :file_name , :table_name , :field_action , :vendor_id , "
    ":return_code:return_code_ind , :return_message:return_message_ind , "
    ":exttab_log_file_name:exttab_log_file_name_ind , :discard_file_name:discard_file_name_ind , "
    ":bad_file_name:bad_file_name_ind ) ; END ;";

const char *base_name(const std::string &path)
{
    size_t slash = path.rfind('/');
    return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

/* Loads one data file: 1 answered "SUCCESS", 0 answered otherwise, -1 the call failed. */
int load_one(map_handle *h, pdofiles_rec *f, const tabcolumns_rec *cols)
{
    ld_comm *c = h->ctx;
    pdo_context *ctx = c->pdo;
    if (f->file)
        fclose(f->file);
    f->file = nullptr;
    const char *name = base_name(f->path);
    load_file_result out;
    std::string letters;
    if (cols && cols->action_letters.data)
        letters.assign(cols->action_letters.data, cols->action_letters.length);
    int rc = pdo_qobload_load_file(ctx->db, c->conn, name, f->table.c_str(), ctx->vendor_id,
                                   letters.c_str(), &out);
    int result;
    if (rc != 0) {
        LOG_MSG(LOG_WARNING, PDO_MODULE, "PDO_LOAD_PDO_FILE_FAILED", name, f->table,
                out.exttab_log_file_name, out.bad_file_name, out.discard_file_name);
        LOG_MSG(LOG_WARNING, PDO_MODULE, "PDO_LOAD_FILE_ERROR", f->table, out.return_code,
                log_quote(out.return_message));
        result = -1; /* the file stays for the operator */
    } else if (std::strcmp(out.return_code, "SUCCESS") == 0) {
        LOG_MSG(LOG_INFO, PDO_MODULE, "PDO_LOAD_SUCCESS_PDO_FILE", name, f->table, out.return_code,
                log_quote(out.return_message));
        unlink(f->path.c_str());
        result = 1;
    } else {
        LOG_MSG(LOG_INFO, PDO_MODULE, "PDO_LOAD_FILE_WITH_ERROR", name, f->table, out.return_code,
                log_quote(out.return_message));
        if (out.exttab_log_file_name[0])
            LOG_MSG(LOG_INFO, PDO_MODULE, "PDO_LOAD_FILE_WITH_DISCARD_ROWS", name, f->table,
                    out.exttab_log_file_name, out.bad_file_name, out.discard_file_name);
        unlink(f->path.c_str());
        result = 0;
    }
    f->path.clear();
    f->table.clear();
    f->whole_lines_end = 0;
    return result;
}

} // namespace

int pdo_qobload_load_file(zefdb_ctx *db, zefdb_handle *conn, const char *file_name,
                          const char *table_name, int vendor_id, const char *action_letters,
                          load_file_result *out)
{
    if (out)
        std::memset(out, 0, sizeof *out);
    if (!db || !conn || !conn->stmt || !file_name || !table_name || vendor_id <= 0 ||
        !action_letters || !out) {
        LOG_MSG(LOG_FATAL, "LOG", "LOG_MSG_ASSERT_FAILED");
        return -1;
    }
    int ind[5] = {0, 0, 0, 0, 0};
    zefdb_bind binds[9] = {
        zefdb_bind_in_text("file_name", file_name),
        zefdb_bind_in_text("table_name", table_name),
        zefdb_bind_in_text("field_action", action_letters),
        zefdb_bind_in_int("vendor_id", vendor_id),
        zefdb_bind_out_text("return_code", out->return_code, sizeof out->return_code, &ind[0]),
        zefdb_bind_out_text("return_message", out->return_message, sizeof out->return_message,
                            &ind[1]),
        zefdb_bind_out_text("exttab_log_file_name", out->exttab_log_file_name,
                            sizeof out->exttab_log_file_name, &ind[2]),
        zefdb_bind_out_text("discard_file_name", out->discard_file_name,
                            sizeof out->discard_file_name, &ind[3]),
        zefdb_bind_out_text("bad_file_name", out->bad_file_name, sizeof out->bad_file_name,
                            &ind[4]),
    };
    /* The connection's name is read now: a reconnect renames it. */
    return zefdb_call(db, conn->name, kLoadFileBlock, binds, 9) == 0 ? 0 : -1;
}

int pdo_load_files(map_handle *h)
{
    if (!h || !h->ctx || !h->ctx->pdo) {
        LOG_MSG(LOG_ERROR, PDO_MODULE, "GEN_MSG_PARAMETER_ERR");
        return -1;
    }
    pdo_context *ctx = h->ctx->pdo;
    eh_visit_cursor cur;
    void *p = eh_visit(ctx->files, &cur);
    if (!p) {
        LOG_MSG(LOG_ERROR, PDO_MODULE, "PDO_MSG_HASHTABLE_SEARCH_FAILED", "files");
        return -1;
    }
    time_t started = time(nullptr);
    int handled = 0, answered = 0, failed = 0;
    for (; p; p = eh_visit_next(ctx->files, &cur)) {
        pdofiles_rec *f = static_cast<pdofiles_rec *>(p);
        if (f->path.empty())
            continue;
        const tabcolumns_rec *cols = static_cast<const tabcolumns_rec *>(
            eh_find(ctx->table_columns, f->table.data(), static_cast<int32_t>(f->table.size())));
        int r = load_one(h, f, cols);
        handled++;
        if (r >= 0)
            answered++;
        if (r != 1)
            failed++;
    }
    if (handled)
        LOG_MSG(LOG_AUDIT, PDO_MODULE, "PDO_LOAD_FILES_TIME", static_cast<int>(time(nullptr) - started));
    /*
     * The deferred notifications (alarms, data-loaded events) are released
     * here once answered > 0 when their queues exist; they come with the
     * record cache and the notification subsystem.
     */
    (void)answered;
    return failed == 0 ? 1 : -1;
}
