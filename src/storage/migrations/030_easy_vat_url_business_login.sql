-- Entrepreneurs file VAT through the business login page; move both earlier defaults there.
-- This address is also the seeded default of easy_vat_url.

UPDATE settings
SET value = 'https://www.belastingdienst.nl/wps/wcm/connect/nl/ondernemers/content/inloggen-voor-ondernemers'
WHERE key = 'easy_vat_url'
  AND value IN (
      'https://www.belastingdienst.nl/zakelijk/btw',
      'https://www.belastingdienst.nl/wps/wcm/connect/nl/home/content/inloggen-mijn-belastingdienst'
  );
