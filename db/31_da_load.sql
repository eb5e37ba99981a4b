-- Data availability: the facts the loaders record beside the traffic rows,
-- and the procedures that load them.
--
-- da_load.blocks_load_file reads a block file ("DABLK..." in the EXT_DAT_DIR
-- directory, lines block_id|instance_id|entity_id|first value|start|end|load
-- time) into da_loaded_blocks; da_load.intervals_load_file reads an interval
-- file ("DATAB...", lines vendor_id|table name|frequency_id|start|end) into
-- jtl_loaded_table_interval; da_load.da_tables_load_data adds one row count
-- per table, interval length and start day to da_table_row_counts. Times in
-- the files are local wall times "DDMonYYHH24MISS" (05Jan09143000), the start
-- day "YYYYMonDDHH24MISS" (2009Jan05000000); no zone conversion is made.
--
-- A fact already stored is kept as it is; within one file the first line of
-- a fact wins. Counts accumulate. The file procedures take
-- only a bare file name of their own prefix and their own table; lines that
-- cannot be split or cast go to qob_load.rejects and the answer is then
-- "PARTIAL". An unreadable file or a bad argument raises an error: the call
-- fails and the loader keeps the file. The procedures commit nothing
-- themselves: their work is the caller's (committed at once in autocommit, or
-- with the caller's transaction, which may hold several calls).
-- Safe to apply again.

CREATE SCHEMA IF NOT EXISTS da_load;

CREATE TABLE IF NOT EXISTS da_loaded_blocks (
    block_id      integer NOT NULL,
    instance_id   integer,
    entity_id     integer NOT NULL,
    element_value varchar(4000) NOT NULL,
    start_time    timestamp(0) NOT NULL,
    end_time      timestamp(0),
    load_time     timestamp(0),
    PRIMARY KEY (block_id, entity_id, element_value, start_time)
);

CREATE TABLE IF NOT EXISTS jtl_loaded_table_interval (
    vendor_id    integer NOT NULL,
    table_name   varchar(128) NOT NULL,
    frequency_id integer,
    start_time   timestamp(0) NOT NULL,
    end_time     timestamp(0),
    load_time    timestamp(0) NOT NULL DEFAULT localtimestamp(0),
    PRIMARY KEY (vendor_id, table_name, start_time)
);

CREATE TABLE IF NOT EXISTS da_table_row_counts (
    table_id         integer NOT NULL,
    interval_seconds integer NOT NULL,
    start_day        timestamp(0) NOT NULL,
    row_count        bigint NOT NULL,
    PRIMARY KEY (table_id, interval_seconds, start_day)
);

-- A DA time field "DDMonYYHH24MISS" as a wall time, with no zone involved
-- (a zone would move a time inside a daylight-saving gap): the select-list
-- expression of the field whose expression is `field`.
CREATE OR REPLACE FUNCTION da_load.time_of(field text) RETURNS text
LANGUAGE sql IMMUTABLE STRICT
AS $$ SELECT format('(to_date(substr(%1$s, 1, 7), ''DDMonYY'') + substr(%1$s, 8, 6)::time)::timestamp(0)',
                    field) $$;

-- The same for field k of a staged line.
CREATE OR REPLACE FUNCTION da_load.time_field(k int) RETURNS text
LANGUAGE sql IMMUTABLE STRICT
AS $$ SELECT da_load.time_of(format('split_part(line, ''|'', %s)', k)) $$;

-- A copied time field that is not 13 characters long: the COPY way gives the
-- file up to the line by line one, which rejects the line.
CREATE OR REPLACE FUNCTION da_load.not_a_time(v text) RETURNS text
LANGUAGE plpgsql IMMUTABLE
AS $$
BEGIN
    RAISE EXCEPTION 'a time field is not DDMonYYHH24MISS: %', v USING ERRCODE = '22007';
END
$$;

-- The same for column c<k> of the COPY staging; one of another length gives the COPY way up.
CREATE OR REPLACE FUNCTION da_load.copied_time(k int) RETURNS text
LANGUAGE sql IMMUTABLE STRICT
AS $$ SELECT da_load.time_of(format('(CASE WHEN length(c%1$s) = 13 THEN c%1$s ELSE da_load.not_a_time(c%1$s) END)',
                                    k)) $$;

