/*
 * Holds the fixed texts of each error kind in one table and converts errors at both borders of the
 * area. Database errors enter through from_database_error, which keeps the kinds a caller can act
 * on; errors leave through integration_error_to_api_error, which logs the detail and passes on
 * mainly the key.
 */
#include "integrations/error.hpp"

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/log.hpp"

namespace integrations {

namespace {

struct KindText {
  std::string_view name;
  std::string_view display_prefix;
  std::string_view key;
};

// Indexed by the enum's value, so the rows must stand in the order of IntegrationErrorKind: Crypto
// is 3 and finds the fourth row. A kind added without its row here would shift the later texts or
// read past the end.
constexpr KindText kKinds[] = {
    {"UnknownProvider", "unknown provider: ", "error.integrations.unknown_provider"},
    {"NotFound", "integration not found: ", "error.integrations.not_found"},
    {"InvalidCredentials", "credentials invalid: ", "error.integrations.invalid_credentials"},
    {"Crypto", "encryption failed: ", "error.integrations.crypto"},
    {"Network", "network error: ", "error.integrations.network"},
    {"Provider", "provider returned error: ", "error.integrations.provider"},
    {"Config", "config invalid: ", "error.integrations.config"},
    {"Storage", "storage error: ", "error.integrations.storage"},
    {"AlreadyExists", "already exists: ", "error.already_exists"},
};

const KindText& kind_text(IntegrationErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string IntegrationError::display() const { return std::string(kind_text(kind_).display_prefix) + text_; }

std::string IntegrationError::debug() const {
  std::string quoted;
  core::json_append_quoted(quoted, text_);
  return fmt::format("{}({})", kind_text(kind_).name, quoted);
}

std::string_view error_key(IntegrationErrorKind kind) { return kind_text(kind).key; }
std::string_view error_key(const IntegrationError& error) { return error_key(error.kind()); }

IntegrationError from_database_error(const core::DomainError& error) {
  // The argument order turns round between the two types: id first here, entity first in
  // DomainError::not_found below.
  if (error.is(core::ErrorKind::NotFound)) return IntegrationError::not_found(error.id(), error.entity());
  if (error.is(core::ErrorKind::AlreadyExists)) return IntegrationError::already_exists(error.id(), error.entity());
  return IntegrationError::storage(error.display());
}

core::DomainError integration_error_to_api_error(const IntegrationError& error) {
  // Logged before the conversion, since the validation error at the end drops the text and nothing
  // later could recover it.
  core::log::warn("integrations: {}", error.display());
  if (error.kind() == IntegrationErrorKind::NotFound) {
    // with_key puts this area's own key on the general not-found error; the already-exists case
    // below needs no such step.
    return core::DomainError::not_found(error.entity(), error.text()).with_key(std::string(error_key(error)));
  }
  if (error.kind() == IntegrationErrorKind::AlreadyExists) {
    return core::DomainError::already_exists(error.entity(), error.text());
  }
  return core::DomainError::validation(std::string(error_key(error)));
}

}  // namespace integrations
