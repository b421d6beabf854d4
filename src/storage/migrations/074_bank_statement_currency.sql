-- A staged line keeps the currency of its statement, so that booking it converts a foreign
-- amount instead of taking it for euros.
ALTER TABLE bank_staging_lines ADD COLUMN currency TEXT;

-- Built-in CSV layouts that did not read the banks' real exports, corrected where the row is
-- still the built-in one (a user's saved replacement is left alone).
UPDATE bank_profiles SET has_header = 1, description_column = 19 WHERE id = 'rabo' AND is_builtin = 1;

UPDATE bank_profiles SET amount_column = 10, description_column = 17 WHERE id IN ('sns', 'asn', 'regiobank') AND is_builtin = 1;

UPDATE bank_profiles SET amount_column = 1, description_column = 5, counterparty_name_column = 4, counterparty_iban_column = 3 WHERE id = 'bunq' AND is_builtin = 1;
