/* Former name of the scratch directory (scratch_dir.h), kept for suites not yet moved. */
#ifndef OX_TESTS_ISI_TEMP_DIR_H
#define OX_TESTS_ISI_TEMP_DIR_H
#include "scratch_dir.h"
using isi_temp_dir = oxt::scratch_dir;
#endif
