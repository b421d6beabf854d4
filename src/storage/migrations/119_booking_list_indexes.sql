-- Lists of bookings go newest first, by date and then by number. With the date alone in the index
-- every booking of the newest days was read and sorted to find the first page (a few hundred a
-- day in a busy company); with the number beside it the first page reads its own rows only.
CREATE INDEX IF NOT EXISTS idx_transactions_date_id ON transactions(company_id, date, id);

-- The lines of one booking, with the side and amount of each: a booking's debit total (the
-- approval inbox, the client's list of bookings, the duplicate check) is read from the index
-- alone. It takes the place of the index of the booking alone.
DROP INDEX IF EXISTS idx_tl_transaction;

CREATE INDEX IF NOT EXISTS idx_tl_booking_side_amount ON transaction_lines(company_id, transaction_id, debit_credit, amount);
