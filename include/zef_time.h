/* Time helpers: parsing time stamps and building database date literals. */
#ifndef OX_ZEF_TIME_H
#define OX_ZEF_TIME_H

#include <ctime>

/* strptime, then tm_isdst = -1 so that mktime decides daylight saving. */
char *zef_strptime_sunos(const char *text, const char *format, struct tm *tm);
/*
 * Parses "%Y-%m-%d %H:%M:%S" as a local time into *t: 1, or 0 with *t = -1
 * when the text does not parse.
 */
int get_time_t(const char *text, time_t *t);
/*
 * The database literal to_date('YYYY-MM-DD HH:MM:SS','YYYY-MM-DD HH24:Mi:SS')
 * of an instant in local time, as a heap string the caller frees; epoch_text is
 * a decimal count of seconds. nullptr (logged) for an absent text or short memory.
 */
char *get_db_date_string(const char *epoch_text);
char *get_db_date_string_from_int(time_t t);

#endif
