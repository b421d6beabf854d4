// The XAF 3.2 reader. What the official schema validates is read: elements it makes optional may
// be absent (they take defaults), a transaction or line `nr` is any identifier of up to 35
// characters, and every account and journal type code the schema lists is understood.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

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

constexpr std::string_view kNamespace = "http://www.auditfiles.nl/XAF/3.2";

DomainError parse_error(std::string_view reason) {
  return DomainError::import_error(fmt::format("XAF parse error: {}", reason));
}

// ---- the records, values still text ---------------------------------------------------------

struct XAddress {
  std::optional<std::string> streetname, city, postal_code, country;
};
struct XBankAccount {
  std::string nr;
  std::optional<std::string> bank_id;
};
struct XRelation {
  std::string id, name;
  std::optional<std::string> contact, telephone, fax, email, website, commerce_nr, tax_country, tax_ident;
  std::optional<XAddress> street, postal;
  std::vector<XBankAccount> bank_accounts;
};
struct XCurrency {
  std::string code, amount;
};
struct XLine {
  std::string nr, acc_id, eff_date, desc, amnt, amnt_tp;
  std::optional<std::string> doc_ref, cust_sup_id, inv_ref;
  std::optional<std::string> bad_quantity;  // a qntity that is no whole number, as written
  std::optional<XCurrency> currency;
};
struct XTransaction {
  std::string nr, desc, date;
  std::uint8_t period = 0;
  std::vector<XLine> lines;
};

// Reads a field's value into `out`; an optional one stays absent under xsi:nil.
Read<void> take(xml::Element& node, std::string& out) {
  auto text = xml::text_of(node);
  if (!text) return std::unexpected(text.error());
  out = std::move(*text);
  return {};
}
Read<void> take(xml::Element& node, std::optional<std::string>& out) {
  if (xml::is_nil(node)) return {};
  auto text = xml::text_of(node);
  if (!text) return std::unexpected(text.error());
  out = std::move(*text);
  return {};
}

#define READ_TRY(expr)                                   \
  do {                                                   \
    auto read_try_result_ = (expr);                      \
    if (!read_try_result_) return std::unexpected(read_try_result_.error()); \
  } while (false)

Read<XAddress> read_address(xml::Element& node) {
  XAddress a;
  READ_TRY(xml::walk(node, {{"streetname"}, {"city"}, {"postalCode"}, {"country"}},
                     [&](std::string_view name, xml::Element& child) -> Read<void> {
                       if (name == "streetname") return take(child, a.streetname);
                       if (name == "city") return take(child, a.city);
                       if (name == "postalCode") return take(child, a.postal_code);
                       return take(child, a.country);
                     }));
  return a;
}

Read<XRelation> read_relation(xml::Element& node) {
  XRelation r;
  READ_TRY(xml::walk(
      node,
      {{"custSupID", true}, {"custSupName"}, {"contact"}, {"telephone"}, {"fax"}, {"eMail"}, {"website"},
       {"commerceNr"}, {"taxRegistrationCountry"}, {"taxRegIdent"}, {"streetAddress"}, {"postalAddress"},
       {"bankAccount", false, true, "XafBankAccount"}},
      [&](std::string_view name, xml::Element& child) -> Read<void> {
        if (name == "custSupID") return take(child, r.id);
        if (name == "custSupName") return take(child, r.name);
        if (name == "contact") return take(child, r.contact);
        if (name == "telephone") return take(child, r.telephone);
        if (name == "fax") return take(child, r.fax);
        if (name == "eMail") return take(child, r.email);
        if (name == "website") return take(child, r.website);
        if (name == "commerceNr") return take(child, r.commerce_nr);
        if (name == "taxRegistrationCountry") return take(child, r.tax_country);
        if (name == "taxRegIdent") return take(child, r.tax_ident);
        if (name == "streetAddress" || name == "postalAddress") {
          if (xml::is_nil(child)) return {};
          auto address = read_address(child);
          if (!address) return std::unexpected(address.error());
          (name == "streetAddress" ? r.street : r.postal) = std::move(*address);
          return {};
        }
        XBankAccount account;
        READ_TRY(xml::walk(child, {{"bankAccNr", true}, {"bankIdCd"}},
                           [&](std::string_view inner, xml::Element& leaf) -> Read<void> {
                             if (inner == "bankAccNr") return take(leaf, account.nr);
                             return take(leaf, account.bank_id);
                           }));
        r.bank_accounts.push_back(std::move(account));
        return {};
      }));
  return r;
}

