-- Schema "warehouse" of the statistics warehouse.
CREATE SCHEMA IF NOT EXISTS warehouse;

-- Per core instance, the last scan request the warehouse has taken over.
CREATE TABLE IF NOT EXISTS warehouse.control_refresh (
    instance_id smallint PRIMARY KEY,
    last_request_id bigint NOT NULL DEFAULT 0
);
