-- A booking is reversed at most once. The reversal route asks first, but only a key makes two
-- overlapping requests (or a retry) unable to book the mirror twice.
--
-- A database that already holds a booking reversed twice cannot take the index; the runner then
-- warns at every start until the extra reversal is resolved. Nothing is deleted here on a guess.
CREATE UNIQUE INDEX IF NOT EXISTS idx_transactions_unique_reversal ON transactions(company_id, reverses_id) WHERE reverses_id IS NOT NULL;
