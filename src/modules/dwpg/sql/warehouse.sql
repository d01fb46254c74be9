-- Schema "warehouse" of the statistics warehouse.
CREATE SCHEMA IF NOT EXISTS warehouse;

-- Declared as the database module declares it: the upgrade check and the
-- version commands read it under this older name.
CREATE TABLE IF NOT EXISTS warehouse.control_schema_version (
    instance_id smallint PRIMARY KEY,
    version smallint NOT NULL
);

-- Per core instance, the last scan request the warehouse has taken over.
CREATE TABLE IF NOT EXISTS warehouse.control_refresh (
    instance_id smallint PRIMARY KEY,
    last_request_id bigint NOT NULL DEFAULT 0
);

-- The hourly aggregates, keyed by instance, hour number (whole hours since
-- the epoch, UTC) and rule name. Durations are milliseconds; a minimum or
-- maximum of a group that no file measured stays NULL.
CREATE TABLE IF NOT EXISTS warehouse.hourly_file (
    instance_id smallint NOT NULL,
    hour bigint NOT NULL,
    rule_name text NOT NULL,
    files bigint NOT NULL DEFAULT 0,
    total_size bigint NOT NULL DEFAULT 0,
    processing_max bigint,
    processing_min bigint,
    processing_total bigint NOT NULL DEFAULT 0,
    wait_max bigint,
    wait_min bigint,
    wait_total bigint NOT NULL DEFAULT 0,
    wait_count bigint NOT NULL DEFAULT 0,
    queue_max bigint,
    queue_min bigint,
    queue_total bigint NOT NULL DEFAULT 0,
    hash_max bigint,
    hash_min bigint,
    hash_total bigint NOT NULL DEFAULT 0,
    hash_count bigint NOT NULL DEFAULT 0,
    child_max bigint,
    child_min bigint,
    child_total bigint NOT NULL DEFAULT 0,
    child_count bigint NOT NULL DEFAULT 0,
    dlp_ssn bigint NOT NULL DEFAULT 0,
    dlp_ccn bigint NOT NULL DEFAULT 0,
    dlp_regex bigint NOT NULL DEFAULT 0,
    dlp_ipv4 bigint NOT NULL DEFAULT 0,
    dlp_other bigint NOT NULL DEFAULT 0,
    cdr_ok bigint NOT NULL DEFAULT 0,
    cdr_failed bigint NOT NULL DEFAULT 0,
    cdr_timeout bigint NOT NULL DEFAULT 0,
    cdr_partially bigint NOT NULL DEFAULT 0,
    cdr_skipped bigint NOT NULL DEFAULT 0,
    vul_critical bigint NOT NULL DEFAULT 0,
    vul_important bigint NOT NULL DEFAULT 0,
    vul_moderate bigint NOT NULL DEFAULT 0,
    vul_low bigint NOT NULL DEFAULT 0,
    vul_unknown bigint NOT NULL DEFAULT 0,
    dlp_files bigint NOT NULL DEFAULT 0,
    PRIMARY KEY (instance_id, hour, rule_name)
);
-- Files with DLP findings, kept since the per-hour series.
ALTER TABLE warehouse.hourly_file ADD COLUMN IF NOT EXISTS dlp_files bigint NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS hourly_file_hour ON warehouse.hourly_file (hour);

-- Files and their sizes by final verdict and decision.
CREATE TABLE IF NOT EXISTS warehouse.hourly_verdict (
    instance_id smallint NOT NULL,
    hour bigint NOT NULL,
    rule_name text NOT NULL,
    verdict integer NOT NULL,
    blocked boolean NOT NULL,
    files bigint NOT NULL DEFAULT 0,
    total_size bigint NOT NULL DEFAULT 0,
    converted bigint NOT NULL DEFAULT 0,
    PRIMARY KEY (instance_id, hour, rule_name, verdict, blocked)
);
-- Files sanitization converted (fully or partially), kept since the per-hour series.
ALTER TABLE warehouse.hourly_verdict ADD COLUMN IF NOT EXISTS converted bigint NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS hourly_verdict_hour ON warehouse.hourly_verdict (hour);

-- Files and their sizes by the description of their detected type, final
-- verdict and decision; a file without a described type is not counted.
CREATE TABLE IF NOT EXISTS warehouse.hourly_filetype (
    instance_id smallint NOT NULL,
    hour bigint NOT NULL,
    rule_name text NOT NULL,
    description text NOT NULL,
    verdict integer NOT NULL,
    blocked boolean NOT NULL,
    files bigint NOT NULL DEFAULT 0,
    total_size bigint NOT NULL DEFAULT 0,
    PRIMARY KEY (instance_id, hour, rule_name, description, verdict, blocked)
);
CREATE INDEX IF NOT EXISTS hourly_filetype_hour ON warehouse.hourly_filetype (hour);