// A line's quantity is not imported. The schema asks a whole number of at most ten digits without
// a sign, but packages write returned goods as a negative quantity (Exact Online does), so a sign
// is passed over as well; a quantity that is no whole number at all refuses the file, once the
// line's place in it is known.
Read<void> read_quantity(xml::Element& node, XLine& line) {
  auto text = xml::text_of(node);
  if (!text) return std::unexpected(text.error());
  std::string_view digits = *text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  const bool valid = !digits.empty() && digits.size() <= 10 &&
                     std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!valid) line.bad_quantity = std::move(*text);
  return {};
}

Read<XCurrency> read_currency(xml::Element& node) {
  XCurrency currency;
  READ_TRY(xml::walk(node, {{"curCode", true}, {"curAmnt", true}},
                     [&](std::string_view name, xml::Element& child) -> Read<void> {
                       return take(child, name == "curCode" ? currency.code : currency.amount);
                     }));
  return currency;
}

Read<XLine> read_line(xml::Element& node) {
  XLine l;
  READ_TRY(xml::walk(node,
                     {{"nr", true}, {"accID", true}, {"docRef"}, {"effDate", true}, {"desc"}, {"amnt", true},
                      {"amntTp", true}, {"custSupID"}, {"invRef"}, {"qntity"}, {"currency"}},
                     [&](std::string_view name, xml::Element& child) -> Read<void> {
                       if (name == "qntity") return read_quantity(child, l);
                       if (name == "currency") {
                         auto currency = read_currency(child);
                         if (!currency) return std::unexpected(currency.error());
                         l.currency = std::move(*currency);
                         return {};
                       }
                       if (name == "nr") return take(child, l.nr);
                       if (name == "accID") return take(child, l.acc_id);
                       if (name == "docRef") return take(child, l.doc_ref);
                       if (name == "effDate") return take(child, l.eff_date);
                       if (name == "desc") return take(child, l.desc);
                       if (name == "amnt") return take(child, l.amnt);
                       if (name == "amntTp") return take(child, l.amnt_tp);
                       if (name == "custSupID") return take(child, l.cust_sup_id);
                       return take(child, l.inv_ref);
                     }));
  return l;
}

Read<XTransaction> read_transaction(xml::Element& node) {
  XTransaction t;
  READ_TRY(xml::walk(node,
                     {{"nr", true}, {"desc"}, {"periodNumber", true}, {"trDt", true},
                      {"trLine", false, true, "XafTransactionLine"}},
                     [&](std::string_view name, xml::Element& child) -> Read<void> {
                       if (name == "nr") return take(child, t.nr);
                       if (name == "desc") return take(child, t.desc);
                       if (name == "trDt") return take(child, t.date);
                       if (name == "periodNumber") {
                         auto period = xml::read_u8(child);
                         if (!period) return std::unexpected(period.error());
                         t.period = *period;
                         return {};
                       }
                       auto line = read_line(child);
                       if (!line) return std::unexpected(line.error());
                       t.lines.push_back(std::move(*line));
                       return {};
                     }));
  return t;
}

// ---- conversion -----------------------------------------------------------------------------

