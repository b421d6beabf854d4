// An invoice reference of the new booking that was already booked for the same relation on
// another booking dated within a year before or after it: usually an invoice booked twice.
#include <set>

#include "domain/booking_checks.hpp"
#include "domain/check_queries.hpp"

namespace domain {

namespace {

constexpr std::int64_t kWindowDays = 365;

struct InvoiceKey {
  std::string_view relation_id;
  std::string_view invoice_ref;
};

std::vector<InvoiceKey> invoice_keys(const storage::Transaction& transaction) {
  std::vector<InvoiceKey> keys;
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const auto& line : transaction.lines) {
    if (!line.relation_id || !line.invoice_ref || line.relation_id->empty() || line.invoice_ref->empty()) continue;
    if (seen.emplace(*line.relation_id, *line.invoice_ref).second) {
      keys.push_back({*line.relation_id, *line.invoice_ref});
    }
  }
  return keys;
}

// The other bookings carrying the key; a failed query counts as none.
std::vector<std::int64_t> matching_bookings(const CheckContext& context, const InvoiceKey& key, const core::Date& from,
                                            const core::Date& to) {
  auto rows = context.read([&](storage::Connection& c) -> core::Result<std::vector<std::int64_t>> {
    auto query = TRY(c.prepare(check_queries::kDuplicateInvoice));
    query.bind_all(context.company_id, from, to, key.relation_id, key.invoice_ref);
    std::vector<std::int64_t> ids;
    while (TRY(query.step())) {
      auto id = query.optional_int64("id");
      if (!id || !query.optional_text("date")) continue;
      if (context.transaction_id && *id == *context.transaction_id) continue;  // the new booking itself
      ids.push_back(*id);
    }
    return ids;
  });
  return rows ? std::move(*rows) : std::vector<std::int64_t>{};
}

}  // namespace

bool DuplicateInvoiceCheck::reads_database(const CheckContext& context) const {
  return !invoice_keys(context.transaction).empty();
}

std::vector<Warning> DuplicateInvoiceCheck::run(const CheckContext& context) const {
  std::vector<Warning> warnings;
  const auto keys = invoice_keys(context.transaction);
  if (keys.empty()) return warnings;
  const auto& date = context.transaction.date;
  auto from = date.checked_add_days(-kWindowDays);
  auto to = date.checked_add_days(kWindowDays);
  if (!from || !to) return warnings;  // at the very edge of the calendar there is nothing to compare
  for (const auto& key : keys) {
    auto matches = matching_bookings(context, key, *from, *to);
    if (matches.empty()) continue;
    core::Json::Array numbers(matches.begin(), matches.end());
    warnings.push_back(Warning{std::string(kName), Severity::Warning, "check.duplicate_invoice.match",
                               core::Json::object({{"invoice_ref", key.invoice_ref},
                                                   {"relation_id", key.relation_id},
                                                   {"matches", core::Json(std::move(numbers))}})});
  }
  return warnings;
}

}  // namespace domain
