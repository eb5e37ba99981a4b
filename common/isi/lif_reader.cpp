/*
 * The LIF reader: turns one open LIF file into a sequence of records.
 *
 * A file is a "#%kuv" header line, then identifier/value pairs grouped in
 * nested blocks delimited by braces. A record is delivered when a named block
 * closes; it holds that block's pairs and the pairs of every enclosing level
 * still in scope, in file order. The block stack remembers, for every open
 * block, how many pairs were in scope when it began, so that closing a block
 * rolls the pairs back to that count.
 *
 * Tokens are read character by character (from the reader's own buffer over
 * the file's descriptor), with the quirks that existing files and their
 * writers rely on: a word ends at (and eats)
 * the first character that is not printable, so a quoted value must follow
 * its identifier after exactly one blank; a word's first character decides
 * its kind; a comment skips the rest of the line after the word's eaten
 * terminator (so a comment that is a single word skips the next line too).
 */
#include "lif_reader.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "eh_table.h"
#include "isi.h"
#include "log.h"

namespace {

const char *const MOD = "ISI";
const size_t kStreamBufferSize = 1 << 16;

/* Reader step results. */
enum {
    STEP_FAIL = -1,
    STEP_RECORD = 1,
    STEP_EOF = 3,
    STEP_NAMED_OPEN = 4,
    STEP_PARENT_CLOSED = 6,
    STEP_STRAY_CLOSE = 7
};

/*
 * Character classes of the C locale (the process never leaves it), looked up
 * in tables: the reader classifies every byte of its input.
 */
struct char_classes {
    bool word[257];  /* upper, lower, digit or punctuation; indexed by c + 1, EOF first */
    bool space[257];
    char upper[256];
    char_classes()
    {
        word[0] = space[0] = false;
        for (int c = 0; c < 256; c++) {
            word[c + 1] = isgraph(c) != 0;
            space[c + 1] = isspace(c) != 0;
            upper[c] = static_cast<char>(toupper(c));
        }
    }
};
const char_classes classes;

static_assert(EOF == -1, "the class tables are indexed by c + 1");
inline bool is_word_char(int c) { return classes.word[c + 1]; }
inline bool is_space_char(int c) { return classes.space[c + 1]; }

/*
 * Character sources of the token readers: the stdio stream of the public
 * stream functions, and the reader's own buffer over the file's descriptor,
 * whose cursor lives in registers while a token is read.
 */
struct stdio_source {
    FILE *f;
    int get() { return getc_unlocked(f); }
};

struct buffer_source {
    lif_state *s;
    const unsigned char *p;
    const unsigned char *e;

    explicit buffer_source(lif_state *st) : s(st), p(st->in_pos), e(st->in_end) {}
    ~buffer_source()
    {
        s->in_pos = p;
        s->in_end = e;
    }
    buffer_source(const buffer_source &) = delete;
    buffer_source &operator=(const buffer_source &) = delete;
    int get() { return p < e ? *p++ : refill(); }
    int refill();
};

int buffer_source::refill()
{
    if (s->in_eof || !s->stream || s->iobuf.empty())
        return EOF;
    ssize_t n;
    do
        n = read(fileno(s->stream), s->iobuf.data(), s->iobuf.size());
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
        /*
         * The input ends here either way; a read error is remembered, so that
         * what was read before it is not taken for the whole file.
         */
        if (n < 0)
            s->in_error = errno;
        s->in_eof = true;
        p = e = nullptr;
        return EOF;
    }
    p = reinterpret_cast<const unsigned char *>(s->iobuf.data());
    e = p + n;
    return *p++;
}

/*
 * Word into buf (at most size - 1 bytes kept), c being its first candidate
 * character, already read; the word's length, or -1 at the end of the file.
 */
template <class Source>
long read_word_from(Source &in, int c, char *buf, size_t size)
{
    while (is_space_char(c))
        c = in.get();
    if (c == EOF) {
        if (size > 0)
            buf[0] = '\0';
        return -1;
    }
    if (size == 0) {
        while (is_word_char(in.get()))
            ;
        return 0;
    }
    size_t n = 0;
    const size_t keep = size - 1;
    if (n < keep)
        buf[n++] = static_cast<char>(c);
    /* The terminating character is consumed and lost; past keep bytes the word is dropped. */
    while (n < keep && is_word_char(c = in.get()))
        buf[n++] = static_cast<char>(c);
    if (n == keep)
        while (is_word_char(in.get()))
            ;
    buf[n] = '\0';
    return static_cast<long>(n);
}

