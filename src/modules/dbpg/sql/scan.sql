-- Schema "scan": created once, kept on every later start.
CREATE SCHEMA IF NOT EXISTS scan;

CREATE TABLE IF NOT EXISTS scan.schema_version (
    instance_id smallint PRIMARY KEY,
    version smallint NOT NULL
);

-- Files and batches draw their ids from one sequence, so that an id names
-- one request of either kind. A request is addressed by (instance_id,
-- request_id) everywhere.
CREATE SEQUENCE IF NOT EXISTS scan.request_id AS bigint;

-- Widths: instance ids are smallint (1..32767, as register.instance holds
-- them); verdicts are unsigned 16-bit codes and take an integer; unsigned
-- 32-bit counters and unsigned 64-bit times and sizes take a bigint. Verdict
-- sets, signer records and engine statistics are compact JSON texts.

-- One row per file request (submitted, batched or extracted). The first
-- three columns keep their places: the data normaliser rewrites
-- filetype_details by request_id and instance_id. A NULL duration or
-- scan_duration is "not finished yet"; extracted_num -1 means the children
-- summary was never written and the children are counted from the links.
CREATE TABLE IF NOT EXISTS scan.file (
    request_id bigint NOT NULL DEFAULT nextval('scan.request_id'),
    instance_id smallint NOT NULL,
    filetype_details text NOT NULL DEFAULT '{}',
    request_type text NOT NULL DEFAULT '',
    user_agent text NOT NULL DEFAULT '',
    data_id text,
    upload_timestamp bigint NOT NULL DEFAULT 0,
    start_time bigint NOT NULL DEFAULT 0,
    duration bigint,
    verdict integer NOT NULL DEFAULT 255,
    blocked boolean NOT NULL DEFAULT true,
    blocked_reason text NOT NULL DEFAULT '[]',
    source text NOT NULL DEFAULT '',
    rule_id bigint NOT NULL DEFAULT 0,
    rule text NOT NULL DEFAULT '',
    user_id bigint NOT NULL DEFAULT 0,
    md5 text NOT NULL DEFAULT '',
    sha1 text NOT NULL DEFAULT '',
    sha256 text NOT NULL DEFAULT '',
    display_name text NOT NULL DEFAULT '',
    size bigint NOT NULL DEFAULT 0,
    workflow text NOT NULL DEFAULT '',
    scan_duration bigint,
    action_ran text NOT NULL DEFAULT '',
    action_failed text NOT NULL DEFAULT '',
    extraction_details text NOT NULL DEFAULT '{}',
    vulnerability_details text NOT NULL DEFAULT '{}',
    sanitized_details text NOT NULL DEFAULT '{}',
    dlp_details text NOT NULL DEFAULT '{}',
    yara_details text NOT NULL DEFAULT '{}',
    metadata text NOT NULL DEFAULT '{}',
    is_skip_hash boolean NOT NULL DEFAULT false,
    av_engine_count bigint NOT NULL DEFAULT 0,
    worst_request_id bigint NOT NULL DEFAULT 0,
    extracted_num bigint NOT NULL DEFAULT -1,
    total_extracted_num bigint NOT NULL DEFAULT 0,
    callback_url text NOT NULL DEFAULT '',
    callback_status bigint NOT NULL DEFAULT 0,
    callback_retry bigint NOT NULL DEFAULT 0,
    sanitized_callback_url text NOT NULL DEFAULT '',
    sanitized_callback_status bigint NOT NULL DEFAULT 0,
    sanitized_callback_retry bigint NOT NULL DEFAULT 0,
    download_url text NOT NULL DEFAULT '',
    download_status integer NOT NULL DEFAULT 0,
    download_error text NOT NULL DEFAULT '',
    cloud_details text NOT NULL DEFAULT '{}',
    current_av_verdict integer NOT NULL DEFAULT 255,
    receive_data_timestamp bigint NOT NULL DEFAULT 0,
    hash_time bigint NOT NULL DEFAULT -1,
    signer_infos text NOT NULL DEFAULT '[]',
    engine_stat text NOT NULL DEFAULT '{}',
    PRIMARY KEY (instance_id, request_id)
);
-- One request per data id and instance: the intake refuses a taken data id
-- instead of storing a second row that reads would mix up. Led by the data id,
-- the one index also serves the reads by data id alone, so that a file's
-- insert writes one index for both. It replaces the two earlier databases
-- had; the old unique index held the same rule, so building it cannot fail.
CREATE UNIQUE INDEX IF NOT EXISTS file_data_id_instance ON scan.file (data_id, instance_id);
DROP INDEX IF EXISTS scan.file_data_id;
DROP INDEX IF EXISTS scan.file_instance_data_id;
-- A file is looked up by any of its hashes. Each index keeps a 64-bit digest
-- of the hash text rather than the text (up to 64 characters), which makes
-- its entries a third the size, so that a large table's three indexes stay
-- in memory and every file's insert writes less; the look-up compares the
-- text itself on the rows the digest finds. An earlier database's indexes of
-- the text go once these exist.
CREATE INDEX IF NOT EXISTS file_md5_key ON scan.file (hashtextextended(md5, 0));
CREATE INDEX IF NOT EXISTS file_sha1_key ON scan.file (hashtextextended(sha1, 0));
CREATE INDEX IF NOT EXISTS file_sha256_key ON scan.file (hashtextextended(sha256, 0));
DROP INDEX IF EXISTS scan.file_md5;
DROP INDEX IF EXISTS scan.file_sha1;
DROP INDEX IF EXISTS scan.file_sha256;
-- The age retention goes by: the upload time, or the receive time where no
-- upload time was recorded.
CREATE INDEX IF NOT EXISTS file_age_instance ON scan.file
    ((CASE WHEN upload_timestamp <> 0 THEN upload_timestamp ELSE receive_data_timestamp END), instance_id);
