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
 *
 * The file in order:
 * - character classes of the C locale, and the two character sources (the
 *   stdio stream of the public stream functions, the reader's own buffer);
 * - the token readers over either source: words (with the SSE2 scans that
 *   find the end of a run), quoted strings, the rest of a line;
 * - the record's text: cutting it back to a pair count, upper-casing
 *   identifiers;
 * - lif_reader, one reading pass: buffered words and pairs, the kind of a
 *   word, the token after an identifier, block push, the "#%EVENT" and
 *   "#%%" directives, the steps before and inside a named block, and the
 *   record step that isi_read repeats; then handing a record out;
 * - the public stream functions (zef_read_word, zef_read_qstring,
 *   zef_skipto_eol), rollback and isi_read;
 * - the reader's life: isi_lif_init, isi_lif_open (opening without
 *   blocking, the header check), and the tidy functions.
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
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "eh_table.h"
#include "isi.h"
#include "log.h"

namespace {

const char *const MOD = "ISI";
const size_t STREAM_BUFFER_SIZE = 1 << 16;
/* Readable bytes past the input buffer's data, so that scans load whole 16-byte blocks. */
const size_t SCAN_PAD = 16;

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
    size_t take_word(char *buf, size_t n, size_t keep);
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
    size_t take_word(char *buf, size_t n, size_t keep);
    bool skip_line();
};

int buffer_source::refill()
{
    if (s->in_eof || !s->stream || s->iobuf.empty())
        return EOF;
    ssize_t n;
    do
        n = read(fileno(s->stream), s->iobuf.data(), s->iobuf.size() - SCAN_PAD);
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
 * The rest of a word: word characters appended to buf[n ..] while n < keep,
 * the terminating character consumed and lost. Returns the new n; at n ==
 * keep nothing further is read (the caller drops the rest of the word).
 */
size_t stdio_source::take_word(char *buf, size_t n, size_t keep)
{
    int c;
    while (n < keep && is_word_char(c = get()))
        buf[n++] = static_cast<char>(c);
    return n;
}

/* As above, scanning the buffered input a run at a time. */
size_t buffer_source::take_word(char *buf, size_t n, size_t keep)
{
    for (;;) {
        const size_t room = keep - n;
        const unsigned char *lim = static_cast<size_t>(e - p) > room ? p + room : e;
        const unsigned char *q = p;
        while (q < lim && is_word_char(*q))
            ++q;
        const size_t len = static_cast<size_t>(q - p);
        if (len > 0)
            memcpy(buf + n, p, len);
        n += len;
        p = q;
        if (q < e) {
            if (n < keep)
                ++p; /* the terminator */
            return n;
        }
        if (n == keep)
            return n;
        int c = refill();
        if (!is_word_char(c))
            return n; /* the end of the file, or the terminator consumed */
        buf[n++] = static_cast<char>(c);
    }
}

/* Drops characters up to and including the next newline; false at the end of the file. */
bool buffer_source::skip_line()
{
    for (;;) {
        const void *nl = p < e ? memchr(p, '\n', static_cast<size_t>(e - p)) : nullptr;
        if (nl) {
            p = static_cast<const unsigned char *>(nl) + 1;
            return true;
        }
        p = e;
        int c = refill();
        if (c == EOF)
            return false;
        if (c == '\n')
            return true;
    }
}

#if defined(__SSE2__)
/*
 * Masks of the white-space bytes (blank, \t \n \v \f \r) and of the word
 * bytes (the printable ASCII 0x21..0x7E, those of the class tables) of one
 * 16-byte block. Bytes flipped to signed order make each class a range:
 * \t..\r lie in (-120, -114), word bytes in (-96, -1).
 */
inline void classify_block(__m128i v, unsigned *space, unsigned *word)
{
    const __m128i x = _mm_xor_si128(v, _mm_set1_epi8(static_cast<char>(0x80)));
    const __m128i ctl = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(-120)),
                                      _mm_cmplt_epi8(x, _mm_set1_epi8(-114)));
    const __m128i sp = _mm_or_si128(ctl, _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')));
    const __m128i wd = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(-96)),
                                     _mm_cmplt_epi8(x, _mm_set1_epi8(-1)));
    *space = static_cast<unsigned>(_mm_movemask_epi8(sp));
    *word = static_cast<unsigned>(_mm_movemask_epi8(wd));
}

