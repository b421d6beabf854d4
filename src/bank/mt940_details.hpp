// The :86: field of an MT940 statement line as the Dutch banks write it: subfields ("/NAME/",
// "/IBAN/", "/REMI/"...), or free text in which each bank labels or places the counterparty in its
// own way. Read by the MT940 reader, and by the CSV reader for ABN AMRO's export, whose
// descriptions hold the same texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bank::mt940 {

// What a :86: field says of its entry. Each value is absent where the field does not give it.
struct Details {
  std::optional<std::string> name;
  std::optional<std::string> iban;  // the counterparty's account, as written (an IBAN or a domestic number)
  std::optional<std::string> bic;
  // Absent where the field's own first line stays the description: subfields without a remittance.
  std::optional<std::string> description;
};

// The side of the entry that a field belongs to, where its reader knows it.
enum class Side { Unknown, Debit, Credit };

// `field` is the text of one :86: field from the byte after its tag, each of its lines as written
// (white space at its end included) and a line feed between two lines. `side` picks the
// counterparty of a field that names both the beneficiary and the ordering party. Nothing for a
// field without text.
std::optional<Details> read_details(std::string_view field, Side side = Side::Unknown);

// The value of the first subfield of this code that has one, as read_details reads values
// ("/BIC/ABNANL2A/" gives ABNANL2A); nothing where the text has none. `code` is one of the codes
// that open a subfield ("BIC", "IBAN", "NAME"...).
std::optional<std::string> subfield(std::string_view text, std::string_view code);

// An IBAN by its shape: two capitals of the country, two digits, and 10 to 30 capitals and digits.
// The check digits are not verified: banks' test files carry IBANs whose digits do not hold.
bool is_iban_shape(std::string_view text);

// Four letters of the bank, two of the country, two letters or digits of the place, and an
// optional branch of three letters or digits.
bool is_bic(std::string_view text);

}  // namespace bank::mt940