/*
 * Rest of a quoted string whose opening quote was read, both quotes stored
 * into buf; its stored length, or -1 when the end of the file comes first
 * (buf then holds what was read). Content is kept up to size - 3 bytes; a
 * doubled apostrophe is kept whole or not at all, and once the content is
 * full the rest up to the closing quote is dropped.
 */
template <class Source>
long read_qstring_body(Source &in, int quote, char *buf, size_t size)
{
    if (size < 3)
        return -1;
    size_t n = 0;
    const size_t limit = size - 2; /* room for the closing quote and the NUL */
    buf[n++] = static_cast<char>(quote);
    bool full = false;
    for (;;) {
        int c = in.get();
        if (c == EOF) {
            buf[n] = '\0';
            return -1;
        }
        if (c == quote)
            break;
        if (full)
            continue;
        if (quote == '"' && c == '\'') {
            if (n + 2 <= limit) {
                buf[n++] = '\'';
                buf[n++] = '\'';
            } else {
                full = true;
            }
        } else if (n + 1 <= limit) {
            buf[n++] = static_cast<char>(c);
        } else {
            full = true;
        }
    }
    buf[n++] = static_cast<char>(quote);
    buf[n] = '\0';
    return static_cast<long>(n);
}

/* Drops characters up to and including the next newline; false at the end of the file. */
template <class Source>
bool skip_to_eol(Source &in)
{
    int c;
    while ((c = in.get()) != EOF)
        if (c == '\n')
            return true;
    return false;
}

void set_eof_record(input_record *rec)
{
    rec->file_name = nullptr;
    rec->block_name = nullptr;
    rec->pair_count = 0;
    rec->event_flag = 1;
}

void upper_in_place(char *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        p[i] = classes.upper[static_cast<unsigned char>(p[i])];
}

/* Cuts the record back to its first n pairs, text included. */
void keep_pairs(lif_record *r, int64_t n)
{
    if (n <= 0) {
        r->pair_count = 0;
        r->text_used = 0;
    } else if (n < r->pair_count) {
        r->text_used = r->pairs[static_cast<size_t>(n)].id_off;
        r->pair_count = n;
    }
}

/* One reading pass over a handle: the stream, the stack and the record. */
struct lif_reader {
    isi_handle *h;
    lif_state *s;
    lif_record *r;
    const char *tok = "";   /* text of the last token (in the record's text) */
    size_t tokoff = 0;      /* its offset there */
    size_t toklen = 0;

    enum { PAIR = 0, BLOCK = 1 };

    int read_token(size_t at);
    int read_token() { return read_token(r->text_used); }
    bool skip_rest_of_line()
    {
        buffer_source f(s);
        return skip_to_eol(f);
    }
    int read_after_identifier(bool outside_block);
    void push_block(const char *name, size_t len);
    int read_event_directive(int not_word_level);
    const char *last_identifier() const
    {
        if (s->last_id_was_pair && r->pair_count > 0)
            return r->text.data() + r->pairs[static_cast<size_t>(r->pair_count - 1)].id_off;
        return s->last_block_id.c_str();
    }
    int read_message_directive();
    int read_before_block();
    int read_named_block();
    int read_record();
};

/* Reads the next token into the record's text at offset at (beyond what is kept). */
int lif_reader::read_token(size_t at)
{
    if (r->text.size() < at + LIF_TOKEN_SIZE)
        r->text.resize(std::max(at + LIF_TOKEN_SIZE, 2 * r->text.size()));
    char *buf = r->text.data() + at;
    buffer_source f(s);
    tok = buf;
    tokoff = at;
    toklen = 0;
    /* The quote test is made on the character right after the previous token. */
    int c = f.get();
    if (c == EOF) {
        buf[0] = '\0';
        return LIF_TOK_EOF;
    }
    if (c == '"' || c == '\'') {
        long n = read_qstring_body(f, c, buf, LIF_TOKEN_SIZE);
        if (n < 0) {
            toklen = strlen(buf);
            return LIF_TOK_ERROR;
        }
        buf[n - 1] = '\0';
        tok = buf + 1;
        tokoff = at + 1;
        /* Tokens are strings: a NUL byte inside the content ends it. */
        const void *nul = memchr(tok, '\0', static_cast<size_t>(n - 2));
        toklen = nul ? static_cast<size_t>(static_cast<const char *>(nul) - tok)
                     : static_cast<size_t>(n - 2);
        return LIF_TOK_QSTRING;
    }
    long n = read_word_from(f, c, buf, LIF_TOKEN_SIZE);
    if (n < 0)
        return LIF_TOK_EOF;
    /* Only a word's first byte can be a NUL (any later one ends the word). */
    toklen = buf[0] == '\0' ? 0 : static_cast<size_t>(n);
    switch (buf[0]) {
    case '{':
        return LIF_TOK_OPEN;
    case '}':
        return LIF_TOK_CLOSE;
    case '#':
        if (strcmp(buf, "#%EVENT") == 0)
            return LIF_TOK_EVENT;
        if (strcmp(buf, "#%kuv") == 0)
            return LIF_TOK_HEADER;
        if (strcmp(buf, "#%%") == 0)
            return LIF_TOK_MESSAGE;
        if (!skip_to_eol(f)) {
            LOG_MSG(LOG_DEBUG, MOD, "ISI_MSG_INVALID_SYNTAX_1", log_quote(tok));
            return LIF_TOK_ERROR;
        }
        return LIF_TOK_COMMENT;
    default:
        return LIF_TOK_WORD;
    }
}

