/*
 * String helpers: the heap copy of a text, splitting a text into words in one heap block, and case
 * conversion that leaves multibyte characters untouched. Character classes
 * are those of the C locale, in which the process runs.
 */
#include "zef_string.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

char *zef_strdup(const char *s, size_t n)
{
    if (!s)
        return nullptr;
    char *copy = static_cast<char *>(malloc(n + 1));
    if (!copy)
        return nullptr;
    memcpy(copy, s, n);
    copy[n] = '\0';
    return copy;
}

char *zef_strdup(const char *s) { return s ? zef_strdup(s, strlen(s)) : nullptr; }

char *zef_strdup(const std::string &s) { return zef_strdup(s.data(), s.size()); }

namespace {

template <int (*convert)(int)>
char *convert_case(char *dst, const char *src)
{
    if (!dst || !src)
        return dst;
    size_t len = strlen(src);
    if (MB_CUR_MAX == 1) {
        /* a single-byte locale (the process's C locale): every byte is a character */
        for (size_t i = 0; i < len; ++i)
            dst[i] = static_cast<char>(convert(static_cast<unsigned char>(src[i])));
        dst[len] = '\0';
        return dst;
    }
    mbstate_t state{};
    size_t i = 0;
    while (i < len) {
        size_t n = mbrlen(src + i, len - i, &state);
        if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n <= 1) {
            /* one byte, or not a valid character: converted as a byte */
            state = mbstate_t{};
            dst[i] = static_cast<char>(convert(static_cast<unsigned char>(src[i])));
            ++i;
        } else {
            if (dst != src)
                memcpy(dst + i, src + i, n);
            i += n;
        }
    }
    dst[len] = '\0';
    return dst;
}

} // namespace

char **zef_strtoargv(const char *s, int *argc)
{
    if (argc)
        *argc = 0;
    if (!s || !*s)
        return nullptr;
    size_t len = strlen(s);
    size_t spaces = 0;
    for (size_t i = 0; i < len; ++i)
        if (isspace(static_cast<unsigned char>(s[i])))
            ++spaces;
    size_t slots = spaces + 1;
    if (slots > (SIZE_MAX - len - 1) / sizeof(char *))
        return nullptr;
    char **argv = static_cast<char **>(malloc(slots * sizeof(char *) + len + 1));
    if (!argv)
        return nullptr;
    char *copy = reinterpret_cast<char *>(argv + slots);
    memcpy(copy, s, len + 1);
    int words = 0;
    bool in_word = false;
    for (size_t i = 0; i < len; ++i) {
        if (isspace(static_cast<unsigned char>(copy[i]))) {
            copy[i] = '\0';
            in_word = false;
        } else if (!in_word) {
            argv[words++] = copy + i;
            in_word = true;
        }
    }
    for (size_t w = static_cast<size_t>(words); w < slots; ++w)
        argv[w] = nullptr;
    if (argc)
        *argc = words;
    return argv;
}

char *strupper(char *dst, const char *src) { return convert_case<toupper>(dst, src); }

char *strlower(char *dst, const char *src) { return convert_case<tolower>(dst, src); }
