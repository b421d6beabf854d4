// POST /parse: read an uploaded statement, match every entry, stage each once, answer the file.
//
// A statement at the upload cap holds some 200 000 entries, and its reply is larger than the file.
// So the body is read in place and dropped once read; each entry is matched, keyed and packed as
// the reader hands it out (a fraction of what the entries cost as objects); the packed entries
// are staged in one write transaction and then written into the reply piece by piece while it is
// sent. A file that fails anywhere stages nothing: nothing is written before it is read whole.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <unordered_map>

#include "bank/handlers.hpp"
#include "bank/matcher.hpp"
#include "bank/packed_entries.hpp"
#include "bank/readers.hpp"
#include "bank/requests.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "decode/multipart.hpp"
#include "decode/query.hpp"
#include "decode/query_records.hpp"
#include "domain/account_patterns.hpp"
#include "domain/open_item_lines.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "storage/settings.hpp"
#include "templates/schedule.hpp"

namespace bank {

namespace {

using core::DomainError;
using core::Json;
using core::Result;
using http::AppState;
using http::Request;
using http::Response;

// The relations one upload matches against.
constexpr std::int64_t kRelationsMax = 100'000;

// A reply up to this size is made whole and sent at once; a larger one is written while it is sent.
constexpr std::size_t kReplyWholeBytesMax = 256 * 1024;
constexpr std::size_t kReplyPieceBytes = 64 * 1024;

struct Upload {
  std::string bytes;
  std::string filename;
};

// Takes the request's body over. Every part counts: the file is all parts joined, named after the
// last one. The parts are joined in the body itself: each lies after the end of what is joined
// before it, so moving it to the front overwrites only bytes already read.
Result<Upload> read_form(Request& request) {
  Upload upload;
  upload.bytes = std::move(request.body);
  auto reader = decode::MultipartReader::open(request.header("content-type"), upload.bytes);
  if (!reader) return core::fail(DomainError::import_error(fmt::format("Upload error: {}", reader.error().text)));

  std::size_t joined = 0;
  while (true) {
    auto part = reader->next();
    if (!part) return core::fail(DomainError::import_error(fmt::format("Upload error: {}", part.error())));
    if (!*part) break;
    upload.filename = (*part)->filename.value_or("");
    const std::string_view data = (*part)->data;
    std::memmove(upload.bytes.data() + joined, data.data(), data.size());
    joined += data.size();
  }
  upload.bytes.resize(joined);
  if (upload.bytes.empty()) return core::fail(DomainError::import_error("No file uploaded"));
  return upload;
}

std::optional<std::int64_t> optional_column(const storage::Statement& row, std::string_view name) {
  return row.optional_int64(name);
}

// The stored profiles listed at most: the values `format` takes besides the readers' names.
constexpr std::int64_t kProfilesListedMax = 1000;

// The readers' own names among the values of `format`; `csv` is the default profile where no
// stored profile has that id.
constexpr std::array<std::string_view, 3> kReaderFormats = {"camt053", "mt940", "csv"};

// The CSV profile an upload names, and the stored profiles' ids in id order.
struct CsvChoice {
  std::string id;
  std::optional<CsvProfile> profile;  // none: no profile has the id
  std::vector<std::string> ids;
};

CsvProfile profile_of_row(const storage::Statement& row, std::string_view id) {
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
  profile.skip_lines = std::max<std::int64_t>(row.optional_int64("skip_lines").value_or(0), 0);
  profile.account_column = optional_column(row, "account_column");
  profile.balance_column = optional_column(row, "balance_column");
  profile.balance_after_entry = row.optional_int64("balance_after_entry").value_or(1) != 0;
  set_readings_of_id(profile, id, row.optional_int64("is_builtin").value_or(0) != 0);
  return profile;
}

Result<CsvChoice> load_profile(storage::Pool& pool, std::string id) {
  CsvChoice choice = TRY(pool.with_connection([&](storage::Connection& c) -> Result<CsvChoice> {
    CsvChoice found;
    auto row = TRY(c.prepare("SELECT * FROM bank_profiles WHERE id = ?1"));
    row.bind_all(id);
    if (TRY(row.step())) found.profile = profile_of_row(row, id);
    auto ids = TRY(c.prepare("SELECT id FROM bank_profiles ORDER BY id LIMIT ?1"));
    ids.bind_all(kProfilesListedMax);
    while (TRY(ids.step())) found.ids.push_back(ids.text_at(0));
    return found;
  }));
  if (!choice.profile && id == "csv") choice.profile = default_csv_profile();
  choice.id = std::move(id);
  return choice;
}

// A format that names no reader and no stored profile: refused with the values it may take.
Response unknown_format(const std::string& format, const std::vector<std::string>& ids) {
  Json values = Json::array();
  for (const std::string_view reader : kReaderFormats) values.push(std::string(reader));
  std::string profiles;
  for (const std::string& id : ids) {
    if (std::find(kReaderFormats.begin(), kReaderFormats.end(), id) != kReaderFormats.end()) continue;
    values.push(id);
    profiles += (profiles.empty() ? "" : ", ") + id;
  }
  const std::string message = fmt::format(
      "Unknown format '{}': the format parameter takes camt053, mt940, csv (the default profile), the id of a profile "
      "or csv_ followed by one; the profiles are {}",
      format, profiles);
  return Response::json(Json::object({{"error", message},
                                      {"error_key", "error.bank.unknown_format"},
                                      {"error_params", Json::object({{"parameter", "format"},
                                                                     {"value", format},
                                                                     {"values", std::move(values)}})}}),
                        400);
}

// The profiles a file that its profile cannot read may be tried with: the stored ones but the
// row named after the CAMT.053 reader, whose id `format` takes as that reader.
CsvReadNames read_names(const CsvChoice& choice) {
  CsvReadNames names{choice.id, {}};
  for (const std::string& id : choice.ids) {
    if (id != "camt053" && id != "mt940") names.profile_ids.push_back(id);
  }
  return names;
}

core::Date today_local() {
  return core::Date::parse(core::format_local(core::now(), "%Y-%m-%d")).value_or(core::today_utc());
}

enum class Reader { Camt, Mt940, Csv };

struct ReaderChoice {
  Reader reader = Reader::Csv;
  std::string profile_id = "csv";
};

// The profile id a format names: the text after "csv_", or the whole text.
std::string profile_id_of(const std::string& format) { return format.starts_with("csv_") ? format.substr(4) : format; }

ReaderChoice choose_reader(const BankParseQuery& query, const Upload& upload) {
  ReaderChoice choice;
  if (query.format) {
    const std::string& format = *query.format;
    if (format == "camt053") {
      choice.reader = Reader::Camt;
    } else if (format == "mt940") {
      choice.reader = Reader::Mt940;
    } else {
      choice.profile_id = profile_id_of(format);
    }
  } else {
    const std::string_view name = upload.filename;
    const std::string_view bytes = upload.bytes;
    if (name.ends_with(".xml") || looks_like_xml(bytes)) {
      choice.reader = Reader::Camt;
    } else if (name.ends_with(".sta") || name.ends_with(".mt940") || bytes.starts_with("{1:") ||
               bytes.starts_with(":20:") || looks_like_mt940(bytes)) {
      choice.reader = Reader::Mt940;
    }
  }
  return choice;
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

// The open items the matcher offers: per relation, invoice and debtors or creditors account (where
// the company keeps them, read once per upload), what is still open, when at least a cent. The
// lines are those the open-item list counts (domain/open_item_lines.hpp).
Result<std::vector<OpenItem>> load_open_items(storage::Connection& c, const std::string& company) {
  const domain::DebtorCreditorAccounts accounts = TRY(domain::open_item_accounts(c, company));
  auto rows = TRY(c.prepare(
      "SELECT tl.relation_id, tl.invoice_ref, tl.account_id, tl.debit_credit, "
      "COALESCE(tl.base_amount, tl.amount) AS amount FROM transaction_lines tl "
      "JOIN ledger_accounts la ON la.company_id = tl.company_id AND la.id = tl.account_id "
      "JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
      "LEFT JOIN journals j ON j.company_id = tl.company_id AND j.id = t.journal_id "
      "WHERE tl.company_id = ?1 AND (la.id LIKE ?2 OR la.id LIKE ?3) AND tl.invoice_ref IS NOT NULL "
      "AND tl.invoice_ref <> '' AND tl.relation_id IS NOT NULL AND " QV_OPEN_ITEM_LINE));
  rows.bind_all(company, accounts.debtors.like(), accounts.creditors.like());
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
    // The matcher wants the open amount as a magnitude, which is the same on either side.
    auto open = totals.debit.sub(totals.credit);
    if (!open) continue;
    if (open->abs() < cent) continue;
    items.push_back({relation, invoice, open->abs(), account});
  }
  return items;
}

// Whether the company's chart has an account, each asked once per upload. A rule, template or
// default naming an account outside it would be suggested, booked and refused; a failing query
// leaves the suggestion out, as it does the other advice.
class ChartAccounts {
 public:
  ChartAccounts(storage::Connection& c, const std::string& company) : c_(c), company_(company) {}
  bool has(const std::string& account) {
    if (const auto found = known_.find(account); found != known_.end()) return found->second;
    const auto row = c_.query_int("SELECT 1 FROM ledger_accounts WHERE company_id = ?1 AND id = ?2", company_, account);
    return known_.emplace(account, row && row->has_value()).first->second;
  }

