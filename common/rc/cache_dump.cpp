/*
 * The record-cache dump file: the integer and string primitives, one row
 * record (dump_object, restore_object), the whole file (rc_dump writes the
 * held rows, rc_restore writes the rows of earlier processes' files into the
 * data files). Dump files live in directories only the loader's user can
 * write; a file is complete under its final name or not there at all, and
 * every length read back is bounded by what the file still holds.
 */
#include "record_cache.h"
#include "cache_dump.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "eh_table.h"
#include "ld_comm.h"
#include "log.h"
#include "pdo.h"
#include "row_object.h"

namespace {

// Moves cached rows to disk and back in one binary layout: a row count, then one record per row.
// On the way out, dump_write_file picks a directory and names the file, while a callback streams
// the records, by default through dump_object. On the way back, rc_restore scans the same
// directories and hands each matching file to a restore callback once per row; restore_object is
// the reader that mirrors dump_object. The readers share the byte budget in bound, and
// restore_object works through scratch and unsaved_rows, which rc_restore sets for its duration.
// Writers and readers must change together, because records carry no field tags.
const char *const MOD = "CACHE";
const char *const PREFIX = "VIDireve_cache-";
const char *const SUFFIX = ".dump";

/* Bytes the stream being read still holds. */
struct read_bound {
    FILE *f = nullptr;
    long long left = 0;
};
read_bound bound;

// The size is taken once, when f differs from the stream last seen; afterwards read_bytes only
// subtracts from it. A stream whose size or position cannot be had counts as empty, so each later
// read of one byte or more fails instead of running unbounded.
long long bytes_left(FILE *f)
{
    if (bound.f != f) {
        struct stat st;
        long at = std::ftell(f);
        bound.f = f;
        bound.left = fstat(fileno(f), &st) == 0 && at >= 0 ? st.st_size - at : 0;
    }
    return bound.left;
}

// Each primitive reader comes through here, which keeps bound.left in step with the stream. A
// direct fread elsewhere would leave the budget too high. A length of 0 succeeds without touching
// the stream, and a negative one is refused before the cast to size_t could turn it huge.
bool read_bytes(void *to, long long n, FILE *f)
{
    if (n < 0 || n > bytes_left(f))
        return false;
    if (n > 0 && std::fread(to, 1, static_cast<size_t>(n), f) != static_cast<size_t>(n))
        return false;
    bound.left -= n;
    return true;
}

/* A length or count that the rest of the file can hold (each unit at least unit bytes). */
bool read_count(int *n, long long unit, FILE *f)
{
    // The int itself is already deducted when the product is compared. With 40 bytes left before
    // the call and a unit of 4, 36 remain, so a count of 9 passes and 10 fails. The product is
    // formed in long long so that a large count cannot wrap.
    return read_int(n, f) && *n >= 0 && static_cast<long long>(*n) * unit <= bytes_left(f);
}

}  // namespace

// Needed for each newly opened stream: the C library may hand out the address of a closed FILE
// again, and bytes_left, which compares addresses only, would then go on with the old file's
// budget. Measuring starts at the current position, so it may be called part-way through a file.
void dump_read_begin(FILE *f)
{
    bound.f = nullptr;
    bytes_left(f);
}

/* ------------------------------------------------------------- primitives */

int write_int(int v, FILE *f)
{
    // The int goes out as it lies in memory, in the machine's own size and byte order, and
    // read_int takes it back the same way.
    return std::fwrite(&v, sizeof v, 1, f) == 1 ? 1 : 0;
}

int read_int(int *v, FILE *f)
{
    return v && read_bytes(v, sizeof *v, f) ? 1 : 0;
}

// A text is its length followed by its bytes, without the closing NUL. "abc" takes 4 + 3 bytes
// with a 4-byte int. A null pointer is written like an empty text, so the reader cannot tell the
// two apart.
int write_str(const char *s, FILE *f)
{
    size_t n = s ? std::strlen(s) : 0;
    if (!write_int(static_cast<int>(n), f))
        return 0;
    return n == 0 || std::fwrite(s, 1, n, f) == n ? 1 : 0;
}

