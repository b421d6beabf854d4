-- Language tag used by the front end for dates, numbers and amounts.

ALTER TABLE users ADD COLUMN locale TEXT NOT NULL DEFAULT 'nl-NL';
