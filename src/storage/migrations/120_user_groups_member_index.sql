-- Every authenticated request reads the groups of its user in all companies at once. The memberships
-- were indexed by company first, so that read went through every membership of the installation.
CREATE INDEX IF NOT EXISTS idx_user_groups_member ON user_groups(user_id, company_id, group_id);
