/*
 * The data-availability module's view of its settings and of a row: the
 * lookups over data_avail_struct (names compared ignoring case), the skip of
 * a missing fact (one WARNING per table and process), the local-time texts
 * of the DA files, and the separator of the in-memory fact keys.
 */
#ifndef OX_DA_SETTINGS_H
#define OX_DA_SETTINGS_H

#include <string>

struct data_avail_struct;
struct map_handle;
struct row_object;
struct tablename_rec;


/* Joins the parts of a fact key: a byte no value of a DA line can hold. */
const char DA_KEY_SEPARATOR = '\x1f';

/* The datasource's settings, or none. */
const data_avail_struct *da_settings(map_handle *h);

/* The dictionary entry of the table, or none. */
const tablename_rec *da_find_table(const data_avail_struct *da, const char *table);

/* The block id of the block name, or 0 when it is not configured. */
int da_find_block_id(const data_avail_struct *da, const char *block_name);

/* Logs, once per table and process, that the table's facts are not recorded and why. */
void da_skip_table(const char *table, const char *why);

/* "%d%b%y%H%M%S" of the local time of t (for example 05Jan09143000); valid until the next call. */
const std::string &da_time_text(long t);

/* "%Y%b%d000000": local midnight of the day of t (for example 2009Jan05000000). */
const std::string &da_day_text(long t);

/* Appends the decimal text of n (the parts of fact keys and lines). */
std::string &da_append_number(std::string &to, long n);

/* A row restored from a dump: no interval. */
bool da_restored_row(const row_object *row);

#endif