// On success the caller owns *s and must free it; on failure *s is left as it was. An empty text
// comes back as an allocated one-byte string, not as null. The length is checked against the rest
// of the file before malloc, so a damaged length cannot ask for more memory than the file has
// bytes.
int read_str(char **s, FILE *f)
{
    int n = 0;
    if (!s || !read_count(&n, 1, f))
        return 0;
    char *text = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
    if (text == nullptr)
        return 0;
    if (!read_bytes(text, n, f)) {
        std::free(text);
        return 0;
    }
    text[n] = '\0';
    *s = text;
    return 1;
}

int write_em_val(em_buffer *b, FILE *f)
{
    // The length is stored as an int, so a buffer longer than INT32_MAX bytes is refused before
    // anything is written.
    uint64_t n = em_len(b);
    if (n > INT32_MAX || !write_int(static_cast<int>(n), f))
        return 0;
    return n == 0 || std::fwrite(b->data, 1, n, f) == n ? 1 : 0;
}

/* The bytes into b as a text: it ends at the first NUL, whatever follows. */
int read_em_val(em_buffer *b, FILE *f)
{
    int n = 0;
    if (!b || !read_count(&n, 1, f))
        return 0;
    em_clear(b);
    if (n > 0) {
        static std::vector<char> bytes;   /* kept between calls: no allocation per text */
        try {
            bytes.resize(static_cast<size_t>(n));
        } catch (const std::bad_alloc &) {
            return 0;
        }
        if (!read_bytes(bytes.data(), n, f))
            return 0;
        if (!em_addn(b, bytes.data(), strnlen(bytes.data(), bytes.size())))
            return 0;
    }
    return 1;
}

// The buffer holds char pointers packed side by side. What goes to the file is their number and
// then each pointed-to text, since the addresses mean nothing to another process.
int write_em_ptr(em_buffer *b, FILE *f)
{
    uint64_t n = em_len(b) / sizeof(char *);
    if (n > INT32_MAX || !write_int(static_cast<int>(n), f))
        return 0;
    char **items = reinterpret_cast<char **>(b->data);
    for (uint64_t i = 0; i < n; i++)
        if (!write_str(items[i], f))
            return 0;
    return 1;
}

// Each text is at least its own length int, hence the unit of sizeof(int) in the count check. The
// pointers appended to b own their texts. After a failure part-way, those already appended stay in
// b, and the caller has to free them; restored_row::reset does so for the input files.
int read_em_ptr(em_buffer *b, FILE *f)
{
    int n = 0;
    if (!b || !read_count(&n, sizeof(int), f))
        return 0;
    if (b->data != nullptr)
        em_clear(b);
    else if (!em_start(b, static_cast<uint64_t>(n) * sizeof(char *)))
        return 0;
    for (int i = 0; i < n; i++) {
        char *s = nullptr;
        if (!read_str(&s, f))
            return 0;
        if (!em_addn(b, &s, sizeof s)) {
            std::free(s);
            return 0;
        }
    }
    return 1;
}

/* ------------------------------------------------------------ row record */

namespace {

// A column of kind 'C' holds three value slots for each counted value, other kinds one: a count of
// 2 gives 6 slots for 'C' and 2 otherwise. read_column repeats this rule to check a record, so the
// two must stay the same.
int value_slot_count(const data_col *col)
{
    return col->kind == 'C' ? 3 * col->count : col->count;
}

// The order of the fields here is the order in which read_column takes them. The slot count is
// written although kind and count already imply it, which gives the reader something to check the
// record against before it uses the values.
int dump_column(data_col *col, FILE *f)
{
    if (!write_str(col->col_name, f) || !write_str(col->update_mode, f) ||
        !write_str(col->constructor, f) || !write_int(col->update_flag, f) ||
        !write_int(col->kind, f) || !write_int(col->count, f) || !write_int(col->ownership, f))
        return 0;
    int slots = value_slot_count(col);
    if (!write_int(slots, f))
        return 0;
    char **values = reinterpret_cast<char **>(col->values.data);
    for (int i = 0; i < slots; i++)
        if (!write_str(values[i], f))
            return 0;
    return 1;
}

}  // namespace

