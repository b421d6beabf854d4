// The one error of the integrations area. Its text carries the details (a provider's message, a
// database text) and goes to the log only; what leaves the server, and what a failed run stores,
// is the fixed key of its kind.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/domain_error.hpp"
#include "core/result.hpp"

namespace integrations {

enum class IntegrationErrorKind : std::uint8_t {
  UnknownProvider,
  NotFound,
  InvalidCredentials,
  Crypto,
  Network,
  Provider,
  Config,
  Storage,
  AlreadyExists,
};

class IntegrationError {
 public:
  IntegrationError(IntegrationErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static IntegrationError unknown_provider(std::string kind) { return {IntegrationErrorKind::UnknownProvider, std::move(kind)}; }
  // The text is the id that names nothing; `entity` says what it should have named.
  static IntegrationError not_found(std::string id, std::string entity = "Integration") {
    IntegrationError error{IntegrationErrorKind::NotFound, std::move(id)};
    error.entity_ = std::move(entity);
    return error;
  }
  static IntegrationError invalid_credentials(std::string text) { return {IntegrationErrorKind::InvalidCredentials, std::move(text)}; }
  static IntegrationError crypto(std::string text) { return {IntegrationErrorKind::Crypto, std::move(text)}; }
  static IntegrationError network(std::string text) { return {IntegrationErrorKind::Network, std::move(text)}; }
  static IntegrationError provider(std::string text) { return {IntegrationErrorKind::Provider, std::move(text)}; }
  static IntegrationError config(std::string text) { return {IntegrationErrorKind::Config, std::move(text)}; }
  static IntegrationError storage(std::string text) { return {IntegrationErrorKind::Storage, std::move(text)}; }
  // A unique key taken: the text is the value, `entity` the record that holds it.
  static IntegrationError already_exists(std::string value, std::string entity) {
    IntegrationError error{IntegrationErrorKind::AlreadyExists, std::move(value)};
    error.entity_ = std::move(entity);
    return error;
  }

  IntegrationErrorKind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  const std::string& entity() const { return entity_; }  // NotFound, AlreadyExists
  // "network error: timeout"
  std::string display() const;
  // The variant name and the quoted text: Crypto("ciphertext too short").
  std::string debug() const;

 private:
  IntegrationErrorKind kind_;
  std::string text_;
  std::string entity_;
};

template <class T>
using IResult = std::expected<T, IntegrationError>;

inline std::unexpected<IntegrationError> ifail(IntegrationError error) { return std::unexpected(std::move(error)); }

// "error.integrations.<code>"; the text plays no part.
std::string_view error_key(const IntegrationError& error);
std::string_view error_key(IntegrationErrorKind kind);

// A database failure (any DomainError met while reading or writing) as Storage with its text; a
// record that a write names and that does not exist (NotFound) stays NotFound, and a unique key
// taken (AlreadyExists) stays AlreadyExists.
IntegrationError from_database_error(const core::DomainError& error);

// Logs the display text at WARN and gives the Validation error that carries the key only, so the
// reply is 400 {"error": key, "error_key": key, "error_params": {}}. Two kinds are answered as
// every other area answers them: an id that names nothing 404 under the key of NotFound
// ("error.integrations.not_found", which callers read) naming the record and the id, and a unique
// key taken 409 "error.already_exists" naming the value.
core::DomainError integration_error_to_api_error(const IntegrationError& error);

}  // namespace integrations

// For functions returning IResult: a storage call whose DomainError becomes Storage.
#define DB_TRY(expr)                                                                               \
  ({                                                                                               \
    auto&& db_try_result_ = (expr);                                                                \
    if (!db_try_result_) return std::unexpected(::integrations::from_database_error(db_try_result_.error())); \
    std::move(db_try_result_).value();                                                             \
  })
