// Pipedrive (API v1, token in the query) and HubSpot (CRM v3, Bearer): organisations and companies
// become relations, linked to their CRM record so a later sync updates the same relation.
#include "integrations/providers/crm.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/uuid.hpp"
#include "integrations/config.hpp"
#include "integrations/providers/commerce.hpp"
#include "integrations/providers/kit.hpp"

namespace integrations::providers {

namespace {

// Tally of one sync run, filled by upsert_page across the pages. Created and updated relations
// both count as written; records skipped for lacking an id or name never reach it.
struct Counts {
  std::uint64_t written = 0;
  std::uint64_t untouched = 0;

  SyncOutcome outcome() const {
    SyncOutcome out;
    out.events_processed = written;
    out.events_skipped = untouched;
    return out;
  }
};

// Each page is written as soon as it is read, so the pages before a failing one stay imported.
IResult<void> upsert_page(const SyncContext& context, std::string_view source, const std::vector<CrmRecord>& records,
                          Counts& counts) {
  // The first database error ends the page. Each record commits in its own transaction, so records
  // before the failing one stay written although the sync returns an error.
  for (const auto& record : records) {
    auto outcome = upsert_crm_relation(context.pool, context.company_id, context.integration_id, source, record);
    if (!outcome) return ifail(from_database_error(outcome.error()));
    if (*outcome == UpsertOutcome::Untouched) {
      ++counts.untouched;
    } else {
      ++counts.written;
    }
  }
  return {};
}

// Treats a credentials value that is no object, an absent key, a non-string and an empty string
// alike: each gives invalid_credentials with the key's name in the message.
IResult<std::string> text_credential(const core::Json& credentials, std::string_view key) {
  const std::string* value = credentials.is_object() ? credentials[key].as_string() : nullptr;
  if (value == nullptr || value->empty()) return ifail(IntegrationError::invalid_credentials(std::string(key) + " missing"));
  return *value;
}

// A status outside 2xx of a CRM request: the service, the path, the status and the body cut to 200.
IntegrationError crm_status_error(std::string_view service, std::string_view path, const HttpReply& reply) {
  return IntegrationError::provider(fmt::format("{} {} returned {}: {}", service, path, status_text(reply.status),
                                                truncate_with_ellipsis(reply.body, 200)));
}

// The status is tested before parsing, so an error page that is not JSON is reported by its status
// and not as a parse failure. The parse is bounded by kReplyBytesMax.
IResult<core::Json> crm_json(const HttpReply& reply, std::string_view service, std::string_view path) {
  if (reply.status < 200 || reply.status > 299) return ifail(crm_status_error(service, path, reply));
  auto body = core::Json::parse(reply.body, kReplyBytesMax);
  if (!body) return ifail(IntegrationError::provider("parse JSON: " + body.error()));
  return std::move(*body);
}

// ---- Pipedrive ----

struct PipedriveParams {
  std::string token;
  std::string base;
  // Travels with base into client.get, so the client is told whether the host came from the
  // configuration or was built here.
  HostOrigin origin;
};

IResult<PipedriveParams> pipedrive_client_params(const SyncContext& context) {
  std::string token = TRY(text_credential(context.credentials, "api_token"));
  if (const std::string* mock = context.config["mock_base_url"].as_string()) {
    return PipedriveParams{std::move(token), *mock, HostOrigin::UserGiven};
  }
  const PipedriveConfig config = read_pipedrive_config(context.config);
  if (!config.company_domain || config.company_domain->empty()) {
    return ifail(IntegrationError::config("company_domain missing"));
  }
  // One label only: a dot, slash or "@" would move the token to another host.
  if (!is_dns_label(*config.company_domain)) return ifail(IntegrationError::config("company_domain is no DNS label"));
  return PipedriveParams{std::move(token), fmt::format("https://{}.pipedrive.com/api/v1", *config.company_domain),
                         HostOrigin::BuiltIn};
}

std::optional<std::string> pipedrive_first_value(const core::Json& organisation, std::string_view key) {
  const core::Json::Array* values = organisation[key].as_array();
  if (values == nullptr) return std::nullopt;
  for (const auto& value : *values) {
    if (!value.is_object()) continue;
    if (const std::string* text = value["value"].as_string(); text && !text->empty()) return *text;
  }
  return std::nullopt;
}

// Returns nullopt for an organisation without an integer id that fits 64 bits or without a string
// name, and sync then passes over it. The id becomes decimal text, 42 as "42", because the mapping
// is keyed by text. City, postal code, country and tax number stay unset; the address goes into
// street whole.
std::optional<CrmRecord> pipedrive_record(const core::Json& organisation) {
  const core::Json& id = organisation["id"];
  const std::string* name = organisation["name"].as_string();
  if (!id.is_integer() || !id.as_int64() || name == nullptr) return std::nullopt;
  CrmRecord record;
  record.external_id = std::to_string(*id.as_int64());
  record.name = *name;
  record.email = pipedrive_first_value(organisation, "email");
  record.phone = pipedrive_first_value(organisation, "phone");
  record.website = text_of(organisation, "website");
  record.street = text_of(organisation, "address");
  return record;
}

// Holds no state of its own: token, host and counts are worked out anew from the SyncContext in
// each call.
class PipedriveProvider final : public IntegrationProvider {
 public:
  std::string_view kind() const override { return "pipedrive"; }
  std::string_view api_version() const override { return "v1"; }
  std::string_view docs_url() const override { return "https://developers.pipedrive.com/docs/api/v1/Organizations"; }
  std::vector<FieldSpec> credential_fields() const override {
    FieldSpec token = password_field("api_token", "integrations.field.api_token");
    token.help_key = "integrations.help.pipedrive_api_token";
    token.placeholder = "Pipedrive API-token";
    return {token};
  }
  std::vector<FieldSpec> config_fields() const override {
    FieldSpec domain = text_field("company_domain", "integrations.field.company_domain");
    domain.help_key = "integrations.help.pipedrive_company_domain";
    domain.placeholder = "uwbedrijf";
    return {domain};
  }
  bool supports_sandbox() const override { return false; }

