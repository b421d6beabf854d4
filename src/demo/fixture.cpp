#include "demo/fixture.hpp"

#include <array>

#include "templates/schedule.hpp"

namespace demo {

namespace {

using storage::AccountType;
using storage::DebitCredit;
using storage::JournalType;

// Balance accounts first, then profit and loss, each in ascending order. The result and capital
// accounts and the two depreciation accounts are those the year-end close and the depreciation
// booking use by default, so a demonstration company can close its year and book depreciation.
constexpr std::array kAccounts{
    DemoAccount{"00400", "Cumulatieve afschrijvingen", AccountType::Balance},
    DemoAccount{"11001", "Bank INGB", AccountType::Balance},
    DemoAccount{"13010", "Debiteuren", AccountType::Balance},
    DemoAccount{"15020", "BTW af te dragen hoog", AccountType::Balance},
    DemoAccount{"15220", "Voorbelasting", AccountType::Balance},
    DemoAccount{"16010", "Crediteuren", AccountType::Balance},
    DemoAccount{"99997", "Resultaat vorige boekjaren", AccountType::Balance},
    DemoAccount{"99998", "Resultaat lopend jaar", AccountType::Balance},
    DemoAccount{"40100", "Kantoorartikelen", AccountType::ProfitLoss},
    DemoAccount{"40200", "Software / SaaS", AccountType::ProfitLoss},
    DemoAccount{"44400", "Afschrijvingskosten", AccountType::ProfitLoss},
    DemoAccount{"80002", "Verkoop hoog 21%", AccountType::ProfitLoss},
    DemoAccount{"80003", "Verkoop binnen EU", AccountType::ProfitLoss},
};

// The bank journal carries the description of its bank account.
constexpr std::array kJournals{
    DemoJournal{"VERKOOP", "Verkoopboek", JournalType::Sales},
    DemoJournal{"INKOOP", "Inkoopboek", JournalType::Purchase},
    DemoJournal{"BANK", "Bank INGB", JournalType::Bank},
    DemoJournal{"MEMO", "Memoriaal", JournalType::Memorial},
};

constexpr std::array kRelations{
    DemoRelation{"CUST-001", "Van Dalen Koffie BV", "NL", "NL001234567B01"},
    DemoRelation{"CUST-EU-001", "Berlin Retail GmbH", "DE", "DE987654321"},
    DemoRelation{"SUP-001", "Office Depot Nederland", "NL", "NL009876543B01"},
    DemoRelation{"SUP-EU-001", "Parisian Cloud SAS", "FR", "FR12345678901"},
};

DemoLine line(std::string account, std::string amount, DebitCredit side, std::optional<std::string> relation = {},
              std::optional<std::string> invoice = {}) {
  return {std::move(account), std::move(amount), std::move(relation), side, std::move(invoice)};
}

std::vector<DemoBooking> build_bookings() {
  constexpr auto D = DebitCredit::Debit;
  constexpr auto C = DebitCredit::Credit;
  std::vector<DemoBooking> bookings{
      {2, 15, "VERKOOP", "CUST-001 factuur 2025-001",
       {line("13010", "121.00", D, "CUST-001", "INV-001"), line("15020", "21.00", C),
        line("80002", "100.00", C, "CUST-001", "INV-001")}},
      {3, 5, "BANK", "CUST-001 betaling INV-001",
       {line("11001", "121.00", D), line("13010", "121.00", C, "CUST-001", "INV-001")}},
      // An export within the EU: no Dutch VAT.
      {5, 10, "VERKOOP", "CUST-EU-001 export invoice",
       {line("13010", "2500.00", D, "CUST-EU-001", "INV-002"), line("80003", "2500.00", C, "CUST-EU-001", "INV-002")}},
      {1, 20, "INKOOP", "Office Depot bestelling",
       {line("40100", "82.64", D, "SUP-001", "OD-2025-42"), line("15220", "17.36", D),
        line("16010", "100.00", C, "SUP-001", "OD-2025-42")}},
      {2, 5, "BANK", "Office Depot betaling",
       {line("16010", "100.00", D, "SUP-001", "OD-2025-42"), line("11001", "100.00", C)}},
  };
  // A service bought from another EU country: the VAT is reverse-charged, so no VAT line.
  for (const auto& [month, reference] : std::array<std::pair<std::uint32_t, std::string_view>, 3>{
           {{4, "PAR-042"}, {5, "PAR-043"}, {6, "PAR-044"}}}) {
    const std::string ref(reference);
    bookings.push_back({month, 1, "INKOOP", "Parisian Cloud " + ref,
                        {line("40200", "50.00", D, "SUP-EU-001", ref), line("16010", "50.00", C, "SUP-EU-001", ref)}});
  }
  // The invoice left open, so the debtors list has something to show.
  bookings.push_back({8, 20, "VERKOOP", "CUST-001 factuur 2025-099 (open)",
                      {line("13010", "605.00", D, "CUST-001", "INV-099"), line("15020", "105.00", C),
                       line("80002", "500.00", C, "CUST-001", "INV-099")}});
  return bookings;
}

}  // namespace

std::span<const DemoAccount> demo_accounts() { return kAccounts; }
std::span<const DemoJournal> demo_journals() { return kJournals; }
std::span<const DemoRelation> demo_relations() { return kRelations; }

const std::vector<DemoBooking>& demo_bookings() {
  static const std::vector<DemoBooking> bookings = build_bookings();
  return bookings;
}

std::string demo_template_lines() {
  const std::string relation(kTemplateRelation);
  return templates::write_template_lines({
      {"40200", "Parisian Cloud SaaS", "50.00", "Debit", relation},
      {"16010", "Parisian Cloud SaaS", "50.00", "Credit", relation},
  });
}

}  // namespace demo
