/*
 * Lock links of loaders that have ended: a loader starting on the input
 * directory releases them (and only them), so their files are taken again
 * without an operator; a live loader's link is never touched.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "isi.h"
#include "isi_owner.h"
#include "log_capture.h"
#include "scratch_dir.h"

namespace {

const std::string GOOD_LIF = "#%kuv 1.0\nP {\nA 1\n}\n";

isi_handle *make_handle(const std::string &dir)
{
    isi_settings st{dir.c_str(), 0, 0, "LIF"};
    return isi_init_settings(&st, 0);
}

std::vector<std::string> take_all(isi_handle *h)
{
    std::vector<std::string> taken;
    for (int i = 0; i < 10 && isi_open(h, ""); i++) {
        taken.push_back(h->current_file);
        EXPECT_EQ(isi_close(h, 1), 1);
    }
    return taken;
}

/* Names of the directory that are owner records. */
std::vector<std::string> records_in(const oxt::scratch_dir &dir)
{
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.path.c_str())) {
        while (dirent *e = readdir(d))
            if (isi_owner_record_name(e->d_name))
                out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

/* A loader process that takes a.lif, does what its end does, and ends without tidying. */
pid_t loader_that_ends(const oxt::scratch_dir &dir, const std::function<void(isi_handle *)> &end)
{
    pid_t pid = fork();
    if (pid == 0) {
        isi_handle *h = make_handle(dir.path);
        if (!h || !isi_open(h, ""))
            _exit(2);
        end(h);
        _exit(0); /* as killed: nothing released */
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return pid;
}

/*
 * Wherever the ended loader stopped, the next loader releases its link,
 * logs it with the dead loader's pid, and the file is taken again only when
 * it is still an input file; nothing of the file is lost.
 */
TEST(IsiRecovery, AnEndedLoadersLinkIsReleasedAtStart)
{
    struct {
        const char *what;
        std::function<void(const oxt::scratch_dir &, isi_handle *)> end;
        std::vector<std::string> taken_again;
        const char *place; /* where the file is afterwards */
    } rows[] = {
        {"killed with the file in work",
         [](const oxt::scratch_dir &, isi_handle *) {},
         {"a.lif"},
         "good/a.lif"},
        {"killed after the move into good/, before the link's removal",
         [](const oxt::scratch_dir &d, isi_handle *) {
             rename(d.at("a.lif").c_str(), d.at("good/a.lif").c_str());
         },
         {},
         "good/a.lif"},
        {"killed holding a link kept after a failed disposal (the link was the file's last name)",
         [](const oxt::scratch_dir &d, isi_handle *h) {
             unlink(d.at("a.lif").c_str());
             if (isi_close(h, 1) != 0)
                 _exit(3);
         },
         {"a.lif"},
         "good/a.lif"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        oxt::scratch_dir dir;
        ASSERT_EQ(mkdir(dir.at("good").c_str(), 0755), 0);
        dir.write("a.lif", GOOD_LIF);
        pid_t dead = loader_that_ends(dir, [&](isi_handle *h) { r.end(dir, h); });
        ASSERT_TRUE(dir.exists("INUSE.a.lif"));
        ASSERT_EQ(records_in(dir).size(), 1u);

        oxt::log_mark mark;
        isi_handle *h = make_handle(dir.path);
        ASSERT_NE(h, nullptr);
        EXPECT_NE(mark.text().find("ISI_MSG_LOCK_RELEASED: Released the lock link " +
                                   dir.at("INUSE.a.lif") + " of the loader with pid " +
                                   std::to_string(dead) + ","),
                  std::string::npos)
            << mark.text();
        EXPECT_FALSE(dir.exists("INUSE.a.lif"));
        EXPECT_TRUE(records_in(dir).empty()) << "the ended loader's record stays";
        EXPECT_EQ(take_all(h), r.taken_again);
        EXPECT_EQ(dir.read(r.place), GOOD_LIF);
        struct stat st;
        ASSERT_EQ(stat(dir.at(r.place).c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u);
        isi_tidy(h);
        EXPECT_TRUE(records_in(dir).empty());
    }
}

/* A live loader's link stays while another loader starts on the directory. */
TEST(IsiRecovery, ALiveLoadersLinkIsNeverTouched)
{
    oxt::scratch_dir dir;
    dir.write("a.lif", GOOD_LIF);
    int taken[2], go[2];
    ASSERT_EQ(pipe(taken), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        isi_handle *h = make_handle(dir.path);
        char c = h && isi_open(h, "") ? 'y' : 'n';
        if (write(taken[1], &c, 1) != 1 || read(go[0], &c, 1) != 1)
            _exit(2);
        _exit(isi_close(h, 1) == 1 && isi_tidy(h) == 1 ? 0 : 3);
    }
    char c = 0;
    ASSERT_EQ(read(taken[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');

    oxt::log_mark mark;
    isi_handle *h = make_handle(dir.path);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(dir.exists("INUSE.a.lif"));
    EXPECT_EQ(isi_open(h, ""), nullptr);
    EXPECT_EQ(mark.text().find("ISI_MSG_LOCK"), std::string::npos) << mark.text();

    ASSERT_EQ(write(go[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(dir.exists("a.lif.good"));
    EXPECT_FALSE(dir.exists("INUSE.a.lif"));
    isi_tidy(h);
    EXPECT_TRUE(records_in(dir).empty());
    for (int fd : {taken[0], taken[1], go[0], go[1]})
        close(fd);
}

/*
 * Which owners count as ended: only a process of this machine and boot that
 * no longer runs (a reused pid has another start time), or one of an
 * earlier boot. An owner that cannot be checked from here keeps its link.
 */
TEST(IsiRecovery, OwnerRecordsDecideWhichLinksGo)
{
    const isi_process_id me = isi_this_process();
    ASSERT_GT(me.start, 0u);
    struct {
        const char *what;
        std::function<void(isi_process_id *)> change;
        bool named_by_this_process_too; /* a live owner names the link as well */
        bool released;
    } rows[] = {
        {"this process", [](isi_process_id *) {}, false, false},
        {"a reused pid: same pid, another start", [](isi_process_id *id) { id->start += 1; }, false,
         true},
        {"an earlier boot", [](isi_process_id *id) { id->boot = "0-earlier-boot"; }, false, true},
        {"another machine", [](isi_process_id *id) { id->host = "elsewhere"; }, false, false},
        {"another pid namespace", [](isi_process_id *id) { id->pidns = "pid:[1]"; }, false, false},
        {"an ended owner that died before its link, the file since taken by a live one",
         [](isi_process_id *id) { id->start += 1; }, true, false},
    };
    const std::string names = std::string("INUSE.b.lif") + '\0' + "INUSE.a.lif" + '\0';
    auto write_record = [&](const oxt::scratch_dir &dir, const isi_process_id &owner, int n) {
        std::string record =
            "INUSE.owner." + std::to_string(owner.pid) + ".1." + std::to_string(n) + ".pt";
        dir.write(record, "owner " + std::to_string(owner.pid) + " " + std::to_string(owner.start) +
                              " " + owner.boot + " " + owner.pidns + " " +
                              std::to_string(names.size()) + " " + owner.host + "\n" + names +
                              "leftover of a longer text");
        return record;
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        oxt::scratch_dir dir;
        dir.write("a.lif", GOOD_LIF);
        ASSERT_EQ(link(dir.at("a.lif").c_str(), dir.at("INUSE.a.lif").c_str()), 0);
        isi_process_id owner = me;
        r.change(&owner);
        std::string record = write_record(dir, owner, 0);
        if (r.named_by_this_process_too)
            write_record(dir, me, 1);
        isi_recover_lock_links(dir.path, 0);
        EXPECT_EQ(dir.exists("INUSE.a.lif"), !r.released);
        bool ended = r.released || r.named_by_this_process_too;
        EXPECT_EQ(dir.exists(record), !ended) << "an ended owner's record goes";
        EXPECT_EQ(dir.read("a.lif"), GOOD_LIF);
    }
}

/*
 * A loader that cannot write its owner record takes no file (a link of its
 * would look unclaimed), says so once, and takes the file once it can.
 */
TEST(IsiRecovery, NoFileIsTakenWithoutAnOwnerRecord)
{
    oxt::scratch_dir dir;
    dir.write("a.lif", GOOD_LIF);
    /* Directories in the place of every record this process could make. */
    const isi_process_id me = isi_this_process();
    auto blocker = [&](int n) {
        return dir.at("INUSE.owner." + std::to_string(me.pid) + "." + std::to_string(me.start) +
                      "." + std::to_string(n) + ".pt");
    };
    for (int n = 0; n < 100; n++)
        ASSERT_EQ(mkdir(blocker(n).c_str(), 0755), 0);
    oxt::log_mark mark;
    isi_handle *h = make_handle(dir.path);
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(isi_open(h, ""), nullptr);
    EXPECT_FALSE(dir.exists("INUSE.a.lif"));
    EXPECT_TRUE(dir.exists("a.lif"));
    size_t said = 0;
    for (size_t at = mark.text().find("ISI_MSG_OWNER_RECORD_FAILED: "); at != std::string::npos;
         at = mark.text().find("ISI_MSG_OWNER_RECORD_FAILED: ", at + 1))
        said++;
    EXPECT_EQ(said, 1u) << mark.text();
    for (int n = 0; n < 100; n++)
        rmdir(blocker(n).c_str());
    EXPECT_EQ(take_all(h), std::vector<std::string>{"a.lif"});
    isi_tidy(h);
    EXPECT_TRUE(records_in(dir).empty());
}

/*
 * A link no record names (an earlier build's, one made by hand) goes only
 * when its file has not changed since before the machine started.
 */
TEST(IsiRecovery, AnUnclaimedLinkGoesOnlyWhenOlderThanTheBoot)
{
    const time_t now = time(nullptr);
    struct {
        const char *what;
        time_t boot;
        bool released;
        const char *key;
    } rows[] = {
        {"made since the boot", now - 3600, false, "ISI_MSG_LOCK_LEFT"},
        {"made before the boot", now + 3600, true, "ISI_MSG_LOCK_RELEASED_BOOT"},
        {"boot time unknown", 0, false, "ISI_MSG_LOCK_LEFT"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        oxt::scratch_dir dir;
        dir.write("a.lif", GOOD_LIF);
        ASSERT_EQ(link(dir.at("a.lif").c_str(), dir.at("INUSE.a.lif").c_str()), 0);
        oxt::log_mark mark;
        isi_recover_lock_links(dir.path, r.boot);
        EXPECT_EQ(dir.exists("INUSE.a.lif"), !r.released);
        EXPECT_TRUE(mark.has(std::string(r.key) + ": ")) << mark.text();
        EXPECT_EQ(dir.read("a.lif"), GOOD_LIF);
    }
}

} // namespace
