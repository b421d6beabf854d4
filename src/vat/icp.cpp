/*
 * Adds up a company's posted sales lines per EU customer for one calendar quarter and renders the
 * result as JSON or as CSV. build_icp_listing takes the accounts from the settings, reads their
 * lines in one query, sorts each line into a per-relation total or a warning, and then writes the
 * totals out ordered by country and name. The two CSV functions touch no storage: they read the
 * finished Json object. Its key names are therefore a contract between both halves, and a key
 * renamed in the builder without the CSV code would come out there as an empty cell or a zero.
 */
#include "vat/icp.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "core/csv.hpp"
#include "core/date.hpp"
#include "core/decimal.hpp"
#include "core/text.hpp"
#include "storage/settings.hpp"

namespace vat {

namespace {

using core::Decimal;
using core::DomainError;
using core::Json;
using core::Result;

// The member states other than the Netherlands. Greece files as "EL"; a relation stored with
// either code is a Greek customer and is listed under "GR".
constexpr std::array<std::string_view, 26> kEuCountries = {"AT", "BE", "BG", "HR", "CY", "CZ", "DK", "EE", "FI",
                                                          "FR", "DE", "GR", "HU", "IE", "IT", "LV", "LT", "LU",
                                                          "MT", "PL", "PT", "RO", "SK", "SI", "ES", "SE"};

// Empty pieces are dropped, so "80003, ,80010," gives 80003 and 80010. An id that is repeated in
// the setting stays repeated here.
std::vector<std::string> account_list(std::string_view setting) {
  std::vector<std::string> ids;
  for (auto piece : core::split(setting, ',')) {
    auto id = core::trim_unicode(piece);
    if (!id.empty()) ids.emplace_back(id);
  }
  return ids;
}

// Running sums of one relation, kept at full precision; they are cut to cents only when the
// listing is written. The relation's id is the key of the map that holds them.
struct RelationTotals {
  std::string country_code;
  std::string vat_number;
  std::string relation_name;
  Decimal goods;
  Decimal services;
};

// Cuts the amount instead of rounding it: 10.999 becomes 10.99.
std::string two_decimals(const Decimal& value) { return value.to_string_truncated(2); }

Result<Decimal> plus(const Decimal& a, const Decimal& b) { return a.add(b); }

// The key says what the value identifies: an account for a line without a relation, a relation for
// the other issues.
Json warning(std::string_view key, std::string_view value, std::string_view issue) {
  return Json::object({{key, value}, {"issue", issue}});
}

}  // namespace

Result<Json> build_icp_listing(storage::Connection& c, std::string_view company_id, std::int32_t year,
                               std::uint32_t quarter) {
  // This has to come before the month arithmetic, which is unsigned: quarter 0 would make 0 * 3 -
  // 2 wrap around to a huge month.
  if (quarter < 1 || quarter > 4) {
    return core::fail(DomainError::validation(fmt::format("error.invalid_quarter|quarter={}", quarter)));
  }
  const auto goods = account_list(storage::get_setting(c, company_id, "icp_goods_accounts", "80003"));
  const auto services = account_list(storage::get_setting(c, company_id, "icp_services_accounts", ""));

  // The listing is by calendar quarter, whatever month the company's fiscal year starts in.
  const std::uint32_t first_month = quarter * 3 - 2;
  // Quarter 3 gives months 7 to 9, so 1 July up to and including 30 September. The last day is
  // looked up because quarters end on the 30th or the 31st.
  const auto from = core::Date::from_ymd(year, first_month, 1);
  const auto to = core::Date::from_ymd(year, quarter * 3, core::Date::days_in_month(year, quarter * 3));
  if (!from || !to) {
    return core::fail(DomainError::validation(fmt::format("error.invalid_date|year={}&month={}&day=1", year, first_month)));
  }
  Json reply = Json::object({{"year", year},
                             {"quarter", static_cast<std::int64_t>(quarter)},
                             {"period_from", from->to_string()},
                             {"period_to", to->to_string()}});
  Json items = Json::array();
  Json warnings = Json::array();
  Decimal total_goods;
  Decimal total_services;

  // The query needs the accounts of both kinds. A services account that is also a goods account is
  // not added a second time.
  std::vector<std::string> accounts = goods;
  for (const auto& id : services) {
    if (std::find(accounts.begin(), accounts.end(), id) == accounts.end()) accounts.push_back(id);
  }
  // With no accounts configured the query is skipped, and the reply still carries empty items and
  // zero totals.
  if (!accounts.empty()) {
    // Only numbered placeholders are put into the text; every value is bound. The quarter's
    // bookings drive the join and their lines are found by booking: the "+" keeps the planner
    // from walking the account index once per booking, which without table statistics turned a
    // quarter of 200,000 lines into minutes.
    std::string placeholders;
    // Numbering starts at ?4 because ?1 to ?3 are the company and the two dates: two accounts give
    // "?4, ?5". The binding loop below uses the same offset, and the two must change together.
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      placeholders += fmt::format("{}?{}", i == 0 ? "" : ", ", i + 4);
    }
    // The LEFT JOIN keeps lines that have no relation, so that they end up as a warning; an inner
    // join would drop them unseen. The base amount is preferred, and the line's own amount stands
    // in where there is none.
    auto rows = TRY(c.prepare(fmt::format(
        "SELECT tl.account_id, tl.relation_id, tl.debit_credit, COALESCE(tl.base_amount, tl.amount), r.name, "
        "r.tax_registration_country, r.tax_ident FROM transaction_lines tl "
        "JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
        "LEFT JOIN relations r ON r.company_id = tl.company_id AND r.id = tl.relation_id "
        "WHERE tl.company_id = ?1 AND t.date BETWEEN ?2 AND ?3 AND t.is_posted = 1 AND +tl.account_id IN ({})",
        placeholders)));
    rows.bind(1, company_id).bind(2, from->to_string()).bind(3, to->to_string());
    for (std::size_t i = 0; i < accounts.size(); ++i) rows.bind(static_cast<int>(i + 4), accounts[i]);

    std::unordered_map<std::string, RelationTotals> totals;
    std::vector<std::string> order;  // first appearance, for a stable order before sorting
    while (TRY(rows.step())) {
      const std::string account = rows.text_at(0);
      // Warnings are written per line, not per relation, so the same account or relation can
      // appear several times.
      if (rows.is_null_at(1)) {
        warnings.push(warning("account_id", account, "no_relation"));
        continue;
      }
      const std::string relation_id = rows.text_at(1);
      std::string country = core::to_upper_unicode(rows.text_at(5));
      if (country.empty()) {
        warnings.push(warning("relation_id", relation_id, "missing_country"));
        continue;
      }
      // This must precede the lookup, since the table knows Greece only as "GR".
      if (country == "EL") country = "GR";
      // Customers in the Netherlands or outside the EU do not belong in the listing, so their
      // lines are passed over without a warning.
      if (std::find(kEuCountries.begin(), kEuCountries.end(), country) == kEuCountries.end()) continue;
      std::string vat_number = rows.text_at(6);
      // Spaces go and letters are raised before the prefix is compared: "de 12 34" becomes
      // "DE1234", which is also the form that is listed.
      std::erase(vat_number, ' ');
      vat_number = core::to_upper_unicode(vat_number);
      if (vat_number.empty()) {
        warnings.push(warning("relation_id", relation_id, "missing_vat_number"));
        continue;
      }
      // Greek VAT numbers begin with "EL" although the country is listed as "GR".
      const std::string expected = country == "GR" ? "EL" : country;
      // A wrong prefix only warns. Unlike the lines with a missing country or number above, this
      // line still counts in the totals.
      if (!vat_number.starts_with(expected)) {
        warnings.push(Json::object(
            {{"relation_id", relation_id}, {"issue", "vat_prefix_mismatch"}, {"expected", expected}, {"got", vat_number}}));
      }
      auto amount = Decimal::parse_plain(core::trim_unicode(rows.text_at(3))).value_or(Decimal());
      // Credits add and everything else subtracts, so a sale of 100 and a credit note of 30 leave
      // 70.
      if (rows.text_at(2) != "Credit") amount = amount.negated();

      // The map has no dependable order of its own, so each relation is noted in the order list
      // the first time one of its lines counts.
      auto [it, inserted] = totals.try_emplace(relation_id);
      if (inserted) order.push_back(relation_id);
      RelationTotals& relation = it->second;
      relation.country_code = country;
      relation.vat_number = vat_number;
      relation.relation_name = rows.is_null_at(4) ? relation_id : rows.text_at(4);
      // Goods are tested first, so an account named in both settings counts as goods.
      const bool is_goods = std::find(goods.begin(), goods.end(), account) != goods.end();
      Decimal& sum = is_goods ? relation.goods : relation.services;
      sum = TRY(plus(sum, amount));
    }

    // Relations with the same country and name keep the order in which they first appeared.
    std::stable_sort(order.begin(), order.end(), [&](const std::string& a, const std::string& b) {
      const auto& x = totals.at(a);
      const auto& y = totals.at(b);
      if (x.country_code != y.country_code) return x.country_code < y.country_code;
      return x.relation_name < y.relation_name;
    });
    for (const auto& id : order) {
      const auto& relation = totals.at(id);
      // A relation whose sales were fully credited is left out. One with 50 of goods and -50 of
      // services stays, because both sums must be zero.
      if (relation.goods.is_zero() && relation.services.is_zero()) continue;
      const std::string goods_text = two_decimals(relation.goods);
      const std::string services_text = two_decimals(relation.services);
      items.push(Json::object({{"relation_id", id},
                               {"relation_name", relation.relation_name},
                               {"country_code", relation.country_code},
                               {"vat_number", relation.vat_number},
                               {"amount_goods", goods_text},
                               {"amount_services", services_text},
                               {"total", two_decimals(TRY(plus(relation.goods, relation.services)))}}));
      // The totals add the amounts as listed, so the listing adds up to what it shows.
      total_goods = TRY(plus(total_goods, *Decimal::parse_plain(goods_text)));
      total_services = TRY(plus(total_services, *Decimal::parse_plain(services_text)));
    }
  }
  reply.set("items", std::move(items));
  reply.set("warnings", std::move(warnings));
  reply.set("total_goods", two_decimals(total_goods));
  reply.set("total_services", two_decimals(total_services));
  reply.set("grand_total", two_decimals(TRY(plus(total_goods, total_services))));
  return reply;
}

