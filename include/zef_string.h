/* String helpers: the heap copy of a text, splitting at white space, case
 * conversion (C locale classes). */
#ifndef OX_ZEF_STRING_H
#define OX_ZEF_STRING_H

#include <cstddef>
#include <string>

/*
 * The project's one string copy: a malloc'd, zero-terminated copy (free it
 * with free), or nullptr when memory is short or s is nullptr. The (s, n)
 * form copies the first n bytes of s.
 */
char *zef_strdup(const char *s);
char *zef_strdup(const char *s, size_t n);
char *zef_strdup(const std::string &s);

/*
 * Splits s at white space. One heap block holds (number of white-space
 * characters + 1) pointers followed by a copy of s cut into words; the
 * pointers name the non-empty words in order and *argc gets their number.
 * nullptr for an absent or empty s or when memory is short. Free the block once.
 */
char **zef_strtoargv(const char *s, int *argc);
/* Copies src to dst upper-cased (lower-cased); multibyte characters are copied as they are. dst may be src. */
char *strupper(char *dst, const char *src);
char *strlower(char *dst, const char *src);

#endif
