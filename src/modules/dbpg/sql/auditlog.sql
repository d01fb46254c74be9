-- Schema "auditlog": created once, kept on every later start.
CREATE SCHEMA IF NOT EXISTS auditlog;

CREATE TABLE IF NOT EXISTS auditlog.schema_version (
    instance_id smallint PRIMARY KEY,
    version smallint NOT NULL
);
