/*
 * Reload requests: rows of lc_reread that ask the running loaders of a
 * datasource to reload their load configuration or their alarm definitions.
 * The main loop polls them on every pass; the poll also purges requests older
 * than their lifetime.
 */
#ifndef OX_LC_REREAD_H
#define OX_LC_REREAD_H

#include <ctime>
#include <string>

#include "name_and_version.h"

struct zefdb_ctx;
struct zefdb_handle;

struct lc_reread_flags {
    char alarm;   /* an "Alarm" request was found */
    char loadmap; /* a "loadmap" request was found */
};

/*
 * The requests of the datasource newer than the bookmark of nv, which moves
 * to the newest one served. Both flags 0 when there are none or the poll
 * failed; a failed poll moves nothing and purges nothing, so it is simply
 * repeated on the next pass.
 */
lc_reread_flags check_lc_reread(name_and_version_rec *nv, zefdb_ctx *ctx, zefdb_handle *h);

/*
 * Sets the bookmark to a time as the database wrote it ("YYYY-MM-DD
 * HH24:MI:SS"); an empty or malformed text leaves it unchanged (0).
 */
int lc_set_reread_bookmark(name_and_version_rec *nv, const std::string &db_text);

/* A database time text "YYYY-MM-DD HH24:MI:SS" read as a local time: 1, or 0 when malformed. */
int lc_db_time_to_time_t(const std::string &db_text, time_t *out);

#endif
