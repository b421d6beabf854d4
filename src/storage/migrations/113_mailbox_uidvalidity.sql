-- A mailbox message is known by its folder's UIDVALIDITY as well as its UID: a folder that is
-- deleted and made again starts its UIDs anew, and its new mail must not be taken for mail already
-- stored. Writers that are not IMAP (mobile capture, client uploads) keep 0.
--
-- The unique key is part of the table, so the table is rebuilt: once, while the column is missing,
-- all statements together in one transaction with foreign keys off (the attachments and captures
-- that reference a message keep their rows; the ids are copied unchanged), and with every index
-- and trigger the table had before.

-- once: mailbox-uidvalidity
CREATE TABLE mailbox_messages_rebuilt (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    company_id TEXT NOT NULL,
    imap_uid INTEGER NOT NULL,
    folder TEXT NOT NULL DEFAULT 'INBOX',
    sender TEXT NOT NULL DEFAULT '',
    subject TEXT NOT NULL DEFAULT '',
    received_at TEXT NOT NULL,
    attachment_count INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'processed', 'dismissed', 'error')),
    error_message TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    source TEXT NOT NULL DEFAULT 'imap' CHECK (source IN ('imap', 'client_upload')),
    imap_uidvalidity INTEGER NOT NULL DEFAULT 0,
    UNIQUE (company_id, folder, imap_uidvalidity, imap_uid)
);

-- once: mailbox-uidvalidity
INSERT INTO mailbox_messages_rebuilt (id, company_id, imap_uid, folder, sender, subject, received_at,
    attachment_count, status, error_message, created_at, source)
SELECT id, company_id, imap_uid, folder, sender, subject, received_at, attachment_count, status, error_message,
    created_at, source
FROM mailbox_messages;

-- The ids handed out so far stay used, also those of messages deleted since.
-- once: mailbox-uidvalidity
DELETE FROM sqlite_sequence WHERE name = 'mailbox_messages_rebuilt';

-- once: mailbox-uidvalidity
INSERT INTO sqlite_sequence (name, seq)
SELECT 'mailbox_messages_rebuilt', MAX(seq) FROM sqlite_sequence WHERE name = 'mailbox_messages' HAVING MAX(seq) IS NOT NULL;

-- once: mailbox-uidvalidity
DROP TABLE mailbox_messages;

-- once: mailbox-uidvalidity
ALTER TABLE mailbox_messages_rebuilt RENAME TO mailbox_messages;

-- once: mailbox-uidvalidity
CREATE INDEX IF NOT EXISTS idx_mailbox_messages_company_status ON mailbox_messages(company_id, status);

-- once: mailbox-uidvalidity
CREATE INDEX IF NOT EXISTS idx_mailbox_received ON mailbox_messages(company_id, received_at);

-- once: mailbox-uidvalidity
CREATE INDEX IF NOT EXISTS idx_mailbox_messages_created ON mailbox_messages(company_id, created_at);

-- once: mailbox-uidvalidity
CREATE TRIGGER IF NOT EXISTS trg_mailbox_messages_company_fk
BEFORE INSERT ON mailbox_messages
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;
