// Places every unplaced ledger account of a company by its RGS code, words in its description or
// the first digit of its number, when the company has a section of that label. Placed accounts
// are never moved and nothing is removed.
#include <unordered_map>
#include <unordered_set>

#include "annual_report/frame.hpp"
#include "annual_report/handlers.hpp"
#include "annual_report/requests.hpp"
#include "annual_report/rules.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "decode/body.hpp"
#include "http/company.hpp"
#include "storage/db.hpp"
#include "http/admit.hpp"

namespace annual_report {

using core::DomainError;
using core::Json;
using core::Result;
using http::Request;
using http::Response;

namespace {

struct AutoAssignOutcome {
  std::int64_t added = 0;
  std::int64_t skipped_already_mapped = 0;
  std::int64_t skipped_no_match = 0;
};

// The label an account's own data points at: its RGS code as stored, else the first keyword rule
// of its description, else the first digit of its number.
std::optional<std::string_view> decided_label(std::string_view account_id, std::string_view description,
                                              const std::optional<std::string>& rgs_code) {
  if (rgs_code) {
    if (const auto* row = match_rgs_prefix(*rgs_code)) return row->section_label;
  }
  if (!description.empty()) {
    if (auto match = match_keyword_rule(core::to_lower_unicode(description))) return match->rule->section_label;
  }
  if (!account_id.empty() && account_id.front() >= '0' && account_id.front() <= '9') {
    return kAccountNumberFallback[static_cast<std::size_t>(account_id.front() - '0')];
  }
  return std::nullopt;
}

}  // namespace

HandlerResult post_auto_assign_mappings(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<AutoAssignBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));

  // Reads and inserts share one transaction, so an account placed by another request meanwhile
  // is seen as placed and never lands in a second section.
  auto outcome = TRY(state.pool->transaction([&](storage::Connection& c) -> Result<AutoAssignOutcome> {
    std::unordered_set<std::string> mapped;
    auto mapped_rows = TRY(c.prepare("SELECT account_id FROM annual_report_section_accounts WHERE company_id = ?1"));
    mapped_rows.bind(1, company);
    while (TRY(mapped_rows.step())) mapped.insert(TRY(mapped_rows.text("account_id")));

    std::unordered_map<std::string, std::int64_t> sections;  // lower-cased label; the last read wins
    auto section_rows =
        TRY(c.prepare("SELECT id, label FROM annual_report_sections WHERE company_id = ?1 ORDER BY id"));
    section_rows.bind(1, company);
    while (TRY(section_rows.step())) {
      sections[core::to_lower_unicode(TRY(section_rows.text("label")))] = TRY(section_rows.int64("id"));
    }
    if (sections.empty()) return core::fail(DomainError::validation("error.annual_report.no_sections"));

    AutoAssignOutcome result;
    result.skipped_already_mapped = static_cast<std::int64_t>(mapped.size());
    std::vector<std::pair<std::string, std::int64_t>> additions;
    auto accounts = TRY(c.prepare(
        "SELECT id, description, account_type, rgs_code FROM ledger_accounts WHERE company_id = ?1 ORDER BY id"));
    accounts.bind(1, company);
    while (TRY(accounts.step())) {
      std::string id = TRY(accounts.text("id"));
      if (mapped.contains(id)) continue;
      const std::string description = accounts.optional_text("description").value_or("");
      auto label = decided_label(id, description, accounts.optional_text("rgs_code"));
      if (!label) {
        ++result.skipped_no_match;
        continue;
      }
      auto section = sections.find(core::to_lower_unicode(*label));
      if (section == sections.end()) {
        ++result.skipped_no_match;
        continue;
      }
      additions.emplace_back(std::move(id), section->second);
    }
    for (const auto& [account, section_id] : additions) {
      TRY(c.execute("INSERT OR IGNORE INTO annual_report_section_accounts (company_id, section_id, account_id, "
                    "sort_order) VALUES (?1, ?2, ?3, 0)",
                    company, section_id, account));
    }
    result.added = static_cast<std::int64_t>(additions.size());
    return result;
  }));
  return Response::json(Json::object({{"status", "ok"},
                                      {"added", outcome.added},
                                      {"skipped_already_mapped", outcome.skipped_already_mapped},
                                      {"skipped_no_match", outcome.skipped_no_match}}));
}

}  // namespace annual_report
