-- Schema "warehouse": its version table keeps the name older databases gave it.
CREATE SCHEMA IF NOT EXISTS warehouse;

CREATE TABLE IF NOT EXISTS warehouse.control_schema_version (
    instance_id smallint PRIMARY KEY,
    version smallint NOT NULL
);
