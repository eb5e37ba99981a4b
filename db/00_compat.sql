-- Compatibility schema: what the loader's statements expect of the database
-- beyond plain SQL. Every session puts ox_compat first in its search_path,
-- with pg_catalog explicitly after it, so the functions and operators here
-- take precedence over the built-in ones of the same signature.
--
-- Holds: the one-row table DUAL; SYSDATE; to_date/to_char that read format
-- models without regard to case and keep the time of day; date minus a number
-- of days; the data-dictionary views (ALL_TAB_COLS, ALL_TAB_COLUMNS,
-- ALL_TABLES, ALL_DIRECTORIES) spelled with upper-case names; the table of
-- directory objects behind ALL_DIRECTORIES.
-- Safe to apply again: every object is created or replaced.

CREATE SCHEMA IF NOT EXISTS ox_compat;

CREATE OR REPLACE VIEW ox_compat.dual AS SELECT 'X'::varchar(1) AS dummy;

-- The current time of the server to the second, fixed for the statement.
CREATE OR REPLACE FUNCTION ox_compat.sysdate() RETURNS timestamp(0)
LANGUAGE sql STABLE PARALLEL SAFE
AS $$ SELECT date_trunc('second', statement_timestamp())::timestamp(0) $$;

-- A date format model with its numeric elements in upper case, so that
-- "HH24:Mi:SS" reads as "HH24:MI:SS". Text elements (MON, Month, DAY, Dy, AM)
-- keep the case the caller wrote, which sets the case of their output, and
-- double-quoted text is copied unchanged.
CREATE OR REPLACE FUNCTION ox_compat.ora_format(fmt text) RETURNS text
LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE
AS $$
DECLARE
    elements constant text[] := ARRAY['HH24','HH12','SSSSS','YYYY','MONTH','MON','DDD',
                                      'HH','MI','SS','YYY','YY','MM','DD','DAY','DY'];
    out text := '';
    i int := 1;
    n int := length(fmt);
    e text;
    matched boolean;
    q int;
BEGIN
    WHILE i <= n LOOP
        IF substr(fmt, i, 1) = '"' THEN
            q := strpos(substr(fmt, i + 1), '"');
            IF q = 0 THEN
                RETURN out || substr(fmt, i);
            END IF;
            out := out || substr(fmt, i, q + 1);
            i := i + q + 1;
            CONTINUE;
        END IF;
        matched := false;
        FOREACH e IN ARRAY elements LOOP
            IF upper(substr(fmt, i, length(e))) = e THEN
                IF e IN ('MONTH', 'MON', 'DAY', 'DY') THEN
                    out := out || substr(fmt, i, length(e));
                ELSE
                    out := out || e;
                END IF;
                i := i + length(e);
                matched := true;
                EXIT;
            END IF;
        END LOOP;
        IF NOT matched THEN
            out := out || substr(fmt, i, 1);
            i := i + 1;
        END IF;
    END LOOP;
    RETURN out;
END
$$;

-- to_date keeps the time of day, as the loader's date literals need.
CREATE OR REPLACE FUNCTION ox_compat.to_date(value text, fmt text) RETURNS timestamp(0)
LANGUAGE sql STABLE STRICT PARALLEL SAFE
AS $$ SELECT pg_catalog.to_timestamp(value, ox_compat.ora_format(fmt))::timestamp(0) $$;

CREATE OR REPLACE FUNCTION ox_compat.to_char(value timestamp, fmt text) RETURNS text
LANGUAGE sql STABLE STRICT PARALLEL SAFE
AS $$ SELECT pg_catalog.to_char(value, ox_compat.ora_format(fmt)) $$;

-- A date minus a number subtracts days (fractions included); integers reach
-- it through their implicit cast to numeric.
CREATE OR REPLACE FUNCTION ox_compat.date_minus_days(d timestamp, days numeric) RETURNS timestamp
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
AS $$ SELECT d - days * interval '1 day' $$;

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_operator o JOIN pg_namespace n ON n.oid = o.oprnamespace
                   WHERE n.nspname = 'ox_compat' AND o.oprname = '-'
                     AND o.oprleft = 'timestamp'::regtype AND o.oprright = 'numeric'::regtype) THEN
        CREATE OPERATOR ox_compat.- (LEFTARG = timestamp, RIGHTARG = numeric,
                                     FUNCTION = ox_compat.date_minus_days);
    END IF;
