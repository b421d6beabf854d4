-- The dashboard's counters (action items, the recap since the last visit) count rows of a company
-- by status or by the time they were stored. Without these indexes each counter scans the
-- company's rows of the table; the review and reversal lookups are served by earlier indexes.
CREATE INDEX IF NOT EXISTS idx_transactions_created ON transactions(company_id, created_at);
CREATE INDEX IF NOT EXISTS idx_bank_staging_imported ON bank_staging_lines(company_id, imported_at);
CREATE INDEX IF NOT EXISTS idx_bank_staging_booked ON bank_staging_lines(company_id, booked_at);
CREATE INDEX IF NOT EXISTS idx_mailbox_messages_created ON mailbox_messages(company_id, created_at);
CREATE INDEX IF NOT EXISTS idx_fiscal_periods_status ON fiscal_periods(company_id, status);
