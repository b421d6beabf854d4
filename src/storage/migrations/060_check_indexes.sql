-- The outlier and VAT-rate checks look up a relation's lines on one account and side. Without
-- this index SQLite falls back to the account index, which on a debtor or revenue account holds
-- half of a company's lines.
CREATE INDEX IF NOT EXISTS idx_tl_relation_account ON transaction_lines(company_id, relation_id, account_id, debit_credit);
