/*
 * The input source when memory runs short: a whole intake cycle (scan, lock,
 * open, read every record, dispose) with each of its allocations failed in
 * turn either reads the file whole or fails cleanly, never crashes or leaks
 * (LSan), and never loses the file: it stays in the input directory or goes
 * to the good or the bad place, and no lock link is left behind; the same for
 * a lock link alone.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <set>
#include <string>

#include "alloc_fault.h"
#include "eh_table.h"
#include "isi.h"
#include "isi_owner.h"
#include "scratch_dir.h"

namespace {

/* The names of the directory, without "." and "..". */
std::set<std::string> names_in(const std::string &dir)
{
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

/* One intake cycle: the number of records read; -1 nothing opened, -2 a failed
 * read, -3 a failed disposal. */
int intake_cycle(const std::string &dir)
{
    isi_settings st{dir.c_str(), 0, 0, "LIF"};
    isi_handle *h = isi_init_settings(&st, 0);
    if (!h)
        return -1;
    int records = -1;
    id_val_table table{250, eh_create(250)};
    input_record rec{};
    rec.pairs = &table;
    bool ok = false;
    if (table.pairs && isi_open(h, "")) {
        records = 0;
        for (;;) {
            eh_clear(table.pairs, 0);
            if (!isi_read(h, &rec))
                break;
            if (rec.pair_count == 0) {
                ok = h->file_ok == 1;
                break;
            }
            records++;
        }
        if (isi_close(h, ok ? 1 : 0) != 1)
            records = -3;
        else if (!ok)
            records = -2;
    }
    if (table.pairs)
        eh_free(table.pairs, 0);
    isi_tidy(h);
    return records;
}

TEST(IsiMemory, IntakeCycleNeverLosesTheFileAtAnyAllocation)
{
    const std::string text = "#%kuv 1.0\nFILENAME f1\nP {\nA 1\nB {\nC 2\n}\nD 3\n}\n"
                             "Q {\nE \"quoted value\"\n}\n";
    oxt::scratch_dir dir;
    int records = 0;
    unsigned long total = oxt::alloc_fault_each(
        [&] {
            {
                oxt::alloc_fault_hold hold;
                dir.write("a.lif", text);
            }
            records = intake_cycle(dir.path);
        },
        [&](unsigned long n, bool failed) {
            std::set<std::string> left = names_in(dir.path);
            /* A lock link kept on purpose stays named by its owner record, and only then. */
            std::set<std::string> kept = left;
            for (const std::string &name : left)
                if (isi_owner_record_name(name.c_str()))
                    kept.erase(name);
            EXPECT_EQ(left.size() - kept.size(), kept.count("INUSE.a.lif"))
                << "allocation " << n << ": " << testing::PrintToString(left);
            for (const std::string &name : left)
                if (kept.count(name) == 0)
                    std::remove(dir.at(name).c_str());
            left = kept;
            if (n == 0) {
                EXPECT_EQ(records, 3);
                EXPECT_EQ(left, std::set<std::string>{"a.lif.good"});
            } else if (records != 3) {
                EXPECT_TRUE(failed) << "allocation " << n;
                /* in place (locked when its disposal ran short), or in the bad place */
                EXPECT_TRUE(left == std::set<std::string>{"a.lif"} ||
                            left == (std::set<std::string>{"a.lif", "INUSE.a.lif"}) ||
                            left == std::set<std::string>{"a.lif.bad"})
                    << "allocation " << n << ": " << testing::PrintToString(left);
            } else {
                EXPECT_EQ(left, std::set<std::string>{"a.lif.good"}) << "allocation " << n;
            }
            for (const std::string &name : left)
                std::remove(dir.at(name).c_str());
        });
    EXPECT_GT(total, 10u);
}

/* A lock link taken and let go of: either both happen or neither, nothing leaks. */
TEST(IsiMemory, LockLinkIsWholeOrAbsentAtAnyAllocation)
{
    oxt::scratch_dir dir;
    dir.write("f.dat", "data");
    const std::string path = dir.at("f.dat");
    int locked = -1;
    oxt::alloc_fault_each(
        [&] {
            char *lock = nullptr;
            locked = lock_generic_file(path.c_str(), &lock, 1);
            if (locked == 0)
                unlock_generic_file(&lock);
        },
        [&](unsigned long n, bool failed) {
            if (locked != 0) {
                EXPECT_TRUE(failed) << "allocation " << n;
            }
            EXPECT_EQ(names_in(dir.path), std::set<std::string>{"f.dat"}) << "allocation " << n;
        });
}

} // namespace
