/*
 * The three procedure calls of data availability on the loader's
 * connection. Each is a CALL in autocommit: the procedure's work is
 * committed when its answer arrives.
 */
#include "da.h"

#include <cstring>

#include "log.h"
#include "pdo.h"
#include "zefdb.h"
#include "log_tags.h"

namespace {

// Each call pairs a fixed PL/SQL block with an array of binds whose names repeat the placeholders
// in that block, and runs it through zefdb_call on the connection's name. The two file loads
// differ only in their block and share call_file_procedure, while the counter call builds its own
// binds. Outputs are emptied before the arguments are checked, so a caller finds empty text after
// a refused call. A 0 only says that the call ran: the procedure's own verdict is in the output
// texts, as load_facts shows by comparing return_code with "SUCCESS".
const char *const BLOCKS_LOAD_FILE =
    "begin DA_LOAD . Blocks_Load_File ( :file_name , :table_name , "
    ":return_code:return_code_ind , :return_message:return_message_ind , "
    ":exttab_log_file_name:exttab_log_file_name_ind , :discard_file_name:discard_file_name_ind , "
    ":bad_file_name:bad_file_name_ind ) ; END ;";

const char *const INTERVALS_LOAD_FILE =
    "begin DA_LOAD . Intervals_Load_File ( :file_name , :table_name , "
    ":return_code:return_code_ind , :return_message:return_message_ind , "
    ":exttab_log_file_name:exttab_log_file_name_ind , :discard_file_name:discard_file_name_ind , "
    ":bad_file_name:bad_file_name_ind ) ; END ;";

// Unlike the file blocks this one has no return_code, so its caller judges success by the result
// of the call alone and only logs the message.
const char *const TABLES_LOAD_DATA =
    "begin DA_LOAD . Da_Tables_Load_Data ( :table_id , :interval , :num_rows , :startdate , "
    ":return_message:return_message_ind ) ; END ;";

// Must match the array the caller passes: da_tables_load_data gets a bare pointer and cannot check
// it, and datables_load_data_unguarded declares message with 512 bytes. Change both together.
const size_t RETURN_MESSAGE_SIZE = 512;

/* One file procedure: the file's bare name, the target table, the five outputs. */
int call_file_procedure(zefdb_ctx *db, zefdb_handle *conn, const char *block,
                        const char *file_name, const char *table_name, load_file_result *out)
{
    if (out)
        std::memset(out, 0, sizeof *out);
    if (!db || !conn || !file_name || !table_name || !out) {
        LOG_MSG(LOG_FATAL, TAG_LOG, "LOG_MSG_ASSERT_FAILED");
        return -1;
    }
    int ind[5] = {0, 0, 0, 0, 0};
    // Two inputs and five outputs make the 7 given to zefdb_call below; a new placeholder needs
    // its bind, an ind slot if it is an output, and a new count. The binds point into out and ind,
    // so both must stay in place until the call returns.
    zefdb_bind binds[7] = {
        zefdb_bind_in_text("file_name", file_name),
        zefdb_bind_in_text("table_name", table_name),
        zefdb_bind_out_text("return_code", out->return_code, sizeof out->return_code, &ind[0]),
        zefdb_bind_out_text("return_message", out->return_message, sizeof out->return_message,
                            &ind[1]),
        zefdb_bind_out_text("exttab_log_file_name", out->exttab_log_file_name,
                            sizeof out->exttab_log_file_name, &ind[2]),
        zefdb_bind_out_text("discard_file_name", out->discard_file_name,
                            sizeof out->discard_file_name, &ind[3]),
        zefdb_bind_out_text("bad_file_name", out->bad_file_name, sizeof out->bad_file_name,
                            &ind[4]),
    };
    return zefdb_call(db, conn->name, block, binds, 7) == 0 ? 0 : -1;
}

} // namespace

int da_blocks_load_file(zefdb_ctx *db, zefdb_handle *conn, const char *file_name,
                        const char *table_name, load_file_result *out)
{
    return call_file_procedure(db, conn, BLOCKS_LOAD_FILE, file_name, table_name, out);
}

int da_intervals_load_file(zefdb_ctx *db, zefdb_handle *conn, const char *file_name,
                           const char *table_name, load_file_result *out)
{
    return call_file_procedure(db, conn, INTERVALS_LOAD_FILE, file_name, table_name, out);
}

int da_tables_load_data(zefdb_ctx *db, zefdb_handle *conn, int table_id, int interval,
                        int num_rows, const char *startdate, char *return_message)
{
    if (return_message)
        return_message[0] = '\0';
    if (!db || !conn || !startdate || !return_message) {
        LOG_MSG(LOG_FATAL, TAG_LOG, "LOG_MSG_ASSERT_FAILED");
        return -1;
    }
    int ind = 0;
    zefdb_bind binds[5] = {
        zefdb_bind_in_int("table_id", table_id),
        zefdb_bind_in_int("interval", interval),
        zefdb_bind_in_int("num_rows", num_rows),
        zefdb_bind_in_text("startdate", startdate),
        zefdb_bind_out_text("return_message", return_message, RETURN_MESSAGE_SIZE, &ind),
    };
    return zefdb_call(db, conn->name, TABLES_LOAD_DATA, binds, 5) == 0 ? 0 : -1;
}
