-- The tax authority moved its VAT page: a setting that still holds the old default address
-- gets the personal login page. Values a user chose are left alone.

UPDATE settings
SET value = 'https://www.belastingdienst.nl/wps/wcm/connect/nl/home/content/inloggen-mijn-belastingdienst'
WHERE key = 'easy_vat_url'
  AND value = 'https://www.belastingdienst.nl/zakelijk/btw';
