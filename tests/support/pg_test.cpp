/*
 * Test databases made from the database kit. The kit is applied once per
 * server into a template database named after a hash of the kit's files
 * (built under an advisory lock, so parallel test processes build it once);
 * each suite then gets its own copy, dropped when the process ends.
 * Databases left by crashed test processes are dropped by the next one.
 */
#include "pg_test.h"

#include <libpq-fe.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace fs = std::filesystem;

namespace oxpg {
namespace {

// Gives each test suite a private PostgreSQL database and can run a separate cluster for tests
// that stop the server. PgTest::SetUp asks suite_database, which keeps one result per suite in a
// process-wide registry and on a suite's first request calls create_from_kit to clear stale
// databases, ensure the template and copy it. Connections are opened for a single job and take
// their server from the environment, so changing PGHOST or PGPORT redirects later calls. Most
// steps report errors as a string, empty on success. The registry drops its databases when it is
// destroyed at exit.
struct ConnCloser {
    void operator()(PGconn *c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;

std::string env(const char *name)
{
    const char *v = getenv(name);
    return v ? v : "";
}

std::string source_dir()
{
    // The environment wins over the compiled-in path; with neither, the result is empty.
    std::string s = env("OX_SOURCE_DIR");
#ifdef OX_SOURCE_DIR
    if (s.empty())
        s = OX_SOURCE_DIR;
#endif
    return s;
}

std::string quote_ident(const std::string &name)
{
    // Doubling inner quotes keeps the name one identifier: a"b becomes "a""b".
    std::string q = "\"";
    for (char c : name) {
        if (c == '"')
            q += '"';
        q += c;
    }
    return q + "\"";
}

std::string quote_literal(const std::string &text)
{
    std::string q = "'";
    for (char c : text) {
        if (c == '\'')
            q += '\'';
        q += c;
    }
    return q + "'";
}

Conn connect_to(const std::string &dbname, std::string *why)
{
    // The two arrays run in parallel and end at the null key. Host, port and user are absent, so
    // libpq reads them from PGHOST, PGPORT and PGUSER. The warning level hides notices, such as
    // those of DROP ... IF EXISTS.
    const char *keys[] = {"dbname", "options", "connect_timeout", nullptr};
    const char *vals[] = {dbname.c_str(), "-c client_min_messages=warning", "10", nullptr};
    Conn c(PQconnectdbParams(keys, vals, 0));
    // libpq returns null only when memory runs out; a failed connection is still an object, which
    // holds the message and must be finished, as Conn does.
    if (!c || PQstatus(c.get()) != CONNECTION_OK) {
        if (why)
            *why = "cannot reach the PostgreSQL server (PGHOST=" + env("PGHOST") +
                   " PGPORT=" + env("PGPORT") + " PGUSER=" + env("PGUSER") +
                   "): " + (c ? PQerrorMessage(c.get()) : "out of memory");
        return nullptr;
    }
    return c;
}

/* "" on success, else the server's message. */
std::string run(PGconn *c, const std::string &sql)
{
    // PQexec runs several statements as one implicit transaction unless the text has its own
    // transaction commands. CREATE DATABASE and DROP DATABASE cannot run inside one, so callers
    // send them alone.
    PGresult *r = PQexec(c, sql.c_str());
    ExecStatusType st = PQresultStatus(r);
    std::string err;
    // An empty query counts as success, so a kit file with nothing but comments is accepted.
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY)
        err = PQresultErrorMessage(r);
    PQclear(r);
    return err;
}

std::vector<fs::path> kit_files()
{
    std::vector<fs::path> files;
    std::error_code ec;
    // With the error code, a missing directory gives an empty list instead of an exception;
    // ensure_template reports that case.
    for (const auto &e : fs::directory_iterator(fs::path(source_dir()) / "db", ec)) {
        std::string n = e.path().filename().string();
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".sql") == 0 && isdigit((unsigned char)n[0]))
            files.push_back(e.path());
    }
    // Directory order is unspecified, and both the hash and the order of applying the files depend
    // on this one. It compares text, so 10_x.sql comes before 2_x.sql.
    std::sort(files.begin(), files.end());
    return files;
}

std::string read_file(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string kit_template_name(const std::vector<fs::path> &files)
{
    // Each byte is XORed in and then multiplied, wrapping modulo 2^64, so the order of the bytes
    // matters too.
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const std::string &s) {
        for (unsigned char c : s) {
            h ^= c;
            h *= 1099511628211ull;
        }
    };
    for (const auto &f : files) {
        // File names count as well as contents, so a renamed file also leads to a new template.
        mix(f.filename().string());
        mix(read_file(f));
    }
    char buf[64];
    // The low 48 bits make 12 hex digits, so the name has 19 characters, well within PostgreSQL's
    // 63-byte limit.
    snprintf(buf, sizeof buf, "ox_kit_%012llx", (unsigned long long)(h & 0xffffffffffffull));
    return buf;
}

/* Builds the kit template on the current server once; "" on success. */
std::string ensure_template(PGconn *admin, std::string *tmpl)
{
    std::vector<fs::path> files = kit_files();
    if (files.empty())
        return "no database kit found under " + source_dir() + "/db (set OX_SOURCE_DIR)";
    *tmpl = kit_template_name(files);
    // Advisory locks are local to a database and held by the session, so processes exclude each
    // other only because admin is connected to "postgres" in all of them.
    std::string err = run(admin, "SELECT pg_advisory_lock(720815)");
    if (!err.empty())
        return err;
    // Releases the lock on each return path below, while the admin connection is still open.
    struct Unlock {
        PGconn *c;
        ~Unlock() { run(c, "SELECT pg_advisory_unlock(720815)"); }
    } unlock{admin};

    // Looked up only under the lock, so a process that had to wait finds the template the other
    // one built.
    PGresult *r = PQexec(admin, ("SELECT 1 FROM pg_database WHERE datname = " +
                                 quote_literal(*tmpl)).c_str());
    bool exists = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
    PQclear(r);
    if (exists)
        return "";
    // The kit is applied under a temporary name and renamed last, so the final name never shows a
    // half-built template. The DROP clears what an interrupted build left.
    std::string building = *tmpl + "_building";
    run(admin, "DROP DATABASE IF EXISTS " + quote_ident(building));
    // Only template0 may be copied with a different encoding or locale; the C locale sorts by byte
    // value.
    err = run(admin, "CREATE DATABASE " + quote_ident(building) +
                         " TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C'");
    if (!err.empty())
        return err;
    {
        // This scope closes the connection before the rename, which PostgreSQL refuses while a
        // session is connected to the database.
        Conn c = connect_to(building, &err);
        if (!c)
            return err;
        for (const auto &f : files) {
            err = run(c.get(), read_file(f));
            if (!err.empty())
                return f.filename().string() + ": " + err;
        }
    }
    return run(admin, "ALTER DATABASE " + quote_ident(building) + " RENAME TO " + quote_ident(*tmpl));
}

/* Drops databases of earlier test processes that are no longer running. */
void drop_stale(PGconn *admin)
{
    // The escaped underscore is matched literally; unescaped, LIKE would take it for any
    // character.
    PGresult *r = PQexec(admin, "SELECT datname FROM pg_database WHERE datname LIKE 'oxt\\_%'");
    std::vector<std::string> stale;
    if (PQresultStatus(r) == PGRES_TUPLES_OK) {
        for (int i = 0; i < PQntuples(r); i++) {
            std::string n = PQgetvalue(r, i, 0);
            size_t us = n.rfind('_');
            long pid = us == std::string::npos ? 0 : atol(n.c_str() + us + 1);
            // The name ends in the process id: oxt_pdotest_4711 gives 4711. Signal 0 only tests
            // for existence, and ESRCH alone proves the process gone; EPERM would mean it lives
            // under another user.
            if (pid > 0 && kill((pid_t)pid, 0) != 0 && errno == ESRCH)
                stale.push_back(n);
        }
    }
    PQclear(r);
    for (const auto &n : stale)
        run(admin, "DROP DATABASE IF EXISTS " + quote_ident(n) + " WITH (FORCE)");
}

std::string create_from_kit(const std::string &name, const std::string &ext_dat_dir)
{
    std::string err;
    Conn admin = connect_to("postgres", &err);
    if (!admin)
        return err;
    drop_stale(admin.get());
    std::string tmpl;
    err = ensure_template(admin.get(), &tmpl);
    if (!err.empty())
        return "building the kit template: " + err;
    // An earlier process may have had the same id; drop_stale keeps its database, since that id
    // now belongs to this live process.
    run(admin.get(), "DROP DATABASE IF EXISTS " + quote_ident(name) + " WITH (FORCE)");
    err = run(admin.get(), "CREATE DATABASE " + quote_ident(name) + " TEMPLATE " + quote_ident(tmpl));
    if (!err.empty())
        return err;
    Conn c = connect_to(name, &err);
    if (!c)
        return err;
    // The upsert works whether or not the kit already registered this directory.
    return run(c.get(), "INSERT INTO ox_compat.directories (owner, directory_name, directory_path) "
                        "VALUES ('SYS', 'EXT_DAT_DIR', " + quote_literal(ext_dat_dir) + ") "
                        "ON CONFLICT (owner, directory_name) DO UPDATE SET directory_path = "
                        "EXCLUDED.directory_path");
}

void drop_database(const std::string &name)
{
    Conn admin = connect_to("postgres", nullptr);
    if (admin)
        run(admin.get(), "DROP DATABASE IF EXISTS " + quote_ident(name) + " WITH (FORCE)");
}

// A suite has an entry in one of the two maps, its database or the reason there is none.
struct SuiteDatabases {
    std::map<std::string, std::unique_ptr<Database>> by_suite;
    std::map<std::string, std::string> failures;
    ~SuiteDatabases()
    {
        for (auto &kv : by_suite) {
            drop_database(kv.second->name());
            // The error code keeps remove_all from throwing out of the destructor.
            std::error_code ec;
            fs::remove_all(kv.second->ext_dat_dir(), ec);
        }
    }
};

SuiteDatabases &suites()
{
    static SuiteDatabases s;
    return s;
}

} // namespace

