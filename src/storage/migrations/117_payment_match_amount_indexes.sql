-- Payment matching looks for a debit line of the payment's amount (within a cent, as a number)
-- and only then checks its booking's date: a company books many lines in any month, but few of
-- one amount. Indexed on the same expression the matching query compares, and holding every
-- column the query reads, so neither lookup touches the rows.
CREATE INDEX IF NOT EXISTS idx_tl_debit_amount ON transaction_lines(company_id, CAST(amount AS REAL), transaction_id, relation_id, amount, line_nr, debit_credit) WHERE debit_credit = 'Debit';

CREATE INDEX IF NOT EXISTS idx_transactions_id_date ON transactions(company_id, id, date);

-- A payout looks for an unbooked bank line of its amount (either sign) before reading the
-- line's texts for the payout reference.
CREATE INDEX IF NOT EXISTS idx_bank_staging_unbooked_amount ON bank_staging_lines(company_id, ABS(CAST(amount AS REAL))) WHERE status = 'unbooked';