int dump_object(row_object *row, FILE *f)
{
    int ok = row && f && std::fputc(static_cast<unsigned char>(row->row_type), f) != EOF &&
             write_int(row->release_flag, f) && write_em_ptr(&row->input_files, f) &&
             write_em_val(&row->table_name, f) && write_em_val(&row->row_key, f);
    /* One visit of the column table (kept between calls: no allocation per row). */
    static std::vector<data_col *> cols;
    cols.clear();
    eh_visit_cursor cursor;
    try {
        if (ok)
            for (void *p = eh_visit(row->cols_by_name, &cursor); p;
                 p = eh_visit_next(row->cols_by_name, &cursor))
                cols.push_back(static_cast<data_col *>(p));
    } catch (const std::bad_alloc &) {
        ok = 0;
    }
    ok = ok && write_int(static_cast<int>(cols.size()), f);
    for (size_t i = 0; ok && i < cols.size(); i++)
        ok = dump_column(cols[i], f);
    if (!ok) {
        LOG_MSG(LOG_ERROR, MOD, "CACHE_ERROR_WRITING_TO_FILE", std::strerror(errno));
        return 0;
    }
    return 1;
}

namespace {

/*
 * The row a dump record is read into: not from the pool; it owns its column
 * containers, their descriptor texts and values. One is kept for the whole
 * restore and emptied between records, so a record costs no row or table
 * set-up, only its own texts.
 */
struct restored_row {
    row_object *row = nullptr;
    std::vector<data_col *> cols;   /* containers made so far; used ones first */
    size_t used = 0;
    std::vector<char *> texts;      /* column names, update modes, constructors */

    /* Empties the row for the next record; its containers stay for reuse. */
    void reset()
    {
        // Only the first used containers can hold anything, since next_column hands them out from
        // the front. Their value texts are freed before em_clear drops the pointers, which would
        // otherwise be lost. A record that broke off half-read is emptied the same way.
        for (size_t i = 0; i < used; i++) {
            data_col *col = cols[i];
            char **values = reinterpret_cast<char **>(col->values.data);
            for (uint64_t v = 0; v < em_len(&col->values) / sizeof(char *); v++)
                std::free(values[v]);
            em_clear(&col->values);
            col->count = 0;
            col->holder = nullptr;
        }
        used = 0;
        for (char *t : texts)
            std::free(t);
        texts.clear();
        // The row is missing until read_row makes it, and stays missing when that fails.
        if (row) {
            char **names = reinterpret_cast<char **>(row->input_files.data);
            for (int i = 0; i < row_input_file_count(row); i++)
                std::free(names[i]);
            em_clear(&row->input_files);
            em_clear(&row->table_name);
            em_clear(&row->row_key);
            eh_clear(row->cols_by_name, 0);
        }
    }

    // The order matters: reset frees the texts while the containers that point to them still
    // exist, then the containers go, including those unused by the last record, and the row goes
    // last.
    ~restored_row()
    {
        reset();
        for (data_col *col : cols)
            col_free_column(col);
        if (row) {
            eh_clear(row->cols_by_name, EH_FREE_ENTRY);
            map_free_row_object(row);
        }
    }

    // Returns an emptied container from an earlier record when there is one and makes a new one
    // otherwise. If records have 3, 5 and 4 columns, only five containers are ever made. It stays
    // in cols whether or not the record turns out well, so callers must not free it.
    data_col *next_column()
    {
        if (used == cols.size()) {
            data_col *col = col_init_column();
            if (col == nullptr)
                return nullptr;
            try {
                cols.push_back(col);
            } catch (const std::bad_alloc &) {
                col_free_column(col);
                return nullptr;
            }
        }
        return cols[used++];
    }

