-- Schema "audit": created once, kept on every later start.
CREATE SCHEMA IF NOT EXISTS audit;

CREATE TABLE IF NOT EXISTS audit.schema_version (
    instance_id smallint PRIMARY KEY,
    version smallint NOT NULL
);

-- One row per audit entry; time_ms is milliseconds since the epoch as the
-- writing core saw it.
CREATE TABLE IF NOT EXISTS audit.log (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    instance_id smallint NOT NULL,
    system text NOT NULL,
    module text NOT NULL,
    submodule text NOT NULL,
    message text NOT NULL,
    time_ms bigint NOT NULL,
    level integer NOT NULL,
    source text NOT NULL
);

-- Paging, newest first. The earlier index ordered ids of one millisecond
-- the other way, which the listing cannot use.
DROP INDEX IF EXISTS audit.log_time_idx;
CREATE INDEX IF NOT EXISTS log_time_id_idx ON audit.log (time_ms DESC, id DESC);
-- Retention and the per-instance clears.
CREATE INDEX IF NOT EXISTS log_instance_time_idx ON audit.log (instance_id, time_ms);
