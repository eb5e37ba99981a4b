/*
 * The LIF reader: which records a file yields (block name, pairs in scope,
 * event flag, file name) and where reading fails.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "eh_table.h"
#include "isi.h"
#include "log.h"
#include "log_capture.h"
#include "scratch_dir.h"

namespace {

/* A header line with text after the marker, so that the next line is read. */
const std::string H = "#%kuv 1.0\n";

/* "BLOCK K=V ..." with the pairs sorted, plus ev=0, file=... and n=... when notable. */
std::string describe(const input_record &rec)
{
    // The map sorts the pairs by key, so the text does not depend on the order in which the hash
    // table is walked. The cursor's entry supplies the key with its own length, and the visit
    // functions return the value as a C string.
    std::map<std::string, std::string> pairs;
    eh_visit_cursor c;
    for (void *v = eh_visit(rec.pairs->pairs, &c); v; v = eh_visit_next(rec.pairs->pairs, &c))
        pairs[std::string(reinterpret_cast<const char *>(c.entry->key),
                          static_cast<size_t>(c.entry->keylen))] = static_cast<const char *>(v);
    // The block name must not be null here. The record that marks the end of the file has none, so
    // callers test pair_count for zero before they call describe.
    std::string out = rec.block_name;
    for (const auto &p : pairs)
        out += " " + p.first + "=" + p.second;
    // Only the switched-off state is written out, so samples without an #%EVENT directive need no
    // mark in their expected text.
    if (rec.event_flag == 0)
        out += " ev=0";
    if (rec.file_name && *rec.file_name)
        out += std::string(" file=") + rec.file_name;
    // pair_count counts every pair in scope, while the map holds one value per identifier. With "A
    // 0" at the top level and "A 1", "A 2" inside P the count is 3 but the map has just A=2, which
    // gives "P A=2 n=3".
    if (rec.pair_count != static_cast<int64_t>(pairs.size()))
        out += " n=" + std::to_string(rec.pair_count);
    return out;
}

// The defaults describe a file that was refused at open. A file that opens and then fails has
// opened set, ok still false, and records holding whatever was delivered before the failure.
struct lif_outcome {
    bool opened = false;
    std::vector<std::string> records;
    bool ok = false;        /* reading ended at the end of the file */
    bool eof_shape = false; /* the end-of-file record had no names and event flag 1 */
};

// Writes the text as a file of its own directory, opens it by name and collects each record as
// describe's text, until the end-of-file record or a failed read. Handle and table are made anew
// for every call, so no sample can influence the next.
lif_outcome read_lif(const std::string &text)
{
    lif_outcome out;
    oxt::scratch_dir dir;
    dir.write("t.lif", text);
    isi_settings st{dir.path.c_str(), 0, 0, "LIF"};
    isi_handle *h = isi_init_settings(&st, 0);
    if (!h)
        return out;
    id_val_table table{250, eh_create(250)};
    input_record rec{};
    rec.pairs = &table;
    if (isi_open(h, "t.lif")) {
        out.opened = true;
        // The bound keeps a reader that finds no end from looping for ever. The end-of-file record
        // takes one of the 100 reads, so a sample may yield at most 99 records; with more, ok
        // would stay false.
        for (int i = 0; i < 100; i++) {
            // The table belongs to the caller and is emptied before each read, or describe would
            // also show pairs left from the record before.
            eh_clear(table.pairs, 0);
            if (!isi_read(h, &rec))
                break;
            // A successful read with no pairs means the end of the file. This works because the
            // reader passes over blocks without pairs instead of delivering them.
            if (rec.pair_count == 0) {
                out.ok = h->file_ok == 1;
                out.eof_shape = !rec.file_name && !rec.block_name && rec.event_flag == 1;
                break;
            }
            out.records.push_back(describe(rec));
        }
        // The verdict comes from what was read, so a file that failed or ran into the loop's bound
        // is disposed of as failed.
        isi_close(h, out.ok ? 1 : 0);
    }
    isi_tidy(h);
    eh_free(table.pairs, 0);
    return out;
}

// The expected records and ok are separate because a failing file may still deliver its earlier
// records: "P {A 1} Q {B}" yields "P A=1" and then fails.
struct lif_case {
    const char *what;
    std::string text;
    std::vector<std::string> records;
    bool ok;
};

