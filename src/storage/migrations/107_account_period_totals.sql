-- The debit and credit totals of the booking lines per company, fiscal year, period, account and
-- posted flag, kept in step with the lines by the one storage routine that writes lines and the
-- posted flag, so that the year statements read a few thousand cells instead of every line.
-- Amounts are exact decimal text (base-currency amount where a line has one), never REAL.
-- invalid_amount holds why the first unreadable stored amount of the cell was refused.
CREATE TABLE IF NOT EXISTS account_period_totals (
    company_id TEXT NOT NULL,
    fiscal_year INTEGER NOT NULL,
    is_posted INTEGER NOT NULL,
    account_id TEXT NOT NULL,
    period_number INTEGER NOT NULL,
    debit TEXT NOT NULL,
    credit TEXT NOT NULL,
    invalid_amount TEXT,
    PRIMARY KEY (company_id, fiscal_year, is_posted, account_id, period_number)
);

-- One row once the totals have been built from the lines. A database from before the totals (an
-- upgrade, or an older backup put back) has none, and the start builds them.
CREATE TABLE IF NOT EXISTS account_period_totals_built (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    built_at TEXT NOT NULL DEFAULT (datetime('now'))
);