    // Reads a text and enters it in texts before passing it out, so that reset frees it even when
    // the record fails later. The caller only borrows *to until the next reset.
    bool text(char **to, FILE *f)
    {
        char *s = nullptr;
        if (!read_str(&s, f))
            return false;
        try {
            texts.push_back(s);
        } catch (const std::bad_alloc &) {
            std::free(s);
            return false;
        }
        *to = s;
        return true;
    }
};

/* The reading row of the restore in progress (one restore at a time: single-threaded). */
restored_row *scratch = nullptr;

enum read_result { READ_OK, READ_FAILED, READ_BAD, READ_NO_MEMORY };

// Reads the fields in dump_column's order. The ownership value is read to keep the position in the
// file but is not applied, because r owns what it reads. Whatever a failure leaves in the
// container is cleared by the next reset.
read_result read_column(restored_row &r, FILE *f)
{
    data_col *col = r.next_column();
    if (col == nullptr)
        return READ_NO_MEMORY;
    char *name = nullptr, *mode = nullptr, *ctor = nullptr;
    int flag = 0, kind = 0, count = 0, ownership = 0, slots = 0;
    if (!r.text(&name, f) || !r.text(&mode, f) || !r.text(&ctor, f) || !read_int(&flag, f) ||
        !read_int(&kind, f) || !read_int(&count, f) || !read_int(&ownership, f) ||
        !read_count(&slots, sizeof(int), f))
        return READ_FAILED;
    col->col_name = name;
    // write_str stores a null as an empty text, so an empty update mode or constructor is turned
    // back into null here.
    col->update_mode = *mode ? mode : nullptr;
    col->constructor = *ctor ? ctor : nullptr;
    col->update_flag = flag;
    col->kind = kind & 0xFF;
    for (int i = 0; i < slots; i++) {
        char *v = nullptr;
        if (!read_str(&v, f))
            return READ_FAILED;
        if (!em_addn(&col->values, &v, sizeof v)) {
            std::free(v);
            return READ_NO_MEMORY;
        }
    }
    // The slot count must agree with what kind and count imply: kind 'C' with count 2 needs 6
    // slots, and a record that says 5 is refused. Code that later indexes values by count depends
    // on this.
    int expected = col->kind == 'C' ? 3 * count : count;
    if (count < 0 || expected != slots)
        return READ_BAD;
    col->count = count;
    if (!row_enter_column_name(r.row, col))
        return READ_BAD;   /* a column twice */
    return READ_OK;
}

read_result read_row(restored_row &r, FILE *f)
{
    // Emptying comes first, so neither a finished record nor a broken one can leak columns or
    // texts into this one. The row object is made at the first record and then reused.
    r.reset();
    if (r.row == nullptr)
        r.row = static_cast<row_object *>(map_create_row_object());
    if (r.row == nullptr)
        return READ_NO_MEMORY;
    unsigned char type = 0;
    int release = 0, cols = 0;
    if (!read_bytes(&type, 1, f) || !read_int(&release, f) ||
        !read_em_ptr(&r.row->input_files, f) || !read_em_val(&r.row->table_name, f) ||
        !read_em_val(&r.row->row_key, f) || !read_int(&cols, f))
        return READ_FAILED;
    r.row->row_type = static_cast<char>(type);
    r.row->release_flag = release;
    // The smallest column is eight ints: three text lengths, four numbers and the slot count, 32
    // bytes with 4-byte ints. A claim of 10 columns therefore needs at least 320 bytes left. A
    // count of zero is refused as well.
    if (cols <= 0 || static_cast<long long>(cols) * 8 * sizeof(int) > static_cast<unsigned long long>(bytes_left(f)))
        return READ_BAD;
    for (int i = 0; i < cols; i++) {
        read_result got = read_column(r, f);
        if (got != READ_OK)
            return got;
    }
    return READ_OK;
}

/* Rows of a restore that could not be written, as dump records for a later start. */
std::vector<std::string> *unsaved_rows = nullptr;

void keep_unsaved(row_object *row)
{
    if (unsaved_rows == nullptr)
        return;
    char *bytes = nullptr;
    size_t len = 0;
    // The memory stream sets bytes and len when it is flushed or closed, so they may be used only
    // after the fclose below. The buffer it leaves is ours to free, also when dump_object failed.
    FILE *mem = open_memstream(&bytes, &len);
    if (mem == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
        return;
    }
    int ok = dump_object(row, mem);
    std::fclose(mem);
    try {
        if (ok)
            unsaved_rows->emplace_back(bytes, len);
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
    }
    std::free(bytes);
}

}  // namespace

// The result tells whether a whole record was read, not whether its row was written. 1 means the
// stream stands at the next record; 0 means the position can no longer be relied on, and
// restore_file gives up the file. Outside rc_restore there is no scratch row, so a local one
// serves for the single call.
int restore_object(map_handle *h, FILE *f)
{
    try {
        restored_row local;
        restored_row &r = scratch ? *scratch : local;
        switch (read_row(r, f)) {
        case READ_OK:
            break;
        case READ_BAD:
            LOG_MSG(LOG_ERROR, MOD, "CACHE_BAD_DUMPFILE");
            return 0;
        case READ_NO_MEMORY:
            LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
            return 0;
        case READ_FAILED:
            LOG_MSG(LOG_ERROR, MOD, "CACHE_ERROR_READING_FROM_FILE", "(row record)");
            return 0;
        }
        int written = pdo_write_row(h, r.row);
        // A row that was read but not written must not fail the file, or the rows after it would
        // be held back too. Its record is copied now, because the next read_row empties r.
        if (written != 1) {
            LOG_MSG(LOG_ERROR, MOD, "CACHE_ERROR_SAVING_RECORD", written);
            keep_unsaved(r.row);
        }
        return 1;
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
        return 0;
    }
}