-- No index but the key is led by the instance: a statement by key that a
-- session planned while the table was never analysed but held a few hundred
-- rows found such an index as cheap as the key, and then read every entry of
-- the instance through it on each run. Earlier databases' age index led by
-- the instance goes, and so does their index of the receive time, which no
-- statement reads by (the age above serves the retention).
DROP INDEX IF EXISTS scan.file_age;
DROP INDEX IF EXISTS scan.file_received;

-- Each file's row is written twice, stored and then finalized. Room kept on
-- each page lets the finalization write the new version beside the old one
-- with no index entry (its indexed columns stay as they were), where a full
-- page sent it elsewhere with an entry in each index. New pages of an earlier
-- database keep the room too.
DO $$
BEGIN
    IF NOT EXISTS (SELECT FROM pg_class WHERE oid = 'scan.file'::regclass
                   AND reloptions @> ARRAY['fillfactor=90']) THEN
        ALTER TABLE scan.file SET (fillfactor = 90);
    END IF;
END
$$;

-- One row per batch. extracted_num is NULL while the batch is open: its
-- files are then counted from the links.
CREATE TABLE IF NOT EXISTS scan.batch (
    request_id bigint NOT NULL DEFAULT nextval('scan.request_id'),
    instance_id smallint NOT NULL,
    request_type text NOT NULL DEFAULT 'batch',
    user_agent text NOT NULL DEFAULT '',
    data_id text,
    upload_timestamp bigint NOT NULL DEFAULT 0,
    start_time bigint NOT NULL DEFAULT 0,
    duration bigint,
    verdict integer NOT NULL DEFAULT 255,
    blocked boolean NOT NULL DEFAULT true,
    blocked_reason text NOT NULL DEFAULT '[]',
    source text NOT NULL DEFAULT '',
    rule_id bigint NOT NULL DEFAULT 0,
    rule text NOT NULL DEFAULT '',
    user_id bigint NOT NULL DEFAULT 0,
    user_data text NOT NULL DEFAULT '',
    open boolean NOT NULL DEFAULT true,
    extracted_num bigint,
    callback_url text NOT NULL DEFAULT '',
    callback_status bigint NOT NULL DEFAULT 0,
    callback_retry bigint NOT NULL DEFAULT 0,
    receive_data_timestamp bigint NOT NULL DEFAULT 0,
    PRIMARY KEY (instance_id, request_id)
);
CREATE INDEX IF NOT EXISTS batch_data_id ON scan.batch (data_id);
CREATE INDEX IF NOT EXISTS batch_received ON scan.batch (instance_id, receive_data_timestamp);
CREATE INDEX IF NOT EXISTS batch_age ON scan.batch
    (instance_id, (CASE WHEN upload_timestamp <> 0 THEN upload_timestamp ELSE receive_data_timestamp END));

-- A file extracted from an archive, keyed by the child's instance, which a
-- hub's take-over moves along with the child's row; the archive is named by
-- its request id alone (one sequence for all instances), as in a hub it may
-- belong to another instance. Links are written when the child is linked,
-- before either side is finished, and may name a request id 0 that no row
-- has: no foreign keys.
CREATE TABLE IF NOT EXISTS scan.archive_link (
    instance_id smallint NOT NULL,
    request_id bigint NOT NULL,
    archive_request_id bigint NOT NULL,
    clean boolean NOT NULL DEFAULT true,
    PRIMARY KEY (instance_id, request_id)
);
CREATE INDEX IF NOT EXISTS archive_link_archive ON scan.archive_link (instance_id, archive_request_id);
-- Children are counted by the archive's request id alone.
CREATE INDEX IF NOT EXISTS archive_link_archive_request ON scan.archive_link (archive_request_id);

-- A file of a batch; the batch may belong to another instance.
CREATE TABLE IF NOT EXISTS scan.batch_link (
    instance_id smallint NOT NULL,
    request_id bigint NOT NULL,
    batch_instance_id smallint NOT NULL,
    batch_request_id bigint NOT NULL,
    PRIMARY KEY (instance_id, request_id)
);
CREATE INDEX IF NOT EXISTS batch_link_batch ON scan.batch_link (batch_instance_id, batch_request_id);

