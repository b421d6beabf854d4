-- Indexes of the hot line queries: balances per account, open items per relation and invoice
-- (the lines of one booking have theirs in a later script). Then refresh the planner's statistics.

CREATE INDEX IF NOT EXISTS idx_tl_account_year ON transaction_lines(company_id, account_id);

CREATE INDEX IF NOT EXISTS idx_tl_relation_invoice ON transaction_lines(company_id, relation_id, invoice_ref) WHERE invoice_ref IS NOT NULL;

ANALYZE;
