#include "templates/bulk_edit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>
#include <variant>

#include "core/time.hpp"
#include "core/uuid.hpp"
#include "documents/store.hpp"
#include "storage/account_totals.hpp"
#include "vat/margin.hpp"

namespace templates {

namespace {

using core::DomainError;
using core::Json;
using core::Result;

using SqlValue = std::variant<std::string, std::int64_t>;
using SqlValues = std::vector<SqlValue>;

constexpr std::int64_t kPreviewSampleMax = 50;

// A booking is closed when the period it names is closed or its date lies in a closed period:
// either way the books of a closed period would change.
constexpr std::string_view kClosedLine =
    "(COALESCE(p.status, 'Open') = 'Closed' OR EXISTS (SELECT 1 FROM fiscal_periods pd WHERE pd.company_id = "
    "t.company_id AND pd.status = 'Closed' AND t.date BETWEEN pd.start_date AND pd.end_date))";
constexpr std::string_view kSelectedLines =
    " FROM transactions t JOIN transaction_lines tl ON tl.company_id = t.company_id AND tl.transaction_id = t.id "
    "LEFT JOIN fiscal_periods p ON p.company_id = t.company_id AND p.fiscal_year = t.fiscal_year "
    "AND p.period_number = t.period_number WHERE t.company_id = ?";

// The filter's conditions on the booking `t`, each only when the filter has the member; values in
// the order of their "?". The account is each caller's own condition.
void push_bulk_filter_sql(std::string& sql, SqlValues& values, const BulkFilter& filter) {
  if (filter.journal_id) {
    sql += " AND t.journal_id = ?";
    values.emplace_back(*filter.journal_id);
  }
  if (filter.date_from) {
    sql += " AND t.date >= ?";
    values.emplace_back(*filter.date_from);
  }
  if (filter.date_to) {
    sql += " AND t.date <= ?";
    values.emplace_back(*filter.date_to);
  }
  if (filter.fiscal_year) {
    sql += " AND t.fiscal_year = ?";
    values.emplace_back(static_cast<std::int64_t>(*filter.fiscal_year));
  }
  if (filter.relation_id) {
    sql += " AND EXISTS (SELECT 1 FROM transaction_lines tl2 WHERE tl2.company_id = t.company_id AND "
           "tl2.transaction_id = t.id AND tl2.relation_id = ?)";
    values.emplace_back(*filter.relation_id);
  }
}

void push_line_accounts_sql(std::string& sql, SqlValues& values, const BulkFilter& filter, const LineAccounts& lines) {
  if (!lines.accounts) {
    if (filter.account_id) {
      sql += " AND tl.account_id = ?";
      values.emplace_back(*filter.account_id);
    }
    return;
  }
  if (lines.accounts->empty()) {
    sql += " AND 0";
    return;
  }
  sql += " AND tl.account_id IN (";
  for (std::size_t i = 0; i < lines.accounts->size(); ++i) {
    sql += i == 0 ? "?" : ", ?";
    values.emplace_back((*lines.accounts)[i]);
  }
  sql += ")";
}

Result<storage::Statement> prepared(storage::Connection& c, const std::string& sql, const SqlValues& values) {
  auto statement = TRY(c.prepare(sql));
  int index = 0;
  for (const auto& value : values) {
    ++index;
    std::visit([&](const auto& v) { statement.bind(index, v); }, value);
  }
  return statement;
}

// The numbers of the bookings with at least one selected line.
Result<std::vector<std::int64_t>> selected_booking_ids(storage::Connection& c, std::string_view company_id,
                                                       const BulkFilter& filter, const LineAccounts& lines) {
  std::string sql =
      "SELECT DISTINCT t.id FROM transactions t JOIN transaction_lines tl ON tl.company_id = t.company_id AND "
      "tl.transaction_id = t.id WHERE t.company_id = ?";
  SqlValues values{std::string(company_id)};
  push_bulk_filter_sql(sql, values, filter);
  push_line_accounts_sql(sql, values, filter, lines);
  sql += " ORDER BY t.id";
  auto rows = TRY(prepared(c, sql, values));
  std::vector<std::int64_t> ids;
  while (TRY(rows.step())) ids.push_back(rows.int64_at(0));
  return ids;
}

// The UPDATE of one account move: `source` (or every line when none) of the bookings the filter
// selects goes to `target`. The number of lines changed.
Result<std::int64_t> move_lines(storage::Connection& c, std::string_view company_id, const BulkFilter& filter,
                                std::optional<std::string_view> source, std::string_view target) {
  std::string sql = "UPDATE transaction_lines SET account_id = ? WHERE company_id = ?";
  SqlValues values{std::string(target), std::string(company_id)};
  if (source) {
    sql += " AND account_id = ?";
    values.emplace_back(std::string(*source));
  }
  sql += " AND transaction_id IN (SELECT t.id FROM transactions t WHERE t.company_id = ?";
  values.emplace_back(std::string(company_id));
  push_bulk_filter_sql(sql, values, filter);
  sql += ")";
  auto statement = TRY(prepared(c, sql, values));
  return statement.run();
}

// Past a few thousand bookings one fold of all the company's lines is cheaper than reading the
// changed bookings' lines twice, before and after, booking by booking.
constexpr std::size_t kBookingsFoldedOneByOneMax = 2'000;

storage::LinesChange totals_change_for(const std::vector<std::int64_t>& ids) {
  return ids.size() > kBookingsFoldedOneByOneMax ? storage::LinesChange::Company : storage::LinesChange::Replaced;
}

Result<void> refuse_closed(storage::Connection& c, std::string_view company_id, const BulkFilter& filter,
                           const LineAccounts& lines, BulkSelection* counts = nullptr) {
  auto selection = TRY(select_bulk_targets(c, company_id, filter, lines, 0));
  if (selection.closed_count > 0) return core::fail(DomainError::validation("error.bulk_edit.closed_periods_blocked"));
  if (counts) *counts = std::move(selection);
  return {};
}

struct Outcome {
  std::string status = "applied";
  std::int64_t affected_transactions = 0;
  std::int64_t affected_lines = 0;
  std::optional<std::string> note;
};

// The account lines are moved to exists.
Result<void> require_move_target(storage::Connection& c, std::string_view company_id, const MoveAccount& action) {
  auto exists = TRY(c.query_int("SELECT 1 FROM ledger_accounts WHERE company_id = ?1 AND id = ?2", company_id,
                                action.new_account_id));
  if (!exists) {
    return core::fail(
        DomainError::validation("error.bulk_edit.target_account_missing|account_id=" + action.new_account_id));
  }
  return {};
}

Result<Outcome> apply_move_account(storage::Connection& c, std::string_view company_id, const BulkFilter& filter,
                                   const MoveAccount& action) {
  // Without a source account every line of a booking, bank and VAT lines included, would land on
  // one account: the booking would still balance but mean nothing.
  if (!filter.account_id) return core::fail(DomainError::validation("error.bulk_edit.source_account_required"));
  TRY(require_move_target(c, company_id, action));
  BulkSelection before;
  TRY(refuse_closed(c, company_id, filter, {}, &before));
  const auto ids = TRY(selected_booking_ids(c, company_id, filter, {}));
  Outcome outcome;
  outcome.affected_transactions = before.tx_count;
  TRY(storage::write_booking_lines(c, company_id, totals_change_for(ids), ids, [&]() -> Result<void> {
    outcome.affected_lines = TRY(move_lines(c, company_id, filter, *filter.account_id, action.new_account_id));
    return {};
  }));
  return outcome;
}

Result<Outcome> apply_change_vat_code(storage::Connection& c, std::string_view company_id, const BulkFilter& filter,
                                      const ChangeVatCode& action) {
  const VatAccounts from = TRY(vat_code_accounts(c, company_id, action.from_vat_code_id));
  const VatAccounts to = TRY(vat_code_accounts(c, company_id, action.to_vat_code_id));
  std::vector<std::pair<std::string, std::string>> pairs;
  auto add_pair = [&](const std::optional<std::string>& source, const std::optional<std::string>& target) {
    if (source && !source->empty() && target && !target->empty()) pairs.emplace_back(*source, *target);
  };
  add_pair(from.to_pay, to.to_pay);
  add_pair(from.to_claim, to.to_claim);

  LineAccounts sources{std::vector<std::string>{}};
  for (const auto& [source, target] : pairs) sources.accounts->push_back(source);
  TRY(refuse_closed(c, company_id, filter, sources));
  Outcome outcome;
  outcome.affected_transactions = TRY(select_bulk_targets(c, company_id, filter, {}, 0)).tx_count;
  outcome.note = fmt::format("BTW-rekening-regels gewijzigd van {} \u2192 {}", action.from_vat_code_id,
                             action.to_vat_code_id);
  const auto ids = TRY(selected_booking_ids(c, company_id, filter, sources));
  TRY(storage::write_booking_lines(c, company_id, totals_change_for(ids), ids, [&]() -> Result<void> {
    for (const auto& [source, target] : pairs) {
      outcome.affected_lines += TRY(move_lines(c, company_id, filter, source, target));
    }
    return {};
  }));
  return outcome;
}

// A declared type is kept only when it is a plain "type/subtype" of token characters; anything
// else (parameters, line breaks, markup) is stored as an opaque download.
bool is_plain_media_type(std::string_view text) {
  auto is_token = [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           std::string_view("!#$&-^_.+").find(ch) != std::string_view::npos;
  };
  const auto slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size() || text.size() > 127) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != slash && !is_token(text[i])) return false;
  }
  return true;
}

