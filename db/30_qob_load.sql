-- The load procedure of the bulk output: qob_load.load_file reads one data
-- file that a loader wrote into the EXT_DAT_DIR directory and merges its rows
-- into the file's traffic table.
--
-- A data file holds one row per line, the table's columns in column order
-- separated by '|', nothing quoted or escaped (the loader refuses values
-- holding '|', CR, LF or NUL, so a backslash is an ordinary byte). A line has
-- as many fields as the table has columns, or one more whose last field is
-- empty (the separator after an absent last column). An empty field is NULL.
-- A column named "tstamp" holds a time in the format of qob_load.settings
-- (which must match the loaders' QOB_PDO_DATEFORMAT; the ISO form
-- 'YYYY-MM-DD HH24:MI:SS' is the one COPY reads itself); other time columns take
-- epoch seconds (the loader's 'T' and 'E' values) or a timestamp text.
--
-- A clean file (every line casts) is read by COPY where it can be, so that
-- the server splits and converts the fields itself; anything COPY cannot
-- take goes the careful way, line by line, with the same result.
--
-- Rows of one file that share the table's primary key are folded in file
-- order first; the folded rows then go in with one INSERT ... ON CONFLICT on
-- the primary key (a plain INSERT for a table without one). The field action
-- has one letter per column from the fourth on: 'A' adds a non-empty value to
-- the stored one, 'S' sets a non-empty value, 'N' leaves the stored value;
-- within a file 'A' sums and 'S' (and 'N') take the last non-empty value. An
-- empty field never overwrites. Several loaders may load the same table at
-- once: the upsert settles concurrent rows of one key.
--
-- Lines that cannot be split or cast go to qob_load.rejects with their line
-- number and error, and the answer is then "PARTIAL" (the loader deletes the
-- data file after any answer, so the rejects are kept here). An unreadable
-- file or a bad argument raises an error: the call fails and the loader
-- keeps the file. The procedure commits nothing itself: its work is the
-- caller's (committed at once in autocommit, or with the caller's
-- transaction, which may hold several calls: the staging tables are dropped
-- before each use, and a refused line is a reject, never an aborted
-- transaction).
-- Safe to apply again.

CREATE SCHEMA IF NOT EXISTS qob_load;

-- The format of "tstamp" fields (one row).
CREATE TABLE IF NOT EXISTS qob_load.settings (
    id            integer PRIMARY KEY DEFAULT 1 CHECK (id = 1),
    tstamp_format text NOT NULL DEFAULT 'YYYYMMDDHH24MISS'
);
INSERT INTO qob_load.settings (id) VALUES (1) ON CONFLICT (id) DO NOTHING;

CREATE TABLE IF NOT EXISTS qob_load.rejects (
    file_name  text NOT NULL,
    table_name text NOT NULL,
    line_no    integer NOT NULL,
    line_text  text,
    error      text NOT NULL,
    load_time  timestamp(0) NOT NULL DEFAULT localtimestamp(0)
);

-- A time field other than "tstamp": epoch seconds (as the wall time of the
-- loader's zone, which the loader pins as the session's) or a timestamp text.
DROP FUNCTION IF EXISTS qob_load.time_value(text);
CREATE OR REPLACE FUNCTION qob_load.time_value(v text, zone text) RETURNS timestamp
LANGUAGE sql STABLE STRICT PARALLEL SAFE
AS $$
    SELECT CASE WHEN v ~ '^-?[0-9]+$' THEN pg_catalog.to_timestamp(v::double precision) AT TIME ZONE zone
                ELSE v::timestamp END
$$;

-- A text for a column of a bounded character type (varchar(n), char(n)):
-- the value itself when it fits, else an error naming the table, the column
-- and its limit (in characters), never a value cut short. Blanks past the
-- limit are dropped by the cast after it, as on every insert of the server.
CREATE OR REPLACE FUNCTION qob_load.too_long(v text, n int, tab text, col text) RETURNS text
LANGUAGE plpgsql IMMUTABLE
AS $$
BEGIN
    IF length(rtrim(v, ' ')) > n THEN
        RAISE EXCEPTION 'value of % characters too long for %.%, which holds at most %',
            length(v), tab, col, n USING ERRCODE = '22001';
    END IF;
    RETURN v;
