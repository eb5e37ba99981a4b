-- Configuration tables of the loader: the datasource and its rulesets, the
-- load map and table relations, loader settings, event keys, reload requests,
-- and the dictionary tables the configuration readers join with.
-- Oracle types map as: NUMBER ids -> integer, VARCHAR2(n) -> varchar(n),
-- DATE -> timestamp(0). Safe to apply again.

CREATE TABLE IF NOT EXISTS lc_datasource (
    datasource_id      integer PRIMARY KEY,
    datasource_name    varchar(128) NOT NULL,
    datasource_version varchar(128) NOT NULL,
    description        varchar(255),
    techpack_name      varchar(128),
    techpack_version   varchar(128),
    technology         varchar(128),
    vendor             varchar(128),
    input_src_type     varchar(32),
    character_set      varchar(64),
    event_channel_name varchar(128),
    alarm_channel_name varchar(128),
    UNIQUE (datasource_name, datasource_version)
);

CREATE TABLE IF NOT EXISTS lc_ruleset (
    ruleset_id    integer PRIMARY KEY,
    datasource_id integer NOT NULL,
    description   varchar(255)
);

CREATE TABLE IF NOT EXISTS lc_relations (
    source_tabname varchar(128),
    nc_tabname     varchar(128) NOT NULL,
    access_key     varchar(128),
    master_tabname varchar(128)
);

CREATE TABLE IF NOT EXISTS lc_loadmap (
    ruleset_id         integer NOT NULL,
    blockname          varchar(100) NOT NULL,
    tabname            varchar(128) NOT NULL,
    colname            varchar(128),
    coltype            varchar(8),
    colorder           integer,
    update_flag        smallint,
    expression         varchar(1024),
    default_expression varchar(255),
    validation_rule    varchar(4000),
    update_mode        varchar(32),
    colalias           varchar(128),
    active             varchar(1024),
    customised_flag    varchar(1)
);

CREATE TABLE IF NOT EXISTS lc_loader_config (
    datasource_id     integer PRIMARY KEY,
    timezone          varchar(64),
    dir_path          varchar(1024),
    error_action_type varchar(64)
);

CREATE TABLE IF NOT EXISTS lc_event_keys (
    ruleset_id        integer NOT NULL,
    object_name       varchar(128),
    event_key         varchar(1024),
    event_type        varchar(128),
    event_name        varchar(128),
    event_domain_name varchar(128)
);

CREATE TABLE IF NOT EXISTS lc_reread (
    datasource_id integer NOT NULL,
    last_read     timestamp(0) NOT NULL,
    action        varchar(32)
);

CREATE TABLE IF NOT EXISTS jt_vendor (
    vendor_id   integer PRIMARY KEY,
    vendor_name varchar(128) NOT NULL
);

CREATE TABLE IF NOT EXISTS jtd_technology (
    tech_id   integer PRIMARY KEY,
    tech_name varchar(128) NOT NULL
);

CREATE TABLE IF NOT EXISTS jt_file_control (
    file_type_id     integer PRIMARY KEY,
    file_description varchar(255) NOT NULL
);

-- Data availability: the blocks and the datasources they serve, the
-- dictionary entries of the loaded tables, the reporting frequencies.
CREATE TABLE IF NOT EXISTS da_blocknames (
    block_id   integer PRIMARY KEY,
    block_name varchar(128)
);

CREATE TABLE IF NOT EXISTS da_blockname_config (
    block_id         integer NOT NULL,
    lc_datasource_id integer NOT NULL
);

CREATE TABLE IF NOT EXISTS jtd_dict_table (
    table_id   integer PRIMARY KEY,
    table_name varchar(128),
    entity_id  integer
);

CREATE TABLE IF NOT EXISTS jt_frequency (
    frequency_id integer PRIMARY KEY,
    seconds      integer
);
