/*
 * The lines of each open data file, gathered in memory and written to the
 * file in large chunks (one write per chunk, not per row). The memory is
 * bounded in total, whatever the number of tables open at once. The load
 * pass writes every buffer out before its first call, so no file is loaded
 * while its last lines are still in memory.
 */
#ifndef OX_PDO_BUFFER_H
#define OX_PDO_BUFFER_H

#include <string>

struct pdo_context;
struct pdofiles_rec;

/*
 * Takes a row's lines for the data file: 1; 3 the directory did not take a
 * chunk that had to be written first (full, quota, size limit, I/O error,
 * read-only, no permission); -1 any other write failure. On failure the
 * row's lines are not taken, the file on disk is at its last whole line and
 * the lines taken before stay buffered.
 */
int pdo_buffer_lines(pdo_context *ctx, pdofiles_rec *f, const std::string &text);

/* Forgets the file's buffered lines (the file is discarded or was written out). */
void pdo_drop_buffer(pdo_context *ctx, pdofiles_rec *f);

/*
 * Writes the file's buffered lines out and frees the buffer: 1, 3 or -1 as
 * for pdo_buffer_lines; on failure the lines stay buffered.
 */
int pdo_write_buffer(pdo_context *ctx, pdofiles_rec *f);

/* Cuts the data file back to its last whole line, so that the next write starts a line of its own. */
void pdo_cut_to_whole_lines(pdofiles_rec *f);

#endif
