-- Who asked for an approval request: the user who stored the booking or asked for the change.
-- NULL for requests written by a background pass, and for requests written before this column.
ALTER TABLE approval_requests ADD COLUMN requested_by TEXT;

-- Written by earlier versions when a changed booking started its approval over. Nothing writes or
-- reads it now: only pending requests hold a booking, so a decided one never needs setting aside.
ALTER TABLE approval_requests ADD COLUMN superseded_at TEXT;
