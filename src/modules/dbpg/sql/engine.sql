-- Schema "engine": created once, kept on every later start.
CREATE SCHEMA IF NOT EXISTS engine;

CREATE TABLE IF NOT EXISTS engine.schema_version (
    instance_id smallint PRIMARY KEY,
    version smallint NOT NULL
);

-- The records of both package stores (store type 1: engine packages, 2:
-- database packages) of every instance. A record keeps its folder name, the
-- name of its folder inside the store's folder, for its whole life; states
-- are the package state numbers. config_id is the engine id without its
-- interface number. generated: the descriptor was written by the system.
CREATE TABLE IF NOT EXISTS engine.package (
    instance_id smallint NOT NULL,
    package_type smallint NOT NULL,
    folder text NOT NULL,
    engine_id text NOT NULL,
    config_id text NOT NULL,
    version text NOT NULL DEFAULT '',
    name text NOT NULL DEFAULT '',
    type text NOT NULL DEFAULT '',
    archive text NOT NULL DEFAULT '',
    state smallint NOT NULL,
    download_time bigint NOT NULL,
    generated boolean NOT NULL DEFAULT false,
    PRIMARY KEY (instance_id, package_type, folder)
);

CREATE INDEX IF NOT EXISTS package_engine_idx ON engine.package (instance_id, package_type, engine_id);
CREATE INDEX IF NOT EXISTS package_config_idx ON engine.package (instance_id, package_type, config_id);

-- Engines whose packages are pinned, per store.
CREATE TABLE IF NOT EXISTS engine.pin (
    instance_id smallint NOT NULL,
    package_type smallint NOT NULL,
    config_id text NOT NULL,
    pinned boolean NOT NULL,
    PRIMARY KEY (instance_id, package_type, config_id)
);

-- An engine's configuration and preference schema (texts of JSON); a blank
-- record holds neither.
CREATE TABLE IF NOT EXISTS engine.configuration (
    instance_id smallint NOT NULL,
    config_id text NOT NULL,
    configuration text,
    schema text,
    PRIMARY KEY (instance_id, config_id)
);

-- Scan-result preference templates, shared by every instance.
CREATE TABLE IF NOT EXISTS engine.result_template (
    hash text PRIMARY KEY,
    template text NOT NULL
);

-- The dependency-check information of an engine version, kept as given.
CREATE TABLE IF NOT EXISTS engine.dependency_info (
    instance_id smallint NOT NULL,
    package_type smallint NOT NULL,
    engine_id text NOT NULL,
    version text NOT NULL,
    info text NOT NULL,
    PRIMARY KEY (instance_id, package_type, engine_id, version)
);
