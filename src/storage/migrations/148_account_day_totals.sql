-- The debit and credit totals of the booking lines per company, fiscal year, posted flag, period,
-- date of the booking and account, kept in step with the lines by the same storage routine that
-- keeps account_period_totals. A report that starts or ends inside a period adds the cells of that
-- period's days instead of reading its lines, and a booking dated outside the dates of the period
-- it names shows as a cell of that period with a date outside them, so that the period's own cell
-- is not taken for the days it spans. date is the booking's date as stored. Amounts are exact
-- decimal text (the base-currency amount where a line has one), never REAL; invalid_amount holds
-- why the first unreadable stored amount of the cell was refused. The key leads with what the
-- reports seek by: year, posted flag, period, then a range of dates.
CREATE TABLE IF NOT EXISTS account_day_totals (
    company_id TEXT NOT NULL,
    fiscal_year INTEGER NOT NULL,
    is_posted INTEGER NOT NULL,
    period_number INTEGER NOT NULL,
    date TEXT NOT NULL,
    account_id TEXT NOT NULL,
    debit TEXT NOT NULL,
    credit TEXT NOT NULL,
    invalid_amount TEXT,
    PRIMARY KEY (company_id, fiscal_year, is_posted, period_number, date, account_id)
);

-- One row once the day totals have been built from the lines. A database from before them (an
-- upgrade, or an older backup put back) has none, and the start builds them.
CREATE TABLE IF NOT EXISTS account_day_totals_built (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    built_at TEXT NOT NULL DEFAULT (datetime('now'))
);
