-- The quick search looks for a piece of text anywhere in the descriptions of bookings and lines,
-- which no index order can serve: every row of the company is read. Through the company's index
-- each of those rows was then looked up in its table; these indexes hold only the texts searched
-- and what a hit shows, so the search reads them alone. Both are in booking order, so a new
-- booking adds its entries at their end.
CREATE INDEX IF NOT EXISTS idx_transactions_search ON transactions(company_id, id, description, date, journal_id);

CREATE INDEX IF NOT EXISTS idx_tl_search ON transaction_lines(company_id, transaction_id, description, doc_ref);
