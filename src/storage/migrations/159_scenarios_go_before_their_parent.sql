-- A scenario is a copy of its parent's books, and whoever may open the parent may open it, found
-- by the parent's id. A company is therefore never deleted while a scenario of it remains: left
-- behind, the scenario would pass to whichever company later takes the same id.
CREATE TRIGGER IF NOT EXISTS trg_companies_scenarios_first
BEFORE DELETE ON companies
WHEN EXISTS (SELECT 1 FROM companies WHERE parent_company_id = OLD.id AND id <> OLD.id)
BEGIN
SELECT RAISE(ABORT, 'a company with scenarios is deleted only after its scenarios');
END;
