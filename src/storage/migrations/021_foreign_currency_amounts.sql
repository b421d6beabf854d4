-- Foreign-currency bookings: the rate used at posting and each line's frozen base amount.

ALTER TABLE transactions ADD COLUMN exchange_rate TEXT;

ALTER TABLE transaction_lines ADD COLUMN base_amount TEXT;