 private:
  storage::Connection& c_;
  const std::string& company_;
  std::map<std::string, bool, std::less<>> known_;
};

Result<MatchInputs> load_match_inputs(storage::Pool& pool, const std::string& company) {
  return pool.with_connection([&](storage::Connection& c) -> Result<MatchInputs> {
    MatchInputs inputs;
    ChartAccounts chart(c, company);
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
        auto t = template_match_fields(*templates);
        if (t && chart.has(t->account_id)) inputs.templates.push_back(std::move(*t));
      }
    }
    inputs.default_debit_account = storage::get_setting(c, company, "default_debit_account", "47990");
    inputs.default_credit_account = storage::get_setting(c, company, "default_credit_account", "80002");
    for (auto* fallback : {&inputs.default_debit_account, &inputs.default_credit_account}) {
      if (!chart.has(**fallback)) fallback->reset();
    }
    if (auto items = load_open_items(c, company)) {
      inputs.open_items = std::move(*items);
    } else if (items.error().is(core::ErrorKind::Validation)) {
      // A stored debtors or creditors pattern that no statement takes is the company's to mend,
      // not advice to leave out: the upload names it, as every road that reads it does.
      return core::fail(std::move(items).error());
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
        MatchRule rule = match_rule_from_row(*rules);
        if (chart.has(rule.target_account_id)) inputs.rules.push_back(std::move(rule));
      }
    }
    return inputs;
  });
}

