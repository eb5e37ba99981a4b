/*
 * The load pass: every data file written since the last pass is closed and
 * handed to qob_load.load_file on the loader's connection. Alone
 * (pdo_load_files) each call commits on its own and a file is deleted once
 * its answer arrives; inside the record road's transaction
 * (pdo_load_pass_files) the files are kept until the transaction has ended.
 */
#include "pdo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "eh_table.h"
#include "ld_comm.h"
#include "log.h"
#include "pdo_buffer.h"
#include "pdo_query.h"
#include "zefdb.h"
#include "log_tags.h"

namespace {

const char *const LOAD_FILE_BLOCK =
    "begin QOB_LOAD . Load_File ( :file_name , :table_name , :field_action , :vendor_id , "
    ":return_code:return_code_ind , :return_message:return_message_ind , "
    ":exttab_log_file_name:exttab_log_file_name_ind , :discard_file_name:discard_file_name_ind , "
    ":bad_file_name:bad_file_name_ind ) ; END ;";

const char *base_name(const std::string &path)
{
    size_t slash = path.rfind('/');
    return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

/* How a failed call is told: the file kept for the operator, or its pass rolled back. */
enum failed_call { CALL_FILE_KEPT, CALL_PASS_REFUSED, CALL_LINK_LOST };

/* The answer of one call: 1 "SUCCESS", 0 answered otherwise, -1 the call failed. */
int report_answer(const char *name, const pdofiles_rec *f, int rc, const load_file_result &out,
                  failed_call failed)
{
    if (rc != 0) {
        if (failed == CALL_LINK_LOST)
            LOG_MSG(LOG_WARNING, TAG_PDO, "PDO_LOAD_LINK_LOST", name, f->table);
        else if (failed == CALL_PASS_REFUSED)
            LOG_MSG(LOG_WARNING, TAG_PDO, "PDO_LOAD_PDO_FILE_REFUSED", name, f->table);
        else
            LOG_MSG(LOG_WARNING, TAG_PDO, "PDO_LOAD_PDO_FILE_FAILED", name, f->table,
                    out.exttab_log_file_name, out.bad_file_name, out.discard_file_name);
        LOG_MSG(LOG_WARNING, TAG_PDO, "PDO_LOAD_FILE_ERROR", f->table, out.return_code,
                log_quote(out.return_message));
        return -1;
    }
    if (std::strcmp(out.return_code, "SUCCESS") == 0) {
        LOG_MSG(LOG_INFO, TAG_PDO, "PDO_LOAD_SUCCESS_PDO_FILE", name, f->table, out.return_code,
                log_quote(out.return_message));
        return 1;
    }
    LOG_MSG(LOG_INFO, TAG_PDO, "PDO_LOAD_FILE_WITH_ERROR", name, f->table, out.return_code,
            log_quote(out.return_message));
    if (out.exttab_log_file_name[0])
        LOG_MSG(LOG_INFO, TAG_PDO, "PDO_LOAD_FILE_WITH_DISCARD_ROWS", name, f->table,
                out.exttab_log_file_name, out.bad_file_name, out.discard_file_name);
    return 0;
}

void forget_file(pdo_context *ctx, pdofiles_rec *f)
{
    pdo_drop_buffer(ctx, f);
    f->path.clear();
    f->table.clear();
    f->whole_lines_end = 0;
}

/*
 * Loads one data file, its buffered lines already written out; the file is
 * closed and forgotten by its table either way. *link_lost tells a broken
 * link from a refusal.
 */
int load_one(map_handle *h, pdofiles_rec *f, const tabcolumns_rec *cols, std::string *path,
             bool in_pass, bool *link_lost)
{
    ld_comm *c = h->ctx;
    pdo_context *ctx = c->pdo;
    if (f->file)
        fclose(f->file);
    f->file = nullptr;
    *path = f->path;
    const char *name = base_name(*path);
    load_file_result out;
    std::string letters;
    if (cols && cols->action_letters.data)
        letters.assign(cols->action_letters.data, cols->action_letters.length);
    int rc = pdo_qobload_load_file(ctx->db, c->conn, name, f->table.c_str(), ctx->vendor_id,
                                   letters.c_str(), &out);
    *link_lost = rc != 0 && zefdb_link_lost(ctx->db, c->conn) == 1;
    failed_call failed = !in_pass ? CALL_FILE_KEPT : *link_lost ? CALL_LINK_LOST : CALL_PASS_REFUSED;
    int result = report_answer(name, f, rc, out, failed);
    forget_file(ctx, f);
    return result;
}

/* Every data file of the pass in turn; stops at a broken link. */
template <typename Each> int each_file(map_handle *h, Each each)
{
    pdo_context *ctx = h->ctx->pdo;
    eh_visit_cursor cur;
    void *p = eh_visit(ctx->files, &cur);
    if (!p) {
        LOG_MSG(LOG_ERROR, TAG_PDO, "PDO_MSG_HASHTABLE_SEARCH_FAILED", "files");
        return -1;
    }
    time_t started = time(nullptr);
    int handled = 0;
    for (; p; p = eh_visit_next(ctx->files, &cur)) {
        pdofiles_rec *f = static_cast<pdofiles_rec *>(p);
        if (f->path.empty())
            continue;
        const tabcolumns_rec *cols = static_cast<const tabcolumns_rec *>(
            eh_find(ctx->table_columns, f->table.data(), static_cast<int32_t>(f->table.size())));
        handled++;
        if (!each(f, cols))
            break;
    }
    if (handled)
        LOG_MSG(LOG_AUDIT, TAG_PDO, "PDO_LOAD_FILES_TIME", static_cast<int>(time(nullptr) - started));
    return 1;
}

bool context_ok(const map_handle *h)
{
    if (!h || !h->ctx || !h->ctx->pdo) {
        LOG_MSG(LOG_ERROR, TAG_PDO, "GEN_MSG_PARAMETER_ERR");
        return false;
    }
    return true;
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
        LOG_MSG(LOG_FATAL, TAG_LOG, "LOG_MSG_ASSERT_FAILED");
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
    return zefdb_call(db, conn->name, LOAD_FILE_BLOCK, binds, 9) == 0 ? 0 : -1;
}

int pdo_load_files(map_handle *h)
{
    if (!context_ok(h))
        return -1;
    /* No file is loaded while its last lines are still in memory. */
    if (pdo_flush_files(h->ctx->pdo) != 1)
        return -1;
    int failed = 0;
    int visited = each_file(h, [&](pdofiles_rec *f, const tabcolumns_rec *cols) {
        std::string path;
        bool lost = false;
        int r = load_one(h, f, cols, &path, false, &lost);
        if (r >= 0)
            unlink(path.c_str()); /* a file whose call failed stays for the operator */
        if (r != 1)
            failed++;
        return true;
    });
    return visited == 1 && failed == 0 ? 1 : -1;
}

pdo_pass_result pdo_load_pass_files(map_handle *h)
{
    if (!context_ok(h))
        return PDO_PASS_REFUSED;
    pdo_context *ctx = h->ctx->pdo;
    /* A directory that does not take the last lines fails the pass before any call: the environment's. */
    if (pdo_flush_files(ctx) != 1)
        return PDO_PASS_LINK_LOST;
    bool refused = false, partial = false, lost = false;
    int visited = each_file(h, [&](pdofiles_rec *f, const tabcolumns_rec *cols) {
        std::string path, table = f->table;
        int r = load_one(h, f, cols, &path, true, &lost);
        ctx->passed.emplace_back(path, table);
        refused = refused || r < 0;
        partial = partial || r == 0;
        return !lost && !refused; /* an aborted transaction takes no more calls */
    });
    if (lost)
        return PDO_PASS_LINK_LOST;
    if (visited != 1 || refused)
        return PDO_PASS_REFUSED;
    return partial ? PDO_PASS_PARTIAL : PDO_PASS_LOADED;
}

void pdo_end_pass(pdo_context *ctx)
{
    if (!ctx)
        return;
    for (const auto &passed : ctx->passed)
        unlink(passed.first.c_str());
    ctx->passed.clear();
}

namespace {

/*
 * Appends a kept data file to the table's current one (after its own lines)
 * and deletes it: true when done. A copy that fails part-way is cut back to
 * the current file's last whole line, and the kept file stays.
 */
bool join_file(pdo_context *ctx, pdofiles_rec *f, const std::string &kept)
{
    if (pdo_write_buffer(ctx, f) != 1)
        return false;
    int in = open(kept.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    int out = fileno(f->file);
    char buf[65536];
    ssize_t n;
    bool ok = true;
    while (ok && ((n = read(in, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))) {
        for (ssize_t done = 0; ok && n > 0 && done < n;) {
            ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            ok = w > 0;
            done += w > 0 ? w : 0;
        }
    }
    ok = ok && n == 0;
    close(in);
    struct stat st;
    if (!ok || fstat(out, &st) != 0) {
        pdo_cut_to_whole_lines(f);
        return false;
    }
    f->whole_lines_end = static_cast<long>(st.st_size);
    unlink(kept.c_str());
    return true;
}

} // namespace

int pdo_restore_pass(pdo_context *ctx)
{
    if (!ctx)
        return -1;
    int result = 1;
    for (const auto &passed : ctx->passed) {
        const std::string &table = passed.second;
        pdofiles_rec *f = static_cast<pdofiles_rec *>(
            eh_find(ctx->files, table.data(), static_cast<int32_t>(table.size())));
        bool kept = false;
        if (f && f->path.empty()) {
            f->file = fopen(passed.first.c_str(), "a");
            struct stat st;
            if (f->file && fstat(fileno(f->file), &st) == 0) {
                f->path = passed.first;
                f->table = table;
                f->whole_lines_end = static_cast<long>(st.st_size);
                kept = true;
            } else if (f->file) {
                fclose(f->file);
                f->file = nullptr;
            }
        } else if (f && f->file) {
            kept = join_file(ctx, f, passed.first);
        }
        if (!kept) {
            LOG_MSG(LOG_WARNING, TAG_PDO, "PDO_FILE_LEFT", log_quote(passed.first.c_str()),
                    table);
            result = -1;
        }
    }
    ctx->passed.clear();
    return result;
}

int pdo_discard_files(pdo_context *ctx)
{
    if (!ctx || !ctx->files)
        return 0;
    pdo_end_pass(ctx);
    int discarded = 0;
    eh_visit_cursor cur;
    for (void *p = eh_visit(ctx->files, &cur); p; p = eh_visit_next(ctx->files, &cur)) {
        pdofiles_rec *f = static_cast<pdofiles_rec *>(p);
        if (f->path.empty())
            continue;
        if (f->file)
            fclose(f->file);
        f->file = nullptr;
        unlink(f->path.c_str());
        forget_file(ctx, f);
        discarded++;
    }
    return discarded;
}

int pdo_has_files(const pdo_context *ctx)
{
    if (!ctx || !ctx->files)
        return 0;
    eh_visit_cursor cur;
    for (void *p = eh_visit(ctx->files, &cur); p; p = eh_visit_next(ctx->files, &cur))
        if (!static_cast<pdofiles_rec *>(p)->path.empty())
            return 1;
    return 0;
}
