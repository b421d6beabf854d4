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
  // De Volksbank (SNS, ASN, RegioBank) writes its texts between single quotes: a text field that
  // begins and ends with one loses that pair. Follows from the profile's id; not stored.
  bool single_quoted_texts = false;
  // ABN AMRO writes the counterparty of a SEPA payment into the description, as its MT940 :86:
  // field does: the counterparty's name, IBAN and BIC come from there where no column gives them,
  // and the description is the payment's own text. Follows from the profile's id; not stored.
  bool abn_amro_descriptions = false;
};

CsvProfile default_csv_profile();
// Whether a profile of this id reads de Volksbank's export, the one layout of SNS, ASN and
// RegioBank.
bool is_volksbank_profile(std::string_view id);
// Whether a profile of this id reads ABN AMRO's export.
bool is_abn_amro_profile(std::string_view id);

// Text that is not valid UTF-8 as Windows-1252 (what Dutch banks' exports use when not UTF-8),
// re-encoded as UTF-8; valid UTF-8 unchanged.
std::string utf8_or_windows_1252(std::string_view bytes);

// Fields follow RFC 4180: a field in double quotes may hold the delimiter, line breaks and
// doubled quotes. A profile's fixed number of leading lines is skipped; without one, with a
// header, lines before the header row (a bank's preamble) are skipped too: the header is the
// first line that has at least as many fields as the profile's columns need.
// Text that is not valid UTF-8 is read as utf8_or_windows_1252 gives it, one field at a time.
core::Result<void> read_bank_csv(std::string_view text, const CsvProfile& profile, std::string_view account_iban,
                                 StatementSink& sink);
core::Result<BankStatementFile> parse_bank_csv(std::string_view text, const CsvProfile& profile,
                                               std::string_view account_iban);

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