/*
 * After an identifier (the last token, read at the end of the kept text):
 * its value makes a pair, kept in place with the identifier; an opening
 * brace opens a named block. Outside a named block an identifier "FILENAME"
 * also names the record's file. PAIR, BLOCK, or STEP_FAIL (logged).
 */
int lif_reader::read_after_identifier(bool outside_block)
{
    const size_t id_off = tokoff;
    const size_t id_len = toklen;
    int v = read_token(id_off + id_len + 1);
    if (v == LIF_TOK_WORD || v == LIF_TOK_QSTRING) {
        lif_pair p{id_off, id_len, tokoff, toklen};
        if (static_cast<size_t>(r->pair_count) == r->pairs.size())
            r->pairs.push_back(p);
        else
            r->pairs[static_cast<size_t>(r->pair_count)] = p;
        r->pair_count++;
        r->text_used = tokoff + toklen + 1;
        s->last_id_was_pair = true;
        const char *id = r->text.data() + id_off;
        if (outside_block && id_len == 8 && memcmp(id, "FILENAME", 8) == 0)
            r->file_name.assign(r->text.data() + p.value_off, p.value_len);
        return PAIR;
    }
    const char *id = r->text.data() + id_off;
    s->last_id_was_pair = false;
    s->last_block_id.assign(id, id_len);
    if (v == LIF_TOK_OPEN) {
        push_block(id, id_len);
        r->block_name.assign(id, id_len);
        return BLOCK;
    }
    LOG_MSG(LOG_DEBUG, MOD, "ISI_MSG_INVALID_SYNTAX", log_quote(s->last_block_id.c_str()),
            log_quote(tok));
    LOG_MSG(LOG_DEBUG, MOD, "ISI_MSG_INVALID_SYNTAX_1", log_quote(tok));
    return STEP_FAIL;
}

void lif_reader::push_block(const char *name, size_t len)
{
    if (s->depth == s->blocks.size())
        s->blocks.emplace_back();
    lif_block &b = s->blocks[s->depth++];
    b.saved_count = r->pair_count;
    b.name.assign(name, len);
}

/* "#%EVENT on|off". */
int lif_reader::read_event_directive(int not_word_level)
{
    int t = read_token();
    if (t != LIF_TOK_WORD) {
        LOG_MSG(not_word_level, MOD, "ISI_MSG_INVALID_SYNTAX", "EVENT Directive", log_quote(tok));
        return STEP_FAIL;
    }
    if (strcmp(tok, "on") == 0) {
        r->event_flag = 1;
    } else if (strcmp(tok, "off") == 0) {
        r->event_flag = 0;
    } else {
        LOG_MSG(LOG_ERROR, MOD, "ISI_MSG_INVALID_EVENT_DIRECTIVE", log_quote(tok));
        return STEP_FAIL;
    }
    return 0;
}

/* "#%%" and one word or quoted string, which goes to the log. */
int lif_reader::read_message_directive()
{
    int t = read_token();
    if (t != LIF_TOK_WORD && t != LIF_TOK_QSTRING) {
        LOG_MSG(LOG_DEBUG, MOD, "ISI_MSG_INVALID_SYNTAX", "#%%", log_quote(tok));
        return STEP_FAIL;
    }
    LOG_MSG(LOG_DEBUG, MOD, "ISI_MSG_PARSER_MSG", log_quote(tok));
    return 0;
}

