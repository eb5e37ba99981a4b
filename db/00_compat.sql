-- Compatibility schema: what the loader's statements expect of the database
-- beyond plain SQL. Every session puts ox_compat first in its search_path,
-- with pg_catalog explicitly after it, so the functions and operators here
-- take precedence over the built-in ones of the same signature.
--
-- Holds: the one-row table DUAL; SYSDATE; to_date/to_timestamp/to_char that
-- read format models without regard to case (RR and FF included) and keep
-- the wall time as written, daylight-saving gaps included; date minus a number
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
    elements constant text[] := ARRAY['HH24','HH12','SSSSS','YYYY','RRRR','MONTH','MON','DDD',
                                      'FF1','FF2','FF3','FF4','FF5','FF6','FF7','FF8','FF9',
                                      'HH','MI','SS','YYY','YY','RR','FF','MM','DD','DAY','DY'];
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
                ELSIF e = 'RRRR' THEN
                    out := out || 'YYYY';
                ELSIF e = 'RR' THEN
                    out := out || 'YY';   -- the century is settled by ox_compat.rr_year
                ELSIF e LIKE 'FF%' THEN
                    out := out || 'US';   -- fractions beyond microseconds are cut by the caller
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

-- A two-digit year read under RR: the year within 50 years of the current
-- one (00-49 this century and 50-99 the last while the current year's last
-- two digits are below 50, and the other way round after). `parsed` is the
-- value read with YY, whose century rule differs.
CREATE OR REPLACE FUNCTION ox_compat.rr_year(parsed timestamp) RETURNS timestamp
LANGUAGE plpgsql STABLE STRICT PARALLEL SAFE
AS $$
DECLARE
    yy int := extract(year FROM parsed)::int % 100;
    cur int := extract(year FROM localtimestamp)::int;
    century int := cur - cur % 100;
    year int;
BEGIN
    IF cur % 100 < 50 THEN
        year := CASE WHEN yy < 50 THEN century + yy ELSE century - 100 + yy END;
    ELSE
        year := CASE WHEN yy < 50 THEN century + 100 + yy ELSE century + yy END;
    END IF;
    RETURN parsed + make_interval(years => year - extract(year FROM parsed)::int);
END
$$;

-- Reads a date text with an Oracle format model into a wall time: parsed in
-- UTC, so that no zone rule moves it (a time inside a daylight-saving gap of
-- the session's zone stays as written); RR and FF as the original reads them.
CREATE OR REPLACE FUNCTION ox_compat.ora_timestamp(value text, fmt text) RETURNS timestamp
LANGUAGE plpgsql STABLE STRICT PARALLEL SAFE
SET TimeZone TO 'UTC'
AS $$
DECLARE
    up text := upper(fmt);
    v text := value;
    t timestamp;
BEGIN
    IF up ~ 'FF' THEN
        v := regexp_replace(v, '([.,][0-9]{6})[0-9]+', '\1');
    END IF;
    t := pg_catalog.to_timestamp(v, ox_compat.ora_format(fmt))::timestamp;
    IF up ~ 'RR' AND up !~ 'RRRR' THEN
        t := ox_compat.rr_year(t);
    END IF;
    RETURN t;
END
$$;

-- to_date keeps the time of day, as the loader's date literals need.
CREATE OR REPLACE FUNCTION ox_compat.to_date(value text, fmt text) RETURNS timestamp(0)
LANGUAGE sql STABLE STRICT PARALLEL SAFE
AS $$ SELECT ox_compat.ora_timestamp(value, fmt)::timestamp(0) $$;

-- to_timestamp with fractions of a second, and without a zone.
CREATE OR REPLACE FUNCTION ox_compat.to_timestamp(value text, fmt text) RETURNS timestamp
LANGUAGE sql STABLE STRICT PARALLEL SAFE
AS $$ SELECT ox_compat.ora_timestamp(value, fmt) $$;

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

-- Whose a table is, as the data dictionary of the original server shows it
-- to the session: a table that the session's unqualified names reach (the
-- first of its name on the search path) and that the session's account may
-- use is listed under that account, as its own schema would be there; any
-- other table under its schema's name. So "owner = UPPER(<the loader's
-- account>)" finds exactly the tables the loader writes, whichever role
-- created them, and never a same-named table of another schema.
CREATE OR REPLACE FUNCTION ox_compat.dictionary_owner(rel oid, schema_name name) RETURNS varchar(128)
LANGUAGE sql STABLE STRICT PARALLEL SAFE
AS $$
    SELECT upper(CASE
                     WHEN pg_catalog.pg_table_is_visible(rel)
                          AND pg_catalog.has_table_privilege(rel, 'SELECT,INSERT,UPDATE')
                         THEN current_user
                     ELSE schema_name
                 END)::varchar(128)
