/*
 * Several takers on one input directory: a file is read by exactly one of
 * them, even when one taker's lock link is made while another is disposing
 * of the same file, and no lock link is left behind.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "eh_table.h"
#include "isi.h"
#include "isi_lock.h"
#include "scratch_dir.h"

namespace {

std::string lif_named(const std::string &name)
{
    return "#%kuv 1.0\nFILENAME " + name + "\nP {\nA 1\n}\n";
}

isi_handle *make_handle(const std::string &dir)
{
    isi_settings st{dir.c_str(), 0, 0, "LIF"};
    return isi_init_settings(&st, 0);
}

/* Reads the open file to its end; its FILENAME value ("" when the read failed). */
std::string read_whole(isi_handle *h)
{
    id_val_table table{250, eh_create(250)};
    input_record rec{};
    rec.pairs = &table;
    std::string file_name;
    for (;;) {
        eh_clear(table.pairs, 0);
        if (isi_read(h, &rec) != 1)
            break;
        if (rec.pair_count == 0)
            break;
        if (rec.file_name)
            file_name = rec.file_name;
    }
    eh_free(table.pairs, 0);
    return h->file_ok ? file_name : std::string();
}

std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

/* The moves another taker makes in the gap; set by the test, run once. */
std::string gap_dir;
bool gap_new_file = false;
void another_taker_in_the_gap(const char *)
{
    isi_link_made_hook = nullptr;
    /* The taker before us has just moved the file to good/ ... */
    rename((gap_dir + "x.lif").c_str(), (gap_dir + "good/x.lif").c_str());
    /* ... and a producer may have renamed a new file in under the name. */
    if (gap_new_file) {
        oxt::write_file(gap_dir + "new.tmp", lif_named("new"));
        rename((gap_dir + "new.tmp").c_str(), (gap_dir + "x.lif").c_str());
    }
}

/*
 * link() resolves its source before it makes the link: a taker's link can
 * land after another taker has moved the file away and removed its own
 * link. The late link then holds the file already disposed of; it is
 * removed and the file passed over, and a new file under the name is left
 * for the next scan.
 */
TEST(IsiTakers, ALinkMadeAfterTheFileMovedAwayIsDropped)
{
    for (bool new_file : {false, true}) {
        SCOPED_TRACE(new_file ? "a new file under the name" : "the name is gone");
        oxt::scratch_dir dir;
        ASSERT_EQ(mkdir(dir.at("good").c_str(), 0755), 0);
        dir.write("x.lif", lif_named("old"));
        isi_handle *h = make_handle(dir.path);
        ASSERT_NE(h, nullptr);
        gap_dir = dir.path;
        gap_new_file = new_file;
        isi_link_made_hook = another_taker_in_the_gap;
        EXPECT_EQ(isi_open(h, ""), nullptr) << "the file moved away was taken";
        isi_link_made_hook = nullptr;
        EXPECT_EQ(h->lock_path, nullptr);
        EXPECT_FALSE(dir.exists("INUSE.x.lif"));
        struct stat st;
        ASSERT_EQ(stat(dir.at("good/x.lif").c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u) << "a link to the disposed file is left";
        EXPECT_EQ(dir.read("good/x.lif"), lif_named("old"));
        if (new_file) {
            ASSERT_NE(isi_open(h, ""), nullptr);
            EXPECT_EQ(read_whole(h), "new");
            EXPECT_EQ(isi_close(h, 1), 1);
            EXPECT_EQ(dir.read("good/x.lif.1"), lif_named("new"));
        }
        EXPECT_EQ(isi_open(h, ""), nullptr);
        isi_tidy(h);
        EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"good"});
    }
}

/* A taker process: takes, reads and disposes of files until told to stop and none is left. */
void run_taker(const std::string &dir, const std::string &stop, const std::string &out)
{
    isi_handle *h = make_handle(dir);
    if (!h)
        _exit(2);
    FILE *log = fopen(out.c_str(), "w");
    if (!log)
        _exit(3);
    for (;;) {
        bool stopping = access(stop.c_str(), F_OK) == 0;
        if (isi_open(h, "")) {
            fprintf(log, "%s\n", read_whole(h).c_str());
            if (isi_close(h, 1) != 1)
                fprintf(log, "!disposal failed\n");
            continue;
        }
        if (stopping)
            break;
        usleep(200);
    }
    fclose(log);
    isi_tidy(h);
    _exit(0);
}

/* Three takers and a producer on one directory: every file read exactly once. */
TEST(IsiTakers, ThreeTakersAndAWriterReadEveryFileOnce)
{
    const int kFiles = 600, kTakers = 3;
    oxt::scratch_dir work;
    const std::string in = work.at("in/");
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((in + "good").c_str(), 0755), 0);
    std::vector<pid_t> takers;
    for (int t = 0; t < kTakers; t++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            run_taker(in, work.at("stop"), work.at("read." + std::to_string(t)));
        takers.push_back(pid);
    }
    for (int i = 0; i < kFiles; i++) {
        char name[32];
        snprintf(name, sizeof name, "f%04d.lif", i);
        oxt::write_file(work.at("tmp"), lif_named(name));
        ASSERT_EQ(rename(work.at("tmp").c_str(), (in + name).c_str()), 0);
    }
    oxt::write_file(work.at("stop"), "");
    for (pid_t pid : takers) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    std::map<std::string, int> reads;
    for (int t = 0; t < kTakers; t++) {
        std::string text = work.read("read." + std::to_string(t));
        for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            reads[text.substr(at, end - at)]++;
    }
    int read_once = 0;
    for (const auto &r : reads) {
        EXPECT_EQ(r.second, 1) << r.first << " read " << r.second << " times";
        read_once += r.second == 1;
    }
    EXPECT_EQ(read_once, kFiles);
    EXPECT_EQ(names_in(in), std::vector<std::string>{"good"}) << "left in the input directory";
    EXPECT_EQ(names_in(in + "good").size(), static_cast<size_t>(kFiles));
}

} // namespace
