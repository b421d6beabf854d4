// What waits for the user in a company: eight checks, each giving at most one item. A check
// whose statement fails gives no item: the dashboard shows what it can rather than an error.
#include <algorithm>

#include "reports/anomalies.hpp"
#include "reports/dashboard.hpp"
#include "reports/period.hpp"
#include "storage/db.hpp"
#include "storage/repositories.hpp"

namespace reports {

namespace {

using core::Json;

constexpr std::string_view kUnbookedBankLines =
    "SELECT COUNT(*) FROM bank_staging_lines WHERE company_id = ?1 AND status = 'unbooked'";
constexpr std::string_view kPendingMail =
    "SELECT COUNT(*) FROM mailbox_messages WHERE company_id = ?1 AND status = 'pending'";
constexpr std::string_view kOpenQuestions =
    "SELECT COUNT(*) FROM transactions WHERE company_id = ?1 AND review_status = 'question'";
// A period counts when it ended before the first day of last month (the database's UTC clock).
constexpr std::string_view kLateOpenPeriods =
    "SELECT COUNT(*) FROM fiscal_periods WHERE company_id = ?1 AND status = 'Open' AND fiscal_year >= ?2 "
    "AND end_date < date('now', 'start of month', '-1 month')";
constexpr std::string_view kClosedYears = "SELECT COUNT(*) FROM fiscal_years WHERE company_id = ?1 AND closed = 1";
// The EXISTS test passes over years without bookings, so an empty year that was never closed is
// not reported. The bound ?2 is last year at the call below, which keeps the running year out, and
// the ascending order with LIMIT 1 picks the earliest year left.
constexpr std::string_view kOldestOpenYear =
    "SELECT fy.year FROM fiscal_years fy WHERE fy.company_id = ?1 AND fy.closed = 0 AND fy.year <= ?2 "
    "AND EXISTS (SELECT 1 FROM transactions t WHERE t.company_id = fy.company_id AND t.fiscal_year = fy.year) "
    "ORDER BY fy.year ASC LIMIT 1";
constexpr std::string_view kQuarterBookings =
    "SELECT COUNT(*) FROM transactions WHERE company_id = ?1 AND fiscal_year = ?2 "
    "AND period_number BETWEEN ?3 AND ?4";
constexpr std::string_view kQuarterFiled =
    "SELECT COUNT(*) FROM vat_return_status WHERE company_id = ?1 AND fiscal_year = ?2 "
    "AND period_type = 'quarter' AND period_number = ?3";
// The bank journals are picked first, so the dates come from the (company, journal, date) index
// alone rather than from a look at every booking of the company.
constexpr std::string_view kLastBankDate =
    "SELECT MAX(date) FROM transactions WHERE company_id = ?1 AND journal_id IN ("
    "SELECT id FROM journals WHERE company_id = ?1 AND journal_type = 'Bank')";

// The limit itself counts: a last bank booking 46 days ago is reported, one 45 days ago is not.
constexpr std::int64_t kDormantBankDays = 46;

struct ActionItem {
  std::string type;
  std::string severity;
  // Left empty by checks that point at one year, quarter or date. The reply then has no "count"
  // key, and sorting takes the item as 0.
  std::optional<std::int64_t> count;
  Json title_params;
  std::string action_url;
  bool expandable = false;
};

Json item_json(const ActionItem& item) {
  Json out = Json::object({{"type", item.type}, {"severity", item.severity}});
  if (item.count) out.set("count", *item.count);
  // The title key is built from the type, so "mailbox" becomes "action.mailbox.title"; renaming a
  // type changes the key too.
  out.set("title_key", "action." + item.type + ".title");
  out.set("title_params", item.title_params);
  out.set("action_url", item.action_url);
  out.set("expandable", item.expandable);
  return out;
}

// A lower rank is listed earlier. "info" has no case of its own: it shares rank 2 with whatever
// string is not named here.
int severity_rank(std::string_view severity) {
  if (severity == "urgent") return 0;
  if (severity == "attention") return 1;
  return 2;
}

// One integer from a statement, or nullopt when it fails or yields NULL.
template <class... Args>
std::optional<std::int64_t> query_int(storage::Pool& pool, std::string_view sql, const Args&... args) {
  // Two layers come back: the Result tells whether the read worked, the optional inside it whether
  // there was a value. Both kinds of absence end as nullopt for the caller.
  auto value = pool.with_connection(
      [&](storage::Connection& c) -> core::Result<std::optional<std::int64_t>> { return c.query_int(sql, args...); });
  if (!value) return std::nullopt;
  return *value;
}

template <class... Args>
std::int64_t count_or_zero(storage::Pool& pool, std::string_view sql, const Args&... args) {
  return query_int(pool, sql, args...).value_or(0);
}

void counted(std::vector<ActionItem>& items, std::string type, std::string severity, std::int64_t n,
             std::string url, bool expandable) {
  if (n <= 0) return;
  items.push_back({std::move(type), std::move(severity), n, Json::object({{"count", n}}), std::move(url), expandable});
}

void vat_not_filed(storage::Pool& pool, std::string_view company, const core::Date& today,
                   std::vector<ActionItem>& items) {
  const std::int32_t year = today.year();
  const auto month = static_cast<std::int32_t>(today.month());
  std::vector<std::pair<std::int32_t, std::int32_t>> due;
  // Last year's fourth quarter stays a candidate from January through April. It goes in first
  // because the loop below stops at the first unfiled quarter, so the list must run from oldest to
  // newest.
  if (month <= 4) due.emplace_back(year - 1, 4);
  for (std::int32_t q = 1; q <= 4; ++q) {
    // Quarter q ends with month 3q and is due from the month after. In July (7) quarters 1 and 2
    // pass, as 3 and 6 are below 7, while 9 is not. Quarter 4 never passes here, since 12 is not
    // below any month; it is picked up the next year by the line above.
    if (3 * q < month) due.emplace_back(year, q);
  }
  for (const auto& [y, q] : due) {
    // A quarter without bookings asks for nothing. The bounds turn a quarter into its period
    // numbers: quarter 3 gives 7 to 9.
    if (count_or_zero(pool, kQuarterBookings, company, y, 3 * q - 2, 3 * q) == 0) continue;
    if (count_or_zero(pool, kQuarterFiled, company, y, q) > 0) continue;
    // The oldest unfiled quarter is the one to act on.
    const std::int32_t deadline_month = y < year ? 1 : 3 * q + 1;
    // The month after the quarter is still "attention", later months are "urgent". Quarter 1 has
    // deadline month 4, so April gives attention and May urgent; last year's quarter 4 has month
    // 1, so it is urgent from February.
    items.push_back({"vat_not_filed", month > deadline_month ? "urgent" : "attention", std::nullopt,
                     Json::object({{"year", y}, {"quarter", q}}), "/ob-aangifte.html", false});
    return;
  }
}

void dormant_bank(storage::Pool& pool, std::string_view company, const core::Date& today,
                  std::vector<ActionItem>& items) {
  auto last = pool.with_connection([&](storage::Connection& c) { return c.query_text(kLastBankDate, company); });
  // MAX over no rows is NULL, so a company without bank bookings stops here with no item.
  if (!last || !*last) return;
  auto date = core::Date::parse(**last);
  if (!date) return;
  const std::int64_t days = date->days_until(today);
  // A last booking dated after today gives a negative number of days and also ends here.
  if (days < kDormantBankDays) return;
  items.push_back({"dormant_bank", "info", std::nullopt, Json::object({{"days", days}, {"date", **last}}),
                   "/bank.html", false});
}

}  // namespace

Json collect_action_items(storage::Pool& pool, std::string_view company_id, const core::Clock& clock) {
  const core::Date today = local_today(clock);
  std::vector<ActionItem> items;
  counted(items, "bank_staging", "attention", count_or_zero(pool, kUnbookedBankLines, company_id), "/bank.html",
          true);
  counted(items, "mailbox", "attention", count_or_zero(pool, kPendingMail, company_id), "/mailbox.html", true);
  counted(items, "review", "attention", count_or_zero(pool, kOpenQuestions, company_id), "/boekingen.html", false);
  // The number is of bookings, not findings: a booking with several findings counts once.
  if (auto flagged = count_flagged_transactions(pool, company_id, clock)) {
    counted(items, "anomaly_check", "attention", *flagged, "/boekingen.html", true);
  }

  // Open periods only matter to a company that closes periods at all.
  auto closed_periods = pool.with_connection(
      [&](storage::Connection& c) { return storage::count_closed_periods(c, company_id); });
  if (closed_periods && *closed_periods > 0) {
    // Only fiscal years from last year on are looked at. On 15 March the statement's limit is 1
    // February, so an open period ending 31 January counts and one ending in February does not.
    counted(items, "open_periods", "info", count_or_zero(pool, kLateOpenPeriods, company_id, today.year() - 1),
            "/periodes.html", false);
  }
  // An open year is only pointed out to a company that has closed a year before.
  if (count_or_zero(pool, kClosedYears, company_id) > 0) {
    if (auto year = query_int(pool, kOldestOpenYear, company_id, today.year() - 1)) {
      items.push_back({"year_not_closed", "urgent", std::nullopt, Json::object({{"year", *year}}),
                       "/jaarafsluiting.html", false});
    }
  }
  vat_not_filed(pool, company_id, today, items);
  dormant_bank(pool, company_id, today, items);

  // Within one severity the higher count comes first, and items without a count follow the counted
  // ones. Ties keep the order in which the checks ran, which the stable sort preserves: an
  // unclosed year stays ahead of an unfiled quarter when both are urgent. Reordering the calls
  // above therefore changes the list.
  std::stable_sort(items.begin(), items.end(), [](const ActionItem& a, const ActionItem& b) {
    const int ra = severity_rank(a.severity);
    const int rb = severity_rank(b.severity);
    if (ra != rb) return ra < rb;
    return a.count.value_or(0) > b.count.value_or(0);
  });
  Json list = Json::array();
  for (const auto& item : items) list.push(item_json(item));
  return Json::object({{"items", std::move(list)}, {"total", static_cast<std::int64_t>(items.size())}});
}

}  // namespace reports