-- One engine's result for a request. scan_duration holds the low 32 bits
-- the writer sends.
CREATE TABLE IF NOT EXISTS scan.result (
    result_id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    instance_id smallint NOT NULL,
    request_id bigint NOT NULL,
    engine_id text NOT NULL DEFAULT '',
    engine_name text NOT NULL DEFAULT '',
    engine_parameters text NOT NULL DEFAULT '',
    engine_version text NOT NULL DEFAULT '',
    engine_db_version text NOT NULL DEFAULT '',
    engine_db_timestamp bigint NOT NULL DEFAULT 0,
    scan_duration bigint NOT NULL DEFAULT 0,
    verdict integer NOT NULL DEFAULT 255,
    scan_description text NOT NULL DEFAULT '',
    location text NOT NULL DEFAULT 'local',
    wait_time bigint NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS result_request ON scan.result (instance_id, request_id);

-- The "filetype_info" member of stored file-type details as JSON text, or
-- NULL when the details are not JSON: one such row must not fail a listing.
CREATE OR REPLACE FUNCTION scan.filetype_info(details text) RETURNS text
    LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
    RETURN (details::json -> 'filetype_info')::text;
EXCEPTION WHEN invalid_text_representation THEN
    RETURN NULL;
END
$$;

-- The finalization's write of one file, addressed by its key; answers the
-- rows it wrote. Inside a function its plan is kept for the session like a
-- prepared statement's, and it stays on the primary key whatever the table's
-- statistics were when the session made it: with no statistics, an equality on
-- the instance alone ties with the key on a nearly empty table (the row
-- comparison, which only the key's column order carries, breaks the tie), and
-- a table analysed while nearly empty makes a sequential scan cheapest (off
-- here). No other index is led by the instance, so no bitmap scan competes;
-- every setting here is set and reset on each call.
CREATE OR REPLACE FUNCTION scan.finalize_file(
    p_instance_id smallint, p_request_id bigint, p_start_time bigint, p_filetype_details text,
    p_vulnerability_details text, p_dlp_details text, p_yara_details text, p_verdict integer,
    p_duration bigint, p_scan_duration bigint, p_sanitized_details text, p_extraction_details text,
    p_workflow text, p_action_ran text, p_action_failed text, p_blocked smallint, p_blocked_reason text,
    p_av_engine_count bigint, p_download_status integer, p_download_error text, p_cloud_details text,
    p_current_av_verdict integer, p_upload_timestamp bigint, p_hash_time bigint, p_signer_infos text,
    p_engine_stat text) RETURNS bigint
    LANGUAGE plpgsql SET enable_seqscan = off AS $$
DECLARE
    written bigint;
BEGIN
    UPDATE scan.file SET start_time = p_start_time, filetype_details = p_filetype_details,
        vulnerability_details = p_vulnerability_details, dlp_details = p_dlp_details,
        yara_details = p_yara_details, verdict = p_verdict, duration = p_duration,
        scan_duration = p_scan_duration, sanitized_details = p_sanitized_details,
        extraction_details = p_extraction_details, workflow = p_workflow, action_ran = p_action_ran,
        action_failed = p_action_failed, blocked = p_blocked <> 0, blocked_reason = p_blocked_reason,
        av_engine_count = p_av_engine_count, download_status = p_download_status,
        download_error = p_download_error, cloud_details = p_cloud_details,
        current_av_verdict = p_current_av_verdict, upload_timestamp = p_upload_timestamp,
        hash_time = p_hash_time, signer_infos = p_signer_infos, engine_stat = p_engine_stat
    WHERE instance_id = p_instance_id AND request_id = p_request_id
        AND (instance_id, request_id) <= (p_instance_id, p_request_id);
    GET DIAGNOSTICS written = ROW_COUNT;
    RETURN written;
END
$$;

-- The stored engine results of requests of one instance, each request read
-- alone by its key in result_request, so that the kept plan stays on that
-- index as scan.finalize_file()'s does: the plans a nearly empty table gave
-- the same read over the whole list read every result of the instance, or
-- every result in id order, on each call. Each request id counts once; the
-- caller orders the rows.
CREATE OR REPLACE FUNCTION scan.results_of(p_request_ids bigint[], p_instance_id smallint)
    RETURNS SETOF scan.result
    LANGUAGE plpgsql STABLE SET enable_seqscan = off AS $$
DECLARE
    one bigint;
BEGIN
    FOREACH one IN ARRAY coalesce((SELECT array_agg(DISTINCT id) FROM unnest(p_request_ids) id
                                   WHERE id IS NOT NULL), '{}') LOOP
        RETURN QUERY SELECT * FROM scan.result
            WHERE instance_id = p_instance_id AND request_id = one
                AND (instance_id, request_id) <= (p_instance_id, one);
    END LOOP;
END
$$;
