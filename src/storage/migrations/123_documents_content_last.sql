-- A document's content becomes the last column of its row. SQLite can then take a new row with
-- an empty placeholder of the content's size (zeroblob) that it never builds in memory, and the
-- content is written into the row's pages piece by piece; with the content in the middle of the
-- row, every insert first built a second copy of the whole upload (up to 25 MiB) in memory.
--
-- The order of columns is part of the table, so the table is rebuilt: once, while `data` is not
-- the last column, all statements together in one transaction with foreign keys off, keeping
-- every row's rowid (the list's order among documents of one second) and the table's index and
-- trigger.

-- once: documents-content-last
CREATE TABLE documents_rebuilt (
    id TEXT PRIMARY KEY,
    company_id TEXT NOT NULL,
    transaction_id INTEGER,
    filename TEXT NOT NULL,
    mime_type TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    uploaded_at TEXT NOT NULL DEFAULT (datetime('now')),
    uploaded_by TEXT,
    storage_path TEXT,
    data BLOB NOT NULL
);

-- once: documents-content-last
INSERT INTO documents_rebuilt (rowid, id, company_id, transaction_id, filename, mime_type, size_bytes, uploaded_at,
    uploaded_by, storage_path, data)
SELECT rowid, id, company_id, transaction_id, filename, mime_type, size_bytes, uploaded_at, uploaded_by, storage_path,
    data
FROM documents;

-- once: documents-content-last
DROP TABLE documents;

-- once: documents-content-last
ALTER TABLE documents_rebuilt RENAME TO documents;

-- once: documents-content-last
CREATE INDEX IF NOT EXISTS idx_documents_tx ON documents(company_id, transaction_id);

-- once: documents-content-last
CREATE TRIGGER IF NOT EXISTS trg_documents_company_fk
BEFORE INSERT ON documents
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;