END
$$;
CREATE OR REPLACE FUNCTION qob_load.fit(v text, n int, tab text, col text) RETURNS text
LANGUAGE sql IMMUTABLE PARALLEL SAFE
AS $$ SELECT CASE WHEN length(v) <= n THEN v ELSE qob_load.too_long(v, n, tab, col) END $$;

-- The quote byte with which COPY (CSV, '|' between fields) takes every byte
-- of a file as data: a control byte the file does not hold. NULL when the
-- file holds none of them free, "\." (alone on a line it ends COPY's data
-- without an error) or a carriage return (COPY would take it for part of
-- the line end): such a file is split by hand.
-- With `taken`, another such byte than that one.
DROP FUNCTION IF EXISTS qob_load.copy_quote(bytea);
CREATE OR REPLACE FUNCTION qob_load.copy_quote(raw bytea, taken text DEFAULT '') RETURNS text
LANGUAGE plpgsql IMMUTABLE STRICT
AS $$
DECLARE
    i int;
BEGIN
    IF position('\x5c2e'::bytea IN raw) > 0 OR position('\x0d'::bytea IN raw) > 0 THEN
        RETURN NULL;
    END IF;
    FOREACH i IN ARRAY ARRAY[1, 2, 3, 4, 5, 6, 7, 8, 11, 14, 15, 16] LOOP
        IF chr(i) <> taken AND position(set_byte('\x00'::bytea, 0, i) IN raw) = 0 THEN
            RETURN chr(i);
        END IF;
    END LOOP;
    RETURN NULL;
END
$$;

CREATE OR REPLACE PROCEDURE qob_load.load_file(
    file_name text, table_name text, field_action text, vendor_id integer,
    OUT return_code text, OUT return_message text, OUT exttab_log_file_name text,
    OUT discard_file_name text, OUT bad_file_name text)
LANGUAGE plpgsql
SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
SET client_min_messages = warning
AS $$
DECLARE
    tab text := lower(table_name);
    rel regclass;
    dir text;
    raw bytea;
    content text;
    fmt text;
    pg_fmt text;
    zone text := current_setting('TimeZone');
    ncols int;
    names text[];
    types text[];
    limits int[];
    iso_tstamp boolean;
    own_time boolean[] := '{}';
    stage_cols text[] := '{}';
    casts text[] := '{}';
    copy_casts text[] := '{}';
    field text;
    quote_byte text;
    width int;
    direct boolean;
    skip_wider boolean := false;
    mixed boolean := false;
    split_sql text;
    pk text[];
    is_key boolean;
    repeated boolean;
    upsert text := '';
    fast_sql text;
    letter text;
    col_list text;
    fold_list text := '';
    update_list text := '';
    conflict text;
    cast_sql text;
    nlines bigint;
    nrejected bigint;
    nloaded bigint;
    r record;
    probe record;
    i int;
    pos int;
    line_no int;
    start_at int;
    piece bytea;
