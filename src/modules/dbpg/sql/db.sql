-- Schema "db": created once, kept on every later start.
CREATE SCHEMA IF NOT EXISTS db;

CREATE TABLE IF NOT EXISTS db.schema_version (
    instance_id smallint PRIMARY KEY,
    version smallint NOT NULL
);
