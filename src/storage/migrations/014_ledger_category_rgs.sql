-- Report sub-grouping and the code of the Dutch reference chart of accounts (RGS).

ALTER TABLE ledger_accounts ADD COLUMN category TEXT;

ALTER TABLE ledger_accounts ADD COLUMN rgs_code TEXT;

CREATE INDEX IF NOT EXISTS idx_ledger_category ON ledger_accounts(company_id, category);
