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
constexpr std::string_view kAccounts =
    "SELECT id, account_type, description FROM ledger_accounts WHERE company_id = ?1";
constexpr std::string_view kFiledQuarters =
    "SELECT fiscal_year, period_number FROM vat_return_status WHERE company_id = ?1 AND period_type = 'quarter'";
// The bookings of the window, posted or not. A reversal and the booking it reverses are both
// left out, since together they cancel. Served by an index that holds every column named here.
constexpr std::string_view kWindowBookings =
    "SELECT id, date, fiscal_year, period_number FROM transactions "
    "WHERE company_id = ?1 AND fiscal_year >= ?2 AND reverses_id IS NULL AND id NOT IN ("
    "SELECT reverses_id FROM transactions WHERE company_id = ?1 AND reverses_id IS NOT NULL)";
// The lines of the bookings from the window's lowest booking number on, in booking order (the
// detector takes the lines of one booking together), along the primary key. Lines of bookings
// outside the window are dropped as they come, and so are the lines no check can use: a balance
// line that names no relation and invoice reference, half of all lines on a real ledger. That
// test is made in code on the account's kind: as a condition of the statement, a lookup of every
// line's account in the lists of accounts, it cost more than reading the lines it drops. The
// booking's texts and the account and relation names are read afterwards, for findings only.
constexpr std::string_view kWindowLines =
    "SELECT transaction_id, account_id, relation_id, invoice_ref, COALESCE(base_amount, amount) AS amount "
    "FROM transaction_lines WHERE company_id = ?1 AND transaction_id >= ?2 ORDER BY transaction_id, line_nr";
constexpr std::string_view kDismissals =
    "SELECT transaction_id, anomaly_type FROM anomaly_dismissals WHERE company_id = ?1";
constexpr std::string_view kHeaders =
    "SELECT id, date, description, journal_id FROM transactions "
    "WHERE company_id = ?1 AND id IN (SELECT value FROM json_each(?2))";
constexpr std::string_view kRelationNames =
    "SELECT id, name FROM relations WHERE company_id = ?1 AND id IN (SELECT value FROM json_each(?2))";

struct Header {
  std::string date;
  std::string description;
  std::string journal_id;
};

// What the findings are told with: account descriptions, and the dismissals users recorded.
struct Gathered {
  std::unordered_map<std::string, std::string> account_descriptions;
  std::set<std::pair<std::int64_t, std::string>> dismissed;
};

// What the findings name, read once they are known.
struct Names {
  std::unordered_map<std::string, std::string> relation_names;
  std::unordered_map<std::int64_t, Header> headers;
};

std::optional<std::string> optional_at(const storage::Statement& row, int column) {
  if (row.is_null_at(column)) return std::nullopt;
  return row.text_at(column);
}

// Reads the window's lines into the scan as they come: the books are never held in memory, only
// what the detector keeps of them.
Result<Gathered> gather(storage::Pool& pool, std::string_view company_id, std::int32_t lowest_year,
                        domain::AnomalyScan& scan) {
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

    // What each line's account makes of it: a VAT account first, else profit and loss or other.
    struct NameHash {
      using is_transparent = void;
      std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    };
    std::unordered_map<std::string, domain::AnomalyLineKind, NameHash, std::equal_to<>> kinds;
    for (const auto& id : vat_accounts) kinds.emplace(id, domain::AnomalyLineKind::Vat);
    auto accounts = TRY(c.prepare(kAccounts));
    accounts.bind_all(company_id);
    while (TRY(accounts.step())) {
      std::string id = accounts.text_at(0);
      if (!accounts.is_null_at(1) && accounts.text_at(1) == "ProfitLoss") {
        kinds.emplace(id, domain::AnomalyLineKind::ProfitLoss);
      }
      if (!accounts.is_null_at(2)) out.account_descriptions.emplace(std::move(id), accounts.text_at(2));
    }

    std::set<std::pair<std::int64_t, std::int64_t>> filed;
    auto quarters = TRY(c.prepare(kFiledQuarters));
    quarters.bind_all(company_id);
    while (TRY(quarters.step())) filed.emplace(quarters.int64_at(0), quarters.int64_at(1));

    // The window's bookings by number, each with its date (days since 1970) and whether its
    // quarter is unfiled: sixteen bytes a booking.
    struct Booking {
      std::int64_t id = 0;
      std::int32_t days = 0;
      bool candidate = false;
    };
    std::vector<Booking> bookings;
    auto window = TRY(c.prepare(kWindowBookings));
    window.bind_all(company_id, lowest_year);
    while (TRY(window.step())) {
      Booking booking;
      booking.id = window.int64_at(0);
      auto parsed = core::Date::parse(window.text_view_at(1));
      booking.days = static_cast<std::int32_t>(core::Date().days_until(parsed ? *parsed : core::Date()));
      // Period 0 belongs to the first quarter, period 13 to a fifth that is never filed.
      const std::int64_t quarter = (window.int64_at(3) - 1) / 3 + 1;
      booking.candidate = !filed.contains({window.int64_at(2), quarter});
      bookings.push_back(booking);
    }
    if (bookings.empty()) return {};
    std::sort(bookings.begin(), bookings.end(), [](const Booking& a, const Booking& b) { return a.id < b.id; });

    auto rows = TRY(c.prepare(kWindowLines));
    rows.bind_all(company_id, bookings.front().id);
    // One line object, refilled for every row: its texts keep their room from line to line.
    domain::AnomalyLine line;
    // The lines of one booking come together: it is looked up once for all of them.
    const Booking* booking = nullptr;
    std::optional<std::int64_t> looked_up;
    while (TRY(rows.step())) {
      const std::int64_t id = rows.int64_at(0);
      if (looked_up != id) {
        looked_up = id;
        auto at = std::lower_bound(bookings.begin(), bookings.end(), id,
                                   [](const Booking& b, std::int64_t wanted) { return b.id < wanted; });
        booking = at != bookings.end() && at->id == id ? &*at : nullptr;
      }
      if (booking == nullptr) continue;
      const std::string_view account = rows.text_view_at(1);
      auto kind = kinds.find(account);
      line.kind = kind != kinds.end() ? kind->second : domain::AnomalyLineKind::Other;
      if (line.kind == domain::AnomalyLineKind::Other && (rows.is_null_at(2) || rows.is_null_at(3))) continue;
      line.transaction_id = id;
      line.account_id.assign(account);
      line.relation_id = optional_at(rows, 2);
      line.invoice_ref = optional_at(rows, 3);
      auto amount = core::Decimal::parse(rows.text_view_at(4));
      line.amount = amount ? *amount : core::Decimal();
      line.date = core::Date::from_days(booking->days);
      scan.add(line, booking->candidate);
    }

    auto dismissals = TRY(c.prepare(kDismissals));
    dismissals.bind_all(company_id);
    while (TRY(dismissals.step())) out.dismissed.emplace(dismissals.int64_at(0), dismissals.text_at(1));
    return {};
  }));
  return out;
}

