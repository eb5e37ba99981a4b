-- What the NC engine reads and calls beyond the NC tables themselves: the
-- rehoming attributes of the installation (the columns of NC tables whose
-- change makes a new version of an element), and the instance register
-- behind JT_NETWORK.Find_Instance_for_Table, which the entity mirror of the
-- NC elements keys its rows on. Safe to apply again.
--
-- Every NC table follows one shape: NC_ID and its access key as columns 1
-- and 2, a column named timestamp (the version's start; the first version
-- holds minus its start) and ENDSTAMP, VENDOR_ID and TECH_ID, a sequence
-- <table>_seq for the NC_IDs, and UNIQUE (<access key>, timestamp), by which
-- the loader reads a new version's NC_ID back.

CREATE TABLE IF NOT EXISTS lc_rehoming_attributes (
    table_name  varchar(128) NOT NULL,
    column_name varchar(128) NOT NULL,
    UNIQUE (table_name, column_name)
);

CREATE SCHEMA IF NOT EXISTS jt_network;

CREATE TABLE IF NOT EXISTS jt_network.instances (
    instance_id numeric(10) PRIMARY KEY,
    kind        varchar(64) NOT NULL,
    table_name  varchar(128) NOT NULL,
    fdn         varchar(1024) NOT NULL,
    vendor      varchar(128),
    UNIQUE (kind, table_name, fdn)
);

CREATE SEQUENCE IF NOT EXISTS jt_network.instances_seq MINVALUE 1 MAXVALUE 2147483647;

-- The instance of an element (kind, entity table, full distinguished name):
-- the one registered, or a new one. The four unused parameters keep the
-- call's shape. NULL for a missing table or name.
CREATE OR REPLACE FUNCTION jt_network.find_instance_for_table(
    p_kind text, p_table text, p_fdn text, p_unused1 text, p_unused2 text, p_unused3 text,
    p_unused4 text, p_vendor text) RETURNS numeric
LANGUAGE plpgsql VOLATILE SECURITY DEFINER
SET search_path = jt_network, pg_catalog
AS $$
DECLARE
    id numeric;
BEGIN
    IF p_table IS NULL OR p_fdn IS NULL THEN
        RETURN NULL;
    END IF;
    SELECT instance_id INTO id FROM jt_network.instances
     WHERE kind = coalesce(p_kind, 'Generic') AND table_name = lower(p_table) AND fdn = p_fdn;
    IF FOUND THEN
        RETURN id;
    END IF;
    INSERT INTO jt_network.instances (instance_id, kind, table_name, fdn, vendor)
    VALUES (nextval('jt_network.instances_seq'), coalesce(p_kind, 'Generic'), lower(p_table), p_fdn,
            p_vendor)
    ON CONFLICT (kind, table_name, fdn) DO NOTHING
    RETURNING instance_id INTO id;
    IF id IS NULL THEN
        SELECT instance_id INTO id FROM jt_network.instances
         WHERE kind = coalesce(p_kind, 'Generic') AND table_name = lower(p_table) AND fdn = p_fdn;
    END IF;
    RETURN id;
END
$$;
