/* Former name of the scratch directory (scratch_dir.h), kept for suites not yet moved. */
#ifndef OX_TESTS_UTIL_TMPDIR_H
#define OX_TESTS_UTIL_TMPDIR_H
#include "scratch_dir.h"
using TempDir = oxt::scratch_dir;
using oxt::read_file;
using oxt::write_file;
#endif
