// The XAF 3.2 audit-file writer: the Dutch standard audit file of one fiscal year, as the
// accountant's tools read it. Two ways in:
// - write_xaf_audit_file() writes a whole XafExportData held in memory;
// - XafWriter writes the same elements one entry at a time into a byte sink, so the download can
//   stream a year of any size from database cursors in constant memory.
// Both give the same bytes: an XML declaration, two-space indentation with LF line ends, the five
// predefined escapes, no self-closing tags, nothing after the root's end tag.
//
// What the schema would refuse is made valid here, so every file validates: characters XML 1.0
// cannot carry are dropped, texts with a length limit are cut on a character boundary, codes are
// upper-cased and a relation country that is not two letters is left out.
//
// Identifiers (and bank account numbers) the schema caps at 35 characters cannot be cut without
// making two different ones equal, so an identifier that cannot be written as it is goes out in
// its short form (xaf_identifier), the same wherever the file names it.
//
// Amounts with more than two decimals are rounded to cents per transaction so that its written
// lines still balance (round_written_amounts); the header's control figures are the sums of the
// written lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "core/result.hpp"
#include "storage/records.hpp"

namespace xaf {

inline constexpr std::string_view kXafNamespace = "http://www.auditfiles.nl/XAF/3.2";
inline constexpr std::string_view kSoftwareDesc = "Quorvane";
inline constexpr std::string_view kSoftwareVersion = "0.95.17";

struct XafExportAddress {
  std::string streetname;
  std::string city;
  std::string postal_code;
  std::string country;
};

struct XafExportBankAccount {
  std::string bank_acc_nr;
  std::optional<std::string> bank_id_cd;
};

struct XafExportCustomerSupplier {
  std::string cust_sup_id;
  std::string cust_sup_name;
  std::optional<std::string> contact;
  std::optional<std::string> telephone;
  std::optional<std::string> fax;
  std::optional<std::string> email;
  std::optional<std::string> website;
  std::optional<std::string> commerce_nr;
  std::string tax_registration_country;
  std::optional<std::string> tax_reg_ident;
  XafExportAddress street_address;
  std::optional<XafExportAddress> postal_address;
  std::vector<XafExportBankAccount> bank_accounts;
};

struct XafExportLedgerAccount {
  std::string acc_id;
  std::string acc_desc;
  storage::AccountType account_type = storage::AccountType::Balance;
};

struct XafExportVatCode {
  std::string vat_id;
  std::string vat_desc;
  std::optional<std::string> vat_to_pay_acc_id;
  std::optional<std::string> vat_to_claim_acc_id;
};

struct XafExportPeriod {
  std::uint8_t period_number = 0;
  std::string period_desc;
  core::Date start_date;
  core::Date end_date;
};

// A line in another currency than the company's: its foreign amount, written in the line's
// currency block while `amnt` carries the amount in the company's currency.
struct XafExportForeignAmount {
  std::string cur_code;
  core::Decimal cur_amnt;
};

struct XafExportLine {
  std::int64_t nr = 0;
  std::string acc_id;
  std::optional<std::string> doc_ref;
  core::Date eff_date;
  std::string desc;
  core::Decimal amnt;
  storage::DebitCredit debit_credit = storage::DebitCredit::Debit;
  std::optional<std::string> cust_sup_id;
  std::optional<std::string> inv_ref;
  std::optional<XafExportForeignAmount> currency;
};

struct XafExportTransaction {
  std::int64_t nr = 0;
  std::string desc;
  std::uint8_t period_number = 0;
  core::Date tr_dt;
  std::vector<XafExportLine> lines;
};

struct XafExportJournal {
  std::string jrn_id;
  std::string desc;
  storage::JournalType journal_type = storage::JournalType::Memorial;
  std::vector<XafExportTransaction> transactions;
};

struct XafExportData {
  std::int32_t fiscal_year = 0;
  core::Date start_date;
  core::Date end_date;
  std::string currency_code = "EUR";
  core::Date date_created;
  std::string software_desc{kSoftwareDesc};
  std::string software_version{kSoftwareVersion};
  std::string company_ident;
  std::string company_name;
  std::string tax_registration_country = "NL";
  std::string tax_reg_ident;
  XafExportAddress street_address{"", "", "", "NL"};
  std::vector<XafExportCustomerSupplier> customers_suppliers;
  std::vector<XafExportLedgerAccount> ledger_accounts;
  std::vector<XafExportVatCode> vat_codes;
  std::vector<XafExportPeriod> periods;
  std::vector<XafExportJournal> journals;
};

// ---- value forms ----------------------------------------------------------------------------

// The transaction number right-aligned in nine characters ("        7"); longer numbers whole.
std::string xaf_transaction_nr(std::int64_t nr);
// The identifier as the file writes it. Itself when it has at most 35 characters, holds only
// characters XML can carry and does not end the way a short form ends; otherwise its short form:
// its first 18 characters (those XML can carry), "~", and 16 characters of lower-case base32 (80
// bits) of the SHA-256 of the whole identifier, 35 characters at most. The form follows from the
// identifier alone, so every export of a company writes the same one, and no identifier written
// as itself can equal a short form, since none of them ends in "~" and 16 base32 characters.
std::string xaf_identifier(std::string_view id);

// Rewrites the amounts of one transaction's lines, in line order, as the file writes them. A line
// of two decimals or fewer keeps its amount. A line with more is rounded half to even to cents,
// and the remainder this leaves goes to one of these rounded lines: the one with the largest
// amount, the first of them on equal amounts. It takes what makes the written debit minus credit
// equal to the exact debit minus credit rounded to cents, so the written lines of a balanced
// booking balance again. Fails only on an amount beyond the decimal's range.
core::Result<void> round_written_amounts(std::vector<XafExportLine>& lines);

// The control figures of the transactions section, summed from the written amounts.
struct XafTotals {
  std::int64_t lines_count = 0;
  core::Decimal total_debit;
  core::Decimal total_credit;
  core::Result<void> add(const core::Decimal& written_amount, storage::DebitCredit side);
};

// ---- the element writer ---------------------------------------------------------------------

class XafWriter {
 public:
  explicit XafWriter(std::string& out, int depth = 0) : out_(out), depth_(depth) {}
  // The nesting level reached, for a writer that continues the file in the next piece.
  int depth() const { return depth_; }

