// The bodies and queries of the integration and draft routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "decode/record.hpp"
#include "integrations/drafts.hpp"

namespace integrations {

// A body must carry provider, name and credentials. sandbox and sync_interval_minutes may be left
// off and then keep the initializers given here, false and 15. Integration in store.hpp starts
// from the same two values, so the two structs should change together.
struct CreatePayload {
  std::optional<std::string> company_id;
  std::string provider;
  std::string name;
  bool sandbox = false;
  core::Json credentials;  // required; JSON null is a value
  std::optional<core::Json> config;
  std::optional<std::string> sync_journal_id;
  std::int64_t sync_interval_minutes = 15;
};
// The Tag parameter carries no data and only picks the overload. Argument-dependent lookup finds
// this function through the namespace of the tag's type argument, so each describe has to stay in
// the same namespace as its struct.
constexpr auto describe(decode::Tag<CreatePayload>) {
  using R = CreatePayload;
  // Ties each wire name to a member by pointer. A member added to the struct but not listed here
  // keeps its initializer whatever the client sends.
  return decode::record<R>("CreatePayload", decode::optional("company_id", &R::company_id),
                           decode::required("provider", &R::provider), decode::required("name", &R::name),
                           decode::defaulted("sandbox", &R::sandbox), decode::required("credentials", &R::credentials),
                           decode::optional("config", &R::config),
                           decode::optional("sync_journal_id", &R::sync_journal_id),
                           decode::defaulted("sync_interval_minutes", &R::sync_interval_minutes));
}

// A partial change: an empty member means the client gave no value, which is why even the booleans
// are optional. enabled = false switches the integration off, while an empty enabled asks for
// nothing.
struct IntegrationUpdate {
  std::optional<std::string> name;
  std::optional<bool> enabled;
  std::optional<bool> sandbox;
  std::optional<core::Json> credentials;
  std::optional<core::Json> config;
  std::optional<std::string> sync_journal_id;
  std::optional<std::int64_t> sync_interval_minutes;
};
constexpr auto describe(decode::Tag<IntegrationUpdate>) {
  using R = IntegrationUpdate;
  // No field is required or defaulted, unlike in CreatePayload. A default here would turn a field
  // left off into a change, for instance setting a 60 minute interval back to 15 during a rename.
  return decode::record<R>("IntegrationUpdate", decode::optional("name", &R::name),
                           decode::optional("enabled", &R::enabled), decode::optional("sandbox", &R::sandbox),
                           decode::optional("credentials", &R::credentials), decode::optional("config", &R::config),
                           decode::optional("sync_journal_id", &R::sync_journal_id),
                           decode::optional("sync_interval_minutes", &R::sync_interval_minutes));
}

// id and bank_id must be present. company_id and market may be missing, and the handler then sees
// an empty optional.
struct StartConsentBody {
  std::optional<std::string> company_id;
  std::string id;
  std::string bank_id;
  std::optional<std::string> market;
};
constexpr auto describe(decode::Tag<StartConsentBody>) {
  using R = StartConsentBody;
  return decode::record<R>("StartConsentBody", decode::optional("company_id", &R::company_id),
                           decode::required("id", &R::id), decode::required("bank_id", &R::bank_id),
                           decode::optional("market", &R::market));
}

// Only state is required. An answer that reports an error need not have a code, and one with a
// consent token need not either, so the handler must look at which of the three is set.
struct Psd2CallbackQuery {
  std::string state;
  std::optional<std::string> code;
  std::optional<std::string> error;
  std::optional<std::string> consent;  // Yapily's consent token
};
constexpr auto describe(decode::Tag<Psd2CallbackQuery>) {
  using R = Psd2CallbackQuery;
  return decode::record<R>("Psd2CallbackQuery", decode::required("state", &R::state), decode::optional("code", &R::code),
                           decode::optional("error", &R::error), decode::optional("consent", &R::consent));
}

// The journal has a default of its own (none: the integration's), so the array form may also leave
// it off: [] confirms as {} does.
struct ConfirmBody {
  std::optional<std::string> journal_id;
};
constexpr auto describe(decode::Tag<ConfirmBody>) {
  using R = ConfirmBody;
  return decode::record<R>("ConfirmBody", decode::defaulted("journal_id", &R::journal_id));
}

// The three members are independent, so one may be set without the others.
struct UpdateBody {
  std::optional<SuggestedBooking> suggestion;
  std::optional<std::string> matched_invoice_id;
  std::optional<std::string> matched_relation_id;
};
constexpr auto describe(decode::Tag<UpdateBody>) {
  using R = UpdateBody;
  return decode::record<R>("UpdateBody", decode::optional("suggestion", &R::suggestion),
                           decode::optional("matched_invoice_id", &R::matched_invoice_id),
                           decode::optional("matched_relation_id", &R::matched_relation_id));
}

// The filters are plain text and limit is any 64-bit integer. Neither a list of known status
// values nor a range is applied at this level, and a limit left off arrives empty and not as a
// number.
struct DraftListQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> status;
  std::optional<std::string> integration_id;
  std::optional<std::int64_t> limit;
};
constexpr auto describe(decode::Tag<DraftListQuery>) {
  using R = DraftListQuery;
  return decode::record<R>("DraftListQuery", decode::optional("company_id", &R::company_id),
                           decode::optional("status", &R::status),
                           decode::optional("integration_id", &R::integration_id), decode::optional("limit", &R::limit));
}

}  // namespace integrations
