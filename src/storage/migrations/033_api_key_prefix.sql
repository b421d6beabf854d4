-- The first characters of a key in plain, so that authentication verifies one hash, not all.
-- Keys made before this column existed keep NULL.

ALTER TABLE api_keys ADD COLUMN key_prefix TEXT;

CREATE INDEX IF NOT EXISTS idx_api_keys_prefix ON api_keys(key_prefix) WHERE key_prefix IS NOT NULL;
