-- Schema "engine": created once, kept on every later start.
CREATE SCHEMA IF NOT EXISTS engine;

CREATE TABLE IF NOT EXISTS engine.schema_version (
    instance_id smallint PRIMARY KEY,
    version smallint NOT NULL
);
