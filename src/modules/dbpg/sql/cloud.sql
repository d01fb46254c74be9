-- Schema "cloud": created once, kept on every later start.
CREATE SCHEMA IF NOT EXISTS cloud;

CREATE TABLE IF NOT EXISTS cloud.schema_version (
    instance_id smallint PRIMARY KEY,
    version smallint NOT NULL
);

-- One cloud request: a submission of a quarantined file to a cloud-capable
-- engine, keyed by its own data id. "reserved" is written empty and never read.
CREATE TABLE IF NOT EXISTS cloud.request (
    instance_id smallint NOT NULL,
    data_id text NOT NULL,
    reserved text NOT NULL DEFAULT '',
    state text NOT NULL,
    start_time bigint NOT NULL DEFAULT 0,
    cloud_data_id text NOT NULL DEFAULT '',
    result text NOT NULL DEFAULT '',
    engine_id text NOT NULL DEFAULT '',
    file_id text NOT NULL DEFAULT '',
    PRIMARY KEY (instance_id, data_id)
);
