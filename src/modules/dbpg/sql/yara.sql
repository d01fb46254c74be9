-- Schema "yara": created once, kept on every later start.
CREATE SCHEMA IF NOT EXISTS yara;

CREATE TABLE IF NOT EXISTS yara.schema_version (
    instance_id smallint PRIMARY KEY,
    version smallint NOT NULL
);

-- The rule sources of an instance, keyed by their text (a folder path or a
-- URL); the empty text is the row of the generation's general issues.
-- last_update counts seconds since the epoch, 0 when never; issues holds
-- the last generation's issues as the text of a JSON array.
CREATE TABLE IF NOT EXISTS yara.source (
    instance_id smallint NOT NULL,
    source text NOT NULL,
    type text NOT NULL DEFAULT '',
    state text NOT NULL DEFAULT '',
    last_update bigint NOT NULL DEFAULT 0,
    issues text NOT NULL DEFAULT '[]',
    PRIMARY KEY (instance_id, source)
);
