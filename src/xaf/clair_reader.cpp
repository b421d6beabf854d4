// The CLAIR reader: the older Dutch audit-file layout, read into the same model as XAF 3.2.
// Its files are often in ISO-8859-1 or Windows-1252; the character set is settled before the XML
// is read (xaf/file_text.hpp).
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>

#include "core/text.hpp"
#include "xaf/file_text.hpp"
#include "xaf/readers.hpp"
#include "xaf/xml_records.hpp"

namespace xaf {

namespace {

using core::Decimal;
using core::DomainError;
using core::Result;
using xml::Field;
using xml::Read;

#define READ_TRY(expr)                                                      \
  do {                                                                      \
    auto read_try_result_ = (expr);                                         \
    if (!read_try_result_) return std::unexpected(read_try_result_.error()); \
  } while (false)

DomainError import_error(std::string text) { return DomainError::import_error(std::move(text)); }

// ---- records --------------------------------------------------------------------------------

struct CAddress {
  std::string address, city, postal_code, country;
};
struct CRelation {
  std::string id, tax_nr, name, contact, telephone, fax, email, website;
  std::optional<CAddress> street, postal;
};
struct CLine {
  std::string record_id, account_id, document_id, effective_date, description, cust_sup_id, debit, credit;
};
struct CTransaction {
  std::string id, description, period, date;
  std::size_t line = 0;  // where its element starts
  std::vector<CLine> lines;
};
struct CJournal {
  std::string id, description, type;
  std::vector<CTransaction> transactions;
};
struct CLedgerAccount {
  std::string id, description, type;
};
// A text with where it stands: its element, or the record holding it when it is absent.
struct CText {
  std::string text;
  std::string element;
  std::size_t line = 0;
};
struct CFile {
  std::map<std::string, CText, std::less<>> header;
  std::vector<CLedgerAccount> accounts;
  std::vector<CRelation> relations;
  std::string number_entries;
  CText total_debit, total_credit;
  std::vector<CJournal> journals;
};

Read<void> take(xml::Element& node, std::string& out);

// A text field and where it stands.
Read<void> take(xml::Element& node, CText& out) {
  out.element = std::string(node.local_name());
  out.line = node.line();
  return take(node, out.text);
}
// An absent field stands where its record does.
CText absent_in(const xml::Element& record) { return {{}, std::string(record.local_name()), record.line()}; }
std::string place_of(const CText& text) { return fmt::format("in <{}> at line {}", text.element, text.line); }

// A text field; absent and empty read the same. (CLAIR has no nil in practice, but a nil element
// reads as empty like an absent one.)
Read<void> take(xml::Element& node, std::string& out) {
  if (xml::is_nil(node)) return {};
  auto text = xml::text_of(node);
  if (!text) return std::unexpected(text.error());
  out = std::move(*text);
  return {};
}

Read<CAddress> read_address(xml::Element& node) {
  CAddress a;
  READ_TRY(xml::walk(node, {{"address"}, {"city"}, {"postalCode"}, {"country"}},
                     [&](std::string_view name, xml::Element& child) -> Read<void> {
                       if (name == "address") return take(child, a.address);
                       if (name == "city") return take(child, a.city);
                       if (name == "postalCode") return take(child, a.postal_code);
                       return take(child, a.country);
                     }));
  return a;
}

constexpr std::string_view kHeaderFields[] = {"auditfileVersion", "companyID", "taxRegistrationNr", "companyName",
                                              "companyAddress", "companyCity", "companyPostalCode", "fiscalYear",
                                              "startDate", "endDate", "currencyCode", "dateCreated", "productID",
                                              "productVersion"};

// The relations element under either name: `customerSuppliers` as the CLAIR 2.00.00 schema spells
// it, `customersSuppliers` as some writers do. One file holds one of them; both is a duplicate.
bool is_relations_element(std::string_view name) {
  return name == "customerSuppliers" || name == "customersSuppliers";
}

Read<CFile> decode(xml::Element& root) {
  CFile file;
  bool relations_seen = false;
  READ_TRY(xml::walk(
      root,
      {{"header", true}, {"generalLedger", true}, {"customersSuppliers"}, {"customerSuppliers"},
       {"transactions", true}},
      [&](std::string_view name, xml::Element& node) -> Read<void> {
        if (name == "header") {
          for (auto field : kHeaderFields) file.header[std::string(field)] = absent_in(node);
          return xml::walk(node,
                           {{"auditfileVersion"}, {"companyID"}, {"taxRegistrationNr"}, {"companyName"},
                            {"companyAddress"}, {"companyCity"}, {"companyPostalCode"}, {"fiscalYear"},
                            {"startDate"}, {"endDate"}, {"currencyCode"}, {"dateCreated"}, {"productID"},
                            {"productVersion"}},
                           [&](std::string_view field, xml::Element& child) -> Read<void> {
                             return take(child, file.header[std::string(field)]);
                           });
        }
        if (name == "generalLedger") {
          return xml::walk(node, {{"ledgerAccount", false, true, "ClairLedgerAccount"}},
                           [&](std::string_view, xml::Element& item) -> Read<void> {
                             CLedgerAccount a;
                             std::string lead_code, lead_description;
                             READ_TRY(xml::walk(item,
                                                {{"accountID", true}, {"accountDesc", true}, {"accountType", true},
                                                 {"leadCode"}, {"leadDescription"}},
                                                [&](std::string_view f, xml::Element& leaf) -> Read<void> {
                                                  if (f == "accountID") return take(leaf, a.id);
                                                  if (f == "accountDesc") return take(leaf, a.description);
                                                  if (f == "accountType") return take(leaf, a.type);
                                                  if (f == "leadCode") return take(leaf, lead_code);
                                                  return take(leaf, lead_description);
                                                }));
                             file.accounts.push_back(std::move(a));
                             return {};
                           });
        }
        if (is_relations_element(name)) {
          if (relations_seen) return std::unexpected(fmt::format("duplicate field `{}`", name));
          relations_seen = true;
          if (xml::is_nil(node)) return {};
          return xml::walk(
              node, {{"customerSupplier", false, true, "ClairCustomerSupplier"}},
              [&](std::string_view, xml::Element& item) -> Read<void> {
                CRelation r;
                READ_TRY(xml::walk(item,
                                   {{"custSupID", true}, {"taxRegistrationNr"}, {"companyName"}, {"contact"},
                                    {"streetAddress"}, {"postalAddress"}, {"telephone"}, {"fax"}, {"eMail"},
                                    {"website"}},
                                   [&](std::string_view f, xml::Element& leaf) -> Read<void> {
                                     if (f == "custSupID") return take(leaf, r.id);
                                     if (f == "taxRegistrationNr") return take(leaf, r.tax_nr);
                                     if (f == "companyName") return take(leaf, r.name);
                                     if (f == "contact") return take(leaf, r.contact);
                                     if (f == "telephone") return take(leaf, r.telephone);
                                     if (f == "fax") return take(leaf, r.fax);
                                     if (f == "eMail") return take(leaf, r.email);
                                     if (f == "website") return take(leaf, r.website);
                                     if (xml::is_nil(leaf)) return {};
                                     auto address = read_address(leaf);
                                     if (!address) return std::unexpected(address.error());
                                     (f == "streetAddress" ? r.street : r.postal) = std::move(*address);
                                     return {};
                                   }));
                file.relations.push_back(std::move(r));
                return {};
              });
        }
        file.total_debit = file.total_credit = absent_in(node);
        return xml::walk(
            node,
            {{"numberEntries"}, {"totalDebit"}, {"totalCredit"}, {"journal", false, true, "ClairJournal"}},
            [&](std::string_view f, xml::Element& item) -> Read<void> {
              if (f == "numberEntries") return take(item, file.number_entries);
              if (f == "totalDebit") return take(item, file.total_debit);
              if (f == "totalCredit") return take(item, file.total_credit);
              CJournal j;
              READ_TRY(xml::walk(
                  item,
                  {{"journalID", true}, {"description"}, {"type"}, {"transaction", false, true, "ClairTransaction"}},
                  [&](std::string_view jf, xml::Element& jn) -> Read<void> {
                    if (jf == "journalID") return take(jn, j.id);
                    if (jf == "description") return take(jn, j.description);
                    if (jf == "type") return take(jn, j.type);
                    CTransaction t;
                    t.line = jn.line();
                    READ_TRY(xml::walk(
                        jn,
                        {{"transactionID", true}, {"description"}, {"period"}, {"transactionDate"},
                         {"line", false, true, "ClairTransactionLine"}},
                        [&](std::string_view tf, xml::Element& tn) -> Read<void> {
                          if (tf == "transactionID") return take(tn, t.id);
                          if (tf == "description") return take(tn, t.description);
                          if (tf == "period") return take(tn, t.period);
                          if (tf == "transactionDate") return take(tn, t.date);
                          CLine l;
                          READ_TRY(xml::walk(
                              tn,
                              {{"recordID", true}, {"accountID", true}, {"documentID"}, {"effectiveDate"},
                               {"description"}, {"custSupID"}, {"debitAmount"}, {"creditAmount"}},
                              [&](std::string_view lf, xml::Element& ln) -> Read<void> {
                                if (lf == "recordID") return take(ln, l.record_id);
                                if (lf == "accountID") return take(ln, l.account_id);
                                if (lf == "documentID") return take(ln, l.document_id);
                                if (lf == "effectiveDate") return take(ln, l.effective_date);
                                if (lf == "description") return take(ln, l.description);
                                if (lf == "custSupID") return take(ln, l.cust_sup_id);
                                if (lf == "debitAmount") return take(ln, l.debit);
                                return take(ln, l.credit);
                              }));
                          t.lines.push_back(std::move(l));
                          return {};
                        }));
                    j.transactions.push_back(std::move(t));
                    return {};
                  }));
              file.journals.push_back(std::move(j));
              return {};
            });
      }));
  return file;
}

// ---- conversion -----------------------------------------------------------------------------

std::string trimmed(std::string_view text) { return std::string(core::trim_unicode(text)); }
std::optional<std::string> non_empty(std::string_view text) {
  const std::string_view t = core::trim_unicode(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string integer_reason(std::string_view text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (text.empty()) return "cannot parse integer from empty string";
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return "invalid digit found in string";
  }
  return negative ? "number too small to fit in target type" : "number too large to fit in target type";
}

template <class I>
std::expected<I, std::string> read_integer(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::unexpected(integer_reason(text));
  __int128 value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(integer_reason(text));
    value = value * 10 + (c - '0');
    if (value > static_cast<__int128>(std::numeric_limits<I>::max()) + 1) return std::unexpected(integer_reason(text));
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<I>::min() || value > std::numeric_limits<I>::max()) {
    return std::unexpected(integer_reason(text));
  }
  return static_cast<I>(value);
}

Result<core::Date> clair_date(std::string_view shown, std::string_view text) {
  auto date = core::Date::parse(text);
  if (!date) return core::fail(import_error(fmt::format("Invalid date '{}': {}", shown, date.error())));
  return *date;
}

std::optional<std::uint32_t> clair_period_month(std::string_view text) {
  const std::string_view t = core::trim_unicode(text);
  if (t.empty()) return std::nullopt;
  std::uint32_t month = 0;
  if (t.size() == 1) {
    if (t[0] < '0' || t[0] > '9') return std::nullopt;
    month = static_cast<std::uint32_t>(t[0] - '0');
  } else {
    std::string_view last = t.substr(t.size() - 2);
    if (last.front() == '+') last.remove_prefix(1);
    for (char c : last) {
      if (c < '0' || c > '9') return std::nullopt;
      month = month * 10 + static_cast<std::uint32_t>(c - '0');
    }
  }
  if (month < 1 || month > 12) return std::nullopt;
  return month;
}

// A type outside the table (Banana writes "Transactions") is a memorial journal, as an empty one is.
storage::JournalType clair_journal_type(std::string_view type) {
  using storage::JournalType;
  static const std::pair<std::string_view, JournalType> kTypes[] = {
      {"Beginbalans", JournalType::Opening},        {"Inkoop", JournalType::Purchase},
      {"Inkomende facturen", JournalType::Purchase}, {"Verkoop", JournalType::Sales},
      {"Uitgaande facturen", JournalType::Sales},    {"Bank", JournalType::Bank},
      {"Kas-bank-giro", JournalType::Bank},          {"Kas", JournalType::Cash},
      {"Memoriaal", JournalType::Memorial},          {"", JournalType::Memorial}};
  for (const auto& [name, value] : kTypes) {
    if (name == type) return value;
  }
  return JournalType::Memorial;
}

// The account types of the schema's balance sheet, and the Dutch "Balans".
bool is_balance_type(std::string_view type) {
  return type == "Balans" || type == "Assets" || type == "Liabilities" || type == "Equity";
}

Result<Decimal> clair_decimal(std::string_view text, std::string_view what) {
  auto value = Decimal::parse_plain(text);
  if (!value) return core::fail(import_error(fmt::format("Invalid {}: {}", what, value.error())));
  return *value;
}

// `place` is the line's place in its transaction, from 1: files give every line of a transaction
// the same recordID, so the recordID numbers nothing. `transaction` is the transaction it stands
// in, its number and journal set.
Result<ParsedLine> convert_line(const CLine& l, std::int64_t place, const ParsedTransaction& transaction) {
  ParsedLine line;
  const auto refused = [&](std::string text) {
    return core::fail(import_error(
        fmt::format("{} (journal {}, transaction {}, line {})", text, transaction.journal_id, transaction.nr, place)));
  };
  auto nr = read_integer<std::int64_t>(core::trim_unicode(l.record_id));
  if (!nr) return refused(fmt::format("Invalid CLAIR recordID '{}': {}", l.record_id, nr.error()));
  line.line_nr = place;
  const std::string effective = trimmed(l.effective_date);
  auto effective_date = clair_date(effective, effective.empty() ? "1970-01-01" : effective);
  if (!effective_date) return refused(effective_date.error().text());
  line.effective_date = *effective_date;
  const std::string debit_text = trimmed(l.debit);
  const std::string credit_text = trimmed(l.credit);
  std::optional<Decimal> debit, credit;
  if (!debit_text.empty()) {
    auto v = Decimal::parse_plain(debit_text);
    if (!v) return refused(fmt::format("Invalid debitAmount '{}': {}", debit_text, v.error()));
    debit = *v;
  }
  if (!credit_text.empty()) {
    auto v = Decimal::parse_plain(credit_text);
    if (!v) return refused(fmt::format("Invalid creditAmount '{}': {}", credit_text, v.error()));
    credit = *v;
  }
  // The column says the side; a sign says nothing more (Banana writes every credit as a negative
  // creditAmount beside its positive currencyCreditAmount). A line with an amount in both columns
  // gives no side: taking either would book another amount than the file holds, and the booking's
  // balance would not show it.
  if (debit && !debit->is_zero() && credit && !credit->is_zero()) {
    return core::fail(import_error(
        fmt::format("Transaction {} (journal {}): line {} has both a debitAmount ({}) and a creditAmount ({})",
                    transaction.nr, transaction.journal_id, place, debit_text, credit_text)));
  }
  if (debit && !debit->is_zero()) {
    line.amount = debit->abs();
    line.debit_credit = storage::DebitCredit::Debit;
  } else if (credit && !credit->is_zero()) {
    line.amount = credit->abs();
    line.debit_credit = storage::DebitCredit::Credit;
  } else {
    line.amount = Decimal();
    line.debit_credit = storage::DebitCredit::Debit;
  }
  line.account_id = trimmed(l.account_id);
  line.description = trimmed(l.description);
  line.doc_ref = non_empty(l.document_id);
  line.relation_id = non_empty(l.cust_sup_id);
  return line;
}

// A refusal with where it stands in the file behind it.
DomainError placed(const DomainError& error, std::string_view place) {
  return import_error(fmt::format("{} ({})", error.text(), place));
}

}  // namespace

bool is_clair_file(std::string_view text) {
  std::size_t end = std::min<std::size_t>(2048, text.size());
  while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  const std::string_view cut = text.substr(0, end);
  return cut.find("<auditfileVersion>CLAIR") != std::string_view::npos ||
         cut.find("CLAIR2.") != std::string_view::npos;
}

Result<ParsedAuditFile> parse_clair_file(std::string_view bytes) {
  auto text = settle_charset(bytes);
  if (!text) return core::fail(import_error(fmt::format("Failed to read CLAIR file: {}", text.error())));
  xml::Document document(*text);
  auto root = document.root();
  if (!root) return core::fail(import_error(fmt::format("CLAIR parse error: {}", root.error())));
  auto decoded = decode(*root);
  if (!decoded) return core::fail(import_error(fmt::format("CLAIR parse error: {}", decoded.error())));
  CFile& c = *decoded;
  auto field = [&](std::string_view name) -> const CText& { return c.header.find(name)->second; };
  auto header = [&](std::string_view name) -> const std::string& { return field(name).text; };

  ParsedAuditFile file;
  file.format = AuditFileFormat::Clair;
  note_charset(*text, file);
  auto year = read_integer<std::int32_t>(core::trim_unicode(header("fiscalYear")));
  if (!year) {
    return core::fail(
        import_error(fmt::format("Invalid fiscalYear: {} ({})", year.error(), place_of(field("fiscalYear")))));
  }
  file.fiscal_year = *year;
  for (std::string_view name : {"startDate", "endDate", "dateCreated"}) {
    const std::string value = trimmed(header(name));
    if (auto date = clair_date(header(name), value); !date) {
      return core::fail(placed(date.error(), place_of(field(name))));
    }
  }
  file.start_date = trimmed(header("startDate"));
  file.end_date = trimmed(header("endDate"));
  file.date_created = trimmed(header("dateCreated"));
  file.currency_code = trimmed(header("currencyCode"));
  file.software_desc = trimmed(header("productID"));
  file.software_version = trimmed(header("productVersion"));
  file.company_ident = trimmed(header("companyID"));
  file.company_name = trimmed(header("companyName"));
  file.tax_registration_country = header("taxRegistrationNr").starts_with("NL") ? "NL" : "";
  file.tax_reg_ident = trimmed(header("taxRegistrationNr"));

  auto address_of = [](const std::optional<CAddress>& a) -> storage::Address {
    if (!a) return {};
    const std::string country = trimmed(a->country);
    return {trimmed(a->address), trimmed(a->city), trimmed(a->postal_code), country.empty() ? "NL" : country};
  };
  for (const CRelation& r : c.relations) {
    ParsedRelation p;
    p.id = trimmed(r.id);
    p.name = trimmed(r.name);
    p.contact = non_empty(r.contact);
    p.telephone = non_empty(r.telephone);
    p.fax = non_empty(r.fax);
    p.email = non_empty(r.email);
    p.website = non_empty(r.website);
    if (r.tax_nr.starts_with("NL")) p.tax_registration_country = "NL";
    p.tax_ident = non_empty(r.tax_nr);
    p.street_address = address_of(r.street);
    if (r.postal) p.postal_address = address_of(r.postal);
    file.relations.push_back(std::move(p));
  }
  for (const CLedgerAccount& a : c.accounts) {
    const std::string type = trimmed(a.type);
    ParsedLedgerAccount p{trimmed(a.id), trimmed(a.description),
                          is_balance_type(type) ? storage::AccountType::Balance : storage::AccountType::ProfitLoss,
                          std::nullopt, std::nullopt};
    if (type != "Balans" && !type.empty()) p.category = type;
    file.ledger_accounts.push_back(std::move(p));
  }
  std::vector<bool> month_seen(13, false);
  for (const CJournal& j : c.journals) {
    for (const CTransaction& t : j.transactions) {
      if (auto month = clair_period_month(t.period); month && !month_seen[*month]) {
        month_seen[*month] = true;
        auto first = core::Date::from_ymd(file.fiscal_year, *month, 1);
        if (!first) {
          return core::fail(import_error(fmt::format("Invalid fiscalYear: {} has no calendar dates ({})",
                                                     file.fiscal_year, place_of(field("fiscalYear")))));
        }
        file.periods.push_back({static_cast<std::uint8_t>(*month), fmt::format("Periode {:02}", *month), *first,
                                first->last_of_month()});
      }
    }
  }
  std::sort(file.periods.begin(), file.periods.end(),
            [](const ParsedPeriod& a, const ParsedPeriod& b) { return a.period_number < b.period_number; });
  for (const CJournal& j : c.journals) {
    const std::string id = trimmed(j.id);
    const std::string description = trimmed(j.description);
    ParsedJournal pj{id, description.empty() ? id : description, clair_journal_type(trimmed(j.type))};
    file.journals.push_back(pj);
    for (const CTransaction& t : j.transactions) {
      ParsedTransaction pt;
      pt.journal_id = id;
      pt.nr = trimmed(t.id);
      auto nr = read_integer<std::int64_t>(pt.nr);
      if (!nr) {
        return core::fail(import_error(fmt::format("Invalid CLAIR transactionID '{}': {} (journal {}, in <transaction> "
                                                   "at line {})",
                                                   t.id, nr.error(), id, t.line)));
      }
      pt.number = *nr;
      auto date = clair_date(t.date, trimmed(t.date));
      if (!date) return core::fail(placed(date.error(), fmt::format("journal {}, transaction {}", id, pt.nr)));
      pt.date = *date;
      pt.description = trimmed(t.description);
      pt.period_number = static_cast<std::uint8_t>(clair_period_month(t.period).value_or(pt.date.month()));
      for (const CLine& l : t.lines) {
        const auto place = static_cast<std::int64_t>(pt.lines.size()) + 1;
        auto line = convert_line(l, place, pt);
        if (!line) return core::fail(line.error());
        pt.lines.push_back(std::move(*line));
      }
      file.transactions.push_back(std::move(pt));
    }
  }
  auto total = [](const CText& text, std::string_view what) -> Result<Decimal> {
    auto value = clair_decimal(trimmed(text.text), what);
    if (!value) return core::fail(placed(value.error(), place_of(text)));
    return value;
  };
  file.total_debit = TRY(total(c.total_debit, "totalDebit"));
  file.total_credit = TRY(total(c.total_credit, "totalCredit"));
  file.lines_count = read_integer<std::int64_t>(trimmed(c.number_entries)).value_or(0);
  return file;
}

Result<ParsedAuditFile> parse_audit_upload(std::string_view bytes) {
  // The sniff window: the first 2048 bytes, invalid sequences as U+FFFD.
  const std::string_view head = bytes.substr(0, std::min<std::size_t>(2048, bytes.size()));
  std::string window;
  for (std::size_t pos = 0; pos < head.size();) {
    auto decoded = core::decode_utf8(head, pos);
    if (!decoded) {
      core::append_utf8(window, 0xFFFD);
      ++pos;
      continue;
    }
    window.append(head.substr(pos, decoded->length));
    pos += decoded->length;
  }
  if (is_clair_file(window)) return parse_clair_file(bytes);
  return parse_xaf32_file(bytes);
}

}  // namespace xaf