/* Outside any named block being read: up to the next named block or the end. */
int lif_reader::read_before_block()
{
    for (;;) {
        int t = read_token();
        switch (t) {
        case LIF_TOK_COMMENT:
            break;
        case LIF_TOK_HEADER:
            if (!skip_rest_of_line()) {
                LOG_MSG(LOG_DEBUG, MOD, "ISI_MSG_INVALID_SYNTAX_1", log_quote(tok));
                return STEP_FAIL;
            }
            break;
        case LIF_TOK_EVENT:
            if (read_event_directive(LOG_ERROR) < 0)
                return STEP_FAIL;
            break;
        case LIF_TOK_MESSAGE:
            if (read_message_directive() < 0)
                return STEP_FAIL;
            break;
        case LIF_TOK_WORD: {
            int v = read_after_identifier(true);
            if (v == BLOCK)
                return STEP_NAMED_OPEN;
            if (v == STEP_FAIL)
                return STEP_FAIL;
            break;
        }
        case LIF_TOK_CLOSE:
            if (s->depth == 0) {
                s->unnamed_seen = false;
                return STEP_STRAY_CLOSE;
            }
            if (!s->blocks[s->depth - 1].name.empty()) {
                /* A parent whose children were delivered: it is a record too. */
                if (isi_lif_rollback_block(h, 0) < 0) {
                    LOG_MSG(LOG_DEBUG, MOD, "ISI_MSG_BLOCK_ROLLBACK_FAIL",
                            log_quote(r->block_name.c_str()));
                    return STEP_FAIL;
                }
                return STEP_PARENT_CLOSED;
            }
            if (isi_lif_rollback_block(h, 1) < 0) {
                LOG_MSG(LOG_DEBUG, MOD, "ISI_MSG_BLOCK_ROLLBACK_FAIL", "unnamed block");
                return STEP_FAIL;
            }
            break;
        case LIF_TOK_OPEN:
            if (r->pair_count > 0)
                push_block("", 0);
            break;
        case LIF_TOK_EOF:
            return STEP_EOF;
        default: /* a quoted string or an error token where an identifier belongs */
            LOG_MSG(LOG_DEBUG, MOD, "ISI_MSG_INVALID_SYNTAX_1", log_quote(last_identifier()));
            break;
        }
    }
}

/* Inside a named block: up to its closing brace. */
int lif_reader::read_named_block()
{
    for (;;) {
        int t = read_token();
        switch (t) {
        case LIF_TOK_COMMENT:
            break;
        case LIF_TOK_WORD:
            if (read_after_identifier(false) == STEP_FAIL)
                return STEP_FAIL;
            break;
        case LIF_TOK_EVENT:
            if (read_event_directive(LOG_DEBUG) < 0)
                return STEP_FAIL;
            break;
        case LIF_TOK_MESSAGE:
            if (read_message_directive() < 0)
                return STEP_FAIL;
            break;
        case LIF_TOK_OPEN:
            /* The first unnamed brace of a named block opens nothing of its own. */
            if (!s->unnamed_seen)
                s->unnamed_seen = true;
            else
                push_block("", 0);
            break;
        case LIF_TOK_CLOSE:
            if (s->depth == 0) {
                LOG_MSG(LOG_INFO, MOD, "ISI_MSG_INVALID_SYNTAX_0");
                return STEP_FAIL;
            }
            if (!s->blocks[s->depth - 1].name.empty())
                return STEP_RECORD;
            /* An unnamed block inside a named one: its pairs stay in the record. */
            s->depth--;
            break;
        case LIF_TOK_EOF:
            LOG_MSG(LOG_ERROR, MOD, "ISI_MSG_UNEXPECTED_EOF");
            return STEP_FAIL;
        default: /* "#%kuv", a quoted string or an error token */
            LOG_MSG(LOG_DEBUG, MOD, "ISI_MSG_INVALID_SYNTAX_1", log_quote(tok));
            return STEP_FAIL;
        }
    }
}

void empty_stacks(lif_state *s)
{
    s->depth = 0;
    s->unnamed_seen = false;
    s->delivered = false;
}

