/*
 * The data files' line buffers: a row's lines join its file's buffer, which
 * is written out once a chunk has gathered, when all buffers together hold
 * too much memory, and before any load, stop or reload hands the file on. A
 * failed write cuts the file back to its last whole line on disk; the lines
 * stay buffered, so the file never holds half a line and nothing taken is
 * lost. The directory's refusal is the environment's failure: the caller
 * puts the input file back and drops the data files.
 */
#include "pdo_buffer.h"

#include <unistd.h>

#include <cerrno>

#include "eh_table.h"
#include "log.h"
#include "pdo.h"
#include "pdo_query.h"
#include "log_tags.h"

namespace {

/* One write per chunk of a busy file. */
const size_t CHUNK = 256 * 1024;
/* All buffers together: past this, every buffer is written out and freed. */
const size_t HELD_LIMIT = 4 * 1024 * 1024;

/*
 * Appends the buffered lines with the file's own descriptor (opened for
 * appending; the stream itself buffers nothing): 1, 3 or -1. The buffer is
 * emptied only when every byte is in the file.
 */
int write_lines(const pdo_context *ctx, pdofiles_rec *f)
{
    const std::string &text = f->buffered;
    size_t done = 0;
    int fd = fileno(f->file);
    while (done < text.size()) {
        ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        done += static_cast<size_t>(w);
    }
    if (done == text.size()) {
        f->whole_lines_end += static_cast<long>(text.size());
        f->buffered.clear();
        return 1;
    }
    int e = errno;
    pdo_cut_to_whole_lines(f);
    if (pdo_directory_refuses(e)) {
        LOG_MSG(LOG_FATAL, TAG_PDO, "PDO_DIR_ACCESS_ERROR", log_quote(ctx->dir_path.c_str()));
        return 3;
    }
    LOG_MSG(LOG_ERROR, TAG_PDO, "PDO_ERROR_WRITING_TO_PDO_FILE", log_quote(f->path.c_str()));
    return -1;
}

/* Gives the buffer's memory back; an empty string keeps a capacity of its own, counted from the start. */
void release(pdo_context *ctx, pdofiles_rec *f)
{
    size_t held = f->buffered.capacity();
    std::string().swap(f->buffered);
    ctx->buffered_held -= held - f->buffered.capacity();
}

/* Writes every buffer out and frees it: 1, or the first failure's answer (the others are still written). */
int write_all(pdo_context *ctx)
{
    int result = 1;
    eh_visit_cursor cur;
    for (void *p = eh_visit(ctx->files, &cur); p; p = eh_visit_next(ctx->files, &cur)) {
        int rc = pdo_write_buffer(ctx, static_cast<pdofiles_rec *>(p));
        if (rc != 1 && result == 1)
            result = rc;
    }
    return result;
}

} // namespace

int pdo_write_buffer(pdo_context *ctx, pdofiles_rec *f)
{
    if (!f->buffered.empty() && f->file) {
        int rc = write_lines(ctx, f);
        if (rc != 1)
            return rc;
    }
    release(ctx, f);
    return 1;
}

void pdo_drop_buffer(pdo_context *ctx, pdofiles_rec *f)
{
    release(ctx, f);
}

int pdo_buffer_lines(pdo_context *ctx, pdofiles_rec *f, const std::string &text)
{
    if (!f->buffered.empty() && f->buffered.size() + text.size() > CHUNK) {
        int rc = write_lines(ctx, f);
        if (rc != 1)
            return rc;
    }
    if (ctx->buffered_held > HELD_LIMIT) {
        int rc = write_all(ctx);
        if (rc != 1)
            return rc;
    }
    size_t before = f->buffered.capacity();
    f->buffered += text;
    ctx->buffered_held += f->buffered.capacity() - before;
    /* A row bigger than a chunk goes out at once, so that the buffer does not keep its size. */
    if (f->buffered.size() > CHUNK) {
        int rc = write_lines(ctx, f);
        if (rc != 1) {
            f->buffered.resize(f->buffered.size() - text.size());
            return rc;
        }
        release(ctx, f);
    }
    return 1;
}

int pdo_flush_files(pdo_context *ctx)
{
    if (!ctx || !ctx->files) {
        LOG_MSG(LOG_ERROR, TAG_PDO, "GEN_MSG_PARAMETER_ERR");
        return -1;
    }
    return write_all(ctx);
}

void pdo_cut_to_whole_lines(pdofiles_rec *f)
{
    if (ftruncate(fileno(f->file), f->whole_lines_end) != 0)
        LOG_MSG(LOG_ERROR, TAG_PDO, "PDO_ERROR_WRITING_TO_PDO_FILE", log_quote(f->path.c_str()));
}
