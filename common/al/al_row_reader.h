/*
 * Reading one row of a statement through the database layer for the alarm
 * tables: texts whole, with a length limit, and 32-bit numbers; the module's
 * clock and the shared-record accessors every part of the engine uses.
 */
#ifndef OX_AL_ROW_READER_H
#define OX_AL_ROW_READER_H

#include <cstdint>
#include <cstring>
#include <string>

#include "alarms.h"
#include "zefdb.h"


/* 0 value, 1 NULL or empty, -1 unreadable; a text longer than max_len: 2. */
int al_read_text(zefdb_ctx *db, zefdb_row_desc *row, int col, size_t max_len, std::string *out);
/* 0 value, 1 NULL, -1 unreadable. */
int al_read_int(zefdb_ctx *db, zefdb_row_desc *row, int col, int32_t *out);

/* The record at p in the segment (unaligned): copy in and out. */
inline alarm_state_rec al_load_rec(const char *p)
{
    alarm_state_rec r;
    std::memcpy(&r, p, sizeof r);
    return r;
}
inline void al_store_rec(char *p, const alarm_state_rec &r) { std::memcpy(p, &r, sizeof r); }

/* The full integer of an expression result (leading blanks and sign; no digits: 0). */
int64_t al_result_number(const char *text);

/* The segment name of the loader (the NC context's), or none. */
const char *al_shm_name(map_handle *h);

#endif
