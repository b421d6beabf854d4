// Nmbrs: one employer's journal of a month over SOAP 1.1, as a payroll journal draft. The answer
// is read with pugixml without its entity expansion: references are resolved by our own reader,
// which knows only the predefined entities, and a DTD is never read.
#include "integrations/providers/nmbrs.hpp"

#include <fmt/format.h>

#include <charconv>
#include <pugixml.hpp>

#include "core/xml_text.hpp"
#include "integrations/http_client.hpp"
#include "integrations/providers/payroll_providers.hpp"
#include "integrations/providers/service_common.hpp"

namespace integrations::payroll {

namespace {

constexpr std::string_view kLiveBase = "https://api.nmbrs.nl/soap/v3";
constexpr std::chrono::seconds kTimeout{30};
constexpr std::size_t kFaultTextChars = 200;

std::string_view local_name(std::string_view name) {
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The element's own character data (CDATA sections are passed over), trimmed and resolved.
IResult<std::string> element_text(const pugi::xml_node& element) {
  std::string raw;
  for (const pugi::xml_node& child : element.children()) {
    if (child.type() == pugi::node_pcdata) raw += child.value();
  }
  std::string resolved;
  if (auto ok = core::append_xml_resolved(resolved, core::trim_xml_space(raw)); !ok) {
    return ifail(IntegrationError::provider("XML unescape: " + ok.error()));
  }
  return resolved;
}

core::Decimal amount_text(const std::string& text) {
  return exact::decimal_from_plain_text(text).value_or(core::Decimal());
}

std::uint32_t count_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

// Document order; a later occurrence of an element overwrites an earlier one, nothing is summed.
IResult<void> walk(const pugi::xml_node& node, NmbrsJournal& journal, int depth) {
  // The parser already bounds nesting by memory only; a reply this deep is no journal.
  if (depth > 256) return ifail(IntegrationError::provider("parse XML: nesting too deep"));
  for (const pugi::xml_node& element : node.children(  )) {
    if (element.type() != pugi::node_element) continue;
    const std::string_view name = local_name(element.name());
    if ((name == "Journal" || name == "JournalEntry") && element.first_child()) journal.found = true;
    if (name == "Fault") {
      std::string fault = TRY(element_text(element.child("faultstring")));
      return ifail(IntegrationError::provider("SOAP fault: " + truncate_with_ellipsis(fault, kFaultTextChars)));
    }
    PayrollTotals& t = journal.totals;
    core::Decimal* amount = name == "GrossWages"          ? &t.gross_wages
                            : name == "EmployerSocSec"    ? &t.employer_social_contributions
                            : name == "EmployerPension"   ? &t.employer_pension
                            : name == "HolidayAllowance"  ? &t.holiday_allowance
                            : name == "WageTax"           ? &t.wage_tax
                            : name == "PensionTotal"      ? &t.pension_total
                            : name == "NetWages"          ? &t.net_wages
                                                          : nullptr;
    if (amount != nullptr) *amount = amount_text(TRY(element_text(element)));
    if (name == "EmployeeCount") t.employee_count = count_text(TRY(element_text(element)));
    TRY(walk(element, journal, depth + 1));
  }
  return {};
}

IResult<std::pair<std::string, std::string>> read_credentials(const SyncContext& context) {
  std::string username = TRY(service::required_credential(context.credentials, "username"));
  std::string token = TRY(service::required_credential(context.credentials, "token"));
  return std::pair{std::move(username), std::move(token)};
}

// One SOAP call; never retried, so nothing reaches the service twice.
IResult<HttpReply> post_soap(const SyncContext& context, std::string_view operation, const std::string& envelope) {
  const ProviderHttpClient client = TRY(build_http_client(kTimeout));
  return client.post(service::nonempty_base_or_mock(context.config, kLiveBase) + "/CompanyService.asmx",
                     {"Content-Type: text/xml; charset=utf-8",
                      fmt::format("SOAPAction: \"{}/{}\"", kNmbrsNamespace, operation)},
                     envelope);
}

class NmbrsProvider final : public IntegrationProvider {
 public:
  std::string_view kind() const override { return "nmbrs"; }
  std::string_view api_version() const override { return "v3"; }
  std::string_view docs_url() const override {
    return "https://support.nmbrs.com/hc/en-us/articles/360013384371-Nmbrs-API";
  }
  std::vector<FieldSpec> credential_fields() const override {
    FieldSpec username{"username", "integrations.field.username", "integrations.help.nmbrs_username",
                       FieldKind::Email, {}, true, "naam@bedrijf.nmbrs.nl"};
    FieldSpec token = password_field("token", "integrations.field.token");
    token.help_key = "integrations.help.nmbrs_token";
    return {username, token};
  }
  std::vector<FieldSpec> config_fields() const override {
    FieldSpec company = text_field("company_id", "integrations.nmbrs.field.company_id");
    company.help_key = "integrations.nmbrs.help.company_id";
    std::vector<FieldSpec> fields{company};
    for (auto& field : payroll_account_fields(false)) fields.push_back(std::move(field));
    return fields;
  }
  bool supports_sandbox() const override { return false; }

  IResult<void> test_connection(const SyncContext& context) const override {
    const auto [username, token] = TRY(read_credentials(context));
    const HttpReply reply =
        TRY(post_soap(context, "Company_GetCurrent", nmbrs_soap_envelope(username, token, "Company_GetCurrent", "")));
    if (reply.status >= 200 && reply.status <= 299) return {};
    if (reply.status == 401) return ifail(IntegrationError::invalid_credentials("Nmbrs username/token afgewezen (401)"));
    return ifail(service::refused(reply, "Nmbrs Company_GetCurrent", false));
  }

  IResult<SyncOutcome> sync(const SyncContext& context) const override {
    const auto [username, token] = TRY(read_credentials(context));
    const NmbrsConfig config = read_nmbrs_config(context.config);
    if (!config.company_id || config.company_id->empty()) return ifail(IntegrationError::config("company_id missing"));
    const std::string& company = *config.company_id;
    return run_payroll_sync(context, "nmbrs", company,
                            [&](const PayrollPeriod& period) -> IResult<std::optional<FetchedMonth>> {
      const std::string body = fmt::format("<CompanyId>{}</CompanyId><Year>{}</Year><Month>{}</Month>",
                                           soap_xml_escape(company), period.year, period.month);
      const HttpReply reply = TRY(post_soap(context, "Journal_GetByYearMonth",
                                            nmbrs_soap_envelope(username, token, "Journal_GetByYearMonth", body)));
      if (reply.status < 200 || reply.status > 299) {
        return ifail(service::refused(reply, "Nmbrs Journal_GetByYearMonth", false));
      }
      NmbrsJournal journal = TRY(read_nmbrs_journal(reply.body));
      if (!journal.found) return std::optional<FetchedMonth>();
      return std::optional(FetchedMonth{journal.totals, reply.body});
    });
  }
};

}  // namespace

std::string soap_xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string nmbrs_soap_envelope(std::string_view username, std::string_view token, std::string_view operation,
                                std::string_view body_content) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">\n"
      "  <soap:Header>\n"
      "    <AuthHeader xmlns=\"{0}\">\n"
      "      <Username>{1}</Username>\n"
      "      <Token>{2}</Token>\n"
      "    </AuthHeader>\n"
      "  </soap:Header>\n"
      "  <soap:Body>\n"
      "    <{3} xmlns=\"{0}\">{4}</{3}>\n"
      "  </soap:Body>\n"
      "</soap:Envelope>",
      kNmbrsNamespace, soap_xml_escape(username), soap_xml_escape(token), operation, body_content);
}

IResult<NmbrsJournal> read_nmbrs_journal(std::string_view xml) {
  pugi::xml_document document;
  // No parse_escapes: references stay as written and element_text resolves them; no parse_doctype:
  // a DTD is skipped, never read.
  const unsigned options = pugi::parse_default & ~pugi::parse_escapes;
  const pugi::xml_parse_result parsed = document.load_buffer(xml.data(), xml.size(), options, pugi::encoding_utf8);
  if (!parsed) return ifail(IntegrationError::provider(fmt::format("parse XML: {} at offset {}", parsed.description(), parsed.offset)));
  NmbrsJournal journal;
  TRY(walk(document, journal, 0));
  return journal;
}

ProviderHandle make_nmbrs_provider() { return std::make_shared<NmbrsProvider>(); }

}  // namespace integrations::payroll
