// POST /import: an audit file into a company, all of it or nothing. One write transaction
// creates the company when it is new (with its system groups and the file year's periods), adds
// the master data it lacks, treats the stored opening bookings as the mode says, and books every
// booking through the same journal rules as a booking made over the API (balance, a known journal,
// known accounts and relations, open periods by number and by date), except that each keeps the
// file's year and period. The file's opening balance is one more booking: the year's opening, on
// its first day in period 0. The approval rules do not run on them: an audit file
// carries books another system already kept, not bookings a user asks for here. The first
// refusal names the file's booking and leaves the database as it was, so a retry never books
// anything twice; a file imported again is booked again, and the reply says how many of its
// bookings the company held already.
//
// A booking whose lines all carry one currency other than the file's is booked in it, at the
// rate its two amounts give, as a booking made in that currency here is stored; any other mix of
// currencies is booked in the file's currency, as the file's own amounts have it, and named.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/currency_code.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "decode/query.hpp"
#include "domain/journal_service.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "http/permissions.hpp"
#include "http/rate_limiter.hpp"
#include "storage/fiscal_periods.hpp"
#include "storage/repositories.hpp"
#include "storage/settings.hpp"
#include "xaf/handlers.hpp"
#include "xaf/readers.hpp"

namespace xaf {

namespace {

using core::DomainError;
using core::Json;
using core::Result;
using storage::Connection;

constexpr std::string_view kOpeningFilter =
    "FROM transactions t LEFT JOIN journals j ON t.company_id = j.company_id AND t.journal_id = j.id "
    "WHERE t.company_id = ?1 AND t.fiscal_year = ?2 AND (t.period_number = 0 OR j.journal_type = 'Opening')";

struct Counters {
  std::int32_t relations = 0;
  std::int32_t ledger_accounts = 0;
  std::int32_t vat_codes = 0;
  std::int32_t journals = 0;
  std::int32_t transactions = 0;
  std::int32_t opening_rows_skipped = 0;
  std::int64_t transaction_lines = 0;
  bool overlap = false;
  std::string mode_applied;
  Json warnings = Json::array();
};

bool is_system_company(std::string_view id) {
  if (id.size() != 6) return false;
  std::string lower;
  for (char c : id) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "system";
}

// A negative amount on one side is the same amount on the other: the books store sides, never
// signs, and the debit and credit totals stay what the file says they are.
storage::DebitCredit side_of(const core::Decimal& amount, storage::DebitCredit written) {
  if (!amount.is_negative()) return written;
  return written == storage::DebitCredit::Debit ? storage::DebitCredit::Credit : storage::DebitCredit::Debit;
}

constexpr std::uint32_t kRateDecimals = 8;

// In which currency a booking of the file is kept: the one currency all its lines carry where it
// differs from the file's, with the rate its amounts give (its base debit total over its foreign
// one) and each line's side; else the file's, with the reason where the file gives currencies
// the booking cannot keep (one that is no code of three letters, or amounts that give no rate
// above zero, among them). A line's currency that is the file's makes it a plain line.
struct CurrencyForm {
  std::optional<std::string> currency;
  core::Decimal rate;
  std::vector<storage::DebitCredit> sides;
  std::string not_kept;  // why a foreign currency of the file is not kept; empty otherwise
};

CurrencyForm currency_form(const ParsedTransaction& t, std::string_view file_currency) {
  const std::string file_code = core::to_upper_ascii(core::trim_unicode(file_currency));
  std::size_t foreign = 0;
  std::string code;
  for (const ParsedLine& line : t.lines) {
    if (!line.foreign || line.foreign->currency == file_code) continue;
    ++foreign;
    if (code.empty()) code = line.foreign->currency;
    if (line.foreign->currency != code) return {.not_kept = "mixed_currencies"};
  }
  if (foreign == 0) return {};
  if (foreign != t.lines.size()) return {.not_kept = "foreign_and_plain_lines"};
  // The books keep no currency but a code of three letters.
  if (!core::currency_code(code)) return {.not_kept = "not_a_currency_code"};
  CurrencyForm form{.currency = code};
  core::DecimalSum foreign_debit, foreign_credit, base_debit, base_credit;
  for (const ParsedLine& line : t.lines) {
    const core::Decimal& amount = line.foreign->amount;
    const storage::DebitCredit base_side = side_of(line.amount, line.debit_credit);
    const storage::DebitCredit foreign_side = side_of(amount, line.debit_credit);
    // The two amounts of a line stand on one side; a zero one says nothing of it.
    if (!line.amount.is_zero() && !amount.is_zero() && base_side != foreign_side) {
      return {.not_kept = "foreign_amounts_unbalanced"};
    }
    const storage::DebitCredit side = line.amount.is_zero() ? foreign_side : base_side;
    const bool debit = side == storage::DebitCredit::Debit;
    (debit ? foreign_debit : foreign_credit).add(amount.abs());
    (debit ? base_debit : base_credit).add(line.amount.abs());
    form.sides.push_back(side);
  }
  const auto fd = foreign_debit.result();
  const auto fc = foreign_credit.result();
  const auto bd = base_debit.result();
  const auto bc = base_credit.result();
  if (!fd || !fc || *fd != *fc || fd->is_zero()) return {.not_kept = "foreign_amounts_unbalanced"};
  // Amounts in the file's currency that do not balance are refused as such, in that currency.
  if (!bd || !bc || *bd != *bc) return {};
  const auto rate = bd->checked_div(*fd);
  if (!rate) return {.not_kept = "foreign_amounts_unbalanced"};
  form.rate = rate->round_dp(kRateDecimals);
  // Foreign amounts far larger than the file's give a rate that rounds to zero; the books keep
  // no rate but one above zero.
  if (!core::is_usable_rate(form.rate)) return {.not_kept = "no_usable_rate"};
  return form;
}

storage::Transaction booking_of(const ParsedTransaction& t, std::string_view company_id, std::int32_t year,
                                const CurrencyForm& form) {
  storage::Transaction booking;
  booking.company_id = std::string(company_id);
  booking.journal_id = t.journal_id;
  booking.description = t.description;
  booking.period_number = t.period_number;
  booking.fiscal_year = year;
  booking.date = t.date;
  if (form.currency) {
    booking.currency = form.currency;
    booking.exchange_rate = form.rate;
  }
  booking.lines.reserve(t.lines.size());
  for (std::size_t i = 0; i < t.lines.size(); ++i) {
    const ParsedLine& l = t.lines[i];
    storage::TransactionLine line;
    line.line_nr = l.line_nr;
    line.account_id = l.account_id;
    line.doc_ref = l.doc_ref;
    line.effective_date = l.effective_date;
    line.description = l.description;
    if (form.currency) {
      line.amount = l.foreign->amount.abs();
      line.base_amount = l.amount.abs();
      line.debit_credit = form.sides[i];
    } else {
      line.amount = l.amount.abs();
      line.debit_credit = side_of(l.amount, l.debit_credit);
    }
    line.relation_id = l.relation_id;
    line.invoice_ref = l.invoice_ref;
    booking.lines.push_back(std::move(line));
  }
  return booking;
}

// How a refusal names the booking it refuses: the file's transaction by its number, the opening
// balance as such.
std::string booking_name(const ParsedTransaction& t) {
  return fmt::format("Transaction {} (journal {})", t.nr, t.journal_id);
}
std::string opening_name(const storage::Transaction& opening) {
  return fmt::format("Opening balance (journal {})", opening.journal_id);
}

DomainError refused_booking(std::string_view name, const DomainError& cause) {
  return DomainError::import_error(
      fmt::format("{}: {}", name,
                  cause.is(core::ErrorKind::Validation) || cause.is(core::ErrorKind::Storage) ? cause.text()
                                                                                              : cause.display()));
}

Json warning(std::string_view key, Json params) {
  return Json::object({{"message_key", key}, {"params", std::move(params)}});
}

// The debit and credit totals of lines as the file writes them (amounts with their signs, by
// their amntTp), the form in which an XAF 3.2 file states its own.
struct LineTotals {
  core::DecimalSum debit;
  core::DecimalSum credit;
};
template <class Line>
void add_as_written(const std::vector<Line>& lines, LineTotals& totals) {
  for (const Line& line : lines) {
    (line.debit_credit == storage::DebitCredit::Debit ? totals.debit : totals.credit).add(line.amount);
  }
}

// Where a section's stated line count or totals differ from its lines: the lines are what is
// booked, and the user is told of each figure that differs. A sum of lines beyond the decimal
// range differs from any stated total, and is named as null (a booking that holds it is refused
// by its own checks).
void compare_declared(std::string_view section, std::int64_t lines_count, const core::Decimal& total_debit,
                      const core::Decimal& total_credit, std::int64_t lines, const LineTotals& totals,
                      Json& warnings) {
  auto differs = [&](std::string_view figure, Json declared, Json counted) {
    warnings.push(warning("warning.xaf.declared_totals_differ", Json::object({{"section", section},
                                                                               {"figure", figure},
                                                                               {"declared", std::move(declared)},
                                                                               {"lines", std::move(counted)}})));
  };
  if (lines_count != lines) differs("linesCount", std::to_string(lines_count), std::to_string(lines));
  auto compare = [&](std::string_view figure, const core::Decimal& declared, const core::DecimalSum& sum) {
    const auto counted = sum.result();
    if (counted && *counted == declared) return;
    differs(figure, declared.to_string(), counted ? Json(counted->to_string()) : Json());
  };
  compare("totalDebit", total_debit, totals.debit);
  compare("totalCredit", total_credit, totals.credit);
}

void compare_declared_totals(const ParsedAuditFile& file, Json& warnings) {
  // CLAIR writers state their totals in forms of their own (credits negative, entries counted as
  // bookings); only an XAF 3.2 file's figures are sums of its lines by definition.
  if (file.format != AuditFileFormat::Xaf32) return;
  if (const auto& opening = file.opening_balance) {
    LineTotals totals;
    add_as_written(opening->lines, totals);
    compare_declared("openingBalance", opening->lines_count, opening->total_debit, opening->total_credit,
                     static_cast<std::int64_t>(opening->lines.size()), totals, warnings);
  }
  LineTotals totals;
  std::int64_t lines = 0;
  for (const ParsedTransaction& t : file.transactions) {
    add_as_written(t.lines, totals);
    lines += static_cast<std::int64_t>(t.lines.size());
  }
  compare_declared("transactions", file.lines_count, file.total_debit, file.total_credit, lines, totals, warnings);
}

// The debit total of a booking's lines, as stored.
Result<core::Decimal> debit_total(const storage::Transaction& booking) {
  core::DecimalSum sum;
  for (const auto& line : booking.lines) {
    if (line.debit_credit == storage::DebitCredit::Debit) sum.add(line.amount);
  }
  return sum.result();
}

std::string booking_key(std::string_view journal_id, std::string_view source_ref) {
  std::string key(journal_id);
  key += '\x1f';
  key += source_ref;
  return key;
}

// How many of the file's transactions the company's year holds already: a stored booking of the
// same journal with the file's number as its source and the same total. Only the stored bookings
// whose journal and number the file names are read.
Result<std::int64_t> count_imported_before(Connection& c, const ParsedAuditFile& file, std::string_view company) {
  std::unordered_map<std::string, std::vector<core::Decimal>> stored;
  for (const ParsedTransaction& t : file.transactions) stored.try_emplace(booking_key(t.journal_id, t.nr));
  auto rows = TRY(c.prepare(
      "SELECT t.id, t.journal_id, t.source_ref, l.amount FROM transactions t JOIN transaction_lines l "
      "ON l.company_id = t.company_id AND l.transaction_id = t.id "
      "WHERE t.company_id = ?1 AND t.fiscal_year = ?2 AND t.source_ref IS NOT NULL AND l.debit_credit = 'Debit' "
      "ORDER BY t.id"));
  rows.bind_all(company, file.fiscal_year);
  std::int64_t current = -1;
  std::vector<core::Decimal>* totals = nullptr;
  core::DecimalSum sum;
  auto close = [&] {
    if (auto total = sum.result(); totals != nullptr && total) totals->push_back(*total);
    sum = {};
  };
  while (TRY(rows.step())) {
    const std::int64_t id = rows.int64_at(0);
    if (id != current) {
      close();
      current = id;
      const auto found = stored.find(booking_key(rows.text_at(1), rows.text_at(2)));
      totals = found == stored.end() ? nullptr : &found->second;
    }
    if (totals == nullptr) continue;
    auto amount = core::Decimal::parse(rows.text_at(3));
    if (!amount) return core::fail(DomainError::storage(fmt::format("Stored amount '{}': {}", rows.text_at(3), amount.error())));
    sum.add(*amount);
  }
  close();
  std::int64_t matched = 0;
  for (const ParsedTransaction& t : file.transactions) {
    const auto& totals_stored = stored.find(booking_key(t.journal_id, t.nr))->second;
    if (totals_stored.empty()) continue;
    // A total beyond the decimal range matches nothing stored (its booking is refused later).
    const auto total = debit_total(booking_of(t, company, file.fiscal_year, currency_form(t, file.currency_code)));
    if (total && std::find(totals_stored.begin(), totals_stored.end(), *total) != totals_stored.end()) ++matched;
  }
  return matched;
}

// The first day of the file's year, on which its opening balance is booked: the header's start
// date, or where that is no date, the first day of the company's year.
Result<core::Date> opening_date(Connection& c, const ParsedAuditFile& file, std::string_view company) {
  if (auto start = core::Date::parse(core::trim_unicode(file.start_date))) return *start;
  const auto first = TRY(c.query_text(
      "SELECT MIN(start_date) FROM fiscal_periods WHERE company_id = ?1 AND fiscal_year = ?2", company,
      file.fiscal_year));
  if (first) {
    if (auto date = core::Date::parse(*first)) return *date;
  }
  return core::fail(DomainError::import_error(
      fmt::format("The file's startDate '{}' is no date, and the company has no year {}", file.start_date,
                  file.fiscal_year)));
}

// The file's opening balance as one booking of its year in period 0: in the file's own opening
// journal where it lists one, else in the company's (the `opening_journal` setting). The header
// alone: its lines are made from the file's a page at a time (opening_line_pages), since an
// opening balance may hold hundreds of thousands of them. An opBalDate other than the year's
// first day is named.
Result<std::optional<storage::Transaction>> opening_booking(Connection& c, const ParsedAuditFile& file,
                                                            std::string_view company, Counters& counters) {
  if (!file.opening_balance || file.opening_balance->lines.empty()) return std::optional<storage::Transaction>{};
  const ParsedOpeningBalance& balance = *file.opening_balance;
  storage::Transaction opening;
  opening.company_id = std::string(company);
  for (const ParsedJournal& j : file.journals) {
    if (j.journal_type == storage::JournalType::Opening) {
      opening.journal_id = j.id;
      break;
    }
  }
  if (opening.journal_id.empty()) opening.journal_id = storage::get_setting(c, company, "opening_journal", "BEGIN");
  opening.date = TRY(opening_date(c, file, company));
  opening.period_number = 0;
  opening.fiscal_year = file.fiscal_year;
  opening.description =
      balance.description.empty() ? fmt::format("Opening balance {}", file.fiscal_year) : balance.description;
  if (balance.date != opening.date) {
    counters.warnings.push(warning("warning.xaf.opening_balance_date",
                                   Json::object({{"opening_balance_date", balance.date.to_string()},
                                                 {"booked_on", opening.date.to_string()}})));
  }
  return std::optional<storage::Transaction>{std::move(opening)};
}

// The opening's lines as stored, a few thousand at a time: each on the opening's day with its text.
storage::LinePages opening_line_pages(const ParsedOpeningBalance& balance, const storage::Transaction& opening) {
  constexpr std::size_t kPage = 4096;
  return [&balance, &opening](std::size_t page, std::vector<storage::TransactionLine>& lines) -> Result<bool> {
    const std::size_t first = page * kPage;
    if (first >= balance.lines.size()) return false;
    const std::size_t end = std::min(balance.lines.size(), first + kPage);
    lines.reserve(end - first);
    for (std::size_t i = first; i < end; ++i) {
      const ParsedOpeningLine& l = balance.lines[i];
      storage::TransactionLine& line = lines.emplace_back();
      line.line_nr = l.line_nr;
      line.account_id = l.account_id;
      line.effective_date = opening.date;
      line.description = opening.description;
      line.amount = l.amount.abs();
      line.debit_credit = side_of(l.amount, l.debit_credit);
    }
    return true;
  };
}

// The company when it is new, the periods of the file's year and the master data the company lacks.
Result<void> import_master_data(Connection& c, const ParsedAuditFile& file, std::string_view company,
                                bool company_exists, Counters& counters) {
  if (!company_exists) {
    TRY(c.execute("INSERT INTO companies (id, name) VALUES (?1, ?2)", company, file.company_name));
    TRY(http::seed_system_groups(c, company));
  }
  TRY(storage::create_fiscal_periods(c, company, file.fiscal_year));

  for (const ParsedRelation& r : file.relations) {
    if (TRY(storage::relation_exists(c, company, r.id))) continue;
    storage::Relation relation;
    relation.company_id = std::string(company);
    relation.id = r.id;
    relation.name = r.name;
    relation.contact = r.contact;
    relation.telephone = r.telephone;
    relation.fax = r.fax;
    relation.email = r.email;
    relation.website = r.website;
    relation.commerce_nr = r.commerce_nr;
    relation.tax_registration_country = r.tax_registration_country.value_or("NL");
    relation.tax_ident = r.tax_ident;
    relation.street_address = r.street_address;
    relation.postal_address = r.postal_address;
    relation.bank_accounts = r.bank_accounts;
    TRY(storage::insert_relation(c, relation));
    ++counters.relations;
  }
  for (const ParsedLedgerAccount& a : file.ledger_accounts) {
    if (TRY(storage::ledger_account_exists(c, company, a.id))) continue;
    TRY(storage::insert_ledger_account(
        c, storage::LedgerAccount{std::string(company), a.id, a.description, a.account_type, a.category, a.rgs_code}));
    ++counters.ledger_accounts;
  }
  for (const ParsedVatCode& v : file.vat_codes) {
    if (TRY(storage::find_vat_code(c, company, v.id))) continue;
    // An audit file carries no rate: the code is made at 0 and named, so that its rate is set
    // before it is booked with.
    TRY(storage::insert_vat_code(c, storage::VatCode{std::string(company), v.id, v.description, core::Decimal(),
                                                     v.to_pay_account_id, v.to_claim_account_id}));
    ++counters.vat_codes;
    counters.warnings.push(warning("warning.xaf.vat_code_without_rate",
                                   Json::object({{"vat_code_id", v.id}, {"description", v.description}})));
  }
  for (const ParsedJournal& j : file.journals) {
    if (TRY(storage::find_journal(c, company, j.id))) continue;
    TRY(storage::insert_journal(c, storage::Journal{std::string(company), j.id, j.description, j.journal_type}));
    ++counters.journals;
  }
  return {};
}

// The stored opening bookings of the year as the mode says, then the file's bookings, its opening
// balance first.
Result<void> import_bookings(Connection& c, const ParsedAuditFile& file, std::string_view company,
                             std::string_view requested_mode, Counters& counters) {
  std::unordered_set<std::string> opening_journals;
  for (const ParsedJournal& j : file.journals) {
    if (j.journal_type == storage::JournalType::Opening) opening_journals.insert(j.id);
  }
  auto is_opening = [&](const ParsedTransaction& t) {
    return t.period_number == 0 || opening_journals.contains(t.journal_id);
  };
  const auto opening_transaction = std::find_if(file.transactions.begin(), file.transactions.end(), is_opening);
  const auto opening = TRY(opening_booking(c, file, company, counters));
  if (opening && opening_transaction != file.transactions.end()) {
    return core::fail(DomainError::import_error(
        fmt::format("The file holds an opening balance and opening transactions (transaction {} of journal {}): "
                    "importing both would book its opening twice",
                    opening_transaction->nr, opening_transaction->journal_id)));
  }
  compare_declared_totals(file, counters.warnings);
  const std::int64_t imported_before = TRY(count_imported_before(c, file, company));

  const bool file_has_opening = opening || opening_transaction != file.transactions.end();
  const std::int64_t stored_opening =
      TRY(c.query_int(fmt::format("SELECT COUNT(*) {}", kOpeningFilter), company, file.fiscal_year)).value_or(0);
  counters.overlap = file_has_opening && stored_opening > 0;
  counters.mode_applied = counters.overlap ? std::string(requested_mode) : "merge";

  if (counters.overlap && counters.mode_applied == "overwrite") {
    // Through the booking rules, so an opening booking in a closed period stays and refuses the import.
    std::vector<std::int64_t> ids;
    {
      auto rows = TRY(c.prepare(fmt::format("SELECT t.id {} ORDER BY t.id", kOpeningFilter)));
      rows.bind_all(company, file.fiscal_year);
      while (TRY(rows.step())) ids.push_back(rows.int64_at(0));
    }
    for (std::int64_t id : ids) {
      auto deleted = domain::delete_booked_transaction(c, company, id);
      if (!deleted) {
        return core::fail(DomainError::import_error(fmt::format(
            "Stored opening booking {} cannot be replaced: {}", id, deleted.error().display())));
      }
    }
  }

  // Every account a line names must exist; each is looked up once.
  std::unordered_set<std::string> known_accounts;
  auto known = [&](std::string_view name, std::int64_t line_nr, const std::string& account) -> Result<void> {
    if (known_accounts.contains(account)) return {};
    if (!TRY(storage::ledger_account_exists(c, company, account))) {
      return core::fail(refused_booking(
          name, DomainError::validation(
                    fmt::format("line {} names account {}, which does not exist", line_nr, account))));
    }
    known_accounts.insert(account);
    return {};
  };
  // The journal's checks only: the file's bookings were kept by another system and are taken over
  // as they stand, so no approval rule holds any of them back, and each keeps the file's year and
  // the period the file gives it, whatever its date.
  auto book = [&](const ParsedTransaction& t) -> Result<void> {
    if (counters.overlap && counters.mode_applied == "keep_existing" && is_opening(t)) {
      ++counters.opening_rows_skipped;
      return {};
    }
    const CurrencyForm form = currency_form(t, file.currency_code);
    const storage::Transaction booking = booking_of(t, company, file.fiscal_year, form);
    const std::string name = booking_name(t);
    for (const auto& line : booking.lines) TRY(known(name, line.line_nr, line.account_id));
    auto id = domain::book_transaction(c, booking, domain::PeriodFit::AsGiven);
    if (!id) return core::fail(refused_booking(booking_name(t), id.error()));
    // The booking takes the company's next number; the file's own number stays with it.
    TRY(c.execute("UPDATE transactions SET source_ref = ?3 WHERE company_id = ?1 AND id = ?2", company, *id, t.nr));
    if (!form.not_kept.empty()) {
      counters.warnings.push(
          warning("warning.xaf.foreign_currency_not_kept",
                  Json::object({{"journal", t.journal_id}, {"nr", t.nr}, {"reason", form.not_kept}})));
    }
    ++counters.transactions;
    counters.transaction_lines += static_cast<std::int64_t>(booking.lines.size());
    return {};
  };
  auto book_opening = [&](const storage::Transaction& header) -> Result<void> {
    if (counters.overlap && counters.mode_applied == "keep_existing") {
      ++counters.opening_rows_skipped;
      return {};
    }
    // The company's opening journal is made when the company lacks it, once there is an opening
    // to book in it.
    if (!TRY(storage::find_journal(c, company, header.journal_id))) {
      TRY(storage::insert_journal(c, storage::Journal{std::string(company), header.journal_id, "Opening balance",
                                                      storage::JournalType::Opening}));
      ++counters.journals;
    }
    const ParsedOpeningBalance& balance = *file.opening_balance;
    const std::string name = opening_name(header);
    for (const auto& line : balance.lines) TRY(known(name, line.line_nr, line.account_id));
    auto id = domain::book_transaction_in_pages(c, header, opening_line_pages(balance, header),
                                                domain::PeriodFit::AsGiven);
    if (!id) return core::fail(refused_booking(opening_name(header), id.error()));
    ++counters.transactions;
    counters.transaction_lines += static_cast<std::int64_t>(balance.lines.size());
    return {};
  };
  // The opening first: it is the year's first booking.
  if (opening) TRY(book_opening(*opening));
  for (const ParsedTransaction& t : file.transactions) TRY(book(t));
  if (imported_before > 0) {
    counters.warnings.push(
        warning("warning.xaf.imported_before", Json::object({{"transactions", imported_before}})));
  }
  return {};
}

Result<void> import_file(Connection& c, const ParsedAuditFile& file, std::string_view company, bool company_exists,
                         std::string_view requested_mode, Counters& counters) {
  if (const auto& read_as = file.read_as_windows_1252) {
    const auto line = static_cast<std::int64_t>(read_as->first_line);
    counters.warnings.push(
        warning("warning.xaf.read_as_windows_1252",
                Json::object({{"first_line_not_utf8", line}, {"declared_encoding", read_as->declared}})));
  }
  if (const auto& controls = file.latin1_controls) {
    const auto line = static_cast<std::int64_t>(controls->first_line);
    counters.warnings.push(warning("warning.xaf.latin1_c1_characters",
                                   Json::object({{"first_line", line}, {"declared_encoding", controls->declared}})));
  }
  TRY(import_master_data(c, file, company, company_exists, counters));
  return import_bookings(c, file, company, requested_mode, counters);
}

}  // namespace

Result<http::Response> post_xaf_import(const http::AppState& state, http::Request& request) {
  auto query = decode::decode_query<XafImportQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  if (auto refused = refuse_non_multipart(request)) return *refused;
  TRY(http::enforce_rate_limit(*state.heavy_op_limiter, *state.pool, request, "xaf_import", "error.xaf.rate_limited"));
  const std::string company = http::target_company(request);
  const std::string mode = query->opening_balance_mode.value_or("keep_existing");

  const bool exists = TRY(state.pool->with_connection([&](Connection& c) -> Result<bool> {
    return TRY(c.query_int("SELECT 1 FROM companies WHERE id = ?1", company)).has_value();
  }));
  // Importing into a company changes its books and chart; creating one is administration.
  if (exists) {
    TRY(http::admit(state, request));
    // Replacing the year's opening deletes bookings, which no one does by hand without
    // booking.delete in company "default" (the single and the bulk delete ask the same).
    if (mode == "overwrite") TRY(http::require_global(state, request, "booking.delete"));
  } else {
    if (is_system_company(company)) return core::fail(DomainError::validation("error.company.reserved_system"));
    TRY(http::admit_instead(state, request, "admin.companies"));
  }

  auto read = read_upload(request);
  if (!read) return std::move(read.error());
  const ParsedAuditFile& file = *read;

  Counters counters;
  TRY(state.pool->transaction_alone([&](Connection& c) -> Result<void> {
    // A company made by someone else since the check above is imported into, never created twice.
    const bool exists_now = TRY(c.query_int("SELECT 1 FROM companies WHERE id = ?1", company)).has_value();
    counters = Counters{};
    return import_file(c, file, company, exists_now, mode, counters);
  }));

  return http::Response::json(Json::object({
      {"status", "imported"},
      {"company_id", company},
      {"company_name", file.company_name},
      {"fiscal_year", file.fiscal_year},
      {"opening_balance_mode_applied", counters.mode_applied},
      {"opening_balance_overlap_detected", counters.overlap},
      {"opening_balance_rows_skipped", counters.opening_rows_skipped},
      {"relations", counters.relations},
      {"ledger_accounts", counters.ledger_accounts},
      {"vat_codes", counters.vat_codes},
      {"journals", counters.journals},
      {"transactions", counters.transactions},
      {"transaction_lines", counters.transaction_lines},
      {"total_debit", file.total_debit.to_string()},
      {"total_credit", file.total_credit.to_string()},
      {"warnings", std::move(counters.warnings)},
  }));
}

}  // namespace xaf
