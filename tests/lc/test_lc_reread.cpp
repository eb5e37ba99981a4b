/*
 * The reload-request poll against the real server: new requests are served
 * once, old ones purged, other datasources' requests left alone, and the
 * bookmark kept in the database's clock whatever the process's time zone.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "lc_reread.h"
#include "lc_test_support.h"

namespace {

class LcRereadTest : public lct::LcTest {
protected:
    void SetUp() override
    {
        lct::LcTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(db().exec("DELETE FROM lc_reread"), "");
        const char *tz = std::getenv("TZ");
        had_tz_ = tz != nullptr;
        saved_tz_ = tz ? tz : "";
    }
    void TearDown() override
    {
        if (had_tz_)
            setenv("TZ", saved_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        lct::LcTest::TearDown();
    }

    /* A request of a datasource at the bookmark plus (or minus) some seconds. */
    void request(int datasource_id, const char *action, long offset_seconds)
    {
        ASSERT_EQ(db().exec("INSERT INTO lc_reread VALUES (" + std::to_string(datasource_id) +
                            ", to_timestamp('" + std::string(nv_.last_read_text) +
                            "', 'YYYY-MM-DD HH24:MI:SS')::timestamp(0) + interval '" +
                            std::to_string(offset_seconds) + " seconds', '" + action + "')"),
                  "");
    }
    std::string requests() const
    {
        std::string out;
        for (const std::string &r :
             db().rows("SELECT datasource_id, action FROM lc_reread ORDER BY datasource_id, action"))
            out += (out.empty() ? "" : " ") + r;
        return out;
    }
    void set_tz(const char *tz)
    {
        setenv("TZ", tz, 1);
        tzset();
    }

    bool had_tz_ = false;
    std::string saved_tz_;
};

TEST_F(LcRereadTest, ANewRequestIsServedOnce)
{
    ASSERT_NE(init("Nok'ia BSS"), nullptr) << logged();
    const std::string started = nv_.last_read_text;
    request(1, "LOADMAP", 1);

    lc_reread_flags f = check_lc_reread(&nv_, ctx_, h_);
    EXPECT_EQ(f.loadmap, 1);
    EXPECT_EQ(f.alarm, 0);
    EXPECT_GT(std::string(nv_.last_read_text), started); /* moved to the request's time */

    f = check_lc_reread(&nv_, ctx_, h_);
    EXPECT_EQ(f.loadmap, 0);
    EXPECT_EQ(f.alarm, 0);
    EXPECT_EQ(requests(), "1|LOADMAP"); /* served, but kept for the other loaders */

    /* Both kinds in one poll; unknown actions are ignored. */
    request(1, "alarm", 5);
    request(1, "loadmap", 6);
    request(1, "other", 7);
    f = check_lc_reread(&nv_, ctx_, h_);
    EXPECT_EQ(f.alarm, 1);
    EXPECT_EQ(f.loadmap, 1);
}

TEST_F(LcRereadTest, OldRequestsArePurgedForThisDatasourceOnly)
{
    ASSERT_NE(init("Nok'ia BSS"), nullptr) << logged();
    const struct {
        int64_t lifetime;
        const char *left;  /* requests after the poll */
        bool warned;
    } cases[] = {
        {7200, "1|recent 2|old", false},
        {60, "2|old", false},
        {0, "1|recent 2|old", true},   /* never "purge everything": the default lifetime */
        {-5, "1|recent 2|old", true},
        /* beyond what date arithmetic holds: nothing is old enough, and the purge still runs */
        {INT64_MAX, "1|old 1|recent 2|old", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lifetime);
        ASSERT_EQ(db().exec("DELETE FROM lc_reread"), "");
        request(1, "old", -3 * 3600);    /* older than the default lifetime, never seen */
        request(1, "recent", -3600);     /* older than the bookmark, within the lifetime */
        request(2, "old", -3 * 3600);    /* another datasource's */
        nv_.reread_timeout = c.lifetime;
        mark();
        lc_reread_flags f = check_lc_reread(&nv_, ctx_, h_);
        EXPECT_EQ(f.alarm + f.loadmap, 0);
        EXPECT_EQ(requests(), c.left);
        EXPECT_EQ(logged().find("LC_MSG_QUERY_EXEC_ERROR"), std::string::npos) << logged();
        EXPECT_EQ(logged().find("LC_MSG_REREAD_TIMEOUT_DEFAULT") != std::string::npos, c.warned)
            << logged();
        if (c.warned) {
            EXPECT_EQ(nv_.reread_timeout, LC_REREAD_DEFAULT_TIMEOUT);
        }
    }
}

TEST_F(LcRereadTest, BookmarkIgnoresTheProcessTimeZone)
{
    set_tz("UTC0");
    ASSERT_NE(init("Nok'ia BSS"), nullptr) << logged();
    request(1, "loadmap", 60);
    ASSERT_EQ(check_lc_reread(&nv_, ctx_, h_).loadmap, 1);

    /* Moving west must not serve the same request again ... */
    set_tz("XST+9");
    EXPECT_EQ(check_lc_reread(&nv_, ctx_, h_).loadmap, 0);

    /* ... and moving east must not skip a newer one. */
    request(1, "loadmap", 3600);
    set_tz("YST-9");
    EXPECT_EQ(check_lc_reread(&nv_, ctx_, h_).loadmap, 1);
}

TEST_F(LcRereadTest, AFailedPollMovesNothing)
{
    ASSERT_NE(init("Nok'ia BSS"), nullptr) << logged();
    request(1, "loadmap", 1);
    request(1, "old", -3 * 3600);
    const std::string before = nv_.last_read_text;

    /* The table out of reach: the poll fails, keeps its bookmark and purges nothing. */
    ASSERT_EQ(db().exec("ALTER TABLE lc_reread RENAME TO lc_reread_away"), "");
    mark();
    lc_reread_flags f = check_lc_reread(&nv_, ctx_, h_);
    ASSERT_EQ(db().exec("ALTER TABLE lc_reread_away RENAME TO lc_reread"), "");
    EXPECT_EQ(f.alarm + f.loadmap, 0);
    EXPECT_EQ(std::string(nv_.last_read_text), before);
    EXPECT_NE(logged().find("LC_MSG_QUERY_EXEC_ERROR"), std::string::npos);

    /* The next pass serves what the failed one could not. */
    EXPECT_EQ(check_lc_reread(&nv_, ctx_, h_).loadmap, 1);
    EXPECT_EQ(requests(), "1|loadmap");
}

} // namespace
