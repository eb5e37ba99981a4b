/* The test hooks of include/zef_test_hook.h: kill or hold at a named moment. */
#include "zef_test_hook.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

/* "moment" or "moment:n" naming this moment; the n it asks for. */
bool names_moment(const char *wanted, const char *moment, int *nth)
{
    size_t n = std::strlen(moment);
    if (std::strncmp(wanted, moment, n) != 0 || (wanted[n] != '\0' && wanted[n] != ':'))
        return false;
    *nth = wanted[n] == ':' ? std::atoi(wanted + n + 1) : 1;
    return true;
}

void hold(const char *dir)
{
    std::string held = std::string(dir) + "/held", go = std::string(dir) + "/go";
    if (FILE *f = std::fopen(held.c_str(), "w"))
        std::fclose(f);
    struct stat st;
    for (int waited = 0; stat(go.c_str(), &st) != 0 && waited < 6000; waited++)
        usleep(20000);
    unlink(go.c_str());
    unlink(held.c_str());
}

} // namespace

void zef_test_moment(const char *moment)
{
    if (!moment)
        return;
    static int kill_passes = 0;
    int nth = 1;
    const char *kill_at = std::getenv("OX_TEST_KILL_AT");
    if (kill_at && names_moment(kill_at, moment, &nth) && ++kill_passes >= nth)
        raise(SIGKILL);
    static bool held_once = false; /* the first time only: the retry runs through */
    const char *hold_at = std::getenv("OX_TEST_HOLD_AT");
    const char *dir = std::getenv("OX_TEST_HOLD_DIR");
    if (held_once || !hold_at || !dir || !names_moment(hold_at, moment, &nth))
        return;
    held_once = true;
    hold(dir);
}