/* ----------------------------------------------------------- directories */

namespace {

/* A directory the loader's user owns and nobody else can write. */
bool private_dir(const std::string &dir)
{
    struct stat st;
    errno = 0;   /* 0 afterwards: the directory exists and is refused */
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

/* The dump directories in their order; for writing they are made (0700) when missing. */
std::vector<std::string> dump_dirs(bool create)
{
    std::vector<std::string> dirs;
    const char *base = std::getenv("QOB_LOADER_DIR");
    if (base && *base)
        dirs.push_back(std::string(base) + "/loader_cache/");
    else if (create)
        LOG_MSG(LOG_INFO, MOD, "CACHE_QOB_LOADER_DIR_NOT_SET");
    dirs.push_back("/tmp/loader_cache/");
    dirs.push_back("./");
    std::vector<std::string> usable;
    for (const std::string &dir : dirs) {
        if (create && dir != "./" && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            LOG_MSG(LOG_INFO, MOD, "CACHE_CANNOT_ACCESS_OR_CREATE_DIR", log_quote(dir.c_str()),
                    std::strerror(errno));
            continue;
        }
        if (!private_dir(dir)) {
            // When reading, a directory that does not exist is normal and passed over in silence.
            // private_dir leaves errno at 0 for one that exists but does not qualify, and that is
            // reported in both modes.
            if (errno != ENOENT || create)
                LOG_MSG(LOG_WARNING, MOD, "CACHE_DUMP_DIR_REFUSED", log_quote(dir.c_str()));
            continue;
        }
        usable.push_back(dir);
    }
    return usable;
}

/* The name after the prefix is "<digits>.dump". */
bool dump_name_of(const std::string &entry, const std::string &prefix)
{
    size_t suffix = std::strlen(SUFFIX);
    // The <= asks for at least one character between prefix and suffix, so a bare "<prefix>.dump"
    // does not match. Names ending in ".tmp" or ".partial" fail the suffix test, which keeps
    // unfinished files and those put aside out of a restore.
    if (entry.size() <= prefix.size() + suffix || entry.compare(0, prefix.size(), prefix) != 0 ||
        entry.compare(entry.size() - suffix, suffix, SUFFIX) != 0)
        return false;
    for (size_t i = prefix.size(); i < entry.size() - suffix; i++)
        if (entry[i] < '0' || entry[i] > '9')
            return false;
    return true;
}

int write_whole_file(int fd, int count, const std::function<int(FILE *)> &write_records)
{
    FILE *f = fdopen(fd, "w");
    if (f == nullptr) {
        close(fd);
        return 0;
    }
    /* Records are many small writes: a large buffer (the journal is written at every file end). */
    const size_t buffer_size = 1 << 20;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[buffer_size]);
    if (buffer)
        setvbuf(f, buffer.get(), _IOFBF, buffer_size);
    __fsetlocking(f, FSETLOCKING_BYCALLER);   /* single-threaded: no lock per small write */
    int ok = write_int(count, f) && write_records(f) == 1;
    ok = std::fflush(f) == 0 && ok;
    ok = fsync(fileno(f)) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    return ok;
}

}  // namespace

std::string dump_prefix(const std::string &name, int datasource_id)
{
    return PREFIX + name + "-" + std::to_string(datasource_id) + "-";
}

namespace {

/* The temporary file base + ".tmp" in dir, made new (a stale one replaced); -1 when it cannot be. */
int open_temp(const std::string &tmp)
{
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST && unlink(tmp.c_str()) == 0)   /* left by an earlier process */
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    return fd;
}