  // The declaration, the root, the header and the company's own elements with its address.
  void begin(const XafExportData& head);
  void open_section(std::string_view name);  // customersSuppliers, generalLedger, ...
  void close_section(std::string_view name);
  void customer_supplier(const XafExportCustomerSupplier& relation);
  void ledger_account(const XafExportLedgerAccount& account);
  void vat_code(const XafExportVatCode& code);
  void period(const XafExportPeriod& period);
  // Opens `transactions` with its control figures.
  void open_transactions(const XafTotals& totals);
  void open_journal(std::string_view jrn_id, std::string_view desc, storage::JournalType type);
  void close_journal();
  void open_transaction(std::int64_t nr, std::string_view desc, std::uint8_t period_number, const core::Date& date);
  void close_transaction();
  // A line whose amount is already the written one (round_written_amounts).
  void line(const XafExportLine& line);
  // Closes `transactions`, `company` and the root.
  void finish();

 private:
  void start_tag(std::string_view name);
  void end_tag(std::string_view name);
  void element(std::string_view name, std::string_view text);
  void address(std::string_view name, const XafExportAddress& address, bool relation);
  void new_line();

  std::string& out_;
  int depth_ = 0;
};

// The whole file into `out`. (The schema wants at least one ledger account; a year without any
// is written without the general ledger, which it allows to be absent.)
core::Result<void> write_xaf_audit_file(std::string& out, const XafExportData& data);

}  // namespace xaf