const std::vector<lif_case> &cases()
{
    // Expected records are in describe's format and in order of delivery. A block is delivered
    // when it closes, so a child comes before its parent: for NAME holding A 1, a block B with C
    // 2, then D 3, first "B A=1 C=2" and then "NAME A=1". D came after the child and is missing
    // from the parent's record, though a later child would still see it.
    static const std::vector<lif_case> all = {
        /* Nesting and scope. */
        {"child, then parent keeping only its first pair",
         H + "NAME {\nA 1\nB {\nC 2\n}\nD 3\n}\n", {"B A=1 C=2", "NAME A=1"}, true},
        {"top-level pair in scope of every block",
         H + "X 0\nP {\nA 1\n}\nQ {\nB 2\n}\n", {"P A=1 X=0", "Q B=2 X=0"}, true},
        {"parent pairs after a child reach later children",
         H + "NAME {\nA 1\nB {\nC 2\n}\nD 3\nE {\nF 4\n}\n}\n",
         {"B A=1 C=2", "E A=1 D=3 F=4", "NAME A=1"}, true},
        {"two levels below a top-level pair",
         H + "T 9\nP {\nA 1\nC {\nB 2\n}\nD {\nB 3\n}\n}\n",
         {"C A=1 B=2 T=9", "D A=1 B=3 T=9", "P A=1 T=9"}, true},
        {"identifiers moving between places from record to record",
         H + "T 0\nP {\nAA 1\nBB 2\n}\nQ {\nBB 3\nAA 4\n}\nR {\nAA 5\n}\nS {\nCC 6\nAA 7\n}\n",
         {"P AA=1 BB=2 T=0", "Q AA=4 BB=3 T=0", "R AA=5 T=0", "S AA=7 CC=6 T=0"}, true},
        {"pairs whose line runs past the buffered fast path's reach",
         H + "P {\nA" + std::string(50, 'b') + " " + std::string(30, 'c') + "\nD\t\t" +
             std::string(30, ' ') + "e" + std::string(20, ' ') + "\nF\x01 g\x7f\nH\x80 i\n}\n",
         {"P A" + std::string(50, 'B') + "=" + std::string(30, 'c') + " D=e F=g H=i"}, true},
        {"short lines of assorted blanks, several to a buffered block",
         H + "P {\n A 1\n\tBB  22\n  C\t3\nD\v4 E\f5\r\nF\r6\n G 7  H\x01 8\nI\x85 9 \x85J 10\n}\n",
         {"P A=1 BB=22 C=3 D=4 E=5 F=6 G=7 H=8 I=9 \x85J=10"}, true},
        {"inner level wins over outer for one identifier",
         H + "A 0\nP {\nA 1\nA 2\n}\n", {"P A=2 n=3"}, true},
        {"identifiers and block names are upper-cased, values are not",
         H + "blk {\nMixed vAl\n}\n", {"BLK MIXED=vAl"}, true},
        {"only a..z change case, in long identifiers too",
         H + "P {\n\xe1`az{@AZ[`azaz{~0x 1\n}\n", {"P \xe1`AZ{@AZ[`AZAZ{~0X=1"}, true},

        /* Records without pairs are skipped, not taken for the end of the file. */
        {"empty block, then more records", H + "E { }\nQ {\nB 2\n}\n", {"Q B=2"}, true},
        {"parent holding only children",
         H + "P {\nC {\nA 1\n}\n}\nQ {\nB 2\n}\n", {"C A=1", "Q B=2"}, true},

        /* Unnamed blocks. */
        {"first unnamed brace in a named block opens nothing; the next brace is stray",
         H + "T 0\nNAME {\n{\nA 1\n}\n}\nP {\nB 2\n}\n", {"NAME A=1 T=0", "P B=2"}, true},
        {"later unnamed block keeps its pairs in the named block",
         H + "N {\nA 1\n{\n{\nB 2\n}\nC 3\n}\n", {"N A=1 B=2 C=3"}, true},
        {"unnamed block at the top level drops its pairs",
         H + "T 0\n{\nU 1\n}\nP {\nA 1\n}\n", {"P A=1 T=0"}, true},
        {"stray closing brace drops top-level pairs, file name and event state",
         H + "FILENAME a.lif\nT 0\n#%EVENT off\n}\nP {\nA 1\n}\n", {"P A=1"}, true},

        /* FILENAME. */
        {"top-level FILENAME names the records",
         H + "FILENAME f1\nP {\nA 1\n}\n", {"P A=1 FILENAME=f1 file=f1"}, true},
        {"FILENAME in lower case or inside a block names nothing",
         H + "filename f1\nP {\nFILENAME f2\n}\n", {"P FILENAME=f2 n=2"}, true},

        /* Directives. */
        {"#%EVENT off holds until on",
         H + "#%EVENT off\nP {\nA 1\n}\nQ {\nB 2\n}\n#%EVENT on\nR {\nC 3\n}\n",
         {"P A=1 ev=0", "Q B=2 ev=0", "R C=3"}, true},
        {"#%EVENT inside a block", H + "R {\n#%EVENT off\nC 3\n}\n", {"R C=3 ev=0"}, true},
        {"#%EVENT with another word fails", H + "#%EVENT maybe\nP {\nA 1\n}\n", {}, false},
        {"#%EVENT with a quoted string fails", H + "#%EVENT \"on\"\nP {\nA 1\n}\n", {}, false},
        {"#%% message is logged and skipped",
         H + "#%% hello\nP {\n#%% \"two words\"\nA 1\n}\n", {"P A=1"}, true},
        {"#%kuv inside a block fails", H + "P {\n#%kuv\nA 1\n}\n", {}, false},

        /* Comments. */
        {"comment lines anywhere", H + "# top note\nP {\n# inner note\nA 1\n}\n", {"P A=1"}, true},
        {"one-word comment line skips the next line",
         H + "#note\nSKIPPED 1\nP {\nA 1\n}\n", {"P A=1"}, true},
        {"bare #%kuv header skips the next line",
         "#%kuv\nSKIPPED 1\nP {\nA 1\n}\n", {"P A=1"}, true},
        {"header with text keeps the next line",
         "#%kuv text\nKEPT 1\nP {\nA 1\n}\n", {"P A=1 KEPT=1"}, true},
        {"comment cut off by the end of the file at the top level is ignored",
         H + "P {\nA 1\n}\n# end", {"P A=1"}, true},
        {"comment cut off by the end of the file inside a block fails",
         H + "P {\nA 1\n# end", {}, false},

        /* Quoting. */
        {"double-quoted value with blanks and a newline",
         H + "P {\nA \"x y\"\nB \"l1\nl2\"\n}\n", {"P A=x y B=l1\nl2"}, true},
        {"apostrophe doubled inside double quotes", H + "P {\nA \"it's\"\n}\n", {"P A=it''s"}, true},
        {"single quotes keep double quotes", H + "P {\nA 'say \"hi\"'\n}\n", {"P A=say \"hi\""},
         true},
        {"empty quoted value", H + "P {\nA \"\"\n}\n", {"P A="}, true},
        {"quoted value after two blanks is read as words",
         H + "P {\nA  'a b' 2\n}\n", {"P A='a B'=2"}, true},
        {"quoted string where an identifier belongs is skipped at the top level",
         H + "\"stray\"\nP {\nA 1\n}\n", {"P A=1"}, true},
        {"quoted string where an identifier belongs fails inside a block",
         H + "P {\n\"stray\" 1\n}\n", {}, false},
        {"quoted value cut off by the end of the file fails", H + "P {\nA \"abc\n", {}, false},

        /* Word boundaries. */
        {"byte above 127 ends a word and is lost",
         H + "P {\nA ab\xe9 B 2\n}\n", {"P A=ab B=2"}, true},
        {"word starting with a brace is a brace", H + "P {x\nA 1\n}y\n", {"P A=1"}, true},
        {"word ending with a brace is a plain value", H + "P {\nA 1}\n}\n", {"P A=1}"}, true},
        {"tabs and carriage returns separate tokens",
         H + "P\t{\r\nA\t1\r\n}\r\n", {"P A=1"}, true},

        /* Cut-off and malformed files. */
        {"end of the file inside a named block", H + "P {\nA 1\n", {}, false},
        {"end of the file with an unnamed top-level block open",
         H + "T 0\n{\nU 1\n", {}, false},
        {"identifier followed by the end of the file", H + "X", {}, false},
        {"identifier followed by a closing brace", H + "P {\nA\n}\n", {}, false},
        {"records before a failure are delivered",
         H + "P {\nA 1\n}\nQ {\nB\n}\n", {"P A=1"}, false},
        {"only a header", H, {}, true},
    };
    return all;
}

