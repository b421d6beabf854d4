-- Lists of bookings go newest first, by date and then by number. With the date alone in the index
-- every booking of the newest days was read and sorted to find the first page (a few hundred a
-- day in a busy company); with the number beside it the first page reads its own rows only.
CREATE INDEX IF NOT EXISTS idx_transactions_date_id ON transactions(company_id, date, id);