-- The path of a DA file: a bare name of the prefix in EXT_DAT_DIR; an error for any other.
CREATE OR REPLACE FUNCTION da_load.file_path(file_name text, prefix text) RETURNS text
LANGUAGE plpgsql STABLE
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    dir text;
BEGIN
    IF file_name IS NULL OR file_name !~ ('^' || prefix || '[A-Za-z0-9]+$') THEN
        RAISE EXCEPTION 'da_load: not a % file name: %', prefix, file_name USING ERRCODE = '22023';
    END IF;
    SELECT d.directory_path INTO dir FROM ox_compat.directories d
     WHERE d.directory_name = 'EXT_DAT_DIR' AND d.owner = 'SYS';
    IF dir IS NULL OR dir = '' THEN
        RAISE EXCEPTION 'da_load: the directory EXT_DAT_DIR is not set' USING ERRCODE = '58P01';
    END IF;
    RETURN rtrim(dir, '/') || '/' || file_name;
END
$$;

-- The quick way for a file of new, clean facts: COPY splits the lines into
-- da_stage_copy (columns c1..c<nfields>, an empty field NULL), and one
-- `statement` (its %s the select list `casts` over those columns) inserts
-- them, with its `conflict` clause only when a fact is stored already or
-- repeated; a seq scan of the new temporary table reads it in file order, so
-- the first line of a fact still wins. Any failure -- a line COPY cannot split
-- into nfields fields, a value that does not cast or does not fit, a time
-- field of another length, "\." or a carriage return in the file -- undoes
-- it all and answers NULL, and the file goes the careful way, line by line.
DROP FUNCTION IF EXISTS da_load.copy_rows(text, text, int, text, text);
CREATE OR REPLACE FUNCTION da_load.copy_rows(file_name text, prefix text, nfields int,
                                             statement text, conflict text, casts text,
                                             OUT lines bigint, OUT written bigint)
LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    path text := da_load.file_path(file_name, prefix);
    quote_byte text := qob_load.copy_quote(pg_read_binary_file(path));