/* The records written whole under tmp: 1, or 0 (logged; the .tmp stays for the operator). */
int write_temp(int fd, const std::string &tmp, int count,
               const std::function<int(FILE *)> &write_records)
{
    LOG_MSG(LOG_INFO, MOD, "CACHE_WRITING_TO_DUMP_FILE", log_quote(tmp.c_str()), count);
    if (write_whole_file(fd, count, write_records))
        return 1;
    LOG_MSG(LOG_INFO, MOD, "CACHE_ERROR_WRITING_TO_FILE", log_quote(tmp.c_str()));
    return 0;
}

bool sync_dir(const std::string &dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

}  // namespace

std::string journal_file_name(const std::string &name, int datasource_id, long long generation,
                              const char *suffix)
{
    return dump_prefix(name, datasource_id) + "gen" + std::to_string(generation) + suffix;
}

namespace {

/*
 * The records written whole as base + ".tmp" in the first usable dump
 * directory, then given their final name by finish (the final path, or ""
 * when it could not). 1 done, 0 failure (logged).
 */
int write_in_dump_dir(const std::string &base, int datasource_id, int count,
                      const std::function<int(FILE *)> &write_records,
                      const std::function<std::string(const std::string &, const std::string &)> &finish,
                      std::string *path)
{
    for (const std::string &dir : dump_dirs(true)) {
        std::string tmp = dir + base + ".tmp";
        int fd = open_temp(tmp);
        if (fd < 0)
            continue;
        if (!write_temp(fd, tmp, count, write_records))
            return 0;
        std::string final_name = finish(dir, tmp);
        if (final_name.empty())
            return 0;
        if (path)
            *path = final_name;
        return 1;
    }
    LOG_MSG(LOG_ERROR, MOD, "CACHE_CANNOT_OPEN_DUMP_FILE", datasource_id);
    return 0;
}

}  // namespace

int journal_write_file(const std::string &name, int datasource_id, long long generation, int count,
                       const std::function<int(FILE *)> &write_records, std::string *path,
                       const char *suffix)
{
    /* The journal's temporary file is "gen<G>.tmp", its notification file's "gen<G>.notes.tmp". */
    std::string base = dump_prefix(name, datasource_id) + "gen" + std::to_string(generation) +
                       (std::strcmp(suffix, SUFFIX) == 0 ? "" : suffix);
    auto finish = [&](const std::string &dir, const std::string &tmp) {
        std::string final_name = dir + journal_file_name(name, datasource_id, generation, suffix);
        if (rename(tmp.c_str(), final_name.c_str()) == 0 && sync_dir(dir))
            return final_name;
        LOG_MSG(LOG_ERROR, MOD, "CACHE_ERROR_WRITING_TO_FILE", log_quote(final_name.c_str()));
        unlink(tmp.c_str());
        return std::string();
    };
    return write_in_dump_dir(base, datasource_id, count, write_records, finish, path);
}

int dump_write_file(const std::string &name, int datasource_id, int count,
                    const std::function<int(FILE *)> &write_records, std::string *path)
{
    std::string base = dump_prefix(name, datasource_id) + std::to_string(getpid());
    auto finish = [&](const std::string &dir, const std::string &tmp) {
        /* A final name never replaces an existing dump (a second dump of this process). */
        for (int n = 0; n < 100; n++) {
            std::string final_name = dir + base + (n ? std::to_string(n) : "") + SUFFIX;
            if (link(tmp.c_str(), final_name.c_str()) == 0) {
                unlink(tmp.c_str());
                sync_dir(dir);
                return final_name;
            }
            if (errno != EEXIST)
                break;
        }
        LOG_MSG(LOG_ERROR, MOD, "CACHE_CANNOT_OPEN_DUMP_FILE", datasource_id);
        return std::string();
    };
    return write_in_dump_dir(base, datasource_id, count, write_records, finish, path);
}

/* ------------------------------------------------------------ whole file */

