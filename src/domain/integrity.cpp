#include "domain/integrity.hpp"

#include <charconv>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "storage/account_totals.hpp"
#include "storage/named_records.hpp"

namespace domain {

using core::DomainError;
using core::Result;

namespace {

constexpr std::string_view kLastCheckKey = "integrity_last_check";
constexpr std::string_view kOffAmountKey = "integrity_off_amount";
constexpr std::string_view kInvalidAmountsKey = "integrity_invalid_amounts";

// Stored amounts are written by the application, but a damaged or hand-edited file can hold
// anything: keep what is quoted in a log line short.
constexpr std::size_t kQuotedAmountCharsMax = 40;

std::string reason_text(std::int64_t invalid_amount_lines, std::string_view off_amount, bool off) {
  std::string reason;
  if (invalid_amount_lines > 0) {
    reason = fmt::format("{} transaction line(s) with an amount that is not a decimal", invalid_amount_lines);
  }
  if (off) {
    if (!reason.empty()) reason += "; ";
    reason += fmt::format("debit and credit differ by {}", off_amount);
  }
  return reason;
}

Result<void> upsert_result(storage::Connection& c, std::string_view company_id, std::string_view key,
                           std::string_view value, std::string_view description) {
  TRY(c.execute("INSERT INTO settings (company_id, key, value, description) VALUES (?1, ?2, ?3, ?4) "
                "ON CONFLICT(company_id, key) DO UPDATE SET value = excluded.value",
                company_id, key, value, description));
  return {};
}

// A staged bank line marked booked by a booking that no longer exists: deleting a booking unbooks
// its line in the same statement, but a database from before that, or one put back from such a
// backup, can hold them. Such a line could never be booked again.
constexpr std::string_view kUnbookOrphanedLinesSql =
    "UPDATE bank_staging_lines SET status = 'unbooked', booked_transaction_id = NULL, booked_at = NULL "
    "WHERE company_id = ?1 AND status = 'booked' AND booked_transaction_id IS NOT NULL AND NOT EXISTS "
    "(SELECT 1 FROM transactions t WHERE t.company_id = ?1 AND t.id = bank_staging_lines.booked_transaction_id)";

Result<std::optional<std::string>> own_setting(storage::Connection& c, std::string_view company_id,
                                               std::string_view key) {
  return c.query_text("SELECT value FROM settings WHERE company_id = ?1 AND key = ?2", company_id, key);
}

}  // namespace

std::string IntegrityCheckResult::reason() const {
  return reason_text(invalid_amount_lines, off_amount.to_string(), !off_amount.is_zero());
}

Result<IntegrityCheckResult> run_integrity_check(storage::Pool& pool, std::string_view company_id,
                                                 const core::Clock& clock) {
  IntegrityCheckResult result;
  core::DecimalSum debit;
  core::DecimalSum credit;
  TRY(pool.with_connection([&](storage::Connection& c) -> Result<void> {
    // A company that does not exist has no books: nothing is checked, and no result is stored
    // under its name.
    TRY(storage::require_named(c, storage::Named::Company, "", company_id));
    auto lines = TRY(c.prepare("SELECT debit_credit, amount FROM transaction_lines WHERE company_id = ?1"));
    lines.bind(1, company_id);
    while (TRY(lines.step())) {
      auto amount_text = lines.text_at(1);
      auto amount = core::Decimal::parse(amount_text);
      if (!amount) {
        if (result.invalid_amount_lines++ == 0) {
          result.first_invalid_amount = std::string(core::utf8_prefix(amount_text, kQuotedAmountCharsMax));
        }
        continue;
      }
      (lines.text_at(0) == "Debit" ? debit : credit).add(*amount);
    }
    return {};
  }));
  result.debit_total = TRY(debit.result());
  result.credit_total = TRY(credit.result());
  result.off_amount = TRY(result.debit_total.sub(result.credit_total));

  // Compared on one read snapshot, outside the writer; a rebuild reads the lines afresh inside its
  // own write, so bookings made in between are counted too.
  result.totals_difference = TRY(pool.with_connection(
      [&](storage::Connection& c) { return storage::compare_totals_with_lines(c, company_id); }));
  if (result.totals_difference) {
    TRY(pool.transaction_alone([&](storage::Connection& c) {
      return storage::write_booking_lines(c, company_id, storage::LinesChange::Company, {},
                                          []() -> Result<void> { return {}; });
    }));
    core::log::warn("DB-integrity check: company '{}' account totals differed from the lines ({}); rebuilt",
                    company_id, *result.totals_difference);
  }

  const auto checked_at = clock.now().to_rfc3339();
  const auto off_text = result.off_amount.to_string();
  TRY(pool.transaction([&](storage::Connection& c) -> Result<void> {
    // Asked again in the write: a company purged since the read leaves no rows behind.
    TRY(storage::require_named(c, storage::Named::Company, "", company_id));
    result.unbooked_bank_lines = TRY(c.execute(kUnbookOrphanedLinesSql, company_id));
    TRY(upsert_result(c, company_id, kLastCheckKey, checked_at, "Last DB integrity check (ISO timestamp)"));
    TRY(upsert_result(c, company_id, kOffAmountKey, off_text,
                      "Imbalance debit-credit over all transaction lines (0 = balanced)"));
    TRY(upsert_result(c, company_id, kInvalidAmountsKey, std::to_string(result.invalid_amount_lines),
                      "Transaction lines whose amount is not a decimal (0 = none)"));
    return {};
  }));

  if (result.unbooked_bank_lines > 0) {
    core::log::warn("DB-integrity check: company '{}' had {} staged bank line(s) marked booked by a booking that "
                    "no longer exists; they wait to be booked again",
                    company_id, result.unbooked_bank_lines);
  }
  if (!result.off_amount.is_zero()) {
    core::log::warn("DB-integrity check: company '{}' off by {} (debit {} vs credit {})", company_id, off_text,
                    result.debit_total.to_string(), result.credit_total.to_string());
  }
  if (result.invalid_amount_lines > 0) {
    core::log::warn("DB-integrity check: company '{}' has {} transaction line(s) whose amount is not a decimal "
                    "(first: '{}'); they are left out of the totals",
                    company_id, result.invalid_amount_lines, result.first_invalid_amount);
  }
  return result;
}

Result<IntegrityStatus> get_integrity_status(storage::Pool& pool, std::string_view company_id) {
  // Only the company's own rows count. The settings fallback to company "default" is right for
  // configuration, but here it would show another company's books as this one's.
  return pool.with_connection([&](storage::Connection& c) -> Result<IntegrityStatus> {
    IntegrityStatus status;
    status.company_id = std::string(company_id);
    status.last_check = TRY(own_setting(c, company_id, kLastCheckKey)).value_or("");
    status.off_amount = TRY(own_setting(c, company_id, kOffAmountKey)).value_or("0");
    auto invalid = TRY(own_setting(c, company_id, kInvalidAmountsKey)).value_or("0");
    // A stored text that is not a number is no figure at all and counts as zero.
    auto off = core::Decimal::parse(status.off_amount);
    const bool off_nonzero = off && !off->is_zero();
    std::int64_t invalid_count = 0;
    auto [end, error] = std::from_chars(invalid.data(), invalid.data() + invalid.size(), invalid_count);
    status.invalid_amount_lines = error == std::errc{} && end == invalid.data() + invalid.size() ? invalid_count : 0;
    status.balanced = !off_nonzero && status.invalid_amount_lines == 0;
    status.reason = reason_text(status.invalid_amount_lines, status.off_amount, off_nonzero);
    return status;
  });
}

std::vector<IntegrityPassEntry> run_integrity_pass(storage::Pool& pool, const core::Clock& clock) {
  auto companies = pool.with_connection([](storage::Connection& c) -> Result<std::vector<std::string>> {
    auto query = TRY(c.prepare("SELECT id FROM companies"));
    std::vector<std::string> ids;
    while (TRY(query.step())) ids.push_back(query.text_at(0));
    return ids;
  });
  std::vector<IntegrityPassEntry> entries;
  if (!companies) {
    core::log::warn("Integrity check: failed to list companies: {}", companies.error().text());
    return entries;
  }
  entries.reserve(companies->size());
  for (auto& company_id : *companies) {
    auto result = run_integrity_check(pool, company_id, clock);
    if (!result) {
      core::log::warn("Integrity check failed for company '{}': {}", company_id, result.error().debug());
    }
    entries.push_back({std::move(company_id), std::move(result)});
  }
  return entries;
}

}  // namespace domain
