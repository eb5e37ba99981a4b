/* Texts of the run state that the column evaluation and the resolver both read. */
#ifndef OX_RUN_STATE_TEXTS_H
#define OX_RUN_STATE_TEXTS_H

#include "isi.h"
#include "ld_comm.h"

/* The current record's block name, or "" without a record. */
inline const char *record_block_name(const map_state *st)
{
    return st && st->rec && st->rec->block_name ? st->rec->block_name : "";
}

/* text, or "undefined" when it is absent. */
inline const char *or_undefined(const char *text) { return text ? text : "undefined"; }

#endif
