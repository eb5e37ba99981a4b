/*
 * nc_cache: the NC tables cached in the shared segment. One descriptor per
 * NC table (nc_table_desc) with its column records (nc_col_rec), the
 * segment-wide column index (nc_col_table_rec), the version index of every
 * element (nc_record_entry, newest first per key) and the packed rows
 * (nc_record) in the table's data area; the one-time build of the area from
 * the database (htable_init), the readers, and the one writer that stores a
 * version (nc_shm_insert, used by the build and by the resolution).
 *
 * Every record here is a shared-memory format: layout fixed, host byte
 * order, pointers are segment addresses valid in every process.
 *
 * Locking: readers need the segment's read or write lock, nc_shm_insert and
 * nc_slot_write the write lock; none of them takes a lock itself.
 *
 * Versions are handed out as nc_record_entry handles. An entry never moves,
 * but a table's data area moves when it grows (nc_shm_insert, in any
 * process), so a record address is only good until the next growth or the
 * next release of the lock: resolve it again with htable_record.
 */
#ifndef OX_NC_CACHE_H
#define OX_NC_CACHE_H

#include <cstddef>
#include <cstdint>

#include "htmem.h"

struct zef_ht_table;
struct zefdb_ctx;
struct zefdb_handle;
struct nctab_stats;

/* Storage type of a value (nc_col_type). */
enum nc_col_type {
    NC_TYPE_INT = 1,   /* 32-bit binary integer in the slot's first 4 bytes */
    NC_TYPE_NULL = 2,  /* the marker text "NULL" */
    NC_TYPE_TEXT = 3   /* NUL-terminated text */
};

/* Slot width of a time column (TIMESTAMP, ENDSTAMP). */
constexpr int32_t NC_TIME_SLOT_WIDTH = 22;
/* Narrowest text slot: the "NULL" marker with its NUL always fits. */
constexpr int32_t NC_MIN_TEXT_SLOT_WIDTH = 5;
/* Longest access-key value a version entry holds. */
constexpr int32_t NC_MAX_KEY_LEN = 254;
/* Data area of a table at build time, at the least. */
constexpr int64_t NC_MIN_DATA_AREA = 655360;

struct nc_table_desc {
    char name[136];               /* as configured; the key in nc_meta.desc_table */
    zef_ht_table *col_hash;       /* nc_col_rec by column name */
    char *data_area;              /* the packed nc_record of every version */
    int32_t used;                 /* bytes of the data area in use */
    int32_t pad1;
    zef_ht_table *version_index;  /* nc_record_entry by access-key value, newest first */
    int32_t area_size;            /* bytes allocated for the data area */
    int32_t pad2;
    zef_ht_table *flapping;       /* flapping records of the rehoming control */
};

struct nc_col_rec {
    char name[130];       /* dictionary spelling (upper case) */
    int16_t key_flag;     /* 1 for the access-key column */
    int32_t offset;       /* of the slot in the packed record */
    int32_t width;        /* of the slot, bytes */
    int32_t column_id;    /* from 1 */
};

struct nc_col_table_rec {
    char column[129];
    char table[129];
    int16_t key_flag;
};

struct nc_record_entry {
    char key[256];          /* access-key value, NUL-terminated */
    int64_t version_time;   /* seconds; a first version read from the database is negated */
    int32_t record_offset;  /* of the version's nc_record in the data area */
    int32_t pad;
};

/* The packed row of one version: one slot per column, in column-id order. */
typedef char nc_record;

static_assert(offsetof(nc_table_desc, col_hash) == 136, "nc_table_desc layout");
static_assert(offsetof(nc_table_desc, data_area) == 144, "nc_table_desc layout");
static_assert(offsetof(nc_table_desc, used) == 152, "nc_table_desc layout");
static_assert(offsetof(nc_table_desc, version_index) == 160, "nc_table_desc layout");
static_assert(offsetof(nc_table_desc, area_size) == 168, "nc_table_desc layout");
static_assert(offsetof(nc_table_desc, flapping) == 176, "nc_table_desc layout");
static_assert(sizeof(nc_table_desc) == 184, "nc_table_desc layout");
static_assert(offsetof(nc_col_rec, key_flag) == 130, "nc_col_rec layout");
static_assert(offsetof(nc_col_rec, offset) == 132, "nc_col_rec layout");
static_assert(offsetof(nc_col_rec, width) == 136, "nc_col_rec layout");
static_assert(offsetof(nc_col_rec, column_id) == 140, "nc_col_rec layout");
static_assert(sizeof(nc_col_rec) == 144, "nc_col_rec layout");
static_assert(offsetof(nc_col_table_rec, table) == 129, "nc_col_table_rec layout");
static_assert(offsetof(nc_col_table_rec, key_flag) == 258, "nc_col_table_rec layout");
static_assert(sizeof(nc_col_table_rec) == 260, "nc_col_table_rec layout");
static_assert(offsetof(nc_record_entry, version_time) == 256, "nc_record_entry layout");
static_assert(offsetof(nc_record_entry, record_offset) == 264, "nc_record_entry layout");
static_assert(sizeof(nc_record_entry) == 272, "nc_record_entry layout");

