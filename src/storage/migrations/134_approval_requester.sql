-- Who asked for an approval request: the user who stored the booking or asked for the change.
-- NULL for requests written by a background pass, and for requests written before this column.
ALTER TABLE approval_requests ADD COLUMN requested_by TEXT;

-- When a changed booking started its approval over: the requests decided before that no longer
-- speak for the booking as it now is (a rejection of the old version does not hold the new one).
ALTER TABLE approval_requests ADD COLUMN superseded_at TEXT;
