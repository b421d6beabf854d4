/*
 * Turns a company's switches into a list of checks, runs them on a booking and joins their
 * warnings. Five settings become CheckFlags, enabled_checks makes an ordered list of check objects
 * from them, and run_checks hands one CheckContext to each in turn. The overloads taking a pool do
 * this inside one read after the booking's write, and a failure to get that read ends as an empty
 * list. With CheckInputs, the flags and account names are gathered beforehand, so a connection is
 * borrowed only when a listed check asks for one.
 */
#include "domain/booking_checks.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "domain/journal_service.hpp"
#include "storage/booking_reads.hpp"
#include "storage/settings.hpp"

namespace domain {

std::string_view to_string(Severity severity) {
  switch (severity) {
    case Severity::Info:
      return "info";
    case Severity::Warning:
      return "warning";
    case Severity::Critical:
      return "critical";
  }
  // Reached only by a value outside the three enumerators, such as a cast integer. Without a
  // default case the compiler can still point out an enumerator that the switch lacks.
  return "warning";
}

// Null params are written as an empty object, so a reader can rely on "params" being an object
// even when a check added nothing.
core::Json Warning::to_json() const {
  return core::Json::object({{"check_name", check_name},
                             {"severity", to_string(severity)},
                             {"message_key", message_key},
                             {"params", params.is_null() ? core::Json::object() : params}});
}

core::Json warnings_to_json(std::span<const Warning> warnings) {
  core::Json::Array items;
  items.reserve(warnings.size());
  for (const auto& warning : warnings) items.push_back(warning.to_json());
  return core::Json(std::move(items));
}

namespace {

// The five switches, read in one statement: read one by one they cost five lookups on every
// booking.
constexpr std::array<std::string_view, 5> kSwitchKeys = {
    "checks_enabled", "checks_duplicate_invoice_enabled", "checks_private_account_enabled",
    "checks_vat_rate_consistency_enabled", "checks_outlier_amount_enabled"};

// The company's own value wins over company default's, and an absent (or NULL) value means on,
// as a single settings lookup would answer; so does a failed read.
CheckFlags flags_of(storage::BookingReads& reads) {
  const auto values = reads.settings(kSwitchKeys);
  auto flag = [&](std::size_t i) {
    // The first test covers a read that failed as a whole, the second a single key without a
    // value; the order matters, as a failed result must not be dereferenced.
    if (!values || !(*values)[i]) return true;
    return storage::parse_bool_setting(*(*values)[i], true);
  };
  CheckFlags flags;
  // The numbers are positions in kSwitchKeys, so flag(1) reads "checks_duplicate_invoice_enabled".
  // Reordering the keys without these lines would swap switches silently.
  flags.enabled = flag(0);
  flags.duplicate_invoice = flag(1);
  flags.private_account = flag(2);
  flags.vat_rate_consistency = flag(3);
  flags.outlier_amount = flag(4);
  return flags;
}

}  // namespace

CheckFlags read_check_flags(storage::Connection& c, std::string_view company_id) {
  storage::BookingReads reads(c, company_id);
  return flags_of(reads);
}

CheckInputs read_check_inputs(storage::BookingReads& reads, const storage::Transaction& transaction) {
  CheckInputs inputs;
  inputs.flags = flags_of(reads);
  auto ids = account_ids_of(transaction);
  // In the order of their ids, as the check's own query returns them.
  std::sort(ids.begin(), ids.end());
  // A failed read leaves accounts unset, meaning unknown, whereas a read that finds nothing gives
  // an empty list.
  if (auto descriptions = reads.accounts(ids)) {
    inputs.accounts.emplace();
    // Descriptions are matched to ids by position, so ids must be sorted before the read and not
    // after it. An id without a description is skipped: of two ids with only the second found, one
    // entry remains.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if ((*descriptions)[i]) inputs.accounts->push_back(AccountName{std::string(ids[i]), *(*descriptions)[i]});
    }
  }
  return inputs;
}

CheckFlags read_check_flags(storage::Pool& pool, std::string_view company_id) {
  auto flags = pool.with_connection(
      [&](storage::Connection& c) -> core::Result<CheckFlags> { return read_check_flags(c, company_id); });
  // Default CheckFlags have every switch on, so a failed read doesn't turn the checks off.
  return flags ? *flags : CheckFlags{};
}

