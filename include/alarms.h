/*
 * The alarm engine: the alarm definitions of the datasource (rows grouped
 * per object and alarm, indexed by object name and by alarm id), the alarm
 * states with their predicate histories in the shared segment beside the NC
 * area (shared by every loader of the installation), the evaluation of every
 * written row against the groups of its table under the stability rule, and
 * the states' persistence in lc_alarm_states across the removal of the
 * segment.
 *
 * The shared formats (al_shm_meta, alarm_state_rec, alarm_pred_history,
 * alarm_history_rec) are binding between processes: host byte order, fixed
 * offsets, records reached through block + offset and read with memcpy.
 */
#ifndef OX_ALARMS_H
#define OX_ALARMS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

struct alarm_eval_info;
struct lc_context;
struct map_handle;
struct zefdb_ctx;
struct zefdb_handle;
struct zef_ht_table;

/* ------------------------------------------------------------ definitions */

/* Validity and stability are capped at five years of seconds. */
const int32_t AL_MAX_PERIOD = 157788000;

struct expr_program;
struct expr_workspace;

/*
 * One text of a definition row compiled in the loader's expression
 * workspace, kept from its first successful evaluation for the life of the
 * definitions (a reload builds new rows, so it compiles once per load).
 */
struct alarm_compiled_text {
    const expr_workspace *ws = nullptr;   /* the workspace that owns program */
    expr_program *program = nullptr;
};

/* One definition row: one severity of one alarm. */
struct alarm_def_rec {
    int32_t ruleset_id = 0;
    int32_t alarm_id = 0;
    unsigned char enabled = 0;
    std::string object_name;        /* lower-cased target table */
    std::string scope;              /* "FIELD_NO_VALIDATION" when none */
    int32_t validity = 0;           /* seconds */
    int32_t stability = 0;          /* seconds; below 0 "reverse stability" */
    int32_t req_stability_data = 0; /* percent */
    std::string al_key;             /* lower-cased instance-key expression */
    std::string al_key_class;
    std::string al_name;
    std::string al_type;
    std::string cause;
    unsigned char usetrend = 0;
    unsigned char reportpred = 0;
    std::string domain_name;
    int32_t report_id = 0;
    int32_t sequence = 0;           /* 1 clear, 0 ageing row, 2.. raised (lower: more severe) */
    std::string severity;
    std::string al_expression;      /* the row's predicate */
    std::string al_value;           /* monitored value */
    std::string al_text;
    int32_t open_count = 0;         /* kept for the record's shape; the group counts open alarms */
    /* The compiled scope, predicate, key and value (evaluation state, not definition). */
    mutable alarm_compiled_text scope_program, expression_program, key_program, value_program;
};

/* The rows in statement order. */
struct alarm_def_array {
    std::vector<alarm_def_rec *> rows;
    int32_t count = 0;
    int32_t datasource_id = 0;
};

/* One group (object index) or one alarm id's rows (id index): rows first .. first+count-1. */
struct alarm_ht_rec {
    std::string name;     /* object name, or the alarm id as "%d" */
    int32_t first = 0;
    int32_t count = 0;
    /*
     * Raised states of the group's alarm in the segment (QOB_MAX_ALARMS):
     * -1 until counted there, which the first new state of the group does
     * after every (re)load, so the limit holds across reloads.
     */
    int32_t raised = -1;
};

/* An index: its records, the key -> record positions in entry order, one cursor. */
struct alarm_ht {
    std::vector<alarm_ht_rec> recs;
    bool has_table = false;   /* false while no definition was loaded */
    std::unordered_map<std::string, std::vector<int32_t>> table;
    const std::vector<int32_t> *cursor_list = nullptr;
    size_t cursor_pos = 0;
};

int al_init(lc_context *lc);
/* 1 loaded (also with no enabled row: no groups), 0 failure (nothing kept). */
int load_alarm_def_data(int datasource_id, zefdb_ctx *db, zefdb_handle *conn, lc_context *lc);
/* 1 freed, 0 when a structure is missing. The caller clears its fields. */
int al_tidy(alarm_def_array *defs, alarm_ht *by_object, alarm_ht *by_id);
/* Frees the definitions of lc and clears its three fields: 1, or 0 when there were none. */
int al_tidy_lc(lc_context *lc);
/* Iteration shares one cursor per index: never nest two iterations of one index. */
alarm_ht_rec *al_find_first(lc_context *lc, const char *object_name);
alarm_ht_rec *al_find_next(lc_context *lc, const char *object_name);
alarm_ht_rec *al_find_alarm(lc_context *lc, const char *object_name);
alarm_ht_rec *al_id_find_alarm(lc_context *lc, const char *alarm_id);
alarm_ht_rec *al_id_find_first(lc_context *lc, const char *alarm_id);
alarm_ht_rec *al_id_find_next(lc_context *lc, const char *alarm_id);
/* The definition row at position i of the array, or none. */
alarm_def_rec *al_def_row(lc_context *lc, int32_t i);

