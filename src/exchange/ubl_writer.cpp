/*
 * Turns one sales booking into a UBL invoice in XML. build_ubl_invoice reads the booking, its
 * accounts, VAT codes, company and customer over one connection, sorts the booking lines into
 * revenue, VAT and receivable, and has tax_groups divide the revenue by VAT rate. The filled
 * UblInvoice then goes to render_ubl_invoice, which touches no database and writes the elements
 * through one Writer. Refusals come before rendering, so the renderer has no error path and falls
 * back to a default value where arithmetic fails.
 */
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "core/text.hpp"
#include "exchange/text.hpp"
#include "exchange/ubl.hpp"
#include "storage/repositories.hpp"

namespace exchange {

namespace {

using core::Decimal;
using core::DomainError;
using core::Result;

constexpr std::string_view kCustomizationId = "urn:cen.eu:en16931:2017#compliant#urn:fdc:nen.nl:nlcius:v1.0";
constexpr std::string_view kProfileId = "urn:fdc:peppol.eu:2017:poacc:billing:01:1.0";

// Tab, line feed and carriage return are the only characters below 0x20 let through; the
// surrogates, 0xFFFE and 0xFFFF fall in the gaps between the ranges. An XML 1.0 parser rejects a
// document holding one of the excluded characters, even when it is written as a numeric reference.
bool is_xml_char(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// The five predefined escapes; characters XML 1.0 cannot carry (and broken UTF-8) are dropped.
std::string esc(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto decoded = core::decode_utf8(text, pos);
    if (!decoded) {
      // Only one byte is skipped, so decoding picks up again at the very next byte and valid text
      // after a broken sequence is kept.
      ++pos;
      continue;
    }
    const char32_t c = decoded->code_point;
    if (is_xml_char(c)) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out.append(text.substr(pos, decoded->length));
      }
    }
    pos += decoded->length;
  }
  return out;
}

// Rounds to two decimals, or hands the value back unchanged when it cannot be rescaled. Totals and
// printed amounts both go through here; rounding them in different ways would make the printed
// figures stop adding up.
Decimal cents(const Decimal& value) { return value.rescaled(2).value_or(value); }