  IResult<void> test_connection(const SyncContext& context) const override {
    const PipedriveParams params = TRY(pipedrive_client_params(context));
    const auto client = TRY(build_pipedrive_http_client());
    const auto reply =
        TRY(client.get(params.base + "/users/me?api_token=" + url_encode_component(params.token), {}, params.origin));
    if (reply.status >= 200 && reply.status <= 299) return {};
    // A 401 is kept apart from other failures so that a rejected token surfaces as a credentials
    // error instead of a general provider error.
    if (reply.status == 401) return ifail(IntegrationError::invalid_credentials("Pipedrive wees het API-token af (401)"));
    return ifail(crm_status_error("Pipedrive", "/users/me", reply));
  }

  // Pages through the organisations by offset, writing one page before asking for the next. A
  // failed request, unreadable reply or database error returns at once through TRY, without the
  // counts gathered so far.
  IResult<SyncOutcome> sync(const SyncContext& context) const override {
    const PipedriveParams params = TRY(pipedrive_client_params(context));
    const auto client = TRY(build_pipedrive_http_client());
    Counts counts;
    for (int page = 0;; ++page) {
      // Tested before the request, so pages 0 to kPagesPerRunMax - 1 are fetched at most. Reaching
      // the cap is logged but still ends as a successful outcome with the counts so far.
      if (page == kPagesPerRunMax) {
        core::log::warn("pipedrive: /organizations stopped after {} pages in one run", page);
        break;
      }
      // The offset step and the limit must be the same number, or records would be skipped or read
      // twice: page 2 starts at 1000, right after the 500 records of page 1.
      const std::string url = fmt::format("{}/organizations?api_token={}&start={}&limit=500", params.base,
                                          url_encode_component(params.token), page * 500);
      const auto reply = TRY(client.get(url, {}, params.origin));
      const core::Json body = TRY(crm_json(reply, "Pipedrive", "/organizations"));
      const core::Json::Array* data = body["data"].as_array();
      if (data == nullptr) break;
      std::vector<CrmRecord> records;
      for (const auto& organisation : *data) {
        if (auto record = pipedrive_record(organisation)) records.push_back(std::move(*record));
      }
      TRY(upsert_page(context, "pipedrive", records, counts));
      // Looked at after the page is written, so the last page is included. A missing or
      // non-boolean flag counts as no more pages, which keeps the loop from running on.
      const auto more = at_pointer(body, "/additional_data/pagination/more_items_in_collection").as_bool();
      if (!more || !*more) break;
    }
    return counts.outcome();
  }
};

// ---- HubSpot ----

constexpr std::string_view kHubSpotBase = "https://api.hubapi.com";

// Turns an empty string into nullopt. The update uses COALESCE, which would let "" overwrite a
// stored value but keeps that value when the field is absent.
std::optional<std::string> filled(const core::Json& properties, std::string_view key) {
  const std::string* text = properties[key].as_string();
  if (text == nullptr || text->empty()) return std::nullopt;
  return *text;
}

// Needs a string id and a string name; when properties is no object the name is null, so the
// function returns before filled reads any key. Email is never set here, so a sync leaves the
// relation's email as it was.
std::optional<CrmRecord> hubspot_record(const core::Json& company) {
  const std::string* id = company["id"].as_string();
  const core::Json& properties = company["properties"];
  const std::string* name = properties.is_object() ? properties["name"].as_string() : nullptr;
  if (id == nullptr || name == nullptr) return std::nullopt;
  CrmRecord record;
  record.external_id = *id;
  record.name = *name;
  record.phone = filled(properties, "phone");
  record.website = filled(properties, "domain");
  record.street = filled(properties, "address");
  record.city = filled(properties, "city");
  record.postal_code = filled(properties, "zip");
  record.country = filled(properties, "country");
  record.tax_ident = filled(properties, "vat_id");
  return record;
}

// Like the Pipedrive provider it keeps nothing between calls, but it sends the token in a header
// and follows a cursor instead of an offset.
class HubSpotProvider final : public IntegrationProvider {
 public:
  std::string_view kind() const override { return "hubspot"; }
  std::string_view api_version() const override { return "v3"; }
  std::string_view docs_url() const override { return "https://developers.hubspot.com/docs/api/crm/companies"; }
  std::vector<FieldSpec> credential_fields() const override {
    FieldSpec token = password_field("access_token", "integrations.field.access_token");
    token.help_key = "integrations.help.hubspot_access_token";
    token.placeholder = "pat-...";
    return {token};
  }
  std::vector<FieldSpec> config_fields() const override { return {}; }
  bool supports_sandbox() const override { return false; }

