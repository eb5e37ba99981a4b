/*
 * The checked formatter behind log_message_var: catalogue texts are formats
 * written by the installation, so every conversion is checked against the
 * typed arguments of the call before anything is formatted. A text that does
 * not fit its arguments is printed as it stands with the arguments appended;
 * %n is never honoured.
 */
#ifndef OX_LOG_FORMAT_H
#define OX_LOG_FORMAT_H

#include "log.h"

#include <string>
#include <vector>

/*
 * The argument kinds that the conversions of fmt take, in order (INT for any
 * integer conversion and for a '*' width or precision, DOUBLE, STR).
 * false when fmt holds %n or a conversion this formatter does not support.
 */
bool log_format_kinds(const char *fmt, std::vector<log_arg::kind_t> *kinds);

/* fmt formatted with args, at most max_len bytes (longer results are cut). */
std::string log_format_checked(const char *fmt, const log_arg *args, size_t nargs,
                               size_t max_len);

#endif
