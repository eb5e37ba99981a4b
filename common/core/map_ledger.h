/*
 * The load ledger inside the loader core: the identity of an input file
 * (datasource, name, size, modification time, content digest) and its row in
 * qob_load_ledger, written in the transaction that loads the file's rows, so
 * that a file whose rows committed is never loaded again.
 */
#ifndef OX_MAP_LEDGER_H
#define OX_MAP_LEDGER_H

#include <string>

struct map_handle;

struct ledger_key {
    int datasource_id = 0;
    std::string name;
    long long size = 0;
    long long mtime = 0;
    long long digest = 0; /* 64-bit FNV-1a of the content, as a signed number */
};

/* What the ledger knows of a file. */
enum ledger_lookup {
    LEDGER_NOT_LOADED = 0,
    LEDGER_LOADED = 1,
    LEDGER_UNREACHABLE = -1   /* the database could not be asked */
};

/* The open input file's identity: true, or false (logged) when it cannot be read. */
bool map_ledger_key(map_handle *h, ledger_key *key);

/* The ledger's row of the file: its outcome and record count when it was loaded. */
ledger_lookup map_ledger_find(map_handle *h, const ledger_key &key, bool *good, int *records);

/* The INSERT of the file's row inside the open transaction: 1, or 0 (logged). */
int map_ledger_record(map_handle *h, const ledger_key &key, bool good, int records);


#endif