-- Signed files by the vendor of a signer; a file counts once per vendor.
CREATE TABLE IF NOT EXISTS warehouse.hourly_vendor (
    instance_id smallint NOT NULL,
    hour bigint NOT NULL,
    rule_name text NOT NULL,
    vendor_name text NOT NULL,
    files bigint NOT NULL DEFAULT 0,
    PRIMARY KEY (instance_id, hour, rule_name, vendor_name)
);
CREATE INDEX IF NOT EXISTS hourly_vendor_hour ON warehouse.hourly_vendor (hour);

-- Files by a named class: kind 1 the vulnerability verdict, kind 2 the DLP verdict.
CREATE TABLE IF NOT EXISTS warehouse.hourly_class (
    instance_id smallint NOT NULL,
    hour bigint NOT NULL,
    rule_name text NOT NULL,
    kind smallint NOT NULL,
    name text NOT NULL,
    files bigint NOT NULL DEFAULT 0,
    PRIMARY KEY (instance_id, hour, rule_name, kind, name)
);
CREATE INDEX IF NOT EXISTS hourly_class_hour ON warehouse.hourly_class (kind, hour);

-- Engine results and their scan times by engine name.
CREATE TABLE IF NOT EXISTS warehouse.hourly_engine (
    instance_id smallint NOT NULL,
    hour bigint NOT NULL,
    rule_name text NOT NULL,
    engine_name text NOT NULL,
    results bigint NOT NULL DEFAULT 0,
    time_max bigint,
    time_min bigint,
    time_total bigint NOT NULL DEFAULT 0,
    PRIMARY KEY (instance_id, hour, rule_name, engine_name)
);
CREATE INDEX IF NOT EXISTS hourly_engine_hour ON warehouse.hourly_engine (hour);

-- A stored JSON text as jsonb of the wanted type ('object' or 'array'), or
-- the empty value otherwise: one damaged row must not stop the refresh of
-- every other.
CREATE OR REPLACE FUNCTION warehouse.json_of_type(details text, wanted text, empty jsonb) RETURNS jsonb
    LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
    parsed jsonb;
BEGIN
    IF details IS NULL OR details = '' THEN
        RETURN empty;
    END IF;
    parsed := details::jsonb;
    IF jsonb_typeof(parsed) <> wanted THEN
        RETURN empty;
    END IF;
    RETURN parsed;
EXCEPTION WHEN invalid_text_representation THEN
    RETURN empty;
END
$$;

CREATE OR REPLACE FUNCTION warehouse.json_object(details text) RETURNS jsonb
    LANGUAGE sql IMMUTABLE AS $$ SELECT warehouse.json_of_type(details, 'object', '{}'::jsonb) $$;

CREATE OR REPLACE FUNCTION warehouse.json_array(details text) RETURNS jsonb
    LANGUAGE sql IMMUTABLE AS $$ SELECT warehouse.json_of_type(details, 'array', '[]'::jsonb) $$;

-- The description of stored file-type details: that of "filetype_info"
-- (of its "file_info" when it has one), or of the details themselves in
-- their older form; NULL when empty or missing.
CREATE OR REPLACE FUNCTION warehouse.filetype_description(details jsonb) RETURNS text
    LANGUAGE sql IMMUTABLE AS $$
    SELECT NULLIF(CASE
        WHEN NOT details ? 'filetype_info' THEN details ->> 'description'
        WHEN jsonb_typeof(details -> 'filetype_info') <> 'object' THEN NULL
        WHEN details -> 'filetype_info' ? 'file_info' THEN details -> 'filetype_info' -> 'file_info' ->> 'description'
        ELSE details -> 'filetype_info' ->> 'description' END, '')
$$;

-- A member of a JSON object as a bigint, or NULL when it is no whole number.
CREATE OR REPLACE FUNCTION warehouse.json_bigint(details jsonb, name text) RETURNS bigint
    LANGUAGE sql IMMUTABLE AS $$
    SELECT CASE WHEN jsonb_typeof(details -> name) = 'number' AND (details ->> name) ~ '^-?[0-9]{1,18}$'
                THEN (details ->> name)::bigint END
$$;

-- The number of findings under a category of DLP details' "hits".
CREATE OR REPLACE FUNCTION warehouse.dlp_hits(details jsonb, category text) RETURNS bigint
    LANGUAGE sql IMMUTABLE AS $$
    SELECT CASE WHEN jsonb_typeof(details -> 'hits' -> category -> 'hits') = 'array'
                THEN jsonb_array_length(details -> 'hits' -> category -> 'hits')::bigint ELSE 0 END
$$;

-- The number of findings under every category of DLP details' "hits".
CREATE OR REPLACE FUNCTION warehouse.dlp_all_hits(details jsonb) RETURNS bigint
    LANGUAGE sql IMMUTABLE AS $$
    SELECT CASE WHEN jsonb_typeof(details -> 'hits') = 'object'
                THEN (SELECT COALESCE(sum(jsonb_array_length(c.value -> 'hits')), 0)::bigint
                      FROM jsonb_each(details -> 'hits') c WHERE jsonb_typeof(c.value -> 'hits') = 'array')
                ELSE 0 END
$$;
