/*
 * Inside the record-cache module: the dump file writer shared by rc_dump,
 * rc_tidy and rc_restore (rows it could not save), and the read bound of the
 * dump primitives.
 */
#ifndef OX_RC_CACHE_DUMP_H
#define OX_RC_CACHE_DUMP_H

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

struct map_handle;

/*
 * A new dump file of this process holding count records written by
 * write_records: made under a temporary name (O_EXCL|O_NOFOLLOW, 0600) in
 * the first usable dump directory and given its final name only when
 * complete. 1 done, 0 failure (logged); the path in *path.
 */
int dump_write_file(const std::string &name, int datasource_id, int count,
                    const std::function<int(FILE *)> &write_records, std::string *path);

/*
 * The journal of a generation, written as dump_write_file writes a dump but
 * under its generation's name (replacing a stale file of that name), the
 * directory synced after the rename. 1 done, 0 failure (logged).
 */
int journal_write_file(const std::string &name, int datasource_id, long long generation, int count,
                       const std::function<int(FILE *)> &write_records, std::string *path,
                       const char *suffix = ".dump");
/* "<dump prefix>gen<generation><suffix>": the journal (".dump") or its kept notifications (".notes") */
std::string journal_file_name(const std::string &name, int datasource_id, long long generation,
                              const char *suffix = ".dump");
/* The generation of "<prefix>gen<digits><suffix>", or -1 for any other name. */
long long journal_generation_of(const std::string &entry, const std::string &prefix,
                                const char *suffix);
/* A readable stream of the bytes (a temporary file: the read bounds need one); nullptr (logged). */
FILE *dump_bytes_stream(const std::string &bytes);

/* The usable dump directories in their order (made when create). */
std::vector<std::string> dump_dir_list(bool create);
/* The names in a dir, in directory order (a listing error logged). */
std::vector<std::string> dump_dir_entries(const std::string &dir);
/* The entry is a dump file of some process ("<prefix><digits>.dump"). */
bool dump_is_process_file(const std::string &entry, const std::string &prefix);
/*
 * A dump or journal file read whole: its record count and record bytes, the
 * file locked while it is read. 1 read; 0 refused or locked (logged); -1 unreadable
 * (put aside as .partial, logged).
 */
/* A file that failed part-way, renamed <path>.partial so that its rows are never applied twice (logged). */
void dump_put_aside(const std::string &path);
int dump_read_whole(const std::string &path, int *rows, std::string *bytes);
/*
 * Writes rows records of f through restore (rows not written kept in
 * *unsaved as dump records). The records read; fewer than rows when one
 * could not be read.
 */
int dump_restore_records(map_handle *h, FILE *f, int rows, int (*restore)(map_handle *, FILE *),
                         std::vector<std::string> *unsaved);

/* Reads of f from here on are bounded by the bytes left in it. */
void dump_read_begin(FILE *f);

/* "VIDireve_cache-<name>-<datasource id>-" */
std::string dump_prefix(const std::string &name, int datasource_id);

#endif