int rc_dump(record_cache *c)
{
    if (c == nullptr) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_PARAMETER_ERR");
        return 0;
    }
    try {
        std::vector<row_object *> rows(c->failed);
        for (int i = c->lru_head; i >= 0; i = c->slots[i].next)
            rows.push_back(c->slots[i].row);
        if (rows.empty())
            return 1;
        rc_dump_fn dump = c->cb.dump ? c->cb.dump : dump_object;
        auto records = [&](FILE *f) {
            for (row_object *row : rows)
                if (dump(row, f) != 1)
                    return 0;
            return 1;
        };
        std::string path;
        if (!dump_write_file(c->name, c->datasource_id, static_cast<int>(rows.size()), records,
                             &path))
            return 0;
        LOG_MSG(LOG_INFO, MOD, "CACHE_DUMPFILE_WRITTEN", log_quote(path.c_str()),
                static_cast<int>(rows.size()));
        /* The rows stay in the pool until it is torn down; the cache writes none of them again. */
        c->failed.clear();
        // With the list ends at -1, flushes and rc_row_count find no rows, so what is now in the
        // file is not written to the output a second time.
        c->lru_head = c->lru_tail = -1;
        return 1;
    } catch (const std::bad_alloc &) {
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
        return 0;
    }
}

namespace {

/* Opens a dump entry: a regular file of the loader's user, no symlink; -1 when refused. */
int open_dump(const std::string &path)
{
    // Read and write access is needed for the write lock taken in restore_file. O_NONBLOCK keeps
    // the open from hanging on a FIFO that happens to carry a dump name.
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        LOG_MSG(LOG_WARNING, MOD, "CACHE_DUMPFILE_REFUSED", log_quote(path.c_str()),
                std::strerror(errno));
        return -1;
    }
    struct stat st;
    // The checks use the open descriptor, not the path, so they describe the very file that will
    // be read even if the name is changed meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        LOG_MSG(LOG_WARNING, MOD, "CACHE_DUMPFILE_REFUSED", log_quote(path.c_str()),
                "not a regular file of the loader's user");
        close(fd);
        return -1;
    }
    return fd;
}

enum file_result { FILE_DONE, FILE_SKIPPED, FILE_FAILED };

file_result restore_file(map_handle *h, const std::string &path, rc_restore_fn restore)
{
    int fd = open_dump(path);
    if (fd < 0)
        return FILE_SKIPPED;
    FILE *f = fdopen(fd, "r+");
    if (f == nullptr) {
        close(fd);
        return FILE_SKIPPED;
    }
    LOG_MSG(LOG_INFO, MOD, "CACHE_DUMPFILE_FOUND", log_quote(path.c_str()));
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &lock) != 0) {
        std::fclose(f);
        return FILE_SKIPPED;   /* another loader restores it */
    }
    dump_read_begin(f);
    int rows = 0;
    if (!read_count(&rows, 1, f)) {
        LOG_MSG(LOG_INFO, MOD, "CACHE_ERROR_READING_FROM_FILE", log_quote(path.c_str()));
        dump_put_aside(path);
        std::fclose(f);
        return FILE_FAILED;
    }
    for (int i = 0; i < rows; i++)
        if (restore(h, f) != 1) {
            LOG_MSG(LOG_INFO, MOD, "CACHE_ERROR_READING_FROM_FILE", log_quote(path.c_str()));
            dump_put_aside(path);
            std::fclose(f);
            return FILE_FAILED;
        }
    /* Removed while still locked: no second loader can take it in between. */
    unlink(path.c_str());
    std::fclose(f);
    LOG_MSG(LOG_INFO, MOD, "CACHE_DUMPFILE_LOADED", log_quote(path.c_str()), rows);
    return FILE_DONE;
}

}  // namespace

std::vector<std::string> dump_dir_entries(const std::string &dir)
{
    std::vector<std::string> names;
    /* Closed also when a name cannot be kept short of memory. */
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
    if (d == nullptr)
        return names;
    errno = 0;
    while (dirent *e = readdir(d.get())) {
        names.push_back(e->d_name);
        errno = 0;
    }
    if (errno != 0)
        LOG_MSG(LOG_ERROR, MOD, "CACHE_ERROR_READING_DIRECTORY", log_quote(dir.c_str()),
                std::strerror(errno));
    return names;
}

namespace {

void scan_dir(map_handle *h, const std::string &dir, const std::string &prefix,
              rc_restore_fn restore)
{
    for (const std::string &n : dump_dir_entries(dir))
        if (dump_name_of(n, prefix) && restore_file(h, dir + n, restore) == FILE_FAILED)
            break;   /* later files of this directory wait for the next start */
}

}  // namespace

std::vector<std::string> dump_dir_list(bool create)
{
    return dump_dirs(create);
}

bool dump_is_process_file(const std::string &entry, const std::string &prefix)
{
    return dump_name_of(entry, prefix);
}