  IResult<void> test_connection(const SyncContext& context) const override {
    const std::string token = TRY(text_credential(context.credentials, "access_token"));
    const auto client = TRY(build_hubspot_http_client());
    const auto reply =
        TRY(client.get(api_base(context.config, kHubSpotBase) + "/account-info/v3/details", {"Authorization: Bearer " + token}));
    if (reply.status >= 200 && reply.status <= 299) return {};
    if (reply.status == 401) return ifail(IntegrationError::invalid_credentials("HubSpot wees het access-token af (401)"));
    return ifail(crm_status_error("HubSpot", "/account-info", reply));
  }

  IResult<SyncOutcome> sync(const SyncContext& context) const override {
    const std::string token = TRY(text_credential(context.credentials, "access_token"));
    const std::string base = api_base(context.config, kHubSpotBase);
    const auto client = TRY(build_hubspot_http_client());
    const std::vector<std::string> headers{"Authorization: Bearer " + token};
    Counts counts;
    // Cursor from the previous reply, unset for the first page. The next URL depends on it, so
    // pages can't be requested out of order or in parallel.
    std::optional<std::string> after;
    for (int page = 0;; ++page) {
      if (page == kPagesPerRunMax) {
        core::log::warn("hubspot: /companies stopped after {} pages in one run", page);
        break;
      }
      // The properties listed here are the ones hubspot_record reads; a new field has to be added
      // in both places.
      std::string url = base + "/crm/v3/objects/companies?limit=100&properties=name,domain,phone,city,country,zip,address,vat_id";
      if (after) url += "&after=" + url_encode_component(*after);
      const auto reply = TRY(client.get(url, headers));
      const core::Json body = TRY(crm_json(reply, "HubSpot", "/companies"));
      const core::Json::Array* results = body["results"].as_array();
      if (results == nullptr) break;
      std::vector<CrmRecord> records;
      for (const auto& company : *results) {
        if (auto record = hubspot_record(company)) records.push_back(std::move(*record));
      }
      TRY(upsert_page(context, "hubspot", records, counts));
      // A reply without a string cursor marks the last page. The check follows upsert_page, so
      // that page's companies are already written.
      const std::string* next = at_pointer(body, "/paging/next/after").as_string();
      if (next == nullptr) break;
      after = *next;
    }
    return counts.outcome();
  }
};

}  // namespace

// Accepts 1 to 63 ASCII letters, digits and hyphens, with no hyphen at either end: "uw-bedrijf"
// passes, "uw.bedrijf" and "-uw" do not. The emptiness test comes first because front() and back()
// need at least one character.
bool is_dns_label(std::string_view text) {
  if (text.empty() || text.size() > 63 || text.front() == '-' || text.back() == '-') return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Looks up the mapping by company, source and external id, then updates the mapped relation or
// creates relation and mapping together. The integration id is stored on a new mapping but is not
// part of the lookup, so integrations of the same source within a company share their relations.
core::Result<UpsertOutcome> upsert_crm_relation(storage::Pool& pool, std::string_view company_id,
                                                std::string_view integration_id, std::string_view source,
                                                const CrmRecord& record) {
  // Taken once, so the timestamps written for one record are identical.
  const std::string now = core::SystemClock().now().to_rfc3339();
  UpsertOutcome outcome = UpsertOutcome::Untouched;
  auto written = pool.transaction([&](storage::Connection& c) -> core::Result<void> {
    auto mapped = TRY(c.query_text(
        "SELECT relation_id FROM relation_external_mappings WHERE company_id = ?1 AND source = ?2 AND external_id = ?3",
        company_id, source, record.external_id));
    if (mapped) {
      // COALESCE keeps the stored column where the record has no value; name has no such guard and
      // is replaced every time. The company id in the WHERE clause confines the change to this
      // company's relation.
      const std::int64_t changed = TRY(c.execute(
          "UPDATE relations SET name = ?1, email = COALESCE(?2, email), telephone = COALESCE(?3, telephone), "
          "website = COALESCE(?4, website), street_address_street = COALESCE(?5, street_address_street), "
          "street_address_city = COALESCE(?6, street_address_city), "
          "street_address_postal_code = COALESCE(?7, street_address_postal_code), "
          "street_address_country = COALESCE(?8, street_address_country), tax_ident = COALESCE(?9, tax_ident), "
          "updated_at = ?10 WHERE company_id = ?11 AND id = ?12",
          record.name, record.email, record.phone, record.website, record.street, record.city, record.postal_code,
          record.country, record.tax_ident, now, company_id, *mapped));
      TRY(c.execute("UPDATE relation_external_mappings SET last_synced_at = ?1 WHERE company_id = ?2 AND source = ?3 "
                    "AND external_id = ?4",
                    now, company_id, source, record.external_id));
      // Zero changed rows means the mapping points at a relation that is not there for this
      // company. That counts as Untouched, and no new relation is made; the mapping's
      // last_synced_at has been refreshed all the same.
      outcome = changed > 0 ? UpsertOutcome::Updated : UpsertOutcome::Untouched;
      return {};
    }
    const std::string relation_id = "rel_" + TRY(core::new_uuid_v4_simple());
    // Absent address parts are stored as empty text and an absent country as NL, while email,
    // telephone, website and tax number have no fallback. These defaults apply on creation alone;
    // a later update fills in what the CRM then supplies.
    TRY(c.execute(
        "INSERT INTO relations (company_id, id, name, email, telephone, website, street_address_street, "
        "street_address_city, street_address_postal_code, street_address_country, tax_ident, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, COALESCE(?7, ''), COALESCE(?8, ''), COALESCE(?9, ''), COALESCE(?10, 'NL'), "
        "?11, ?12, ?12)",
        company_id, relation_id, record.name, record.email, record.phone, record.website, record.street, record.city,
        record.postal_code, record.country, record.tax_ident, now));
    // Written after the relation because it carries the relation's id. If this insert fails, the
    // transaction fails with it and the new relation is not kept.
    const std::string mapping_id = TRY(core::new_uuid_v4());
    TRY(c.execute("INSERT INTO relation_external_mappings (id, company_id, relation_id, source, external_id, "
                  "integration_id, last_synced_at, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)",
                  mapping_id, company_id, relation_id, source, record.external_id, integration_id, now));
    outcome = UpsertOutcome::Created;
    return {};
  });
  // The lambda may have set outcome before the transaction failed, so the error is checked before
  // outcome is trusted.
  if (!written) return core::fail(written.error());
  return outcome;
}

ProviderHandle make_pipedrive_provider() { return std::make_shared<PipedriveProvider>(); }
ProviderHandle make_hubspot_provider() { return std::make_shared<HubSpotProvider>(); }

}  // namespace integrations::providers
