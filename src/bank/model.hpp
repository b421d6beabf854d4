// The common result of the three statement readers (CAMT.053, MT940, bank CSV): statements with
// their entries, the matcher's suggestions on each entry, the reply JSON of an upload, and the
// duplicate key under which an entry is staged once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace bank {

enum class SourceFormat { Camt053, Mt940, Csv };
enum class CreditDebit { Credit, Debit };

std::string_view side_text(CreditDebit side);  // "Credit" or "Debit"

// The side a bank writes in words, in any case, blanks around it ignored: ING "Af"/"Bij" and in
// English "Debit"/"Credit", Knab "D"/"C", Triodos "Debet"/"Credit". Nothing for any other text,
// the empty one included, which a reader or a booking refuses rather than take for either side.
std::optional<CreditDebit> side_of_word(std::string_view word);
// The words side_of_word takes, as a refusal lists them.
inline constexpr std::string_view kSideWords = "D, Af, Debet, Debit or C, Bij, Credit";

struct BankEntry {
  std::optional<std::string> entry_id;
  core::Date date;
  std::optional<core::Date> value_date;
  core::Decimal amount;  // MT940 and CSV give the magnitude; CAMT.053 the amount as written
  CreditDebit credit_debit = CreditDebit::Credit;
  std::optional<std::string> counterparty_name;
  std::optional<std::string> counterparty_iban;
  std::optional<std::string> counterparty_bic;
  std::string description;
  // The text the duplicate key is computed from when it is not `description`: where a reader now
  // reads more of the bank's text than it did (an MT940 :86: field, de Volksbank's quoted CSV
  // texts), the entry keeps the key of the text it read before, so that a statement staged then
  // is not staged twice. Not part of the reply.
  std::optional<std::string> dedup_description;
  std::optional<std::string> reference;
  std::optional<std::string> transaction_type;
  std::optional<std::string> matched_relation_id;
  std::optional<std::string> matched_account_id;
  double match_confidence = 0.0;
  bool booked = false;
  // The `id` of the entry's staged line, whether this upload staged it or an earlier one did;
  // written after `booked`, and only by the upload's reply, which knows the line.
  std::optional<std::int64_t> staging_id;
  std::optional<std::string> matched_invoice_ref;
  std::optional<std::string> match_open_item_reason;
};

struct BankStatement {
  std::string account_iban;
  std::optional<std::string> account_name;
  std::string currency = "EUR";
  core::Decimal opening_balance;
  core::Decimal closing_balance;
  // False where the file gives no balances that can be trusted (a CSV export without a balance
  // column, or whose balances do not follow from line to line): both are written as null.
  bool balances_known = true;
  std::optional<core::Date> from_date;
  std::optional<core::Date> to_date;
  std::vector<BankEntry> entries;

  // Widens the period to hold an entry's date: a statement runs from its earliest to its latest
  // entry, in whatever order the bank lists them (ING newest first).
  void cover(const core::Date& date) {
    if (!from_date || date < *from_date) from_date = date;
    if (!to_date || *to_date < date) to_date = date;
  }
};

struct BankStatementFile {
  std::vector<BankStatement> statements;
  SourceFormat source_format = SourceFormat::Csv;
};

// Where a reader hands out a file as it reads it, in file order: every entry of a statement as
// soon as it is read, then the statement itself (its `entries` left empty) once it is complete.
// An error from the sink ends the read with that error.
class StatementSink {
 public:
  virtual ~StatementSink() = default;
  virtual core::Result<void> entry(BankEntry&& entry) = 0;
  virtual core::Result<void> statement(BankStatement&& statement) = 0;
};

// The most statements and entries, counted together, that one file may hand out. Real statements
// hold a few hundred; a statement at the upload cap of real entries (300 bytes and more) holds up
// to about 200 000. Beyond it a file costs the server more than its size.
inline constexpr std::size_t kStatementRecordsMax = 200'000;
// Counts one more statement or entry: an Import error once there are more than the file may hold.
core::Result<void> count_statement_record(std::size_t& records);

// Keeps the whole file: statements with their entries, up to kStatementRecordsMax of them.
class StatementCollector : public StatementSink {
 public:
  core::Result<void> entry(BankEntry&& entry) override;
  core::Result<void> statement(BankStatement&& statement) override;
  BankStatementFile take(SourceFormat format);

 private:
  BankStatementFile file_;
  std::vector<BankEntry> entries_;  // of the statement being read
  std::size_t records_ = 0;
};

core::Json to_json(const BankEntry& entry);
core::Json to_json(const BankStatement& statement);
core::Json to_json(const BankStatementFile& file);

// The same JSON text written in pieces, for a file too large to be one value: the opening of the
// file, each statement's opening up to its list of entries, each entry, each statement's closing
// and the file's closing. Joined they are to_json(file).dump().
void append_file_json_open(std::string& out);
void append_statement_json_open(std::string& out, const BankStatement& statement, bool first);
void append_entry_json(std::string& out, const BankEntry& entry, bool first);
void append_statement_json_close(std::string& out);
void append_file_json_close(std::string& out, SourceFormat format);

// The staging keys of one file's entries, taken in file order: the first of equal entries (equal
// date, amount, side and key text) keeps the plain key, the n-th gets occurrence n.
class StagingKeys {
 public:
  explicit StagingKeys(std::string company_id) : company_(std::move(company_id)) {}
  std::string next(const BankEntry& entry);

 private:
  struct DigestHash {
    std::size_t operator()(const std::array<std::uint8_t, 32>& digest) const;
  };
  std::string company_;
  std::unordered_map<std::array<std::uint8_t, 32>, std::uint32_t, DigestHash> occurrences_;
};

// SHA-256 (64 lower-case hex digits) of "company|date|amount|side|description", nothing trimmed.
// `occurrence` counts equal entries within one uploaded file from 1: the first keeps the plain
// key (which a booking request recomputes from the texts it sends back), the n-th appends "|n",
// so two equal payments of one day are two lines, while the same file uploaded again, or a later
// statement that overlaps it, still finds every key taken.
std::string staging_dedup_hash(std::string_view company_id, std::string_view date, std::string_view amount,
                               std::string_view side, std::string_view description, std::uint32_t occurrence = 1);
// The SHA-256 digest that staging_dedup_hash writes in hex.
std::array<std::uint8_t, 32> staging_dedup_digest(std::string_view company_id, std::string_view date,
                                                  std::string_view amount, std::string_view side,
                                                  std::string_view description, std::uint32_t occurrence = 1);

}  // namespace bank
