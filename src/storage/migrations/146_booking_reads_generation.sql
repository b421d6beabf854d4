-- A number set to a new random value by every change to what a booking reads of its company
-- besides its own rows: the settings, the fiscal periods and the ledger accounts. The server keeps
-- those rows in memory under the number it read them at, in the same transaction, and reads them
-- again once the number differs. Triggers set it, so that no change can pass unseen, whichever
-- connection makes it (a cascade from a deleted company fires them too). It is random rather
-- than counted so that no number ever comes back: a database file put back from a backup, or a
-- transaction rolled back, never shows a number under which other rows were kept. Every start
-- sets it anew as well, after the scripts before this one; a later script that rebuilds one of
-- these tables must create its triggers again.
CREATE TABLE IF NOT EXISTS booking_reads_generation (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    value INTEGER NOT NULL
);

INSERT OR IGNORE INTO booking_reads_generation (id, value) VALUES (1, random());

UPDATE booking_reads_generation SET value = random() WHERE id = 1;

CREATE TRIGGER IF NOT EXISTS trg_settings_booking_reads_insert
AFTER INSERT ON settings
BEGIN
UPDATE booking_reads_generation SET value = random() WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_settings_booking_reads_update
AFTER UPDATE ON settings
BEGIN
UPDATE booking_reads_generation SET value = random() WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_settings_booking_reads_delete
AFTER DELETE ON settings
BEGIN
UPDATE booking_reads_generation SET value = random() WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_fiscal_periods_booking_reads_insert
AFTER INSERT ON fiscal_periods
BEGIN
UPDATE booking_reads_generation SET value = random() WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_fiscal_periods_booking_reads_update
AFTER UPDATE ON fiscal_periods
BEGIN
UPDATE booking_reads_generation SET value = random() WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_fiscal_periods_booking_reads_delete
AFTER DELETE ON fiscal_periods
BEGIN
UPDATE booking_reads_generation SET value = random() WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_ledger_accounts_booking_reads_insert
AFTER INSERT ON ledger_accounts
BEGIN
UPDATE booking_reads_generation SET value = random() WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_ledger_accounts_booking_reads_update
AFTER UPDATE ON ledger_accounts
BEGIN
UPDATE booking_reads_generation SET value = random() WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_ledger_accounts_booking_reads_delete
AFTER DELETE ON ledger_accounts
BEGIN
UPDATE booking_reads_generation SET value = random() WHERE id = 1;
END;
