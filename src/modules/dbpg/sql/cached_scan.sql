-- Schema "cached_scan": created once, kept on every later start.
CREATE SCHEMA IF NOT EXISTS cached_scan;

CREATE TABLE IF NOT EXISTS cached_scan.schema_version (
    instance_id smallint PRIMARY KEY,
    version smallint NOT NULL
);
