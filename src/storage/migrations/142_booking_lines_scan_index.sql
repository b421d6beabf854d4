-- The anomaly review reads the profit-and-loss, VAT and invoice lines of five fiscal years in
-- booking order. Through the primary key every one of those lines was then looked up in the table
-- (a third of the review's time on a million lines); this index holds every column the review
-- reads, in the same order, so the read walks the index alone.
--
-- A booking writes no more index entries than before: the lines by account were indexed twice on
-- the same columns (idx_transaction_lines_account and idx_tl_account_year), and the copy goes.
DROP INDEX IF EXISTS idx_tl_account_year;

CREATE INDEX IF NOT EXISTS idx_tl_booking_lines_scan ON transaction_lines(company_id, transaction_id, line_nr, account_id, relation_id, invoice_ref, amount, base_amount);
