/*
 * Pieces of the record road shared by its files inside the loader core.
 */
#ifndef OX_MAP_RECORD_ROAD_H
#define OX_MAP_RECORD_ROAD_H

#include <string>

struct map_handle;

/* Writes and commits the failed-file row of the named input file: 1, or 0 (logged). */
int map_write_failed_file_row(map_handle *h, const std::string &file_name, int records);

/* A SQL text literal: every quote doubled (the server runs with standard strings). */
std::string map_sql_quoted(const char *text);

/* Frees and clears what one (record, block) pair put into the run state. */
void map_tidy_pair(map_handle *h);

#endif
