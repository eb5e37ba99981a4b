/*
 * The load ledger: the identity of the input file in hand, its lookup before
 * the file is read, and its row written inside the load transaction. Also
 * the test hooks that pin a kill or a pause to a named moment of that
 * transaction.
 */
#include "map_ledger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "isi.h"
#include "ld_comm.h"
#include "log.h"
#include "map_context.h"
#include "map_record_road.h"
#include "zefdb.h"
#include "log_tags.h"

namespace {

std::string where_of(const ledger_key &key)
{
    return " WHERE datasource_id = " + std::to_string(key.datasource_id) +
           " AND file_name = " + map_sql_quoted(key.name.c_str()) +
           " AND file_size = " + std::to_string(key.size) +
           " AND file_mtime = " + std::to_string(key.mtime) +
           " AND file_digest = " + std::to_string(key.digest);
}

/* 64-bit FNV-1a of the open file's content, read from its start without moving its offset. */
bool digest_of(int fd, long long *digest)
{
    uint64_t h = 14695981039346656037ULL;
    std::vector<unsigned char> buf(1 << 16);
    off_t at = 0;
    ssize_t n;
    while ((n = pread(fd, buf.data(), buf.size(), at)) > 0 || (n < 0 && errno == EINTR)) {
        for (ssize_t i = 0; i < n; i++)
            h = (h ^ buf[static_cast<size_t>(i)]) * 1099511628211ULL;
        at += n > 0 ? n : 0;
    }
    if (n < 0)
        return false;
    std::memcpy(digest, &h, sizeof h);
    return true;
}

} // namespace

bool map_ledger_key(map_handle *h, ledger_key *key)
{
    ld_comm *c = h->ctx;
    if (!c->isi || c->isi->current_file.empty())
        return false;
    /* The identity of the file being read, through its descriptor: its name may hold another by now. */
    int fd = isi_current_fd(c->isi);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !digest_of(fd, &key->digest)) {
        int err = fd < 0 ? EBADF : errno;
        std::string path = c->isi->input_dir + c->isi->current_file;
        LOG_MSG(LOG_ERROR, TAG_MAP, "MAP_MSG_LEDGER_STAT_ERR", log_quote(path.c_str()), err);
        return false;
    }
    key->datasource_id = c->datasource_id;
    key->name = c->isi->current_file;
    key->size = static_cast<long long>(st.st_size);
    key->mtime = static_cast<long long>(st.st_mtime);
    return true;
}

ledger_lookup map_ledger_find(map_handle *h, const ledger_key &key, bool *good, int *records)
{
    ld_comm *c = h->ctx;
    if (!c->conn)
        return LEDGER_UNREACHABLE;
    std::string sql = "SELECT CASE WHEN good THEN 'G' ELSE 'B' END, CAST(records AS varchar(12)) "
                      "FROM qob_load_ledger" + where_of(key);
    /* a lookup by the table's key: one round trip, no cursor */
    if (zefdb_exec_single_row(c->db, c->conn, sql.c_str()) != 0)
        return LEDGER_UNREACHABLE;
    int got = zefdb_get_result(c->db, c->conn);
    if (got == ZEFDB_NO_ROWS)
        return LEDGER_NOT_LOADED;
    zefdb_row_desc *row = got == ZEFDB_ROW_READY ? zefdb_next_row(c->db, c->conn) : nullptr;
    char outcome[4] = "", count[16] = "";
    int len = 0;
    if (!row || zefdb_value(c->db, row, 0, outcome, sizeof outcome, &len) != 0 ||
        zefdb_value(c->db, row, 1, count, sizeof count, &len) != 0)
        return LEDGER_UNREACHABLE;
    *good = outcome[0] == 'G';
    *records = std::atoi(count);
    return LEDGER_LOADED;
}

int map_ledger_record(map_handle *h, const ledger_key &key, bool good, int records)
{
    ld_comm *c = h->ctx;
    std::string sql = "INSERT INTO qob_load_ledger (datasource_id, file_name, file_size, "
                      "file_mtime, file_digest, good, records) VALUES (" +
                      std::to_string(key.datasource_id) + ", " + map_sql_quoted(key.name.c_str()) +
                      ", " + std::to_string(key.size) + ", " + std::to_string(key.mtime) + ", " +
                      std::to_string(key.digest) + ", " +
                      (good ? "TRUE" : "FALSE") + ", " + std::to_string(records) + ")";
    if (zefdb_exec(c->db, c->conn, sql.c_str()) != 0) {
        LOG_MSG(LOG_ERROR, TAG_MAP, "MAP_MSG_LEDGER_WRITE_ERR", log_quote(key.name.c_str()));
        return 0;
    }
    return 1;
}
