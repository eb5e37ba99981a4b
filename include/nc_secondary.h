/*
 * nc_secondary: the secondary NC tables. A secondary table is an NC table
 * whose relation row names a master NC table; it has no input block of its
 * own and is brought up to date from every master record that the
 * resolution inserted or updated. Its versions live in the database and in
 * the shared cache like those of a primary table.
 */
#ifndef OX_NC_SECONDARY_H
#define OX_NC_SECONDARY_H

#include <cstdint>

#include "htmem.h"

struct nc_col_rec;

/* Results of the secondary pass; the resolution hands them on as its own
 * (the same values as its NC_SEC_INSERT_FAILED, NC_SEC_UPDATE_FAILED, NC_DUPLICATE). */
enum nc_sec_result {
    NC_SEC_DONE = 1,          /* also when there was nothing to do */
    NC_SEC_INS_FAILED = 4,
    NC_SEC_UPD_FAILED = 5,
    NC_SEC_DUPLICATE = 7,
    NC_SEC_FAILED = -1
};

/*
 * Brings every secondary table of master (relation rows whose master_tabname
 * equals it without regard to case, in relation order) up to date from the
 * master record: cols and values are the master's nc_input_array (slot i for
 * column id i+1, a value may be absent), ts_idx its "timestamp" slot, count
 * its column count. *locked is the caller's lock-held byte: for each
 * secondary table with a key value in the record the pass takes the
 * segment's write lock (re-taking a held read lock), does the table's
 * lookup, statements and cache change under it and releases it (*locked =
 * 0); otherwise the lock is left as it was. The first result other than
 * NC_SEC_DONE is returned.
 */
int nc_upd_secondary_tables(const char *master, const nc_col_rec *const *cols,
                            const char *const *values, int ts_idx, int count, long record_time,
                            nc_context *nc, char *locked);

/*
 * The update of one secondary row: SET (names) = (SELECT values FROM DUAL)
 * for the row whose key_col equals key_value and whose start, stored plain
 * or negated as a first version, is start_time. quote[i] = 1 writes value i
 * as a text literal (quotes doubled); a time column (TIMESTAMP, ENDSTAMP)
 * takes the date literal of its seconds; any other value must be a decimal
 * integer or NULL. Names must be plain identifiers. A new text (free()), or
 * nullptr (logged) for a refused name or value.
 */
char *nc_form_sec_update_stmt(const char *table, int count, char **names, char **values,
                              char *quote, const char *key_col, const char *key_value,
                              int start_time);

#endif
