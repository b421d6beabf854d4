-- Reset codes are stored as SHA-256 digests; codes stored in an earlier plain form must not stay
-- valid. Runs at every start, so a code requested before a restart cannot be redeemed after it.

UPDATE password_reset_tokens SET used = 1 WHERE used = 0;
