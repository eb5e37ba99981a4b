/*
 * Several loaders of one datasource on one input directory while a producer
 * renames files into it: every file is read by exactly one loader, its rows
 * are in the table once, and no lock link is left behind.
 */
#include "loader_run.h"

namespace {

class Takers : public oxrun::LoaderRun {};

const long kStart = 1700000000;

TEST_F(Takers, ThreeLoadersAndAWriterReadEveryFileOnce)
{
    const int kFiles = 600, kLoaders = 3, kRecords = 2;
    std::vector<pid_t> loaders;
    for (int i = 0; i < kLoaders; i++)
        loaders.push_back(start());
    /* The producer writes while the loaders run (each has set its log level once started). */
    ASSERT_TRUE(log_reaches("LOG_MSG_LOG_LEVEL_SET", kLoaders)) << log();
    for (int f = 0; f < kFiles; f++) {
        std::vector<oxrun::lif_pairs> recs;
        for (int r = 0; r < kRecords; r++)
            recs.push_back(
                oxrun::cell_record("f" + std::to_string(f) + "r" + std::to_string(r), kStart));
        write_input("f" + std::to_string(f) + ".lif", oxrun::lif_text("CELLSTATS", recs));
    }
    bool all_done =
        oxrun::eventually([&] { return files_finished() >= static_cast<size_t>(kFiles); }, 120000);
    EXPECT_TRUE(all_done) << files_finished() << " files finished";
    for (pid_t pid : loaders)
        EXPECT_EQ(stop(pid), 0);

    std::string text = log();
    for (int f = 0; f < kFiles; f++) {
        std::string name = "f" + std::to_string(f) + ".lif";
        EXPECT_EQ(oxrun::count_of(text, "ISI_MSG_OPEN_FOUND_IS: Opened input file " + in_dir() +
                                            "/" + name + "\n"),
                  1u)
            << name;
    }
    EXPECT_EQ(oxrun::count_of(text, "FILE_PROCESSING_SUCCESSFULLY_7: "),
              static_cast<size_t>(kFiles));
    EXPECT_EQ(db().value("SELECT count(*) || ' ' || count(DISTINCT cell_key) FROM cell_traffic"),
              std::to_string(kFiles * kRecords) + " " + std::to_string(kFiles * kRecords));
    EXPECT_EQ(oxrun::files_in(in_dir() + "/good").size(), static_cast<size_t>(kFiles));
    EXPECT_EQ(oxrun::list_dir(in_dir()), (std::vector<std::string>{"bad", "good"}))
        << "lock links or owner records left";
}

} // namespace