// A file as the route keeps it from reading to answering: each statement's own fields with the
// number of its entries, and the entries, matched and keyed, packed in file order.
struct KeptStatement {
  BankStatement head;
  std::size_t entries = 0;
};
// The staged line of an entry, once staged: the one this upload added or the one it found.
struct StagedRef {
  std::int64_t id = 0;  // 0: none (its insert was ignored)
  bool booked = false;
};
struct KeptFile {
  SourceFormat format = SourceFormat::Csv;
  std::vector<KeptStatement> statements;
  PackedEntries entries;
  std::vector<StagedRef> staged;  // in the entries' order
};

// Takes what a reader hands out: counts it against the file's bound, matches each entry, gives it
// its staging key and packs it.
class Keeper : public StatementSink {
 public:
  Keeper(KeptFile& file, const MatchInputs& inputs, PatternCache& patterns, const std::string& company)
      : file_(file), matcher_(inputs, patterns), keys_(company) {}

  Result<void> entry(BankEntry&& entry) override {
    TRY(count_statement_record(records_));
    matcher_.match(entry);
    // Equal entries of one file are numbered in file order, so none is lost.
    file_.entries.push(entry, keys_.next(entry));
    ++entries_;
    return {};
  }

  Result<void> statement(BankStatement&& statement) override {
    TRY(count_statement_record(records_));
    file_.statements.push_back({std::move(statement), entries_});
    entries_ = 0;
    return {};
  }

 private:
  KeptFile& file_;
  EntryMatcher matcher_;
  StagingKeys keys_;
  std::size_t records_ = 0;
  std::size_t entries_ = 0;  // of the statement being read
};

Result<void> read_file(const AppState& state, const BankParseQuery& query, Upload& upload, KeptFile& file,
                       Keeper& keeper, std::optional<CsvChoice> csv) {
  const ReaderChoice choice = choose_reader(query, upload);
  switch (choice.reader) {
    case Reader::Camt:
      file.format = SourceFormat::Camt053;
      return read_camt053(upload.bytes, today_local(), keeper);
    case Reader::Mt940:
      file.format = SourceFormat::Mt940;
      // A statement that is not UTF-8 is in the bank's own code page, Windows-1252 (or its subset
      // ISO-8859-1), as the CSV exports below.
      if (!core::is_valid_utf8(upload.bytes)) upload.bytes = utf8_or_windows_1252(upload.bytes);
      return read_mt940(upload.bytes, keeper);
    case Reader::Csv:
      break;
  }
  file.format = SourceFormat::Csv;
  if (!csv) csv = TRY(load_profile(*state.pool, choice.profile_id));
  if (!csv->profile) return core::fail(DomainError::internal("bank upload: no CSV profile " + csv->id));
  // Exports that are not UTF-8 are Windows-1252 (Triodos, ASN, Rabobank's older files).
  return read_bank_csv(upload.bytes, *csv->profile, query.account_iban.value_or(""), keeper, read_names(*csv));
}

