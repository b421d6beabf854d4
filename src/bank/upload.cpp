// POST /parse: read an uploaded statement, match every entry, stage each once, answer the file.
#include <fmt/format.h>

#include <map>

#include "bank/handlers.hpp"
#include "bank/matcher.hpp"
#include "bank/readers.hpp"
#include "bank/requests.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "decode/multipart.hpp"
#include "decode/query.hpp"
#include "decode/query_records.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "storage/settings.hpp"
#include "templates/schedule.hpp"

namespace bank {

namespace {

using core::DomainError;
using core::Result;
using http::AppState;
using http::Request;
using http::Response;

// The relations one upload matches against.
constexpr std::int64_t kRelationsMax = 100'000;

struct Upload {
  std::string bytes;
  std::string filename;
};

Result<Upload> read_form(const Request& request) {
  auto reader = decode::MultipartReader::open(request.header("content-type"), request.body);
  if (!reader) return core::fail(DomainError::import_error(fmt::format("Upload error: {}", reader.error().text)));

  Upload upload;
  while (true) {
    auto part = reader->next();
    if (!part) return core::fail(DomainError::import_error(fmt::format("Upload error: {}", part.error())));
    if (!*part) break;
    // Every part counts: the file is all parts joined, named after the last one.
    upload.filename = (*part)->filename.value_or("");
    upload.bytes.append((*part)->data);
  }
  if (upload.bytes.empty()) return core::fail(DomainError::import_error("No file uploaded"));
  return upload;
}

Result<void> require_utf8(std::string_view bytes) {
  if (core::is_valid_utf8(bytes)) return {};
  std::size_t valid = 0;
  while (valid < bytes.size()) {
    auto decoded = core::decode_utf8(bytes, valid);
    if (!decoded) break;
    valid += decoded->length;
  }
  return core::fail(DomainError::import_error(fmt::format("Invalid UTF-8: invalid byte sequence at offset {}", valid)));
}

std::optional<std::int64_t> optional_column(const storage::Statement& row, std::string_view name) {
  return row.optional_int64(name);
}

Result<CsvProfile> load_profile(storage::Pool& pool, std::string_view id) {
  auto found = pool.with_connection([&](storage::Connection& c) -> Result<std::optional<CsvProfile>> {
    auto row = TRY(c.prepare("SELECT * FROM bank_profiles WHERE id = ?1"));
    row.bind_all(id);
    if (!TRY(row.step())) return std::optional<CsvProfile>{};
    CsvProfile profile;
    const std::string delimiter = row.optional_text("delimiter").value_or("");
    profile.delimiter = delimiter.empty() ? ',' : delimiter.front();
    profile.has_header = row.optional_int64("has_header").value_or(1) != 0;
    profile.date_column = row.optional_int64("date_column").value_or(0);
    profile.date_format = row.optional_text("date_format").value_or("%Y-%m-%d");
    profile.amount_column = row.optional_int64("amount_column").value_or(1);
    profile.description_column = row.optional_int64("description_column").value_or(2);
    profile.counterparty_name_column = optional_column(row, "counterparty_name_column");
    profile.counterparty_iban_column = optional_column(row, "counterparty_iban_column");
    profile.reference_column = optional_column(row, "reference_column");
    profile.amount_is_signed = row.optional_int64("amount_is_signed").value_or(1) != 0;
    profile.credit_debit_column = optional_column(row, "credit_debit_column");
    return std::optional<CsvProfile>{profile};
  });
  if (!found || !*found) return default_csv_profile();
  return **found;
}

core::Date today_local() {
  return core::Date::parse(core::format_local(core::now(), "%Y-%m-%d")).value_or(core::today_utc());
}

Result<BankStatementFile> read_statement(const AppState& state, const BankParseQuery& query, const Upload& upload) {
  enum class Reader { Camt, Mt940, Csv };
  Reader reader = Reader::Csv;
  std::string profile_id = "csv";
  if (query.format) {
    const std::string& format = *query.format;
    if (format == "camt053") {
      reader = Reader::Camt;
    } else if (format == "mt940") {
      reader = Reader::Mt940;
    } else {
      profile_id = format.starts_with("csv_") ? format.substr(4) : format;
    }
  } else {
    const std::string_view name = upload.filename;
    const std::string_view bytes = upload.bytes;
    if (name.ends_with(".xml") || bytes.starts_with("<?xml")) {
      reader = Reader::Camt;
    } else if (name.ends_with(".sta") || name.ends_with(".mt940") || bytes.starts_with("{1:") ||
               bytes.starts_with(":20:") || looks_like_mt940(bytes)) {
      reader = Reader::Mt940;
    }
  }
  switch (reader) {
    case Reader::Camt:
      return parse_camt053(upload.bytes, today_local());
    case Reader::Mt940:
      TRY(require_utf8(upload.bytes));
      return parse_mt940(upload.bytes);
    case Reader::Csv:
      break;
  }
  const CsvProfile profile = TRY(load_profile(*state.pool, profile_id));
  // Exports that are not UTF-8 are Windows-1252 (Triodos, ASN, Rabobank's older files).
  return parse_bank_csv(utf8_or_windows_1252(upload.bytes), profile, query.account_iban.value_or(""));
}

// The template's recognition keys and first account, read as the template area reads its rows.
std::optional<MatchTemplate> template_match_fields(const storage::Statement& row) {
  auto text = [&](int column) -> std::optional<std::string> {
    if (row.is_null_at(column)) return std::nullopt;
    return row.text_at(column);
  };
  auto fields = templates::template_match_fields(text(0), text(1), row.text_at(2), text(3));
  if (!fields) return std::nullopt;
  MatchTemplate t;
  t.account_id = std::move(fields->account_id);
  t.match_iban = std::move(fields->match_iban);
  t.match_name_contains = std::move(fields->match_name_contains);
  t.relation_id = std::move(fields->relation_id);
  return t;
}

MatchRule match_rule_from_row(const storage::Statement& row) {
  MatchRule rule;
  rule.id = row.text_at(0);
  rule.name = row.text_at(1);
  rule.priority = row.is_null_at(2) ? 100 : row.int64_at(2);
  auto text = [&](int column) -> std::optional<std::string> {
    if (row.is_null_at(column)) return std::nullopt;
    return row.text_at(column);
  };
  auto decimal = [&](int column) -> std::optional<core::Decimal> {
    auto value = text(column);
    if (!value) return std::nullopt;
    auto parsed = core::Decimal::parse_plain(*value);
    return parsed ? std::optional<core::Decimal>(*parsed) : std::nullopt;
  };
  rule.counterparty_iban_pattern = text(3);
  rule.counterparty_name_pattern = text(4);
  rule.description_pattern = text(5);
  rule.amount_min = decimal(6);
  rule.amount_max = decimal(7);
  rule.direction = text(8).value_or("any");
  rule.target_account_id = row.text_at(9);
  rule.target_relation_id = text(10);
  rule.confidence = parse_confidence(text(11).value_or("0.95"));
  rule.match_mode = text(12).value_or("like");
  return rule;
}

// The open items the matcher offers: per relation, invoice and debtor (13..) or creditor (16..)
// account, what is still open, when at least a cent.
Result<std::vector<OpenItem>> load_open_items(storage::Connection& c, const std::string& company) {
  auto rows = TRY(c.prepare(
      "SELECT tl.relation_id, tl.invoice_ref, tl.account_id, tl.debit_credit, "
      "COALESCE(tl.base_amount, tl.amount) AS amount FROM transaction_lines tl "
      "JOIN ledger_accounts la ON la.company_id = tl.company_id AND la.id = tl.account_id "
      "JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
      "LEFT JOIN journals j ON j.company_id = tl.company_id AND j.id = t.journal_id "
      "WHERE tl.company_id = ?1 AND (la.id LIKE '13%' OR la.id LIKE '16%') AND tl.invoice_ref IS NOT NULL "
      "AND tl.invoice_ref <> '' AND tl.relation_id IS NOT NULL AND t.period_number <> 0 "
      "AND (j.journal_type IS NULL OR j.journal_type <> 'Opening')"));
  rows.bind_all(company);
  struct Totals {
    core::Decimal debit, credit;
  };
  std::map<std::tuple<std::string, std::string, std::string>, Totals> groups;
  while (TRY(rows.step())) {
    auto amount = core::Decimal::parse_plain(core::trim(rows.text_at(4))).value_or(core::Decimal());
    Totals& totals = groups[{rows.text_at(0), rows.text_at(1), rows.text_at(2)}];
    const std::string side = rows.text_at(3);
    if (side == "Debit") {
      totals.debit = TRY(totals.debit.add(amount));
    } else if (side == "Credit") {
      totals.credit = TRY(totals.credit.add(amount));
    }
  }
  static const core::Decimal cent = *core::Decimal::parse_plain("0.01");
  std::vector<OpenItem> items;
  for (const auto& [key, totals] : groups) {
    const auto& [relation, invoice, account] = key;
    auto open = account.starts_with("13") ? totals.debit.sub(totals.credit) : totals.credit.sub(totals.debit);
    if (!open) continue;
    if (open->abs() < cent) continue;
    items.push_back({relation, invoice, open->abs(), account});
  }
  return items;
}

Result<MatchInputs> load_match_inputs(storage::Pool& pool, const std::string& company) {
  return pool.with_connection([&](storage::Connection& c) -> Result<MatchInputs> {
    MatchInputs inputs;
    {
      auto relations = TRY(c.prepare("SELECT id, name FROM relations WHERE company_id = ?1 ORDER BY id LIMIT ?2"));
      relations.bind_all(company, kRelationsMax);
      std::map<std::string, std::size_t> index;
      while (TRY(relations.step())) {
        index.emplace(relations.text_at(0), inputs.relations.size());
        inputs.relations.push_back({relations.text_at(0), relations.text_at(1), {}});
      }
      auto accounts =
          TRY(c.prepare("SELECT relation_id, account_nr FROM relation_bank_accounts WHERE company_id = ?1 ORDER BY rowid"));
      accounts.bind_all(company);
      while (TRY(accounts.step())) {
        if (auto found = index.find(accounts.text_at(0)); found != index.end()) {
          inputs.relations[found->second].account_numbers.push_back(accounts.text_at(1));
        }
      }
    }
    // Templates, open items and rules are advice: a failing query leaves them out.
    if (auto templates = c.prepare(
            "SELECT match_iban, match_name_contains, lines, relation_id FROM booking_templates "
            "WHERE company_id = ?1 AND (match_iban IS NOT NULL OR match_name_contains IS NOT NULL)")) {
      templates->bind_all(company);
      while (true) {
        auto more = templates->step();
        if (!more || !*more) break;
        if (auto t = template_match_fields(*templates)) inputs.templates.push_back(std::move(*t));
      }
    }
    inputs.default_debit_account = storage::get_setting(c, company, "default_debit_account", "47990");
    inputs.default_credit_account = storage::get_setting(c, company, "default_credit_account", "80002");
    if (auto items = load_open_items(c, company)) {
      inputs.open_items = std::move(*items);
    } else {
      core::log::warn("bank upload: open items of {} left out: {}", company, items.error().display());
    }
    if (auto rules = c.prepare(
            "SELECT id, name, priority, counterparty_iban_pattern, counterparty_name_pattern, description_pattern, "
            "amount_min, amount_max, direction, target_account_id, target_relation_id, confidence_override, "
            "match_mode FROM bank_match_rules WHERE company_id = ?1 AND enabled = 1 ORDER BY priority ASC")) {
      rules->bind_all(company);
      while (true) {
        auto more = rules->step();
        if (!more || !*more) break;
        inputs.rules.push_back(match_rule_from_row(*rules));
      }
    }
    return inputs;
  });
}

struct StagingRow {
  const BankEntry* entry;
  const BankStatement* statement;
  std::string date;
  std::string amount;
  std::string hash;
};

// The keys of every entry: equal entries of one file are numbered in file order, so none is lost.
std::vector<StagingRow> staging_rows(const BankStatementFile& file, const std::string& company) {
  std::vector<StagingRow> rows;
  std::map<std::string, std::uint32_t> occurrences;
  for (const auto& statement : file.statements) {
    for (const auto& entry : statement.entries) {
      StagingRow row{&entry, &statement, entry.date.to_string(), entry.amount.to_string(), {}};
      const std::string_view side = side_text(entry.credit_debit);
      const std::string& key_text = entry.dedup_description ? *entry.dedup_description : entry.description;
      const std::string plain = staging_dedup_hash(company, row.date, row.amount, side, key_text);
      const std::uint32_t occurrence = ++occurrences[plain];
      row.hash = occurrence == 1 ? plain : staging_dedup_hash(company, row.date, row.amount, side, key_text, occurrence);
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

Result<void> stage(storage::Pool& pool, const BankStatementFile& file, const std::string& company) {
  const std::vector<StagingRow> rows = staging_rows(file, company);
  // One file is staged whole or not at all; a key already present is skipped.
  return pool.transaction([&](storage::Connection& c) -> Result<void> {
    for (const StagingRow& row : rows) {
      const BankEntry& e = *row.entry;
      TRY(c.execute(
          "INSERT OR IGNORE INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, description, "
          "counterparty_name, counterparty_iban, bank_account_iban, suggested_account_id, suggested_relation_id, "
          "suggested_invoice_ref, dedup_hash, currency) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
          company, row.date, row.amount, side_text(e.credit_debit), e.description, e.counterparty_name,
          e.counterparty_iban, row.statement->account_iban, e.matched_account_id, e.matched_relation_id,
          e.matched_invoice_ref, row.hash, row.statement->currency));
    }
    return {};
  });
}

}  // namespace

Result<Response> post_parse(const AppState& state, Request& request) {
  auto query = decode::decode_query<BankParseQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  const auto content_type = request.header("content-type");
  if (!content_type || !decode::multipart_boundary(*content_type)) {
    return Response::text(400, std::string(decode::kMultipartBoundaryRefusal));
  }
  // Refused before a byte of the form is read.
  const Upload upload = TRY(read_form(request));
  BankStatementFile file = TRY(read_statement(state, *query, upload));

  const MatchInputs inputs = TRY(load_match_inputs(*state.pool, company));
  PatternCache patterns;
  for (auto& statement : file.statements) {
    match_bank_entries(statement.entries, inputs, patterns);
    match_open_items(statement.entries, inputs.open_items);
  }
  TRY(stage(*state.pool, file, company));
  return Response::json(to_json(file));
}

}  // namespace bank
