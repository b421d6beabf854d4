-- A staged bank line is booked while the booking it names exists. Whatever deletes a booking (the
-- single and the bulk delete, an audit file's overwritten opening, a wiped demonstration) puts
-- its line back among the lines to book in the same statement: marked booked by a booking that is
-- gone, the line could never be booked again. A reversal leaves the booking, and so the mark.
CREATE INDEX IF NOT EXISTS idx_bank_staging_booked_transaction
ON bank_staging_lines(company_id, booked_transaction_id) WHERE booked_transaction_id IS NOT NULL;

CREATE TRIGGER IF NOT EXISTS trg_transactions_unbook_bank_line
AFTER DELETE ON transactions
BEGIN
UPDATE bank_staging_lines SET status = 'unbooked', booked_transaction_id = NULL, booked_at = NULL
WHERE company_id = OLD.company_id AND booked_transaction_id = OLD.id AND status = 'booked';
END;
