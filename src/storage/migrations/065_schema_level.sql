-- The highest schema script a database has been through. The runner raises it after every run; a
-- restore refuses an image whose level is above the running build's, which would be a database
-- from a newer installation that this one does not understand.

CREATE TABLE IF NOT EXISTS schema_level (id INTEGER PRIMARY KEY CHECK (id = 1), level INTEGER NOT NULL);

INSERT OR IGNORE INTO schema_level (id, level) VALUES (1, 0);
