/*
 * Produces the audit file of one company and fiscal year as a stream of text pieces, so that the
 * whole file is never held in memory. A state machine steps through the sections in file order:
 * each step reads one database row, or ends one query and starts the next, and hands the result to
 * an XafWriter that appends to the caller's buffer. One leased connection and one read transaction
 * last from the first piece to the end, which keeps the control figures, summed up front, in
 * agreement with the lines written much later.
 */
#include "xaf/export.hpp"

#include <fmt/format.h>

#include <optional>

#include "core/date_from_ymd.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "storage/repositories.hpp"
#include "storage/settings.hpp"

namespace xaf {

namespace {

using core::Date;
using core::Decimal;
using core::DomainError;
using core::Result;
using storage::Connection;
using storage::Statement;

// The fill level at which a piece is handed over, not a hard limit: it is tested between steps,
// and the step that closes a booking writes all its lines at once, so a piece can end up larger.
constexpr std::size_t kPieceBytes = 64 * 1024;

// Gets the calendar date by formatting the local time and parsing it back. Around midnight this
// can differ from the UTC date, which serves only as the fallback when the parse fails.
core::Date local_today() {
  return Date::parse(core::format_local(core::now(), "%Y-%m-%d")).value_or(core::today_utc());
}

// Turns a parse failure into a storage error that quotes the offending text, so the bad value can
// be found in the database. Callers pass the error on, and it ends the export.
Result<Date> stored_date(std::string_view text) {
  auto date = Date::parse(text);
  if (!date) return core::fail(DomainError::storage(fmt::format("stored date '{}': {}", text, date.error())));
  return *date;
}

Result<Decimal> stored_amount(std::string_view text) {
  auto amount = Decimal::parse_plain(text);
  if (!amount) return core::fail(DomainError::storage(fmt::format("stored amount '{}': {}", text, amount.error())));
  return *amount;
}

// A blank text counts as missing here, just like an absent one.
std::string filled_or(const std::optional<std::string>& value, std::string fallback) {
  if (value && !core::is_blank(*value)) return *value;
  return fallback;
}

// The header and the company's own block; the lists stay empty.
Result<XafExportData> read_head(Connection& c, std::string_view company_id, std::int32_t year) {
  XafExportData data;
  data.fiscal_year = year;
  // The calendar year is the starting assumption; the stored periods below may replace it.
  data.start_date = TRY(core::date_from_ymd(year, 1, 1));
  data.end_date = TRY(core::date_from_ymd(year, 12, 31));
  {
    auto periods = TRY(c.prepare(
        "SELECT MIN(start_date) AS first, MAX(end_date) AS last FROM fiscal_periods "
        "WHERE company_id = ?1 AND fiscal_year = ?2"));
    periods.bind_all(company_id, year);
    // MIN and MAX without GROUP BY give one row even when no period matches, so the NULL tests are
    // what detect a year without periods.
    if (TRY(periods.step()) && !periods.is_null("first") && !periods.is_null("last")) {
      auto first = Date::parse(periods.text_at(0));
      auto last = Date::parse(periods.text_at(1));
      // Both dates are replaced together or not at all. With periods running from 2023-07-01 to
      // 2024-06-30 stored under year 2024, the head gets those two dates; if either fails to parse
      // or they are reversed, it keeps 2024-01-01 to 2024-12-31 and the export goes on.
      if (first && last && *first <= *last) {
        data.start_date = *first;
        data.end_date = *last;
      }
    }
  }
  data.currency_code = storage::get_setting(c, company_id, "default_currency", "EUR");
  data.date_created = local_today();
  data.company_ident = std::string(company_id);
  // The id stands in as the name until the query below finds a row with a name that is not blank.
  data.company_name = std::string(company_id);
  // The company block names the company and nothing more: its tax registration stays "NL" with
  // no identifier and its address empty in "NL", as the data's defaults hold them, whatever the
  // company's record says elsewhere.
  auto row = TRY(c.prepare("SELECT name FROM companies WHERE id = ?1"));
  row.bind_all(company_id);
  if (TRY(row.step())) data.company_name = filled_or(row.optional_text("name"), data.company_name);
  return data;
}

// Every journal id the year's posted bookings name, in id order. A booking may name a journal
// that has no row (batch bookings and imports book into any id); its journal is written all the
// same, its id as its description and of type memorial, so that no stored booking is left out.
constexpr std::string_view kJournalsSql =
    "SELECT b.journal_id AS id, COALESCE(j.description, b.journal_id) AS description, j.journal_type "
    "FROM (SELECT DISTINCT journal_id FROM transactions WHERE company_id = ?1 AND fiscal_year = ?2 "
    "AND is_posted = 1) b LEFT JOIN journals j ON j.company_id = ?1 AND j.id = b.journal_id ORDER BY b.journal_id";

// One row per line of the posted bookings of one journal and year (a booking without lines gives
// one row with NULL line columns), newest booking first, lines in order.
constexpr std::string_view kJournalLinesSql =
    "SELECT t.id AS tid, t.description AS tdesc, t.period_number, t.date, t.currency, l.line_nr, l.account_id, "
    "l.doc_ref, l.effective_date, l.description AS ldesc, l.amount, l.debit_credit, l.relation_id, "
    "l.invoice_ref, l.base_amount FROM transactions t LEFT JOIN transaction_lines l "
    "ON l.company_id = t.company_id AND l.transaction_id = t.id "
    "WHERE t.company_id = ?1 AND t.journal_id = ?2 AND t.fiscal_year = ?3 AND t.is_posted = 1 "
    "ORDER BY t.id DESC, l.line_nr";

// The amounts of every exported line, for the control figures: the lines of each booking
// together and in the order the file writes them, so they are rounded as the file rounds them.
// The bookings lead (CROSS JOIN keeps that order of the loops), so both keys are read in their
// own order and nothing is sorted, with or without the planner's statistics.
constexpr std::string_view kTotalsSql =
    "SELECT t.id AS tid, t.currency, l.amount, l.debit_credit, l.base_amount FROM transactions t "
    "CROSS JOIN transaction_lines l ON l.company_id = t.company_id AND l.transaction_id = t.id "
    "WHERE t.company_id = ?1 AND t.fiscal_year = ?2 AND t.is_posted = 1 ORDER BY t.id, l.line_nr";

// One line's amount as the file needs it. The foreign part is set only when the booking's own
// currency differs from the company's and a converted amount is stored.
struct LineAmount {
  Decimal amount;  // in the company's currency
  std::optional<XafExportForeignAmount> foreign;
};

// Works on rows of both the totals query and the lines query, which is why both select currency,
// amount and base_amount under the same names. Sharing it makes the control figures use the same
// amounts as the written lines.
Result<LineAmount> line_amount(const Statement& row, std::string_view base_currency) {
  LineAmount out;
  const Decimal amount = TRY(stored_amount(row.text("amount").value_or("0")));
  out.amount = amount;
  const std::string currency = row.optional_text("currency").value_or("");
  const auto base = row.optional_text("base_amount");
  // For a company in EUR, a USD line with amount 110 and base_amount 100 gives amount 100 and
  // foreign USD 110. Without a base_amount the 110 is kept as the amount and no foreign part is
  // set.
  if (!currency.empty() && currency != base_currency && base) {
    out.amount = TRY(stored_amount(*base));
    out.foreign = XafExportForeignAmount{currency, amount};
  }
  return out;
}

// Only the exact text "Credit" gives credit; anything else, NULL included, counts as debit.
storage::DebitCredit side_of(const Statement& row) {
  return row.optional_text("debit_credit").value_or("Debit") == "Credit" ? storage::DebitCredit::Credit
                                                                         : storage::DebitCredit::Debit;
}

Result<XafExportLine> line_of(const Statement& row, std::string_view base_currency) {
  XafExportLine line;
  line.nr = row.int64("line_nr").value_or(0);
  line.acc_id = row.optional_text("account_id").value_or("");
  line.doc_ref = row.optional_text("doc_ref");
  line.eff_date = TRY(stored_date(row.optional_text("effective_date").value_or("")));
  line.desc = row.optional_text("ldesc").value_or("");
  const LineAmount amount = TRY(line_amount(row, base_currency));
  line.amnt = amount.amount;
  line.currency = amount.foreign;
  line.debit_credit = side_of(row);
  line.cust_sup_id = row.optional_text("relation_id");
  line.inv_ref = row.optional_text("invoice_ref");
  return line;
}

// Looks columns up by name because the relations query selects *, so the order of the table's
// columns does not matter. The bank accounts are not filled here but by add_bank_accounts.
XafExportCustomerSupplier relation_of(const Statement& row) {
  XafExportCustomerSupplier r;
  r.cust_sup_id = row.text_at(row.column_index("id"));
  r.cust_sup_name = row.optional_text("name").value_or("");
  r.contact = row.optional_text("contact");
  r.telephone = row.optional_text("telephone");
  r.fax = row.optional_text("fax");
  r.email = row.optional_text("email");
  r.website = row.optional_text("website");
  r.commerce_nr = row.optional_text("commerce_nr");
  r.tax_registration_country = row.optional_text("tax_registration_country").value_or("");
  r.tax_reg_ident = row.optional_text("tax_ident");
  r.street_address = {row.optional_text("street_address_street").value_or(""),
                      row.optional_text("street_address_city").value_or(""),
                      row.optional_text("street_address_postal_code").value_or(""),
                      row.optional_text("street_address_country").value_or("")};
  // One filled column is enough to create the postal address, with empty texts for the others.
  // When all four are NULL it stays unset, so that no empty address stands in for a missing one.
  if (!row.is_null("postal_address_street") || !row.is_null("postal_address_city") ||
      !row.is_null("postal_address_postal_code") || !row.is_null("postal_address_country")) {
    r.postal_address = XafExportAddress{row.optional_text("postal_address_street").value_or(""),
                                        row.optional_text("postal_address_city").value_or(""),
                                        row.optional_text("postal_address_postal_code").value_or(""),
                                        row.optional_text("postal_address_country").value_or("")};
  }
  return r;
}

// Needs r.cust_sup_id to be set already, so it runs after relation_of. It uses a statement of its
// own, leaving the relations query in the middle of its rows undisturbed.
Result<void> add_bank_accounts(Connection& c, std::string_view company_id, XafExportCustomerSupplier& r) {
  auto accounts = TRY(c.prepare(
      "SELECT account_nr, bank_id FROM relation_bank_accounts WHERE company_id = ?1 AND relation_id = ?2 "
      "ORDER BY rowid"));
  accounts.bind_all(company_id, r.cust_sup_id);
  while (TRY(accounts.step())) {
    r.bank_accounts.push_back({accounts.text_at(0), accounts.optional_text("bank_id")});
  }
  return {};
}

// A journal without a row has a NULL type from the LEFT JOIN, and the fallback here is what makes
// it memorial.
storage::JournalType journal_type_of(const Statement& row) {
  return storage::parse_journal_type(row.optional_text("journal_type").value_or(""))
      .value_or(storage::JournalType::Memorial);
}

// ---- the stream -----------------------------------------------------------------------------

class ExportStream {
 public:
  // Takes no connection and reads nothing yet; that waits for the first call of next, so a stream
  // that is never read costs no lease.
  ExportStream(std::shared_ptr<storage::Pool> pool, std::string company_id, std::int32_t year)
      : pool_(std::move(pool)), company_id_(std::move(company_id)), year_(year) {}
  ~ExportStream() { release(); }

