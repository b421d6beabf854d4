#include "reports/anomalies.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "domain/anomalies.hpp"
#include "reports/period.hpp"
#include "storage/db.hpp"

namespace reports {

namespace {

using core::Json;
using core::Result;

constexpr std::string_view kVatAccounts =
    "SELECT to_pay_account_id, to_claim_account_id FROM vat_codes WHERE company_id = ?1";
constexpr std::string_view kFiledQuarters =
    "SELECT fiscal_year, period_number FROM vat_return_status WHERE company_id = ?1 AND period_type = 'quarter'";
// Every line of the window, posted or not; a reversal and the booking it reverses are both left
// out, since together they cancel.
constexpr std::string_view kWindowLines =
    "SELECT tl.transaction_id, tl.account_id, tl.relation_id, tl.invoice_ref, "
    "COALESCE(tl.base_amount, tl.amount) AS amount, t.date, t.description, t.journal_id, t.fiscal_year, "
    "t.period_number, la.account_type, la.description AS account_description, r.name AS relation_name "
    "FROM transaction_lines tl JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
    "LEFT JOIN ledger_accounts la ON la.company_id = tl.company_id AND la.id = tl.account_id "
    "LEFT JOIN relations r ON r.company_id = tl.company_id AND r.id = tl.relation_id "
    "WHERE tl.company_id = ?1 AND t.fiscal_year >= ?2 AND t.reverses_id IS NULL AND t.id NOT IN ("
    "SELECT reverses_id FROM transactions WHERE company_id = ?1 AND reverses_id IS NOT NULL)";
constexpr std::string_view kDismissals =
    "SELECT transaction_id, anomaly_type FROM anomaly_dismissals WHERE company_id = ?1";

struct Header {
  std::string date;
  std::string description;
  std::string journal_id;
};

struct Gathered {
  std::vector<domain::AnomalyLine> lines;
  std::unordered_set<std::int64_t> candidates;
  std::unordered_map<std::string, std::string> account_descriptions;
  std::unordered_map<std::string, std::string> relation_names;
  std::unordered_map<std::int64_t, Header> headers;
  std::set<std::pair<std::int64_t, std::string>> dismissed;
};

std::optional<std::string> optional_at(const storage::Statement& row, int column) {
  if (row.is_null_at(column)) return std::nullopt;
  return row.text_at(column);
}

Result<Gathered> gather(storage::Pool& pool, std::string_view company_id, std::int32_t lowest_year) {
  Gathered out;
  TRY(pool.with_connection([&](storage::Connection& c) -> Result<void> {
    std::unordered_set<std::string> vat_accounts;
    auto vat = TRY(c.prepare(kVatAccounts));
    vat.bind_all(company_id);
    while (TRY(vat.step())) {
      for (int column : {0, 1}) {
        if (!vat.is_null_at(column)) vat_accounts.insert(vat.text_at(column));
      }
    }

    std::set<std::pair<std::int64_t, std::int64_t>> filed;
    auto quarters = TRY(c.prepare(kFiledQuarters));
    quarters.bind_all(company_id);
    while (TRY(quarters.step())) filed.emplace(quarters.int64_at(0), quarters.int64_at(1));

    auto rows = TRY(c.prepare(kWindowLines));
    rows.bind_all(company_id, lowest_year);
    while (TRY(rows.step())) {
      domain::AnomalyLine line;
      line.transaction_id = rows.int64_at(0);
      line.account_id = rows.text_at(1);
      line.relation_id = optional_at(rows, 2);
      line.invoice_ref = optional_at(rows, 3);
      auto amount = core::Decimal::parse(rows.text_at(4));
      line.amount = amount ? *amount : core::Decimal();
      if (vat_accounts.contains(line.account_id)) {
        line.kind = domain::AnomalyLineKind::Vat;
      } else if (!rows.is_null_at(10) && rows.text_at(10) == "ProfitLoss") {
        line.kind = domain::AnomalyLineKind::ProfitLoss;
      }
      // Period 0 belongs to the first quarter, period 13 to a fifth that is never filed.
      const std::int64_t quarter = (rows.int64_at(9) - 1) / 3 + 1;
      if (!filed.contains({rows.int64_at(8), quarter})) out.candidates.insert(line.transaction_id);
      if (!rows.is_null_at(11)) out.account_descriptions.try_emplace(line.account_id, rows.text_at(11));
      if (line.relation_id && !rows.is_null_at(12)) out.relation_names.try_emplace(*line.relation_id, rows.text_at(12));
      const std::string date = rows.text_at(5);
      out.headers.try_emplace(line.transaction_id, Header{date, rows.text_at(6), rows.text_at(7)});
      auto parsed = core::Date::parse(date);
      line.date = parsed ? *parsed : core::Date();
      out.lines.push_back(std::move(line));
    }

    auto dismissals = TRY(c.prepare(kDismissals));
    dismissals.bind_all(company_id);
    while (TRY(dismissals.step())) out.dismissed.emplace(dismissals.int64_at(0), dismissals.text_at(1));
    return {};
  }));
  return out;
}

std::string lookup(const std::unordered_map<std::string, std::string>& table, const std::string& key) {
  auto found = table.find(key);
  return found == table.end() ? std::string() : found->second;
}

// "4000 — Huisvesting" when the account has a description, else the bare id.
Json account_labels(const std::vector<std::string>& ids, const Gathered& gathered) {
  Json labels = Json::array();
  for (const auto& id : ids) {
    const std::string description = lookup(gathered.account_descriptions, id);
    labels.push(description.empty() ? id : id + " \u2014 " + description);
  }
  return labels;
}

struct AnomalyObject {
  const Gathered& gathered;

