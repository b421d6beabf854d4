// Consents at the bank-data aggregators: the pending row a start writes, the cookie that ties the
// attempt to the starting browser, and the public callback that completes or fails it.
//
// The state in the aggregator's return address is the only thing a callback carries, and a link
// holding it can be passed on. So the callback also wants the cookie the start set (an HMAC of
// the state under a key derived from the master key): the browser that returns must be the one
// that started, or someone else's bank could land in the sender's company. The state itself is
// never logged.
#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "integrations/crypto.hpp"
#include "integrations/http_client.hpp"
#include "integrations/provider_services.hpp"
#include "integrations/providers/psd2_common.hpp"
#include "integrations/providers/tink.hpp"
#include "integrations/providers/yapily.hpp"
#include "integrations/store.hpp"

namespace integrations {

namespace {

constexpr std::string_view kCallbackPath = "/api/v1/integrations/psd2/callback";
constexpr std::string_view kCookiePrefix = "qv_psd2_";
// How long a started consent waits for its callback; also the cookie's life.
constexpr std::int64_t kPendingSecondsMax = 30 * 60;
// The regulatory life of a PSD2 consent; a lifetime the aggregator sends is not used.
constexpr std::int64_t kConsentSeconds = 90 * 24 * 3600;
// The mark of a row claimed by a callback that has not finished (left only if the process ended
// in between: such a row is spent, as its code is).
constexpr std::string_view kClaimed = "callback_in_progress";
constexpr std::size_t kStoredErrorChars = 200;

struct StateMac {
  std::string cookie_name;
  std::string value;
};

StateMac state_mac(const core::SealKey& master_key, std::string_view state) {
  const std::string_view master(reinterpret_cast<const char*>(master_key.data()), master_key.size());
  const auto derived = core::hmac_sha256(master, "quorvane psd2 consent cookie");
  const auto mac =
      core::hmac_sha256(std::string_view(reinterpret_cast<const char*>(derived.data()), derived.size()), state);
  std::string value = core::hex_encode(mac);
  // One cookie per attempt, so two consents started side by side do not overwrite each other.
  return {std::string(kCookiePrefix) + value.substr(0, 12), std::move(value)};
}

std::string set_cookie(const StateMac& mac) {
  return fmt::format("{}={}; Path={}; Max-Age={}; HttpOnly; SameSite=Lax", mac.cookie_name, mac.value, kCallbackPath,
                     kPendingSecondsMax);
}

std::string clear_cookie(const StateMac& mac) {
  return fmt::format("{}=; Path={}; Max-Age=0; HttpOnly; SameSite=Lax", mac.cookie_name, kCallbackPath);
}

bool browser_started(const StateMac& mac, const std::vector<std::string>& cookie_headers) {
  bool matched = false;
  for (const auto& header : cookie_headers) {
    for (auto piece : core::split(header, ';')) {
      piece = core::trim(piece);
      if (piece.size() <= mac.cookie_name.size() || !piece.starts_with(mac.cookie_name) ||
          piece[mac.cookie_name.size()] != '=') {
        continue;
      }
      matched = core::constant_time_equals(piece.substr(mac.cookie_name.size() + 1), mac.value) || matched;
    }
  }
  return matched;
}

struct Claimed {
  std::string id;
  std::string company_id;
  std::string integration_id;
  std::string provider;
  std::string bank_id;
  bool expired = false;
};

// One conditional update moves the pending row away from 'pending', so of two callbacks with the
// same state exactly one goes on. A row left pending too long becomes 'expired' on the way.
IResult<std::optional<Claimed>> claim_consent(storage::Pool& pool, std::string_view state) {
  const core::Timestamp now = core::default_clock().now();
  const std::string cutoff = now.plus_seconds(-kPendingSecondsMax).to_rfc3339();
  const std::string now_text = now.to_rfc3339();
  auto claimed = pool.transaction([&](storage::Connection& c) -> core::Result<std::optional<Claimed>> {
    auto update = TRY(c.prepare(
        "UPDATE psd2_consents SET status = CASE WHEN created_at < ?2 THEN 'expired' ELSE 'failed' END, "
        "error = CASE WHEN created_at < ?2 THEN 'state_expired' ELSE ?3 END, updated_at = ?4 "
        "WHERE state = ?1 AND status = 'pending' "
        "RETURNING id, company_id, integration_id, provider, bank_id, status"));
    update.bind_all(state, cutoff, kClaimed, now_text);
    std::optional<Claimed> out;
    while (TRY(update.step())) {
      if (out) continue;
      out = Claimed{update.text_at(0), update.text_at(1), update.text_at(2), update.text_at(3), update.text_at(4),
                    update.text_at(5) == "expired"};
    }
    return out;
  });
  if (!claimed) return ifail(from_database_error(claimed.error()));
  return std::move(*claimed);
}

void fail_psd2_consent(storage::Pool& pool, std::string_view id, std::string_view error_text) {
  const std::string cut = truncate_with_ellipsis(error_text, kStoredErrorChars);
  const std::string now = now_text(core::default_clock());
  auto failed = pool.write([&](storage::Connection& c) {
    return c.execute("UPDATE psd2_consents SET status = 'failed', error = ?1, updated_at = ?2 WHERE id = ?3", cut, now,
                     id);
  });
  if (!failed) core::log::warn("PSD2 callback: consent {} not marked failed: {}", id, failed.error().display());
}

// The claimed row becomes active with its sealed token. An older active consent of the same
// company, integration and bank is revoked in the same transaction: the newest consent wins.
IResult<void> activate_psd2_consent(storage::Pool& pool, const Claimed& consent, std::string_view token) {
  const core::SealKey key = TRY(master_key_of(pool));
  const std::string sealed = TRY(psd2::seal_consent_token(key, consent.id, token));
  const core::Timestamp now = core::default_clock().now();
  const std::string now_text = now.to_rfc3339();
  const std::string expires = now.plus_seconds(kConsentSeconds).to_rfc3339();
  auto activated = pool.transaction([&](storage::Connection& c) -> core::Result<std::int64_t> {
    TRY(c.execute("UPDATE psd2_consents SET status = 'revoked', updated_at = ?1 WHERE company_id = ?2 AND "
                  "integration_id = ?3 AND bank_id = ?4 AND status = 'active' AND id <> ?5",
                  now_text, consent.company_id, consent.integration_id, consent.bank_id, consent.id));
    return c.execute("UPDATE psd2_consents SET status = 'active', external_consent_id = ?1, expires_at = ?2, "
                     "updated_at = ?3, error = NULL WHERE id = ?4 AND status = 'failed' AND error = ?5",
                     sealed, expires, now_text, consent.id, kClaimed);
  });
  if (!activated) return ifail(from_database_error(activated.error()));
  if (*activated != 1) return ifail(IntegrationError::storage("consent " + consent.id + " is no longer claimed"));
  return {};
}

http::Response redirect_clearing(std::string_view code, const StateMac& mac) {
  http::Response response = psd2_redirect(code);
  response.headers.set("set-cookie", clear_cookie(mac));
  return response;
}

// Steps after the claim; every failure marks the row failed with its reason.
http::Response complete_claimed(storage::Pool& pool, const Claimed& consent, const Psd2Callback& query) {
  if (query.error) {
    fail_psd2_consent(pool, consent.id, *query.error);
    return psd2_redirect("error.psd2.consent_failed");
  }
  // Yapily hands its consent token back as "consent"; Tink sends a code to exchange.
  std::string token = query.code.value_or("");
  if (consent.provider == "yapily" && query.consent && !query.consent->empty()) token = *query.consent;
  if (token.empty()) {
    fail_psd2_consent(pool, consent.id, "no_code_in_callback");
    return psd2_redirect("error.psd2.no_code");
  }
  auto integration = fetch_integration(pool, consent.integration_id, consent.company_id);
  if (!integration || !*integration) {
    fail_psd2_consent(pool, consent.id, "integration_not_found");
    return psd2_redirect("error.psd2.integration_missing");
  }
  auto credentials = load_credentials(pool, consent.integration_id);
  if (!credentials) {
    fail_psd2_consent(pool, consent.id, "credentials_decrypt_failed");
    return psd2_redirect("error.psd2.credentials_failed");
  }
  const core::Json& config = (*integration)->config;
  const std::string redirect_uri = config["redirect_uri"].as_string() ? *config["redirect_uri"].as_string() : "";

  if (consent.provider == "yapily") {
    if (auto activated = activate_psd2_consent(pool, consent, token); !activated) {
      core::log::warn("PSD2 Yapily complete_consent failed: {}", activated.error().display());
      fail_psd2_consent(pool, consent.id, "token_save_failed");
      return psd2_redirect("error.psd2.token_exchange_failed");
    }
    return psd2_redirect("integrations.psd2.consent_active");
  }
  if (consent.provider == "tink") {
    const std::optional<std::string> no_cursor;
    const SyncContext context{pool, consent.integration_id, consent.company_id, config, *credentials, no_cursor, false};
    auto completed = [&]() -> IResult<void> {
      TRY(check_mock_base_url(config));
      const TinkClientSettings settings = TRY(tink_client_from_credentials(context));
      std::string access_token = TRY(tink::exchange_tink_code(settings, token, redirect_uri));
      auto activated = activate_psd2_consent(pool, consent, access_token);
      core::wipe(access_token);
      return activated;
    }();
    if (!completed) {
      core::log::warn("PSD2 Tink complete_consent failed: {}", completed.error().display());
      fail_psd2_consent(pool, consent.id, "token_exchange_failed");
      return psd2_redirect("error.psd2.token_exchange_failed");
    }
    return psd2_redirect("integrations.psd2.consent_active");
  }
  core::log::warn("PSD2 callback voor onbekende provider {}", consent.provider);
  fail_psd2_consent(pool, consent.id, "unknown_psd2_provider");
  return psd2_redirect("error.psd2.unknown_provider");
}

}  // namespace

IResult<std::pair<std::string, std::string>> insert_psd2_consent(storage::Pool& pool, std::string_view company_id,
                                                                 std::string_view integration_id,
                                                                 std::string_view provider, std::string_view bank_id,
                                                                 const core::Clock& clock) {
  auto uuid = core::new_uuid_v4();
  if (!uuid) return ifail(from_database_error(uuid.error()));
  auto random = core::random_bytes(32);
  if (!random) return ifail(from_database_error(random.error()));
  const std::string id = "psd2_" + *uuid;
  const std::string state = core::hex_encode(*random);
  const std::string now = now_text(clock);
  auto inserted = pool.write([&](storage::Connection& c) {
    return c.execute("INSERT INTO psd2_consents (id, company_id, integration_id, provider, bank_id, state, status, "
                     "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending', ?7, ?7)",
                     id, company_id, integration_id, provider, bank_id, state, now);
  });
  if (!inserted) return ifail(from_database_error(inserted.error()));
  return std::pair{id, state};
}

IResult<Psd2Start> start_psd2_consent(const SyncContext& context, std::string_view provider, std::string_view bank_id,
                                      std::string_view market, std::string_view redirect_uri) {
  const core::SealKey key = TRY(master_key_of(context.pool));
  if (provider == "tink") {
    const TinkClientSettings settings = TRY(tink_client_from_credentials(context));
    const auto [id, state] = TRY(insert_psd2_consent(context.pool, context.company_id, context.integration_id, provider,
                                                     bank_id, core::default_clock()));
    return Psd2Start{id, tink::tink_link_url(settings, redirect_uri, market, state), set_cookie(state_mac(key, state))};
  }
  if (provider != "yapily") {
    return ifail(IntegrationError::config(fmt::format("provider {} is geen PSD2-aggregator", provider)));
  }
  const YapilyClientSettings settings = TRY(yapily_client_from_credentials(context));
  const auto [id, state] = TRY(insert_psd2_consent(context.pool, context.company_id, context.integration_id, provider,
                                                   bank_id, core::default_clock()));
  // Yapily returns to the callback address it was given and adds its own parameters; the state
  // rides in that address, so the callback finds its attempt.
  const std::string callback = std::string(redirect_uri) +
                               (redirect_uri.find('?') == std::string_view::npos ? "?" : "&") +
                               "state=" + url_encode_component(state);
  const yapily::AuthRequest request = TRY(yapily::create_yapily_auth_request(settings, bank_id, callback));
  auto stored = context.pool.write([&](storage::Connection& c) {
    return c.execute("UPDATE psd2_consents SET external_consent_id = ?1 WHERE id = ?2", request.id, id);
  });
  if (!stored) return ifail(from_database_error(stored.error()));
  return Psd2Start{id, request.authorisation_url, set_cookie(state_mac(key, state))};
}

http::Response psd2_redirect(std::string_view outcome_code) {
  http::Response response = http::Response::empty(303);
  response.headers.set("location", "/integraties.html?psd2=" + url_encode_component(outcome_code));
  return response;
}

http::Response handle_psd2_callback(storage::Pool& pool, const Psd2Callback& query) {
  auto key = master_key_of(pool);
  if (!key) {
    core::log::error("PSD2 callback: state-lookup failed: {}", key.error().display());
    return psd2_redirect("error.psd2.callback_failed");
  }
  const StateMac mac = state_mac(*key, query.state);
  if (!browser_started(mac, query.cookie_headers)) {
    core::log::warn("PSD2 callback: unknown state (not started in this browser)");
    return psd2_redirect("error.psd2.unknown_state");
  }
  auto claimed = claim_consent(pool, query.state);
  if (!claimed) {
    core::log::error("PSD2 callback: state-lookup failed: {}", claimed.error().display());
    return redirect_clearing("error.psd2.callback_failed", mac);
  }
  if (!*claimed) {
    core::log::warn("PSD2 callback: unknown state (no pending consent)");
    return redirect_clearing("error.psd2.unknown_state", mac);
  }
  if ((*claimed)->expired) {
    core::log::warn("PSD2 callback: consent {} expired before its callback", (*claimed)->id);
    return redirect_clearing("error.psd2.unknown_state", mac);
  }
  http::Response response = complete_claimed(pool, **claimed, query);
  response.headers.set("set-cookie", clear_cookie(mac));
  return response;
}

}  // namespace integrations
