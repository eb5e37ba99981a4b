/*
 * Fuzz target of the LIF reader: the input is one LIF file, read record by
 * record to its end or to the first failure, then disposed of as the loader
 * would. The file lives in a scratch input directory made once per process.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "eh_table.h"
#include "isi.h"

namespace {

std::string dir_path;

void remove_scratch_dir()
{
    for (const char *name : {"in.lif", "in.lif.bad", "in.lif.good", "INUSE.in.lif"})
        unlink((dir_path + name).c_str());
    rmdir(dir_path.c_str());
}

std::string scratch_dir()
{
    char tmpl[] = "/tmp/fuzz_lif_XXXXXX";
    if (!mkdtemp(tmpl))
        abort();
    dir_path = std::string(tmpl) + "/";
    atexit(remove_scratch_dir);
    return dir_path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string dir = scratch_dir();
    static isi_handle *h = [] {
        isi_settings st{dir.c_str(), 0, 0, "LIF"};
        isi_handle *handle = isi_init_settings(&st, 1);
        if (!handle)
            abort();
        return handle;
    }();
    static id_val_table table{250, eh_create(250)};

    const std::string path = dir + "in.lif";
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        abort();
    fwrite(data, 1, size, f);
    fclose(f);

    if (isi_open(h, "in.lif")) {
        input_record rec{};
        rec.pairs = &table;
        int ok = 1;
        for (;;) {
            eh_clear(table.pairs, 0);
            if (!isi_read(h, &rec)) {
                ok = 0;
                isi_lif_rollback_block(h, 1);
                break;
            }
            if (rec.pair_count == 0)
                break;
            /* Touch what the loader core reads. */
            if (!rec.block_name || !rec.file_name)
                abort();
            eh_visit_cursor c;
            for (void *v = eh_visit(table.pairs, &c); v; v = eh_visit_next(table.pairs, &c))
                (void)*static_cast<volatile const char *>(v);
        }
        isi_close(h, ok);
    }
    /* Whatever the verdict, start the next input from an empty directory. */
    for (const char *name : {"in.lif", "in.lif.bad", "in.lif.good", "INUSE.in.lif"})
        unlink((dir + name).c_str());
    return 0;
}