/*
 * End of the run at p (at most e) of white space (spaces true) or of word
 * bytes. Whole 16-byte blocks are loaded: the input buffer has SCAN_PAD
 * readable bytes past e.
 */
inline const unsigned char *run_end(const unsigned char *p, const unsigned char *e, bool spaces)
{
    for (; p < e; p += 16) {
        unsigned space, word;
        classify_block(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), &space, &word);
        unsigned stop = ~(spaces ? space : word) & 0xFFFFu;
        if (stop) {
            p += __builtin_ctz(stop);
            return p < e ? p : e;
        }
    }
    return e;
}
#else
inline const unsigned char *run_end(const unsigned char *p, const unsigned char *e, bool spaces)
{
    while (p < e && (spaces ? is_space_char(*p) : is_word_char(*p)))
        ++p;
    return p;
}
#endif

/*
 * Copies the n bytes of a run that ends inside the input buffer to dst,
 * which has room up to n rounded up to 16 bytes.
 */
inline void copy_run(char *dst, const unsigned char *src, size_t n)
{
#if defined(__SSE2__)
    for (size_t i = 0; i < n; i += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i),
                         _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i)));
#else
    memcpy(dst, src, n);
#endif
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
    n = in.take_word(buf, n, keep);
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
bool skip_to_eol(stdio_source &in)
{
    int c;
    while ((c = in.get()) != EOF)
        if (c == '\n')
            return true;
    return false;
}

bool skip_to_eol(buffer_source &in) { return in.skip_line(); }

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

#if defined(__SSE2__)
/*
 * Upper-cases an identifier in place, sixteen bytes a step (only a..z
 * change, as toupper in the C locale). The blocks may reach past the
 * identifier, which lies in the record's text with a token's room after it;
 * bytes past it are written back unchanged. A whole-block store also lets
 * the table's hash and compare load the key at once, without a stall.
 */
void upper_identifier(char *p, size_t n)
{
    const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    for (size_t i = 0; i < n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        const size_t left = std::min<size_t>(n - i, 16);
        const __m128i inside = _mm_cmplt_epi8(index, _mm_set1_epi8(static_cast<char>(left)));
        /* Bytes from 0x80 are negative here, outside a..z. */
        const __m128i lower = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('a' - 1)),
                                            _mm_cmplt_epi8(v, _mm_set1_epi8('z' + 1)));
        v = _mm_sub_epi8(v, _mm_and_si128(_mm_and_si128(lower, inside), _mm_set1_epi8(0x20)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p + i), v);
    }
}
#else
/* Upper-cases an identifier in place, eight bytes a step (only a..z change, as toupper in the C locale). */
void upper_identifier(char *p, size_t n)
{
    const uint64_t ones = 0x0101010101010101ull;
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        uint64_t low7 = w & (0x7F * ones);
        uint64_t from_a = low7 + (0x80 - 'a') * ones;     /* high bit: low7 >= 'a' */
        uint64_t past_z = low7 + (0x80 - 'z' - 1) * ones; /* high bit: low7 > 'z' */
        uint64_t lower = from_a & ~past_z & ~w & (0x80 * ones);
        w ^= lower >> 2; /* 0x80 >> 2 is the case bit 0x20 */
        memcpy(p, &w, 8);
    }
    upper_in_place(p, n);
}
#endif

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
    if (r->upper_count > r->pair_count)
        r->upper_count = r->pair_count;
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
    bool read_buffered_word(char *buf, size_t *len);
    size_t read_buffered_pairs(bool outside_block);
    void add_pair(bool outside_block, size_t id_off, size_t id_len, size_t value_off,
                  size_t value_len);
    int word_kind(char *buf, size_t len);
    int read_token() { return read_token(r->text_used); }
    bool skip_rest_of_line()
    {
        buffer_source f(s);
        return skip_to_eol(f);
    }
    int read_after_identifier(bool outside_block);
    bool push_block(const char *name, size_t len);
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

/*
 * The common case of a word that lies whole in the input buffer, its
 * terminator too: read straight from the buffer, with no per-byte bound
 * checks. false (nothing consumed) for anything else: a quoted string, a
 * word that runs past the buffered input or past the longest kept.
 */