/* --------------------------------------------- shared formats and states */

/* In the segment, registered as the header's alarm metadata pointer. */
struct al_shm_meta {
    zef_ht_table *hash;   /* state key -> record offset in the block (0: none) */
    char *block;
    char *cursor;         /* first free byte */
    char *end;            /* first byte after the block */
};
static_assert(sizeof(al_shm_meta) == 32, "al_shm_meta layout");

const int32_t AL_STATE_REC_SIZE = 416;
const int32_t AL_DATA_BLOCK_SIZE = 1048576;
const int32_t AL_KEY_SIZE = 128;        /* instance keys are shorter than this */
const int32_t AL_OBJECT_SIZE = 255;
const int32_t AL_HIST_MIN = 512;
const int32_t AL_HIST_MAX = 2048;
const int32_t AL_HIST_HEADER = 32;
const int32_t AL_HIST_ENTRY = 12;
/* Entries a block of the largest size holds. */
const int32_t AL_HIST_MAX_ENTRIES = (AL_HIST_MAX - AL_HIST_HEADER) / AL_HIST_ENTRY;

struct alarm_state_rec {
    int32_t alarm_id;
    int32_t ruleset_id;
    int32_t sequence;      /* 1: clear or not yet stable */
    int32_t pad;
    int64_t state_time;    /* seconds */
    char key[AL_KEY_SIZE];
    char object_name[AL_OBJECT_SIZE];
    char pad2;
    char *history;         /* alarm_pred_history block in the segment, or 0 */
};
static_assert(offsetof(alarm_state_rec, state_time) == 16, "alarm_state_rec layout");
static_assert(offsetof(alarm_state_rec, key) == 24, "alarm_state_rec layout");
static_assert(offsetof(alarm_state_rec, object_name) == 152, "alarm_state_rec layout");
static_assert(offsetof(alarm_state_rec, history) == 408, "alarm_state_rec layout");
static_assert(sizeof(alarm_state_rec) == AL_STATE_REC_SIZE, "alarm_state_rec layout");

struct alarm_pred_history {
    char *header_end;      /* block + 32 */
    char *last_byte;       /* block + size - 1 */
    char *newest;          /* newest entry (lowest address), 0 when empty */
    int32_t count;
    int32_t pad;
};
static_assert(sizeof(alarm_pred_history) == AL_HIST_HEADER, "alarm_pred_history layout");

struct alarm_history_rec {
    int32_t start;
    int32_t end;
    int32_t sequence;
};
static_assert(sizeof(alarm_history_rec) == AL_HIST_ENTRY, "alarm_history_rec layout");

/* A state in process memory (new or restored); history newest first. */
struct alarm_state_heap {
    alarm_state_rec rec;
    bool has_history = false;
    std::vector<alarm_history_rec> history;
};

/* The state key: alarm id, ':', instance key. */
std::string al_state_key(int32_t alarm_id, const char *instance_key);

/* Area ready and this datasource's saved states restored: 1, else 0. */
int al_state_init(map_handle *h, int datasource_id);
/* An al_area_result: DONE (created) or EXHAUSTED (the overflow flag is the caller's). */
int al_shm_init(al_shm_meta *meta);
alarm_state_heap *init_alarm_state_rec();
void log_alarm_state_rec(const alarm_state_heap *s);
void tidy_alarm_state_rec(alarm_state_heap **s);
/* An al_store_result. Write lock held. */
int store_state_shm(const alarm_state_heap *s, al_shm_meta *meta);
/* An al_area_result: DONE (grown) or EXHAUSTED (not grown). */
int al_resize_data_block(al_shm_meta *meta);
/* The shared record at an offset, or none. */
char *al_state_at(al_shm_meta *meta, int32_t offset);
/* The record of a key, or none. */
char *al_find_state(al_shm_meta *meta, const std::string &key);
/* An al_hist_result: AL_HIST_UPDATED, _NOT_KEPT, _EXHAUSTED or _ERROR. */
int al_update_predicate_result(int32_t start, int32_t end, char *state, const alarm_def_rec *r);
int al_clean_pred_history(char *state, int32_t validity);
/* An al_hist_result: AL_HIST_UPDATED (room), _AT_MAX, _EXHAUSTED or _ERROR. */
int al_resize_pred_history(char *state);
int al_insert_history_record(int32_t start, int32_t end, int32_t sequence, char *history,
                             int overwrite);
/* The entries of a shared history, newest first. */
std::vector<alarm_history_rec> al_history_entries(const char *history);

