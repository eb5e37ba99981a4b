/*
 * Test support for suites that need the database: a fresh database per test
 * suite, created from the database kit (the numbered SQL files of db/) on
 * the server named by PGHOST/PGPORT/PGUSER (the private cluster of
 * scripts/pg-cluster), with the loader's account variables DB_USERNAME,
 * DB_PASSWORD and ORACLE_SID set for it. A suite derives its fixture from
 * oxpg::PgTest; every test of a suite then fails with a clear message when no
 * server is reachable.
 */
#ifndef OX_TESTS_PG_TEST_H
#define OX_TESTS_PG_TEST_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace oxpg {

/* Empty when a server is reachable; otherwise what is wrong and what to do. */
std::string server_problem();

/* A database of the current suite; created on first use, dropped at exit. */
class Database {
public:
    const std::string &name() const { return name_; }
    /* Runs SQL (several statements allowed) on an admin connection to the
     * database, outside the layer; "" on success, else the server's message. */
    std::string exec(const std::string &sql) const;
    /* The first value of the first row of a query ("" for none or NULL). */
    std::string value(const std::string &sql) const;
    /* All rows of a query, each value as text ("<NULL>" for NULL), joined by '|'. */
    std::vector<std::string> rows(const std::string &sql) const;
    /* The directory registered as EXT_DAT_DIR for this database. */
    const std::string &ext_dat_dir() const { return ext_dat_dir_; }

    std::string name_;
    std::string ext_dat_dir_;
};

/* The current suite's database, or nullptr with `*why` set. */
const Database *suite_database(std::string *why);

/* Base fixture: SetUp fails the test when the suite's database is missing. */
class PgTest : public ::testing::Test {
protected:
    void SetUp() override;
    const Database &db() const { return *db_; }
    const Database *db_ = nullptr;
};

/*
 * A second private cluster of this test alone (for tests that stop or restart
 * a server), through scripts/pg-cluster in a temporary directory. The
 * cluster's PGHOST/PGPORT are set in the environment while it exists.
 */
class PrivateCluster {
public:
    PrivateCluster();
    ~PrivateCluster();
    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }
    /* Restarts the server: 0 on success. */
    int restart();
    /* Stops the server (the directory stays until the destructor). */
    void stop();
    /* Starts the stopped server again on the same port: 0 on success. */
    int start_again();
    /* Creates a database from the kit in this cluster; "" on success. */
    std::string create_kit_database(const std::string &name);

private:
    std::string dir_, error_, saved_host_, saved_port_;
    bool had_host_ = false, had_port_ = false;
};

} // namespace oxpg

#endif
