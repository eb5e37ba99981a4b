-- The record cache's committed generation: one row per datasource, moved in
-- the transaction of every load pass that changed the cache. The journal file
-- of that generation (VIDireve_cache-<connect>-<datasource>-gen<generation>.dump
-- in the dump directory) holds the rows the cache held at that commit; a
-- journal of any other generation is stale and removed at start-up.
-- row_count 0: the cache was empty and no journal file was written.
-- Safe to apply again.

CREATE TABLE IF NOT EXISTS qob_cache_journal (
    datasource_id integer PRIMARY KEY,
    generation    bigint  NOT NULL CHECK (generation >= 0),
    row_count     integer NOT NULL CHECK (row_count >= 0)
);
