-- A booking also reads whether its journal and the relations of its lines exist, kept in memory
-- under booking_reads_generation like the settings, periods and accounts. These triggers move the
-- number with every change to journals and relations, in the transaction of the change, whoever
-- makes it (a cascade from a deleted company fires them too).
CREATE TRIGGER IF NOT EXISTS trg_journals_booking_reads_insert
AFTER INSERT ON journals
BEGIN
UPDATE booking_reads_generation SET value = random() WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_journals_booking_reads_update
AFTER UPDATE ON journals
BEGIN
UPDATE booking_reads_generation SET value = random() WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_journals_booking_reads_delete
AFTER DELETE ON journals
BEGIN
UPDATE booking_reads_generation SET value = random() WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_relations_booking_reads_insert
AFTER INSERT ON relations
BEGIN
UPDATE booking_reads_generation SET value = random() WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_relations_booking_reads_update
AFTER UPDATE ON relations
BEGIN
UPDATE booking_reads_generation SET value = random() WHERE id = 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_relations_booking_reads_delete
AFTER DELETE ON relations
BEGIN
UPDATE booking_reads_generation SET value = random() WHERE id = 1;
END;
