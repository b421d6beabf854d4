-- How many bookings each company has, and how many of them are marked private, kept exact by
-- triggers on every insert, delete and change of a booking's company or mark: a client's booking
-- list shows its total on every page, and counting a large company's bookings per request walked
-- its whole index. The row of a company is added without a conflict clause, so that an outer
-- statement's own conflict clause can never turn it into a replacement.
CREATE TABLE IF NOT EXISTS transaction_counts (
    company_id TEXT PRIMARY KEY,
    total INTEGER NOT NULL DEFAULT 0,
    private_total INTEGER NOT NULL DEFAULT 0
);

CREATE TRIGGER IF NOT EXISTS trg_transactions_count_insert
AFTER INSERT ON transactions
BEGIN
INSERT INTO transaction_counts (company_id) SELECT NEW.company_id
WHERE NOT EXISTS (SELECT 1 FROM transaction_counts WHERE company_id = NEW.company_id);
UPDATE transaction_counts SET total = total + 1, private_total = private_total + NEW.is_private
WHERE company_id = NEW.company_id;
END;

CREATE TRIGGER IF NOT EXISTS trg_transactions_count_delete
AFTER DELETE ON transactions
BEGIN
UPDATE transaction_counts SET total = total - 1, private_total = private_total - OLD.is_private
WHERE company_id = OLD.company_id;
END;

CREATE TRIGGER IF NOT EXISTS trg_transactions_count_update
AFTER UPDATE OF company_id, is_private ON transactions
BEGIN
UPDATE transaction_counts SET total = total - 1, private_total = private_total - OLD.is_private
WHERE company_id = OLD.company_id;
INSERT INTO transaction_counts (company_id) SELECT NEW.company_id
WHERE NOT EXISTS (SELECT 1 FROM transaction_counts WHERE company_id = NEW.company_id);
UPDATE transaction_counts SET total = total + 1, private_total = private_total + NEW.is_private
WHERE company_id = NEW.company_id;
END;

-- A database from before the counts (an upgrade, or an older backup put back) has bookings and no
-- counts yet: they are counted once here. Once a row stands the triggers keep every row exact, so
-- later starts skip the scan.
INSERT INTO transaction_counts (company_id, total, private_total)
SELECT company_id, COUNT(*), SUM(is_private) FROM transactions
WHERE NOT EXISTS (SELECT 1 FROM transaction_counts)
GROUP BY company_id;
