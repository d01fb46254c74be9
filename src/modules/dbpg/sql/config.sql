-- Schema "config": created once, kept on every later start.
CREATE SCHEMA IF NOT EXISTS config;

CREATE TABLE IF NOT EXISTS config.schema_version (
    instance_id smallint PRIMARY KEY,
    version smallint NOT NULL
);
