-- Schema "dlp": created once, kept on every later start.
CREATE SCHEMA IF NOT EXISTS dlp;

CREATE TABLE IF NOT EXISTS dlp.schema_version (
    instance_id smallint PRIMARY KEY,
    version smallint NOT NULL
);

-- One row per request whose DLP output is stored. Requests with equal
-- outputs share one stored file: their rows carry the same signature, and
-- the path, empty until the file is finalized, is set on all of them.
CREATE TABLE IF NOT EXISTS dlp.file (
    instance_id smallint NOT NULL,
    request_id bigint NOT NULL,
    signature text NOT NULL,
    file_name text NOT NULL DEFAULT '',
    path text NOT NULL DEFAULT '',
    time bigint NOT NULL DEFAULT 0,
    PRIMARY KEY (instance_id, request_id)
);

CREATE INDEX IF NOT EXISTS file_signature_idx ON dlp.file (instance_id, signature);
CREATE INDEX IF NOT EXISTS file_time_idx ON dlp.file (instance_id, time);