// Collects the document in one string. leaf() and amount() escape the text they are given, while
// line() writes it as it stands, so a caller that builds markup for line() must pass data through
// esc() first.
class Writer {
 public:
  void line(int indent, std::string_view text) {
    out_.append(static_cast<std::size_t>(indent), ' ');
    out_ += text;
    out_ += '\n';
  }
  void leaf(int indent, std::string_view element, std::string_view value) {
    line(indent, fmt::format("<{0}>{1}</{0}>", element, esc(value)));
  }
  void amount(int indent, std::string_view element, const std::string& currency, const Decimal& value) {
    line(indent, fmt::format("<{0} currencyID=\"{1}\">{2}</{0}>", element, esc(currency), ubl_amount(value)));
  }
  // Moves the text out, so this is the last call on a Writer.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// EAS scheme of a party's electronic address: the KvK number (0106), else the Dutch VAT number
// (9944); nullopt when the party has neither.
std::optional<std::pair<std::string_view, std::string>> endpoint_of(const UblParty& party) {
  if (party.kvk_number && !core::is_blank(*party.kvk_number)) return std::pair{std::string_view("0106"), *party.kvk_number};
  // The prefix test ignores case. A VAT number of another country gives no endpoint, and
  // render_party then leaves EndpointID out.
  if (party.vat_id && core::starts_with_ci(*party.vat_id, "NL")) return std::pair{std::string_view("9944"), *party.vat_id};
  return std::nullopt;
}

// Writes the supplier and the customer alike. UBL defines the children of a party as a sequence,
// so the order of these blocks is part of the format: a block may be left out, but not moved.
// Optional parts are skipped when absent, since an empty element is not the same as a missing one.
void render_party(Writer& w, const UblParty& party) {
  w.line(4, "<cac:Party>");
  if (auto endpoint = endpoint_of(party)) {
    w.line(6, fmt::format("<cbc:EndpointID schemeID=\"{}\">{}</cbc:EndpointID>", endpoint->first,
                          esc(endpoint->second)));
  }
  w.line(6, fmt::format("<cac:PartyName><cbc:Name>{}</cbc:Name></cac:PartyName>", esc(party.name)));
  w.line(6, "<cac:PostalAddress>");
  if (party.street && !party.street->empty()) w.leaf(8, "cbc:StreetName", *party.street);
  if (party.city && !party.city->empty()) w.leaf(8, "cbc:CityName", *party.city);
  if (party.postal_zone && !party.postal_zone->empty()) w.leaf(8, "cbc:PostalZone", *party.postal_zone);
  w.line(8, fmt::format("<cac:Country><cbc:IdentificationCode>{}</cbc:IdentificationCode></cac:Country>",
                        esc(party.country_code)));
  w.line(6, "</cac:PostalAddress>");
  if (party.vat_id && !core::is_blank(*party.vat_id)) {
    w.line(6, "<cac:PartyTaxScheme>");
    w.leaf(8, "cbc:CompanyID", *party.vat_id);
    w.line(8, "<cac:TaxScheme><cbc:ID>VAT</cbc:ID></cac:TaxScheme>");
    w.line(6, "</cac:PartyTaxScheme>");
  }
  w.line(6, "<cac:PartyLegalEntity>");
  w.leaf(8, "cbc:RegistrationName", party.name);
  if (party.kvk_number && !core::is_blank(*party.kvk_number)) {
    w.line(8, fmt::format("<cbc:CompanyID schemeID=\"0106\">{}</cbc:CompanyID>", esc(*party.kvk_number)));
  }
  w.line(6, "</cac:PartyLegalEntity>");
  if (party.email && !core::is_blank(*party.email)) {
    w.line(6, "<cac:Contact>");
    w.leaf(8, "cbc:ElectronicMail", *party.email);
    w.line(6, "</cac:Contact>");
  }
  w.line(4, "</cac:Party>");
}

// Serves both the tax subtotal and the invoice line, which differ only in the element name. Both
// are fed the same group, so a line's category and rate match those of its subtotal.
void tax_category(Writer& w, int indent, std::string_view element, const UblTaxGroup& group) {
  w.line(indent, fmt::format("<{}>", element));
  w.leaf(indent + 2, "cbc:ID", group.category);
  w.leaf(indent + 2, "cbc:Percent", ubl_amount(group.percent));
  w.line(indent + 2, "<cac:TaxScheme><cbc:ID>VAT</cbc:ID></cac:TaxScheme>");
  w.line(indent, fmt::format("</{}>", element));
}

}  // namespace

std::string ubl_amount(const Decimal& value) {
  Decimal rounded = cents(value);
  // A value that rounds to zero is replaced by a fresh zero at two decimals, so -0.004 is written
  // as 0.00, whatever sign the rounding left behind.
  if (rounded.is_zero()) rounded = Decimal::from_int(0).rescaled(2).value_or(Decimal());
  return rounded.to_string();
}

