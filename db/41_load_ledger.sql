-- The load ledger: one row per input file whose rows are in their tables,
-- written by the loader in the same transaction as those rows. A file found
-- here (same datasource, name, size, modification time and content digest) is disposed of by
-- its recorded outcome without being loaded again, so a loader killed between
-- its commit and the disposal never loads a file twice. Safe to apply again.

CREATE TABLE IF NOT EXISTS qob_load_ledger (
    datasource_id integer     NOT NULL,
    file_name     text        NOT NULL,
    file_size     bigint      NOT NULL,
    file_mtime    bigint      NOT NULL, -- seconds since the epoch
    file_digest   bigint      NOT NULL, -- 64-bit FNV-1a of the content: a file rewritten in place
                                        -- with the same size in the same second is another file
    good          boolean     NOT NULL, -- the file's outcome: good/ or bad/
    records       integer     NOT NULL,
    loaded_at     timestamp(0) NOT NULL DEFAULT localtimestamp(0),
    PRIMARY KEY (datasource_id, file_name, file_size, file_mtime, file_digest)
);

-- The purge of old rows (DELETE ... WHERE loaded_at < ...) goes by age alone.
DROP INDEX IF EXISTS qob_load_ledger_age;
CREATE INDEX IF NOT EXISTS qob_load_ledger_loaded_at ON qob_load_ledger (loaded_at);
