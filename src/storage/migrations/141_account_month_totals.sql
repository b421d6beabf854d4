-- The debit and credit totals of the booking lines per company, posted flag, calendar month of the
-- booking's date and account, kept in step with the lines by the same storage routine that keeps
-- account_period_totals, so that a figure over calendar months (a custom report of accounts by
-- month, quarter or year) reads one cell per account and month instead of every line. A booking
-- may name another period than the one its date lies in, which is why the fiscal-period cells
-- cannot serve here. month is "YYYY-MM"; a booking whose date is not plain "YYYY-MM-DD" text
-- counts under month "" (and readers then read the lines). Amounts are exact decimal text (the
-- base-currency amount where a line has one), never REAL; invalid_amount holds why the first
-- unreadable stored amount of the cell was refused.
CREATE TABLE IF NOT EXISTS account_month_totals (
    company_id TEXT NOT NULL,
    is_posted INTEGER NOT NULL,
    month TEXT NOT NULL,
    account_id TEXT NOT NULL,
    debit TEXT NOT NULL,
    credit TEXT NOT NULL,
    invalid_amount TEXT,
    PRIMARY KEY (company_id, is_posted, month, account_id)
);

-- One row once the month totals have been built from the lines. A database from before them (an
-- upgrade, or an older backup put back) has none, and the start builds them.
CREATE TABLE IF NOT EXISTS account_month_totals_built (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    built_at TEXT NOT NULL DEFAULT (datetime('now'))
);