END
$$;

-- Directory objects: a name for a server-side directory.
CREATE TABLE IF NOT EXISTS ox_compat.directories (
    owner          varchar(128) NOT NULL DEFAULT 'SYS',
    directory_name varchar(128) NOT NULL,
    directory_path varchar(4000),
    PRIMARY KEY (owner, directory_name)
);

CREATE OR REPLACE VIEW ox_compat.all_directories AS
    SELECT owner, directory_name, directory_path FROM ox_compat.directories;

-- The columns of every table and view outside the system schemas, spelled as
-- the data dictionary spells them: upper-case names, owner the owning role,
-- data_type VARCHAR2/NUMBER/DATE, data_length (VARCHAR2 its declared length,
-- NUMBER 22, DATE 7), column_id from 1.
CREATE OR REPLACE VIEW ox_compat.all_tab_cols AS
    SELECT upper(r.rolname)::varchar(128) AS owner,
           upper(c.relname)::varchar(128) AS table_name,
           upper(a.attname)::varchar(128) AS column_name,
           (CASE
                WHEN a.atttypid IN ('varchar'::regtype, 'text'::regtype) THEN 'VARCHAR2'
                WHEN a.atttypid = 'bpchar'::regtype THEN 'CHAR'
                WHEN a.atttypid IN ('numeric'::regtype, 'int2'::regtype, 'int4'::regtype,
                                    'int8'::regtype, 'float4'::regtype, 'float8'::regtype)
                    THEN 'NUMBER'
                WHEN a.atttypid IN ('timestamp'::regtype, 'date'::regtype) THEN 'DATE'
                ELSE upper(pg_catalog.format_type(a.atttypid, NULL))
            END)::varchar(128) AS data_type,
           (CASE
                WHEN a.atttypid IN ('varchar'::regtype, 'bpchar'::regtype)
                    THEN CASE WHEN a.atttypmod > 4 THEN a.atttypmod - 4 ELSE 4000 END
                WHEN a.atttypid = 'text'::regtype THEN 4000
                WHEN a.atttypid IN ('numeric'::regtype, 'int2'::regtype, 'int4'::regtype,
                                    'int8'::regtype, 'float4'::regtype, 'float8'::regtype)
                    THEN 22
                WHEN a.atttypid IN ('timestamp'::regtype, 'date'::regtype) THEN 7
                ELSE greatest(a.attlen, 0)
            END)::integer AS data_length,
           (SELECT count(*) FROM pg_catalog.pg_attribute b
             WHERE b.attrelid = a.attrelid AND b.attnum > 0 AND b.attnum <= a.attnum
               AND NOT b.attisdropped)::integer AS column_id
    FROM pg_catalog.pg_attribute a
    JOIN pg_catalog.pg_class c ON c.oid = a.attrelid
    JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
    JOIN pg_catalog.pg_roles r ON r.oid = c.relowner
    WHERE a.attnum > 0 AND NOT a.attisdropped
      AND c.relkind IN ('r', 'p', 'v', 'm', 'f')
      AND n.nspname NOT IN ('pg_catalog', 'information_schema', 'ox_compat')
      AND n.nspname NOT LIKE 'pg\_%';

CREATE OR REPLACE VIEW ox_compat.all_tab_columns AS SELECT * FROM ox_compat.all_tab_cols;

CREATE OR REPLACE VIEW ox_compat.all_tables AS
    SELECT upper(r.rolname)::varchar(128) AS owner,
           upper(c.relname)::varchar(128) AS table_name
    FROM pg_catalog.pg_class c
    JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
    JOIN pg_catalog.pg_roles r ON r.oid = c.relowner
    WHERE c.relkind IN ('r', 'p', 'f')
      AND n.nspname NOT IN ('pg_catalog', 'information_schema', 'ox_compat')
      AND n.nspname NOT LIKE 'pg\_%';
