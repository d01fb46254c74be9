-- Schema "privileges": created once, kept on every later start.
CREATE SCHEMA IF NOT EXISTS privileges;

CREATE TABLE IF NOT EXISTS privileges.schema_version (
    instance_id smallint PRIMARY KEY,
    version smallint NOT NULL
);
