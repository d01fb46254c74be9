-- Schema "audit": created once, kept on every later start.
CREATE SCHEMA IF NOT EXISTS audit;

CREATE TABLE IF NOT EXISTS audit.schema_version (
    instance_id smallint PRIMARY KEY,
    version smallint NOT NULL
);
