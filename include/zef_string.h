/* String helpers: splitting at white space and case conversion (C locale classes). */
#ifndef OX_ZEF_STRING_H
#define OX_ZEF_STRING_H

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
