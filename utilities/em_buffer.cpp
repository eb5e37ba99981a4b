/*
 * em_buffer: the growable byte buffer. Storage is taken with malloc and only
 * ever grows; the finished block is handed to the caller by em_end/em_end_str.
 * Byte runs, strings and single bytes grow it by one rule, which callers
 * size their first buffer after.
 */
#include "em_buffer.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

const uint64_t MAX = UINT64_MAX;

/* Moves b to a block of new_capacity bytes; the old block's whole capacity is copied. */
int em_grow_to(em_buffer *b, uint64_t new_capacity)
{
    if (new_capacity <= b->capacity)
        return 1;
    if (new_capacity > static_cast<uint64_t>(SIZE_MAX))
        return 0;
    char *fresh = static_cast<char *>(malloc(static_cast<size_t>(new_capacity)));
    if (!fresh)
        return 0;
    if (b->data) {
        memcpy(fresh, b->data, static_cast<size_t>(b->capacity));
        free(b->data);
    }
    b->data = fresh;
    b->capacity = new_capacity;
    return 1;
}

/*
 * Makes room for n more bytes: when the free room is smaller than n, grows to
 * need + (need + 1) / 2 + 1, need being length + n. (Written per kind of
 * addition, as (need + 1) + (need + 1) / 2 for strings and as
 * length + (length + 2) / 2 + 2 for one byte, the rule comes to the same.)
 */
int em_make_room(em_buffer *b, uint64_t n)
{
    if (b->capacity - b->length >= n)
        return 1;
    if (n > MAX - b->length)
        return 0;
    uint64_t need = b->length + n;
    if (need > (MAX - 2) / 3 * 2)
        return 0;
    return em_grow_to(b, need + (need + 1) / 2 + 1);
}

int em_addstr_one(em_buffer *b, const char *s)
{
    uint64_t n = strlen(s);
    if (!em_make_room(b, n))
        return 0;
    memcpy(b->data + b->length, s, static_cast<size_t>(n));
    b->length += n;
    return 1;
}

} // namespace

int em_start(em_buffer *b, uint64_t capacity)
{
    if (!b)
        return 0;
    b->length = 0;
    b->capacity = 0;
    b->data = nullptr;
    if (capacity == 0)
        return 1;
    return em_grow_to(b, capacity);
}

em_buffer *em_clear(em_buffer *b)
{
    if (b)
        b->length = 0;
    return b;
}

uint64_t em_len(const em_buffer *b) { return b ? b->length : 0; }

uint64_t em_size(const em_buffer *b) { return b ? b->capacity : 0; }

char *em_base(em_buffer *b) { return b ? b->data : nullptr; }

int em_addn(em_buffer *b, const void *bytes, uint64_t n)
{
    if (!b || (n > 0 && !bytes))
        return 0;
    if (!em_make_room(b, n))
        return 0;
    if (n > 0)
        memcpy(b->data + b->length, bytes, static_cast<size_t>(n));
    b->length += n;
    return 1;
}

int em_addn_at(em_buffer *b, const void *bytes, uint64_t n, uint64_t pos)
{
    if (!b || (n > 0 && !bytes))
        return 0;
    if (!em_make_room(b, n))
        return 0;
    if (pos > b->length)
        return 0;
    if (n > 0) {
        memmove(b->data + pos + n, b->data + pos, static_cast<size_t>(b->length - pos));
        memcpy(b->data + pos, bytes, static_cast<size_t>(n));
    }
    b->length += n;
    return 1;
}

int em_addstr(em_buffer *b, const char *s)
{
    if (!b || !s)
        return 0;
    return em_addstr_one(b, s);
}

int em_addstr_va(em_buffer *b, ...)
{
    if (!b)
        return 0;
    va_list ap;
    va_start(ap, b);
    int ok = 1;
    for (const char *s = va_arg(ap, const char *); s; s = va_arg(ap, const char *)) {
        if (!em_addstr_one(b, s)) {
            ok = 0;
            break;
        }
    }
    va_end(ap);
    return ok;
}

int em_addc(em_buffer *b, int c)
{
    if (!b || !em_make_room(b, 1))
        return 0;
    b->data[b->length++] = static_cast<char>(c);
    return 1;
}

int em_delete(em_buffer *b, uint64_t n)
{
    if (!b || b->length < n)
        return 0;
    b->length -= n;
    return 1;
}

char *em_base_str(em_buffer *b)
{
    if (!em_addc(b, '\0'))
        return nullptr;
    return b->data;
}

char *em_end(em_buffer *b)
{
    if (!b)
        return nullptr;
    char *data = b->data;
    if (b->length == 0) {
        free(data);
        data = nullptr;
    }
    b->data = nullptr;
    b->capacity = 0;
    b->length = 0;
    return data;
}

char *em_end_str(em_buffer *b)
{
    if (!em_addc(b, '\0'))
        return nullptr;
    return em_end(b);
}

em_buffer *em_abort(em_buffer *b)
{
    if (!b)
        return nullptr;
    free(b->data);
    b->data = nullptr;
    b->capacity = 0;
    b->length = 0;
    return b;
}
