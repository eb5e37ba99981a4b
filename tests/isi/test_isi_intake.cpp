/*
 * Input-directory intake: which files are eligible and in which order they
 * are taken, the lock link, and where a finished file goes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <csignal>
#include <sys/wait.h>

#include "eh_table.h"
#include "isi.h"
#include "lc_context.h"
#include "log_capture.h"
#include "scratch_dir.h"

namespace {

const std::string GOOD_LIF = "#%kuv 1.0\nP {\nA 1\n}\n";

isi_handle *make_handle(const oxt::scratch_dir &dir, int delete_flag = 0)
{
    isi_settings st{dir.path.c_str(), 0, 0, "LIF"};
    return isi_init_settings(&st, delete_flag);
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

/* Takes files until none is left, closing each as good; the names in order. */
std::vector<std::string> take_all(isi_handle *h)
{
    std::vector<std::string> taken;
    for (int i = 0; i < 50; i++) {
        if (!isi_open(h, ""))
            break;
        taken.push_back(h->current_file);
        EXPECT_EQ(isi_close(h, 1), 1);
    }
    return taken;
}

TEST(IsiIntake, EligibleNamesOldestFirst)
{
    struct {
        const char *what;
        bool all_names;
        std::vector<std::pair<std::string, time_t>> files;
        std::vector<std::string> taken;
    } rows[] = {
        {"older first, equal times by name", false,
         {{"b.lif", 300}, {"a.lif", 200}, {"d.lif", 100}, {"c.lif", 200}},
         {"d.lif", "a.lif", "c.lif", "b.lif"}},
        {"input extensions in any case, with a further extension", false,
         {{"x.LIF", 100}, {"x.lif.gz", 200}, {"x.lif.1", 300}},
         {"x.LIF", "x.lif.gz", "x.lif.1"}},
        {"exclusions and other names", false,
         {{"x.lif.bad", 100}, {"x.lif.good", 100}, {"INUSE.y.lif", 100}, {"x.pt", 100},
          {"x.txt", 100}, {".lif", 100}, {"z.lif", 200}},
         {"z.lif"}},
        {"slack extensions take any name but the exclusions", true,
         {{"x.txt", 100}, {"x.lif.bad", 100}, {"x.GOOD", 100}, {"inuse.y", 100}, {"x.PT", 100},
          {"y.lif", 200}},
         {"x.txt", "y.lif"}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        oxt::scratch_dir dir;
        for (const auto &f : r.files)
            dir.write(f.first, GOOD_LIF, f.second);
        if (r.all_names)
            setenv("QOB_LOADER_SLACK_EXTENSIONS", "1", 1);
        isi_handle *h = make_handle(dir);
        unsetenv("QOB_LOADER_SLACK_EXTENSIONS");
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(take_all(h), r.taken);
        isi_tidy(h);
    }
}

/* Only regular files: a FIFO or a directory named like input never blocks or counts. */
TEST(IsiIntake, OnlyRegularFilesAreTaken)
{
    oxt::scratch_dir dir;
    ASSERT_EQ(mkfifo(dir.at("fifo.lif").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(dir.at("dir.lif").c_str(), 0755), 0);
    dir.write("target.txt", GOOD_LIF, 200);
    ASSERT_EQ(symlink(dir.at("target.txt").c_str(), dir.at("link.lif").c_str()), 0);
    dir.write("plain.lif", GOOD_LIF, 100);
    isi_handle *h = make_handle(dir);
    ASSERT_NE(h, nullptr);
    /* The symbolic link's own time counts for nothing; its target's does. */
    EXPECT_EQ(take_all(h), (std::vector<std::string>{"plain.lif", "link.lif"}));
    /* A FIFO named explicitly is refused without blocking. */
    EXPECT_EQ(isi_open(h, "fifo.lif"), nullptr);
    EXPECT_FALSE(dir.exists("INUSE.fifo.lif"));
    isi_tidy(h);
}

/* A FIFO or a link to a device is named once, at the scan that first finds it, and left. */
TEST(IsiIntake, SpecialFilesAreNamedOnceAndLeft)
{
    oxt::scratch_dir dir;
    ASSERT_EQ(mkfifo(dir.at("fifo.lif").c_str(), 0644), 0);
    ASSERT_EQ(symlink("/dev/null", dir.at("null.lif").c_str()), 0);
    ASSERT_EQ(mkdir(dir.at("good").c_str(), 0755), 0);
    oxt::log_mark mark;
    isi_handle *h = make_handle(dir);
    ASSERT_NE(h, nullptr);
    for (int scan = 0; scan < 3; scan++)
        EXPECT_EQ(isi_open(h, ""), nullptr);
    std::string logged = mark.text();
    for (const char *name : {"fifo.lif", "null.lif"})
        EXPECT_EQ(count_of(logged, "ISI_MSG_SPECIAL_FILE: Input directory entry " + dir.at(name)),
                  1u)
            << logged;
    EXPECT_EQ(count_of(logged, "ISI_MSG_SPECIAL_FILE"), 2u) << "a directory is no input";
    /* Gone and back: named again. */
    ASSERT_EQ(unlink(dir.at("fifo.lif").c_str()), 0);
    EXPECT_EQ(isi_open(h, ""), nullptr);
    ASSERT_EQ(mkfifo(dir.at("fifo.lif").c_str(), 0644), 0);
    EXPECT_EQ(isi_open(h, ""), nullptr);
    EXPECT_EQ(count_of(mark.text(), "ISI_MSG_SPECIAL_FILE"), 3u) << mark.text();
    EXPECT_TRUE(dir.exists("fifo.lif"));
    EXPECT_TRUE(dir.exists("null.lif"));
    isi_tidy(h);
}

TEST(IsiIntake, LockLinkGuardsTheFileInWork)
{
    oxt::scratch_dir dir;
    dir.write("a.lif", GOOD_LIF, 100);
    dir.write("b.lif", GOOD_LIF, 200);
    isi_handle *first = make_handle(dir);
    isi_handle *second = make_handle(dir);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);

    ASSERT_NE(isi_open(first, ""), nullptr);
    EXPECT_EQ(first->current_file, "a.lif");
    struct stat file_st, link_st;
    ASSERT_EQ(stat(dir.at("a.lif").c_str(), &file_st), 0);
    ASSERT_EQ(stat(dir.at("INUSE.a.lif").c_str(), &link_st), 0);
    EXPECT_EQ(file_st.st_ino, link_st.st_ino);
    EXPECT_EQ(std::string(first->lock_path), dir.at("INUSE.a.lif"));

    /* Another loader passes over the locked file and takes the next. */
    ASSERT_NE(isi_open(second, ""), nullptr);
    EXPECT_EQ(second->current_file, "b.lif");
    EXPECT_EQ(isi_open(second, "a.lif"), nullptr);

    /* The rest of the first's list was taken by the other: a file that came meanwhile is taken at once. */
    dir.write("c.lif", GOOD_LIF, 300);
    EXPECT_EQ(isi_close(first, 1), 1);
    ASSERT_NE(isi_open(first, ""), nullptr) << "not only after the idle sleep";
    EXPECT_EQ(first->current_file, "c.lif");

    EXPECT_EQ(isi_close(first, 1), 1);
    EXPECT_EQ(isi_close(second, 1), 1);
    EXPECT_FALSE(dir.exists("INUSE.a.lif"));
    EXPECT_FALSE(dir.exists("INUSE.b.lif"));
    EXPECT_EQ(first->lock_path, nullptr);
    isi_tidy(first);
    isi_tidy(second);
}

TEST(IsiIntake, LeftoverLinkSkipsFileUntilRemoved)
{
    oxt::scratch_dir dir;
    dir.write("a.lif", GOOD_LIF, 100);
    ASSERT_EQ(link(dir.at("a.lif").c_str(), dir.at("INUSE.a.lif").c_str()), 0);
    isi_handle *h = make_handle(dir);
    ASSERT_NE(h, nullptr);
    /* Idle polls: nothing to take, and nothing kept (the sanitizer run checks leaks). */
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(isi_open(h, ""), nullptr);
    EXPECT_EQ(h->lock_path, nullptr);
    unlink(dir.at("INUSE.a.lif").c_str());
    EXPECT_EQ(take_all(h), std::vector<std::string>{"a.lif"});
    isi_tidy(h);
}

/* A name too long for its lock link is passed over; the files after it are still taken. */
TEST(IsiIntake, UnlockableNameDoesNotStarveTheDirectory)
{
    oxt::scratch_dir base;
    std::string sub;
    for (int i = 0; i < 4; i++) {
        sub += std::string(200, 'd' + i) + "/";
        ASSERT_EQ(mkdir(base.at(sub).c_str(), 0755), 0);
    }
    base.write(sub + std::string(200, 'n') + ".lif", GOOD_LIF, 100);
    base.write(sub + "b.lif", GOOD_LIF, 200);
    std::string input_dir = base.at(sub);
    isi_settings st{input_dir.c_str(), 0, 0, "LIF"};
    isi_handle *h = isi_init_settings(&st, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(take_all(h), std::vector<std::string>{"b.lif"});
    isi_tidy(h);
}

TEST(IsiIntake, DisposalPlaces)
{
    struct {
        const char *what;
        int delete_flag;
        int verdict;       /* isi_close's ok */
        bool read_fails;   /* the file's content fails the reader */
        bool good_dir, bad_dir;
        const char *place; /* where the file ends up; "" deleted */
    } rows[] = {
        {"good into good/", 0, 1, false, true, true, "good/x.lif"},
        {"good in place without good/", 0, 1, false, false, true, "x.lif.good"},
        {"failed into bad/", 0, 0, false, true, true, "bad/x.lif"},
        {"failed in place without bad/", 0, 0, false, true, false, "x.lif.bad"},
        {"read failure is bad whatever the verdict", 0, 1, true, true, true, "bad/x.lif"},
        {"delete flag deletes a good file", 1, 1, false, true, true, ""},
        {"delete flag moves a failed file to bad/", 1, 0, false, true, true, "bad/x.lif"},
        {"delete flag, failed file without bad/", 1, 0, false, false, false, "x.lif.bad"},
        {"delete flag, read failure", 1, 1, true, false, false, "x.lif.bad"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        oxt::scratch_dir dir;
        dir.write("x.lif", r.read_fails ? "#%kuv 1\nP {\nA\n}\n" : GOOD_LIF);
        if (r.good_dir)
            mkdir(dir.at("good").c_str(), 0755);
        if (r.bad_dir)
            mkdir(dir.at("bad").c_str(), 0755);
        isi_handle *h = make_handle(dir, r.delete_flag);
        ASSERT_NE(h, nullptr);
        ASSERT_NE(isi_open(h, ""), nullptr);
        id_val_table table{250, eh_create(250)};
        input_record rec{};
        rec.pairs = &table;
        while (isi_read(h, &rec) == 1 && rec.pair_count > 0)
            eh_clear(table.pairs, 0);
        EXPECT_EQ(isi_close(h, r.verdict), 1);
        EXPECT_FALSE(dir.exists("x.lif"));
        EXPECT_FALSE(dir.exists("INUSE.x.lif"));
        if (*r.place) {
            EXPECT_EQ(dir.read(r.place), r.read_fails ? "#%kuv 1\nP {\nA\n}\n" : GOOD_LIF);
        }
        EXPECT_EQ(h->current_file, "");
        isi_tidy(h);
        eh_free(table.pairs, 0);
    }
}

/*
 * An earlier file in the good or bad place is never replaced: the newcomer
 * takes the first free numbered name, in place before the verdict's suffix
 * so that the next scan still passes it over.
 */
TEST(IsiIntake, DisposalNeverReplacesAnEarlierFile)
{
    struct {
        const char *what;
        int delete_flag;
        int verdict;
        bool good_dir, bad_dir;
        std::vector<std::string> earlier; /* files already there */
        const char *place;                /* where the new file ends up */
    } rows[] = {
        {"good into good/", 0, 1, true, true, {"good/x.lif"}, "good/x.lif.1"},
        {"good in place", 0, 1, false, false, {"x.lif.good", "x.lif.1.good"}, "x.lif.2.good"},
        {"failed into bad/", 0, 0, true, true, {"bad/x.lif", "bad/x.lif.1"}, "bad/x.lif.2"},
        {"failed in place", 0, 0, false, false, {"x.lif.bad"}, "x.lif.1.bad"},
        {"failed under the delete flag", 1, 0, false, true, {"bad/x.lif"}, "bad/x.lif.1"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        oxt::scratch_dir dir;
        if (r.good_dir)
            mkdir(dir.at("good").c_str(), 0755);
        if (r.bad_dir)
            mkdir(dir.at("bad").c_str(), 0755);
        for (const std::string &e : r.earlier)
            dir.write(e, "earlier " + e);
        dir.write("x.lif", GOOD_LIF);
        isi_handle *h = make_handle(dir, r.delete_flag);
        ASSERT_NE(h, nullptr);
        ASSERT_NE(isi_open(h, ""), nullptr);
        EXPECT_EQ(isi_close(h, r.verdict), 1);
        for (const std::string &e : r.earlier)
            EXPECT_EQ(dir.read(e), "earlier " + e);
        EXPECT_EQ(dir.read(r.place), GOOD_LIF);
        EXPECT_FALSE(dir.exists("x.lif"));
        EXPECT_FALSE(dir.exists("INUSE.x.lif"));
        EXPECT_EQ(isi_open(h, ""), nullptr) << "a disposed file is not taken again";
        isi_tidy(h);
    }
}

/*
 * A file replaced under its own name while it is read: the file read is
 * disposed of (through its lock link), and the new one stays, unlocked, for
 * the next scan.
 */
TEST(IsiIntake, ReplacedFileStaysForTheNextScan)
{
    const std::string NEW_LIF = "#%kuv 1.0\nQ {\nB 2\n}\n";
    struct {
        const char *what;
        int delete_flag;
        int verdict;
        const char *place; /* where the file read ends up; "" deleted */
    } rows[] = {
        {"good into good/", 0, 1, "good/x.lif"},
        {"failed into bad/", 0, 0, "bad/x.lif"},
        {"good under the delete flag", 1, 1, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        oxt::scratch_dir dir;
        mkdir(dir.at("good").c_str(), 0755);
        mkdir(dir.at("bad").c_str(), 0755);
        dir.write("x.lif", GOOD_LIF);
        isi_handle *h = make_handle(dir, r.delete_flag);
        ASSERT_NE(h, nullptr);
        id_val_table table{250, eh_create(250)};
        input_record rec{};
        rec.pairs = &table;
        ASSERT_NE(isi_open(h, ""), nullptr);
        /* The producer writes a new file and renames it over the old name. */
        dir.write("x.lif.tmp", NEW_LIF);
        ASSERT_EQ(rename(dir.at("x.lif.tmp").c_str(), dir.at("x.lif").c_str()), 0);
        ASSERT_EQ(isi_read(h, &rec), 1);
        EXPECT_STREQ(rec.block_name, "P");
        EXPECT_EQ(isi_close(h, r.verdict), 1);

        EXPECT_EQ(dir.read("x.lif"), NEW_LIF);
        EXPECT_FALSE(dir.exists("INUSE.x.lif"));
        if (*r.place) {
            EXPECT_EQ(dir.read(r.place), GOOD_LIF);
        }
        EXPECT_FALSE(dir.exists("good/x.lif.1"));
        EXPECT_FALSE(dir.exists("bad/x.lif.1"));
        /* The new file is taken by the next scan. */
        ASSERT_NE(isi_open(h, ""), nullptr);
        eh_clear(table.pairs, 0);
        ASSERT_EQ(isi_read(h, &rec), 1);
        EXPECT_STREQ(rec.block_name, "Q");
        EXPECT_EQ(isi_close(h, 1), 1);
        isi_tidy(h);
        eh_free(table.pairs, 0);
    }
}

/* A bad header disposes of the file as failed at open; the next call takes the next file. */
TEST(IsiIntake, BadHeaderGoesToTheBadPlace)
{
    oxt::scratch_dir dir;
    dir.write("a.lif", "P {\nA 1\n}\n", 100);
    dir.write("b.lif", GOOD_LIF, 200);
    mkdir(dir.at("bad").c_str(), 0755);
    isi_handle *h = make_handle(dir);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(isi_open(h, ""), nullptr);
    EXPECT_TRUE(dir.exists("bad/a.lif"));
    EXPECT_FALSE(dir.exists("a.lif"));
    EXPECT_FALSE(dir.exists("INUSE.a.lif"));
    EXPECT_EQ(take_all(h), std::vector<std::string>{"b.lif"});
    EXPECT_TRUE(dir.exists("b.lif.good"));
    isi_tidy(h);
}

/* A failed disposal never frees the file for a second load. */
TEST(IsiIntake, FailedDisposalKeepsTheFileOutOfReach)
{
    {
        SCOPED_TRACE("move fails: renamed in place");
        oxt::scratch_dir dir;
        dir.write("x.lif", GOOD_LIF);
        /* Every name the file could take in good/ is held by an earlier one. */
        mkdir(dir.at("good").c_str(), 0755);
        mkdir(dir.at("good/x.lif").c_str(), 0755);
        dir.write("good/x.lif/keep", "");
        for (int n = 1; n <= 999; n++)
            dir.write("good/x.lif." + std::to_string(n), "");
        isi_handle *h = make_handle(dir);
        ASSERT_NE(isi_open(h, ""), nullptr);
        EXPECT_EQ(isi_close(h, 1), 1);
        EXPECT_EQ(dir.read("x.lif.good"), GOOD_LIF);
        EXPECT_FALSE(dir.exists("INUSE.x.lif"));
        isi_tidy(h);
    }
    for (int delete_flag : {0, 1}) {
        SCOPED_TRACE(delete_flag ? "delete fails: lock kept" : "move fails: lock kept");
        oxt::scratch_dir dir;
        dir.write("x.lif", GOOD_LIF);
        isi_handle *h = make_handle(dir, delete_flag);
        ASSERT_NE(isi_open(h, ""), nullptr);
        /* The file goes away under the loader: only its lock link still holds it. */
        unlink(dir.at("x.lif").c_str());
        EXPECT_EQ(isi_close(h, 1), 0);
        EXPECT_EQ(dir.read("INUSE.x.lif"), GOOD_LIF);
        EXPECT_EQ(h->lock_path, nullptr);
        /* Put back, the file is still not taken again. */
        ASSERT_EQ(link(dir.at("INUSE.x.lif").c_str(), dir.at("x.lif").c_str()), 0);
        EXPECT_EQ(isi_open(h, ""), nullptr);
        isi_tidy(h);
    }
}

TEST(IsiIntake, InitRefusals)
{
    oxt::scratch_dir dir;
    struct {
        const char *what;
        std::string path;
        const char *type;
    } rows[] = {
        {"absent input directory", dir.at("missing/"), "LIF"},
        {"input directory is a file", dir.at("plain/"), "LIF"},
        {"other input type", dir.path, "CSV"},
        {"no input type", dir.path, nullptr},
        {"empty directory path", "", "LIF"},
    };
    dir.write("plain", "");
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        isi_settings st{r.path.c_str(), 0, 0, r.type};
        EXPECT_EQ(isi_init_settings(&st, 0), nullptr);
    }
    /* Unsupported actions fall back to rejecting the file. */
    isi_settings st{dir.path.c_str(), 7, -1, "LIF"};
    isi_handle *h = isi_init_settings(&st, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->error_action, 0);
    EXPECT_EQ(h->loader_action, 0);
    isi_tidy(h);
}

/* The loader's configuration supplies the directory, the actions and the input type. */
TEST(IsiIntake, InitFromLoadConfiguration)
{
    oxt::scratch_dir dir;
    std::string path = dir.path;
    char type[] = "LIF";
    datasource_data ds{};
    ds.input_src_type = type;
    loader_config cfg{};
    cfg.dir_path = &path[0];
    cfg.error_action = 2;
    cfg.loader_action = 1;
    lc_context lc{};
    lc.datasource = &ds;
    lc.loader_config = &cfg;
    isi_handle *h = isi_init(&lc, 1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->input_dir, dir.path);
    EXPECT_EQ(h->error_action, 2);
    EXPECT_EQ(h->loader_action, 1);
    EXPECT_EQ(h->delete_flag, 1);
    isi_tidy(h);

    lc.loader_config = nullptr;
    EXPECT_EQ(isi_init(&lc, 0), nullptr);
    EXPECT_EQ(isi_init(nullptr, 0), nullptr);
}

/*
 * A loader killed by SIGUSR2 (or a crash) while it holds a file leaves no lock
 * behind; a link kept on purpose after a failed disposal stays.
 */
TEST(IsiIntake, CrashCleanupOfTheLockLink)
{
    for (bool disposal_fails : {false, true}) {
        SCOPED_TRACE(disposal_fails ? "link kept after a failed disposal" : "file in work");
        oxt::scratch_dir dir;
        dir.write("a.lif", GOOD_LIF);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            isi_handle *h = make_handle(dir);
            if (!h || !isi_open(h, "") || access(dir.at("INUSE.a.lif").c_str(), F_OK) != 0)
                _exit(2);
            if (disposal_fails) {
                unlink(dir.at("a.lif").c_str());
                if (isi_close(h, 1) != 0)
                    _exit(4);
            }
            raise(SIGUSR2);
            _exit(3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), SIGUSR2);
        EXPECT_EQ(dir.exists("a.lif"), !disposal_fails);
        EXPECT_EQ(dir.exists("INUSE.a.lif"), disposal_fails);
    }
}

TEST(IsiIntake, GenericFileLock)
{
    oxt::scratch_dir dir;
    std::string pid = dir.at("loader.pid");
    char *lock = nullptr;
    ASSERT_EQ(lock_generic_file(pid.c_str(), &lock, 1), 0);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(std::string(lock), dir.at("INUSE.loader.pid"));
    EXPECT_TRUE(dir.exists("loader.pid")); /* created when missing */

    char *other = nullptr;
    EXPECT_EQ(lock_generic_file(pid.c_str(), &other, 3), -1);
    EXPECT_EQ(other, nullptr);

    unlock_generic_file(&lock);
    EXPECT_EQ(lock, nullptr);
    EXPECT_FALSE(dir.exists("INUSE.loader.pid"));
    ASSERT_EQ(lock_generic_file(pid.c_str(), &other, 1), 0);
    unlock_generic_file(&other);

    EXPECT_EQ(lock_generic_file(pid.c_str(), &other, 0), -1);

    /* A bare name is a file of the working directory, locked beside it. */
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.at("").c_str()), 0);
    EXPECT_EQ(lock_generic_file("bare.pid", &other, 1), 0);
    EXPECT_EQ(other ? std::string(other) : "", "INUSE.bare.pid");
    EXPECT_TRUE(dir.exists("INUSE.bare.pid"));
    unlock_generic_file(&other);
    EXPECT_FALSE(dir.exists("INUSE.bare.pid"));
    ASSERT_EQ(chdir(cwd), 0);
}

} // namespace
