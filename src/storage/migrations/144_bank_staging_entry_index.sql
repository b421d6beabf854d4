-- A booking finds the staged line of an MT940 entry by its date, amount, side and description when
-- the line's key was computed from an earlier reading of its text.

CREATE INDEX IF NOT EXISTS idx_bank_staging_entry ON bank_staging_lines(company_id, statement_date, amount);