struct Attachment {
  const AddAttachment* action = nullptr;
  std::string bytes;
  std::string mime_type;
  std::string uploaded_at;
};

Result<Outcome> apply_add_attachment(storage::Connection& c, std::string_view company_id, const BulkFilter& filter,
                                     const Attachment& attachment, const std::optional<std::string>& user_id) {
  const auto ids = TRY(selected_booking_ids(c, company_id, filter, {}));
  Outcome outcome;
  if (ids.empty()) {
    outcome.status = "no_match";
    return outcome;
  }
  // One full copy per booking: the count and the total are held to what a database can take
  // in one request without filling the disk.
  const auto size = static_cast<std::int64_t>(attachment.bytes.size());
  const std::int64_t allowed = std::min(kAttachmentDocumentsMax, kAttachmentBytesTotalMax / size);
  if (static_cast<std::int64_t>(ids.size()) > allowed) {
    return core::fail(DomainError::validation(fmt::format("error.bulk.too_many|max={}", allowed)));
  }
  const AddAttachment& action = *attachment.action;
  for (const std::int64_t id : ids) {
    documents::NewDocument document{std::string(company_id), id, action.filename, attachment.mime_type,
                                    attachment.bytes};
    const std::string document_id = "doc-" + TRY(core::new_uuid_v4());
    TRY(documents::insert_document_row(c, document, document_id, attachment.uploaded_at, user_id));
  }
  outcome.affected_transactions = static_cast<std::int64_t>(ids.size());
  outcome.affected_lines = outcome.affected_transactions;
  outcome.note = fmt::format("Bijlage '{}' gekoppeld aan {} boekingen", action.filename, ids.size());
  return outcome;
}

