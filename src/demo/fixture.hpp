// The demonstration books: a small Dutch company's chart, journals, customers and suppliers,
// nine bookings of one year (one sales invoice left unpaid) and a monthly purchase template.
// Constant data only; seed.hpp writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/records.hpp"

namespace demo {

inline constexpr std::string_view kDemoCompanyName = "Demo Administratie VOF";

struct DemoAccount {
  std::string_view id;
  std::string_view description;
  storage::AccountType account_type;
};

struct DemoJournal {
  std::string_view id;
  std::string_view description;
  storage::JournalType journal_type;
};

struct DemoRelation {
  std::string_view id;
  std::string_view name;
  std::string_view country;
  std::string_view vat_number;
};

// One line of a demonstration booking.
struct DemoLine {
  std::string account_id;
  std::string amount;  // decimal text
  std::optional<std::string> relation_id;
  storage::DebitCredit side;
  std::optional<std::string> invoice_ref;
};

struct DemoBooking {
  std::uint32_t month = 1;
  std::uint32_t day = 1;
  std::string journal_id;
  std::string description;
  std::vector<DemoLine> lines;
};

std::span<const DemoAccount> demo_accounts();
std::span<const DemoJournal> demo_journals();
std::span<const DemoRelation> demo_relations();
// The nine bookings in the order they are stored; their year is the seeding year.
const std::vector<DemoBooking>& demo_bookings();

// The recurring purchase template.
inline constexpr std::string_view kTemplateId = "tpl-saas-parisian";
inline constexpr std::string_view kTemplateName = "Parisian Cloud SaaS (maandelijks)";
inline constexpr std::string_view kTemplateDescription = "Demo terugkerende boeking";
inline constexpr std::string_view kTemplateJournal = "INKOOP";
inline constexpr std::string_view kTemplateRelation = "SUP-EU-001";
// Its first run lies this many days after the seeding day (UTC).
inline constexpr std::int64_t kTemplateFirstRunDays = 15;
// The stored `lines` text of the template: compact JSON, every value a string.
std::string demo_template_lines();

}  // namespace demo
