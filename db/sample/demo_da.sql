-- Data availability for the sample datasource DEMO 1 (after
-- demo_datasource.sql): a second traffic table of the CELLSTATS block,
-- cell_drops_tab, named like the tables whose facts are recorded, its
-- dictionary entry, CELLSTATS as a data-availability block of the
-- datasource, and the reporting interval of 900 seconds.

CREATE TABLE IF NOT EXISTS cell_drops_tab (
    cell_key   varchar(64) NOT NULL,
    start_time bigint NOT NULL,
    end_time   bigint,
    drops      integer,
    PRIMARY KEY (cell_key, start_time)
);

DELETE FROM lc_loadmap WHERE ruleset_id = 100 AND tabname = 'cell_drops_tab';
INSERT INTO lc_loadmap (ruleset_id, blockname, tabname, colname, coltype, colorder, expression,
                        update_mode, colalias, active) VALUES
  (100, 'CELLSTATS', 'cell_drops_tab', 'cell_key', 'RETR', 1, 'CELL_NAME', NULL, 'dcell_a', '1'),
  (100, 'CELLSTATS', 'cell_drops_tab', 'start_time', 'STRT', 2, 'START_TIME', NULL, 'dstart_a', '1'),
  (100, 'CELLSTATS', 'cell_drops_tab', 'end_time', 'ENDT', 3, 'START_TIME + PERIOD', NULL, 'dend_a', '1'),
  (100, 'CELLSTATS', 'cell_drops_tab', 'drops', 'NORM', 4, 'DROPS', 'setvalue', 'ddrops_a', '1');

INSERT INTO jtd_dict_table (table_id, table_name, entity_id) VALUES (1001, 'cell_drops_tab', 42)
ON CONFLICT DO NOTHING;
INSERT INTO da_blocknames (block_id, block_name) VALUES (1, 'CELLSTATS') ON CONFLICT DO NOTHING;
INSERT INTO da_blockname_config (block_id, lc_datasource_id)
SELECT 1, 100 WHERE NOT EXISTS (SELECT 1 FROM da_blockname_config WHERE block_id = 1 AND lc_datasource_id = 100);
INSERT INTO jt_frequency (frequency_id, seconds) VALUES (3, 900) ON CONFLICT DO NOTHING;
