-- Schema "webhook": created once, kept on every later start.
CREATE SCHEMA IF NOT EXISTS webhook;

CREATE TABLE IF NOT EXISTS webhook.schema_version (
    instance_id smallint PRIMARY KEY,
    version smallint NOT NULL
);

-- The delivery state of callbacks (address, status, retries) lives in the
-- callback columns of scan.file and scan.batch, beside the request it
-- reports on; the webhook commands read and write those columns.
