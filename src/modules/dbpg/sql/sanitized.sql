-- Schema "sanitized": created once, kept on every later start.
CREATE SCHEMA IF NOT EXISTS sanitized;

CREATE TABLE IF NOT EXISTS sanitized.schema_version (
    instance_id smallint PRIMARY KEY,
    version smallint NOT NULL
);
