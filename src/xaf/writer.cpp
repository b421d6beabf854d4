#include "xaf/writer.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/crypto.hpp"
#include "core/text.hpp"

namespace xaf {

namespace {

using core::Decimal;
using core::Result;
using storage::AccountType;
using storage::DebitCredit;
using storage::JournalType;

// Length limits of the schema for the texts that have one (characters, not bytes).
constexpr std::size_t kId = 35;
constexpr std::size_t kName50 = 50;
constexpr std::size_t kText30 = 30;
constexpr std::size_t kText999 = 999;
constexpr std::size_t kPostalCode = 10;
constexpr std::size_t kVersion = 20;

bool is_xml_char(char32_t c) {
  if (c == 0x9 || c == 0xA || c == 0xD) return true;
  if (c < 0x20) return false;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  return c != 0xFFFE && c != 0xFFFF;
}

// The text with every character XML 1.0 cannot carry (and every broken UTF-8 byte) dropped, and
// cut after `limit` characters when a limit is given.
std::string clean(std::string_view text, std::size_t limit = std::string::npos) {
  std::string out;
  out.reserve(text.size());
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size() && count < limit) {
    const auto decoded = core::decode_utf8(text, pos);
    if (!decoded) {
      ++pos;
      continue;
    }
    if (is_xml_char(decoded->code_point)) {
      out.append(text.substr(pos, decoded->length));
      ++count;
    }
    pos += decoded->length;
  }
  return out;
}

// The short form of an identifier: a prefix that still reads as the identifier, "~", and 80
// bits of its digest. 80 bits keep even a million long identifiers in one file apart with a
// chance of a clash below one in a trillion.
constexpr std::size_t kShortPrefix = 18;
constexpr std::size_t kShortDigest = 16;
constexpr std::string_view kBase32 = "abcdefghijklmnopqrstuvwxyz234567";

bool is_base32(char c) { return kBase32.find(c) != std::string_view::npos; }

// Ends in "~" and 16 base32 characters, as every short form does.
bool has_short_form_ending(std::string_view id) {
  if (id.size() < kShortDigest + 1) return false;
  const std::string_view tail = id.substr(id.size() - kShortDigest);
  return id[id.size() - kShortDigest - 1] == '~' && std::ranges::all_of(tail, is_base32);
}

std::string base32_digest(std::string_view id) {
  const core::Sha256Digest digest = core::sha256(id);
  std::string out;
  out.reserve(kShortDigest);
  // 16 characters of 5 bits each from the first 10 bytes, most significant bit first.
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; out.size() < kShortDigest; ++i) {
    buffer = (buffer << 8) | digest[i];
    bits += 8;
    while (bits >= 5 && out.size() < kShortDigest) {
      bits -= 5;
      out += kBase32[(buffer >> bits) & 0x1F];
    }
  }
  return out;
}

void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out += c; break;
    }
  }
}

// Two ASCII letters, upper-cased; nullopt for anything else.
std::optional<std::string> country_code(std::string_view text) {
  const std::string_view trimmed = core::trim(text);
  if (trimmed.size() != 2) return std::nullopt;
  for (char c : trimmed) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return std::nullopt;
  }
  return core::to_upper_ascii(trimmed);
}

std::string_view journal_code(JournalType type) {
  switch (type) {
    case JournalType::Opening: return "O";
    case JournalType::Purchase: return "P";
    case JournalType::Sales: return "S";
    case JournalType::Bank: return "B";
    case JournalType::Cash: return "C";
    case JournalType::Memorial: return "M";
  }
  return "M";
}

std::string_view account_code(AccountType type) { return type == AccountType::ProfitLoss ? "P" : "B"; }
std::string_view side_code(DebitCredit side) { return side == DebitCredit::Credit ? "C" : "D"; }

std::string optional_text(const std::optional<std::string>& value) { return value.value_or(""); }

// A foreign amount is shown, not summed: it is rounded to cents on its own.
Decimal cents(const Decimal& amount) {
  if (amount.scale() <= 2) return amount;
  return amount.round_dp(2, core::RoundingStrategy::HalfEven);
}

}  // namespace

// ---- value forms ----------------------------------------------------------------------------

std::string xaf_transaction_nr(std::int64_t nr) { return fmt::format("{:>9}", nr); }

// Printable ASCII (and tab, line feed, carriage return), which XML carries one byte a character.
bool is_plain_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 0x20 && u < 0x80) || u == 0x9 || u == 0xA || u == 0xD;
  });
}

std::string xaf_identifier(std::string_view id) {
  const bool fits = is_plain_ascii(id) ? id.size() <= kId
                                       : clean(id).size() == id.size() && core::utf8_char_count(id) <= kId;
  if (fits && !has_short_form_ending(id)) return std::string(id);
  return clean(id, kShortPrefix) + "~" + base32_digest(id);
}

