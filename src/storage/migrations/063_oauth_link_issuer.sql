-- Single sign-on links are found by provider, issuer and subject together: a provider id pointed
-- at another issuer later must not find the links its subjects had at the first one. Links made
-- before the issuer was kept have none and are not found any more; the user signs in again after
-- an administrator has looked at the account.
ALTER TABLE oauth_user_links ADD COLUMN issuer TEXT;

CREATE INDEX IF NOT EXISTS idx_oauth_user_links_issuer ON oauth_user_links(provider_id, issuer, subject);
