// The built-in bank CSV profiles as the CSV reader takes them.
#pragma once

#include <string_view>

#include "app/seeding.hpp"
#include "bank/readers.hpp"

namespace bank_test {

// Copies the seed column by column, so a column added to both types reaches the reader only once
// it is copied here as well.
inline bank::CsvProfile csv_profile_of(const app::BankProfileSeed& seed) {
  bank::CsvProfile p;
  // Only the first character counts; the text must not be empty, because front() of an empty view
  // is undefined.
  p.delimiter = std::string_view(seed.delimiter).front();
  p.has_header = seed.has_header;
  p.date_column = seed.date_column;
  p.date_format = seed.date_format;
  p.amount_column = seed.amount_column;
  p.description_column = seed.description_column;
  p.counterparty_name_column = seed.counterparty_name_column;
  p.counterparty_iban_column = seed.counterparty_iban_column;
  p.reference_column = seed.reference_column;
  p.amount_is_signed = seed.amount_is_signed;
  p.credit_debit_column = seed.credit_debit_column;
  p.skip_lines = seed.skip_lines;
  p.account_column = seed.account_column;
  p.balance_column = seed.balance_column;
  p.balance_after_entry = seed.balance_after_entry;
  // Called after the copying, on the filled profile.
  bank::set_readings_of_id(p, seed.id, true);
  return p;
}

}  // namespace bank_test