Result<void> round_written_amounts(std::vector<XafExportLine>& lines) {
  auto signed_amount = [](const XafExportLine& l) {
    return l.debit_credit == DebitCredit::Credit ? l.amnt.negated() : l.amnt;
  };
  Decimal exact;
  Decimal written;
  std::optional<std::size_t> chosen;
  Decimal chosen_exact;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    XafExportLine& l = lines[i];
    exact = TRY(exact.add(signed_amount(l)));
    if (l.amnt.scale() > 2) {
      // The largest amount before rounding, the first of equal ones.
      if (!chosen || l.amnt.abs() > chosen_exact) {
        chosen = i;
        chosen_exact = l.amnt.abs();
      }
      l.amnt = l.amnt.round_dp(2, core::RoundingStrategy::HalfEven).rescaled(2).value_or(l.amnt);
    }
    written = TRY(written.add(signed_amount(l)));
  }
  if (!chosen) return {};
  const Decimal remainder = TRY(exact.round_dp(2, core::RoundingStrategy::HalfEven).sub(written));
  if (remainder.is_zero()) return {};
  XafExportLine& taker = lines[*chosen];
  taker.amnt =
      TRY(taker.debit_credit == DebitCredit::Credit ? taker.amnt.sub(remainder) : taker.amnt.add(remainder));
  return {};
}

Result<void> XafTotals::add(const Decimal& written_amount, DebitCredit side) {
  ++lines_count;
  Decimal& total = side == DebitCredit::Credit ? total_credit : total_debit;
  total = TRY(total.add(written_amount));
  return {};
}

// ---- the element writer ---------------------------------------------------------------------

void XafWriter::new_line() {
  out_ += '\n';
  out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
}

void XafWriter::start_tag(std::string_view name) {
  new_line();
  out_ += '<';
  out_ += name;
  out_ += '>';
  ++depth_;
}

void XafWriter::end_tag(std::string_view name) {
  --depth_;
  new_line();
  out_ += "</";
  out_ += name;
  out_ += '>';
}

void XafWriter::element(std::string_view name, std::string_view text) {
  new_line();
  out_ += '<';
  out_ += name;
  out_ += '>';
  append_escaped(out_, text);
  out_ += "</";
  out_ += name;
  out_ += '>';
}

void XafWriter::address(std::string_view name, const XafExportAddress& a, bool relation) {
  start_tag(name);
  element("streetname", clean(a.streetname, kText999));
  element("city", clean(a.city, kName50));
  element("postalCode", clean(a.postal_code, kPostalCode));
  // The schema takes two-letter codes only; a relation's odd country is left out, the company's
  // own address falls back to the Netherlands.
  if (auto code = country_code(a.country)) {
    element("country", *code);
  } else if (!relation) {
    element("country", "NL");
  }
  end_tag(name);
}

void XafWriter::begin(const XafExportData& head) {
  out_ += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  new_line();
  out_ += "<auditfile xmlns=\"";
  out_ += kXafNamespace;
  out_ += "\">";
  ++depth_;
  start_tag("header");
  element("fiscalYear", std::to_string(head.fiscal_year));
  element("startDate", head.start_date.to_string());
  element("endDate", head.end_date.to_string());
  element("curCode", core::to_upper_ascii(clean(head.currency_code, 3)));
  element("dateCreated", head.date_created.to_string());
  element("softwareDesc", clean(head.software_desc, kName50));
  element("softwareVersion", clean(head.software_version, kVersion));
  end_tag("header");
  start_tag("company");
  element("companyIdent", xaf_identifier(head.company_ident));
  element("companyName", clean(head.company_name, kText999));
  element("taxRegistrationCountry", country_code(head.tax_registration_country).value_or("NL"));
  element("taxRegIdent", clean(head.tax_reg_ident, kText30));
  address("streetAddress", head.street_address, false);
}

void XafWriter::open_section(std::string_view name) { start_tag(name); }
void XafWriter::close_section(std::string_view name) { end_tag(name); }

void XafWriter::customer_supplier(const XafExportCustomerSupplier& r) {
  start_tag("customerSupplier");
  element("custSupID", xaf_identifier(r.cust_sup_id));
  element("custSupName", clean(r.cust_sup_name, kName50));
  element("contact", clean(optional_text(r.contact), kName50));
  element("telephone", clean(optional_text(r.telephone), kText30));
  if (r.fax) element("fax", clean(*r.fax, kText30));
  if (r.email) element("eMail", clean(*r.email));
  if (r.website) element("website", clean(*r.website));
  if (r.commerce_nr) element("commerceNr", clean(*r.commerce_nr, kText999));
  if (auto code = country_code(r.tax_registration_country)) element("taxRegistrationCountry", *code);
  element("taxRegIdent", clean(optional_text(r.tax_reg_ident), kText30));
  address("streetAddress", r.street_address, true);
  if (r.postal_address) address("postalAddress", *r.postal_address, true);
  for (const auto& account : r.bank_accounts) {
    start_tag("bankAccount");
    element("bankAccNr", xaf_identifier(account.bank_acc_nr));
    element("bankIdCd", xaf_identifier(optional_text(account.bank_id_cd)));
    end_tag("bankAccount");
  }
  end_tag("customerSupplier");
}

