#include "bank/model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "core/crypto.hpp"
#include "core/text.hpp"

namespace bank {

using core::Json;
using core::Result;

std::string_view side_text(CreditDebit side) { return side == CreditDebit::Credit ? "Credit" : "Debit"; }

std::optional<CreditDebit> side_of_word(std::string_view word) {
  static constexpr std::array<std::string_view, 4> kDebitWords = {"d", "af", "debet", "debit"};
  static constexpr std::array<std::string_view, 3> kCreditWords = {"c", "bij", "credit"};
  const std::string lower = core::to_lower_ascii(core::trim(word));
  if (std::find(kDebitWords.begin(), kDebitWords.end(), lower) != kDebitWords.end()) return CreditDebit::Debit;
  if (std::find(kCreditWords.begin(), kCreditWords.end(), lower) != kCreditWords.end()) return CreditDebit::Credit;
  return std::nullopt;
}

namespace {

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(); }
Json optional_date(const std::optional<core::Date>& value) { return value ? Json(value->to_string()) : Json(); }

std::string_view format_text(SourceFormat format) {
  switch (format) {
    case SourceFormat::Camt053:
      return "Camt053";
    case SourceFormat::Mt940:
      return "Mt940";
    case SourceFormat::Csv:
      break;
  }
  return "Csv";
}

}  // namespace

Json to_json(const BankEntry& e) {
  Json object = Json::object({{"entry_id", optional_text(e.entry_id)},
                              {"date", e.date.to_string()},
                              {"value_date", optional_date(e.value_date)},
                              {"amount", e.amount.to_string()},
                              {"credit_debit", std::string(side_text(e.credit_debit))},
                              {"counterparty_name", optional_text(e.counterparty_name)},
                              {"counterparty_iban", optional_text(e.counterparty_iban)},
                              {"counterparty_bic", optional_text(e.counterparty_bic)},
                              {"description", e.description},
                              {"reference", optional_text(e.reference)},
                              {"transaction_type", optional_text(e.transaction_type)},
                              {"matched_relation_id", optional_text(e.matched_relation_id)},
                              {"matched_account_id", optional_text(e.matched_account_id)},
                              {"match_confidence", Json(e.match_confidence)},
                              {"booked", e.booked}});
  if (e.staging_id) object.set("staging_id", *e.staging_id);
  if (e.matched_invoice_ref) object.set("matched_invoice_ref", *e.matched_invoice_ref);
  if (e.match_open_item_reason) object.set("match_open_item_reason", *e.match_open_item_reason);
  return object;
}

namespace {

// A statement's members before its entries, which always come last.
Json statement_head(const BankStatement& s) {
  return Json::object({{"account_iban", s.account_iban},
                       {"account_name", optional_text(s.account_name)},
                       {"currency", s.currency},
                       {"opening_balance", s.balances_known ? Json(s.opening_balance.to_string()) : Json()},
                       {"closing_balance", s.balances_known ? Json(s.closing_balance.to_string()) : Json()},
                       {"from_date", optional_date(s.from_date)},
                       {"to_date", optional_date(s.to_date)}});
}

}  // namespace

Json to_json(const BankStatement& s) {
  Json entries = Json::array();
  for (const auto& entry : s.entries) entries.push(to_json(entry));
  Json object = statement_head(s);
  object.set("entries", std::move(entries));
  return object;
}

Json to_json(const BankStatementFile& file) {
  Json statements = Json::array();
  for (const auto& statement : file.statements) statements.push(to_json(statement));
  return Json::object({{"statements", std::move(statements)}, {"source_format", std::string(format_text(file.source_format))}});
}

void append_file_json_open(std::string& out) { out += R"({"statements":[)"; }

void append_statement_json_open(std::string& out, const BankStatement& statement, bool first) {
  if (!first) out += ',';
  statement_head(statement).dump_to(out);
  out.pop_back();  // the head's closing brace: the entries follow
  out += R"(,"entries":[)";
}

void append_entry_json(std::string& out, const BankEntry& entry, bool first) {
  if (!first) out += ',';
  to_json(entry).dump_to(out);
}

void append_statement_json_close(std::string& out) { out += "]}"; }

void append_file_json_close(std::string& out, SourceFormat format) {
  out += R"(],"source_format":)";
  core::json_append_quoted(out, format_text(format));
  out += '}';
}

Result<void> count_statement_record(std::size_t& records) {
  if (++records > kStatementRecordsMax) {
    return core::fail(core::DomainError::import_error(
        fmt::format("The file holds more than {} statements and entries", kStatementRecordsMax)));
  }
  return {};
}

Result<void> StatementCollector::entry(BankEntry&& entry) {
  TRY(count_statement_record(records_));
  entries_.push_back(std::move(entry));
  return {};
}

Result<void> StatementCollector::statement(BankStatement&& statement) {
  TRY(count_statement_record(records_));
  statement.entries = std::move(entries_);
  entries_.clear();
  file_.statements.push_back(std::move(statement));
  return {};
}

BankStatementFile StatementCollector::take(SourceFormat format) {
  file_.source_format = format;
  return std::move(file_);
}

std::array<std::uint8_t, 32> staging_dedup_digest(std::string_view company_id, std::string_view date,
                                                  std::string_view amount, std::string_view side,
                                                  std::string_view description, std::uint32_t occurrence) {
  std::string preimage = fmt::format("{}|{}|{}|{}|{}", company_id, date, amount, side, description);
  if (occurrence > 1) preimage += fmt::format("|{}", occurrence);
  return core::sha256(preimage);
}

std::size_t StagingKeys::DigestHash::operator()(const std::array<std::uint8_t, 32>& digest) const {
  std::size_t hash = 0;
  std::memcpy(&hash, digest.data(), sizeof hash);
  return hash;
}

std::string StagingKeys::next(const BankEntry& entry) {
  const std::string date = entry.date.to_string();
  const std::string amount = entry.amount.to_string();
  const std::string_view side = side_text(entry.credit_debit);
  const std::string& text = entry.dedup_description ? *entry.dedup_description : entry.description;
  const auto plain = staging_dedup_digest(company_, date, amount, side, text);
  const std::uint32_t occurrence = ++occurrences_[plain];
  return core::hex_encode(occurrence == 1 ? plain : staging_dedup_digest(company_, date, amount, side, text, occurrence));
}

std::string staging_dedup_hash(std::string_view company_id, std::string_view date, std::string_view amount,
                               std::string_view side, std::string_view description, std::uint32_t occurrence) {
  return core::hex_encode(staging_dedup_digest(company_id, date, amount, side, description, occurrence));
}

}  // namespace bank
