/*
 * nc_resolve: the resolution of one NC record to the version of its element
 * valid at the record's time (nc_validate), and the writers that carry out
 * what it decides, first in the database (one committed statement each),
 * then in the shared cache: a first or new version (nc_insert), a change or
 * backdate in place (nc_update), the end stamp of the version before
 * (update_primary_endstamp), and the entity mirror of hierarchy mode 2.
 */
#ifndef OX_NC_RESOLVE_H
#define OX_NC_RESOLVE_H

#include <cstdint>
#include <forward_list>
#include <string>
#include <vector>

#include "htmem.h"

struct map_handle;
struct nc_table_desc;
struct nc_col_rec;
struct nc_record_entry;
struct nctab_stats;

enum nc_validate_result {
    NC_RESOLVED = 1,
    NC_INSERT_FAILED = 2,
    NC_SEC_INSERT_FAILED = 4,
    NC_SEC_UPDATE_FAILED = 5,
    NC_FLAPPING = 6,
    NC_DUPLICATE = 7,
    NC_INVALID = -1
};

enum nc_change_code { NC_UNCHANGED = 0, NC_REHOME_IGNORED = 1, NC_REHOME_ALLOWED = 2, NC_ATTR_CHANGED = 3 };

/* The record in the table's column order: slot i holds column id i+1. */
struct nc_input_array {
    std::vector<const nc_col_rec *> cols;
    std::vector<const char *> values;   /* nullptr: the record has no value */
    std::vector<int32_t> offsets;
    std::vector<int32_t> widths;
    int32_t count = 0;
    std::forward_list<std::string> owned;   /* texts that values point at */
};

struct nc_compare_result {
    bool rehome_changed = false;
    bool rehome_from_null = false;
    bool attr_changed = false;
    bool attr_from_null = false;
    bool rehome_applied = false;
    std::vector<int> codes;                 /* nc_change_code per slot */
    std::vector<std::string> old_values;    /* stored text of a changed slot */
    std::vector<char> has_old;
};

struct nc_write_flags {
    char attr_update = 0;
    char insert = 0;
    char backdate = 0;
    char close_previous = 0;
    char first_version = 0;
    char before_all = 0;
};

/*
 * Resolves one NC record: names/values (count pairs, the last one ENDSTAMP)
 * at record_time. NC_RESOLVED with *nc_id, or another nc_validate_result.
 * *rehomed is set when an allowed rehoming change made a new version.
 * The reparent window and the hierarchy mode come from nc (day_start,
 * reparent_time, hierarchy_mode, set by the loader); h serves the entity
 * mirror alone.
 */
int nc_validate(map_handle *h, const char *table, char **names, char **values, int count,
                long record_time, nc_context *nc, char *rehomed, int *nc_id);

/* The value of the first pair named name (any case) whose value is set; *ok 0 for bad arguments. */
const char *nc_get_field_value(const char *name, char **names, char **values, int count, char *ok);

/* Compares the record with one stored version (read lock held). */
bool compare_primary_nc_cols(nc_context *nc, const nc_input_array &in, const nc_record_entry *version,
                             nc_table_desc *desc, const char *table, std::vector<int> &update,
                             const nctab_stats *stats, std::vector<signed char> &rehome_list,
                             nc_compare_result *out);

/* Rehoming events of a comparison: "processed" for code 2, "ignored" for code 1. */
void log_rehoming_events(nc_context *nc, const nc_compare_result *cmp, const char *table,
                         const nc_input_array &in, int key_idx, long when);

/* Writers: the caller holds the write lock. */
nc_record_entry *nc_insert(const char *table, const char *key_col, nc_input_array &in,
                           nc_context *nc, nc_write_flags flags, const nc_record_entry *matched,
                           const nc_record_entry *next, const nc_compare_result *cmp);
nc_record_entry *nc_update(const char *table, const char *key_col, nc_input_array &in,
                           nc_context *nc, int backdate, char first_version, int64_t matched_time,
                           int32_t nc_id, std::vector<int> &update, const nc_compare_result *cmp);
int update_primary_endstamp(const char *table, const char *key_col, nc_input_array &in,
                            nc_context *nc, nc_write_flags flags, const nc_record_entry *version,
                            nc_table_desc *desc, const nc_compare_result *cmp);
nc_record_entry *nc_shm_update(nc_table_desc *desc, const char *key, int64_t start_time,
                               const nc_input_array &in, const std::vector<const char *> &values,
                               const std::vector<int32_t> &types, const std::vector<int> &update,
                               nc_context *nc, const nc_compare_result *cmp);

/*
 * Statement texts (new heap texts, the caller frees them), or nullptr when a
 * name is no plain identifier or an unquoted value is neither a number, NULL
 * nor the table's sequence. Time columns (timestamp, ENDSTAMP) take the date
 * literal of their decimal seconds; quote 1 makes a text literal with every
 * quote doubled.
 */
char *nc_form_insert_stmt(const char *table, int count, const char *const *names,
                          const char *const *values, const char *quote);
char *nc_form_update_stmt(const char *table, int count, const char *const *names,
                          const char *const *values, const char *quote, int nc_id);

/* Entity mirror (hierarchy mode 2): always 1. */
int nc_update_entity_table(map_handle *h, const char *table, const char *key_col,
                           const nc_input_array &in, nc_context *nc);
char *get_entity_table_name(const char *table);
/* The MERGE text of the mirror, or "" when a name is refused. */
std::string nc_form_entity_merge(const char *table, const char *key_col, const nc_input_array &in,
                                 const char *fdn, const char *vendor);

#endif
