-- Schema "yara": created once, kept on every later start.
CREATE SCHEMA IF NOT EXISTS yara;

CREATE TABLE IF NOT EXISTS yara.schema_version (
    instance_id smallint PRIMARY KEY,
    version smallint NOT NULL
);
