#include "companies/dashboard.hpp"

#include <array>
#include <string>

#include "companies/companies.hpp"
#include "companies/handlers.hpp"
#include "companies/visibility.hpp"
#include "core/json.hpp"
#include "http/admit.hpp"

namespace companies {

using core::Json;
using core::Result;

std::optional<std::int64_t> quarterly_vat_deadlines(const core::Date& today) {
  const std::int32_t year = today.year();
  const std::array<std::optional<core::Date>, 5> deadlines = {
      core::Date::from_ymd(year, 1, 31), core::Date::from_ymd(year, 4, 30), core::Date::from_ymd(year, 7, 31),
      core::Date::from_ymd(year, 10, 31), core::Date::from_ymd(year + 1, 1, 31)};
  for (const auto& deadline : deadlines) {
    if (deadline && *deadline >= today) return today.days_until(*deadline);
  }
  return std::nullopt;
}

namespace {

// The figures of every company in two grouped statements, instead of two statements per
// company: the dashboard of an office with a thousand clients stays one quick read.
struct Figures {
  std::int64_t open = 0;
  std::int64_t question = 0;
  std::int64_t approved = 0;
  std::int64_t total = 0;
  std::int64_t minutes = 0;
};

Result<std::unordered_map<std::string, Figures>> read_figures(storage::Connection& connection,
                                                              const std::string& month) {
  std::unordered_map<std::string, Figures> figures;
  {
    // Grouped by status as well: the count then reads only the (company, status) index, which
    // costs half of summing a comparison per row.
    auto statement = TRY(connection.prepare(
        "SELECT company_id, review_status, COUNT(*) FROM transactions GROUP BY company_id, review_status"));
    while (TRY(statement.step())) {
      Figures& company = figures[statement.text_at(0)];
      const std::int64_t count = statement.int64_at(2);
      const std::optional<std::string> status = statement.optional_text("review_status");
      if (status == "open") {
        company.open += count;
      } else if (status == "question") {
        company.question += count;
      } else if (status == "approved") {
        company.approved += count;
      }
      company.total += count;
    }
  }
  // A failed minutes read leaves the minutes at 0 rather than failing the overview.
  auto minutes = connection.prepare(
      "SELECT company_id, COALESCE(SUM(minutes), 0) AS minutes FROM time_entries "
      "WHERE substr(entry_date, 1, 7) = ?1 GROUP BY company_id");
  if (minutes) {
    minutes->bind_all(month);
    while (true) {
      auto row = minutes->step();
      if (!row || !*row) break;
      figures[minutes->text_at(0)].minutes = minutes->int64_at(1);
    }
  }
  return figures;
}

}  // namespace

Result<http::Response> accountant_dashboard(const http::AppState& state, http::Request& request) {
  const core::Date today = local_today(core::default_clock());
  const std::string month = today.to_string().substr(0, 7);
  const std::optional<std::int64_t> deadline_days = quarterly_vat_deadlines(today);

  // The overview follows a person's clients: a request without a session (an API key, or no login
  // at all) has nobody to follow and sees no company.
  const bool has_session = http::session_user(request).has_value();
  const Visibility visible = has_session ? TRY(visible_companies(state, request)) : Visibility{};

  Json items = Json::array();
  TRY(state.pool->with_connection([&](storage::Connection& connection) -> Result<void> {
    auto figures = TRY(read_figures(connection, month));
    auto statement = TRY(connection.prepare(
        "SELECT id, name, workflow_status, workflow_status_at, workflow_note FROM companies "
        "WHERE COALESCE(is_scenario, 0) = 0 AND id <> 'system' ORDER BY name"));
    while (TRY(statement.step())) {
      const std::string id = TRY(statement.text("id"));
      if (!visible.contains(id)) continue;
      const Figures& company = figures[id];
      auto optional_text = [&](std::string_view column) -> Json {
        auto value = statement.optional_text(column);
        return value ? Json(*value) : Json();
      };
      items.push(Json::object({{"id", id},
                               {"name", TRY(statement.text("name"))},
                               {"review", Json::object({{"open", company.open},
                                                        {"question", company.question},
                                                        {"approved", company.approved},
                                                        {"total", company.total}})},
                               {"vat_deadline_days", deadline_days},
                               {"workflow_status", statement.optional_text("workflow_status").value_or("active")},
                               {"workflow_status_at", optional_text("workflow_status_at")},
                               {"workflow_note", optional_text("workflow_note")},
                               {"minutes_this_month", company.minutes}}));
    }
    return {};
  }));
  return http::Response::json(Json::object({{"as_of", today.to_string()}, {"items", std::move(items)}}));
}

}  // namespace companies
