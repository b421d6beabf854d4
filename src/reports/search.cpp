#include "reports/dashboard.hpp"

#include "core/text.hpp"
#include "storage/db.hpp"

namespace reports {

namespace {

using core::Json;
using core::Result;

constexpr std::string_view kRelations =
    "SELECT id, name FROM relations WHERE company_id = ?1 AND (id LIKE ?2 OR name LIKE ?2) LIMIT 10";
constexpr std::string_view kAccounts =
    "SELECT id, description FROM ledger_accounts WHERE company_id = ?1 AND (id LIKE ?2 OR description LIKE ?2) "
    "LIMIT 10";
constexpr std::string_view kTransactions =
    "SELECT id, description, date, journal_id FROM transactions WHERE company_id = ?1 AND description LIKE ?2 "
    "LIMIT 10";
// The lines are read first and their booking looked up for a hit only (CROSS JOIN keeps that
// order): the other way round every booking of the company was read to reach its lines.
constexpr std::string_view kLines =
    "SELECT DISTINCT tl.transaction_id, tl.description, t.date, t.journal_id FROM transaction_lines tl "
    "CROSS JOIN transactions t ON tl.company_id = t.company_id AND tl.transaction_id = t.id "
    "WHERE tl.company_id = ?1 AND (tl.description LIKE ?2 OR tl.doc_ref LIKE ?2) LIMIT 10";

Json hit(std::string_view type, std::string id, std::string label, const std::string& url) {
  return Json::object({{"type", type}, {"id", std::move(id)}, {"label", std::move(label)}, {"url", url}});
}

}  // namespace

Result<Json> search_books(storage::Pool& pool, std::string_view company_id, std::string_view text) {
  if (core::utf8_char_count(text) > kSearchTextMax) {
    return core::fail(core::DomainError::validation("search text longer than " + std::to_string(kSearchTextMax) +
                                                    " characters"));
  }
  std::string pattern;
  pattern.reserve(text.size() + 2);
  pattern.append("%").append(text).append("%");
  const std::string encoded = core::percent_encode(text);
  const std::string relation_url = "/relaties.html?search=" + encoded;
  const std::string account_url = "/grootboek.html?search=" + encoded;
  const std::string booking_url = "/boekingen.html?search=" + encoded;

  Json results = Json::array();
  TRY(pool.with_connection([&](storage::Connection& c) -> Result<void> {
    auto relations = TRY(c.prepare(kRelations));
    relations.bind_all(company_id, pattern);
    while (TRY(relations.step())) {
      results.push(hit("relation", relations.text_at(0), relations.text_at(1), relation_url));
    }
    auto accounts = TRY(c.prepare(kAccounts));
    accounts.bind_all(company_id, pattern);
    while (TRY(accounts.step())) {
      results.push(hit("account", accounts.text_at(0), accounts.text_at(1), account_url));
    }
    auto bookings = TRY(c.prepare(kTransactions));
    bookings.bind_all(company_id, pattern);
    while (TRY(bookings.step())) {
      results.push(hit("transaction", std::to_string(bookings.int64_at(0)),
                       bookings.text_at(3) + " - " + bookings.text_at(1) + " (" + bookings.text_at(2) + ")",
                       booking_url));
    }
    auto lines = TRY(c.prepare(kLines));
    lines.bind_all(company_id, pattern);
    while (TRY(lines.step())) {
      results.push(hit("transaction_line", std::to_string(lines.int64_at(0)),
                       "Line: " + lines.text_at(1) + " (" + lines.text_at(2) + ")", booking_url));
    }
    return {};
  }));
  const auto total = static_cast<std::int64_t>(results.size());
  return Json::object({{"results", std::move(results)}, {"total", total}});
}

}  // namespace reports