BEGIN
    IF quote_byte IS NULL THEN
        RETURN;
    END IF;
    BEGIN
        DROP TABLE IF EXISTS da_stage_copy;
        EXECUTE format('CREATE TEMP TABLE da_stage_copy (%s) ON COMMIT DROP',
                       (SELECT string_agg(format('c%s text', k), ', ') FROM generate_series(1, nfields) AS k));
        EXECUTE format('COPY da_stage_copy FROM %L WITH (FORMAT csv, DELIMITER ''|'', QUOTE %L, '
                       'NULL '''', ENCODING ''UTF8'')', path, quote_byte);
        GET DIAGNOSTICS lines = ROW_COUNT;
        -- new facts go in by a plain INSERT, far cheaper than one that settles conflicts
        BEGIN
            EXECUTE format(statement, casts);
        EXCEPTION WHEN unique_violation THEN
            EXECUTE format(statement || conflict, casts);
        END;
        GET DIAGNOSTICS written = ROW_COUNT;
    EXCEPTION WHEN OTHERS THEN
        lines := NULL;
        written := NULL;
    END;
END
$$;

-- Stages a DA file: its lines in da_stage_lines; a line that is not text,
-- has not exactly nfields fields or a time field (time_fields) of another
-- length goes to da_stage_rejects instead.
CREATE OR REPLACE FUNCTION da_load.stage_file(file_name text, prefix text, nfields int,
                                              time_fields int[])
RETURNS void
LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    raw bytea;
    pos int;
    start_at int := 1;
    line_no int := 0;
    piece bytea;
    bad_time text := 'false';
    k int;
BEGIN
    raw := pg_read_binary_file(da_load.file_path(file_name, prefix));

    DROP TABLE IF EXISTS da_stage_lines;
    CREATE TEMP TABLE da_stage_lines (line_no int, line text) ON COMMIT DROP;
    DROP TABLE IF EXISTS da_stage_rejects;
    CREATE TEMP TABLE da_stage_rejects (line_no int, line_text text, error text) ON COMMIT DROP;
    BEGIN
        INSERT INTO da_stage_lines
            SELECT t.n::int, t.l FROM string_to_table(convert_from(raw, 'UTF8'), E'\n')
                                      WITH ORDINALITY AS t(l, n)
             WHERE t.l <> '';
    EXCEPTION WHEN character_not_in_repertoire OR untranslatable_character THEN
        LOOP
            pos := position('\x0a'::bytea IN substr(raw, start_at));
            piece := CASE WHEN pos = 0 THEN substr(raw, start_at) ELSE substr(raw, start_at, pos - 1) END;
            line_no := line_no + 1;
            IF length(piece) > 0 THEN
                BEGIN
                    INSERT INTO da_stage_lines VALUES (line_no, convert_from(piece, 'UTF8'));
                EXCEPTION WHEN character_not_in_repertoire OR untranslatable_character THEN
                    INSERT INTO da_stage_rejects VALUES (line_no, encode(piece, 'escape'), SQLERRM);
                END;
            END IF;
            EXIT WHEN pos = 0;
            start_at := start_at + pos;
        END LOOP;
    END;

    -- Counting separators and measuring fields is cheap; a regular expression per line is not.
    FOREACH k IN ARRAY time_fields LOOP
        bad_time := bad_time || format(' OR length(split_part(line, ''|'', %s)) <> 13', k);
    END LOOP;
    EXECUTE format('INSERT INTO da_stage_rejects SELECT line_no, line, CASE WHEN '
                   'length(line) - length(replace(line, ''|'', '''')) <> %1$s - 1 '
                   'THEN ''a line has %1$s fields'' ELSE ''a time field is not DDMonYYHH24MISS'' END '
                   'FROM da_stage_lines WHERE length(line) - length(replace(line, ''|'', '''')) <> %1$s - 1 '
                   'OR %2$s', nfields, bad_time);
    DELETE FROM da_stage_lines l USING da_stage_rejects r WHERE r.line_no = l.line_no;
END
$$;

-- Inserts the staged lines with `statement`, whose %s is the select list
-- `casts` over da_stage_lines; when a line does not cast, the lines that do
-- not go to the rejects first and the rest is inserted. The rows written.
CREATE OR REPLACE FUNCTION da_load.insert_rows(statement text, casts text) RETURNS bigint
LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    r record;
    probe record;
    written bigint;
BEGIN
    BEGIN
        EXECUTE format(statement, casts);
        GET DIAGNOSTICS written = ROW_COUNT;
        RETURN written;
    EXCEPTION WHEN data_exception THEN
        FOR r IN SELECT l.line_no, l.line FROM da_stage_lines l ORDER BY l.line_no LOOP
            BEGIN
                EXECUTE format('SELECT %s FROM (SELECT $1 AS line) one', casts) INTO probe USING r.line;
            EXCEPTION WHEN OTHERS THEN
                INSERT INTO da_stage_rejects VALUES (r.line_no, r.line, SQLERRM);
                DELETE FROM da_stage_lines l WHERE l.line_no = r.line_no;
            END;
        END LOOP;
    END;
    EXECUTE format(statement, casts);
    GET DIAGNOSTICS written = ROW_COUNT;
    RETURN written;
END
$$;

-- The answer of a file procedure: rejects kept, then the code and message.
-- `copied` is the line count of a file that went in by COPY (nothing
-- rejected), NULL for one staged line by line.
DROP FUNCTION IF EXISTS da_load.finish_file(text, text, bigint);
CREATE OR REPLACE FUNCTION da_load.finish_file(file_name text, table_name text, written bigint,
                                               copied bigint,
                                               OUT return_code text, OUT return_message text,
                                               OUT bad_file_name text)
LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
    nlines bigint := copied;
    nrejected bigint := 0;
BEGIN
    IF copied IS NULL THEN
        SELECT (SELECT count(*) FROM da_stage_lines) + (SELECT count(*) FROM da_stage_rejects)
          INTO nlines;
        INSERT INTO qob_load.rejects (file_name, table_name, line_no, line_text, error)
            SELECT finish_file.file_name, finish_file.table_name, s.line_no, s.line_text, s.error
              FROM da_stage_rejects s;
        GET DIAGNOSTICS nrejected = ROW_COUNT;
    END IF;
    bad_file_name := '';
    IF nrejected = 0 THEN
        return_code := 'SUCCESS';
    ELSE
        return_code := 'PARTIAL';
        bad_file_name := left('qob_load.rejects:' || file_name, 255);
    END IF;
    return_message := left(format('%s lines, %s facts written into %s, %s lines rejected',
                                  nlines, written, table_name, nrejected), 511);
END
$$;

CREATE OR REPLACE PROCEDURE da_load.blocks_load_file(
    file_name text, table_name text,
    OUT return_code text, OUT return_message text, OUT exttab_log_file_name text,
    OUT discard_file_name text, OUT bad_file_name text)
LANGUAGE plpgsql
SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
SET client_min_messages = warning
AS $$
DECLARE
    written bigint;
    copied bigint;
    answer record;
    -- %s: the rows' source; its own %%s the select list
    insert_sql constant text :=
        'INSERT INTO public.da_loaded_blocks '
        '(block_id, instance_id, entity_id, element_value, start_time, end_time, load_time) '
        'SELECT %%s FROM %s';
    conflict constant text := ' ON CONFLICT (block_id, entity_id, element_value, start_time) DO NOTHING';
BEGIN
    IF table_name IS DISTINCT FROM 'da_loaded_blocks' THEN
        RAISE EXCEPTION 'da_load.blocks_load_file: loads only da_loaded_blocks, not %', table_name
            USING ERRCODE = '22023';
    END IF;
    SELECT c.lines, c.written INTO copied, written FROM da_load.copy_rows(
        file_name, 'DABLK', 7, format(insert_sql, 'da_stage_copy'), conflict,
        'coalesce(c1, '''')::int AS block_id, c2::int AS instance_id, coalesce(c3, '''')::int AS entity_id, '
        'qob_load.fit(coalesce(c4, ''''), 4000, ''da_loaded_blocks'', ''element_value'') AS element_value, '
        || da_load.copied_time(5) || ' AS start_time, '
        || da_load.copied_time(6) || ' AS end_time, '
        || da_load.copied_time(7) || ' AS load_time') c;
    IF copied IS NULL THEN
        PERFORM da_load.stage_file(file_name, 'DABLK', 7, ARRAY[5, 6, 7]);
        written := da_load.insert_rows(
            format(insert_sql, 'da_stage_lines ORDER BY line_no') || conflict,
            'split_part(line, ''|'', 1)::int AS block_id, '
            'nullif(split_part(line, ''|'', 2), '''')::int AS instance_id, '
            'split_part(line, ''|'', 3)::int AS entity_id, '
            'qob_load.fit(split_part(line, ''|'', 4), 4000, ''da_loaded_blocks'', ''element_value'') '
            'AS element_value, '
            || da_load.time_field(5) || ' AS start_time, '
            || da_load.time_field(6) || ' AS end_time, ' || da_load.time_field(7) || ' AS load_time');
    END IF;
    answer := da_load.finish_file(file_name, 'da_loaded_blocks', written, copied);
    return_code := answer.return_code;
    return_message := answer.return_message;
    bad_file_name := answer.bad_file_name;
    exttab_log_file_name := '';
    discard_file_name := '';
END
$$;

CREATE OR REPLACE PROCEDURE da_load.intervals_load_file(
    file_name text, table_name text,
    OUT return_code text, OUT return_message text, OUT exttab_log_file_name text,
    OUT discard_file_name text, OUT bad_file_name text)
LANGUAGE plpgsql
SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
SET client_min_messages = warning
AS $$
#variable_conflict use_column
DECLARE
    written bigint;
    copied bigint;
    answer record;
    insert_sql constant text :=
        'INSERT INTO public.jtl_loaded_table_interval '
        '(vendor_id, table_name, frequency_id, start_time, end_time) '
        'SELECT %%s FROM %s';
    conflict constant text := ' ON CONFLICT (vendor_id, table_name, start_time) DO NOTHING';
BEGIN
    IF table_name IS DISTINCT FROM 'jtl_loaded_table_interval' THEN
        RAISE EXCEPTION 'da_load.intervals_load_file: loads only jtl_loaded_table_interval, not %',
            table_name USING ERRCODE = '22023';
    END IF;
    SELECT c.lines, c.written INTO copied, written FROM da_load.copy_rows(
        file_name, 'DATAB', 5, format(insert_sql, 'da_stage_copy WHERE c2 IS NOT NULL'), conflict,
        'coalesce(c1, '''')::int AS vendor_id, '
        'qob_load.fit(c2, 128, ''jtl_loaded_table_interval'', ''table_name'')::varchar(128) AS table_name, '
        'coalesce(c3, '''')::int AS frequency_id, '
        || da_load.copied_time(4) || ' AS start_time, '
        || da_load.copied_time(5) || ' AS end_time') c;
    IF copied IS NULL THEN
        PERFORM da_load.stage_file(file_name, 'DATAB', 5, ARRAY[4, 5]);
        written := da_load.insert_rows(
            format(insert_sql, 'da_stage_lines WHERE split_part(line, ''|'', 2) <> '''' ORDER BY line_no')
            || conflict,
            'split_part(line, ''|'', 1)::int AS vendor_id, '
            'qob_load.fit(split_part(line, ''|'', 2), 128, ''jtl_loaded_table_interval'', ''table_name'')'
            '::varchar(128) AS table_name, '
            'split_part(line, ''|'', 3)::int AS frequency_id, ' || da_load.time_field(4) || ' AS start_time, '
            || da_load.time_field(5) || ' AS end_time');
    END IF;
    answer := da_load.finish_file(file_name, 'jtl_loaded_table_interval', written, copied);
    return_code := answer.return_code;
    return_message := answer.return_message;
    bad_file_name := answer.bad_file_name;
    exttab_log_file_name := '';
    discard_file_name := '';