/*
 * Each sample is read as it stands and again followed by blank lines: these
 * end nothing early, but put every token well inside the buffered input,
 * where lines are read by the buffered fast paths rather than a byte at a time.
 */
TEST(LifReader, RecordsOfSamples)
{
    // These 75 bytes are all white space, so a cut-off sample stays cut off: "X" still finds no
    // value, and an open block or quoted string still meets the end of the file.
    const std::string blank_tail = "\n" + std::string(30, ' ') + "\n\t\n" + std::string(40, ' ') + "\n";
    for (const lif_case &c : cases()) {
        for (const std::string &tail : {std::string(), blank_tail}) {
            SCOPED_TRACE(std::string(c.what) + (tail.empty() ? "" : ", blank lines after"));
            lif_outcome out = read_lif(c.text + tail);
            // Every sample begins with a valid header, so each must open; a failure tested here
            // has to come from reading, not from the header check.
            ASSERT_TRUE(out.opened);
            EXPECT_EQ(out.records, c.records);
            EXPECT_EQ(out.ok, c.ok);
            // A read that fails leaves the loop before eof_shape is set, so the shape can be
            // checked only for files read to their end.
            if (c.ok) {
                EXPECT_TRUE(out.eof_shape);
            }
        }
    }
}

/* Tokens are cut at 2047 (words) and 2045 (quoted content) bytes, the rest dropped. */
TEST(LifReader, LongTokensAreTruncated)
{
    const std::string a3000(3000, 'a');
    // In the last two rows the apostrophe counts as two bytes against the limit of 2045. After
    // 2044 letters the pair would need 2046, so it is dropped, and the following b goes too
    // although one byte was still free. After 2043 letters the pair ends exactly at 2045 and is
    // kept.
    struct {
        const char *what;
        std::string value_text;
        std::string expected;
    } rows[] = {
        {"word", a3000, std::string(2047, 'a')},
        {"double-quoted", "\"" + a3000 + "\"", std::string(2045, 'a')},
        {"single-quoted", "'" + a3000 + "'", std::string(2045, 'a')},
        {"doubled apostrophe that does not fit is dropped whole",
         "\"" + std::string(2044, 'a') + "'b\"", std::string(2044, 'a')},
        {"doubled apostrophe that fits is kept",
         "\"" + std::string(2043, 'a') + "'\"", std::string(2043, 'a') + "''"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // The pair B 2 after the long value shows that the reader consumes the whole token: if the
        // part cut off stayed in the input, it would be read as further identifiers and values.
        lif_outcome out = read_lif(H + "P {\nA " + r.value_text + "\nB 2\n}\n");
        ASSERT_EQ(out.records.size(), 1u);
        EXPECT_EQ(out.records[0], "P A=" + r.expected + " B=2");
        EXPECT_TRUE(out.ok);
    }
    /* A long identifier is cut the same way. */
    lif_outcome out = read_lif(H + "P {\n" + std::string(3000, 'k') + " 1\n}\n");
    // The size is asserted first because the next line indexes the vector.
    ASSERT_EQ(out.records.size(), 1u);
    EXPECT_EQ(out.records[0], "P " + std::string(2047, 'K') + "=1");
}

/* A file whose first token is not "#%kuv" is refused at open. */
TEST(LifReader, HeaderCheck)
{
    // The marker is compared with its case, and it has to be followed by something: "#%kuv"
    // directly at the end of the file is refused. White space before it does not matter.
    struct {
        const char *what;
        std::string text;
        bool opens;
    } rows[] = {
        {"empty file", "", false},
        {"records without header", "P {\nA 1\n}\n", false},
        {"comment first", "# note\n#%kuv 1\n", false},
        {"header cut off by the end of the file", "#%kuv", false},
        {"header in upper case", "#%KUV 1\n", false},
        {"header after blank lines", "\n\n  #%kuv 1\nP {\nA 1\n}\n", true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(read_lif(r.text).opened, r.opens);
    }
}

/* The stream functions on their own, over stdio. */
TEST(LifReader, StreamFunctions)
{
    // The stream reads from the copy's memory, so the copy has to outlive it; both end within this
    // lambda. The size leaves out the terminating NUL, so the stream ends right after the last
    // character of the text.
    auto with_stream = [](const std::string &text, auto body) {
        std::string copy = text;
        FILE *f = fmemopen(&copy[0], copy.size(), "r");
        ASSERT_NE(f, nullptr);
        body(f);
        fclose(f);
    };
    // Eight bytes make the limits visible with short input: a word keeps 7 characters and the NUL,
    // a quoted string 5 between its two quotes.
    char buf[8];
    // The literal is split because d, e and f are hex digits and would otherwise become part of
    // the \x01 escape. The control byte separates the words, a word ended by the end of the stream
    // still counts, and the read after it returns 0 with an empty buffer.
    with_stream("  abc\x01" "def", [&](FILE *f) {
        EXPECT_EQ(zef_read_word(f, buf, sizeof buf), 1);
        EXPECT_STREQ(buf, "abc");
        EXPECT_EQ(zef_read_word(f, buf, sizeof buf), 1);
        EXPECT_STREQ(buf, "def");
        EXPECT_EQ(zef_read_word(f, buf, sizeof buf), 0);
        EXPECT_STREQ(buf, "");
    });
    // The first word is cut to 7 characters, but "hijk" is consumed with it, so the next read
    // starts at "lm".
    with_stream("abcdefghijk lm", [&](FILE *f) {
        EXPECT_EQ(zef_read_word(f, buf, sizeof buf), 1);
        EXPECT_STREQ(buf, "abcdefg");
        EXPECT_EQ(zef_read_word(f, buf, sizeof buf), 1);
        EXPECT_STREQ(buf, "lm");
    });
    // Both quotes are stored with the content, and the apostrophe is doubled within double quotes.
    // The result has 7 characters and with its NUL fills the buffer exactly.
    with_stream("\"it's\" x", [&](FILE *f) {
        EXPECT_EQ(zef_read_qstring(f, '"', buf, sizeof buf), 1);
        EXPECT_STREQ(buf, "\"it''s\"");
    });
    // Five characters are left for the content: 8 less the NUL and the two quotes. The closing
    // quote is stored even when the content is cut, and the dropped "fgh" does not show up in the
    // next word.
    with_stream("'abcdefgh' x", [&](FILE *f) {
        EXPECT_EQ(zef_read_qstring(f, '\'', buf, sizeof buf), 1);
        EXPECT_STREQ(buf, "'abcde'");
        EXPECT_EQ(zef_read_word(f, buf, sizeof buf), 1);
        EXPECT_STREQ(buf, "x");
    });
    // Without a closing quote the call returns 0, yet the buffer is terminated and holds what was
    // read, opening quote included.
    with_stream("\"abc", [&](FILE *f) {
        EXPECT_EQ(zef_read_qstring(f, '"', buf, sizeof buf), 0);
        EXPECT_STREQ(buf, "\"abc");
    });
    // Skipping takes the newline along, so the next word comes from the following line. With no
    // newline left before the end of the stream the result is 0.
    with_stream("rest of line\nnext", [&](FILE *f) {
        EXPECT_EQ(zef_skipto_eol(f), 1);
        EXPECT_EQ(zef_read_word(f, buf, sizeof buf), 1);
        EXPECT_STREQ(buf, "next");
        EXPECT_EQ(zef_skipto_eol(f), 0);
    });
}

/* Rolling back with no open block leaves the record alone (the core's error path). */
TEST(LifReader, RollbackWithoutOpenBlockIsHarmless)
{
    oxt::scratch_dir dir;
    dir.write("t.lif", H + "P {\nA 1\n}\n");
    isi_settings st{dir.path.c_str(), 0, 0, "LIF"};
    isi_handle *h = isi_init_settings(&st, 0);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(isi_open(h, "t.lif"), nullptr);
    // The first rollback comes before any read, when no block has been opened yet. It must succeed
    // without using up input, so that the first record still arrives.
    EXPECT_EQ(isi_lif_rollback_block(h, 1), 1);
    id_val_table table{250, eh_create(250)};
    input_record rec{};
    rec.pairs = &table;
    ASSERT_EQ(isi_read(h, &rec), 1);
    EXPECT_EQ(describe(rec), "P A=1");
    // Block P is closed by now, so this pair of rollbacks again finds nothing open; repeating the
    // call must change nothing either, and the next read still reports a regular end of the file.
    EXPECT_EQ(isi_lif_rollback_block(h, 1), 1);
    EXPECT_EQ(isi_lif_rollback_block(h, 1), 1);
    eh_clear(table.pairs, 0);
    ASSERT_EQ(isi_read(h, &rec), 1);
    EXPECT_EQ(rec.pair_count, 0);
    EXPECT_EQ(isi_close(h, 1), 1);
    isi_tidy(h);
    eh_free(table.pairs, 0);
}

/*
 * A read error is no end of the file: the records before it are delivered,
 * then the read fails and the file goes to the bad place. The header takes 16
 * bytes and each record 10, so the reader's first 64 KiB of input end right
 * after a record, where an error would otherwise pass for the end.
 */
TEST(LifReader, ReadErrorFailsTheFile)
{
    // This gives 65520 / 10 = 6552 records, and 16 + 6552 * 10 = 65536 bytes is exactly 64 KiB. If
    // the header or the record text below changes its length, this sum has to change with it.
    const int before = (65536 - 16) / 10;
    std::string text = "#%kuv 123456789\n";
    for (int i = 0; i < before; i++)
        text += "P {\nA 1\n}\n";
    // This record lies beyond the first 64 KiB and must not be delivered.
    text += "Q {\nB 2\n}\n";
    oxt::scratch_dir dir;
    dir.write("t.lif", text);
    isi_settings st{dir.path.c_str(), 0, 0, "LIF"};
    isi_handle *h = isi_init_settings(&st, 0);
    ASSERT_NE(h, nullptr);
    FILE *f = isi_open(h, "t.lif");
    ASSERT_NE(f, nullptr);
    /* From here on the file's descriptor refuses to be read. */
    int write_only = open("/dev/null", O_WRONLY);
    // dup2 puts the write-only descriptor in place of the one the stream uses, under the same
    // number. Input already buffered is still delivered, while the next refill fails with an error
    // instead of reporting the end.
    ASSERT_EQ(dup2(write_only, fileno(f)), fileno(f));
    close(write_only);

    id_val_table table{250, eh_create(250)};
    input_record rec{};
    rec.pairs = &table;
    int delivered = 0, result;
    // The last condition stops the loop if record Q is delivered after all: delivered is then 6553
    // and the check below fails.
    while ((result = isi_read(h, &rec)) == 1 && rec.pair_count > 0 && delivered <= before) {
        delivered++;
        eh_clear(table.pairs, 0);
    }
    EXPECT_EQ(delivered, before);
    // Zero is a failure; a regular end of the file would be 1 with a pair_count of 0.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(h->file_ok, 0);
    // The caller's verdict is good, but file_ok is 0 and wins. The 1 returned here says that the
    // disposal worked, and with no bad/ directory the file is renamed in place.
    EXPECT_EQ(isi_close(h, 1), 1);
    EXPECT_TRUE(dir.exists("t.lif.bad"));
    isi_tidy(h);
    eh_free(table.pairs, 0);
}

/* Text quoted from the input cannot start a log line of its own. */
TEST(LifReader, LoggedInputCannotForgeLines)
{
    oxt::log_mark mark;
    lif_outcome out = read_lif(H + "#%% \"a\nFORGED AUDIT line\"\nP {\nA 1\n}\n");
    EXPECT_EQ(out.records, std::vector<std::string>{"P A=1"});
    std::string log = mark.text();
    // Makes sure the message did reach the log; without it the loop below would also pass on a log
    // that lacks the text.
    EXPECT_NE(log.find("FORGED"), std::string::npos);
    std::istringstream lines(log);
    std::string line;
    // A search with rfind from position 0 can match only at the start of the line, so FORGED may
    // appear further along but may not begin one.
    while (std::getline(lines, line))
        EXPECT_NE(line.rfind("FORGED", 0), 0u) << line;
}

/* Nesting is bounded: a file of braces fails with a clear error instead of growing memory. */
TEST(LifReader, DeepNestingFailsTheFile)
{
    // Each level is a named block inside the one before, and X 1 stands in the innermost. The
    // outer blocks hold no pairs and are skipped, which is why 1000 levels yield a single record.
    auto named = [](int levels) {
        std::string t = H, end;
        for (int i = 0; i < levels; i++) {
            t += "L" + std::to_string(i) + " {\n";
            end += "}\n";
        }
        return t + "X 1\n" + end;
    };
    // Puts the given number of opening braces, and as many closing ones, between the two texts.
    auto unnamed = [](const std::string &before, int braces, const std::string &after) {
        std::string open, close;
        for (int i = 0; i < braces; i++) {
            open += "{ ";
            close += "} ";
        }
        return H + before + open + close + after;
    };
    // The limit is 1000 open levels, named and unnamed together. Inside P the first unnamed brace
    // opens nothing, so 1000 braces make 1 + 999 levels and pass, while 1001 make 1 + 1000 and
    // fail. In the passing row the 1000th closing brace already closes P, and the one after it is
    // a stray brace at the top level, which is no failure.
    struct {
        const char *what;
        std::string text;
        std::vector<std::string> records;
        bool ok;
    } rows[] = {
        {"1000 named levels", named(1000), {"L999 X=1"}, true},
        {"1001 named levels", named(1001), {}, false},
        {"1000 unnamed levels at the top", unnamed("T 1\n", 1000, "\nP { A 1 }\n"),
         {"P A=1 T=1"}, true},
        {"1001 unnamed levels at the top", unnamed("T 1\n", 1001, "\nP { A 1 }\n"), {}, false},
        /* The first unnamed brace of a named block opens nothing. */
        {"named block and 999 unnamed levels", unnamed("P {\nA 1\n", 1000, "\n}\n"),
         {"P A=1"}, true},
        {"named block and 1000 unnamed levels", unnamed("P {\nA 1\n", 1001, "\n}\n"), {}, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        lif_outcome out = read_lif(r.text);
        EXPECT_EQ(out.records, r.records);
        EXPECT_EQ(out.ok, r.ok);
    }

    /* The failed file goes to the bad place, with an ERROR naming the limit. */
    oxt::scratch_dir logdir;
    std::string nls = std::string(OX_SOURCE_DIR) + "/nls";
    ASSERT_GE(log_init(LOG_ERROR, "en", logdir.path.c_str(), nls.c_str(), "isi.log"), 0);
    oxt::scratch_dir dir;
    mkdir(dir.at("bad").c_str(), 0755);
    // Far more braces than the limit allows; the pair T 1 is at the top level, so no record
    // precedes the failure.
    dir.write("t.lif", unnamed("T 1\n", 200000, ""));
    isi_settings st{dir.path.c_str(), 0, 0, "LIF"};
    isi_handle *h = isi_init_settings(&st, 0);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(isi_open(h, ""), nullptr);
    id_val_table table{250, eh_create(250)};
    input_record rec{};
    rec.pairs = &table;
    EXPECT_EQ(isi_read(h, &rec), 0);
    EXPECT_EQ(isi_close(h, 1), 1);
    isi_tidy(h);
    eh_free(table.pairs, 0);
    // Logging is ended before its file is read back, and while the directory that holds it still
    // exists.
    log_tidy();
    EXPECT_TRUE(dir.exists("bad/t.lif"));
    EXPECT_NE(logdir.read("isi.log").find("nested deeper than 1000 levels"), std::string::npos);
}

/* A block of very many pairs is read whole, and the record's table grows to hold them. */
TEST(LifReader, BlockOfManyPairs)
{
    const int n = 300000;
    std::string text = H + "P {\n";
    for (int i = 0; i < n; i++)
        text += "K" + std::to_string(i) + " " + std::to_string(i) + "\n";
    text += "}\n";
    oxt::scratch_dir dir;
    dir.write("t.lif", text);
    isi_settings st{dir.path.c_str(), 0, 0, "LIF"};
    isi_handle *h = isi_init_settings(&st, 0);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(isi_open(h, "t.lif"), nullptr);
    id_val_table table{250, eh_create(250)};
    input_record rec{};
    rec.pairs = &table;
    ASSERT_EQ(isi_read(h, &rec), 1);
    // The identifiers are all different, so the count must match the number of lines exactly.
    EXPECT_EQ(rec.pair_count, n);
    // The table was created with 250, so it has to grow many times over while this one record is
    // read.
    EXPECT_GE(table.pairs->nbuckets, n);
    // The step of 29999 samples 11 keys, from K0 to K299990, which spreads the lookups over the
    // whole block without testing each key.
    for (int i = 0; i < n; i += 29999) {
        std::string key = "K" + std::to_string(i);
        const char *v = static_cast<const char *>(
            eh_find(table.pairs, key.data(), static_cast<int32_t>(key.size())));
        ASSERT_NE(v, nullptr) << key;
        EXPECT_EQ(std::string(v), std::to_string(i));
    }
    eh_clear(table.pairs, 0);
    ASSERT_EQ(isi_read(h, &rec), 1);
    EXPECT_EQ(rec.pair_count, 0);
    EXPECT_EQ(isi_close(h, 1), 1);
    isi_tidy(h);
    eh_free(table.pairs, 0);
}

/*
 * The event flag and the file name belong to one file: a file abandoned or
 * failed with "#%EVENT off" and a FILENAME lends neither to the next.
 */
TEST(LifReader, EventFlagAndFileNameStartAfreshWithEachFile)
{
    // Sets both kinds of state before the first block, so that they are in force when the file is
    // given up.
    const std::string first = H + "#%EVENT off\nFILENAME f1\nP {\nA 1\n}\n";
    struct {
        const char *what;
        std::string text;
        // When set, the second read is made and must fail at "B" without a value; otherwise the
        // file is closed after its first record with input still unread.
        bool read_to_failure;
    } rows[] = {
        {"abandoned after its first record", first + "Q {\nB 2\n}\n", false},
        {"failed", first + "Q {\nB\n}\n", true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        oxt::scratch_dir dir;
        // The modification times decide the order of the scan: 100 is older than 200, so a.lif is
        // taken first.
        dir.write("a.lif", r.text, 100);
        dir.write("b.lif", H + "R {\nC 3\n}\n", 200);
        isi_settings st{dir.path.c_str(), 0, 0, "LIF"};
        isi_handle *h = isi_init_settings(&st, 1);
        ASSERT_NE(h, nullptr);
        id_val_table table{250, eh_create(250)};
        input_record rec{};
        rec.pairs = &table;
        ASSERT_NE(isi_open(h, ""), nullptr);
        ASSERT_EQ(isi_read(h, &rec), 1);
        // FILENAME appears twice because it both names the record and stays an ordinary pair in
        // scope.
        EXPECT_EQ(describe(rec), "P A=1 FILENAME=f1 ev=0 file=f1");
        if (r.read_to_failure) {
            eh_clear(table.pairs, 0);
            EXPECT_EQ(isi_read(h, &rec), 0);
        }
        // Closed as failed in both rows. With no bad/ directory the file becomes a.lif.bad, a name
        // the scan passes over, so the next open takes b.lif through the same handle.
        isi_close(h, 0);
        ASSERT_NE(isi_open(h, ""), nullptr);
        EXPECT_EQ(h->current_file, "b.lif");
        eh_clear(table.pairs, 0);
        ASSERT_EQ(isi_read(h, &rec), 1);
        EXPECT_EQ(describe(rec), "R C=3");
        // The flag is back to 1 and the file name is an empty string, not null; null belongs to
        // the end-of-file record.
        EXPECT_EQ(rec.event_flag, 1);
        EXPECT_STREQ(rec.file_name, "");
        isi_close(h, 1);
        isi_tidy(h);
        eh_free(table.pairs, 0);
    }
}

} // namespace
