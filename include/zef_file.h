/* File helpers: moving a file (rename, or a checked copy across file systems), existence, and
 * opening the process's own files (log, pid file) for appending. */
#ifndef OX_ZEF_FILE_H
#define OX_ZEF_FILE_H

/*
 * Moves from to to, never replacing an existing to: 0 after a rename (or a
 * hard link and unlink); when no rename is possible (another file system),
 * copies from into a new file to (never through a symbolic link, with from's
 * permission bits) and removes from. -1 with errno on any failure (EEXIST
 * when to exists), in which case from is kept and no copy is left behind.
 */
int zef_file_move(const char *from, const char *to);
/* 1 when a status query of path succeeds, else 0. */
int zef_file_exists(const char *path);
/*
 * Opens path for appending, creating it (mode 0666 less the umask) when it is
 * missing: a blocking descriptor that closes on exec, or -1 with errno set.
 * The open itself never blocks, and only a regular file is taken: a FIFO
 * (which would wait for its reader) or a device is refused with EINVAL, a
 * directory with EISDIR, and a symbolic link (which another user may have
 * planted there) with ELOOP.
 */
int zef_file_open_append(const char *path);

#endif
