// Nmbrs: one employer's journal of a month over SOAP 1.1, as a payroll journal draft. The answer
// is read by the bounded pull reader, which expands no entity: references are resolved by our own
// reader, which knows only the predefined entities, and a DTD is skipped unread.
#include "integrations/providers/nmbrs.hpp"

#include <fmt/format.h>

#include <charconv>

#include "core/xml_reader.hpp"
#include "core/xml_text.hpp"
#include "integrations/http_client.hpp"
#include "integrations/providers/payroll_providers.hpp"
#include "integrations/providers/service_common.hpp"

namespace integrations::payroll {

namespace {

constexpr std::string_view kLiveBase = "https://api.nmbrs.nl/soap/v3";
constexpr std::chrono::seconds kTimeout{30};
constexpr std::size_t kFaultTextChars = 200;
// A journal answer nests a handful of levels deep; the reply's size bounds the elements.
constexpr core::xml::Limits kXmlLimits{.depth_max = 64, .document_type_allowed = true};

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

// The total an element of this local name holds, or nullptr.
core::Decimal* amount_of(PayrollTotals& t, std::string_view name) {
  return name == "GrossWages"          ? &t.gross_wages
         : name == "EmployerSocSec"    ? &t.employer_social_contributions
         : name == "EmployerPension"   ? &t.employer_pension
         : name == "HolidayAllowance"  ? &t.holiday_allowance
         : name == "WageTax"           ? &t.wage_tax
         : name == "PensionTotal"      ? &t.pension_total
         : name == "NetWages"          ? &t.net_wages
                                       : nullptr;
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

// In document order, as a stream: a start tag makes its element the current one and an end tag
// ends it, whichever element ends; the text of a total's element sets that total, a later
// occurrence overwriting an earlier one (nothing is summed), wherever the element stands. A
// "Journal" or "JournalEntry" start tag marks the month as found, even with nothing inside; an
// empty-element tag ("<Journal/>") is passed over, marking nothing.
IResult<NmbrsJournal> read_nmbrs_journal(std::string_view xml) {
  using core::xml::Event;
  core::xml::PullReader reader(xml, kXmlLimits);
  NmbrsJournal journal;
  PayrollTotals& totals = journal.totals;
  std::string current;          // the local name of the current element; empty: none
  std::string text;             // its text so far, resolved
  bool pass_end = false;        // the next EndElement closes an empty-element tag
  std::size_t fault_depth = 0;  // inside a Fault: its depth
  bool in_fault_string = false;
  std::string fault_text;
  for (;;) {
    const auto event = reader.next();
    if (!event) return ifail(IntegrationError::provider("parse XML: " + event.error()));
    if (*event == Event::End) break;
    switch (*event) {
      case Event::StartElement: {
        const std::string_view name = reader.local_name();
        if (name == "Fault" && fault_depth == 0) fault_depth = reader.depth();
        if (reader.empty_element()) {
          pass_end = true;
          break;
        }
        if (fault_depth != 0 && name == "faultstring") in_fault_string = true;
        if (name == "Journal" || name == "JournalEntry") journal.found = true;
        current.assign(name);
        text.clear();
        break;
      }
      case Event::Text:
        if (in_fault_string || amount_of(totals, current) != nullptr || current == "EmployeeCount") {
          if (auto ok = reader.append_text(in_fault_string ? fault_text : text); !ok) {
            return ifail(IntegrationError::provider("XML unescape: " + ok.error()));
          }
        }
        break;
      case Event::EndElement: {
        const bool fault_ends = fault_depth == reader.depth();
        if (fault_ends) {
          std::string fault(core::trim_xml_space(fault_text));
          return ifail(IntegrationError::provider("SOAP fault: " + truncate_with_ellipsis(fault, kFaultTextChars)));
        }
        if (pass_end) {
          pass_end = false;
          break;
        }
        in_fault_string = false;
        const std::string value(core::trim_xml_space(text));
        if (!value.empty()) {
          if (core::Decimal* amount = amount_of(totals, current)) *amount = amount_text(value);
          if (current == "EmployeeCount") totals.employee_count = count_text(value);
        }
        current.clear();
        text.clear();
        break;
      }
      case Event::CData:
      case Event::End:
        break;
    }
  }
  return journal;
}

ProviderHandle make_nmbrs_provider() { return std::make_shared<NmbrsProvider>(); }

}  // namespace integrations::payroll
