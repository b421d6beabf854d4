-- Company triggers: an insert whose company_id names no company is refused. There is no
-- foreign key to companies, so these triggers are the only guard; they watch inserts only.

CREATE TRIGGER IF NOT EXISTS trg_transactions_company_fk
BEFORE INSERT ON transactions
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;

CREATE TRIGGER IF NOT EXISTS trg_transaction_lines_company_fk
BEFORE INSERT ON transaction_lines
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;

CREATE TRIGGER IF NOT EXISTS trg_relations_company_fk
BEFORE INSERT ON relations
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;

CREATE TRIGGER IF NOT EXISTS trg_ledger_accounts_company_fk
BEFORE INSERT ON ledger_accounts
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;

CREATE TRIGGER IF NOT EXISTS trg_journals_company_fk
BEFORE INSERT ON journals
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;

CREATE TRIGGER IF NOT EXISTS trg_fiscal_periods_company_fk
BEFORE INSERT ON fiscal_periods
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;

CREATE TRIGGER IF NOT EXISTS trg_fiscal_years_company_fk
BEFORE INSERT ON fiscal_years
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;

CREATE TRIGGER IF NOT EXISTS trg_vat_codes_company_fk
BEFORE INSERT ON vat_codes
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;

CREATE TRIGGER IF NOT EXISTS trg_booking_templates_company_fk
BEFORE INSERT ON booking_templates
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;

CREATE TRIGGER IF NOT EXISTS trg_budgets_company_fk
BEFORE INSERT ON budgets
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;

CREATE TRIGGER IF NOT EXISTS trg_documents_company_fk
BEFORE INSERT ON documents
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;

-- The audit log lets a row without company pass here; the column's NOT NULL refuses it.
CREATE TRIGGER IF NOT EXISTS trg_audit_log_company_fk
BEFORE INSERT ON audit_log
WHEN NEW.company_id IS NOT NULL
AND (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;
