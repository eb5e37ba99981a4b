/*
 * Test hooks at named moments of the loader's work, so that crash and
 * outage tests pin their fault to a moment instead of a sleep. Harmless in
 * production, where the variables are unset:
 *   OX_TEST_KILL_AT=<moment>[:<n>]  the process kills itself with SIGKILL
 *                                   the n-th time (default 1) it reaches it
 *   OX_TEST_HOLD_AT=<moment>, OX_TEST_HOLD_DIR=<dir>
 *                                   the first time it reaches the moment it
 *                                   creates <dir>/held and waits (at most
 *                                   two minutes) until <dir>/go exists
 */
#ifndef OX_ZEF_TEST_HOOK_H
#define OX_ZEF_TEST_HOOK_H

void zef_test_moment(const char *moment);

#endif
