/*
 * The loader's name-and-version record: which datasource this process serves
 * (from -name and -version), and the bookmark of the reload requests already
 * served. The driver owns it (a static, zeroed before the options are parsed);
 * the load configuration fills in the datasource id and the bookmark, and the
 * reload poll advances the bookmark.
 */
#ifndef OX_NAME_AND_VERSION_H
#define OX_NAME_AND_VERSION_H

#include <cstdint>
#include <ctime>

struct name_and_version_rec {
    char *name;             /* datasource name (owned by the driver) */
    char *version;          /* datasource version (owned by the driver) */
    time_t last_read;       /* newest reload request served, as a local time; 0 at start */
    int64_t reread_timeout; /* seconds after which reload requests are purged */
    int datasource_id;      /* filled when the datasource row is read */
    /*
     * The bookmark as the database wrote it ("YYYY-MM-DD HH24:MI:SS" in the
     * database's own clock), or empty. The poll compares against this text, so
     * a change of the process's time zone cannot move the bookmark.
     */
    char last_read_text[32];
};

/* Lifetime of a reload request when none (or a nonsensical one) is configured. */
enum { LC_REREAD_DEFAULT_TIMEOUT = 7200 };

#endif
