-- Input files that did not load: one row per failed file, written by the
-- loader when it disposes of the file as bad. The loader inserts without a
-- column list, so the column order is part of the contract. Safe to apply again.

CREATE TABLE IF NOT EXISTS da_failed_loading_files (
    file_type_id   integer,
    file_name      varchar(1024) NOT NULL,
    load_time      timestamp(0) NOT NULL,
    records_loaded varchar(1) NOT NULL CHECK (records_loaded IN ('t', 'f')),
    reason         varchar(255)
);
