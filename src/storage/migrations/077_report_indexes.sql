-- The missing-bookings report and the journal views look bookings up by journal and date.
CREATE INDEX IF NOT EXISTS idx_transactions_journal_date ON transactions(company_id, journal_id, date);