// The months in which the company bought or sold margin goods, within the filter's dates and
// year; each is recomputed whole.
Result<Outcome> apply_recompute_margin(storage::Connection& c, std::string_view company_id, const BulkFilter& filter) {
  std::string sql;
  SqlValues values;
  for (const std::string_view column : {std::string_view("sale_date"), std::string_view("purchase_date")}) {
    if (!sql.empty()) sql += " UNION ";
    sql += fmt::format("SELECT DISTINCT strftime('%Y', g.{0}), strftime('%m', g.{0}) FROM margin_goods g "
                       "WHERE g.company_id = ? AND g.{0} IS NOT NULL",
                       column);
    values.emplace_back(std::string(company_id));
    if (filter.date_from) {
      sql += fmt::format(" AND g.{} >= ?", column);
      values.emplace_back(*filter.date_from);
    }
    if (filter.date_to) {
      sql += fmt::format(" AND g.{} <= ?", column);
      values.emplace_back(*filter.date_to);
    }
    if (filter.fiscal_year) {
      sql += fmt::format(" AND strftime('%Y', g.{}) = ?", column);
      values.emplace_back(fmt::format("{:04}", *filter.fiscal_year));
    }
  }
  std::set<std::pair<std::int32_t, std::uint32_t>> months;
  auto rows = TRY(prepared(c, sql, values));
  while (TRY(rows.step())) {
    if (rows.is_null_at(0) || rows.is_null_at(1)) continue;
    const std::int64_t year = rows.int64_at(0);
    const std::int64_t month = rows.int64_at(1);
    if (month >= 1 && month <= 12) months.emplace(static_cast<std::int32_t>(year), static_cast<std::uint32_t>(month));
  }
  for (const auto& [year, month] : months) {
    TRY(vat::recompute_margin_period_totals(c, company_id, year, month, vat::MarginVatPrecision::Exact));
  }
  Outcome outcome;
  outcome.affected_lines = static_cast<std::int64_t>(months.size());
  outcome.note = fmt::format("{} margin-periode(s) herberekend", months.size());
  return outcome;
}