std::string server_problem()
{
    if (env("PGHOST").empty() || env("PGPORT").empty())
        return "no PostgreSQL server for the database tests: PGHOST/PGPORT are not set "
               "(start the private cluster with: eval \"$(scripts/pg-cluster start)\")";
    std::string why;
    Conn c = connect_to("postgres", &why);
    return c ? "" : why;
}

std::string Database::exec(const std::string &sql) const
{
    std::string err;
    // A new connection for each call means that SET, temporary tables and open transactions do not
    // carry over to the next.
    Conn c = connect_to(name_, &err);
    return c ? run(c.get(), sql) : err;
}

std::vector<std::string> Database::rows(const std::string &sql) const
{
    std::vector<std::string> out;
    Conn c = connect_to(name_, nullptr);
    // A failed connection gives no rows, while a failed query gives one row starting with "ERROR:
    // ".
    if (!c)
        return out;
    PGresult *r = PQexec(c.get(), sql.c_str());
    if (PQresultStatus(r) == PGRES_TUPLES_OK) {
        for (int i = 0; i < PQntuples(r); i++) {
            std::string row;
            for (int j = 0; j < PQnfields(r); j++) {
                if (j)
                    row += '|';
                row += PQgetisnull(r, i, j) ? "<NULL>" : PQgetvalue(r, i, j);
            }
            out.push_back(row);
        }
    } else {
        out.push_back("ERROR: " + std::string(PQresultErrorMessage(r)));
    }
    PQclear(r);
    return out;
}

