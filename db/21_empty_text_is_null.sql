-- An empty text in the configuration is no value, as on the server the
-- configuration was written for, where '' is NULL: the loader's statements
-- compare and filter names with that rule (a load-map row whose colname is
-- empty is no column). Every text written into a configuration table is
-- stored as NULL when it is empty (the alarm tables, made later in the kit,
-- take the same trigger there). Safe to apply again.

CREATE OR REPLACE FUNCTION ox_compat.empty_text_is_null() RETURNS trigger
LANGUAGE plpgsql
SET search_path = pg_catalog
AS $$
DECLARE
    row jsonb := to_jsonb(NEW);
BEGIN
    -- The trigger's arguments name the char(n) columns: '' reaches a trigger
    -- there as blanks, so blanks alone are no value in them.
    IF row @? '$.* ? (@ == "")'
       OR (TG_NARGS > 0 AND EXISTS (SELECT 1 FROM jsonb_each_text(row) AS e
                                     WHERE e.key = ANY (TG_ARGV) AND e.value ~ '^ *$')) THEN
        NEW := jsonb_populate_record(NEW,
                   (SELECT jsonb_object_agg(e.key, CASE WHEN e.value = '""'::jsonb
                                                          OR (e.key = ANY (TG_ARGV) AND e.value #>> '{}' ~ '^ *$')
                                                        THEN 'null'::jsonb ELSE e.value END)
                      FROM jsonb_each(row) AS e));
    END IF;
    RETURN NEW;
END
$$;

DO $$
DECLARE
    t text;
BEGIN
    FOREACH t IN ARRAY ARRAY['lc_datasource', 'lc_ruleset', 'lc_relations', 'lc_loadmap',
                             'lc_loader_config', 'lc_event_keys', 'jt_vendor', 'jtd_technology',
                             'jt_file_control', 'da_blocknames', 'da_blockname_config',
                             'jtd_dict_table', 'jt_frequency'] LOOP
        IF to_regclass('public.' || t) IS NOT NULL THEN
            EXECUTE format('CREATE OR REPLACE TRIGGER empty_text_is_null BEFORE INSERT OR UPDATE '
                           'ON public.%I FOR EACH ROW EXECUTE FUNCTION ox_compat.empty_text_is_null()',
                           t);
        END IF;
    END LOOP;
END
$$;
