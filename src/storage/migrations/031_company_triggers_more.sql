-- Company triggers of the annual report, API key, mailbox, margin scheme, OCR and relation
-- bank account tables.

CREATE TRIGGER IF NOT EXISTS trg_annual_report_sections_company_fk
BEFORE INSERT ON annual_report_sections
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;

CREATE TRIGGER IF NOT EXISTS trg_annual_report_section_accounts_company_fk
BEFORE INSERT ON annual_report_section_accounts
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;

CREATE TRIGGER IF NOT EXISTS trg_annual_report_texts_company_fk
BEFORE INSERT ON annual_report_texts
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;

CREATE TRIGGER IF NOT EXISTS trg_api_keys_company_fk
BEFORE INSERT ON api_keys
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;

CREATE TRIGGER IF NOT EXISTS trg_fixed_assets_company_fk
BEFORE INSERT ON fixed_assets
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;

CREATE TRIGGER IF NOT EXISTS trg_mailbox_messages_company_fk
BEFORE INSERT ON mailbox_messages
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;

CREATE TRIGGER IF NOT EXISTS trg_margin_goods_company_fk
BEFORE INSERT ON margin_goods
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;

CREATE TRIGGER IF NOT EXISTS trg_margin_period_totals_company_fk
BEFORE INSERT ON margin_period_totals
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;

CREATE TRIGGER IF NOT EXISTS trg_ocr_supplier_rules_company_fk
BEFORE INSERT ON ocr_supplier_rules
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;

CREATE TRIGGER IF NOT EXISTS trg_partner_profit_shares_company_fk
BEFORE INSERT ON partner_profit_shares
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;

CREATE TRIGGER IF NOT EXISTS trg_relation_bank_accounts_company_fk
BEFORE INSERT ON relation_bank_accounts
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;

CREATE TRIGGER IF NOT EXISTS trg_stakeholders_company_fk
BEFORE INSERT ON stakeholders
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;
