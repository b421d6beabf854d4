-- What a caller may do in a what-if scenario is what the caller may do in its parent, so the rows
-- of the companies decide who a caller is too: a company that appears, goes, or changes its
-- parent raises the access generation like a change to the groups does, and no caller's rights
-- read before the change are used after it.
CREATE TRIGGER IF NOT EXISTS trg_companies_access_insert
AFTER INSERT ON companies
BEGIN
UPDATE access_generation SET value = value + 1 WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_companies_access_update
AFTER UPDATE OF id, parent_company_id, is_scenario ON companies
BEGIN
UPDATE access_generation SET value = value + 1 WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_companies_access_delete
AFTER DELETE ON companies
BEGIN
UPDATE access_generation SET value = value + 1 WHERE id = 1;
END;
