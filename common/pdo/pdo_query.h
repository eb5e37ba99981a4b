/*
 * The bulk output's dictionary and load-map reads: the first item of every
 * row of one query, as text (numbers in decimal), through the database layer.
 */
#ifndef OX_PDO_QUERY_H
#define OX_PDO_QUERY_H

#include <string>
#include <vector>

#include "zefdb.h"

/* One value of a read: absent for SQL NULL. */
struct pdo_value {
    bool present;
    std::string text;
};

/*
 * Runs the query and collects item 0 of each row: true, or false after
 * ERROR PDO_QUERY_EXEC_ERROR with the statement.
 */
bool pdo_read_first_items(zefdb_ctx *db, zefdb_handle *conn, const std::string &sql,
                          std::vector<pdo_value> *rows);

/* The text with every quote character doubled, for a literal of a statement. */
std::string pdo_sql_text(const std::string &text);

/*
 * A failure of the data-file directory itself (full, quota, size limit, I/O
 * error, read-only, no permission): the environment's, never an input file's.
 */
bool pdo_directory_refuses(int error);

/* The module tag of every bulk-output message. */

#endif
