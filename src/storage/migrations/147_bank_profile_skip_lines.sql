-- The number of leading lines a bank CSV profile skips before its first entry, its header line
-- among them (Knab writes a title line above its header). 0 keeps the reading of a profile
-- without it: with a header, the header is looked for among the first lines.
ALTER TABLE bank_profiles ADD COLUMN skip_lines INTEGER NOT NULL DEFAULT 0;