// The findings that are not dismissed, in the detector's order.
struct Findings {
  Gathered gathered;
  std::vector<domain::DetectedAnomaly> kept;
};

Result<Findings> find(storage::Pool& pool, std::string_view company_id, const core::Clock& clock) {
  const std::int32_t lowest_year = local_today(clock).year() - 4;
  domain::AnomalyScan scan;
  Findings out{TRY(gather(pool, company_id, lowest_year, scan)), {}};
  auto findings = TRY(scan.finish());
  for (auto& finding : findings) {
    const std::int64_t id = domain::anomaly_transaction_id(finding);
    if (out.gathered.dismissed.contains({id, std::string(domain::anomaly_kind_name(finding))})) continue;
    out.kept.push_back(std::move(finding));
  }
  return out;
}

std::string relation_of(const domain::DetectedAnomaly& finding) {
  if (const auto* a = std::get_if<domain::DuplicateInvoice>(&finding)) return a->relation_id;
  if (const auto* a = std::get_if<domain::PossibleDuplicate>(&finding)) return a->relation_id;
  return {};
}

Result<Names> read_names(storage::Pool& pool, std::string_view company_id,
                         const std::vector<domain::DetectedAnomaly>& kept) {
  Names out;
  Json ids = Json::array();
  Json relations = Json::array();
  std::unordered_set<std::int64_t> seen_ids;
  std::unordered_set<std::string> seen_relations;
  for (const auto& finding : kept) {
    const std::int64_t id = domain::anomaly_transaction_id(finding);
    if (seen_ids.insert(id).second) ids.push(id);
    std::string relation = relation_of(finding);
    if (!relation.empty() && seen_relations.insert(relation).second) relations.push(std::move(relation));
  }
  if (kept.empty()) return out;
  TRY(pool.with_connection([&](storage::Connection& c) -> Result<void> {
    auto headers = TRY(c.prepare(kHeaders));
    headers.bind_all(company_id, ids.dump());
    while (TRY(headers.step())) {
      out.headers.try_emplace(headers.int64_at(0),
                              Header{headers.text_at(1), headers.text_at(2), headers.text_at(3)});
    }
    if (relations.size() == 0) return {};
    auto names = TRY(c.prepare(kRelationNames));
    names.bind_all(company_id, relations.dump());
    while (TRY(names.step())) {
      if (!names.is_null_at(1)) out.relation_names.try_emplace(names.text_at(0), names.text_at(1));
    }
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
  const Names& names;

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
                         {"relation_name", lookup(names.relation_names, a.relation_id)},
                         {"invoice_ref", a.invoice_ref},
                         {"other_transaction_id", a.other_transaction_id}});
  }
  Json operator()(const domain::PossibleDuplicate& a) const {
    return Json::object({{"type", "possible_duplicate"},
                         {"relation_id", a.relation_id},
                         {"relation_name", lookup(names.relation_names, a.relation_id)},
                         {"amount", Json::decimal(a.amount)},
                         {"other_transaction_id", a.other_transaction_id},
                         {"days_apart", a.days_apart}});
  }
};

}  // namespace

Result<std::vector<FlaggedTransaction>> detect_anomalies(storage::Pool& pool, std::string_view company_id,
                                                         const core::Clock& clock) {
  const Findings found = TRY(find(pool, company_id, clock));
  const Names names = TRY(read_names(pool, company_id, found.kept));

  std::map<std::int64_t, FlaggedTransaction> flagged;
  for (const auto& finding : found.kept) {
    const std::int64_t id = domain::anomaly_transaction_id(finding);
    auto [entry, added] = flagged.try_emplace(id);
    if (added) {
      entry->second.transaction_id = id;
      if (auto header = names.headers.find(id); header != names.headers.end()) {
        entry->second.date = header->second.date;
        entry->second.description = header->second.description;
        entry->second.journal_id = header->second.journal_id;
      }
    }
    entry->second.anomalies.push_back(std::visit(AnomalyObject{found.gathered, names}, finding));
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

Result<std::int64_t> count_flagged_transactions(storage::Pool& pool, std::string_view company_id,
                                                const core::Clock& clock) {
  const Findings found = TRY(find(pool, company_id, clock));
  std::unordered_set<std::int64_t> ids;
  for (const auto& finding : found.kept) ids.insert(domain::anomaly_transaction_id(finding));
  return static_cast<std::int64_t>(ids.size());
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