std::string_view audit_action_of(const BulkAction& action) {
  switch (action.index()) {
    case 0: return "bulk_move_account";
    case 1: return "bulk_change_vat_code";
    case 2: return "bulk_add_attachment";
    default: return "bulk_recompute_margin";
  }
}

Json opt(const std::optional<std::string>& value) { return value ? Json(*value) : Json(); }

std::string audit_details(std::string_view action, const BulkFilter& filter, const Outcome& outcome,
                          const std::optional<std::string>& user_id) {
  return Json::object({{"action", std::string(action)},
                       {"filter", Json::object({{"account_id", opt(filter.account_id)},
                                                {"journal_id", opt(filter.journal_id)},
                                                {"date_from", opt(filter.date_from)},
                                                {"date_to", opt(filter.date_to)},
                                                {"fiscal_year", filter.fiscal_year ? Json(*filter.fiscal_year) : Json()},
                                                {"relation_id", opt(filter.relation_id)}})},
                       {"affected_transactions", outcome.affected_transactions},
                       {"affected_lines", outcome.affected_lines},
                       {"user", opt(user_id)}})
      .dump();
}

Json sample_json(const BulkSampleLine& line) {
  return Json::object({{"transaction_id", line.transaction_id},
                       {"date", line.date},
                       {"journal_id", line.journal_id},
                       {"description", line.description},
                       {"line_account_id", line.line_account_id},
                       {"line_amount", line.line_amount},
                       {"debit_credit", line.debit_credit},
                       {"fiscal_year", line.fiscal_year},
                       {"period_number", line.period_number},
                       {"period_closed", line.period_closed}});
}

Result<std::int64_t> count_margin_goods(storage::Connection& c, std::string_view company_id, const BulkFilter& filter) {
  std::string sql = "SELECT COUNT(*) FROM margin_goods WHERE company_id = ?";
  SqlValues values{std::string(company_id)};
  if (filter.date_from) {
    sql += " AND (sale_date >= ? OR purchase_date >= ?)";
    values.emplace_back(*filter.date_from);
    values.emplace_back(*filter.date_from);
  }
  if (filter.date_to) {
    sql += " AND (sale_date <= ? OR purchase_date <= ?)";
    values.emplace_back(*filter.date_to);
    values.emplace_back(*filter.date_to);
  }
  if (filter.fiscal_year) {
    sql += " AND (strftime('%Y', sale_date) = ? OR strftime('%Y', purchase_date) = ?)";
    values.emplace_back(fmt::format("{:04}", *filter.fiscal_year));
    values.emplace_back(fmt::format("{:04}", *filter.fiscal_year));
  }
  auto rows = TRY(prepared(c, sql, values));
  if (!TRY(rows.step())) return std::int64_t{0};
  return rows.int64_at(0);
}

}  // namespace