core::Result<std::optional<Warning>> period_differs_warning(storage::BookingReads& reads,
                                                            const storage::Transaction& transaction) {
  if (transaction.period_number == 0) return std::optional<Warning>{};
  const storage::FiscalPeriodRef named{transaction.fiscal_year, transaction.period_number};
  // Unlike the checks, a failed lookup here is returned to the caller as an error. If the booking
  // names 2024 period 3 and its date falls in 2024 period 4, the warning carries both pairs.
  const storage::FiscalPeriodRef dated = TRY(period_holding_date(reads, transaction.date));
  if (named == dated) return std::optional<Warning>{};
  return std::optional{Warning{"booking_period", Severity::Warning, "warning.booking.period_differs",
                               core::Json::object({{"fiscal_year", named.fiscal_year},
                                                   {"period_number", named.period},
                                                   {"date", transaction.date.to_string()},
                                                   {"date_fiscal_year", dated.fiscal_year},
                                                   {"date_period_number", dated.period}})}};
}

std::vector<std::unique_ptr<BookingCheck>> enabled_checks(const CheckFlags& flags) {
  std::vector<std::unique_ptr<BookingCheck>> checks;
  if (!flags.enabled) return checks;
  // The order of these pushes decides the order in which warnings are returned.
  if (flags.duplicate_invoice) checks.push_back(std::make_unique<DuplicateInvoiceCheck>());
  if (flags.private_account) checks.push_back(std::make_unique<PrivateAccountCheck>());
  if (flags.vat_rate_consistency) checks.push_back(std::make_unique<VatRateConsistencyCheck>());
  if (flags.outlier_amount) checks.push_back(std::make_unique<OutlierAmountCheck>());
  return checks;
}

std::vector<Warning> run_checks(std::span<const std::unique_ptr<BookingCheck>> checks, const CheckContext& context) {
  std::vector<Warning> warnings;
  for (const auto& check : checks) {
    auto found = check->run(context);
    std::move(found.begin(), found.end(), std::back_inserter(warnings));
  }
  return warnings;
}

namespace {

// What fn finds in one read right after the booking's write; nothing when no connection is had.
template <class F>
std::vector<Warning> warnings_after_write(storage::Pool& pool, F&& fn) {
  // The vector fn returns is wrapped as a success, so an empty result can mean either no findings
  // or no read.
  auto warnings =
      pool.read_after_write([&](storage::Connection& c) -> core::Result<std::vector<Warning>> { return fn(c); });
  return warnings ? std::move(*warnings) : std::vector<Warning>{};
}

}  // namespace

std::vector<Warning> run_checks(std::span<const std::unique_ptr<BookingCheck>> checks, storage::Pool& pool,
                                std::optional<std::int64_t> transaction_id, std::string_view company_id,
                                const storage::Transaction& transaction) {
  // Leaves before a connection is borrowed when there is nothing to run.
  if (checks.empty()) return {};
  return warnings_after_write(pool, [&](storage::Connection& c) {
    return run_checks(checks, CheckContext{transaction_id, &c, company_id, transaction});
  });
}

std::vector<Warning> check_stored_booking(storage::Pool& pool, std::int64_t transaction_id, std::string_view company_id,
                                          const storage::Transaction& transaction) {
  return warnings_after_write(pool, [&](storage::Connection& c) {
    // The switches are read on the connection the checks then use. The temporary list of checks
    // lives until run_checks has returned.
    return run_checks(enabled_checks(read_check_flags(c, company_id)),
                      CheckContext{transaction_id, &c, company_id, transaction});
  });
}

std::vector<Warning> check_stored_booking(storage::Pool& pool, std::int64_t transaction_id, std::string_view company_id,
                                          const storage::Transaction& transaction, const CheckInputs& inputs) {
  const auto checks = enabled_checks(inputs.flags);
  // The context starts without a connection and points into inputs for the accounts, which works
  // because the checks finish before this function returns.
  CheckContext context{transaction_id, nullptr, company_id, transaction,
                       inputs.accounts ? &*inputs.accounts : nullptr};
  const bool reads_database = std::any_of(checks.begin(), checks.end(),
                                          [&](const auto& check) { return check->reads_database(context); });
  // A check that tries to read here all the same gets a failed result from CheckContext::read, not
  // a null dereference.
  if (!reads_database) return run_checks(checks, context);
  return warnings_after_write(pool, [&](storage::Connection& c) {
    // Set inside the callback, before any check runs. One check needing the database is enough to
    // run the whole list here, which keeps the warnings in list order.
    context.connection = &c;
    return run_checks(checks, context);
  });
}

}  // namespace domain
