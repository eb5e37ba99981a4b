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

/*
 * A new dump file of this process holding count records written by
 * write_records: made under a temporary name (O_EXCL|O_NOFOLLOW, 0600) in
 * the first usable dump directory and given its final name only when
 * complete. 1 done, 0 failure (logged); the path in *path.
 */
int dump_write_file(const std::string &name, int datasource_id, int count,
                    const std::function<int(FILE *)> &write_records, std::string *path);

/* Reads of f from here on are bounded by the bytes left in it. */
void dump_read_begin(FILE *f);

/* "VIDireve_cache-<name>-<datasource id>-" */
std::string dump_prefix(const std::string &name, int datasource_id);

#endif