Result<BulkSelection> select_bulk_targets(storage::Connection& c, std::string_view company_id,
                                          const BulkFilter& filter, const LineAccounts& lines, std::int64_t sample_max) {
  std::string conditions;
  SqlValues values{std::string(company_id)};
  push_bulk_filter_sql(conditions, values, filter);
  push_line_accounts_sql(conditions, values, filter, lines);

  BulkSelection selection;
  if (sample_max > 0) {
    auto rows = TRY(prepared(c,
                             fmt::format("SELECT t.id, t.date, t.journal_id, t.description, tl.account_id, tl.amount, "
                                         "tl.debit_credit, t.fiscal_year, t.period_number, {}{}{} "
                                         "ORDER BY t.date DESC, t.id DESC, tl.line_nr LIMIT {}",
                                         kClosedLine, kSelectedLines, conditions, sample_max),
                             values));
    while (TRY(rows.step())) {
      selection.sample.push_back(BulkSampleLine{rows.int64_at(0), rows.text_at(1), rows.text_at(2), rows.text_at(3),
                                                rows.text_at(4), rows.text_at(5), rows.text_at(6),
                                                static_cast<std::int32_t>(rows.int64_at(7)),
                                                static_cast<std::int32_t>(rows.int64_at(8)), rows.int64_at(9) != 0});
    }
  }
  auto counts = TRY(prepared(
      c,
      fmt::format("SELECT COUNT(DISTINCT t.id), COUNT(*), SUM(CASE WHEN {} THEN 1 ELSE 0 END){}{}", kClosedLine,
                  kSelectedLines, conditions),
      values));
  if (TRY(counts.step())) {
    selection.tx_count = counts.int64_at(0);
    selection.line_count = counts.int64_at(1);
    selection.closed_count = counts.is_null_at(2) ? 0 : counts.int64_at(2);
  }
  return selection;
}

Result<VatAccounts> vat_code_accounts(storage::Connection& c, std::string_view company_id, std::string_view code_id) {
  auto rows = TRY(c.prepare("SELECT to_pay_account_id, to_claim_account_id FROM vat_codes WHERE company_id = ?1 AND id = ?2"));
  rows.bind_all(company_id, code_id);
  if (!TRY(rows.step())) {
    return core::fail(DomainError::validation("error.bulk_edit.vat_code_missing|code=" + std::string(code_id)));
  }
  VatAccounts accounts;
  if (!rows.is_null_at(0)) accounts.to_pay = rows.text_at(0);
  if (!rows.is_null_at(1)) accounts.to_claim = rows.text_at(1);
  return accounts;
}

Result<Json> preview_bulk_edit(storage::Pool& pool, std::string_view company_id, const BulkRequest& request) {
  return pool.with_connection([&](storage::Connection& c) -> Result<Json> {
    Json warnings = Json::array();
    if (std::holds_alternative<RecomputeMargin>(request.action)) {
      const std::int64_t goods = TRY(count_margin_goods(c, company_id, request.filter));
      return Json::object({{"transaction_count", goods},
                           {"line_count", 0},
                           {"closed_period_count", 0},
                           {"sample", Json::array()},
                           {"warnings", std::move(warnings)}});
    }
    LineAccounts lines;
    if (const auto* change = std::get_if<ChangeVatCode>(&request.action)) {
      // Both VAT accounts of the source code, as the apply moves both.
      const VatAccounts from = TRY(vat_code_accounts(c, company_id, change->from_vat_code_id));
      lines.accounts.emplace();
      for (const auto& account : {from.to_pay, from.to_claim}) {
        if (account && !account->empty()) lines.accounts->push_back(*account);
      }
      warnings.push("warning.bulk_edit.vat_no_rate_change");
    } else if (std::holds_alternative<MoveAccount>(request.action)) {
      // Whether the target account exists is the apply's to refuse: the preview shows what the
      // filter selects, so that the user sees it before adding the account.
      warnings.push("warning.bulk_edit.move_account_balance_shift");
    } else {
      warnings.push("warning.bulk_edit.attachment_per_transaction");
    }
    const BulkSelection selection = TRY(select_bulk_targets(c, company_id, request.filter, lines, kPreviewSampleMax));
    Json sample = Json::array();
    for (const auto& line : selection.sample) sample.push(sample_json(line));
    return Json::object({{"transaction_count", selection.tx_count},
                         {"line_count", selection.line_count},
                         {"closed_period_count", selection.closed_count},
                         {"sample", std::move(sample)},
                         {"warnings", std::move(warnings)}});
  });
}

