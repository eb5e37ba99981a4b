/*
 * Private records of the LIF reader, shared by the reader and the intake
 * (which creates them with the handle and empties them when a file closes).
 */
#ifndef OX_LIF_READER_H
#define OX_LIF_READER_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

/* Longest token kept: a word keeps 2047 bytes, a quoted string 2045. */
enum { LIF_TOKEN_SIZE = 2048 };

struct lif_pair {
    std::string id;
    std::string value;
};

/*
 * The record under assembly. pairs[0 .. pair_count) are the pairs in scope;
 * slots beyond pair_count are spare and keep their storage for reuse, so a
 * file of many records runs without allocating once it has warmed up.
 */
struct lif_record {
    std::string file_name;   /* last top-level "FILENAME" value, or empty */
    std::string block_name;  /* innermost block in scope */
    int64_t pair_count = 0;
    unsigned char event_flag = 1;
    std::vector<lif_pair> pairs;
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
    std::string last_id;            /* last identifier read, for messages */
    char token[LIF_TOKEN_SIZE];     /* text of the last token */
    std::vector<char> iobuf;        /* stream buffer */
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