bool lif_reader::read_buffered_word(char *buf, size_t *len)
{
    const unsigned char *p = s->in_pos, *e = s->in_end;
    /* The quote test is made on the character right after the previous token. */
    if (!p || p >= e || *p == '"' || *p == '\'')
        return false;
#if defined(__SSE2__)
    /* Most tokens and the blanks before them fit in one block: one load classifies them. */
    if (e - p >= 16) {
        unsigned space, word;
        classify_block(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), &space, &word);
        unsigned start_bits = ~space & 0xFFFFu;
        if (start_bits) {
            unsigned start = static_cast<unsigned>(__builtin_ctz(start_bits));
            /* The first character is taken whatever it is; the word ends at the next non-word byte. */
            unsigned end_bits = ~word & 0xFFFFu & ~((2u << start) - 1);
            if (end_bits) {
                unsigned end = static_cast<unsigned>(__builtin_ctz(end_bits));
                size_t n = end - start;
                _mm_storeu_si128(reinterpret_cast<__m128i *>(buf),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + start)));
                buf[n] = '\0';
                s->in_pos = p + end + 1; /* the terminator is consumed and lost */
                *len = n;
                return true;
            }
        }
    }
#endif
    p = run_end(p, e, true);
    if (p >= e)
        return false;
    /* The first character is taken whatever it is. */
    const unsigned char *q = run_end(p + 1, e, false);
    size_t n = static_cast<size_t>(q - p);
    if (q >= e || n >= LIF_TOKEN_SIZE)
        return false;
    copy_run(buf, p, n);
    buf[n] = '\0';
    s->in_pos = q + 1; /* the terminator is consumed and lost */
    *len = n;
    return true;
}

#if defined(__SSE2__)
/* Where an identifier and its value lie in a window of classified bytes. */
struct token_bounds {
    unsigned id_start = 0, id_end = 0, value_start = 0, value_end = 0;
};

inline uint64_t lowest_bit(uint64_t x) { return x & (0 - x); }
inline uint64_t without_lowest_bit(uint64_t x) { return x & (x - 1); }
inline unsigned bit_index(uint64_t bit) { return static_cast<unsigned>(__builtin_ctzll(bit)); }

/*
 * Finds an identifier and a plain word value after it in the first width
 * bytes at p, given their white-space and word masks; false when they do
 * not both end inside, or when the line is anything but blanks, a run of
 * word bytes, one terminator, blanks and a run of word bytes that is no
 * quoted string. The runs' starts and ends are found all at once, then the
 * line is checked to have that shape.
 */
inline bool find_pair(const unsigned char *p, uint64_t space, uint64_t word, unsigned width,
                      token_bounds *b)
{
    const uint64_t all = width >= 64 ? ~0ull : (1ull << width) - 1;
    const uint64_t solid = ~space & all, w = word & all;
    const uint64_t run_starts = w & ~(w << 1), run_ends = ~w & (w << 1) & all;
    const uint64_t id_start = lowest_bit(run_starts), id_end = lowest_bit(run_ends);
    const uint64_t value_start = lowest_bit(without_lowest_bit(run_starts));
    const uint64_t value_end = lowest_bit(without_lowest_bit(run_ends));
    /*
     * The identifier is the first thing past the blanks; after its
     * terminator (any non-word byte, consumed) only blanks come before the value.
     */
    if (!value_end || id_start != lowest_bit(solid) ||
        value_start != lowest_bit(solid & (0 - (id_end << 1))))
        return false;
    b->id_start = bit_index(id_start);
    b->id_end = bit_index(id_end);
    b->value_start = bit_index(value_start);
    b->value_end = bit_index(value_end);
    /* A quote right after the terminator opens a quoted value. */
    if (b->value_start == b->id_end + 1 && (p[b->value_start] == '"' || p[b->value_start] == '\''))
        return false;
    return true;
}
#endif

/*
 * The common lines of a file, an identifier and a plain word value, while
 * each lies whole in the next 64 buffered bytes: kept as a pair, as
 * read_token twice and read_after_identifier would. The bytes are classified
 * 64 at a time, and the lines that follow in a classified window are read
 * from its masks. Stops (consuming nothing more) at anything else: a brace,
 * a comment or directive, a quoted value, a line too near the end of the
 * buffer. The number of pairs read.
 */
