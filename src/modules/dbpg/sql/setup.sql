-- Schema "setup": created once, kept on every later start.
CREATE SCHEMA IF NOT EXISTS setup;

CREATE TABLE IF NOT EXISTS setup.schema_version (
    instance_id smallint PRIMARY KEY,
    version smallint NOT NULL
);
