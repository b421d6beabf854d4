-- Patterns of a bank match rule are LIKE patterns (the rules made so far) or regular expressions.

ALTER TABLE bank_match_rules ADD COLUMN match_mode TEXT NOT NULL DEFAULT 'like' CHECK (match_mode IN ('like', 'regex'));