// Each VAT group becomes one tax subtotal and one invoice line, so the line amounts add up to the
// same net total as the taxable amounts. The elements stand in the order of the UBL sequence and
// must keep it.
std::string render_ubl_invoice(const UblInvoice& invoice) {
  Writer w;
  const std::string& cur = invoice.currency;
  // Every total is summed from the figures as written, so the document adds up to the cent.
  Decimal net_total;
  Decimal vat_total;
  for (const auto& group : invoice.groups) {
    // Rounding comes before adding: two nets of 10.004 are printed as 10.00 each, so the total
    // must be 20.00 and not 20.01. An addition that fails leaves the sum as it was.
    net_total = net_total.checked_add(cents(group.net)).value_or(net_total);
    vat_total = vat_total.checked_add(cents(group.vat)).value_or(vat_total);
  }
  const Decimal inclusive = net_total.checked_add(vat_total).value_or(net_total);
  const Decimal payable = cents(invoice.payable);
  // What the customer owes beyond the printed net and VAT. With net 100.00, VAT 21.00 and payable
  // 121.01 this is 0.01, written further down as PayableRoundingAmount so that the inclusive total
  // plus rounding gives the payable amount. At zero the element is left out.
  const Decimal rounding = payable.checked_sub(inclusive).value_or(Decimal());

  w.line(0, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  w.line(0, "<Invoice xmlns=\"" QUORVANE_UBL_NAMESPACE_PREFIX "Invoice-2\" xmlns:cac=\"" QUORVANE_UBL_NAMESPACE_PREFIX
            "CommonAggregateComponents-2\" xmlns:cbc=\"" QUORVANE_UBL_NAMESPACE_PREFIX
            "CommonBasicComponents-2\">");
  w.leaf(2, "cbc:CustomizationID", kCustomizationId);
  w.leaf(2, "cbc:ProfileID", kProfileId);
  w.leaf(2, "cbc:ID", invoice.invoice_number);
  w.leaf(2, "cbc:IssueDate", invoice.issue_date.to_string());
  w.leaf(2, "cbc:DueDate", invoice.due_date.to_string());
  w.leaf(2, "cbc:InvoiceTypeCode", "380");
  // The test looks at the escaped text because esc() drops characters: a note made up only of
  // control characters is not blank before escaping, yet would give an empty element.
  if (!core::is_blank(esc(invoice.note))) w.leaf(2, "cbc:Note", invoice.note);
  w.leaf(2, "cbc:DocumentCurrencyCode", cur);
  w.leaf(2, "cbc:BuyerReference", invoice.buyer_reference);
  w.line(2, "<cac:AccountingSupplierParty>");
  render_party(w, invoice.supplier);
  w.line(2, "</cac:AccountingSupplierParty>");
  w.line(2, "<cac:AccountingCustomerParty>");
  render_party(w, invoice.customer);
  w.line(2, "</cac:AccountingCustomerParty>");
  if (invoice.iban) {
    w.line(2, "<cac:PaymentMeans>");
    w.leaf(4, "cbc:PaymentMeansCode", "30");
    w.leaf(4, "cbc:PaymentID", invoice.invoice_number);
    w.line(4, "<cac:PayeeFinancialAccount>");
    w.leaf(6, "cbc:ID", *invoice.iban);
    w.line(4, "</cac:PayeeFinancialAccount>");
    w.line(2, "</cac:PaymentMeans>");
  }
  w.line(2, "<cac:TaxTotal>");
  w.amount(4, "cbc:TaxAmount", cur, vat_total);
  for (const auto& group : invoice.groups) {
    w.line(4, "<cac:TaxSubtotal>");
    w.amount(6, "cbc:TaxableAmount", cur, group.net);
    w.amount(6, "cbc:TaxAmount", cur, group.vat);
    tax_category(w, 6, "cac:TaxCategory", group);
    w.line(4, "</cac:TaxSubtotal>");
  }
  w.line(2, "</cac:TaxTotal>");
  w.line(2, "<cac:LegalMonetaryTotal>");
  // Both amounts are the same figure because the invoice carries no allowances or charges at
  // document level that could set them apart.
  w.amount(4, "cbc:LineExtensionAmount", cur, net_total);
  w.amount(4, "cbc:TaxExclusiveAmount", cur, net_total);
  w.amount(4, "cbc:TaxInclusiveAmount", cur, inclusive);
  if (!rounding.is_zero()) w.amount(4, "cbc:PayableRoundingAmount", cur, rounding);
  w.amount(4, "cbc:PayableAmount", cur, payable);
  w.line(2, "</cac:LegalMonetaryTotal>");
  // An item needs a name, so a note that is blank after escaping is replaced by a fixed Dutch
  // text. Every line carries the same name; lines differ only in amount and VAT category.
  const std::string item_name =
      core::is_blank(esc(invoice.note)) ? std::string("Diensten/goederen volgens factuur") : invoice.note;
  int line_id = 0;
  for (const auto& group : invoice.groups) {
    w.line(2, "<cac:InvoiceLine>");
    w.leaf(4, "cbc:ID", std::to_string(++line_id));
    // Quantity 1 goes with a price equal to the group's net, so quantity times price gives the
    // line amount exactly, with no rounding in between.
    w.line(4, "<cbc:InvoicedQuantity unitCode=\"C62\">1</cbc:InvoicedQuantity>");
    w.amount(4, "cbc:LineExtensionAmount", cur, group.net);
    w.line(4, "<cac:Item>");
    w.leaf(6, "cbc:Name", item_name);
    tax_category(w, 6, "cac:ClassifiedTaxCategory", group);
    w.line(4, "</cac:Item>");
    w.line(4, "<cac:Price>");
    w.amount(6, "cbc:PriceAmount", cur, group.net);
    w.line(4, "</cac:Price>");
    w.line(2, "</cac:InvoiceLine>");
  }
  w.line(0, "</Invoice>");
  return w.take();
}

namespace {

// Gives an empty string for a failed query, a missing row and a null value alike; the caller
// treats each as a setting that is not filled in.
std::string read_company_setting(storage::Connection& c, std::string_view company, std::string_view key) {
  auto value = c.query_text("SELECT value FROM settings WHERE company_id = ?1 AND key = ?2", company, key);
  if (!value || !*value) return {};
  return **value;
}

// Makes text of only whitespace count as absent, so the checks for missing data can simply test
// the optional.
std::optional<std::string> filled(std::optional<std::string> value) {
  if (value && core::is_blank(*value)) return std::nullopt;
  return value;
}

// The VAT groups of the booking. VAT lines on an account that exactly one rate of the company's
// VAT codes pays to are split by that rate, each rate's taxable amount being the part of the
// revenue that carries it; revenue left without VAT is zero-rated. When the VAT cannot be told
// apart by rate (an account several rates pay to, or VAT that does not fit the revenue), the
// booking becomes one group at its own rate, VAT / revenue.
std::vector<UblTaxGroup> tax_groups(const Decimal& revenue, const std::map<std::string, Decimal>& vat_by_account,
                                    const std::map<std::string, std::vector<Decimal>>& rates_by_account) {
  Decimal vat_total;
  for (const auto& [account, vat] : vat_by_account) vat_total = vat_total.checked_add(vat).value_or(vat_total);
  // The fallback for the whole booking. Revenue 300.00 with VAT 51.00 gives one group at 17.00
  // percent. Zero revenue leaves the percentage at zero instead of dividing by it, and a zero
  // percentage selects category Z.
  auto blended = [&]() {
    Decimal percent;
    if (!revenue.is_zero()) {
      percent = vat_total.checked_mul(Decimal::from_int(100))
                    .and_then([&](const Decimal& v) { return v.checked_div(revenue); })
                    .value_or(Decimal())
                    .round_dp(2);
    }
    return std::vector<UblTaxGroup>{{percent.is_zero() ? "Z" : "S", percent, revenue, vat_total}};
  };
  // Sorted with the highest rate first, which fixes the order of the groups and so of the invoice
  // lines. Accounts that share a rate are added together here.
  std::map<Decimal, Decimal, std::greater<>> vat_by_rate;
  for (const auto& [account, vat] : vat_by_account) {
    if (vat.is_zero()) continue;
    auto rates = rates_by_account.find(account);
    // Splitting needs exactly one positive rate for the account. The -1 that build_ubl_invoice
    // stores for an unreadable rate fails this test, whether alone or beside other rates, and one
    // such account sends the whole booking to the blended group.
    if (rates == rates_by_account.end() || rates->second.size() != 1 || !rates->second.front().is_positive()) {
      return blended();
    }
    Decimal& sum = vat_by_rate[rates->second.front()];
    sum = sum.checked_add(vat).value_or(sum);
  }
  // With a single rate, the whole revenue is tried at that rate first, which keeps the booked
  // revenue as the taxable amount. Revenue 1000.00 at 21 expects 210.00: booked VAT of 209.97 is a
  // gap of 0.03 and gives one group, while 105.00 falls through to the split below.
  if (vat_by_rate.size() <= 1 && !vat_by_rate.empty()) {
    const Decimal rate = vat_by_rate.begin()->first;
    const Decimal expected = revenue.checked_mul(rate).value_or(Decimal()).checked_div(Decimal::from_int(100)).value_or(Decimal());
    const Decimal gap = expected.checked_sub(vat_total).value_or(Decimal()).abs();
    // Rounding per line may leave a cent or so; anything more is revenue at another rate.
    if (gap <= *Decimal::parse_plain("0.05")) return {{"S", rate, revenue, vat_total}};
  }
  // No account carries VAT other than zero, so the blended group comes out at zero percent in
  // category Z over the full revenue.
  if (vat_by_rate.empty()) return blended();
  std::vector<UblTaxGroup> groups;
  Decimal based;
  for (const auto& [rate, vat] : vat_by_rate) {
    // Works back from VAT to the taxable amount: 105.00 at 21 gives 500.00. The divisor is above
    // zero because only positive rates entered the map.
    const Decimal net = vat.checked_mul(Decimal::from_int(100)).value_or(Decimal()).checked_div(rate).value_or(Decimal()).round_dp(2);
    groups.push_back({"S", rate, net, vat});
    based = based.checked_add(net).value_or(based);
  }
  const Decimal rest = revenue.checked_sub(based).value_or(Decimal());
  const Decimal tolerance = *Decimal::parse_plain("0.05");
  // Nets derived from rounded VAT can miss the revenue by a few cents. VAT of 21.00 at 21 and 9.00
  // at 9 gives 100.00 twice; with revenue 200.02 the remaining 0.02 goes to the group with the
  // highest rate, making it 100.02, so that the groups still add up to the revenue.
  if (rest.abs() <= tolerance) {
    groups.front().net = groups.front().net.checked_add(rest).value_or(groups.front().net);
  } else if (rest.is_positive()) {
    // With the same VAT and revenue 250.00, the remaining 50.00 carried no VAT and becomes a group
    // of its own.
    groups.push_back({"Z", Decimal(), rest, Decimal()});
  } else {
    // The VAT implies more revenue than was booked: with revenue 150.00 the remainder is -50.00,
    // and the blended group takes over at 30.00 / 150.00, or 20.00 percent.
    return blended();
  }
  return groups;
}

}  // namespace

// Refuses a booking that is missing, not in a sales journal or itself a reversal, then sorts its
// lines, fills in both parties and renders. Gaps in the master data are gathered in a list and
// reported together, while a failed query or lookup ends the work at once, except in
// read_company_setting.
Result<UblDocument> build_ubl_invoice(storage::Pool& pool, std::string_view company_id, std::int64_t transaction_id) {
  return pool.with_connection([&](storage::Connection& c) -> Result<UblDocument> {
    auto found = TRY(storage::find_transaction(c, company_id, transaction_id));
    if (!found) return core::fail(DomainError::not_found("Transaction", std::to_string(transaction_id)));
    const storage::Transaction& booking = *found;
    auto journal_type = TRY(c.query_text("SELECT journal_type FROM journals WHERE company_id = ?1 AND id = ?2",
                                         company_id, booking.journal_id));
    if (!journal_type) return core::fail(DomainError::not_found("Journal", booking.journal_id));
    if (*journal_type != "Sales") return core::fail(DomainError::validation("error.ubl.not_sales_journal"));
    if (booking.reverses_id) return core::fail(DomainError::validation("error.ubl.reversal_not_supported"));

    // Maps each ledger account of the company to whether it is a profit and loss account. An
    // account not found here is neither revenue nor receivable in the line loop.
    std::map<std::string, bool> profit_loss;
    {
      auto rows = TRY(c.prepare("SELECT id, account_type FROM ledger_accounts WHERE company_id = ?1"));
      rows.bind_all(company_id);
      while (TRY(rows.step())) profit_loss[rows.text_at(0)] = rows.text_at(1) == "ProfitLoss";
    }
    // An account counts as a VAT account in the line loop by merely having an entry here, even
    // when its rates cannot be read.
    std::map<std::string, std::vector<Decimal>> rates_by_account;
    {
      auto rows = TRY(c.prepare(
          "SELECT DISTINCT to_pay_account_id, rate FROM vat_codes WHERE company_id = ?1 AND to_pay_account_id IS NOT NULL"));
      rows.bind_all(company_id);
      while (TRY(rows.step())) {
        auto& rates = rates_by_account[rows.text_at(0)];
        auto rate = Decimal::parse_plain(core::trim(rows.text_at(1)));
        // DISTINCT compares the values as stored and this search the parsed ones, so two spellings
        // that parse to equal rates are kept once and the account can still be split.
        if (rate && std::find(rates.begin(), rates.end(), *rate) == rates.end()) {
          rates.push_back(*rate);
        } else if (!rate) {
          rates.push_back(Decimal::from_int(-1));  // unreadable: the account cannot be split by rate
        }
      }
    }

    // Every line must be one the invoice shows: a credit is revenue or VAT to pay, a debit is
    // what the customer owes. The booking balances, so the receivable then equals revenue plus
    // VAT and the document asks exactly the booking's amount; any other line would make it ask
    // something else, so the booking is refused naming that line's account.
    Decimal revenue;
    Decimal receivable;
    std::map<std::string, Decimal> vat_by_account;
    std::optional<std::string> relation_id;
    std::optional<std::string> invoice_ref;
    std::optional<std::string> not_invoiceable;
    for (const auto& line : booking.lines) {
      // The first line that has a customer or an invoice reference decides it; later ones are not
      // compared with it.
      if (!relation_id && line.relation_id) relation_id = line.relation_id;
      if (!invoice_ref && line.invoice_ref) invoice_ref = line.invoice_ref;
      const auto account = profit_loss.find(line.account_id);
      const bool known = account != profit_loss.end();
      // The VAT test comes before the revenue test on credits, so an account that VAT codes pay to
      // counts as VAT even if its type is ProfitLoss. A debit on such an account is refused.
      const bool vat_account = rates_by_account.contains(line.account_id);
      if (line.debit_credit == storage::DebitCredit::Credit) {
        if (vat_account) {
          Decimal& sum = vat_by_account[line.account_id];
          // Unlike the sums in the renderer, a failed addition here ends the build with an error,
          // because these figures decide what the customer is asked to pay.
          sum = TRY(sum.add(line.amount));
          continue;
        }
        if (known && account->second) {
          revenue = TRY(revenue.add(line.amount));
          continue;
        }
      } else if (known && !account->second && !vat_account) {
        receivable = TRY(receivable.add(line.amount));
        continue;
      }
      // Reached only by lines that fit neither side. One with a zero amount changes nothing on the
      // invoice and is let through; otherwise the first such account is remembered for the
      // message.
      if (!not_invoiceable && !line.amount.is_zero()) not_invoiceable = line.account_id;
    }
    if (revenue.is_zero()) return core::fail(DomainError::validation("error.ubl.no_revenue"));
    if (not_invoiceable) {
      return core::fail(
          DomainError::validation(fmt::format("error.ubl.line_not_invoiceable|account={}", *not_invoiceable)));
    }

    UblInvoice invoice;
    invoice.groups = tax_groups(revenue, vat_by_account, rates_by_account);
    invoice.payable = receivable;
    // A booking without a reference gets a number from its year and id: year 2024 and id 42 give
    // INV-2024-000042. A reference that is present but empty is taken as it stands and reported as
    // missing further down.
    invoice.invoice_number = invoice_ref ? *invoice_ref
                                         : fmt::format("INV-{}-{:06}", booking.fiscal_year, booking.id);
    invoice.buyer_reference = invoice.invoice_number;
    invoice.issue_date = booking.date;
    // The term is a fixed 30 days after the booking date; if that date cannot be formed, the
    // invoice is due on the booking date itself.
    invoice.due_date = booking.date.checked_add_days(30).value_or(booking.date);
    invoice.currency = booking.currency && !booking.currency->empty() ? *booking.currency : "EUR";
    invoice.note = booking.description;

    std::vector<std::string> missing;
    {
      auto row = TRY(c.prepare("SELECT name, tax_ident, street, city, postal_code, country FROM companies WHERE id = ?1"));
      row.bind_all(company_id);
      // The company id stands in as the name, so the supplier is never nameless when the name is
      // blank or the row is absent. A blank country likewise leaves the value UblParty starts
      // with.
      invoice.supplier.name = std::string(company_id);
      if (TRY(row.step())) {
        if (auto name = filled(row.optional_text("name"))) invoice.supplier.name = *name;
        invoice.supplier.vat_id = filled(row.optional_text("tax_ident"));
        invoice.supplier.street = filled(row.optional_text("street"));
        invoice.supplier.city = filled(row.optional_text("city"));
        invoice.supplier.postal_zone = filled(row.optional_text("postal_code"));
        if (auto country = filled(row.optional_text("country"))) invoice.supplier.country_code = *country;
      }
      const std::string kvk = read_company_setting(c, company_id, "company_kvk");
      if (!core::is_blank(kvk)) invoice.supplier.kvk_number = kvk;
      const std::string iban = read_company_setting(c, company_id, "company_iban");
      if (!core::is_blank(iban)) invoice.iban = iban;
    }
    // Must come after the company row is read, since it tests the final country code. It turns on
    // the stricter demands for Dutch suppliers, here and for their Dutch customers.
    const bool dutch_supplier = invoice.supplier.country_code == "NL";
    if (!invoice.supplier.vat_id) missing.emplace_back("supplier_vat_id");
    if (dutch_supplier) {
      if (!invoice.supplier.kvk_number) missing.emplace_back("company_kvk");
      if (!invoice.supplier.street || !invoice.supplier.city || !invoice.supplier.postal_zone) {
        missing.emplace_back("supplier_address");
      }
      if (!invoice.iban) missing.emplace_back("company_iban");
    }

    if (!relation_id) {
      missing.emplace_back("customer");
    } else {
      auto row = TRY(c.prepare(
          "SELECT name, tax_ident, commerce_nr, email, street_address_street, street_address_city, "
          "street_address_postal_code, street_address_country FROM relations WHERE company_id = ?1 AND id = ?2"));
      row.bind_all(company_id, *relation_id);
      // A customer id that leads to no row is an error of its own, not a gap the user could fill
      // in, so it does not join the list.
      if (!TRY(row.step())) return core::fail(DomainError::not_found("Relation", *relation_id));
      UblParty& customer = invoice.customer;
      customer.name = row.text_at(0);
      customer.vat_id = filled(row.optional_text("tax_ident"));
      customer.kvk_number = filled(row.optional_text("commerce_nr"));
      customer.email = filled(row.optional_text("email"));
      customer.street = filled(row.optional_text("street_address_street"));
      customer.city = filled(row.optional_text("street_address_city"));
      customer.postal_zone = filled(row.optional_text("street_address_postal_code"));
      customer.country_code = filled(row.optional_text("street_address_country")).value_or("NL");
      if (dutch_supplier && customer.country_code == "NL") {
        if (!customer.kvk_number) missing.emplace_back("customer_kvk");
        if (!customer.street || !customer.city || !customer.postal_zone) missing.emplace_back("customer_address");
      }
      // Applies to customers of any country. A Dutch customer of a Dutch supplier with neither
      // number is therefore listed under both customer_kvk and customer_id.
      if (!customer.kvk_number && !customer.vat_id) missing.emplace_back("customer_id");
    }
    if (invoice.invoice_number.empty()) missing.emplace_back("invoice_number");
    if (!missing.empty()) {
      // Names every gap at once, separated by spaces, as in missing=company_kvk customer_address,
      // so the user can mend them in one go.
      return core::fail(DomainError::validation(fmt::format("error.ubl.incomplete|missing={}", core::join(missing, " "))));
    }
    return UblDocument{"invoice-" + sanitize_invoice_number(invoice.invoice_number) + ".xml",
                       render_ubl_invoice(invoice)};
  });
}

}  // namespace exchange
