-- The anomaly review reads the date and quarter of every booking of five fiscal years. With the
-- booking number, date and reversal link in the index, that read walks the index alone instead of
-- looking every booking up in the table (an order of magnitude on a million lines).
CREATE INDEX IF NOT EXISTS idx_transactions_window ON transactions(company_id, fiscal_year, period_number, id, date, reverses_id);
