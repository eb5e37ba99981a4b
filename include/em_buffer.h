/*
 * em_buffer: a growable byte buffer that assembles text, byte strings and
 * arrays of pointers of unknown length and hands the finished storage to its
 * caller (em_end, em_end_str), who frees it with free().
 *
 * Results are 1 for success and 0 for failure unless said otherwise.
 * Pointers into the data stay valid only until the next growing call.
 */
#ifndef OX_EM_BUFFER_H
#define OX_EM_BUFFER_H

#include <cstddef>
#include <cstdint>

struct em_buffer {
    uint64_t capacity;   /* bytes allocated at data */
    uint64_t length;     /* bytes in use */
    char *data;          /* heap block, or nullptr when capacity is 0 */
};

int em_start(em_buffer *b, uint64_t capacity);
em_buffer *em_clear(em_buffer *b);
uint64_t em_len(const em_buffer *b);
uint64_t em_size(const em_buffer *b);
char *em_base(em_buffer *b);
int em_addn(em_buffer *b, const void *bytes, uint64_t n);
int em_addn_at(em_buffer *b, const void *bytes, uint64_t n, uint64_t pos);
int em_addstr(em_buffer *b, const char *s);
/* Appends each string up to the first nullptr argument. */
int em_addstr_va(em_buffer *b, ...);
int em_addc(em_buffer *b, int c);
int em_delete(em_buffer *b, uint64_t n);
char *em_base_str(em_buffer *b);
char *em_end(em_buffer *b);
char *em_end_str(em_buffer *b);
em_buffer *em_abort(em_buffer *b);

#endif
