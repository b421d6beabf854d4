// The three statement readers. Each reads the uploaded file alone: no database, no state. The
// read_ functions hand out what they read as they go (StatementSink, model.hpp), so that a caller
// keeps of a large file only what it needs; the first fault ends the read with a DomainError
// Import in plain English, and what was handed out before it is to be dropped by the caller. The
// parse_ functions keep the whole file and return it, or the fault and nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bank/model.hpp"
#include "core/result.hpp"

namespace bank {

// ---- MT940 ----------------------------------------------------------------------------------

// Banks write lines of 65 to about 90 characters, and a :86: field of a few such lines. A longer
// line, or an entry's :86: field (its lines and repeated tags together) beyond the second bound,
// refuses the file.
inline constexpr std::size_t kMt940LineBytesMax = 4096;
inline constexpr std::size_t kMt940FieldBytesMax = 16384;

// Cut at every "{4:" (the text before the first dropped, each piece ended at its "-}" or at the
// next message's "{1:"); a file without "{4:" is one message.
std::vector<std::string_view> split_mt940_messages(std::string_view text);
// The amount of a balance field (the text after its tag), negative when its mark is "D".
core::Result<core::Decimal> parse_mt940_balance(std::string_view field);
// One statement per message; in a file without "{4:" blocks, one per ":20:" line (also one that a
// DOS end-of-file byte precedes), each with its own account, currency and balances.
core::Result<void> read_mt940(std::string_view text, StatementSink& sink);
core::Result<BankStatementFile> parse_mt940(std::string_view text);
// Whether text that does not begin with "{1:" or ":20:" still looks like MT940: within its first
// four lines, after blank lines, the message type ("940", "940 00", ":940:", ":9401:") or a bank's
// header line ("ABNANL2A", "0000 01INGBNL2AXXXX", a BIC alone such as "MOYONL21"), a line with a
// ":20:" tag follows.
bool looks_like_mt940(std::string_view text);

// ---- bank CSV -------------------------------------------------------------------------------

// The bank whose export a built-in profile reads by the file's header: its columns are found by
// the header's names and its date form by the first data line, among the layouts that bank
// writes (ING's current-account export in Dutch and English, its 2009 and savings exports; bunq's
// six and seven columns). A header it does not know leaves the profile's own positions.
enum class HeaderColumns : std::uint8_t { None, Ing, Bunq };

struct CsvProfile {
  char delimiter = ',';
  bool has_header = true;
  std::int64_t date_column = 0;
  std::string date_format = "%Y-%m-%d";
  std::int64_t amount_column = 1;
  std::int64_t description_column = 2;
  std::optional<std::int64_t> counterparty_name_column;
  std::optional<std::int64_t> counterparty_iban_column;
  std::optional<std::int64_t> reference_column;
  bool amount_is_signed = true;
  std::optional<std::int64_t> credit_debit_column;
  // The leading lines skipped unread, a header line among them. 0: with `has_header`, the header
  // is the first line that reaches the profile's columns, and the delimiter may be another
  // common one where the profile's does not cut that line; without, every line is read.
  std::int64_t skip_lines = 0;
  // The own account's column: each account the file names is a statement of its own. Unset: the
  // file names none, and the caller's account stands for it.
  std::optional<std::int64_t> account_column;
  // The running balance's column, and whether a line's balance is the one after its entry (ING,
  // Rabobank, ABN AMRO) or the one before it (de Volksbank). Unset: the file gives no balance.
  std::optional<std::int64_t> balance_column;
  bool balance_after_entry = true;
  // De Volksbank (SNS, ASN, RegioBank) writes its texts between single quotes: a text field that
  // begins and ends with one loses that pair. Follows from the profile's id; not stored.
  bool single_quoted_texts = false;
  // ABN AMRO writes the counterparty of a SEPA payment into the description, as its MT940 :86:
  // field does: the counterparty's name, IBAN and BIC come from there where no column gives them,
  // and the description is the payment's own text. Follows from the profile's id; not stored.
  bool abn_amro_descriptions = false;
  // Triodos writes the counterparty's BIC and IBAN into one field, a space between them: the two
  // are taken apart. Follows from the profile's id; not stored.
  bool bic_before_iban = false;
  // Follows from the id of a built-in profile; not stored.
  HeaderColumns header_columns = HeaderColumns::None;
};

CsvProfile default_csv_profile();
// The readings that follow from a profile's id rather than from its stored columns: de Volksbank's
// quotes, ABN AMRO's descriptions and Triodos's counterparty field for any profile of their ids,
// and the columns by the file's header for the built-in `ing` and `bunq` only (a user's profile
// saved under one of these ids keeps its positions).
void set_readings_of_id(CsvProfile& profile, std::string_view id, bool is_builtin);

// Text that is not valid UTF-8 as Windows-1252 (what Dutch banks' exports use when not UTF-8),
// re-encoded as UTF-8; valid UTF-8 unchanged.
std::string utf8_or_windows_1252(std::string_view bytes);

// Fields follow RFC 4180: a field in double quotes may hold the delimiter, line breaks and
// doubled quotes; a row written as one quoted field that holds the delimiter is read as the row it
// wraps. A profile's fixed number of leading lines is skipped; without one, with a header, lines
// before the header row (a bank's preamble) are skipped too: the header is the first line that has
// at least as many fields as the profile's columns need.
// Text that is not valid UTF-8 is read as utf8_or_windows_1252 gives it, one field at a time.
//
// A statement per own account the file names (`account_column`), in the order met, each with its
// entries in file order; without an account column, or for the lines whose field is empty, the
// statement's account is `account_iban`. An `account_iban` that differs from an account the file
// names refuses the file. Its balances are those before its first and after its last entry in
// time (a file whose first date is later than its last runs newest first), where the profile
// names a balance column and every line's balance follows from the one before it; else unknown.
//
// A line the profile cannot read refuses the file with the line's number. At the first data line
// the refusal also says that `profile_id` cannot read the file and names `profile_ids`, so that
// the caller can choose the profile of the file's bank.
struct CsvReadNames {
  std::string_view profile_id;
  std::vector<std::string> profile_ids;
};
core::Result<void> read_bank_csv(std::string_view text, const CsvProfile& profile, std::string_view account_iban,
                                 StatementSink& sink, const CsvReadNames& names = {});
core::Result<BankStatementFile> parse_bank_csv(std::string_view text, const CsvProfile& profile,
                                               std::string_view account_iban, const CsvReadNames& names = {});

// ---- CAMT.053 -------------------------------------------------------------------------------

// Cuts each namespace declaration written after a space, in one pass over the text.
std::string strip_xmlns_attributes(std::string_view text);
// The same cut made in place: the text from `from` on, cut, moved to the front of `text`.
void strip_xmlns_attributes_in_place(std::string& text, std::size_t from = 0);
// Whether an upload is XML, whatever its name: its first byte after a UTF-8 byte-order mark and
// blanks is "<" (no bank CSV or MT940 file begins so). The CAMT.053 reader takes XML and reads
// the Document/BkToCstmrStmt of a bank-to-customer statement; any other XML it refuses.
bool looks_like_xml(std::string_view bytes);
core::Result<core::Decimal> parse_camt_amount(std::string_view text);
core::Result<core::Date> parse_camt_date(std::string_view text);
// `today` dates the statements without entries (the server's local date). read_camt053 reads
// the bytes in place, so it changes them: their namespace declarations are cut.
core::Result<void> read_camt053(std::string& bytes, const core::Date& today, StatementSink& sink);
core::Result<BankStatementFile> parse_camt053(std::string_view bytes, const core::Date& today);

}  // namespace bank
