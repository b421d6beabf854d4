-- The number a booking had in the audit file it was imported from: audit files number bookings
-- with any identifier ("2025-0003"), and the accountant looks a booking up by it.
ALTER TABLE transactions ADD COLUMN source_ref TEXT;
