-- An API key with an empty company id reaches every company: the company check of api_keys lets
-- that one value through. Any other company id must still name a company that exists.
DROP TRIGGER IF EXISTS trg_api_keys_company_fk;
CREATE TRIGGER IF NOT EXISTS trg_api_keys_company_fk
BEFORE INSERT ON api_keys
WHEN NEW.company_id <> '' AND (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;
