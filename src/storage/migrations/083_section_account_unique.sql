-- An account lies under at most one section of its company, so that the annual report never
-- counts it twice. Older duplicates are cleared once more (the placement added last stays), then
-- the rule is declared, so no writer can break it.

DELETE FROM annual_report_section_accounts
WHERE rowid NOT IN (
    SELECT MAX(rowid) FROM annual_report_section_accounts GROUP BY company_id, account_id
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_ar_section_accounts_company_account
    ON annual_report_section_accounts(company_id, account_id);