/* One record: STEP_RECORD, STEP_EOF, STEP_STRAY_CLOSE or STEP_FAIL. */
int lif_reader::read_record()
{
    /*
     * The block of the record delivered last is still open: drop it with its
     * pairs. This goes by the delivery, not by the pair count, so that a
     * block delivered without pairs is closed as well.
     */
    if (s->delivered) {
        s->delivered = false;
        if (isi_lif_rollback_block(h, 1) < 0)
            return STEP_FAIL;
    }
    int res = read_before_block();
    switch (res) {
    case STEP_EOF:
        if (s->depth > 0) {
            h->file_ok = 0;
            empty_stacks(s);
            return STEP_FAIL;
        }
        r->file_name.clear();
        r->block_name.clear();
        r->event_flag = 1;
        return STEP_EOF;
    case STEP_NAMED_OPEN:
        res = read_named_block();
        if (res == STEP_RECORD)
            s->delivered = true;
        return res;
    case STEP_PARENT_CLOSED:
        s->delivered = true;
        return STEP_RECORD;
    case STEP_STRAY_CLOSE:
        empty_stacks(s);
        r->file_name.clear();
        r->block_name.clear();
        r->event_flag = 1;
        return STEP_STRAY_CLOSE;
    default:
        LOG_MSG(LOG_ERROR, MOD, "ISI_MSG_INVALID_SYNTAX_0");
        h->file_ok = 0;
        empty_stacks(s);
        return STEP_FAIL;
    }
}

/* Hands the assembled record to the caller; 1, or 0 when a pair is refused. */
int prepare_read_data(lif_record *r, input_record *rec)
{
    rec->pair_count = r->pair_count;
    rec->event_flag = r->event_flag;
    rec->file_name = r->file_name.c_str();
    upper_in_place(&r->block_name[0], r->block_name.size());
    rec->block_name = r->block_name.c_str();
    char *text = r->text.data();
    for (int64_t i = 0; i < r->pair_count; i++) {
        const lif_pair &p = r->pairs[static_cast<size_t>(i)];
        if (p.id_len == 0) {
            LOG_MSG(LOG_DEBUG, MOD, "ISI_MSG_NULL_IDVAL_PAIR_0");
            return 0;
        }
        char *id = text + p.id_off;
        char *value = text + p.value_off;
        upper_in_place(id, p.id_len);
        /* A later pair of one identifier replaces the earlier: inner levels win. */
        if (!rec->pairs || !rec->pairs->pairs ||
            !eh_enter(rec->pairs->pairs, id, static_cast<int32_t>(p.id_len), value, EH_REPLACE)) {
            LOG_MSG(LOG_ERROR, MOD, "ISI_MSG_ID_VAL_ADD_FAIL", log_quote(id), log_quote(value));
            return 0;
        }
    }
    return 1;
}

} // namespace

int zef_read_word(FILE *stream, char *buffer, size_t size)
{
    stdio_source in{stream};
    return read_word_from(in, in.get(), buffer, size) < 0 ? 0 : 1;
}

int zef_read_qstring(FILE *stream, int quote, char *buffer, size_t size)
{
    stdio_source in{stream};
    int c;
    while ((c = in.get()) != quote)
        if (c == EOF) {
            if (size > 0)
                buffer[0] = '\0';
            return 0;
        }
    return read_qstring_body(in, quote, buffer, size) < 0 ? 0 : 1;
}

int zef_skipto_eol(FILE *stream)
{
    stdio_source in{stream};
    return skip_to_eol(in) ? 1 : 0;
}

int isi_lif_rollback_block(isi_handle *h, int mode)
{
    if (!h || !h->reader || !h->record)
        return -1;
    lif_state *s = h->reader;
    lif_record *r = h->record;
    if (s->depth == 0)
        return 1; /* no open block: nothing to drop */
    int64_t saved = s->blocks[s->depth - 1].saved_count;
    if (saved > r->pair_count)
        saved = r->pair_count;
    if (mode == 1) {
        keep_pairs(r, saved);
        s->depth--;
    } else {
        /* The block stays open with the enclosing pairs and its own first pair. */
        keep_pairs(r, saved + 1);
    }
    if (s->depth > 0)
        r->block_name = s->blocks[s->depth - 1].name;
    else
        r->block_name.clear();
    return 1;
}