// Staged lines go in many to one statement. The writer runs every write inside a savepoint, and
// SQLite keeps what a savepoint may have to undo in memory: each statement's own savepoint, as it
// ends, walks that record from its start. In a company whose staging is large, a file's lines touch
// pages all over its indexes, the record grows with each, and one statement per line would cost
// the square of the lines (a 20 000-line file 40 times as long into 100 000 staged lines as into
// none). A few hundred lines a statement make that walk a rounding error; 500 lines of 13 values
// stay well under SQLite's 32 766 numbered values a statement.
constexpr std::size_t kStagedLinesPerInsert = 500;
constexpr int kStagedColumns = 13;

std::string staging_insert_sql(std::size_t lines) {
  std::string sql =
      "INSERT OR IGNORE INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, description, "
      "counterparty_name, counterparty_iban, bank_account_iban, suggested_account_id, suggested_relation_id, "
      "suggested_invoice_ref, dedup_hash, currency) VALUES ";
  for (std::size_t line = 0; line < lines; ++line) {
    sql += line == 0 ? "(" : ", (";
    for (int column = 1; column <= kStagedColumns; ++column) {
      fmt::format_to(std::back_inserter(sql), "{}?{}", column == 1 ? "" : ", ",
                     static_cast<int>(line) * kStagedColumns + column);
    }
    sql += ')';
  }
  // The new lines' ids; a line staged before is skipped here and read by its key.
  sql += " RETURNING dedup_hash, id";
  return sql;
}

// The lines of a batch's keys, new and old alike, by the unique index on the key.
std::string staged_lines_sql(std::size_t keys) {
  std::string sql = "SELECT dedup_hash, id, status FROM bank_staging_lines WHERE company_id = ?1 AND dedup_hash IN (";
  for (std::size_t key = 0; key < keys; ++key) {
    fmt::format_to(std::back_inserter(sql), "{}?{}", key == 0 ? "" : ", ", key + 2);
  }
  sql += ')';
  return sql;
}

// Which line each key of a batch names, and whether it is booked: the reply says so of every
// entry, also of one that an earlier upload staged. The insert gives the new lines; only when it
// skipped some are the batch's keys looked up.
Result<void> stage_batch(storage::Connection& c, const std::string& company, storage::Statement& insert,
                         const std::vector<std::string>& keys, StagedRef* refs) {
  std::unordered_map<std::string_view, std::size_t> position;
  position.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) position.emplace(keys[i], i);
  std::size_t inserted = 0;
  while (TRY(insert.step())) {
    if (const auto found = position.find(insert.text_view_at(0)); found != position.end()) {
      refs[found->second] = {insert.int64_at(1), false};
      ++inserted;
    }
  }
  if (inserted == keys.size()) return {};
  auto rows = TRY(c.prepare(staged_lines_sql(keys.size())));
  rows.bind(1, company);
  for (std::size_t i = 0; i < keys.size(); ++i) rows.bind(static_cast<int>(i) + 2, keys[i]);
  while (TRY(rows.step())) {
    if (const auto found = position.find(rows.text_view_at(0)); found != position.end()) {
      refs[found->second] = {rows.int64_at(1), rows.text_view_at(2) == "booked"};
    }
  }
  return {};
}