  // Appends the next piece to out and tells whether more will follow. The last piece arrives
  // together with false, so out must be used then too. An error is reported once; calls after that
  // return false and leave out alone.
  Result<bool> next(std::string& out) {
    if (finished_) return false;
    auto done = fill(out);
    if (!done) {
      finished_ = true;
      release();
      return core::fail(done.error());
    }
    if (finished_) release();
    return !finished_;
  }

 private:
  // The phases run in this order, except that Journals and Lines alternate: each journal found
  // switches to Lines, and the end of its lines switches back, until no journal is left.
  enum class Phase { Start, Relations, Ledger, Vat, Periods, Journals, Lines, Done };

  // Expects out to start below the piece size; a buffer already that full gets nothing added.
  Result<void> fill(std::string& out) {
    // The writer lives for one piece only, since it is bound to this call's buffer. Its nesting
    // depth is carried over in depth_, so the next piece continues inside the elements still open.
    XafWriter writer(out, depth_);
    while (out.size() < kPieceBytes && phase_ != Phase::Done) TRY(step(writer));
    depth_ = writer.depth();
    if (phase_ == Phase::Done) finished_ = true;
    return {};
  }

  Result<void> step(XafWriter& w) {
    // Handled before the switch because lease_ is empty until start fills it, and the next line
    // dereferences it.
    if (phase_ == Phase::Start) return start(w);
    Connection& c = **lease_;
    switch (phase_) {
      case Phase::Start: return {};
      case Phase::Relations:
        if (!TRY(rows_->step())) {
          rows_.reset();
          w.close_section("customersSuppliers");
          // Each phase prepares and binds the query of the phase after it, so a phase can begin by
          // stepping its statement.
          rows_.emplace(TRY(c.prepare("SELECT id, description, account_type FROM ledger_accounts "
                                      "WHERE company_id = ?1 ORDER BY id")));
          rows_->bind_all(company_id_);
          phase_ = Phase::Ledger;
          return {};
        } else {
          XafExportCustomerSupplier r = relation_of(*rows_);
          TRY(add_bank_accounts(c, company_id_, r));
          w.customer_supplier(r);
          return {};
        }
      case Phase::Ledger:
        if (!TRY(rows_->step())) {
          rows_.reset();
          // Opened at the first account only: the schema allows the general ledger to be absent
          // but not empty.
          if (ledger_open_) w.close_section("generalLedger");
          rows_.emplace(TRY(c.prepare("SELECT id, description, to_pay_account_id, to_claim_account_id "
                                      "FROM vat_codes WHERE company_id = ?1 ORDER BY id")));
          rows_->bind_all(company_id_);
          w.open_section("vatCodes");
          phase_ = Phase::Vat;
        } else {
          // Columns are read by position here, so the order in the SELECT above must match. An
          // account type that cannot be parsed is exported as Balance.
          XafExportLedgerAccount a{rows_->text_at(0), rows_->text_at(1),
                                   storage::parse_account_type(rows_->text_at(2))
                                       .value_or(storage::AccountType::Balance)};
          if (!ledger_open_) w.open_section("generalLedger");
          ledger_open_ = true;
          w.ledger_account(a);
        }
        return {};
      case Phase::Vat:
        if (!TRY(rows_->step())) {
          rows_.reset();
          w.close_section("vatCodes");
          rows_.emplace(TRY(c.prepare("SELECT period_number, description, start_date, end_date FROM fiscal_periods "
                                      "WHERE company_id = ?1 AND fiscal_year = ?2 ORDER BY period_number")));
          rows_->bind_all(company_id_, year_);
          w.open_section("periods");
          phase_ = Phase::Periods;
        } else {
          XafExportVatCode v{rows_->text_at(0), rows_->text_at(1), rows_->optional_text("to_pay_account_id"),
                             rows_->optional_text("to_claim_account_id")};
          w.vat_code(v);
        }
        return {};
      case Phase::Periods:
        if (!TRY(rows_->step())) {
          rows_.reset();
          w.close_section("periods");
          // The totals go out ahead of the journals they sum up, which is why start has to compute
          // them in a pass of its own.
          w.open_transactions(totals_);
          journals_.emplace(TRY(c.prepare(kJournalsSql)));
          journals_->bind_all(company_id_, year_);
          phase_ = Phase::Journals;
        } else {
          XafExportPeriod p;
          p.period_number = static_cast<std::uint8_t>(rows_->int64_at(0));
          p.period_desc = rows_->text_at(1);
          p.start_date = TRY(stored_date(rows_->text_at(2)));
          p.end_date = TRY(stored_date(rows_->text_at(3)));
          w.period(p);
        }
        return {};
      case Phase::Journals:
        if (!TRY(journals_->step())) {
          journals_.reset();
          w.finish();
          phase_ = Phase::Done;
          return {};
        }
        {
          // The journals statement stays on this row while the journal's lines are read, and moves
          // on only when the phase returns to Journals.
          const std::string jrn_id = journals_->text_at(0);
          w.open_journal(jrn_id, journals_->text_at(1), journal_type_of(*journals_));
          lines_.emplace(TRY(c.prepare(kJournalLinesSql)));
          lines_->bind_all(company_id_, jrn_id, year_);
          open_transaction_.reset();
          phase_ = Phase::Lines;
        }
        return {};
      case Phase::Lines: {
        if (!TRY(lines_->step())) {
          lines_.reset();
          // No later row announces the end of a journal's last booking, so it is closed here. A
          // journal that yielded no row has nothing to close.
          if (open_transaction_) TRY(close_transaction(w));
          open_transaction_.reset();
          w.close_journal();
          phase_ = Phase::Journals;
          return {};
        }
        const std::int64_t id = TRY(lines_->int64("tid"));
        if (open_transaction_ != id) {
          if (open_transaction_) TRY(close_transaction(w));
          const Date date = TRY(stored_date(lines_->optional_text("date").value_or("")));
          w.open_transaction(id, lines_->optional_text("tdesc").value_or(""),
                             static_cast<std::uint8_t>(lines_->int64("period_number").value_or(0)), date);
          open_transaction_ = id;
        }
        // A NULL line_nr is the LEFT JOIN's mark for a booking without lines: it is opened and
        // closed, but no line is collected.
        if (!lines_->is_null("line_nr")) pending_.push_back(TRY(line_of(*lines_, base_currency_)));
        return {};
      }
      case Phase::Done: return {};
    }
    return {};
  }