Result<Json> apply_bulk_edit(storage::Pool& pool, std::string_view company_id,
                             const std::optional<std::string>& user_id, const BulkRequest& request) {
  // The attachment is decoded and checked before the write: no heavy work holds the writer, and
  // a bad file is refused whatever the filter selects.
  Attachment attachment;
  if (const auto* add = std::get_if<AddAttachment>(&request.action)) {
    auto bytes = decode_base64_strict(add->data_base64);
    if (!bytes) return core::fail(DomainError::validation("error.bulk_edit.bad_base64|reason=" + bytes.error()));
    if (bytes->empty()) return core::fail(DomainError::validation("error.bulk_edit.empty_attachment"));
    if (bytes->size() > kAttachmentBytesMax) {
      return core::fail(DomainError::validation("error.bulk_edit.attachment_too_large"));
    }
    attachment.action = add;
    attachment.bytes = std::move(*bytes);
    attachment.mime_type = is_plain_media_type(add->mime_type) ? add->mime_type : "application/octet-stream";
    attachment.uploaded_at = core::format_utc(core::now(), "%Y-%m-%d %H:%M:%S");
  }

  const std::string_view audit_action = audit_action_of(request.action);
  const Outcome outcome = TRY(pool.transaction([&](storage::Connection& c) -> Result<Outcome> {
    Outcome done;
    if (const auto* move = std::get_if<MoveAccount>(&request.action)) {
      done = TRY(apply_move_account(c, company_id, request.filter, *move));
    } else if (const auto* change = std::get_if<ChangeVatCode>(&request.action)) {
      done = TRY(apply_change_vat_code(c, company_id, request.filter, *change));
    } else if (attachment.action != nullptr) {
      done = TRY(apply_add_attachment(c, company_id, request.filter, attachment, user_id));
    } else {
      done = TRY(apply_recompute_margin(c, company_id, request.filter));
    }
    // The change and its trace commit together: no change without its row, no row without it.
    TRY(c.execute("INSERT INTO audit_log (company_id, action, entity_type, entity_id, details) "
                  "VALUES (?1, ?2, 'transaction', ?3, ?4)",
                  company_id, audit_action, std::to_string(done.affected_transactions),
                  audit_details(audit_action, request.filter, done, user_id)));
    return done;
  }));
  return Json::object({{"status", outcome.status},
                       {"affected_transactions", outcome.affected_transactions},
                       {"affected_lines", outcome.affected_lines},
                       {"audit_id", Json()},
                       {"note", opt(outcome.note)}});
}

std::expected<std::string, std::string> decode_base64_strict(std::string_view text) {
  auto value_of = [](unsigned char ch) -> int {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == '+') return 62;
    if (ch == '/') return 63;
    return -1;
  };
  // Symbols run up to the first "="; only "=" may follow it.
  std::size_t symbols = 0;
  while (symbols < text.size() && text[symbols] != '=') {
    const auto ch = static_cast<unsigned char>(text[symbols]);
    if (value_of(ch) < 0) return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", ch, symbols));
    ++symbols;
  }
  for (std::size_t i = symbols; i < text.size(); ++i) {
    if (text[i] != '=') {
      return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>('='), symbols));
    }
  }
  if (symbols % 4 == 1) return std::unexpected(fmt::format("Invalid input length: {}", symbols));
  const std::size_t padding = text.size() - symbols;
  if (padding != (4 - symbols % 4) % 4) return std::unexpected(std::string("Invalid padding"));

  std::string out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value_of(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // The last symbol of a short group may not carry bits that no byte uses.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) {
    const std::size_t last = symbols - 1;
    return std::unexpected(
        fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[last]), last));
  }
  return out;
}

}  // namespace templates