  Json operator()(const domain::AmountOutlier& a) const {
    return Json::object({{"type", "amount_outlier"},
                         {"account_id", a.account_id},
                         {"account_description", lookup(gathered.account_descriptions, a.account_id)},
                         {"amount", Json::decimal(a.amount)},
                         {"typical_low", Json::decimal(a.typical_low)},
                         {"typical_high", Json::decimal(a.typical_high)}});
  }
  Json operator()(const domain::AccountVatCombo& a) const {
    return Json::object({{"type", "account_vat_combo"},
                         {"account_id", a.account_id},
                         {"account_description", lookup(gathered.account_descriptions, a.account_id)},
                         {"vat_accounts", account_labels(a.vat_accounts, gathered)},
                         {"usual_vat_accounts", account_labels(a.usual_vat_accounts, gathered)}});
  }
  Json operator()(const domain::DuplicateInvoice& a) const {
    return Json::object({{"type", "duplicate_invoice"},
                         {"relation_id", a.relation_id},
                         {"relation_name", lookup(gathered.relation_names, a.relation_id)},
                         {"invoice_ref", a.invoice_ref},
                         {"other_transaction_id", a.other_transaction_id}});
  }
  Json operator()(const domain::PossibleDuplicate& a) const {
    return Json::object({{"type", "possible_duplicate"},
                         {"relation_id", a.relation_id},
                         {"relation_name", lookup(gathered.relation_names, a.relation_id)},
                         {"amount", Json::decimal(a.amount)},
                         {"other_transaction_id", a.other_transaction_id},
                         {"days_apart", a.days_apart}});
  }
};

}  // namespace

Result<std::vector<FlaggedTransaction>> detect_anomalies(storage::Pool& pool, std::string_view company_id,
                                                         const core::Clock& clock) {
  const std::int32_t lowest_year = local_today(clock).year() - 4;
  const Gathered gathered = TRY(gather(pool, company_id, lowest_year));
  const auto findings = TRY(domain::detect_amount_anomalies(gathered.lines, gathered.candidates));

  std::map<std::int64_t, FlaggedTransaction> flagged;
  for (const auto& finding : findings) {
    const std::int64_t id = domain::anomaly_transaction_id(finding);
    if (gathered.dismissed.contains({id, std::string(domain::anomaly_kind_name(finding))})) continue;
    auto [entry, added] = flagged.try_emplace(id);
    if (added) {
      entry->second.transaction_id = id;
      if (auto header = gathered.headers.find(id); header != gathered.headers.end()) {
        entry->second.date = header->second.date;
        entry->second.description = header->second.description;
        entry->second.journal_id = header->second.journal_id;
      }
    }
    entry->second.anomalies.push_back(std::visit(AnomalyObject{gathered}, finding));
  }

  std::vector<FlaggedTransaction> out;
  out.reserve(flagged.size());
  for (auto& [id, entry] : flagged) out.push_back(std::move(entry));
  std::sort(out.begin(), out.end(), [](const FlaggedTransaction& a, const FlaggedTransaction& b) {
    if (a.date != b.date) return a.date > b.date;
    return a.transaction_id > b.transaction_id;
  });
  return out;
}

Json flagged_json(const FlaggedTransaction& flagged) {
  Json anomalies = Json::array();
  for (const auto& anomaly : flagged.anomalies) anomalies.push(anomaly);
  return Json::object({{"transaction_id", flagged.transaction_id},
                       {"date", flagged.date},
                       {"description", flagged.description},
                       {"journal_id", flagged.journal_id},
                       {"anomalies", std::move(anomalies)}});
}

}  // namespace reports