size_t lif_reader::read_buffered_pairs(bool outside_block)
{
    size_t count = 0;
#if defined(__SSE2__)
    const unsigned char *p = s->in_pos;
    const unsigned char *const e = s->in_end;
    if (!p)
        return 0;
    uint64_t space = 0, word = 0; /* masks of the bytes from p on */
    unsigned valid = 0;           /* how many bytes from p the masks describe */
    while (e - p >= 64 && *p != '"' && *p != '\'') {
        token_bounds b;
        if (!find_pair(p, space, word, valid, &b)) {
            space = word = 0;
            for (int i = 0; i < 4; i++) {
                unsigned sp, wd;
                classify_block(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i)), &sp, &wd);
                space |= static_cast<uint64_t>(sp) << (16 * i);
                word |= static_cast<uint64_t>(wd) << (16 * i);
            }
            valid = 64;
            if (!find_pair(p, space, word, valid, &b))
                break;
        }
        const unsigned id_start = b.id_start, id_end = b.id_end;
        const unsigned value_start = b.value_start, value_end = b.value_end;
        /* Either word's first byte may make it something else than part of a pair. */
        const unsigned char c = p[id_start], v = p[value_start];
        if (c == '{' || c == '}' || c == '#' || c == '\0' || v == '{' || v == '}' || v == '#' ||
            v == '\0')
            break;
        const size_t at = r->text_used;
        if (r->text.size() < at + LIF_TOKEN_SIZE)
            r->text.resize(std::max(at + LIF_TOKEN_SIZE, 2 * r->text.size()));
        char *buf = r->text.data() + at;
        const size_t id_len = id_end - id_start, value_len = value_end - value_start;
        /* Both runs end inside the input buffer, which has SCAN_PAD readable bytes past its data. */
        copy_run(buf, p + id_start, id_len);
        buf[id_len] = '\0';
        char *value = buf + id_len + 1;
        copy_run(value, p + value_start, value_len);
        value[value_len] = '\0';
        const unsigned used = value_end + 1; /* the value's terminator is consumed and lost */
        p += used;
        valid -= used;
        space = used < 64 ? space >> used : 0;
        word = used < 64 ? word >> used : 0;
        add_pair(outside_block, at, id_len, at + id_len + 1, value_len);
        count++;
    }
    if (count > 0) {
        s->in_pos = p;
        tokoff = r->pairs[static_cast<size_t>(r->pair_count - 1)].value_off;
        tok = r->text.data() + tokoff;
        toklen = r->pairs[static_cast<size_t>(r->pair_count - 1)].value_len;
    }
#else
    (void)outside_block;
#endif
    return count;
}

/* The kind of the word in buf; a comment's line is skipped here. */
int lif_reader::word_kind(char *buf, size_t len)
{
    /* Only a word's first byte can be a NUL (any later one ends the word). */
    toklen = buf[0] == '\0' ? 0 : len;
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
        if (!skip_rest_of_line()) {
            LOG_MSG(LOG_DEBUG, MOD, "ISI_MSG_INVALID_SYNTAX_1", log_quote(tok));
            return LIF_TOK_ERROR;
        }
        return LIF_TOK_COMMENT;
    default:
        return LIF_TOK_WORD;
    }
}

/* Reads the next token into the record's text at offset at (beyond what is kept). */
int lif_reader::read_token(size_t at)
{
    if (r->text.size() < at + LIF_TOKEN_SIZE)
        r->text.resize(std::max(at + LIF_TOKEN_SIZE, 2 * r->text.size()));
    char *buf = r->text.data() + at;
    tok = buf;
    tokoff = at;
    toklen = 0;
    size_t len;
    if (read_buffered_word(buf, &len))
        return word_kind(buf, len);
    long n;
    {
        buffer_source f(s);
        /* The quote test is made on the character right after the previous token. */
        int c = f.get();
        if (c == EOF) {
            buf[0] = '\0';
            return LIF_TOK_EOF;
        }
        if (c == '"' || c == '\'') {
            n = read_qstring_body(f, c, buf, LIF_TOKEN_SIZE);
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
        n = read_word_from(f, c, buf, LIF_TOKEN_SIZE);
    }
    if (n < 0)
        return LIF_TOK_EOF;
    return word_kind(buf, static_cast<size_t>(n));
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
        add_pair(outside_block, id_off, id_len, tokoff, toklen);
        return PAIR;
    }
    const char *id = r->text.data() + id_off;
    s->last_id_was_pair = false;
    s->last_block_id.assign(id, id_len);
    if (v == LIF_TOK_OPEN) {
        if (!push_block(id, id_len))
            return STEP_FAIL;
        r->block_name.assign(id, id_len);
        return BLOCK;
    }
    LOG_MSG(LOG_DEBUG, MOD, "ISI_MSG_INVALID_SYNTAX", log_quote(s->last_block_id.c_str()),
            log_quote(tok));
    LOG_MSG(LOG_DEBUG, MOD, "ISI_MSG_INVALID_SYNTAX_1", log_quote(tok));
    return STEP_FAIL;
}

