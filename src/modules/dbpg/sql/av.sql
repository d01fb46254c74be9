-- Schema "av": created once, kept on every later start.
CREATE SCHEMA IF NOT EXISTS av;

CREATE TABLE IF NOT EXISTS av.schema_version (
    instance_id smallint PRIMARY KEY,
    version smallint NOT NULL
);
