-- Alarm tables: definitions (one row per alarm), severities (one row per
-- severity of an alarm: 1 the clear row, 0 the ageing row, 2.. raised, a
-- lower number more severe) and the saved alarm states, written by the last
-- loader to leave and read back by each loader of the datasource at start.
-- Columns the loader requires are nullable here: the loader checks them and
-- names the bad row. lc_alarm_states has no key on purpose: a duplicate is
-- skipped at restore, never a reason for a failed save. Safe to apply again.

CREATE TABLE IF NOT EXISTS lc_alarm_definitions (
    ruleset_id         integer NOT NULL,
    alarm_id           integer NOT NULL,
    enabled            char(1),
    object_name        varchar(255),
    scope              varchar(1024),
    validity           integer,
    stability          integer,
    req_stability_data integer,
    al_key             varchar(1024),
    al_key_class       varchar(255),
    al_name            varchar(255),
    al_type            varchar(255),
    cause              varchar(255),
    usetrend           char(1),
    reportpred         char(1),
    domain_name        varchar(255),
    report_id          integer,
    PRIMARY KEY (ruleset_id, alarm_id)
);

CREATE TABLE IF NOT EXISTS lc_alarm_severity (
    ruleset_id    integer NOT NULL,
    alarm_id      integer NOT NULL,
    sequence      integer NOT NULL,
    severity      varchar(255),
    al_expression varchar(1024),
    al_value      varchar(1024),
    al_text       varchar(255),
    PRIMARY KEY (ruleset_id, alarm_id, sequence)
);

CREATE TABLE IF NOT EXISTS lc_alarm_states (
    alarm_id            integer,
    ruleset_id          integer,
    key_value           varchar(128),
    object_name         varchar(255),
    state_sequence      integer,
    timestamp           integer,
    al_predicate_result varchar(2000)
);

-- The alarm tables follow the configuration's rule: an empty text written
-- into them is stored as NULL, for every client (the rule's function comes
-- from the kit's empty-text file, applied before this one; its arguments
-- name the char(n) columns, where '' arrives as blanks). The saved states,
-- written in bulk at every loader's exit, take a trigger of their own text
-- columns, far cheaper per row than the general one.
-- (no SET clause: NULLIF is syntax, not a name to look up, and a clause
-- would cost every row a configuration save and restore)
CREATE OR REPLACE FUNCTION ox_compat.alarm_state_empty_text_is_null() RETURNS trigger
LANGUAGE plpgsql
AS $$
BEGIN
    NEW.key_value := nullif(NEW.key_value, '');
    NEW.object_name := nullif(NEW.object_name, '');
    NEW.al_predicate_result := nullif(NEW.al_predicate_result, '');
    RETURN NEW;
END
$$;
CREATE OR REPLACE TRIGGER empty_text_is_null BEFORE INSERT OR UPDATE ON public.lc_alarm_states
    FOR EACH ROW EXECUTE FUNCTION ox_compat.alarm_state_empty_text_is_null();

DO $$
DECLARE
    t text;
    flags text;
BEGIN
    FOREACH t IN ARRAY ARRAY['lc_alarm_definitions', 'lc_alarm_severity'] LOOP
        SELECT string_agg(quote_literal(a.attname), ', ') INTO flags FROM pg_attribute a
         WHERE a.attrelid = format('public.%I', t)::regclass AND a.atttypid = 'bpchar'::regtype
           AND a.attnum > 0 AND NOT a.attisdropped;
        EXECUTE format('CREATE OR REPLACE TRIGGER empty_text_is_null BEFORE INSERT OR UPDATE '
                       'ON public.%I FOR EACH ROW EXECUTE FUNCTION ox_compat.empty_text_is_null(%s)',
                       t, coalesce(flags, ''));
    END LOOP;
END
$$;
