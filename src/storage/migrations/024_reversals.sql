-- A reversal booking points to the booking it mirrors.

ALTER TABLE transactions ADD COLUMN reverses_id INTEGER;

