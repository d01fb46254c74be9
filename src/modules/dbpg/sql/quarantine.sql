-- Schema "quarantine": created once, kept on every later start.
CREATE SCHEMA IF NOT EXISTS quarantine;

CREATE TABLE IF NOT EXISTS quarantine.schema_version (
    instance_id smallint PRIMARY KEY,
    version smallint NOT NULL
);

-- One row per quarantined file of an instance; the path stays empty until the
-- file is finalized. User and rule ids keep the widths scan requests carry.
CREATE TABLE IF NOT EXISTS quarantine.file (
    instance_id smallint NOT NULL,
    file_id text NOT NULL,
    data_id text NOT NULL DEFAULT '',
    display_name text NOT NULL DEFAULT '',
    comment text NOT NULL DEFAULT '',
    source text NOT NULL DEFAULT '',
    pinned smallint NOT NULL DEFAULT 0,
    path text NOT NULL DEFAULT '',
    quarantine_time bigint NOT NULL DEFAULT 0,
    scan_details text NOT NULL DEFAULT '',
    user_id bigint NOT NULL DEFAULT 0,
    rule_id bigint NOT NULL DEFAULT -1,
    PRIMARY KEY (instance_id, file_id)
);

CREATE INDEX IF NOT EXISTS file_time_idx ON quarantine.file (instance_id, quarantine_time);
CREATE INDEX IF NOT EXISTS file_data_id_idx ON quarantine.file (instance_id, data_id);

-- Cloud-analysis processes of a file; filled by the cloud subsystem.
CREATE TABLE IF NOT EXISTS quarantine.cloud_link (
    instance_id smallint NOT NULL,
    file_id text NOT NULL,
    process_id text NOT NULL,
    PRIMARY KEY (instance_id, file_id, process_id),
    FOREIGN KEY (instance_id, file_id) REFERENCES quarantine.file (instance_id, file_id) ON DELETE CASCADE
);

-- Sandbox processes of a file.
CREATE TABLE IF NOT EXISTS quarantine.sandbox_link (
    file_id text NOT NULL,
    process_id text NOT NULL,
    PRIMARY KEY (file_id, process_id)
);