void XafWriter::ledger_account(const XafExportLedgerAccount& a) {
  start_tag("ledgerAccount");
  element("accID", xaf_identifier(a.acc_id));
  element("accDesc", clean(a.acc_desc, kText999));
  element("accTp", account_code(a.account_type));
  end_tag("ledgerAccount");
}

void XafWriter::vat_code(const XafExportVatCode& v) {
  start_tag("vatCode");
  element("vatID", xaf_identifier(v.vat_id));
  element("vatDesc", clean(v.vat_desc, kText999));
  if (v.vat_to_pay_acc_id) element("vatToPayAccID", xaf_identifier(*v.vat_to_pay_acc_id));
  if (v.vat_to_claim_acc_id) element("vatToClaimAccID", xaf_identifier(*v.vat_to_claim_acc_id));
  end_tag("vatCode");
}

void XafWriter::period(const XafExportPeriod& p) {
  start_tag("period");
  element("periodNumber", std::to_string(p.period_number));
  element("periodDesc", clean(p.period_desc, kName50));
  element("startDatePeriod", p.start_date.to_string());
  element("endDatePeriod", p.end_date.to_string());
  end_tag("period");
}

void XafWriter::open_transactions(const XafTotals& totals) {
  start_tag("transactions");
  element("linesCount", std::to_string(totals.lines_count));
  element("totalDebit", totals.total_debit.to_string());
  element("totalCredit", totals.total_credit.to_string());
}

void XafWriter::open_journal(std::string_view jrn_id, std::string_view desc, JournalType type) {
  start_tag("journal");
  element("jrnID", xaf_identifier(jrn_id));
  element("desc", clean(desc));
  element("jrnTp", journal_code(type));
}

void XafWriter::close_journal() { end_tag("journal"); }

void XafWriter::open_transaction(std::int64_t nr, std::string_view desc, std::uint8_t period_number,
                                 const core::Date& date) {
  start_tag("transaction");
  element("nr", xaf_transaction_nr(nr));
  element("desc", clean(desc));
  element("periodNumber", std::to_string(period_number));
  element("trDt", date.to_string());
}

void XafWriter::close_transaction() { end_tag("transaction"); }

void XafWriter::line(const XafExportLine& l) {
  start_tag("trLine");
  element("nr", std::to_string(l.nr));
  element("accID", xaf_identifier(l.acc_id));
  element("docRef", clean(optional_text(l.doc_ref), kText999));
  element("effDate", l.eff_date.to_string());
  element("desc", clean(l.desc));
  element("amnt", l.amnt.to_string());
  element("amntTp", side_code(l.debit_credit));
  if (l.cust_sup_id) element("custSupID", xaf_identifier(*l.cust_sup_id));
  if (l.inv_ref) element("invRef", clean(*l.inv_ref, kText999));
  if (l.currency) {
    start_tag("currency");
    element("curCode", core::to_upper_ascii(clean(l.currency->cur_code, 3)));
    element("curAmnt", cents(l.currency->cur_amnt).to_string());
    end_tag("currency");
  }
  end_tag("trLine");
}

void XafWriter::finish() {
  end_tag("transactions");
  end_tag("company");
  end_tag("auditfile");
}

// ---- the whole file -------------------------------------------------------------------------

Result<void> write_xaf_audit_file(std::string& out, const XafExportData& data) {
  // The lines as written, rounded per transaction; the control figures are their sums.
  std::vector<std::vector<std::vector<XafExportLine>>> written;
  XafTotals totals;
  for (const auto& j : data.journals) {
    auto& journal = written.emplace_back();
    for (const auto& t : j.transactions) {
      auto& lines = journal.emplace_back(t.lines);
      TRY(round_written_amounts(lines));
      for (const auto& l : lines) TRY(totals.add(l.amnt, l.debit_credit));
    }
  }

  XafWriter writer(out);
  writer.begin(data);
  writer.open_section("customersSuppliers");
  for (const auto& r : data.customers_suppliers) writer.customer_supplier(r);
  writer.close_section("customersSuppliers");
  // The schema allows the general ledger to be absent but not empty: a company without accounts
  // has none.
  if (!data.ledger_accounts.empty()) {
    writer.open_section("generalLedger");
    for (const auto& a : data.ledger_accounts) writer.ledger_account(a);
    writer.close_section("generalLedger");
  }
  writer.open_section("vatCodes");
  for (const auto& v : data.vat_codes) writer.vat_code(v);
  writer.close_section("vatCodes");
  writer.open_section("periods");
  for (const auto& p : data.periods) writer.period(p);
  writer.close_section("periods");
  writer.open_transactions(totals);
  for (std::size_t jn = 0; jn < data.journals.size(); ++jn) {
    const auto& j = data.journals[jn];
    writer.open_journal(j.jrn_id, j.desc, j.journal_type);
    for (std::size_t tn = 0; tn < j.transactions.size(); ++tn) {
      const auto& t = j.transactions[tn];
      writer.open_transaction(t.nr, t.desc, t.period_number, t.tr_dt);
      for (const auto& l : written[jn][tn]) writer.line(l);
      writer.close_transaction();
    }
    writer.close_journal();
  }
  writer.finish();
  return {};
}

}  // namespace xaf