END
$$;

CREATE OR REPLACE PROCEDURE da_load.da_tables_load_data(
    p_table_id integer, p_interval integer, p_num_rows integer, p_startdate text,
    OUT return_message text)
LANGUAGE plpgsql
SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
SET client_min_messages = warning
AS $$
DECLARE
    day timestamp(0);
    total bigint;
BEGIN
    IF p_table_id IS NULL
       OR NOT EXISTS (SELECT 1 FROM public.jtd_dict_table d WHERE d.table_id = p_table_id) THEN
        RAISE EXCEPTION 'da_load.da_tables_load_data: % is not a dictionary table id', p_table_id
            USING ERRCODE = '22023';
    END IF;
    IF p_interval IS NULL OR p_interval < 0 OR p_num_rows IS NULL OR p_num_rows <= 0 THEN
        RAISE EXCEPTION 'da_load.da_tables_load_data: interval % and row count % must be positive',
            p_interval, p_num_rows USING ERRCODE = '22023';
    END IF;
    IF p_startdate IS NULL OR p_startdate !~ '^[0-9]{4}[A-Za-z]{3}[0-9]{8}$' THEN
        RAISE EXCEPTION 'da_load.da_tables_load_data: not a day YYYYMonDDHH24MISS: %', p_startdate
            USING ERRCODE = '22007';
    END IF;
    day := to_date(substr(p_startdate, 1, 9), 'YYYYMonDD') + substr(p_startdate, 10, 6)::time;

    INSERT INTO public.da_table_row_counts AS t (table_id, interval_seconds, start_day, row_count)
        VALUES (p_table_id, p_interval, day, p_num_rows)
    ON CONFLICT (table_id, interval_seconds, start_day)
        DO UPDATE SET row_count = t.row_count + EXCLUDED.row_count
    RETURNING t.row_count INTO total;
    return_message := format('table %s, interval %s, day %s: %s rows added, %s in all',
                             p_table_id, p_interval, day, p_num_rows, total);
END
$$;

REVOKE ALL ON ALL FUNCTIONS IN SCHEMA da_load FROM PUBLIC;
REVOKE ALL ON ALL PROCEDURES IN SCHEMA da_load FROM PUBLIC;
