/*
 * Builds error values and turns them into text. Each factory sets the kind and only the fields
 * that kind uses, so the kind decides which fields mean something. Two modifiers can then add a
 * wait or a key to a freshly built error. The text forms switch on the kind: one plain, one that
 * adds the causes of an internal failure, one structural. None of them prints the wait or the key;
 * those are reached through their accessors.
 */
#include "core/domain_error.hpp"

#include <fmt/format.h>

#include "core/debug_text.hpp"

namespace core {

// The shared path for kinds that carry a single text; internal() starts from it too and then adds
// its causes.
DomainError DomainError::with_text(ErrorKind kind, std::string text) {
  DomainError e(kind);
  e.text_ = std::move(text);
  return e;
}

// Entity and id are stored apart, unformatted, so display() and debug() can each lay them out in
// their own way.
DomainError DomainError::not_found(std::string entity, std::string id) {
  DomainError e(ErrorKind::NotFound);
  e.entity_ = std::move(entity);
  e.id_ = std::move(id);
  return e;
}

DomainError DomainError::already_exists(std::string entity, std::string id) {
  DomainError e(ErrorKind::AlreadyExists);
  e.entity_ = std::move(entity);
  e.id_ = std::move(id);
  return e;
}

DomainError DomainError::validation(std::string text) { return with_text(ErrorKind::Validation, std::move(text)); }
DomainError DomainError::auth_failed(std::string text) { return with_text(ErrorKind::AuthFailed, std::move(text)); }
DomainError DomainError::access_denied(std::string text) { return with_text(ErrorKind::AccessDenied, std::move(text)); }
DomainError DomainError::rate_limited(std::string text) { return with_text(ErrorKind::RateLimited, std::move(text)); }
DomainError DomainError::storage(std::string text) { return with_text(ErrorKind::Storage, std::move(text)); }
DomainError DomainError::import_error(std::string text) { return with_text(ErrorKind::Import, std::move(text)); }
DomainError DomainError::export_error(std::string text) { return with_text(ErrorKind::Export, std::move(text)); }

DomainError DomainError::internal(std::string message, std::vector<std::string> causes) {
  DomainError e = with_text(ErrorKind::Internal, std::move(message));
  // The order is kept as given, because display_alternate() and debug() walk the causes from front
  // to back.
  e.causes_ = std::move(causes);
  return e;
}

DomainError DomainError::with_retry_after(std::int64_t seconds) && {
  // Zero is the field's "no wait named" value, so smaller waits are raised to 1: -5 and 0 give 1,
  // while 30 stays 30.
  retry_after_seconds_ = seconds < 1 ? 1 : seconds;
  // *this is an lvalue even in an &&-qualified method, so without std::move the return would copy
  // the strings and causes.
  return std::move(*this);
}

DomainError DomainError::with_key(std::string key) && {
  key_ = std::move(key);
  return std::move(*this);
}

DomainError DomainError::period_closed(std::int32_t year, std::uint8_t period) {
  DomainError e(ErrorKind::PeriodClosed);
  e.year_ = year;
  e.period_ = period;
  return e;
}

DomainError DomainError::not_balanced(Decimal debit, Decimal credit) {
  DomainError e(ErrorKind::NotBalanced);
  e.debit_ = debit;
  e.credit_ = credit;
  return e;
}

const char* DomainError::kind_name(ErrorKind kind) {
  // There is no default label, so a compiler that warns about unhandled enumerators points here
  // when a kind is added.
  switch (kind) {
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::AlreadyExists: return "AlreadyExists";
    case ErrorKind::Validation: return "Validation";
    case ErrorKind::PeriodClosed: return "PeriodClosed";
    case ErrorKind::NotBalanced: return "NotBalanced";
    case ErrorKind::AuthFailed: return "AuthFailed";
    case ErrorKind::AccessDenied: return "AccessDenied";
    case ErrorKind::RateLimited: return "RateLimited";
    case ErrorKind::Storage: return "Storage";
    case ErrorKind::Import: return "Import";
    case ErrorKind::Export: return "Export";
    case ErrorKind::Internal: return "Internal";
  }
  return "Internal";
}

std::string DomainError::display() const {
  switch (kind_) {
    case ErrorKind::NotFound: return fmt::format("Not found: {} with id '{}'", entity_, id_);
    case ErrorKind::AlreadyExists: return fmt::format("Already exists: {} with id '{}'", entity_, id_);
    case ErrorKind::Validation: return "Validation error: " + text_;
    case ErrorKind::PeriodClosed:
      // fmt prints the 8-bit period as a number, not as a character: "Period 3 of year 2024 is
      // closed ...".
      return fmt::format("Period {} of year {} is closed - no mutations allowed", period_, year_);
    case ErrorKind::NotBalanced:
      return fmt::format("Transaction not balanced: debit {} != credit {}", debit_.to_string(),
                         credit_.to_string());
    case ErrorKind::AuthFailed: return "Authentication failed: " + text_;
    case ErrorKind::AccessDenied: return "Access denied: " + text_;
    case ErrorKind::RateLimited: return "Too many requests: " + text_;
    case ErrorKind::Storage: return "Storage error: " + text_;
    case ErrorKind::Import: return "Import error: " + text_;
    case ErrorKind::Export: return "Export error: " + text_;
    // No prefix, and the causes are left out; display_alternate() is the form that shows them.
    case ErrorKind::Internal: return text_;
  }
  return text_;
}

std::string DomainError::display_alternate() const {
  if (kind_ != ErrorKind::Internal) return display();
  std::string out = text_;
  // Message "save failed" with causes "write" and "disk full" gives "save failed: write: disk
  // full"; without causes the result equals display().
  for (const auto& cause : causes_) {
    out += ": ";
    out += cause;
  }
  return out;
}

std::string DomainError::debug() const {
  switch (kind_) {
    case ErrorKind::NotFound:
    case ErrorKind::AlreadyExists:
      return fmt::format("{} {{ entity: {}, id: {} }}", kind_name(kind_), debug_quoted(entity_), debug_quoted(id_));
    case ErrorKind::PeriodClosed:
      return fmt::format("PeriodClosed {{ year: {}, period: {} }}", year_, period_);
    case ErrorKind::NotBalanced:
      return fmt::format("NotBalanced {{ debit: {}, credit: {} }}", debit_.to_string(), credit_.to_string());
    case ErrorKind::Internal: {
      // The inner error's own debug form: its message, then its causes.
      std::string inner = debug_quoted(text_);
      for (const auto& cause : causes_) inner += ", caused by " + debug_quoted(cause);
      return "Internal(" + inner + ")";
    }
    // The kinds left over carry one text, so their name and that quoted text say everything.
    default:
      return fmt::format("{}({})", kind_name(kind_), debug_quoted(text_));
  }
}

}  // namespace core