std::optional<std::string> optional_trimmed(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = core::trim_unicode(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string trimmed(std::string_view text) { return std::string(core::trim_unicode(text)); }

storage::Address address_of(const std::optional<XAddress>& a) {
  if (!a) return {};
  return {trimmed(a->streetname.value_or("")), trimmed(a->city.value_or("")), trimmed(a->postal_code.value_or("")),
          trimmed(a->country.value_or(""))};
}

Result<core::Date> date_of(std::string_view text) {
  auto date = core::Date::parse(core::trim_unicode(text));
  if (!date) return core::fail(DomainError::import_error(fmt::format("Invalid date '{}': {}", text, date.error())));
  return *date;
}

// The codes the schema lists. "M" (an account of mixed kind) counts as a balance account; the
// general, transfer and other journal kinds ("G", "T", "Y", "Z") and a journal without a kind are
// memorial journals here.
Result<storage::AccountType> account_type_of(std::string_view code, std::string_view id) {
  if (code == "B" || code == "M") return storage::AccountType::Balance;
  if (code == "P") return storage::AccountType::ProfitLoss;
  return core::fail(DomainError::import_error(fmt::format("Unknown account type '{}' for account {}", code, id)));
}

Result<storage::JournalType> journal_type_of(const std::optional<std::string>& code, std::string_view id) {
  using storage::JournalType;
  if (!code) return JournalType::Memorial;
  const std::string_view c = *code;
  if (c == "O") return JournalType::Opening;
  if (c == "P") return JournalType::Purchase;
  if (c == "S") return JournalType::Sales;
  if (c == "B") return JournalType::Bank;
  if (c == "C") return JournalType::Cash;
  if (c == "M" || c == "G" || c == "T" || c == "Y" || c == "Z") return JournalType::Memorial;
  return core::fail(DomainError::import_error(fmt::format("Unknown journal type '{}' for journal {}", c, id)));
}

std::optional<std::int64_t> whole_number(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// What a transaction line and an opening line share: the number, the account, the amount with
// its sign, and the side.
template <class Line>
Result<void> convert_common(const XLine& l, std::size_t position, Line& line) {
  const std::string_view amount_text = core::trim_unicode(l.amnt);
  auto amount = Decimal::parse_plain(amount_text);
  if (!amount) {
    return core::fail(DomainError::import_error(fmt::format("Invalid amount '{}': {}", l.amnt, amount.error())));
  }
  line.amount = *amount;
  // A line nr is an identifier in the schema; one that is no number takes its place in the booking.
  line.line_nr = whole_number(core::trim_unicode(l.nr)).value_or(static_cast<std::int64_t>(position));
  if (l.amnt_tp == "D") {
    line.debit_credit = storage::DebitCredit::Debit;
  } else if (l.amnt_tp == "C") {
    line.debit_credit = storage::DebitCredit::Credit;
  } else {
    return core::fail(DomainError::import_error(
        fmt::format("Unknown amount type '{}' on line {}", l.amnt_tp, core::trim_unicode(l.nr))));
  }
  line.account_id = trimmed(l.acc_id);
  return {};
}

Result<ParsedLine> convert_line(const XLine& l, std::size_t position) {
  if (l.bad_quantity) {
    return core::fail(parse_error(fmt::format(
        "invalid type: string \"{}\", expected a whole number of at most 10 digits (qntity)", *l.bad_quantity)));
  }
  ParsedLine line;
  TRY(convert_common(l, position, line));
  line.doc_ref = optional_trimmed(l.doc_ref);
  line.effective_date = TRY(date_of(l.eff_date));
  line.description = trimmed(l.desc);
  line.relation_id = optional_trimmed(l.cust_sup_id);
  line.invoice_ref = optional_trimmed(l.inv_ref);
  if (l.currency) {
    const std::string_view text = core::trim_unicode(l.currency->amount);
    auto foreign = Decimal::parse_plain(text);
    if (!foreign) {
      return core::fail(
          DomainError::import_error(fmt::format("Invalid curAmnt '{}': {}", l.currency->amount, foreign.error())));
    }
    line.foreign = std::make_shared<const ParsedForeignAmount>(
        ParsedForeignAmount{core::to_upper_ascii(core::trim_unicode(l.currency->code)), *foreign});
  }
  return line;
}

// Line numbers are identifiers that some programs repeat (every line "1"); the books need them
// unique within a booking, so repeated ones become positions. Numbers that rise need no look.
template <class Line>
void number_lines_apart(std::vector<Line>& lines) {
  bool rising = true;
  for (std::size_t i = 1; i < lines.size() && rising; ++i) rising = lines[i - 1].line_nr < lines[i].line_nr;
  if (rising) return;
  std::unordered_set<std::int64_t> numbers;
  for (const auto& line : lines) numbers.insert(line.line_nr);
  if (numbers.size() == lines.size()) return;
  std::int64_t n = 0;
  for (auto& line : lines) line.line_nr = ++n;
}

// A refusal of a value with where it stands in the file behind it.
DomainError placed(const DomainError& error, std::string_view place) {
  return DomainError::import_error(fmt::format("{} ({})", error.text(), place));
}
DomainError placed(const DomainError& error, const xml::Element& element) {
  return DomainError::import_error(element.placed(error.text()));
}

Result<Decimal> total_of(std::string_view text, std::string_view what) {
  auto value = Decimal::parse_plain(text);
  if (!value) return core::fail(DomainError::import_error(fmt::format("Invalid {}: {}", what, value.error())));
  return *value;
}

// The transactions of one journal, converted one by one as they are read, so that a journal of a
// year's bookings is never held as text beside its model. A journal is judged whole, though: a
// reading fault anywhere in it comes before its type, and its type before a booking's values. A
// booking's refusal names the journal, the booking's nr and the line's nr, which the journal's id
// (read anywhere in its element) completes once the journal is read.
class JournalReader {
 public:
  JournalReader(ParsedAuditFile& file, const xml::Element& element)
      : file_(file), first_(file.transactions.size()), line_(element.line()), name_(element.local_name()) {}

  Read<void> field(std::string_view name, xml::Element& child) {
    if (name == "jrnID") return take(child, id_);
    if (name == "desc") return take(child, description_);
    if (name == "jrnTp") return take(child, type_);
    auto transaction = read_transaction(child);
    if (!transaction) return std::unexpected(transaction.error());
    if (fault_) return {};
    auto converted = convert(*transaction);
    if (!converted) {
      fault_ = std::move(converted.error());
      return {};
    }
    file_.transactions.push_back(std::move(*converted));
    return {};
  }

  // Once the journal's element is read whole.
  Result<void> finish() {
    auto type = journal_type_of(type_, id_);
    if (!type) return core::fail(DomainError::import_error(xml::placed(type.error().text(), name_, line_)));
    ParsedJournal journal{trimmed(id_), trimmed(description_), *type};
    if (fault_) {
      std::string place = fmt::format("journal {}, transaction {}", journal.id, fault_->transaction_nr);
      if (fault_->line_nr) place += fmt::format(", line {}", *fault_->line_nr);
      return core::fail(placed(fault_->error, place));
    }
    for (std::size_t i = first_; i < file_.transactions.size(); ++i) file_.transactions[i].journal_id = journal.id;
    file_.journals.push_back(std::move(journal));
    return {};
  }

 private:
  struct Fault {
    DomainError error;
    std::string transaction_nr;
    std::optional<std::string> line_nr;  // none for the booking's own values
  };

  static std::expected<ParsedTransaction, Fault> convert(const XTransaction& t) {
    ParsedTransaction pt;
    pt.nr = trimmed(t.nr);
    pt.number = whole_number(pt.nr);
    auto date = date_of(t.date);
    if (!date) return std::unexpected(Fault{date.error(), pt.nr, std::nullopt});
    pt.date = *date;
    std::size_t position = 0;
    pt.lines.reserve(t.lines.size());
    for (const XLine& l : t.lines) {
      auto line = convert_line(l, ++position);
      if (!line) return std::unexpected(Fault{line.error(), pt.nr, trimmed(l.nr)});
      pt.lines.push_back(std::move(*line));
    }
    number_lines_apart(pt.lines);
    pt.description = trimmed(t.desc);
    pt.period_number = t.period;
    return pt;
  }

  ParsedAuditFile& file_;
  std::size_t first_;
  std::size_t line_;
  std::string name_;
  std::string id_, description_;
  std::optional<std::string> type_;
  std::optional<Fault> fault_;
};

// openingBalance: the balances the year opens with, one obLine per account. Its obSubledgers
// detail these lines per relation and are not read: the lines hold the accounts' whole balances.
// Each obLine is converted as it is read and kept once, in the few fields an opening line has, so
// that a file of opening lines costs what a file of transaction lines does. As in a journal, a
// reading fault anywhere in the element comes before a value's, which is kept while it is read on.
class OpeningReader {
 public:
  Read<void> field(std::string_view name, xml::Element& child) {
    if (name == "opBalDate") return take_at(child, date_);
    if (name == "opBalDesc") return take(child, description_);
    if (name == "totalDebit") return take_at(child, total_debit_);
    if (name == "totalCredit") return take_at(child, total_credit_);
    if (name == "linesCount") {
      auto count = xml::read_i64(child);
      if (!count) return std::unexpected(count.error());
      opening_.lines_count = *count;
      return {};
    }
    XLine line;
    READ_TRY(xml::walk(child, {{"nr", true}, {"accID", true}, {"amnt", true}, {"amntTp", true}},
                       [&](std::string_view f, xml::Element& leaf) -> Read<void> {
                         if (f == "nr") return take(leaf, line.nr);
                         if (f == "accID") return take(leaf, line.acc_id);
                         if (f == "amnt") return take(leaf, line.amnt);
                         return take(leaf, line.amnt_tp);
                       }));
    ++position_;
    if (fault_) return {};
    ParsedOpeningLine& converted = opening_.lines.emplace_back();
    if (auto done = convert_common(line, position_, converted); !done) {
      opening_.lines.pop_back();
      fault_ = placed(done.error(), child);
    }
    return {};
  }

  // Once the element is read whole: its date and totals, then its first faulty line.
  Result<ParsedOpeningBalance> finish() {
    auto value = [&](const Placed& text, auto read) -> decltype(read(text.text)) {
      auto converted = read(text.text);
      if (!converted) {
        return core::fail(DomainError::import_error(
            fmt::format("Opening balance: {}", xml::placed(converted.error().text(), text.name, text.line))));
      }
      return converted;
    };
    opening_.date = TRY(value(date_, [](std::string_view t) { return date_of(t); }));
    opening_.total_debit = TRY(value(total_debit_, [](std::string_view t) { return total_of(t, "totalDebit"); }));
    opening_.total_credit = TRY(value(total_credit_, [](std::string_view t) { return total_of(t, "totalCredit"); }));
    if (fault_) return core::fail(DomainError::import_error(fmt::format("Opening balance: {}", fault_->text())));
    opening_.description = trimmed(description_.value_or(""));
    // The list keeps the room it grew to: room never written is never resident, while a copy to
    // fit would hold the lines twice for a moment.
    number_lines_apart(opening_.lines);
    return std::move(opening_);
  }

 private:
  // A value's text with the element it stands in, for its refusal.
  struct Placed {
    std::string text;
    std::string name;
    std::size_t line = 0;
  };
  static Read<void> take_at(xml::Element& child, Placed& out) {
    out.name = std::string(child.local_name());
    out.line = child.line();
    return take(child, out.text);
  }

  ParsedOpeningBalance opening_;
  Placed date_, total_debit_, total_credit_;
  std::optional<std::string> description_;
  std::size_t position_ = 0;
  std::optional<DomainError> fault_;
};

// Decoding and conversion in one walk over the document, record by record.
Result<ParsedAuditFile> read_document(xml::Element& root) {
  ParsedAuditFile file;
  file.format = AuditFileFormat::Xaf32;
  std::optional<std::string> total_debit, total_credit;
  std::size_t total_debit_line = 0, total_credit_line = 0;
  // Conversion errors are DomainErrors already; keep the first one while the walk unwinds.
  std::optional<DomainError> converted_error;
  auto converted = [&](Result<void> result) -> Read<void> {
    if (result) return {};
    converted_error = result.error();
    return std::unexpected(std::string());
  };

  auto walked = xml::walk(root, {{"header", true}, {"company", true}}, [&](std::string_view name,
                                                                           xml::Element& node) -> Read<void> {
    if (name == "header") {
      std::optional<std::string> software_desc, software_version;
      READ_TRY(xml::walk(node,
                         {{"fiscalYear", true}, {"startDate", true}, {"endDate", true}, {"curCode", true},
                          {"dateCreated", true}, {"softwareDesc"}, {"softwareVersion"}},
                         [&](std::string_view field, xml::Element& child) -> Read<void> {
                           if (field == "fiscalYear") {
                             auto year = xml::read_i32(child);
                             if (!year) return std::unexpected(year.error());
                             file.fiscal_year = *year;
                             return {};
                           }
                           if (field == "startDate") return take(child, file.start_date);
                           if (field == "endDate") return take(child, file.end_date);
                           if (field == "curCode") return take(child, file.currency_code);
                           if (field == "dateCreated") return take(child, file.date_created);
                           if (field == "softwareDesc") return take(child, software_desc);
                           return take(child, software_version);
                         }));
      file.software_desc = software_desc.value_or("");
      file.software_version = software_version.value_or("");
      return {};
    }
    return xml::walk(
        node,
        {{"companyIdent"}, {"companyName", true}, {"taxRegistrationCountry", true}, {"taxRegIdent", true},
         {"streetAddress", false, true, "XafAddress"}, {"customersSuppliers"}, {"generalLedger"}, {"vatCodes"},
         {"periods"}, {"openingBalance"}, {"transactions"}},
        [&](std::string_view field, xml::Element& child) -> Read<void> {
          if (field == "companyIdent") return take(child, file.company_ident);
          if (field == "companyName") return take(child, file.company_name);
          if (field == "taxRegistrationCountry") return take(child, file.tax_registration_country);
          if (field == "taxRegIdent") return take(child, file.tax_reg_ident);
          if (field == "streetAddress") {
            auto address = read_address(child);
            if (!address) return std::unexpected(address.error());
            return {};
          }
          if (field == "customersSuppliers") {
            return xml::walk(child, {{"customerSupplier", false, true, "XafCustomerSupplier"}},
                             [&](std::string_view, xml::Element& item) -> Read<void> {
                               auto r = read_relation(item);
                               if (!r) return std::unexpected(r.error());
                               ParsedRelation p;
                               p.id = trimmed(r->id);
                               p.name = trimmed(r->name);
                               p.contact = optional_trimmed(r->contact);
                               p.telephone = optional_trimmed(r->telephone);
                               p.fax = optional_trimmed(r->fax);
                               p.email = optional_trimmed(r->email);
                               p.website = optional_trimmed(r->website);
                               p.commerce_nr = optional_trimmed(r->commerce_nr);
                               p.tax_registration_country = optional_trimmed(r->tax_country);
                               p.tax_ident = optional_trimmed(r->tax_ident);
                               p.street_address = address_of(r->street);
                               if (r->postal) p.postal_address = address_of(r->postal);
                               for (const auto& b : r->bank_accounts) {
                                 p.bank_accounts.push_back({trimmed(b.nr), optional_trimmed(b.bank_id)});
                               }
                               file.relations.push_back(std::move(p));
                               return {};
                             });
          }
          if (field == "generalLedger") {
            return xml::walk(child, {{"ledgerAccount", false, true, "XafLedgerAccount"}},
                             [&](std::string_view, xml::Element& item) -> Read<void> {
                               std::string id, desc, type;
                               READ_TRY(xml::walk(item, {{"accID", true}, {"accDesc", true}, {"accTp", true}},
                                                  [&](std::string_view f, xml::Element& leaf) -> Read<void> {
                                                    if (f == "accID") return take(leaf, id);
                                                    if (f == "accDesc") return take(leaf, desc);
                                                    return take(leaf, type);
                                                  }));
                               return converted([&]() -> Result<void> {
                                 const auto account_type = account_type_of(type, id);
                                 if (!account_type) return core::fail(placed(account_type.error(), item));
                                 file.ledger_accounts.push_back(
                                     {trimmed(id), trimmed(desc), *account_type, std::nullopt, std::nullopt});
                                 return {};
                               }());
                             });
          }
          if (field == "vatCodes") {
            return xml::walk(child, {{"vatCode", false, true, "XafVatCode"}},
                             [&](std::string_view, xml::Element& item) -> Read<void> {
                               std::string id, desc;
                               std::optional<std::string> to_pay, to_claim;
                               READ_TRY(xml::walk(
                                   item, {{"vatID", true}, {"vatDesc", true}, {"vatToPayAccID"}, {"vatToClaimAccID"}},
                                   [&](std::string_view f, xml::Element& leaf) -> Read<void> {
                                     if (f == "vatID") return take(leaf, id);
                                     if (f == "vatDesc") return take(leaf, desc);
                                     if (f == "vatToPayAccID") return take(leaf, to_pay);
                                     return take(leaf, to_claim);
                                   }));
                               file.vat_codes.push_back(
                                   {trimmed(id), trimmed(desc), optional_trimmed(to_pay), optional_trimmed(to_claim)});
                               return {};
                             });
          }
          if (field == "periods") {
            return xml::walk(child, {{"period", false, true, "XafPeriod"}},
                             [&](std::string_view, xml::Element& item) -> Read<void> {
                               std::uint8_t number = 0;
                               std::optional<std::string> desc;
                               std::string start, end;
                               READ_TRY(xml::walk(item,
                                                  {{"periodNumber", true}, {"periodDesc"}, {"startDatePeriod", true},
                                                   {"endDatePeriod", true}},
                                                  [&](std::string_view f, xml::Element& leaf) -> Read<void> {
                                                    if (f == "periodNumber") {
                                                      auto n = xml::read_u8(leaf);
                                                      if (!n) return std::unexpected(n.error());
                                                      number = *n;
                                                      return {};
                                                    }
                                                    if (f == "periodDesc") return take(leaf, desc);
                                                    if (f == "startDatePeriod") return take(leaf, start);
                                                    return take(leaf, end);
                                                  }));
                               return converted([&]() -> Result<void> {
                                 ParsedPeriod p;
                                 p.period_number = number;
                                 p.description = desc.value_or(fmt::format("Periode {}", number));
                                 auto start_date = date_of(start);
                                 if (!start_date) return core::fail(placed(start_date.error(), item));
                                 auto end_date = date_of(end);
                                 if (!end_date) return core::fail(placed(end_date.error(), item));
                                 p.start_date = *start_date;
                                 p.end_date = *end_date;
                                 file.periods.push_back(std::move(p));
                                 return {};
                               }());
                             });
          }
          if (field == "openingBalance") {
            OpeningReader opening;
            READ_TRY(xml::walk(child,
                               {{"opBalDate", true}, {"opBalDesc"}, {"linesCount", true}, {"totalDebit", true},
                                {"totalCredit", true}, {"obLine", false, true, "XafOpeningBalanceLine"}},
                               [&](std::string_view f, xml::Element& item) { return opening.field(f, item); }));
            return converted([&]() -> Result<void> {
              file.opening_balance = TRY(opening.finish());
              return {};
            }());
          }
          // transactions
          return xml::walk(child,
                           {{"linesCount", true}, {"totalDebit", true}, {"totalCredit", true},
                            {"journal", false, true, "XafJournal"}},
                           [&](std::string_view f, xml::Element& item) -> Read<void> {
                             if (f == "linesCount") {
                               auto count = xml::read_i64(item);
                               if (!count) return std::unexpected(count.error());
                               file.lines_count = *count;
                               return {};
                             }
                             if (f == "totalDebit") {
                               total_debit_line = item.line();
                               return take(item, total_debit.emplace());
                             }
                             if (f == "totalCredit") {
                               total_credit_line = item.line();
                               return take(item, total_credit.emplace());
                             }
                             JournalReader journal(file, item);
                             READ_TRY(xml::walk(item,
                                                {{"jrnID", true}, {"desc"}, {"jrnTp"},
                                                 {"transaction", false, true, "XafTransaction"}},
                                                [&](std::string_view jf, xml::Element& jn) -> Read<void> {
                                                  return journal.field(jf, jn);
                                                }));
                             return converted(journal.finish());
                           });
        });
  });
  if (converted_error) return core::fail(*converted_error);
  if (!walked) return core::fail(parse_error(walked.error()));
  auto total = [](const std::string& text, std::string_view what, std::size_t line) -> Result<Decimal> {
    auto value = total_of(text, what);
    if (!value) return core::fail(DomainError::import_error(xml::placed(value.error().text(), what, line)));
    return value;
  };
  if (total_debit) file.total_debit = TRY(total(*total_debit, "totalDebit", total_debit_line));
  if (total_credit) file.total_credit = TRY(total(*total_credit, "totalCredit", total_credit_line));
  return file;
}

}  // namespace

Result<ParsedAuditFile> parse_xaf32_file(std::string_view bytes) {
  auto text = settle_charset(bytes);
  if (!text) return core::fail(DomainError::import_error(fmt::format("Failed to read XAF file: {}", text.error())));

  // The default namespace must be declared; the walk then matches local names, so the
  // declaration itself is an attribute like any other. It is ASCII, the same bytes in each of
  // the character sets read.
  const std::string declaration = fmt::format("xmlns=\"{}\"", kNamespace);
  if (text->bytes.find(declaration) == std::string_view::npos) {
    return core::fail(DomainError::import_error(
        fmt::format("Not a valid XAF 3.2 file: missing namespace declaration '{}'", kNamespace)));
  }

  xml::Document document(*text);
  auto root = document.root();
  if (!root) return core::fail(parse_error(root.error()));
  auto file = TRY(read_document(*root));
  note_charset(*text, file);
  return file;
}

}  // namespace xaf
