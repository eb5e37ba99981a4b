/*
 * The cache callbacks, the dump file and its restore against the real
 * server: the row record's bytes, a dump restored into the data files and
 * loaded once, merges that move names and columns, a write whose data file
 * cannot be made (the row kept, input stopped), and the dump files a restore
 * must refuse or put aside: other datasources, locked, truncated, planted.
 */
#include "pdo_test_support.h"
#include "alloc_fault.h"
#include "cache_dump.h"
#include "lqm.h"
#include "rc_test_support.h"
#include "record_cache.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

using pdot::file_text;

namespace {

// lstat does not follow links, so a symlink counts as present by itself, whatever its target. The
// check on the planted link depends on this.
bool oxrun_exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Gives the int's four raw bytes in the machine's own order, not hex digits. With str below it
// spells out dump records: str("K") is the four bytes of 1 followed by K, with no terminator.
std::string hex_int(int v) { return std::string(reinterpret_cast<const char *>(&v), 4); }
std::string str(const std::string &s) { return hex_int(static_cast<int>(s.size())) + s; }

class CacheFiles : public pdot::PdoTest {
protected:
    /* A cache of rows 1 and 2 whose image is the journal of generation 1, its own rows dropped. */
    void journal_of_two_rows()
    {
        cache = rc_init(env_sid(), 1, write_object, update_object, dump_object, restore_object);
        ASSERT_NE(cache, nullptr);
        for (const char *id : {"1", "2"}) {
            row_object *row = perf_row(id, id);
            row->release_flag = 0;
            ASSERT_EQ(rc_insert(&handle, cache, row, row_text(&row->row_key), 0, nullptr), 1);
        }
        ASSERT_EQ(rc_journal_write(cache, 1), 1) << logged();
        rc_discard(cache);
    }

    void SetUp() override
    {
        pdot::PdoTest::SetUp();
        if (HasFatalFailure())
            return;
        // mkdtemp writes the chosen name into its argument, so the template must be a writable
        // array.
        char tmpl[] = "/tmp/ox_rc_dump.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        env.set("QOB_LOADER_DIR", dir.c_str());
        env.set("QOB_LOADER_CACHE_SIZE", "8");
        env.set("QOB_LOADER_CACHE_MAXTIME", "100");
        ASSERT_TRUE(init()) << logged();
        // The stop flag is global and the failed-write test leaves it at 1, so each test starts by
        // clearing it.
        rc_stop_input = 0;
    }
    void TearDown() override
    {
        // The cache is tidied while the handle's context, the row pools and the connection still
        // exist; the base TearDown takes those away.
        if (cache)
            rc_tidy(&handle, cache);
        cache = nullptr;
        system(("rm -rf '" + dir + "'").c_str());
        pdot::PdoTest::TearDown();
    }
    std::string cache_dir() const { return dir + "/loader_cache/"; }