std::string Database::value(const std::string &sql) const
{
    std::vector<std::string> r = rows(sql);
    if (r.empty() || r[0] == "<NULL>")
        return "";
    // Keeps the text before the first '|': the row 5|abc gives 5.
    return r[0].substr(0, r[0].find('|'));
}

const Database *suite_database(std::string *why)
{
    const ::testing::TestSuite *suite = ::testing::UnitTest::GetInstance()->current_test_suite();
    // Outside a running test there is no current suite, and "default" serves as the key.
    std::string suite_name = suite ? suite->name() : "default";
    SuiteDatabases &s = suites();
    auto it = s.by_suite.find(suite_name);
    if (it != s.by_suite.end())
        return it->second.get();
    auto f = s.failures.find(suite_name);
    // A failure is remembered, so later tests of the suite repeat its message without trying
    // again.
    if (f != s.failures.end()) {
        *why = f->second;
        return nullptr;
    }
    std::string problem = server_problem();
    if (problem.empty()) {
        // Suite PdoTest in process 4711 gets oxt_pdotest_4711. The cut at 40 characters leaves
        // room for the id within the identifier limit, and drop_stale needs both prefix and id.
        std::string name = "oxt_";
        for (char c : suite_name.substr(0, 40))
            name += isalnum((unsigned char)c) ? (char)tolower((unsigned char)c) : '_';
        name += "_" + std::to_string(getpid());
        auto db = std::make_unique<Database>();
        db->name_ = name;
        std::string base = env("OX_BINARY_DIR").empty() ? "/tmp" : env("OX_BINARY_DIR");
        db->ext_dat_dir_ = base + "/ext_dat_" + name;
        std::error_code ec;
        fs::create_directories(db->ext_dat_dir_, ec);
        problem = create_from_kit(name, db->ext_dat_dir_);
        if (problem.empty()) {
            // The temporary strings behind c_str() live until the end of the whole call, and
            // setenv copies them.
            setenv("DB_USERNAME", env("PGUSER").empty() ? "ox" : env("PGUSER").c_str(), 1);
            setenv("DB_PASSWORD", env("OX_PG_PASSWORD").empty() ? "ox_test"
                                                                : env("OX_PG_PASSWORD").c_str(), 1);
            setenv("ORACLE_SID", name.c_str(), 1);
            // Taken before the move empties db; the object stays at its address on the heap, so
            // the pointer holds until exit.
            const Database *p = db.get();
            s.by_suite[suite_name] = std::move(db);
            return p;
        }
        problem = "cannot create the test database " + name + " from the kit: " + problem;
    }
    s.failures[suite_name] = problem;
    *why = problem;
    return nullptr;
}