/* Answers of al_shm_init, al_resize_data_block and al_shm_load_data. */
enum al_area_result {
    AL_AREA_ERROR = -1,
    AL_AREA_DONE = 0,          /* created, grown, or restored */
    AL_AREA_EXHAUSTED = 3,     /* no segment memory, or the block at its limit */
    AL_AREA_CONTINUE = 11      /* exhausted, continue mode on */
};

/* Answers of store_state_shm. */
enum al_store_result {
    AL_STORE_ERROR = -1,
    AL_STORED = 0,
    AL_STORE_KEY_EXISTS = 2,   /* nothing used */
    AL_STORE_EXHAUSTED = 3     /* segment or data block exhausted */
};

/* Answers of al_update_predicate_result and al_resize_pred_history. */
enum al_hist_result {
    AL_HIST_ERROR = -1,        /* a bad period, or no heap memory */
    AL_HIST_UPDATED = 0,       /* history updated (growth: room available) */
    AL_HIST_EXHAUSTED = 3,     /* segment exhausted */
    AL_HIST_AT_MAX = 4,        /* growth: the block is at its largest */
    AL_HIST_NOT_KEPT = 10      /* no history kept for this period or row */
};

/* ----------------------------------------------------------- evaluation */

/* The outcome of one group's evaluation (al_eval_alarm, al_set_alarm_state). */
enum al_eval_result {
    AL_EVAL_ERROR = -1,      /* the record fails */
    AL_EVAL_NO_CHANGE = 5,
    AL_EVAL_CHANGED = 6,     /* state changed, notification handed to the sender */
    AL_EVAL_CONTINUE = 11,   /* exhausted in continue mode: alarms off for the run */
    AL_EVAL_IGNORED = 12     /* the alarm is ignored for this row, and the row's later groups */
};

/* The start-up ageing of a restored state (al_age_alarm). */
enum al_age_result {
    AL_AGE_ERROR = -1,
    AL_AGE_AGED = 8,         /* the clear was sent */
    AL_AGE_NOT_AGED = 9
};

enum al_process_result {
    AL_ERROR = 0,
    AL_DONE = 1,
    AL_NO_GROUP = 2,
    AL_CONTINUE = 3,
    AL_IGNORED = 4
};

/* Sends the alarm notification of alarm_info: 1 sent (or queued), 0 failure. */
typedef int (*al_event_sender)(map_handle *h, const char *row_key);
/* The notification road of the loader (the alarm channel's sender). */
void al_set_event_sender(al_event_sender sender);
/* The clock of scope, cleaning and restore (tests fix it); none: time(). */
typedef int64_t (*al_clock_fn)();
void al_set_clock(al_clock_fn clock);
int64_t al_now();

int al_process_alarms(lc_context *lc, map_handle *h, const char *row_key);
int al_eval_alarm_scope(const alarm_def_rec *first, map_handle *h);
/* An al_eval_result: AL_EVAL_NO_CHANGE, _CHANGED, _CONTINUE, _IGNORED or _ERROR. */
int al_eval_alarm(map_handle *h, const char *row_key);
void al_eval_alarm_key(map_handle *h);
/* An al_eval_result: AL_EVAL_NO_CHANGE, _CHANGED, _CONTINUE or _ERROR. */
int al_set_alarm_state(map_handle *h);
/* p = 100 * T / |S| of the entries of sequence q in the window; -1 without entries. */
int check_state_stability(int32_t q, int32_t stability, const std::vector<alarm_history_rec> &hist,
                          int64_t *t);
/* An al_age_result. */
int al_age_alarm(map_handle *h, const alarm_state_heap *s);
/* Clears the working area (frees key and value). */
void al_reset_eval_info(alarm_eval_info *info);

/* ----------------------------------------------------------- persistence */

/* An al_area_result: DONE, EXHAUSTED, CONTINUE or ERROR. Write lock held. */
int al_shm_load_data(map_handle *h, int datasource_id);
/*
 * Saves the states when this is the last loader: 1 done (or not last), 0
 * failure. Leaves the write lock held: the detach that follows releases it
 * after the segment is gone, so no loader can start in between.
 */
int al_state_tidy(map_handle *h, int mode);
/* The INSERT of one state, or "" when it cannot be built. */
std::string al_form_insert_stmt(const alarm_state_rec *rec, const std::vector<alarm_history_rec> &hist,
                                bool has_history);
/* AL_PRED_TEXT_MADE, AL_PRED_TEXT_EMPTY (no entries) or AL_PRED_TEXT_ERROR. */
enum al_pred_text_result { AL_PRED_TEXT_ERROR = -1, AL_PRED_TEXT_MADE = 0, AL_PRED_TEXT_EMPTY = 7 };
int al_predlist2string(const std::vector<alarm_history_rec> *hist, std::string *out);
/* Entries of a history text; false when it is not one. */
bool al_string2predlist(const std::string &text, std::vector<alarm_history_rec> *hist);

#endif
