-- A payout draft names the bank line it was tied to; one line serves one live payout draft (a
-- rejected draft frees its line), and confirming the draft books that line.
ALTER TABLE integration_events ADD COLUMN bank_line_id INTEGER;

CREATE UNIQUE INDEX IF NOT EXISTS idx_integration_events_bank_line ON integration_events(company_id, bank_line_id) WHERE bank_line_id IS NOT NULL AND match_status IN ('pending_review', 'confirmed', 'auto_booked');

-- Payment matching looks an invoice number up as a line's invoice or document reference.
CREATE INDEX IF NOT EXISTS idx_tl_invoice_ref ON transaction_lines(company_id, invoice_ref) WHERE invoice_ref IS NOT NULL;

CREATE INDEX IF NOT EXISTS idx_tl_doc_ref ON transaction_lines(company_id, doc_ref) WHERE doc_ref IS NOT NULL;
