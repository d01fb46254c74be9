-- Schema "cached_scan": created once, kept on every later start.
CREATE SCHEMA IF NOT EXISTS cached_scan;

CREATE TABLE IF NOT EXISTS cached_scan.schema_version (
    instance_id smallint PRIMARY KEY,
    version smallint NOT NULL
);

-- The requests a core of a shared database is processing, for the other
-- cores to read; the owning instance writes and drops them. Widths as in
-- scan.sql. Columns in the order a cached request is read back.
CREATE TABLE IF NOT EXISTS cached_scan.request (
    request_id bigint NOT NULL DEFAULT 0,
    request_type text NOT NULL DEFAULT '',
    user_agent text NOT NULL DEFAULT '',
    data_id text NOT NULL,
    upload_timestamp bigint NOT NULL DEFAULT 0,
    start_time bigint NOT NULL DEFAULT 0,
    duration bigint NOT NULL DEFAULT -1,
    verdict integer NOT NULL DEFAULT 255,
    blocked boolean NOT NULL DEFAULT true,
    blocked_reason text NOT NULL DEFAULT '[]',
    source text NOT NULL DEFAULT '',
    rule_id bigint NOT NULL DEFAULT 0,
    user_id bigint NOT NULL DEFAULT 0,
    md5 text NOT NULL DEFAULT '',
    sha1 text NOT NULL DEFAULT '',
    sha256 text NOT NULL DEFAULT '',
    display_name text NOT NULL DEFAULT '',
    size bigint NOT NULL DEFAULT 0,
    workflow text NOT NULL DEFAULT '',
    scan_duration bigint NOT NULL DEFAULT -1,
    action_ran text NOT NULL DEFAULT '',
    action_failed text NOT NULL DEFAULT '',
    filetype_details text NOT NULL DEFAULT '{}',
    extraction_details text NOT NULL DEFAULT '{}',
    vulnerability_details text NOT NULL DEFAULT '{}',
    sanitized_details text NOT NULL DEFAULT '{}',
    dlp_details text NOT NULL DEFAULT '{}',
    yara_details text NOT NULL DEFAULT '{}',
    metadata text NOT NULL DEFAULT '{}',
    is_skip_hash boolean NOT NULL DEFAULT false,
    user_data text NOT NULL DEFAULT '',
    open boolean NOT NULL DEFAULT true,
    callback_url text NOT NULL DEFAULT '',
    callback_status bigint NOT NULL DEFAULT 0,
    callback_retry bigint NOT NULL DEFAULT 0,
    latest_processed_name text NOT NULL DEFAULT '',
    parent_data_id text NOT NULL DEFAULT '',
    total_extracted_num bigint NOT NULL DEFAULT 0,
    extracted_num bigint NOT NULL DEFAULT 0,
    av_engine_count bigint NOT NULL DEFAULT 0,
    download_progress integer NOT NULL DEFAULT 0,
    downloaded_bytes bigint NOT NULL DEFAULT 0,
    download_status integer NOT NULL DEFAULT 0,
    download_url text NOT NULL DEFAULT '',
    download_error text NOT NULL DEFAULT '',
    av_scan_time bigint NOT NULL DEFAULT 0,
    worst_request_id bigint NOT NULL DEFAULT 0,
    issues text NOT NULL DEFAULT '[]',
    rule text NOT NULL DEFAULT '',
    allowed_results text NOT NULL DEFAULT '[]',
    cloud_details text NOT NULL DEFAULT '{}',
    sanitized_callback_url text NOT NULL DEFAULT '',
    sanitized_callback_status bigint NOT NULL DEFAULT 0,
    sanitized_callback_retry bigint NOT NULL DEFAULT 0,
    current_av_verdict integer NOT NULL DEFAULT 255,
    receive_data_timestamp bigint NOT NULL DEFAULT 0,
    hash_time bigint NOT NULL DEFAULT -1,
    signer_infos text NOT NULL DEFAULT '[]',
    instance_id smallint NOT NULL,
    engine_stat text NOT NULL DEFAULT '{}',
    PRIMARY KEY (instance_id, data_id)
);
-- Any instance reads a cached request by its data id alone.
CREATE INDEX IF NOT EXISTS request_data_id ON cached_scan.request (data_id);
CREATE INDEX IF NOT EXISTS request_request_id ON cached_scan.request (instance_id, request_id);

-- The engine results of requests in progress, as scan.result keeps them.
CREATE TABLE IF NOT EXISTS cached_scan.result (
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
CREATE INDEX IF NOT EXISTS result_request ON cached_scan.result (instance_id, request_id);
-- One row per engine of a request: the core sends a request's whole result
-- list after every scan. Duplicates an earlier version let in go first.
DELETE FROM cached_scan.result a USING cached_scan.result b
    WHERE a.instance_id = b.instance_id AND a.request_id = b.request_id AND a.engine_id = b.engine_id
    AND a.result_id < b.result_id;
CREATE UNIQUE INDEX IF NOT EXISTS result_engine ON cached_scan.result (instance_id, request_id, engine_id);

-- The extracted-size estimate of an archive in progress: the expected total
-- and the bytes extracted so far.
CREATE TABLE IF NOT EXISTS cached_scan.estimate_size (
    instance_id smallint NOT NULL,
    request_id bigint NOT NULL,
    estimated_size bigint NOT NULL DEFAULT 0,
    current_size bigint NOT NULL DEFAULT 0,
    PRIMARY KEY (instance_id, request_id)
);
