-- Schema "cloud": created once, kept on every later start.
CREATE SCHEMA IF NOT EXISTS cloud;

CREATE TABLE IF NOT EXISTS cloud.schema_version (
    instance_id smallint PRIMARY KEY,
    version smallint NOT NULL
);
