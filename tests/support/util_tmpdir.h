/* Former name of the scratch directory (scratch_dir.h), kept for suites not
 * yet moved: path() is the directory without the final "/", as it was. */
#ifndef OX_TESTS_UTIL_TMPDIR_H
#define OX_TESTS_UTIL_TMPDIR_H
#include "scratch_dir.h"
struct TempDir : oxt::scratch_dir {
    using oxt::scratch_dir::scratch_dir;
    std::string path() const { return scratch_dir::path.substr(0, scratch_dir::path.size() - 1); }
};
using oxt::read_file;
using oxt::write_file;
#endif
