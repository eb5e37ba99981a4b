/*
 * The NC engine's entry: the NC context of one loader process (nc_init,
 * nc_tidy), its re-binding after a database reconnect (nc_reinit) and the
 * check after a configuration reload (nc_reinit_search).
 *
 * This build has no NC engine yet. Its context never attaches an NC area, so
 * the shared segment's overflow flag reads as clear, and a load map that
 * names NC tables (an NC block, or a traffic table paired with an NC table)
 * is refused by nc_init with an ERROR naming the table: such a configuration
 * cannot be loaded correctly without the engine.
 */
#ifndef OX_NC_ENGINE_H
#define OX_NC_ENGINE_H

#include "htmem.h"

/* A new context, or nullptr (logged). */
nc_context *nc_init(zefdb_ctx *db, zefdb_handle *conn, lc_context *lc);
/* Frees the context; flag is passed on to the segment detach. 1, or 0 for none. */
int nc_tidy(nc_context *nc, int flag);
/* Takes the renewed database context and connection: 1, or 0 for no context. */
int nc_reinit(zefdb_ctx *db, zefdb_handle *conn, nc_context *nc);
/* 1 when every NC table of the configuration has its descriptor in the NC area, else 0. */
int nc_reinit_search(nc_context *nc, zefdb_ctx *db, zefdb_handle *conn);

#endif