/*
 * Attaches to the NC area, building it from the database when this process
 * creates it: 1 built, 0 attached to an existing area, -1 failure. A build
 * that fails after the area was created raises the overflow flag, so that
 * every loader stops and the next start builds a fresh segment.
 * nc->stats must hold the statistics of every NC table (nc_calc_size).
 */
int htable_init(int64_t estimate, nc_context *nc, zefdb_ctx *db, zefdb_handle *conn);

/* The table's descriptor (exact name), or nullptr (logged). */
nc_table_desc *htable_find_desc(const char *name, nc_context *nc);

/*
 * The version of key valid at t (t = 0: the newest), or nullptr. *next (when
 * given) becomes the next newer version: nullptr when the result is the
 * newest; the oldest version when every version is later than t; nullptr
 * when the key has none. Times are compared signed.
 */
nc_record_entry *htable_lookup(nc_table_desc *desc, const char *key, int64_t t,
                               nc_record_entry **next);

/* The version's packed record at its current place, or nullptr for a broken offset. */
nc_record *htable_record(const nc_table_desc *desc, const nc_record_entry *entry);

/* The column's record (exact, upper-case name), or nullptr. */
const nc_col_rec *htable_find_col(const nc_table_desc *desc, const char *colname);

/* The column's slot in rec, or nullptr (logged) when the table has no such column. */
char *htable_lookup_colval(nc_table_desc *desc, nc_record *rec, const char *colname);

/*
 * The table's columns in column-id order into cols[0..cap): their number,
 * or -1 when cap is too small or the ids are not 1..n.
 */
int32_t htable_col_list(const nc_table_desc *desc, const nc_col_rec **cols, int32_t cap);

/* Detaches from the segment: 1, or 0 (logged). flag is passed on. */
int htable_tidy(nc_context *nc, const char *shm_name, int flag);

/* 1 when the column holds binary integers (NC_ID, VENDOR_ID, TECH_ID, TIMESTAMP, ENDSTAMP). */
int nc_col_is_binary(const char *colname);

/*
 * Writes one value into its slot: 1, or 0 when it does not fit (a text of
 * width or more bytes, an integer type that is no 32-bit decimal, a slot too
 * narrow for its type); nothing is written then. NC_TYPE_NULL ignores value.
 */
int nc_slot_write(char *slot, int32_t width, const char *value, int32_t type);

/* 1 when the value would fit its slot (nc_slot_write would answer 1). */
int nc_slot_fits(int32_t width, const char *value, int32_t type);

/*
 * Reads a slot of a binary column: 1 and *value for an integer, 0 for the
 * "NULL" marker (or a slot that holds no integer).
 */
int nc_slot_int(const char *slot, int32_t width, int32_t *value);

/*
 * The slot as text into dst (cap bytes, at least 12): binary integers as
 * decimal text, the marker as "NULL", texts as they are (cut to fit).
 */
void nc_slot_text(const nc_col_rec *col, const char *slot, char *dst, size_t cap);

/*
 * Stores one version (under the write lock): ncols values in column-id
 * order (values[i] for column id i+1; nullptr with NC_TYPE_NULL), their slot
 * widths and storage types; cols names them for the messages. The data area
 * grows by 1.95 when the row does not fit; a size that would not fit its
 * counter counts as a full segment. Every value is checked against its slot
 * before anything is written. loading = 0 counts a new row in stats.
 * The new entry, or nullptr (logged; the overflow flag raised when the
 * segment is full).
 */
nc_record_entry *nc_shm_insert(nctab_stats *stats, nc_table_desc *desc, const char *key,
                               int64_t start_time, int32_t ncols, const char *const *cols,
                               const char *const *values, const int32_t *widths,
                               const int32_t *types, nc_context *nc, int loading);

/*
 * A version that stops being its element's first (a new first version is
 * written before it): its start loses the negative sign, in the entry and in
 * its TIMESTAMP slot, as the database row does, so that one start per
 * element is ever negated. The chain order stays: a first version is the
 * oldest of its chain with either sign. 1, or 0 when the version is not in
 * its key's chain. Under the write lock.
 */
int nc_shm_unmark_first(nc_table_desc *desc, const nc_record_entry *version);

#endif
