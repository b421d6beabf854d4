// Advice on a booking that has just been stored: four independent checks look for signs that
// something may be wrong (an invoice booked twice, a private expense, an unusual VAT rate, an
// amount off by a factor ten) and return warnings. They never refuse, hold back or change the
// booking, and they cannot make the request fail: a check that cannot read what it needs simply
// says less.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "storage/db.hpp"
#include "storage/records.hpp"

namespace storage {
class BookingReads;
}

namespace domain {

enum class Severity { Info, Warning, Critical };

// "info", "warning", "critical".
std::string_view to_string(Severity severity);

struct Warning {
  std::string check_name;
  Severity severity = Severity::Warning;
  std::string message_key;  // "check.<check name>.<code>"
  core::Json params;        // an object; members in the order the check added them

  // {"check_name": ..., "severity": ..., "message_key": ..., "params": {...}}
  core::Json to_json() const;
};

// An array of the warnings' JSON objects (empty array when there are none).
core::Json warnings_to_json(std::span<const Warning> warnings);

// A ledger account of the company that a booking's line uses, with its description.
struct AccountName {
  std::string id;
  std::string description;
};

// What a check reads. Borrows everything; lives for one run of the checks.
struct CheckContext {
  // The number the booking received; when absent no stored row is taken for the booking itself.
  std::optional<std::int64_t> transaction_id;
  // The one connection every check reads through; none when no enabled check needs one for this
  // booking (see BookingCheck::reads_database).
  storage::Connection* connection;
  // Every query of every check is restricted to this company.
  std::string_view company_id;
  // The booking as it was stored, with its id set to transaction_id.
  const storage::Transaction& transaction;
  // The company's accounts among the booking's lines, each once and ordered by id, when they are
  // known already; else the check that needs them reads them.
  const std::vector<AccountName>* accounts = nullptr;

  // Runs fn(connection): a check's reads, written as they would be on a borrowed connection.
  // Without a connection the read fails, as a failed query does.
  template <class F>
  auto read(F&& fn) const -> std::invoke_result_t<F, storage::Connection&> {
    if (connection == nullptr) return core::fail(core::DomainError::internal("booking check without a connection"));
    return fn(*connection);
  }
};

class BookingCheck {
 public:
  virtual ~BookingCheck() = default;
  virtual std::string_view name() const = 0;
  // Whether run() asks the database anything for this booking (context.connection may be null).
  virtual bool reads_database(const CheckContext& context) const = 0;
  // Never fails: database errors leave out the warnings they would have supported.
  virtual std::vector<Warning> run(const CheckContext& context) const = 0;
};

class DuplicateInvoiceCheck final : public BookingCheck {
 public:
  static constexpr std::string_view kName = "duplicate_invoice";
  std::string_view name() const override { return kName; }
  bool reads_database(const CheckContext& context) const override;
  std::vector<Warning> run(const CheckContext& context) const override;
};

class PrivateAccountCheck final : public BookingCheck {
 public:
  static constexpr std::string_view kName = "private_account";
  std::string_view name() const override { return kName; }
  bool reads_database(const CheckContext& context) const override;
  std::vector<Warning> run(const CheckContext& context) const override;
};

class VatRateConsistencyCheck final : public BookingCheck {
 public:
  static constexpr std::string_view kName = "vat_rate_consistency";
  std::string_view name() const override { return kName; }
  bool reads_database(const CheckContext& context) const override;
  std::vector<Warning> run(const CheckContext& context) const override;
};

class OutlierAmountCheck final : public BookingCheck {
 public:
  static constexpr std::string_view kName = "outlier_amount";
  std::string_view name() const override { return kName; }
  bool reads_database(const CheckContext& context) const override;
  std::vector<Warning> run(const CheckContext& context) const override;
};

// The master switch and one switch per check, each from a company setting.
struct CheckFlags {
  bool enabled = true;                // "checks_enabled"
  bool duplicate_invoice = true;      // "checks_duplicate_invoice_enabled"
  bool private_account = true;        // "checks_private_account_enabled"
  bool vat_rate_consistency = true;   // "checks_vat_rate_consistency_enabled"
  bool outlier_amount = true;         // "checks_outlier_amount_enabled"
};

// Reads the five switches of the company (with fallback to company "default"), in the order
// above; inside a transaction through the rows kept for the company (storage/booking_reads.hpp).
// A switch that cannot be read, or whose value is no recognised word, is on.
CheckFlags read_check_flags(storage::Connection& connection, std::string_view company_id);
CheckFlags read_check_flags(storage::Pool& pool, std::string_view company_id);

// What the checks of a booking read that its own write transaction can tell before they run: the
// switches (as read_check_flags) and the company's accounts among the lines (unknown when they
// could not be read).
struct CheckInputs {
  CheckFlags flags;
  std::optional<std::vector<AccountName>> accounts;
};
CheckInputs read_check_inputs(storage::BookingReads& reads, const storage::Transaction& transaction);

// The checks to run, in running order: duplicate invoice, private expense, VAT-rate consistency,
// outlier amount, each only when its switch is on; none when the master switch is off.
std::vector<std::unique_ptr<BookingCheck>> enabled_checks(const CheckFlags& flags);

// Runs the checks one after another and joins their warnings, grouped by check in list order.
std::vector<Warning> run_checks(std::span<const std::unique_ptr<BookingCheck>> checks, const CheckContext& context);

// Runs the checks on one connection inside one read transaction (Pool::read_after_write): every
// check sees the same state of the books, and a booking pays for one connection and one look at
// the log instead of one per check. No connection, no warnings.
std::vector<Warning> run_checks(std::span<const std::unique_ptr<BookingCheck>> checks, storage::Pool& pool,
                                std::optional<std::int64_t> transaction_id, std::string_view company_id,
                                const storage::Transaction& transaction);

// The advice on a booking a user names the period of: where that period is neither 0 (the
// opening) nor the one that holds its date (period_holding_date), the period reports count it in
// the period it names and the date reports on its date, so the two tell it apart. A warning of
// check "booking_period", key "warning.booking.period_differs", with the year and period named,
// the date, and the year and period that hold it; nothing where they agree.
core::Result<std::optional<Warning>> period_differs_warning(storage::BookingReads& reads,
                                                            const storage::Transaction& transaction);

// What the booking route runs once a booking is stored: the company's switches and then the
// checks they leave on, in that one read transaction.
std::vector<Warning> check_stored_booking(storage::Pool& pool, std::int64_t transaction_id,
                                          std::string_view company_id, const storage::Transaction& transaction);
// The same with the switches and accounts the booking's write transaction read: a read
// transaction only when a check that is on needs the database for this booking.
std::vector<Warning> check_stored_booking(storage::Pool& pool, std::int64_t transaction_id,
                                          std::string_view company_id, const storage::Transaction& transaction,
                                          const CheckInputs& inputs);

}  // namespace domain