BEGIN
    exttab_log_file_name := '';
    discard_file_name := '';
    bad_file_name := '';

    -- Arguments: a bare data-file name, a traffic table of the load map, the letters.
    IF file_name IS NULL OR file_name !~ '^PDO_[A-Za-z0-9]+$' THEN
        RAISE EXCEPTION 'qob_load.load_file: not a data-file name: %', file_name
            USING ERRCODE = '22023';
    END IF;
    IF field_action IS NULL OR field_action !~ '^[ASN]*$' THEN
        RAISE EXCEPTION 'qob_load.load_file: field action must be letters A, S, N: %', field_action
            USING ERRCODE = '22023';
    END IF;
    IF vendor_id IS NULL OR vendor_id <= 0 THEN
        RAISE EXCEPTION 'qob_load.load_file: no vendor id' USING ERRCODE = '22023';
    END IF;
    IF tab IS NULL OR tab LIKE 'nc\_%'
       OR NOT EXISTS (SELECT 1 FROM public.lc_loadmap l WHERE lower(l.tabname) = tab) THEN
        RAISE EXCEPTION 'qob_load.load_file: % is not a traffic table of the load map', table_name
            USING ERRCODE = '22023';
    END IF;
    rel := to_regclass(format('public.%I', tab));
    IF rel IS NULL THEN
        RAISE EXCEPTION 'qob_load.load_file: table % does not exist', tab USING ERRCODE = '42P01';
    END IF;

    SELECT d.directory_path INTO dir FROM ox_compat.directories d
     WHERE d.directory_name = 'EXT_DAT_DIR' AND d.owner = 'SYS';
    IF dir IS NULL OR dir = '' THEN
        RAISE EXCEPTION 'qob_load.load_file: the directory EXT_DAT_DIR is not set'
            USING ERRCODE = '58P01';
    END IF;
    raw := pg_read_binary_file(rtrim(dir, '/') || '/' || file_name);

    SELECT s.tstamp_format INTO fmt FROM qob_load.settings s WHERE s.id = 1;
    fmt := coalesce(fmt, 'YYYYMMDDHH24MISS');
    pg_fmt := ox_compat.ora_format(fmt);
    -- The ISO form is what the server's own timestamp input reads, under every
    -- DateStyle and with no zone: a "tstamp" column without a zone then takes
    -- its field as any other column does (by COPY straight into the table
    -- when nothing else stands in the way).
    iso_tstamp := upper(fmt) = 'YYYY-MM-DD HH24:MI:SS';

    SELECT array_agg(a.attname::text ORDER BY a.attnum),
           array_agg(format_type(a.atttypid, a.atttypmod) ORDER BY a.attnum),
           array_agg(CASE WHEN a.atttypid IN ('varchar'::regtype, 'bpchar'::regtype) AND a.atttypmod > 4
                          THEN a.atttypmod - 4 END ORDER BY a.attnum)
      INTO names, types, limits
      FROM pg_attribute a WHERE a.attrelid = rel AND a.attnum > 0 AND NOT a.attisdropped;
    ncols := coalesce(array_length(names, 1), 0);
    IF ncols = 0 THEN
        RAISE EXCEPTION 'qob_load.load_file: table % has no columns', tab USING ERRCODE = '42P01';
    END IF;
    SELECT array_agg(a.attname::text) INTO pk
      FROM pg_index x JOIN pg_attribute a ON a.attrelid = x.indrelid AND a.attnum = ANY (x.indkey)
     WHERE x.indrelid = rel AND x.indisprimary;

    -- One cast per column; letters from the fourth column on.
    -- (casts read the fields f[i] of a split line, copy_casts the columns c<i> of the COPY staging)
    FOR i IN 1 .. ncols LOOP
        own_time := own_time || ((types[i] LIKE 'time%' OR types[i] = 'date' OR lower(names[i]) = 'tstamp')
                                 AND NOT (lower(names[i]) = 'tstamp' AND iso_tstamp
                                          AND types[i] LIKE 'timestamp%without time zone'));
        FOREACH field IN ARRAY ARRAY[format('f[%s]', i), format('c%s', i)] LOOP
            IF own_time[i] AND lower(names[i]) = 'tstamp' THEN
                -- read while the zone is UTC (below): the wall time as written, gaps included
                cast_sql := format('to_timestamp(nullif(%s, ''''), %L)::timestamp::%s',
                                   field, pg_fmt, types[i]);
            ELSIF own_time[i] AND (types[i] LIKE 'timestamp%' OR types[i] = 'date') THEN
                cast_sql := format('qob_load.time_value(nullif(%s, ''''), %L)::%s',
                                   field, zone, types[i]);
            ELSIF field LIKE 'c%' AND NOT own_time[i] THEN
                -- the staging column has the table's type: COPY has read it as an insert would
                cast_sql := field;
            ELSIF limits[i] IS NOT NULL THEN
                -- an explicit cast to a bounded type would cut a longer value short
                cast_sql := format('qob_load.fit(nullif(%s, ''''), %s, %L, %L)::%s',
                                   field, limits[i], tab, names[i], types[i]);
            ELSE
                cast_sql := format('nullif(%s, '''')::%s', field, types[i]);
            END IF;
            IF field LIKE 'f[%' THEN
                casts := casts || cast_sql;
            ELSE
                copy_casts := copy_casts || cast_sql;
                stage_cols := stage_cols || format('c%s %s', i, CASE WHEN cast_sql = field THEN types[i]
                                                                     ELSE 'text' END);
            END IF;
        END LOOP;
    END LOOP;
    cast_sql := 'SELECT line_no';
    FOR i IN 1 .. ncols LOOP
        cast_sql := cast_sql || format(', %s AS %I', casts[i], names[i]);
    END LOOP;

    SELECT string_agg(format('%I', n), ', ' ORDER BY o) INTO col_list
      FROM unnest(names) WITH ORDINALITY AS u(n, o);
    IF pk IS NOT NULL THEN
        FOR i IN 1 .. ncols LOOP
            is_key := names[i] = ANY (pk);
            letter := CASE WHEN i >= 4 THEN coalesce(nullif(substr(field_action, i - 3, 1), ''), 'N')
                           ELSE 'S' END;
            IF fold_list <> '' THEN
                fold_list := fold_list || ', ';
            END IF;
            IF is_key THEN
                fold_list := fold_list || format('%I', names[i]);
            ELSIF letter = 'A' THEN
                fold_list := fold_list || format('sum(%1$I) AS %1$I', names[i]);
                update_list := update_list || format(
                    ', %1$I = CASE WHEN EXCLUDED.%1$I IS NULL THEN t.%1$I '
                    'ELSE coalesce(t.%1$I, 0) + EXCLUDED.%1$I END', names[i]);
            ELSE
                fold_list := fold_list || format(
                    '(array_agg(%1$I ORDER BY line_no DESC) FILTER (WHERE %1$I IS NOT NULL))[1] AS %1$I',
                    names[i]);
                IF letter = 'S' THEN
                    update_list := update_list || format(', %1$I = coalesce(EXCLUDED.%1$I, t.%1$I)',
                                                         names[i]);
                END IF;
            END IF;
        END LOOP;
        SELECT string_agg(format('%I', k), ', ') INTO conflict FROM unnest(pk) AS k;
        upsert := format(' ON CONFLICT (%s) DO %s', conflict,
                         CASE WHEN update_list = '' THEN 'NOTHING'
                              ELSE 'UPDATE SET ' || substr(update_list, 3) END);
    END IF;

    -- A file of valid text whose every line casts, whose keys do not repeat
    -- and are not in the table yet, goes in with one plain INSERT; one whose
    -- keys are there already with one INSERT ... ON CONFLICT. Anything else
    -- (a line to reject, a repeated key) undoes the statement and takes the
    -- careful path below. (The loader writes no empty line, so the file's
    -- line feeds count its lines.)
    --
    -- The quickest form lets COPY split the lines into a staging table whose
    -- columns have the table's types (text for the time columns, which have
    -- conversions of their own): CSV with '|' between fields and, as its quote (and
    -- escape), a control byte the file does not hold, so that every byte is
    -- data (a backslash included) and an empty field is NULL. COPY takes
    -- every line or raises, so its row count is the file's line count. Left
    -- to the split: a table of one column (COPY would take an empty line
    -- for a row), a file holding "\." (alone on a line it ends COPY's data
    -- without an error) or a carriage return (COPY would take it for part
    -- of the line end).
    -- The lines carry ncols fields or all ncols + 1 with the last empty; a
    -- file that mixes both, or any other failure (no right to read server
    -- files by COPY included), undoes this block and goes on below.
    IF ncols >= 2 THEN
        quote_byte := qob_load.copy_quote(raw);
    END IF;
    -- Straight into the table, when every column takes its field as COPY
    -- reads it (no date or time column, and a "tstamp" only in the ISO form:
    -- the others have conversions of their own or read the zone, which is
    -- UTC while fields are cast; no rule and no column an INSERT may not
    -- set, which COPY would pass by)
    -- and the file's keys are new: a repeated or stored key, a value COPY
    -- refuses (one a cast would cut short included) or lines of ncols + 1
    -- fields undo it, and the staged forms below take the file.
    direct := quote_byte IS NOT NULL
              AND NOT (true = ANY (own_time))
              AND NOT EXISTS (SELECT 1 FROM pg_rewrite w WHERE w.ev_class = rel)
              AND NOT EXISTS (SELECT 1 FROM pg_attribute a WHERE a.attrelid = rel AND a.attnum > 0
                                 AND NOT a.attisdropped
                                 AND (a.attidentity = 'a' OR a.attgenerated <> ''));
    IF direct THEN
        BEGIN
            EXECUTE format('COPY %s (%s) FROM %L WITH (FORMAT csv, DELIMITER ''|'', '
                           'QUOTE %L, NULL '''', ENCODING ''UTF8'')',
                           rel, col_list, rtrim(dir, '/') || '/' || file_name, quote_byte);
            GET DIAGNOSTICS nloaded = ROW_COUNT;
            return_code := 'SUCCESS';
            return_message := left(format('%s lines, %s rows written into %s, 0 lines rejected',
                                          nloaded, nloaded, tab), 511);
            RETURN;
        EXCEPTION WHEN OTHERS THEN
            NULL;
        END;
    END IF;
    -- width is the staging table's: ncols or ncols + 1 columns for COPY, 0 for the split by hand.
    -- Lines of both widths (a file where only some rows lack their last
    -- column) are staged whole, one line a row (width -1: a second free
    -- control byte as COPY's delimiter), and split by the same statement as
    -- the split by hand, which takes either width.
    -- (the fields of a line are split once, and an empty last one past the
    -- table's columns is merely not read)
    split_sql := format('INSERT INTO %s AS t (%s) SELECT %s FROM '
                        '(SELECT string_to_array(l, ''|'') AS f FROM %%s OFFSET 0) x '
                        'WHERE cardinality(f) = %s OR (cardinality(f) = %s AND f[%s] = '''')',
                        rel, col_list, array_to_string(casts, ', '), ncols, ncols + 1, ncols + 1);
    FOREACH width IN ARRAY CASE WHEN quote_byte IS NULL THEN ARRAY[0]
                                ELSE ARRAY[ncols, ncols + 1, -1, 0] END LOOP
        CONTINUE WHEN width = ncols + 1 AND skip_wider;
        CONTINUE WHEN width = -1 AND NOT mixed;
        BEGIN
            IF width = 0 THEN
                content := convert_from(raw, 'UTF8');
                nlines := length(content) - length(replace(content, E'\n', ''))
                          + CASE WHEN content = '' OR right(content, 1) = E'\n' THEN 0 ELSE 1 END;
                fast_sql := format(split_sql, 'string_to_table($1, E''\n'') AS l WHERE l <> ''''');
            ELSIF width = -1 THEN
                DROP TABLE IF EXISTS qob_stage_copy;
                CREATE TEMP TABLE qob_stage_copy (l text) ON COMMIT DROP;
                EXECUTE format('COPY qob_stage_copy FROM %L WITH (FORMAT csv, DELIMITER %L, '
                               'QUOTE %L, NULL '''', ENCODING ''UTF8'')',
                               rtrim(dir, '/') || '/' || file_name, qob_load.copy_quote(raw, quote_byte),
                               quote_byte);
                GET DIAGNOSTICS nlines = ROW_COUNT;
                -- an empty line is a NULL row here, which leaves nloaded short
                fast_sql := format(split_sql, 'qob_stage_copy WHERE l IS NOT NULL');
            ELSE
                DROP TABLE IF EXISTS qob_stage_copy;
                EXECUTE format('CREATE TEMP TABLE qob_stage_copy (%s) ON COMMIT DROP',
                               array_to_string(stage_cols || CASE WHEN width > ncols
                                                                  THEN ARRAY[format('c%s text', width)]
                                                                  ELSE '{}' END, ', '));
                EXECUTE format('COPY qob_stage_copy FROM %L WITH (FORMAT csv, DELIMITER ''|'', '
                               'QUOTE %L, NULL '''', ENCODING ''UTF8'')',
                               rtrim(dir, '/') || '/' || file_name, quote_byte);
                GET DIAGNOSTICS nlines = ROW_COUNT;
                fast_sql := format('INSERT INTO %s AS t (%s) SELECT %s FROM qob_stage_copy%s',
                                   rel, col_list, array_to_string(copy_casts, ', '),
                                   CASE WHEN width > ncols THEN format(' WHERE c%s IS NULL', width)
                                        ELSE '' END);
            END IF;
            PERFORM set_config('TimeZone', 'UTC', true);
            BEGIN
                EXECUTE fast_sql USING content;
            EXCEPTION WHEN unique_violation THEN
                IF upsert = '' THEN
                    RAISE;
                END IF;
                EXECUTE fast_sql || upsert USING content;
            END;
            GET DIAGNOSTICS nloaded = ROW_COUNT;
            IF nloaded <> nlines THEN
                RAISE EXCEPTION 'lines to look at one by one' USING ERRCODE = 'P0001';
            END IF;
            PERFORM set_config('TimeZone', zone, true);
            return_code := 'SUCCESS';
            return_message := left(format('%s lines, %s rows written into %s, 0 lines rejected',
                                          nlines, nloaded, tab), 511);
            RETURN;
        EXCEPTION WHEN OTHERS THEN
            PERFORM set_config('TimeZone', zone, true);
            -- only a field count that differs tries the other width, and then both
            skip_wider := width = ncols AND SQLSTATE <> '22P04';
            mixed := width = ncols + 1 AND SQLSTATE = '22P04';
        END;
    END LOOP;

    -- The lines, in file order. A file that is not valid text as a whole is
    -- read line by line, and the lines that are not go to the rejects.
    DROP TABLE IF EXISTS qob_stage_lines;
    CREATE TEMP TABLE qob_stage_lines (line_no int, line text) ON COMMIT DROP;
    DROP TABLE IF EXISTS qob_stage_rejects;
    CREATE TEMP TABLE qob_stage_rejects (line_no int, line_text text, error text) ON COMMIT DROP;
    BEGIN
        content := convert_from(raw, 'UTF8');
        INSERT INTO qob_stage_lines
            SELECT t.n::int, t.l FROM string_to_table(content, E'\n') WITH ORDINALITY AS t(l, n)
             WHERE t.l <> '';
    EXCEPTION WHEN character_not_in_repertoire OR untranslatable_character THEN
        line_no := 0;
        start_at := 1;
        LOOP
            pos := position('\x0a'::bytea IN substr(raw, start_at));
            piece := CASE WHEN pos = 0 THEN substr(raw, start_at) ELSE substr(raw, start_at, pos - 1) END;
            line_no := line_no + 1;
            IF length(piece) > 0 THEN
                BEGIN
                    INSERT INTO qob_stage_lines VALUES (line_no, convert_from(piece, 'UTF8'));
                EXCEPTION WHEN character_not_in_repertoire OR untranslatable_character THEN
                    INSERT INTO qob_stage_rejects VALUES (line_no, encode(piece, 'escape'), SQLERRM);
                END;
            END IF;
            EXIT WHEN pos = 0;
            start_at := start_at + pos;
        END LOOP;
    END;

    -- Fields: ncols of them, or ncols + 1 with the last one empty.
    DROP TABLE IF EXISTS qob_stage_fields;
    CREATE TEMP TABLE qob_stage_fields (line_no int, f text[]) ON COMMIT DROP;
    INSERT INTO qob_stage_fields
        SELECT s.line_no, string_to_array(s.line, '|') FROM qob_stage_lines s;
    UPDATE qob_stage_fields SET f = f[1:ncols]
     WHERE cardinality(f) = ncols + 1 AND f[ncols + 1] = '';
    INSERT INTO qob_stage_rejects
        SELECT s.line_no, l.line,
               format('%s fields, the table has %s columns', cardinality(s.f), ncols)
          FROM qob_stage_fields s JOIN qob_stage_lines l ON l.line_no = s.line_no
         WHERE cardinality(s.f) <> ncols;
    DELETE FROM qob_stage_fields s WHERE cardinality(s.f) <> ncols;
    SELECT count(*) INTO nlines FROM qob_stage_lines;
    nlines := nlines + (SELECT count(*) FROM qob_stage_rejects r0
                         WHERE NOT EXISTS (SELECT 1 FROM qob_stage_lines l WHERE l.line_no = r0.line_no));

    -- Typed rows; a line whose values do not cast goes to the rejects.
    PERFORM set_config('TimeZone', 'UTC', true);
    DROP TABLE IF EXISTS qob_stage_rows;
    BEGIN
        EXECUTE format('CREATE TEMP TABLE qob_stage_rows ON COMMIT DROP AS %s FROM qob_stage_fields',
                       cast_sql);
    EXCEPTION WHEN OTHERS THEN
        FOR r IN SELECT s.line_no, s.f, l.line FROM qob_stage_fields s
                   JOIN qob_stage_lines l ON l.line_no = s.line_no ORDER BY s.line_no LOOP
            BEGIN
                EXECUTE format('%s FROM (SELECT $1 AS line_no, $2 AS f) one', cast_sql)
                    INTO probe USING r.line_no, r.f;
            EXCEPTION WHEN OTHERS THEN
                INSERT INTO qob_stage_rejects VALUES (r.line_no, r.line, SQLERRM);
                DELETE FROM qob_stage_fields s WHERE s.line_no = r.line_no;
            END;
        END LOOP;
        EXECUTE format('CREATE TEMP TABLE qob_stage_rows ON COMMIT DROP AS %s FROM qob_stage_fields',
                       cast_sql);
    END;

    PERFORM set_config('TimeZone', zone, true);

    IF pk IS NULL THEN
        EXECUTE format('INSERT INTO %s (%s) SELECT %s FROM qob_stage_rows ORDER BY line_no',
                       rel, col_list, col_list);
    ELSE
        -- Folding is needed only when the file repeats a key.
        EXECUTE format('SELECT EXISTS (SELECT 1 FROM qob_stage_rows GROUP BY %s HAVING count(*) > 1)',
                       conflict) INTO repeated;
        EXECUTE format('INSERT INTO %s AS t (%s) SELECT %s FROM qob_stage_rows %s%s',
                       rel, col_list, CASE WHEN repeated THEN fold_list ELSE col_list END,
                       CASE WHEN repeated THEN 'GROUP BY ' || conflict ELSE '' END, upsert);
    END IF;
    GET DIAGNOSTICS nloaded = ROW_COUNT;

    INSERT INTO qob_load.rejects (file_name, table_name, line_no, line_text, error)
        SELECT load_file.file_name, tab, s.line_no, s.line_text, s.error FROM qob_stage_rejects s;
    GET DIAGNOSTICS nrejected = ROW_COUNT;

    IF nrejected = 0 THEN
        return_code := 'SUCCESS';
    ELSE
        return_code := 'PARTIAL';
        bad_file_name := left('qob_load.rejects:' || file_name, 255);
    END IF;
    return_message := left(format('%s lines, %s rows written into %s, %s lines rejected',
                                  nlines, nloaded, tab, nrejected), 511);
END
$$;

REVOKE ALL ON ALL PROCEDURES IN SCHEMA qob_load FROM PUBLIC;
