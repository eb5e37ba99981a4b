/*
 * nc_sec_internal: the pieces of the secondary-table pass (private to the
 * module): the secondary table's column layout, the comparison of a master
 * record with one stored secondary version, the decision what to write, and
 * the statement texts.
 */
#ifndef OX_NC_SEC_INTERNAL_H
#define OX_NC_SEC_INTERNAL_H

#include <cstdint>
#include <string>
#include <vector>

struct nc_col_rec;

/* The master record: slot i for column id i+1; a value may be absent. */
struct sec_master {
    const nc_col_rec *const *cols;
    const char *const *values;
    int32_t count;
    int32_t ts_idx;
};

/* The secondary table's columns in column-id order and its special slots (-1: none). */
struct sec_layout {
    std::vector<const nc_col_rec *> cols;
    int32_t ts_idx = -1;
    int32_t ncid_idx = -1;
    int32_t key_idx = -1;
    int32_t end_idx = -1;
    int32_t vendor_idx = -1;
    int32_t tech_idx = -1;
};

/* Fills the special slots: true when "timestamp" and the access key are there. */
bool sec_layout_init(sec_layout *lay, const char *access_key);

/* The difference flags of one comparison. */
struct sec_diff {
    bool ref_differs = false;
    bool ref_stored_empty = false;
    bool attr_differs = false;
    bool attr_stored_empty = false;
    bool any_ref() const { return ref_differs || ref_stored_empty; }
    bool any_attr() const { return attr_differs || attr_stored_empty; }
};

/* The master slot paired with secondary slot i (same name, same group unless any_group), or -1. */
int32_t sec_pair(const sec_layout &lay, int32_t i, const sec_master &m, bool any_group);

/*
 * Compares the master record with one stored version (stored: each slot's
 * value as text, binary slots as decimal text, the marker as "NULL"): fills
 * the flags, values (the stored values), pairing and update. The secondary's
 * own NC_ID is neither paired nor compared: the database gives each version
 * its own. false (logged) for a stored value that is missing or empty.
 */
bool check_sec_diff(const sec_layout &lay, const sec_master &m,
                    const std::vector<std::string> &stored, int keep_history, sec_diff *diff,
                    std::vector<std::string> *values, std::vector<int32_t> *pairing,
                    std::vector<int32_t> *update);

/* The write flags of the resolution, with the same meanings. */
struct sec_write_flags {
    char attr_update = 0;
    char insert = 0;
    char backdate = 0;
    char close_previous = 0;
    char first_version = 0;
    char before_all = 0;
};

enum sec_action {
    SEC_NOTHING,
    SEC_INSERT,          /* a new version (flags.first_version: the element's first) */
    SEC_UPDATE,          /* the version `target` in place (flags.backdate: moved to t) */
    SEC_BACKDATE_CLOSE,  /* next moved back to t, then cur closed against it */
    SEC_DUPLICATE        /* a reference change at the start of the version, history kept */
};
enum sec_target { SEC_CUR = 0, SEC_NEXT = 1 };

struct sec_plan {
    sec_action action = SEC_NOTHING;
    sec_write_flags flags;
    sec_target target = SEC_CUR;  /* the version compared last, updated or matched */
};

/* Where the record time falls among the stored versions of the key. */
struct sec_case {
    bool has_cur = false;      /* a version valid at t */
    bool has_next = false;     /* the version after it (or the oldest one, without cur) */
    bool has_prev = false;     /* a version valid at t - 1 */
    bool cur_at_t = false;     /* cur starts at t (absolute start) */
};

/* Whether the decision needs the comparison with next (cur given when has_cur). */
bool sec_needs_next(const sec_case &c, const sec_diff *cur);
/* The decision; cur and next are the comparisons made (nullptr: not made). */
sec_plan sec_decide(const sec_case &c, const sec_diff *cur, const sec_diff *next, int keep_history);

/* One column of a secondary statement. */
struct sec_item {
    std::string name;
    std::string value;
    bool quote = false;
};

/* The INSERT of one secondary row, or "" (logged) for a refused name or value. */
std::string sec_insert_text(const std::string &table, const std::vector<sec_item> &items);
/* The UPDATE of the row key_col = key_value with the absolute start start_time, or "". */
std::string sec_update_text(const std::string &table, const std::vector<sec_item> &items,
                            const std::string &key_col, const std::string &key_value,
                            int64_t start_time);
/* The read-back of the NC_ID of the row key_col = key_value with the stored start start_time. */
std::string sec_ncid_query(const std::string &table, const std::string &key_col,
                           const std::string &key_value, int64_t start_time);

/* 1 for TIMESTAMP or ENDSTAMP (any case). */
bool sec_is_time_col(const char *name);

#endif
