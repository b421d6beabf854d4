-- Keys that the writers of these tables rely on but that no earlier script declared. Without them
-- an upsert has no conflict target and INSERT OR IGNORE ignores nothing, so a retried or
-- overlapping write would store (and book) the same thing twice.
--
-- A database that already holds duplicates cannot take the index; the runner then warns at every
-- start until the duplicates are resolved. Nothing is deleted here on a guess.

-- One rate per currency pair and day (INSERT OR REPLACE and ON CONFLICT of the rate writers).
CREATE UNIQUE INDEX IF NOT EXISTS idx_exchange_rates_unique_pair_date ON exchange_rates(from_currency, to_currency, date);

-- A provider event is stored once per integration, external id and event type.
CREATE UNIQUE INDEX IF NOT EXISTS idx_integration_events_unique_external ON integration_events(integration_id, external_id, event_type);

-- A company cannot have two integrations of one provider under the same name.
CREATE UNIQUE INDEX IF NOT EXISTS idx_integrations_unique_name ON integrations(company_id, provider, name);

-- One profit share per partner and fiscal year; the save route upserts on exactly these columns.
CREATE UNIQUE INDEX IF NOT EXISTS idx_profit_shares_unique_year ON partner_profit_shares(company_id, stakeholder_id, fiscal_year);
