/*
 * Private records of the LIF reader, shared by the reader and the intake
 * (which creates them with the handle and empties them when a file closes).
 */
#ifndef OX_LIF_READER_H
#define OX_LIF_READER_H

#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "eh_table.h"

/* Longest token kept: a word keeps 2047 bytes, a quoted string 2045. */
enum { LIF_TOKEN_SIZE = 2048 };

/*
 * Deepest brace nesting a file may have. Real files nest a few levels; the
 * limit keeps a file of braces from growing the block stack without bound.
 */
enum { LIF_MAX_DEPTH = 1000 };

/* One pair: offsets of its NUL-terminated identifier and value in the record's text. */
struct lif_pair {
    size_t id_off;
    size_t id_len;
    size_t value_off;
    size_t value_len;
};

/*
 * The record under assembly. pairs[0 .. pair_count) are the pairs in scope,
 * their identifiers and values stored one after another in text[0 ..
 * text_used), in pair order, so that rolling back to an earlier pair count
 * also cuts the text at that pair. Tokens are read straight into the text
 * beyond text_used and kept there when they become a pair: a file of many
 * records runs without allocating or copying once it has warmed up.
 */
struct lif_record {
    std::string file_name;   /* last "FILENAME" value outside named blocks, or empty */
    std::string block_name;  /* innermost block in scope */
    int64_t pair_count = 0;
    unsigned char event_flag = 1;
    std::vector<lif_pair> pairs;
    /*
     * hints[i]: where the pair of place i was last entered into the caller's
     * table. Records of one level repeat their identifiers in the same
     * places, so the hint usually fits the next record's pair too.
     */
    std::vector<eh_hint> hints;
    std::vector<char> text;
    size_t text_used = 0;
    int64_t upper_count = 0; /* pairs [0, upper_count) have upper-cased identifiers */
};

struct lif_block {
    int64_t saved_count;     /* pair count when the block began */
    std::string name;        /* empty for an unnamed block */
};

struct lif_state {
    FILE *stream = nullptr;
    std::vector<lif_block> blocks;  /* the block stack; slots past depth are spare */
    size_t depth = 0;               /* number of open blocks */
    bool unnamed_seen = false;      /* first unnamed '{' of a named block met */
    bool delivered = false;         /* a record was handed out; its block is open */
    std::string last_block_id;      /* last identifier that named a block, for messages */
    bool last_id_was_pair = false;  /* the last identifier read became a pair */
    std::vector<char> iobuf;        /* input buffer over the stream's descriptor */
    const unsigned char *in_pos = nullptr; /* unread part of iobuf */
    const unsigned char *in_end = nullptr;
    bool in_eof = false;
    int in_error = 0;               /* errno of a failed read of the file, or 0 */
};

/* Token kinds exchanged by the reader's routines. */
enum lif_token {
    LIF_TOK_ERROR = -1,
    LIF_TOK_COMMENT = 0,
    LIF_TOK_WORD = 1,
    LIF_TOK_HEADER = 2,
    LIF_TOK_EVENT = 3,
    LIF_TOK_MESSAGE = 4,
    LIF_TOK_CLOSE = 5,
    LIF_TOK_OPEN = 6,
    LIF_TOK_EOF = 7,
    LIF_TOK_QSTRING = 8
};

#endif
