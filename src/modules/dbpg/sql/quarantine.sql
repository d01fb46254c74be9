-- Schema "quarantine": created once, kept on every later start.
CREATE SCHEMA IF NOT EXISTS quarantine;

CREATE TABLE IF NOT EXISTS quarantine.schema_version (
    instance_id smallint PRIMARY KEY,
    version smallint NOT NULL
);
