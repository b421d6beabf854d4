-- A reversal booking points to the booking it mirrors.

ALTER TABLE transactions ADD COLUMN reverses_id INTEGER;

CREATE INDEX IF NOT EXISTS idx_transactions_reverses ON transactions(company_id, reverses_id) WHERE reverses_id IS NOT NULL;
