/*
 * The input source: the LIF reader and the input-directory intake.
 *
 * One loader process owns one isi_handle. isi_open takes the oldest eligible
 * file of the input directory under an "INUSE." lock link and opens it with
 * the LIF reader; isi_read hands out its blocks one record at a time;
 * isi_close disposes of the file (deleted, or moved to the good or bad place)
 * and removes the lock link.
 *
 * The functions answer ints; compare them against the names below.
 */
#ifndef OX_ISI_H
#define OX_ISI_H

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <set>
#include <string>
#include <vector>

struct eh_table;
struct lc_context;
struct lif_record;  /* record under assembly, owned by the handle */
struct lif_state;   /* reader state, owned by the handle */
struct isi_owner_record; /* who holds the lock links, owned by the handle */

/* The identifier/value pairs of the current record; created by the caller. */
struct id_val_table {
    int32_t size;       /* 250 */
    eh_table *pairs;    /* upper-cased identifier -> value string (borrowed) */
};

/*
 * What isi_read hands out. The strings belong to the reader and stay valid
 * until the next isi_read or until the file is closed.
 */
struct input_record {
    const char *file_name;    /* "FILENAME" value of the top level; nullptr at the end */
    const char *block_name;   /* upper-cased block name; nullptr at the end */
    int64_t pair_count;       /* 0 only at the end of the file */
    unsigned char event_flag; /* set by "#%EVENT"; 1 at the end of the file */
    id_val_table *pairs;      /* the caller's table, filled by isi_read */
};

/*
 * Results of isi_close, isi_put_back, isi_tidy, isi_read, isi_lif_init,
 * isi_lif_rollback_block, isi_lif_open, isi_tidy_data and the stream
 * functions: ISI_OK or ISI_FAILED; ISI_ERROR for a missing handle
 * (isi_lif_init, isi_lif_rollback_block) or a file that cannot be opened
 * (isi_lif_open), which also answers ISI_BAD_HEADER for a file whose header
 * is refused (the file is then disposed of as failed).
 */
enum isi_result { ISI_BAD_HEADER = -2, ISI_ERROR = -1, ISI_FAILED = 0, ISI_OK = 1 };

/* Results of inuse and lock_generic_file. */
enum isi_lock_result { ISI_NOT_LOCKED = -1, ISI_LOCKED = 0 };

/* One entry of the sorted result of a directory scan. */
struct isi_pending_file {
    std::string name;
    time_t mtime;
};

struct isi_handle {
    lif_record *record;
    lif_state *reader;
    std::string input_dir;     /* ends with "/"; file names are appended to it */
    int32_t error_action;      /* 0 reject file, 1 reject row, 2 use default value */
    int32_t loader_action;     /* 0 reject file, 1 reject row */
    int32_t delete_flag;       /* 1: a file that ends OK is deleted, not moved */
    std::string current_file;  /* name (without directory) of the open file */
    unsigned char file_ok;     /* 1 after a successful open; cleared by a failed read */
    char *lock_path;           /* 1024-byte buffer of the held lock link, or nullptr */
    std::vector<isi_pending_file> pending; /* last scan, oldest first */
    size_t pending_next;       /* first entry of pending not yet consumed */
    unsigned char all_names;   /* QOB_LOADER_SLACK_EXTENSIONS is 1 */
    std::set<std::string> special_files; /* non-regular input names of the last scan */
    isi_owner_record *owner; /* the record naming the lock links held; made at the first take */
};

/* The settings the input source is built from (the loader configuration's). */
struct isi_settings {
    const char *input_dir;     /* must exist */
    int32_t error_action;
    int32_t loader_action;
    const char *input_src_type; /* must be "LIF" */
};

/* Intake and disposal. isi_init takes its settings from the load configuration. */
isi_handle *isi_init(lc_context *lc, int delete_flag);
isi_handle *isi_init_settings(const isi_settings *settings, int delete_flag);
/*
 * The open input stream, or nullptr. An empty name takes the oldest eligible
 * file that can be locked; another name locks and opens that file.
 */
FILE *isi_open(isi_handle *h, const char *name);
/*
 * Ends the current file (ok: the caller's verdict, 1 good) and disposes of it.
 * 0 when it could be neither deleted nor moved; it then keeps its lock link.
 */
int isi_close(isi_handle *h, int ok);
/* The descriptor of the file in hand (the one being read, whatever its name holds now), or -1. */
int isi_current_fd(const isi_handle *h);
/*
 * Ends the current file without disposing of it: the stream is closed and the
 * lock link released, so the file stays in the input directory for a later
 * take (a failure of the environment, not of the file). 1; 0 without a handle.
 * A lock link that cannot be removed is logged.
 */
int isi_put_back(isi_handle *h);
int isi_tidy(isi_handle *h);

/* Lock links ("INUSE." + name, a hard link beside the file). */
enum { ISI_LOCK_PATH_SIZE = 1024 };
int inuse(const char *dir, const char *name, char **lock);
int lock_generic_file(const char *path, char **lock, int tries);
void unlock_generic_file(char **lock);
/* Lets go of a lock link without removing it: the file stays locked for every process. */
void keep_lock_link(char **lock);

/*
 * LIF reader. isi_read: 1 with the next record, or with pair_count 0 at the
 * end of the file (blocks without pairs are passed over); 0 when the read
 * failed, which also clears the file-OK flag. The caller empties rec->pairs
 * (eh_clear(pairs, 0)) before each call.
 */
int isi_read(isi_handle *h, input_record *rec);
int isi_lif_rollback_block(isi_handle *h, int mode);
int isi_lif_init(isi_handle *h);
int isi_lif_open(isi_handle *h, const char *name);
void isi_lif_tidy(isi_handle *h);
void isi_lif_tidy_data(lif_state *state);
int isi_tidy_data(lif_record *record);

/* Stream functions of the reader (unlocked character input). */
int zef_read_word(FILE *stream, char *buffer, size_t size);
int zef_read_qstring(FILE *stream, int quote, char *buffer, size_t size);
int zef_skipto_eol(FILE *stream);

#endif
