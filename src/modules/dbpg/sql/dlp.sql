-- Schema "dlp": created once, kept on every later start.
CREATE SCHEMA IF NOT EXISTS dlp;

CREATE TABLE IF NOT EXISTS dlp.schema_version (
    instance_id smallint PRIMARY KEY,
    version smallint NOT NULL
);