    // The cache key is the id, the byte 0x1f and the table name. Name and tstamp are fixed, so
    // rows with the same id also share their primary key in perf_tab.
    row_object *perf_row(const char *id, const char *cnt, const char *file = "/in/f1")
    {
        std::string key = std::string(id) + "\x1f" + "perf_tab";
        return rct::pool_row("perf_tab", key.c_str(), file,
                             {{"id", id}, {"name", "n"}, {"tstamp", "1231165800"}, {"cnt", cnt}});
    }
    /* A dump file of this process holding rows of the given ids (cnt = id); its path. */
    std::string dump_of(std::initializer_list<const char *> ids)
    {
        cache = rc_init(env_sid(), 1, write_object, update_object, dump_object, restore_object);
        EXPECT_NE(cache, nullptr);
        for (const char *id : ids) {
            row_object *row = perf_row(id, id);
            // Rows from pool_row start with the flag at 1; it is cleared before the cache takes
            // the row.
            row->release_flag = 0;
            row_object *w = nullptr;
            EXPECT_EQ(rc_insert(&handle, cache, row, row_text(&row->row_key), 0, &w), 1);
        }
        EXPECT_EQ(rc_dump(cache), 1) << logged();
        rc_tidy(&handle, cache);
        cache = nullptr;
        std::vector<std::string> names = rct_files(cache_dir());
        EXPECT_EQ(names.size(), 1u);
        return names.empty() ? "" : cache_dir() + names[0];
    }
    static const char *env_sid() { return "SID1"; }
    static std::vector<std::string> rct_files(const std::string &d)
    {
        std::vector<std::string> out;
        if (DIR *dd = opendir(d.c_str())) {
            while (dirent *e = readdir(dd))
                if (e->d_name[0] != '.')
                    out.push_back(e->d_name);
            closedir(dd);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // rc_restore answers 1 even when it skips or refuses files, so the tests have to look at the
    // directory, the log and the table to see what happened.
    void restore() { EXPECT_EQ(rc_restore(&handle, env_sid(), 1, restore_object), 1); }
    // Runs a load pass and returns the table. Because cnt is an addvalue column, a dump applied
    // twice would show: id 2 would read 2|4 instead of 2|2.
    std::vector<std::string> loaded()
    {
        EXPECT_EQ(pdo_load_files(&handle), 1) << logged();
        return db().rows("SELECT id, cnt FROM perf_tab ORDER BY id");
    }

    rct::EnvGuard env;
    std::string dir;
    record_cache *cache = nullptr;
};

TEST_F(CacheFiles, ARowRecordHasTheDocumentedBytesAndRestoresToTheSameLine)
{
    row_object *row = rct::pool_row("perf_tab", "K", "/in/a", {{"c", "7"}});
    row_add_input_file(row, "/in/b");
    row->release_flag = 0;
    char *bytes = nullptr;
    size_t len = 0;
    FILE *mem = open_memstream(&bytes, &len);
    ASSERT_EQ(dump_object(row, mem), 1);
    fclose(mem);
    std::string want = std::string("S") + hex_int(0) + hex_int(2) + str("/in/a") + str("/in/b") +
                       str("perf_tab") + str("K") + hex_int(1) + str("c") + str("setvalue") + str("") +
                       hex_int(1) + hex_int('S') + hex_int(1) + hex_int(2) + hex_int(1) + str("7");
    EXPECT_EQ(std::string(bytes, len), want);
    free(bytes);
    mbm_release_block(row_objects, row->pool_block);

    /* restored, a row writes the line a direct write gives */
    row_object *direct = perf_row("5", "5");
    ASSERT_EQ(pdo_write_row(&handle, direct), 1);
    mbm_release_block(row_objects, direct->pool_block);
    std::string direct_line = written(files().at(0));
    pdo_leave_files(comm.pdo);
    clear_dir();

    std::string path = dump_of({"5"});
    ASSERT_FALSE(path.empty());
    restore();
    EXPECT_FALSE(oxrun_exists(path)) << "a restored file is removed";
    ASSERT_EQ(files().size(), 1u);
    std::string restored_line = written(files().at(0));
    /* the restored row's columns come in dump order: compare the fields as sets of lines */
    EXPECT_EQ(restored_line, direct_line);
    EXPECT_EQ(loaded(), (std::vector<std::string>{"5|5"}));
}

// The planted files all hold the same valid bytes, so the name alone decides which is restored:
// datasource 2, a SID that merely begins with SID1, and a suffix that is not all digits must be
// passed over.
TEST_F(CacheFiles, OnlyCompleteOwnFilesAreRestoredAndEachOnce)
{
    std::string good = dump_of({"1", "2", "3"});
    ASSERT_FALSE(good.empty());
    std::string bytes = file_text(good);
    unlink(good.c_str());
    auto plant = [&](const std::string &name, const std::string &content) {
        std::ofstream(cache_dir() + name, std::ios::binary) << content;
        return cache_dir() + name;
    };
    std::string prefix = dump_prefix(env_sid(), 1);
    std::string other_ds = plant(dump_prefix(env_sid(), 2) + "11.dump", bytes);
    std::string other_sid = plant(dump_prefix("SID1-1", 1) + "12.dump", bytes);
    std::string not_digits = plant(prefix + "x13.dump", bytes);
    std::string mine = plant(prefix + "424242.dump", bytes);
    restore();
    EXPECT_FALSE(oxrun_exists(mine));
    for (const std::string &kept : {other_ds, other_sid, not_digits})
        EXPECT_TRUE(oxrun_exists(kept)) << kept << " belongs to another loader";
    EXPECT_EQ(loaded(), (std::vector<std::string>{"1|1", "2|2", "3|3"}));
    restore();
    EXPECT_EQ(loaded(), (std::vector<std::string>{"1|1", "2|2", "3|3"})) << "never applied twice";

    /* a file another loader holds locked is skipped and stays */
    std::string locked = plant(prefix + "77.dump", bytes);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // POSIX record locks belong to a process and do not conflict within it, so a child has to hold
    // this one. It reports through the pipe once it has asked for the lock, then sleeps with the
    // descriptor open until it is killed.
    pid_t child = fork();
    if (child == 0) {
        int fd = open(locked.c_str(), O_RDWR);
        struct flock lk{};
        lk.l_type = F_WRLCK;
        lk.l_whence = SEEK_SET;
        fcntl(fd, F_SETLK, &lk);
        if (::write(ready[1], "x", 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    restore();
    EXPECT_TRUE(oxrun_exists(locked));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_TRUE(files().empty()) << "no row of the locked file was written";
}

// Takes one good dump and damages or misplaces it in several ways. Unreadable content gets the
// file renamed to .partial, which later restores ignore; a file with the wrong type or owner stays
// under its name.
TEST_F(CacheFiles, TruncatedAndPlantedFilesAreRefusedWithoutHarm)
{
    std::string good = dump_of({"1", "2", "3"});
    ASSERT_FALSE(good.empty());
    std::string bytes = file_text(good);
    unlink(good.c_str());
    std::string prefix = cache_dir() + dump_prefix(env_sid(), 1);

    /* header 3, two whole rows and a cut third: the two rows are written, the file put aside */
    std::string two_rows_end = bytes.substr(0, bytes.size() - 10);
    std::ofstream(prefix + "1.dump", std::ios::binary) << two_rows_end;
    mark();
    restore();
    EXPECT_FALSE(oxrun_exists(prefix + "1.dump"));
    EXPECT_TRUE(oxrun_exists(prefix + "1.dump.partial"));
    EXPECT_NE(logged().find("CACHE_DUMPFILE_PUT_ASIDE"), std::string::npos);
    EXPECT_EQ(loaded(), (std::vector<std::string>{"1|1", "2|2"}));
    restore();
    EXPECT_EQ(loaded(), (std::vector<std::string>{"1|1", "2|2"})) << "a partial file is not applied again";
    unlink((prefix + "1.dump.partial").c_str());

    /* a huge length: refused before anything is allocated or written */
    std::string huge = bytes;
    // This length is positive and just below the largest int, so a test for negative lengths would
    // not catch it. Its offset is 13: 4 bytes of row count, 1 of row type, 4 for the next int and
    // 4 for the number of input files.
    int big = 0x7fffff00;
    huge.replace(4 + 1 + 4 + 4, 4, hex_int(big));   /* the first input-file name's length */
    std::ofstream(prefix + "2.dump", std::ios::binary) << huge;
    restore();
    EXPECT_TRUE(files().empty()) << logged();
    EXPECT_TRUE(oxrun_exists(prefix + "2.dump.partial"));
    /* a symlink to a file of rows, and a file of another user */
    std::string target = dir + "/elsewhere.dump";
    std::ofstream(target, std::ios::binary) << bytes;
    ASSERT_EQ(symlink(target.c_str(), (prefix + "3.dump").c_str()), 0);
    std::ofstream(prefix + "4.dump", std::ios::binary) << bytes;
    // Giving a file to another user needs root, so this test has to run with that privilege.
    ASSERT_EQ(chown((prefix + "4.dump").c_str(), 1, 1), 0);
    mark();
    restore();
    EXPECT_TRUE(files().empty()) << logged();
    EXPECT_TRUE(oxrun_exists(prefix + "3.dump")) << "a symlink is left alone";
    EXPECT_TRUE(oxrun_exists(prefix + "4.dump")) << "a file of another user is left alone";
    EXPECT_NE(logged().find("CACHE_DUMPFILE_REFUSED"), std::string::npos);
    unlink((prefix + "2.dump.partial").c_str());
    unlink((prefix + "3.dump").c_str());
    unlink((prefix + "4.dump").c_str());

    /* a directory others can write is not read at all */
    std::ofstream(prefix + "5.dump", std::ios::binary) << bytes;
    ASSERT_EQ(chmod(cache_dir().c_str(), 0777), 0);
    restore();
    EXPECT_TRUE(oxrun_exists(prefix + "5.dump"));
    EXPECT_TRUE(files().empty());
    // The two rows come from the truncated file at the start; none of the later files added any.
    EXPECT_EQ(db().value("SELECT count(*) FROM perf_tab"), "2");
}

TEST_F(CacheFiles, AMergeMovesNamesAndColumnsAndAFailedWriteKeepsTheRowAndStopsInput)
{
    dataloaded_queue = lqm_init(8, [](void *) { return 1; });
    lqm_increment_count(dataloaded_queue, "/in/f1");
    lqm_increment_count(dataloaded_queue, "/in/f1");
    row_object *cached = perf_row("1", "3");
    row_object *again = perf_row("1", "4");
    EXPECT_EQ(update_object("k", cached, again), cached);
    EXPECT_EQ(row_input_file_count(cached), 1) << "the same file is not listed twice";
    EXPECT_EQ(lqm_decrement_count(dataloaded_queue, "/in/f1"), 1) << "the merge took one count back";
    EXPECT_EQ(lqm_key_count(dataloaded_queue), 0);
    mbm_release_block(row_objects, again->pool_block);

    row_object *later = rct::pool_row("perf_tab", "k", "/in/f2", {{"cnt", "5"}, {"sv", "new"}});
    EXPECT_EQ(update_object("k", cached, later), cached);
    EXPECT_EQ(later->release_flag, 1);
    mbm_release_block(row_objects, later->pool_block);   /* the moved column stays with the cached row */
    EXPECT_EQ(row_input_file_count(cached), 2);
    EXPECT_STREQ(row_input_file(cached, 1), "/in/f2");
    EXPECT_EQ(rct::value_of(cached, "cnt"), "5") << "a single value takes the newer one";
    EXPECT_EQ(rct::value_of(cached, "sv"), "new") << "a column the cached row lacked is moved in";
    lqm_tidy(dataloaded_queue);
    dataloaded_queue = nullptr;

    /* no data file can be made: the row is not written, not released, and input stops */
    comm.pdo->dir_path = dir + "/gone";
    mark();
    EXPECT_EQ(write_object(&handle, "k", cached, 0), 0);
    EXPECT_EQ(cached->release_flag, 1) << "pool_row's rows start released: the flag is untouched";
    EXPECT_NE(logged().find("MAP_MSG_LOCAL_STOP: A data file could not be written"),
              std::string::npos) << logged();
    for (const char *wrong : {"MAP_MSG_SHUTDOWN_LDR", "GEN_MSG_INVALID_FUNC_ARGS"})
        EXPECT_EQ(logged().find(wrong), std::string::npos) << "no shared segment here: " << logged();
    EXPECT_EQ(rc_stop_input, 1) << "no shared segment here: the local stop flag is set";
    EXPECT_EQ(row_input_file_count(cached), 2) << "the row is intact for a later write or the dump";
    mbm_release_block(row_objects, cached->pool_block);
}

const oxpg::Database *g_db = nullptr;
std::vector<std::string> g_seen;   /* rows in the table when each notification went out */

// Takes over the queued string and deletes it. The queue passes nothing but the item, so the
// database is reached through a global, and the row count at the moment of sending is kept.
int note_sent(void *n)
{
    g_seen.push_back(g_db->value("SELECT count(*) FROM perf_tab"));
    delete static_cast<std::string *>(n);
    return 1;
}

// Follows one notification past three points: rows cached, rows written to a data file, rows
// loaded. It may go out after the last, when lqm_flush runs; the single entry "2" shows one
// sending with both rows in the table.
TEST_F(CacheFiles, ADeferredNotificationGoesOutOnlyAfterItsRowsAreLoaded)
{
    g_db = &db();
    g_seen.clear();
    cache = rc_init(env_sid(), 1, write_object, update_object, dump_object, restore_object);
    ASSERT_NE(cache, nullptr);
    dataloaded_queue = lqm_init(8, note_sent);
    for (const char *id : {"1", "2"}) {
        row_object *row = perf_row(id, id);
        ASSERT_EQ(lqm_increment_count(dataloaded_queue, "/in/f1"), 1);   /* as the evaluation counts it */
        row->release_flag = 0;
        ASSERT_EQ(rc_insert(&handle, cache, row, row_text(&row->row_key), 0, nullptr), 1);
    }
    ASSERT_EQ(lqm_add_item(dataloaded_queue, "/in/f1", new std::string("loaded f1")), 1);
    EXPECT_TRUE(g_seen.empty()) << "its rows are still cached";
    rc_flush(&handle, cache, 2);
    EXPECT_TRUE(g_seen.empty()) << "written to a data file is not loaded: it waits for the load pass";
    ASSERT_EQ(pdo_load_files(&handle), 1) << logged();
    lqm_flush(dataloaded_queue);
    EXPECT_EQ(g_seen, (std::vector<std::string>{"2"})) << "sent once, with both rows in the table";
    lqm_tidy(dataloaded_queue);
    dataloaded_queue = nullptr;
}

/*
 * Going back to the committed journal (a start, or a failure of the
 * environment): the cache's later rows are dropped, not written, journals of
 * other generations go, and the committed one's rows reach the table once;
 * the journal itself goes only once that is committed.
 */
TEST_F(CacheFiles, TheCommittedJournalComesBackAloneAndGoesOnceItsRowsAreCommitted)
{
    cache = rc_init(env_sid(), 1, write_object, update_object, dump_object, restore_object);
    ASSERT_NE(cache, nullptr);
    auto insert = [&](const char *id, const char *cnt) {
        row_object *row = perf_row(id, cnt);
        row->release_flag = 0;
        ASSERT_EQ(rc_insert(&handle, cache, row, row_text(&row->row_key), 0, nullptr), 1);
    };
    insert("1", "1");
    insert("2", "2");
    ASSERT_EQ(rc_journal_write(cache, 1), 1) << logged();   /* committed */
    insert("2", "20");                                      /* a merge and a new row since */
    insert("3", "3");
    ASSERT_EQ(rc_journal_write(cache, 2), 1) << logged();   /* never committed */
    ASSERT_EQ(rct_files(cache_dir()).size(), 2u);

    rc_discard(cache);
    EXPECT_EQ(rc_row_count(cache), 0);
    EXPECT_EQ(rc_journal_take(cache, 1, 2), 2) << logged();
    std::string prefix = dump_prefix(env_sid(), 1);
    EXPECT_EQ(rct_files(cache_dir()), (std::vector<std::string>{prefix + "gen1.dump"}));
    ASSERT_EQ(rc_write_parked(&handle, cache, restore_object), 1);
    EXPECT_EQ(rc_image_rows(cache), 0);
    EXPECT_EQ(loaded(), (std::vector<std::string>{"1|1", "2|2"})) << logged();
    EXPECT_EQ(rct_files(cache_dir()).size(), 1u) << "kept until the rows' commit says so";
    rc_forget_taken_dumps(cache);
    EXPECT_TRUE(rct_files(cache_dir()).empty());
}

/* A taken journal whose records cannot all be read is put aside, never removed as loaded. */
TEST_F(CacheFiles, AJournalReadOnlyInPartIsPutAsideNotRemoved)
{
    journal_of_two_rows();
    if (HasFatalFailure())
        return;
    ASSERT_EQ(rc_journal_take(cache, 1, 2), 2) << logged();
    static int calls;
    calls = 0;
    auto first_only = [](map_handle *h, FILE *f) { return ++calls == 1 ? restore_object(h, f) : 0; };
    rc_write_parked(&handle, cache, first_only);
    rc_forget_taken_dumps(cache);
    std::string prefix = dump_prefix(env_sid(), 1);
    EXPECT_EQ(rct_files(cache_dir()), (std::vector<std::string>{prefix + "gen1.dump.partial"})) << logged();
}

/*
 * A start short of memory, every allocation of the journal's take failed in
 * turn: a file is taken whole or left where it is. Every file remembered for
 * removal once its rows are committed has its rows parked, so that no
 * removal ever takes rows that were not loaded.
 */
TEST_F(CacheFiles, ATakenFileHasItsRowsParkedAtEveryAllocation)
{
    dump_of({"7"}); /* an earlier process's dump */
    journal_of_two_rows();
    if (HasFatalFailure())
        return;
    int taken = 0;
    unsigned long allocations = oxt::alloc_fault_each(
        [&] {
            {
                oxt::alloc_fault_hold hold; /* a start: a cache of its own */
                rc_free(cache);
                cache =
                    rc_init(env_sid(), 1, write_object, update_object, dump_object, restore_object);
                ASSERT_NE(cache, nullptr);
            }
            taken = rc_journal_take(cache, 1, 2);
        },
        [&](unsigned long n, bool failed) {
            oxt::alloc_fault_hold hold;
            int remembered = 0;
            for (const auto &t : cache->taken_dumps)
                remembered += t.second;
            EXPECT_EQ(rc_image_rows(cache), remembered) << "allocation " << n;
            EXPECT_EQ(taken, remembered) << "allocation " << n;
            if (n == 0) {
                EXPECT_EQ(taken, 3);
            } else if (taken < 3) {
                EXPECT_TRUE(failed) << "allocation " << n;
            }
        });
    EXPECT_GT(allocations, 0u);
    rc_discard(cache);
}

}  // namespace
