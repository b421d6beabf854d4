// The two audit-file readers, XAF 3.2 and CLAIR, and the one model both return. Each is a pure
// function of the uploaded bytes: no database, no state; the first fault ends the read with a
// DomainError Import in plain English, and nothing partial is returned.
//
// The XML is read once, front to back, by the pull reader of core, which keeps no tree and reads
// no DTD: the five predefined entities and numeric character references are resolved and any
// other reference refused, so no declared, external or nested entity can expand.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "core/result.hpp"
#include "storage/records.hpp"

namespace xaf {

struct ParsedRelation {
  std::string id;
  std::string name;
  std::optional<std::string> contact, telephone, fax, email, website, commerce_nr;
  std::optional<std::string> tax_registration_country;
  std::optional<std::string> tax_ident;
  storage::Address street_address;
  std::optional<storage::Address> postal_address;
  std::vector<storage::BankAccount> bank_accounts;
};

struct ParsedLedgerAccount {
  std::string id;
  std::string description;
  storage::AccountType account_type = storage::AccountType::Balance;
  std::optional<std::string> category;
  std::optional<std::string> rgs_code;
};

struct ParsedVatCode {
  std::string id;
  std::string description;
  std::optional<std::string> to_pay_account_id;
  std::optional<std::string> to_claim_account_id;
};

struct ParsedPeriod {
  std::uint8_t period_number = 0;
  std::string description;
  core::Date start_date;
  core::Date end_date;
};

struct ParsedJournal {
  std::string id;
  std::string description;
  storage::JournalType journal_type = storage::JournalType::Memorial;
};

// A line's amount in the currency the file gives it beside its amount in the file's currency.
struct ParsedForeignAmount {
  std::string currency;  // curCode, trimmed and in capitals
  core::Decimal amount;  // curAmnt, with its sign, as written
};

struct ParsedLine {
  std::int64_t line_nr = 0;
  std::string account_id;
  std::string description;
  // XAF 3.2: as written in the file, with its sign; CLAIR: its magnitude (the column gives the side).
  core::Decimal amount;
  storage::DebitCredit debit_credit = storage::DebitCredit::Debit;
  core::Date effective_date;
  std::optional<std::string> doc_ref;
  std::optional<std::string> relation_id;
  std::optional<std::string> invoice_ref;
  // XAF 3.2: the line's currency element, where it has one (few lines do, so it is held apart).
  std::shared_ptr<const ParsedForeignAmount> foreign;
};

struct ParsedTransaction {
  std::string journal_id;
  // The booking's number in the file, as text: XAF 3.2 allows any identifier of up to 35
  // characters. `number` holds it when it reads as a whole number.
  std::string nr;
  std::optional<std::int64_t> number;
  std::string description;
  std::uint8_t period_number = 0;
  core::Date date;
  std::vector<ParsedLine> lines;
};

// One line of the opening balance: all an obLine holds, and no more, since a file may hold
// hundreds of thousands of them.
struct ParsedOpeningLine {
  std::int64_t line_nr = 0;
  std::string account_id;
  core::Decimal amount;  // with its sign, as written
  storage::DebitCredit debit_credit = storage::DebitCredit::Debit;
};

// The balances the year opens with (XAF 3.2's openingBalance): one line per account, and what the
// file states of them.
struct ParsedOpeningBalance {
  core::Date date;          // opBalDate, as the file gives it
  std::string description;  // opBalDesc; empty when absent
  std::int64_t lines_count = 0;
  core::Decimal total_debit;
  core::Decimal total_credit;
  std::vector<ParsedOpeningLine> lines;
};

// A file whose bytes were not the UTF-8 it declared (or, declaring no encoding, were not UTF-8),
// read as Windows-1252: the first line that was not UTF-8, and the encoding it declared (empty
// when none).
struct ReadAsWindows1252 {
  std::size_t first_line = 0;
  std::string declared;
};

// A file read as the ISO-8859-1 it declares that holds bytes 0x80 to 0x9F, which that set reads as
// control characters (a Windows program writes its euro sign at 0x80 under that name): the first
// line holding one, and the encoding as declared.
struct Latin1Controls {
  std::size_t first_line = 0;
  std::string declared;
};

enum class AuditFileFormat : std::uint8_t { Xaf32, Clair };

struct ParsedAuditFile {
  AuditFileFormat format = AuditFileFormat::Xaf32;
  std::int32_t fiscal_year = 0;
  std::string start_date;
  std::string end_date;
  std::string currency_code;
  std::string date_created;
  std::string software_desc;
  std::string software_version;
  std::string company_ident;
  std::string company_name;
  std::string tax_registration_country;
  std::string tax_reg_ident;
  std::vector<ParsedRelation> relations;
  std::vector<ParsedLedgerAccount> ledger_accounts;
  std::vector<ParsedVatCode> vat_codes;
  std::vector<ParsedPeriod> periods;
  std::vector<ParsedJournal> journals;
  std::vector<ParsedTransaction> transactions;
  // What the file states of its transactions' lines.
  core::Decimal total_debit;
  core::Decimal total_credit;
  std::int64_t lines_count = 0;
  std::optional<ParsedOpeningBalance> opening_balance;
  std::optional<ReadAsWindows1252> read_as_windows_1252;
  std::optional<Latin1Controls> latin1_controls;
};

// Both readers take the file in UTF-8, or in Windows-1252 or ISO-8859-1 where it declares one of
// them; a file whose bytes are not the UTF-8 it declares is read as Windows-1252 and says so in
// read_as_windows_1252, and a file in ISO-8859-1 that holds its control characters 0x80 to 0x9F
// says so in latin1_controls (xaf/file_text.hpp). Every refusal says where in the file it stands;
// a character XML does not allow, as a byte or as a reference, is refused like any fault of the
// XML.

// XAF 3.2: the namespace declaration must be present.
core::Result<ParsedAuditFile> parse_xaf32_file(std::string_view bytes);

// CLAIR: "<auditfileVersion>CLAIR" or "CLAIR2." within the text (the caller passes the first
// 2048 bytes, leniently decoded).
bool is_clair_file(std::string_view text);
core::Result<ParsedAuditFile> parse_clair_file(std::string_view bytes);

// The sniff of the upload's first 2048 bytes, then the chosen reader on the whole upload.
core::Result<ParsedAuditFile> parse_audit_upload(std::string_view bytes);

}  // namespace xaf
