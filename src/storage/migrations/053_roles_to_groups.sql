-- Replace the legacy roles by groups.
--
-- Rules and requests that still name an approver role get the like-named system group of their
-- company. On a database written before groups existed there are no system groups yet while the
-- scripts run (the start-up makes them afterwards), and the role columns are dropped below: the
-- role is then kept in the group column as "legacy-role:<role>" and the run-once statements
-- after the seeding put the group in its place. On a database where the role columns are already
-- dropped the two updates fail and are skipped, which is harmless.

UPDATE approval_rules
SET approver_group_id = CASE
    WHEN EXISTS (SELECT 1 FROM groups WHERE is_system = 1) THEN (
        SELECT g.id FROM groups g
        WHERE g.company_id = approval_rules.company_id
          AND g.is_system = 1
          AND g.name = approval_rules.approver_role
        LIMIT 1)
    ELSE 'legacy-role:' || approver_role
END
WHERE (approver_group_id IS NULL OR approver_group_id = '')
  AND approver_role IS NOT NULL
  AND approver_role <> '';

UPDATE approval_requests
SET required_group_id = CASE
    WHEN EXISTS (SELECT 1 FROM groups WHERE is_system = 1) THEN (
        SELECT g.id FROM groups g
        WHERE g.company_id = approval_requests.company_id
          AND g.is_system = 1
          AND g.name = approval_requests.required_role
        LIMIT 1)
    ELSE 'legacy-role:' || required_role
END
WHERE (required_group_id IS NULL OR required_group_id = '')
  AND required_role IS NOT NULL
  AND required_role <> '';

-- Users of a database written before groups existed are put into the system group named like
-- their legacy role. The system groups are made by the start-up after the scripts, so the runner
-- holds the statements marked "-- once: legacy-roles" back and runs them once the seeding is
-- done, at the first start that finds system groups, and records that in bit 0 of PRAGMA
-- user_version: a new database is marked at its first start, before it has any user. Run at a
-- later start they would undo an administrator's removal of a user from all groups (possibly
-- handing Admin back), so they act only on users made before the first system group was: on a
-- database already started under the group model without the mark, users made since then are
-- left as the administrators left them. A marker line names the next statement only.
-- Companies that no longer exist are passed over: their company trigger would abort the whole
-- insert and leave every other user without a group.

-- once: legacy-roles
INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id)
SELECT uc.company_id, u.id, g.id
FROM users u
JOIN user_companies uc ON uc.user_id = u.id
JOIN groups g ON g.company_id = uc.company_id AND g.is_system = 1 AND g.name = u.role
WHERE u.active = 1
  AND u.created_at < (SELECT MIN(sg.created_at) FROM groups sg WHERE sg.is_system = 1)
  AND EXISTS (SELECT 1 FROM companies c WHERE c.id = uc.company_id)
  AND NOT EXISTS (
      SELECT 1 FROM user_groups ug
      WHERE ug.company_id = uc.company_id AND ug.user_id = u.id
  );

-- once: legacy-roles
INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id)
SELECT 'default', u.id, g.id
FROM users u
JOIN groups g ON g.company_id = 'default' AND g.is_system = 1 AND g.name = u.role
WHERE u.active = 1
  AND u.created_at < (SELECT MIN(sg.created_at) FROM groups sg WHERE sg.is_system = 1)
  AND EXISTS (SELECT 1 FROM companies c WHERE c.id = 'default')
  AND NOT EXISTS (SELECT 1 FROM user_companies uc WHERE uc.user_id = u.id)
  AND NOT EXISTS (SELECT 1 FROM user_groups ug WHERE ug.user_id = u.id);

-- The approvers kept by role above get the like-named system group of their company, now that
-- the groups exist; a role without such a group leaves no approver, as it would have above.

-- once: legacy-roles
UPDATE approval_rules
SET approver_group_id = (
    SELECT g.id FROM groups g
    WHERE g.company_id = approval_rules.company_id
      AND g.is_system = 1
      AND g.name = substr(approval_rules.approver_group_id, length('legacy-role:') + 1)
    LIMIT 1
)
WHERE approver_group_id LIKE 'legacy-role:%';

-- once: legacy-roles
UPDATE approval_requests
SET required_group_id = (
    SELECT g.id FROM groups g
    WHERE g.company_id = approval_requests.company_id
      AND g.is_system = 1
      AND g.name = substr(approval_requests.required_group_id, length('legacy-role:') + 1)
    LIMIT 1
)
WHERE required_group_id LIKE 'legacy-role:%';

-- The pending-requests index named the role column; it has to go before the column can be
-- dropped, and is built again on the group column below.
DROP INDEX IF EXISTS idx_approval_requests_pending;

ALTER TABLE approval_rules DROP COLUMN approver_role;

ALTER TABLE approval_requests DROP COLUMN required_role;

CREATE INDEX IF NOT EXISTS idx_approval_requests_pending ON approval_requests(company_id, status, required_group_id) WHERE status = 'pending';