  // A booking's lines wait until its last one is read: where a rounding remainder goes depends on
  // all of them.
  Result<void> close_transaction(XafWriter& w) {
    // Adjusts the collected lines in place, so it must come before the first one is written.
    TRY(round_written_amounts(pending_));
    for (const auto& line : pending_) w.line(line);
    pending_.clear();
    w.close_transaction();
    return {};
  }

  // The read transaction, the head, the control figures over the same snapshot, then the first
  // section. The control figures round each booking's lines as the lines pass will.
  Result<void> start(XafWriter& w) {
    lease_.emplace(TRY(pool_->acquire()));
    Connection& c = **lease_;
    // Stays open across all pieces, until release. Without it, a booking posted between two pieces
    // could appear among the lines but be missing from the control figures already written.
    TRY(c.exec("BEGIN"));
    const XafExportData head = TRY(read_head(c, company_id_, year_));
    base_currency_ = head.currency_code;
    {
      auto rows = TRY(c.prepare(kTotalsSql));
      rows.bind_all(company_id_, year_);
      std::vector<XafExportLine> booking;
      std::optional<std::int64_t> booking_id;
      // Rounds and sums one complete booking, then empties the list for the next. Rounding per
      // line or over the whole year could leave totals that differ by cents from the written
      // lines.
      auto add_booking = [&]() -> Result<void> {
        TRY(round_written_amounts(booking));
        for (const auto& line : booking) TRY(totals_.add(line.amnt, line.debit_credit));
        booking.clear();
        return {};
      };
      while (TRY(rows.step())) {
        const std::int64_t id = TRY(rows.int64("tid"));
        // Runs when the id changes, before the new row is added. At the first row the list is
        // still empty and nothing is summed.
        if (booking_id != id) TRY(add_booking());
        booking_id = id;
        // Only the amount and the side are filled, as these are what the totals take.
        XafExportLine line;
        line.amnt = TRY(line_amount(rows, base_currency_)).amount;
        line.debit_credit = side_of(rows);
        booking.push_back(std::move(line));
      }
      // The last booking has no following row to trigger it.
      TRY(add_booking());
    }
    // The first write to the file. A failure in the head or the totals therefore comes before any
    // of these sections has been started.
    w.begin(head);
    w.open_section("customersSuppliers");
    rows_.emplace(TRY(c.prepare("SELECT * FROM relations WHERE company_id = ?1 ORDER BY id")));
    rows_->bind_all(company_id_);
    phase_ = Phase::Relations;
    return {};
  }