/* A file that failed part-way is put aside so that its rows are never applied twice. */
void dump_put_aside(const std::string &path)
{
    std::string aside = path + ".partial";
    if (rename(path.c_str(), aside.c_str()) == 0)
        LOG_MSG(LOG_ERROR, MOD, "CACHE_DUMPFILE_PUT_ASIDE", log_quote(aside.c_str()));
    else
        LOG_MSG(LOG_ERROR, MOD, "CACHE_DUMPFILE_PUT_ASIDE", log_quote(path.c_str()));
}

int dump_read_whole(const std::string &path, int *rows, std::string *bytes)
{
    int fd = open_dump(path);
    if (fd < 0)
        return 0;
    FILE *f = fdopen(fd, "r");
    if (f == nullptr) {
        close(fd);
        return 0;
    }
    struct flock lock{};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &lock) != 0) {
        std::fclose(f);
        return 0;   /* another loader restores it */
    }
    LOG_MSG(LOG_INFO, MOD, "CACHE_DUMPFILE_FOUND", log_quote(path.c_str()));
    dump_read_begin(f);
    bool ok = read_count(rows, 1, f);
    if (ok) {
        try {
            bytes->resize(static_cast<size_t>(bytes_left(f)));
        } catch (...) {
            std::fclose(f); /* the descriptor and its lock go whatever happens */
            throw;
        }
        ok = read_bytes(&(*bytes)[0], static_cast<long long>(bytes->size()), f);
    }
    std::fclose(f);
    if (!ok) {
        LOG_MSG(LOG_INFO, MOD, "CACHE_ERROR_READING_FROM_FILE", log_quote(path.c_str()));
        dump_put_aside(path);
        return -1;
    }
    return 1;
}

int dump_restore_records(map_handle *h, FILE *f, int rows, int (*restore)(map_handle *, FILE *),
                         std::vector<std::string> *unsaved)
{
    restored_row reading;
    scratch = &reading;
    unsaved_rows = unsaved;
    dump_read_begin(f);
    int done = 0;
    while (done < rows && restore(h, f) == 1)
        done++;
    unsaved_rows = nullptr;
    scratch = nullptr;
    return done;
}

// Returns 1 on every path; problems show only in the log, so a caller cannot tell from the result
// whether rows were restored.
int rc_restore(map_handle *h, const char *name, int datasource_id, rc_restore_fn restore)
{
    if (restore == nullptr)
        return 1;
    if (h == nullptr || h->ctx == nullptr || h->ctx->pdo == nullptr) {
        LOG_MSG(LOG_WARNING, MOD, "CACHE_RESTORE_WITHOUT_OUTPUT");
        return 1;   /* dump files stay for a start with bulk output */
    }
    try {
        std::vector<std::string> unsaved;
        // One row serves all files of this restore through scratch. Both globals point at locals
        // of this block, so they are cleared on the normal way out and in the catch; left set,
        // they would dangle in a later restore_object.
        restored_row reading;
        scratch = &reading;
        unsaved_rows = &unsaved;
        std::string prefix = dump_prefix(name ? name : "", datasource_id);
        for (const std::string &dir : dump_dirs(false))
            scan_dir(h, dir, prefix, restore);
        unsaved_rows = nullptr;
        scratch = nullptr;
        // The unsaved rows are written only after all directories have been scanned, so this run
        // cannot pick up its own new file and try the same rows again.
        if (!unsaved.empty()) {
            // Each element is already a finished record made by dump_object, so the bytes are
            // copied as they are and the file reads like any other dump.
            auto records = [&](FILE *f) {
                for (const std::string &rec : unsaved)
                    if (std::fwrite(rec.data(), 1, rec.size(), f) != rec.size())
                        return 0;
                return 1;
            };
            std::string path;
            if (dump_write_file(name ? name : "", datasource_id, static_cast<int>(unsaved.size()),
                                records, &path))
                LOG_MSG(LOG_WARNING, MOD, "CACHE_DUMPFILE_WRITTEN", log_quote(path.c_str()),
                        static_cast<int>(unsaved.size()));
        }
    } catch (const std::bad_alloc &) {
        unsaved_rows = nullptr;
        scratch = nullptr;
        LOG_MSG(LOG_ERROR, MOD, "GEN_MSG_NO_MEMORY");
    }
    return 1;
}