void PgTest::SetUp()
{
    std::string why;
    db_ = suite_database(&why);
    // The fatal failure keeps the test body from running, so db() is not used with a null pointer
    // there. A derived SetUp must check HasFatalFailure itself.
    if (!db_)
        GTEST_FAIL() << why;
}

PrivateCluster::PrivateCluster()
{
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/oxpg_private_XXXXXX";
    if (!mkdtemp(tmpl)) {
        error_ = "cannot make a temporary directory";
        return;
    }
    dir_ = tmpl;
    // env() gives "" for both unset and empty, so presence is recorded separately for the
    // destructor to restore exactly.
    had_host_ = getenv("PGHOST") != nullptr;
    had_port_ = getenv("PGPORT") != nullptr;
    saved_host_ = env("PGHOST");
    saved_port_ = env("PGPORT");
    std::string cmd = "OX_PG_DIR='" + dir_ + "' '" + source_dir() + "/scripts/pg-cluster' start 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    // Reads to the end before pclose, so the script cannot block on a full pipe; its error output
    // is included for the message.
    while (p && fgets(buf, sizeof buf, p))
        out += buf;
    int rc = p ? pclose(p) : -1;
    if (rc != 0) {
        error_ = "scripts/pg-cluster start failed: " + out;
        return;
    }
    std::istringstream words(out);
    std::string w;
    while (words >> w) {
        // PGPORT=5433 splits into PGPORT and 5433; words without '=' and other names are skipped.
        size_t eq = w.find('=');
        if (eq == std::string::npos)
            continue;
        std::string k = w.substr(0, eq), v = w.substr(eq + 1);
        if (k == "PGHOST" || k == "PGPORT")
            setenv(k.c_str(), v.c_str(), 1);
    }
}

int PrivateCluster::restart()
{
    std::string cmd = "OX_PG_DIR='" + dir_ + "' '" + source_dir() + "/scripts/pg-cluster' restart";
    return system(cmd.c_str());
}

void PrivateCluster::stop()
{
    std::string cmd = "OX_PG_DIR='" + dir_ + "' '" + source_dir() +
                      "/scripts/pg-cluster' stop >/dev/null 2>&1";
    // A failed stop also turns ok() false.
    if (system(cmd.c_str()) != 0)
        error_ = "scripts/pg-cluster stop failed";
}

int PrivateCluster::start_again()
{
    // PGPORT still holds this cluster's port, and passing it on keeps the address clients already
    // use.
    std::string cmd = "OX_PG_DIR='" + dir_ + "' OX_PG_PORT='" + env("PGPORT") + "' '" +
                      source_dir() + "/scripts/pg-cluster' start >/dev/null 2>&1";
    return system(cmd.c_str());
}

std::string PrivateCluster::create_kit_database(const std::string &name)
{
    // Not entered in the suite registry, so it is not dropped at exit but goes with the cluster's
    // directory.
    return create_from_kit(name, "/tmp");
}

PrivateCluster::~PrivateCluster()
{
    if (!dir_.empty()) {
        // The server must end before its files are removed.
        stop();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    if (had_host_)
        setenv("PGHOST", saved_host_.c_str(), 1);
    else
        unsetenv("PGHOST");
    if (had_port_)
        setenv("PGPORT", saved_port_.c_str(), 1);
    else
        unsetenv("PGPORT");
}

} // namespace oxpg
