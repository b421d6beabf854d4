-- An account belongs to at most one section of a company. Of older duplicate mappings the one
-- added last (highest rowid) stays.

DELETE FROM annual_report_section_accounts
WHERE rowid NOT IN (
    SELECT MAX(rowid) FROM annual_report_section_accounts GROUP BY company_id, account_id
);
