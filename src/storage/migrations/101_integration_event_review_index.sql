-- The draft counts of a company read only these four columns of its integration events; with
-- them in one index the count never touches the rows with their payloads.
CREATE INDEX IF NOT EXISTS idx_integration_events_review ON integration_events(company_id, match_status, match_confidence, processed_at);