Result<void> stage(storage::Pool& pool, KeptFile& file, const std::string& company) {
  // One file is staged whole or not at all; a key already present is skipped. The lines go in
  // file order, so equal lines keep their numbering and ids their order.
  std::size_t total = 0;
  for (const KeptStatement& statement : file.statements) total += statement.entries;
  total = std::min(total, file.entries.size());
  return pool.transaction([&](storage::Connection& c) -> Result<void> {
    file.staged.assign(total, StagedRef{});
    PackedEntries::Reader entries = file.entries.reader();
    BankEntry e;
    std::vector<std::string> keys;
    std::size_t statement = 0;
    std::size_t taken = 0;  // of the statement's entries
    std::size_t staged = 0;
    while (staged < total) {
      const std::size_t lines = std::min(kStagedLinesPerInsert, total - staged);
      auto insert = TRY(c.prepare(staging_insert_sql(lines)));
      keys.resize(lines);
      for (std::size_t line = 0; line < lines; ++line) {
        std::string& key = keys[line];
        while (taken == file.statements[statement].entries) {
          ++statement;
          taken = 0;
        }
        if (!entries.next(e, key)) return core::fail(DomainError::internal("bank upload: fewer entries than counted"));
        ++taken;
        const BankStatement& head = file.statements[statement].head;
        const int base = static_cast<int>(line) * kStagedColumns;
        insert.bind(base + 1, company)
            .bind(base + 2, e.date.to_string())
            .bind(base + 3, e.amount.to_string())
            .bind(base + 4, side_text(e.credit_debit))
            .bind(base + 5, e.description)
            .bind(base + 6, e.counterparty_name)
            .bind(base + 7, e.counterparty_iban)
            .bind(base + 8, head.account_iban)
            .bind(base + 9, e.matched_account_id)
            .bind(base + 10, e.matched_relation_id)
            .bind(base + 11, e.matched_invoice_ref)
            .bind(base + 12, key)
            .bind(base + 13, head.currency);
      }
      TRY(stage_batch(c, company, insert, keys, file.staged.data() + staged));
      staged += lines;
    }
    return {};
  });
}

// The reply written from the kept file piece by piece; each chunk of entries is freed once written.
class ReplyWriter {
 public:
  explicit ReplyWriter(std::shared_ptr<KeptFile> file) : file_(std::move(file)), entries_(file_->entries.reader(true)) {}

  // Appends until `out` holds at least `size` bytes or the reply is complete; whether more follows.
  bool write(std::string& out, std::size_t size) {
    if (!opened_) {
      append_file_json_open(out);
      opened_ = true;
    }
    while (out.size() < size) {
      if (statement_ == file_->statements.size()) {
        append_file_json_close(out, file_->format);
        return false;
      }
      const KeptStatement& statement = file_->statements[statement_];
      if (!in_statement_) {
        append_statement_json_open(out, statement.head, statement_ == 0);
        in_statement_ = true;
      }
      if (written_ < statement.entries && entries_.next(entry_, key_)) {
        if (read_ < file_->staged.size() && file_->staged[read_].id != 0) {
          entry_.staging_id = file_->staged[read_].id;
          entry_.booked = file_->staged[read_].booked;
        } else {
          entry_.staging_id.reset();
        }
        ++read_;
        append_entry_json(out, entry_, written_ == 0);
        ++written_;
        continue;
      }
      append_statement_json_close(out);
      ++statement_;
      written_ = 0;
      in_statement_ = false;
    }
    return true;
  }

 private:
  std::shared_ptr<KeptFile> file_;
  PackedEntries::Reader entries_;
  BankEntry entry_;
  std::string key_;
  bool opened_ = false;
  std::size_t statement_ = 0;
  bool in_statement_ = false;
  std::size_t written_ = 0;  // entries of the statement
  std::size_t read_ = 0;     // entries of the file
};

Response reply(std::shared_ptr<KeptFile> file) {
  auto writer = std::make_shared<ReplyWriter>(std::move(file));
  std::string first;
  if (!writer->write(first, kReplyWholeBytesMax)) return Response::json_text(std::move(first));
  return Response::stream(
      [writer, first = std::move(first)](std::string& out) mutable -> Result<bool> {
        if (!first.empty()) {
          out.swap(first);
          first = std::string();
          return true;
        }
        return writer->write(out, kReplyPieceBytes);
      },
      "application/json");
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
  // A format that names no reader and no stored profile is refused before the form is read.
  std::optional<CsvChoice> csv;
  if (query->format && *query->format != "camt053" && *query->format != "mt940") {
    csv = TRY(load_profile(*state.pool, profile_id_of(*query->format)));
    if (!csv->profile) return unknown_format(*query->format, csv->ids);
  }
  // Refused before a byte of the form is read.
  Upload upload = TRY(read_form(request));

  const MatchInputs inputs = TRY(load_match_inputs(*state.pool, company));
  PatternCache patterns;
  auto file = std::make_shared<KeptFile>();
  Keeper keeper(*file, inputs, patterns, company);
  TRY(read_file(state, *query, upload, *file, keeper, std::move(csv)));
  upload.bytes = std::string();

  TRY(stage(*state.pool, *file, company));
  return reply(std::move(file));
}

}  // namespace bank
