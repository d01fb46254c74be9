-- Schema "scan": created once, kept on every later start.
CREATE SCHEMA IF NOT EXISTS scan;

CREATE TABLE IF NOT EXISTS scan.schema_version (
    instance_id smallint PRIMARY KEY,
    version smallint NOT NULL
);
