-- Payment matching looks for a debit line of the payment's amount (within a cent, as a number)
-- and only then checks its booking's date: a company books many lines in any month, but few of
-- one amount. Indexed on the same expression the matching query compares, and holding every
-- column the query reads, so neither lookup touches the rows.
--
-- The amount leads, before the company. An index of debit lines that began with the company and
-- covered the amount looked to the planner (which has no statistics of ours) like the cheapest
-- way to any company's debit lines of one booking: every debit total of one booking then read
-- all debit lines of the company. With the amount first no such query can use it; the matching
-- query names it.
DROP INDEX IF EXISTS idx_tl_debit_amount;

CREATE INDEX IF NOT EXISTS idx_tl_debit_by_amount ON transaction_lines(CAST(amount AS REAL), company_id, transaction_id, relation_id, amount, line_nr, debit_credit) WHERE debit_credit = 'Debit';
