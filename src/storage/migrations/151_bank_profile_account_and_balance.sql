-- What a bank CSV profile reads of the statement's own account and running balance: the column of
-- the own account (each account a file names is a statement of its own), the column of the
-- balance, and whether that balance is the one after its line's entry (1) or before it (0). NULL
-- columns: the file names no account, gives no balance.
ALTER TABLE bank_profiles ADD COLUMN account_column INTEGER;
ALTER TABLE bank_profiles ADD COLUMN balance_column INTEGER;
ALTER TABLE bank_profiles ADD COLUMN balance_after_entry INTEGER NOT NULL DEFAULT 1;
