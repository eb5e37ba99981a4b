-- A sample datasource for the demo and the end-to-end tests: datasource
-- "DEMO" version "1" (id 100) whose LIF blocks CELLSTATS feed one traffic
-- table, cell_traffic. Its load map has a key ('R'), interval start ('T')
-- and end ('E') columns, a "tstamp" column, a summed expression, a plain
-- value, a column with a default and a validated one; the table's last
-- column is not in the load map. The input directory and the error action
-- are set by the caller (UPDATE lc_loader_config) after this file.

CREATE TABLE IF NOT EXISTS cell_traffic (
    cell_key   varchar(64) NOT NULL,
    start_time bigint NOT NULL,
    end_time   bigint,
    tstamp     timestamp(0),
    traffic    numeric,
    drops      integer,
    label      varchar(64),
    load_pct   numeric,
    note       varchar(64),
    PRIMARY KEY (cell_key, start_time)
);

INSERT INTO lc_datasource (datasource_id, datasource_name, datasource_version, description,
                           techpack_name, techpack_version, technology, vendor, input_src_type,
                           character_set, event_channel_name, alarm_channel_name) VALUES
  (100, 'DEMO', '1', 'sample cell traffic', 'demo', '1', 'LTE', 'Acme', 'LIF', NULL, NULL, NULL)
ON CONFLICT DO NOTHING;

INSERT INTO lc_ruleset (ruleset_id, datasource_id, description) VALUES (100, 100, 'demo')
ON CONFLICT DO NOTHING;

INSERT INTO jt_vendor (vendor_id, vendor_name) VALUES (7, 'Acme') ON CONFLICT DO NOTHING;
INSERT INTO jtd_technology (tech_id, tech_name) VALUES (3, 'LTE') ON CONFLICT DO NOTHING;
INSERT INTO jt_file_control (file_type_id, file_description) VALUES (31, 'Acme_LTE')
ON CONFLICT DO NOTHING;

INSERT INTO lc_loader_config (datasource_id, timezone, dir_path, error_action_type)
VALUES (100, 'UTC', '/nonexistent/', '1,1') ON CONFLICT DO NOTHING;

-- The load configuration needs at least one table relation in the
-- installation; this one names an NC table that no block of the sample feeds.
INSERT INTO lc_relations (source_tabname, nc_tabname, access_key, master_tabname)
SELECT NULL, 'nc_site', 'site_key', NULL
WHERE NOT EXISTS (SELECT 1 FROM lc_relations);

DELETE FROM lc_loadmap WHERE ruleset_id = 100;
INSERT INTO lc_loadmap (ruleset_id, blockname, tabname, colname, coltype, colorder, update_flag,
                        expression, default_expression, validation_rule, update_mode, colalias,
                        active, customised_flag) VALUES
  (100, 'CELLSTATS', 'cell_traffic', 'cell_key', 'RETR', 1, NULL, 'CELL_NAME', NULL, NULL, NULL, 'cell_a', '1', NULL),
  (100, 'CELLSTATS', 'cell_traffic', 'start_time', 'STRT', 2, NULL, 'START_TIME', NULL, NULL, NULL, 'start_a', '1', NULL),
  (100, 'CELLSTATS', 'cell_traffic', 'end_time', 'ENDT', 3, NULL, 'START_TIME + PERIOD', NULL, NULL, NULL, 'end_a', '1', NULL),
  (100, 'CELLSTATS', 'cell_traffic', 'tstamp', 'NORM', 4, NULL, 'START_TIME', NULL, NULL, NULL, 'tstamp_a', '1', NULL),
  (100, 'CELLSTATS', 'cell_traffic', 'traffic', 'NORM', 5, 1, 'TCH_TRAFFIC * 2', NULL, NULL, 'addvalue', 'traffic_a', '1', NULL),
  (100, 'CELLSTATS', 'cell_traffic', 'drops', 'NORM', 6, 1, 'DROPS', NULL, NULL, 'setvalue', 'drops_a', '1', NULL),
  (100, 'CELLSTATS', 'cell_traffic', 'label', 'NORM', 7, NULL, 'LABEL', '"unknown"', NULL, NULL, 'label_a', '1', NULL),
  (100, 'CELLSTATS', 'cell_traffic', 'load_pct', 'NORM', 8, NULL, 'LOAD', '0', '(load_a >= 0) AND (load_a <= 100)', NULL, 'load_a', '1', NULL);
