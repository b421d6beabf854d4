// A booking that looks like a personal expense booked on the business: its description says so,
// an account it uses is named as a private account, or the description names spending that is
// typically personal. The vocabulary is Dutch with a few English words, matched in lower case.
#include "core/text.hpp"
#include "domain/booking_checks.hpp"
#include "domain/check_queries.hpp"

namespace domain {

namespace {

// The unaccented form is listed too: many people type "prive".
constexpr std::array<std::string_view, 4> kMarkerWords{"privé", "prive", "personal", "private"};

constexpr std::array<std::string_view, 15> kCategoryKeywords{
    "boodschappen", "supermarkt", "albert heijn", "jumbo",      "lidl",       "aldi",       "kleding", "schoenen",
    "h&m",          "zara",       "vakantie",     "hotel",      "booking.com", "restaurant", "diner"};

std::optional<std::string_view> first_contained(std::span<const std::string_view> words, std::string_view text) {
  for (auto word : words) {
    if (text.find(word) != std::string_view::npos) return word;
  }
  return std::nullopt;
}

std::vector<AccountName> accounts_of_lines(const CheckContext& context) {
  if (context.accounts != nullptr) return *context.accounts;
  const auto& lines = context.transaction.lines;
  auto rows = context.read([&](storage::Connection& c) -> core::Result<std::vector<AccountName>> {
    auto query = TRY(c.prepare(check_queries::private_accounts(lines.size())));
    query.bind(1, context.company_id);
    for (std::size_t i = 0; i < lines.size(); ++i) query.bind(static_cast<int>(i + 2), lines[i].account_id);
    std::vector<AccountName> accounts;
    while (TRY(query.step())) {
      accounts.push_back({query.optional_text("id").value_or(""), query.optional_text("description").value_or("")});
    }
    return accounts;
  });
  return rows ? std::move(*rows) : std::vector<AccountName>{};
}

}  // namespace

bool PrivateAccountCheck::reads_database(const CheckContext& context) const {
  return !context.transaction.lines.empty() && context.accounts == nullptr;
}

std::vector<Warning> PrivateAccountCheck::run(const CheckContext& context) const {
  std::vector<Warning> warnings;
  const auto description = core::to_lower_unicode(context.transaction.description);

  const auto marker = first_contained(kMarkerWords, description);
  if (marker) {
    warnings.push_back(Warning{std::string(kName), Severity::Critical, "check.private_account.explicit",
                               core::Json::object({{"keyword", *marker}})});
  }

  if (!context.transaction.lines.empty()) {
    for (const auto& account : accounts_of_lines(context)) {
      if (!first_contained(kMarkerWords, core::to_lower_unicode(account.description))) continue;
      warnings.push_back(Warning{std::string(kName), Severity::Info, "check.private_account.account_named_private",
                                 core::Json::object({{"account_id", account.id},
                                                     {"account_description", account.description}})});
    }
  }

  // A description that already says "private" needs no guess about its category.
  if (!marker) {
    if (auto category = first_contained(kCategoryKeywords, description)) {
      warnings.push_back(Warning{std::string(kName), Severity::Warning, "check.private_account.suspicious_category",
                                 core::Json::object({{"category", *category}})});
    }
  }
  return warnings;
}

}  // namespace domain