$$;

-- The longest character of the database's encoding, in bytes.
CREATE OR REPLACE FUNCTION ox_compat.encoding_max_bytes() RETURNS integer
LANGUAGE sql STABLE PARALLEL SAFE
AS $$ SELECT pg_catalog.pg_encoding_max_length(pg_catalog.pg_char_to_encoding(pg_catalog.getdatabaseencoding())) $$;

-- The columns of every table and view outside the system schemas, spelled as
-- the data dictionary spells them: upper-case names, owner as above,
-- data_type VARCHAR2/NUMBER/DATE, data_length in bytes (a VARCHAR2 of n
-- characters n times the encoding's longest character, so that any value the
-- column takes fits that many bytes; an unbounded text 4000; NUMBER 22, DATE
-- 7), char_length the characters a character column takes (0 for the others;
-- appended last, so the earlier columns keep their places), column_id from 1.
CREATE OR REPLACE VIEW ox_compat.all_tab_cols AS
    SELECT ox_compat.dictionary_owner(c.oid, n.nspname) AS owner,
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
                WHEN a.atttypid IN ('varchar'::regtype, 'bpchar'::regtype) AND a.atttypmod > 4
                    THEN (a.atttypmod - 4) * ox_compat.encoding_max_bytes()
                WHEN a.atttypid IN ('varchar'::regtype, 'bpchar'::regtype, 'text'::regtype) THEN 4000
                WHEN a.atttypid IN ('numeric'::regtype, 'int2'::regtype, 'int4'::regtype,
                                    'int8'::regtype, 'float4'::regtype, 'float8'::regtype)
                    THEN 22
                WHEN a.atttypid IN ('timestamp'::regtype, 'date'::regtype) THEN 7
                ELSE greatest(a.attlen, 0)
            END)::integer AS data_length,
           (SELECT count(*) FROM pg_catalog.pg_attribute b
             WHERE b.attrelid = a.attrelid AND b.attnum > 0 AND b.attnum <= a.attnum
               AND NOT b.attisdropped)::integer AS column_id,
           (CASE
                WHEN a.atttypid IN ('varchar'::regtype, 'bpchar'::regtype)
                    THEN CASE WHEN a.atttypmod > 4 THEN a.atttypmod - 4 ELSE 4000 END
                WHEN a.atttypid = 'text'::regtype THEN 4000
                ELSE 0
            END)::integer AS char_length
    FROM pg_catalog.pg_attribute a
    JOIN pg_catalog.pg_class c ON c.oid = a.attrelid
    JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
    WHERE a.attnum > 0 AND NOT a.attisdropped
      AND c.relkind IN ('r', 'p', 'v', 'm', 'f')
      AND n.nspname NOT IN ('pg_catalog', 'information_schema', 'ox_compat')
      AND n.nspname NOT LIKE 'pg\_%';

CREATE OR REPLACE VIEW ox_compat.all_tab_columns AS SELECT * FROM ox_compat.all_tab_cols;

CREATE OR REPLACE VIEW ox_compat.all_tables AS
    SELECT ox_compat.dictionary_owner(c.oid, n.nspname) AS owner,
           upper(c.relname)::varchar(128) AS table_name
    FROM pg_catalog.pg_class c
    JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
    WHERE c.relkind IN ('r', 'p', 'f')
      AND n.nspname NOT IN ('pg_catalog', 'information_schema', 'ox_compat')
      AND n.nspname NOT LIKE 'pg\_%';
