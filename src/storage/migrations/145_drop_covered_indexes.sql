-- Indexes of the bookings and their lines that others cover: every query that could use one of
-- them is served as well by an index that begins with the same columns (or, for the reversal
-- link, by the unique index of the same columns and condition), while every booking paid for
-- writing each of them. New databases no longer get them; an older database drops them once.
--
-- (company_id, account_id): the same columns as idx_tl_account_year.
DROP INDEX IF EXISTS idx_transaction_lines_account;
-- (company_id, relation_id): the start of idx_tl_relation_account.
DROP INDEX IF EXISTS idx_transaction_lines_relation;
-- (company_id, journal_id): the start of idx_transactions_journal_year and idx_transactions_journal_date.
DROP INDEX IF EXISTS idx_transactions_journal;
-- (company_id, fiscal_year, period_number): the start of idx_transactions_window.
DROP INDEX IF EXISTS idx_transactions_period;
-- (company_id, date): the start of idx_transactions_date_id.
DROP INDEX IF EXISTS idx_transactions_date;
-- (company_id, reverses_id) of reversals: idx_transactions_unique_reversal is the same index.
DROP INDEX IF EXISTS idx_transactions_reverses;