namespace {

// Our own amounts: the decimal point becomes a comma; never formula-neutralised, so a negative
// amount stays a number in the spreadsheet.
std::string csv_amount(const Json& value) {
  // A missing amount is written as 0,00, so the row keeps its columns.
  std::string text = value.as_string() ? *value.as_string() : std::string("0.00");
  std::replace(text.begin(), text.end(), '.', ',');
  return text;
}

std::string text_of(const Json& value) { return value.as_string() ? *value.as_string() : std::string(); }

}  // namespace

std::string icp_csv(const Json& listing) {
  std::string out = "Land;BTW-nummer;Relatie;Leveringen (EUR);Diensten (EUR);Totaal (EUR)\n";
  const auto* items = listing["items"].as_array();
  if (items) {
    for (const auto& item : *items) {
      std::string name = text_of(item["relation_name"]);
      // The separator inside a name becomes a comma: "A; B" is written as "A, B".
      std::replace(name.begin(), name.end(), ';', ',');
      out += core::csv_cell(text_of(item["country_code"])) + ";" + core::csv_cell(text_of(item["vat_number"])) + ";" +
             core::csv_cell(name, ';', true) + ";" + csv_amount(item["amount_goods"]) + ";" +
             csv_amount(item["amount_services"]) + ";" + csv_amount(item["total"]) + "\n";
    }
  }
  // Three semicolons follow the label, leaving number and name empty, so the sums fall under the
  // three amount columns.
  out += "TOTAAL;;;" + csv_amount(listing["total_goods"]) + ";" + csv_amount(listing["total_services"]) + ";" +
         csv_amount(listing["grand_total"]) + "\n";
  return out;
}

// A listing without a year or quarter puts 0 in its place.
std::string icp_csv_file_name(const Json& listing) {
  return fmt::format("icp-{}-Q{}.csv", listing["year"].as_int64().value_or(0),
                     listing["quarter"].as_int64().value_or(0));
}

}  // namespace vat
