-- Schema "webhook": created once, kept on every later start.
CREATE SCHEMA IF NOT EXISTS webhook;

CREATE TABLE IF NOT EXISTS webhook.schema_version (
    instance_id smallint PRIMARY KEY,
    version smallint NOT NULL
);