/* Keeps the identifier and value just read (in the text at the given offsets) as the next pair. */
inline void lif_reader::add_pair(bool outside_block, size_t id_off, size_t id_len, size_t value_off,
                          size_t value_len)
{
    if (static_cast<size_t>(r->pair_count) == r->pairs.size())
        r->pairs.emplace_back();
    lif_pair &p = r->pairs[static_cast<size_t>(r->pair_count)];
    p.id_off = id_off;
    p.id_len = id_len;
    p.value_off = value_off;
    p.value_len = value_len;
    r->pair_count++;
    r->text_used = value_off + value_len + 1;
    s->last_id_was_pair = true;
    const char *id = r->text.data() + id_off;
    if (outside_block && id_len == 8 && memcmp(id, "FILENAME", 8) == 0)
        r->file_name.assign(r->text.data() + value_off, value_len);
}

/* Opens a block; false (logged) when it would nest deeper than a file may. */
bool lif_reader::push_block(const char *name, size_t len)
{
    if (s->depth >= LIF_MAX_DEPTH) {
        LOG_MSG(LOG_ERROR, MOD, "ISI_MSG_NESTING_TOO_DEEP", static_cast<int>(LIF_MAX_DEPTH),
                log_quote(h->current_file.c_str()));
        return false;
    }
    if (s->depth == s->blocks.size())
        s->blocks.emplace_back();
    lif_block &b = s->blocks[s->depth++];
    b.saved_count = r->pair_count;
    b.name.assign(name, len);
    return true;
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
        if (read_buffered_pairs(true))
            continue;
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
            if (r->pair_count > 0 && !push_block("", 0))
                return STEP_FAIL;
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
        if (read_buffered_pairs(false))
            continue;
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
            else if (!push_block("", 0))
                return STEP_FAIL;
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

/* Hands the assembled record to the caller; false when a pair is refused. */
bool prepare_read_data(lif_record *r, input_record *rec)
{
    rec->pair_count = r->pair_count;
    rec->event_flag = r->event_flag;
    rec->file_name = r->file_name.c_str();
    upper_in_place(&r->block_name[0], r->block_name.size());
    rec->block_name = r->block_name.c_str();
    char *text = r->text.data();
    /* The hints of the places kept across records stay; new places start without one. */
    if (r->hints.size() < static_cast<size_t>(r->pair_count))
        r->hints.resize(static_cast<size_t>(r->pair_count));
    for (int64_t i = 0; i < r->pair_count; i++) {
        const lif_pair &p = r->pairs[static_cast<size_t>(i)];
        if (p.id_len == 0) {
            LOG_MSG(LOG_DEBUG, MOD, "ISI_MSG_NULL_IDVAL_PAIR_0");
            return false;
        }
        char *id = text + p.id_off;
        char *value = text + p.value_off;
        /* Pairs of enclosing levels come again in every record: upper-cased once. */
        if (i >= r->upper_count) {
            upper_identifier(id, p.id_len);
            r->upper_count = i + 1;
        }
        /* A later pair of one identifier replaces the earlier: inner levels win. */
        if (!rec->pairs || !rec->pairs->pairs ||
            !eh_enter_hinted(rec->pairs->pairs, id, static_cast<int32_t>(p.id_len), value,
                             &r->hints[static_cast<size_t>(i)])) {
            LOG_MSG(LOG_ERROR, MOD, "ISI_MSG_ID_VAL_ADD_FAIL", log_quote(id), log_quote(value));
            return false;
        }
    }
    return true;
}

} // namespace

int zef_read_word(FILE *stream, char *buffer, size_t size)
{
    stdio_source in{stream};
    return read_word_from(in, in.get(), buffer, size) < 0 ? ISI_FAILED : ISI_OK;
}

