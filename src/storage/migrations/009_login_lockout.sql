-- Lock-out after repeated failed log-ins.

ALTER TABLE users ADD COLUMN failed_login_attempts INTEGER NOT NULL DEFAULT 0;

ALTER TABLE users ADD COLUMN locked_until TEXT;
