// The one error of services, storage and handlers. Every fallible function returns
// Result<T> = std::expected<T, DomainError>; nothing throws across module borders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/decimal.hpp"

namespace core {

// The order is fixed: the HTTP error reply maps each kind to its status in this order.
enum class ErrorKind : std::uint8_t {
  NotFound,
  AlreadyExists,
  Validation,
  PeriodClosed,
  NotBalanced,
  AuthFailed,
  AccessDenied,
  RateLimited,
  Storage,
  Import,
  Export,
  Internal,
};

class DomainError {
 public:
  static DomainError not_found(std::string entity, std::string id);
  static DomainError already_exists(std::string entity, std::string id);
  static DomainError validation(std::string text);
  static DomainError period_closed(std::int32_t year, std::uint8_t period);
  static DomainError not_balanced(Decimal debit, Decimal credit);
  static DomainError auth_failed(std::string text);
  static DomainError access_denied(std::string text);
  static DomainError rate_limited(std::string text);
  static DomainError storage(std::string text);
  static DomainError import_error(std::string text);
  static DomainError export_error(std::string text);
  // An internal failure: the message, then the chain of causes (innermost last).
  static DomainError internal(std::string message, std::vector<std::string> causes = {});

  // A refusal that frees after a wait (RateLimited): the seconds until the caller may try again,
  // which the reply names in Retry-After. At least 1.
  DomainError with_retry_after(std::int64_t seconds) &&;
  // A NotFound that its area answers under a key of its own ("error.integrations.not_found", which
  // callers of the integrations read) instead of "error.not_found".
  DomainError with_key(std::string key) &&;

  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind kind) const { return kind_ == kind; }

  // The single text of Validation, AuthFailed, AccessDenied, RateLimited, Storage, Import,
  // Export; the message of Internal; empty for the other kinds.
  const std::string& text() const { return text_; }
  const std::string& entity() const { return entity_; }  // NotFound, AlreadyExists
  const std::string& id() const { return id_; }          // NotFound, AlreadyExists
  std::int32_t year() const { return year_; }            // PeriodClosed
  std::uint8_t period() const { return period_; }        // PeriodClosed
  const Decimal& debit() const { return debit_; }        // NotBalanced
  const Decimal& credit() const { return credit_; }      // NotBalanced
  const std::vector<std::string>& causes() const { return causes_; }  // Internal
  std::int64_t retry_after_seconds() const { return retry_after_seconds_; }  // 0: no wait named
  const std::string& key() const { return key_; }  // NotFound; empty: "error.not_found"

  // "Not found: Relation with id 'R1'", "Transaction not balanced: debit 100.00 != credit 90.5", ...
  std::string display() const;
  // Internal with its causes, each after ": "; the same as display() for other kinds.
  std::string display_alternate() const;
  // Structural form for log lines: NotFound { entity: "Relation", id: "R1" }, Storage("...").
  std::string debug() const;

  static const char* kind_name(ErrorKind kind);

 private:
  explicit DomainError(ErrorKind kind) : kind_(kind) {}
  static DomainError with_text(ErrorKind kind, std::string text);

  ErrorKind kind_;
  std::string text_;
  std::string entity_;
  std::string id_;
  std::int32_t year_ = 0;
  std::uint8_t period_ = 0;
  Decimal debit_;
  Decimal credit_;
  std::vector<std::string> causes_;
  std::int64_t retry_after_seconds_ = 0;
  std::string key_;
};

}  // namespace core