int zef_read_qstring(FILE *stream, int quote, char *buffer, size_t size)
{
    stdio_source in{stream};
    int c;
    while ((c = in.get()) != quote)
        if (c == EOF) {
            if (size > 0)
                buffer[0] = '\0';
            return ISI_FAILED;
        }
    return read_qstring_body(in, quote, buffer, size) < 0 ? ISI_FAILED : ISI_OK;
}

int zef_skipto_eol(FILE *stream)
{
    stdio_source in{stream};
    return skip_to_eol(in) ? ISI_OK : ISI_FAILED;
}

int isi_lif_rollback_block(isi_handle *h, int mode)
{
    if (!h || !h->reader || !h->record)
        return ISI_ERROR;
    lif_state *s = h->reader;
    lif_record *r = h->record;
    if (s->depth == 0)
        return ISI_OK; /* no open block: nothing to drop */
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
    return ISI_OK;
}

int isi_read(isi_handle *h, input_record *rec)
{
    if (!h || !h->reader || !h->record || !rec) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        if (rec)
            set_eof_record(rec);
        return ISI_FAILED;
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
                return ISI_OK;
            res = STEP_FAIL;
        } else if (res == STEP_EOF && h->reader->in_error == 0) {
            set_eof_record(rec);
            keep_pairs(r, 0);
            return ISI_OK;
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
    return ISI_FAILED;
}

int isi_lif_init(isi_handle *h)
{
    if (!h) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        return ISI_ERROR;
    }
    lif_state *s = new (std::nothrow) lif_state;
    if (!s) {
        LOG_MSG(LOG_ERROR, MOD, "UTIL_MSG_OUT_OF_MEMORY");
        return ISI_ERROR;
    }
    h->reader = s;
    return ISI_OK;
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
bool validate_header(isi_handle *h)
{
    try {
        lif_reader rd{h, h->reader, h->record};
        int t = rd.read_token();
        if (t == LIF_TOK_HEADER && rd.skip_rest_of_line())
            return true;
        LOG_MSG(LOG_DEBUG, MOD, "ISI_MSG_INVALID_SYNTAX_1", log_quote(rd.tok));
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_ERROR, MOD, "UTIL_MSG_OUT_OF_MEMORY");
    }
    h->file_ok = 0;
    isi_close(h, 1);
    return false;
}

} // namespace

int isi_lif_open(isi_handle *h, const char *name)
{
    if (!h || !h->reader || !h->record) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        return ISI_ERROR;
    }
    lif_state *s = h->reader;
    FILE *f = nullptr;
    try {
        if (name && *name) {
            std::string path = h->input_dir + name;
            /*
             * Through the lock link when there is one: that is the file
             * claimed, even when its name has just been given to another.
             */
            f = open_regular_file(h->lock_path && *h->lock_path ? h->lock_path : path);
            if (!f)
                LOG_MSG(LOG_DEBUG, MOD, "UTIL_MSG_FILE_NOT_FOUND", log_quote(path.c_str()));
        }
        if (f) {
            if (s->iobuf.size() != STREAM_BUFFER_SIZE + SCAN_PAD)
                s->iobuf.resize(STREAM_BUFFER_SIZE + SCAN_PAD);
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
        return ISI_ERROR;
    }
    s->stream = f;
    s->in_pos = s->in_end = nullptr;
    s->in_eof = false;
    s->in_error = 0;
    /* Nothing of an earlier file, finished, failed or abandoned, carries over. */
    lif_record *r = h->record;
    r->event_flag = 1;
    r->file_name.clear();
    r->block_name.clear();
    keep_pairs(r, 0);
    if (!validate_header(h)) {
        LOG_MSG(LOG_ERROR, MOD, "ISI_MSG_INVALID_SYNTAX_1", "header");
        return ISI_BAD_HEADER;
    }
    LOG_MSG(LOG_AUDIT, MOD, "ISI_MSG_OPEN_FOUND_IS", log_quote(h->input_dir.c_str()),
            log_quote(name));
    return ISI_OK;
}

void isi_lif_tidy_data(lif_state *state)
{
    if (state)
        empty_stacks(state);
}

int isi_tidy_data(lif_record *record)
{
    if (!record)
        return ISI_FAILED;
    record->pairs.clear();
    record->pairs.shrink_to_fit();
    record->hints.clear();
    record->hints.shrink_to_fit();
    record->text.clear();
    record->text.shrink_to_fit();
    record->text_used = 0;
    record->pair_count = 0;
    record->upper_count = 0;
    return ISI_OK;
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