  // Ends the read transaction and gives the connection back to the pool, once the file is
  // complete, has failed, or its reader has gone.
  void release() {
    // Statements go before the COMMIT and the lease: in SQLite an unfinished SELECT would keep the
    // read transaction alive past the COMMIT. Running this again does nothing, so next and the
    // destructor may both call it.
    lines_.reset();
    journals_.reset();
    rows_.reset();
    if (lease_ && (*lease_)->in_transaction()) (void)(*lease_)->exec("COMMIT");
    lease_.reset();
  }

  std::shared_ptr<storage::Pool> pool_;
  std::string company_id_;
  std::int32_t year_;
  // Declared before the statements, so that it is destroyed after them; they belong to its
  // connection.
  std::optional<storage::Pool::Lease> lease_;
  // Shared by the phases from Relations to Periods, one query at a time. Journals and lines have
  // their own because those two are open together.
  std::optional<Statement> rows_;
  std::optional<Statement> journals_;
  std::optional<Statement> lines_;
  // The id of the booking whose element is open in the file; empty between journals.
  std::optional<std::int64_t> open_transaction_;
  std::vector<XafExportLine> pending_;
  std::string base_currency_ = "EUR";
  XafTotals totals_;
  Phase phase_ = Phase::Start;
  int depth_ = 0;
  bool finished_ = false;
  bool ledger_open_ = false;
};

}  // namespace

// Checks the year before anything is streamed, so an impossible one fails here. Database errors
// show up later, from the producer's calls.
Result<http::BodyProducer> open_xaf_export_stream(std::shared_ptr<storage::Pool> pool, std::string company_id,
                                                  std::int32_t year) {
  TRY(core::date_from_ymd(year, 1, 1));
  TRY(core::date_from_ymd(year, 12, 31));
  auto stream = std::make_shared<ExportStream>(std::move(pool), std::move(company_id), year);
  // Copies of the producer share one stream and its position. When the last copy is dropped, even
  // halfway through the file, the destructor gives the connection back.
  return http::BodyProducer([stream](std::string& out) { return stream->next(out); });
}

}  // namespace xaf
