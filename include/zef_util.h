/* The text, file and time helpers of the utility library, in one include. */
#ifndef OX_ZEF_UTIL_H
#define OX_ZEF_UTIL_H

#include "zef_file.h"
#include "zef_string.h"
#include "zef_time.h"

#endif
