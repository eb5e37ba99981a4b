/*
 * Shared set-up of the load-configuration suites: the fixture configuration
 * (tests/fixtures/lc_config.sql) in the suite's database, a connection
 * through the database layer, and the process log (log_capture.h) so that a
 * test can check which message keys a call logged.
 */
#ifndef OX_TESTS_LC_TEST_SUPPORT_H
#define OX_TESTS_LC_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lc_context.h"
#include "log_capture.h"
#include "pg_test.h"
#include "scratch_dir.h"
#include "zefdb.h"

namespace lct {

inline std::string source_dir()
{
    const char *s = std::getenv("OX_SOURCE_DIR");
    return s ? s : OX_SOURCE_DIR;
}

using oxt::read_file;

/* A configuration change for one test, undone when the test ends. */
struct Change {
    std::string apply;
    std::string revert;
};

class LcTest : public oxpg::PgTest {
protected:
    void SetUp() override
    {
        oxpg::PgTest::SetUp();
        if (HasFatalFailure())
            return;
        if (db().value("SELECT count(*) FROM lc_datasource") == "0") {
            std::string err = db().exec(read_file(source_dir() + "/tests/fixtures/lc_config.sql"));
            ASSERT_EQ(err, "") << "loading the fixture configuration";
        }
        ctx_ = zefdb_init(20, 10, 1);
        ASSERT_NE(ctx_, nullptr);
        h_ = zefdb_open(ctx_, std::getenv("ORACLE_SID"), std::getenv("DB_USERNAME"),
                        std::getenv("DB_PASSWORD"));
        ASSERT_NE(h_, nullptr) << "connecting through the database layer";
        mark_ = oxt::log_capture::size();
    }

    void TearDown() override
    {
        for (lc_context *lc : contexts_)
            lc_tidy(lc);
        contexts_.clear();
        for (auto it = changes_.rbegin(); it != changes_.rend(); ++it)
            EXPECT_EQ(db().exec(*it), "") << *it;
        changes_.clear();
        if (h_)
            zefdb_close(ctx_, h_);
        if (ctx_)
            zefdb_tidy(ctx_);
        std::free(nv_.name);
        std::free(nv_.version);
        nv_ = name_and_version_rec{};
    }

    /* Applies a change now and undoes it at the end of the test. */
    void change(const Change &c)
    {
        ASSERT_EQ(db().exec(c.apply), "") << c.apply;
        if (!c.revert.empty())
            changes_.push_back(c.revert);
    }

    /* lc_init for a datasource; the context is freed at the end of the test. */
    lc_context *init(const char *name, const char *version = "1.0", int load_mode = 1)
    {
        std::free(nv_.name);
        std::free(nv_.version);
        nv_ = name_and_version_rec{};
        nv_.name = strdup(name);
        nv_.version = strdup(version);
        nv_.reread_timeout = LC_REREAD_DEFAULT_TIMEOUT;
        lc_context *lc = lc_init(ctx_, h_, h_, 1, &nv_, nullptr, load_mode);
        if (lc)
            contexts_.push_back(lc);
        return lc;
    }

    /* What was logged since the test began (or since the last mark()). */
    std::string logged() const { return oxt::log_capture::since(mark_); }
    void mark() { mark_ = oxt::log_capture::size(); }

    zefdb_ctx *ctx_ = nullptr;
    zefdb_handle *h_ = nullptr;
    name_and_version_rec nv_{};
    size_t mark_ = 0;
    std::vector<lc_context *> contexts_;
    std::vector<std::string> changes_;
};

} // namespace lct

#endif
