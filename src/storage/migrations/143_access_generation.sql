-- A number raised by every change to what decides who a caller is and what they may do: the
-- sessions, the users, the users' companies, their groups and the groups' permissions. The server
-- keeps what it read of a caller for as long as the number stands, so that a request that comes
-- after another's commit does not read all of those tables again. Triggers raise it, so that no
-- change can pass unseen: a cascade from a deleted company or user fires them too.
CREATE TABLE IF NOT EXISTS access_generation (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    value INTEGER NOT NULL
);

INSERT OR IGNORE INTO access_generation (id, value) VALUES (1, 0);

CREATE TRIGGER IF NOT EXISTS trg_sessions_access_insert
AFTER INSERT ON sessions
BEGIN
UPDATE access_generation SET value = value + 1 WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_sessions_access_update
AFTER UPDATE ON sessions
BEGIN
UPDATE access_generation SET value = value + 1 WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_sessions_access_delete
AFTER DELETE ON sessions
BEGIN
UPDATE access_generation SET value = value + 1 WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_users_access_insert
AFTER INSERT ON users
BEGIN
UPDATE access_generation SET value = value + 1 WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_users_access_update
AFTER UPDATE ON users
BEGIN
UPDATE access_generation SET value = value + 1 WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_users_access_delete
AFTER DELETE ON users
BEGIN
UPDATE access_generation SET value = value + 1 WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_user_companies_access_insert
AFTER INSERT ON user_companies
BEGIN
UPDATE access_generation SET value = value + 1 WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_user_companies_access_update
AFTER UPDATE ON user_companies
BEGIN
UPDATE access_generation SET value = value + 1 WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_user_companies_access_delete
AFTER DELETE ON user_companies
BEGIN
UPDATE access_generation SET value = value + 1 WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_user_groups_access_insert
AFTER INSERT ON user_groups
BEGIN
UPDATE access_generation SET value = value + 1 WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_user_groups_access_update
AFTER UPDATE ON user_groups
BEGIN
UPDATE access_generation SET value = value + 1 WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_user_groups_access_delete
AFTER DELETE ON user_groups
BEGIN
UPDATE access_generation SET value = value + 1 WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_groups_access_insert
AFTER INSERT ON groups
BEGIN
UPDATE access_generation SET value = value + 1 WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_groups_access_update
AFTER UPDATE ON groups
BEGIN
UPDATE access_generation SET value = value + 1 WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_groups_access_delete
AFTER DELETE ON groups
BEGIN
UPDATE access_generation SET value = value + 1 WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_group_permissions_access_insert
AFTER INSERT ON group_permissions
BEGIN
UPDATE access_generation SET value = value + 1 WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_group_permissions_access_update
AFTER UPDATE ON group_permissions
BEGIN
UPDATE access_generation SET value = value + 1 WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_group_permissions_access_delete
AFTER DELETE ON group_permissions
BEGIN
UPDATE access_generation SET value = value + 1 WHERE id = 1;
END;