int isi_read(isi_handle *h, input_record *rec)
{
    if (!h || !h->reader || !h->record || !rec) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        if (rec)
            set_eof_record(rec);
        return 0;
    }
    lif_record *r = h->record;
    lif_reader rd{h, h->reader, r};
    int res = STEP_FAIL;
    int stray = 0;
    try {
        if (h->reader->stream) {
            for (;;) {
                res = rd.read_record();
                if (res == STEP_STRAY_CLOSE) {
                    keep_pairs(r, 0);
                    stray++;
                    continue;
                }
                /* A block without pairs is no end of the file: read on. */
                if (res == STEP_RECORD && r->pair_count == 0)
                    continue;
                break;
            }
        }
        if (res == STEP_RECORD) {
            if (prepare_read_data(r, rec))
                return 1;
            res = STEP_FAIL;
        } else if (res == STEP_EOF && h->reader->in_error == 0) {
            set_eof_record(rec);
            keep_pairs(r, 0);
            return 1;
        }
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_ERROR, MOD, "UTIL_MSG_OUT_OF_MEMORY");
        res = STEP_FAIL;
    }
    /* A file that could not be read to its end fails, wherever the error hit. */
    if (h->reader->in_error != 0)
        LOG_MSG(LOG_ERROR, MOD, "ISI_MSG_READ_FAILED", log_quote(h->current_file.c_str()),
                strerror(h->reader->in_error));
    keep_pairs(r, 0);
    empty_stacks(h->reader);
    h->file_ok = 0;
    set_eof_record(rec);
    if (stray > 0)
        LOG_MSG(LOG_FATAL, MOD, "LOG_MSG_ASSERT_FAILED");
    else
        LOG_MSG(LOG_INFO, MOD, "ISI_MSG_INVALID_SYNTAX_0");
    return 0;
}

int isi_lif_init(isi_handle *h)
{
    if (!h) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        return -1;
    }
    lif_state *s = new (std::nothrow) lif_state;
    if (!s) {
        LOG_MSG(LOG_ERROR, MOD, "UTIL_MSG_OUT_OF_MEMORY");
        return -1;
    }
    h->reader = s;
    return 1;
}

namespace {

/*
 * Opens path for reading without ever blocking: only a regular file (or a
 * link to one) is opened, so a FIFO or a device put in its place fails.
 */
FILE *open_regular_file(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return nullptr;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) {
        close(fd);
        return nullptr;
    }
    FILE *f = fdopen(fd, "r");
    if (!f)
        close(fd);
    return f;
}

/* The first token must be "#%kuv"; the rest of its line is free text. */
int validate_header(isi_handle *h)
{
    try {
        lif_reader rd{h, h->reader, h->record};
        int t = rd.read_token();
        if (t == LIF_TOK_HEADER && rd.skip_rest_of_line())
            return 1;
        LOG_MSG(LOG_DEBUG, MOD, "ISI_MSG_INVALID_SYNTAX_1", log_quote(rd.tok));
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_ERROR, MOD, "UTIL_MSG_OUT_OF_MEMORY");
    }
    h->file_ok = 0;
    isi_close(h, 1);
    return 0;
}

} // namespace

int isi_lif_open(isi_handle *h, const char *name)
{
    if (!h || !h->reader) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        return -1;
    }
    lif_state *s = h->reader;
    FILE *f = nullptr;
    try {
        if (name && *name) {
            std::string path = h->input_dir + name;
            f = open_regular_file(path);
            if (!f)
                LOG_MSG(LOG_DEBUG, MOD, "UTIL_MSG_FILE_NOT_FOUND", log_quote(path.c_str()));
        }
        if (f) {
            if (s->iobuf.size() != kStreamBufferSize)
                s->iobuf.resize(kStreamBufferSize);
            h->current_file = name;
        }
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_ERROR, MOD, "UTIL_MSG_OUT_OF_MEMORY");
        if (f)
            fclose(f);
        f = nullptr;
    }
    if (!f) {
        h->file_ok = 0;
        if (s->stream)
            isi_close(h, 1);
        return -1;
    }
    s->stream = f;
    s->in_pos = s->in_end = nullptr;
    s->in_eof = false;
    s->in_error = 0;
    if (!validate_header(h)) {
        LOG_MSG(LOG_ERROR, MOD, "ISI_MSG_INVALID_SYNTAX_1", "header");
        return -2;
    }
    LOG_MSG(LOG_AUDIT, MOD, "ISI_MSG_OPEN_FOUND_IS", log_quote(h->input_dir.c_str()),
            log_quote(name));
    return 1;
}

void isi_lif_tidy_data(lif_state *state)
{
    if (state)
        empty_stacks(state);
}

int isi_tidy_data(lif_record *record)
{
    if (!record)
        return 0;
    record->pairs.clear();
    record->pairs.shrink_to_fit();
    record->text.clear();
    record->text.shrink_to_fit();
    record->text_used = 0;
    record->pair_count = 0;
    return 1;
}

void isi_lif_tidy(isi_handle *h)
{
    if (!h || !h->reader)
        return;
    if (h->reader->stream)
        isi_close(h, 1);
    delete h->reader;
    h->reader = nullptr;
}
