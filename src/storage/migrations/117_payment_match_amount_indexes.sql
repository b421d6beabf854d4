-- Payment matching reads a booking's id and date together (see the index of debit lines by
-- amount, which the next script builds).
CREATE INDEX IF NOT EXISTS idx_transactions_id_date ON transactions(company_id, id, date);

-- A payout looks for an unbooked bank line of its amount (either sign) before reading the
-- line's texts for the payout reference.
CREATE INDEX IF NOT EXISTS idx_bank_staging_unbooked_amount ON bank_staging_lines(company_id, ABS(CAST(amount AS REAL))) WHERE status = 'unbooked';
