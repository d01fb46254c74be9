-- Schema "scan": created once, kept on every later start.
CREATE SCHEMA IF NOT EXISTS scan;

CREATE TABLE IF NOT EXISTS scan.schema_version (
    instance_id smallint PRIMARY KEY,
    version smallint NOT NULL
);

-- One row per scanned file; filetype_details holds the type detector's JSON as text.
CREATE TABLE IF NOT EXISTS scan.file (
    request_id bigint NOT NULL,
    instance_id smallint NOT NULL,
    filetype_details text
);
