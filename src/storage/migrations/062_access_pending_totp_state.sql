-- A user that single sign-on created reaches no company at all until an administrator links it
-- to its companies; the company check reads this mark.
ALTER TABLE users ADD COLUMN access_pending INTEGER NOT NULL DEFAULT 0;

-- The last accepted TOTP time step, so that a code is accepted once only.
ALTER TABLE users ADD COLUMN totp_last_counter INTEGER;

-- A new TOTP secret of a user who already has TOTP on waits here until a code confirms it.
ALTER TABLE users ADD COLUMN totp_pending_secret TEXT;
