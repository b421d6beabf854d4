-- Rules that propose an annual-report section for an account from its number, and rules that
-- leave technical and closing accounts out. The default rules are global (company_id NULL) and
-- are inserted only when no global rule with the same key exists, so a restart brings back a
-- deleted default without ever doubling one.

CREATE TABLE IF NOT EXISTS account_suggestion_rules (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    scope TEXT NOT NULL DEFAULT 'global' CHECK (scope IN ('global', 'company')),
    company_id TEXT,
    prefix TEXT NOT NULL,
    account_type TEXT NOT NULL DEFAULT 'any' CHECK (account_type IN ('Balance', 'ProfitLoss', 'any')),
    section_label TEXT NOT NULL,
    priority INTEGER NOT NULL DEFAULT 0,
    notes TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_suggestion_rules_scope ON account_suggestion_rules(scope, company_id, prefix);

CREATE INDEX IF NOT EXISTS idx_suggestion_rules_lookup ON account_suggestion_rules(account_type, prefix, priority);

CREATE TABLE IF NOT EXISTS account_exclusion_rules (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    scope TEXT NOT NULL DEFAULT 'global' CHECK (scope IN ('global', 'company')),
    company_id TEXT,
    match_type TEXT NOT NULL CHECK (match_type IN ('prefix', 'keyword')),
    pattern TEXT NOT NULL,
    target_scope TEXT NOT NULL DEFAULT 'pl_all' CHECK (target_scope IN ('pl_all', 'balance_all', 'all')),
    notes TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_exclusion_rules_scope ON account_exclusion_rules(scope, company_id);

INSERT INTO account_suggestion_rules (scope, company_id, prefix, account_type, section_label, priority, notes)
SELECT 'global', NULL, d.column1, d.column2, d.column3, d.column4, d.column5
FROM (VALUES
-- Balance sheet
    ('00', 'Balance', 'Materiele vaste activa', 100, 'Vaste activa (inventaris, apparatuur, etc.)'),
    ('06', 'Balance', 'Eigen vermogen', 100, 'Kapitaalrekeningen'),
    ('07', 'Balance', 'Voorzieningen', 100, 'Voorzieningen'),
    ('08', 'Balance', 'Langlopende schulden', 100, 'Langlopende schulden'),
    ('10', 'Balance', 'Liquide middelen', 100, 'Kas'),
    ('11', 'Balance', 'Liquide middelen', 100, 'Bank'),
    ('12', 'Balance', 'Overlopende activa', 100, 'Overlopende activa / transitorisch'),
    ('13', 'Balance', 'Handelsdebiteuren', 100, 'Debiteuren'),
    ('14', 'Balance', 'Voorraden', 100, 'Voorraden'),
    ('15', 'Balance', 'Te vorderen Omzetbelasting', 100, 'OB-rekeningen'),
    ('16', 'Balance', 'Handelscrediteuren', 100, 'Crediteuren'),
    ('17', 'Balance', 'Overige schulden en overlopende passiva', 100, 'Kortlopende schulden'),
    ('18', 'Balance', 'Overige schulden en overlopende passiva', 100, 'Overige kortlopend'),
    ('19', 'Balance', 'Overige schulden en overlopende passiva', 100, 'Overige kortlopend'),
    ('30', 'Balance', 'Voorraden', 100, 'Voorraad goederen'),
-- Cost of sales
    ('40', 'ProfitLoss', 'Kostprijs van de omzet', 100, 'Inkoop handelsgoederen'),
    ('41', 'ProfitLoss', 'Kostprijs van de omzet', 100, 'Inkoop diensten'),
    ('42', 'ProfitLoss', 'Kostprijs van de omzet', 100, 'Inkoop materialen'),
    ('50', 'ProfitLoss', 'Kostprijs van de omzet', 100, 'Inkoop (decimaal stelsel)'),
    ('51', 'ProfitLoss', 'Kostprijs van de omzet', 100, 'Inkoop'),
    ('52', 'ProfitLoss', 'Kostprijs van de omzet', 100, 'Inkoop'),
    ('70', 'ProfitLoss', 'Kostprijs van de omzet', 100, 'Inkoopwaarde verkochte goederen'),
-- Expenses
    ('43', 'ProfitLoss', 'Huisvestingskosten', 100, 'Huur, energie'),
    ('44', 'ProfitLoss', 'Administratie- en advieskosten', 100, 'Accountant, advies'),
    ('45', 'ProfitLoss', 'Kantoorkosten', 100, 'Kantoor'),
    ('46', 'ProfitLoss', 'Vervoerskosten', 100, 'Auto, brandstof'),
    ('47', 'ProfitLoss', 'Verkoopkosten', 100, 'Reclame, marketing'),
    ('48', 'ProfitLoss', 'Algemene kosten', 100, 'Algemene kosten'),
    ('49', 'ProfitLoss', 'Afschrijvingen', 100, 'Afschrijvingen'),
-- Revenue and financial items
    ('80', 'ProfitLoss', 'Netto-omzet', 100, 'Omzet'),
    ('90', 'ProfitLoss', 'Financiele baten', 100, 'Rentebaten'),
    ('92', 'ProfitLoss', 'Financiele baten', 100, 'Overige baten'),
    ('94', 'ProfitLoss', 'Financiele lasten', 100, 'Rentelasten'),
    ('95', 'ProfitLoss', 'Financiele lasten', 100, 'Overige lasten'),
    ('99', 'ProfitLoss', 'Algemene kosten', 50, 'Fallback voor 99x reeks (lage prioriteit: 999 wordt vaak uitgesloten)')
) AS d
WHERE NOT EXISTS (
    SELECT 1 FROM account_suggestion_rules r
    WHERE r.scope = 'global' AND r.company_id IS NULL
      AND r.prefix = d.column1 AND r.account_type = d.column2 AND r.section_label = d.column3
);

INSERT INTO account_exclusion_rules (scope, company_id, match_type, pattern, target_scope, notes)
SELECT 'global', NULL, d.column1, d.column2, d.column3, d.column4
FROM (VALUES
    ('prefix', '999', 'all', '99xxx: technische/afsluit-/tussenrekeningen (decimaal stelsel NL)'),
    ('keyword', 'resultaat huidig', 'pl_all', 'Resultaat huidig boekjaar'),
    ('keyword', 'resultaat vorige', 'pl_all', 'Resultaat vorige boekjaren'),
    ('keyword', 'winst huidig', 'pl_all', 'Winst huidig boekjaar'),
    ('keyword', 'winst vorige', 'pl_all', 'Winst vorige boekjaren'),
    ('keyword', 'verlies huidig', 'pl_all', 'Verlies huidig boekjaar'),
    ('keyword', 'verlies vorige', 'pl_all', 'Verlies vorige boekjaren'),
    ('keyword', 'uitzoeken', 'pl_all', 'Uitzoeken (suspense account)')
) AS d
WHERE NOT EXISTS (
    SELECT 1 FROM account_exclusion_rules r
    WHERE r.scope = 'global' AND r.company_id IS NULL
      AND r.match_type = d.column1 AND r.pattern = d.column2
);
