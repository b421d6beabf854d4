// Every road that stores a booking refuses a line on an account the company does not have: the
// refusal names the account, and nothing of the booking or of what the road does beside it is
// written.
#include <functional>
#include <mutex>

#include "core/log.hpp"
#include "roads/fixture.hpp"

namespace roads_test {
namespace {

// One road under test. `prepare` may be null and runs before the state is recorded, so what it
// stores does not count as a change; `book` sends the one request that must be refused. Both
// capture the test's locals by reference, so a Case must not outlive the test body.
struct Case {
  const char* name;
  std::function<void()> prepare;
  std::function<HttpResponse()> book;
  // The struct is filled by position: a case that needs `named_in_log` must spell this account out
  // first, as the confirmed draft does with "77777", true.
  std::string account = "77777";  // the account the refusal names
  // The integration routes answer with the error's key alone and log its text: the refusal names
  // the account in that log line.
  bool named_in_log = false;
};

// The warnings and errors logged while it lives.
class LoggedProblems {
 public:
  // The listener holds `this`, so the object must stay where it is until the destructor unhooks
  // it; the mutex member already rules out copying and moving.
  LoggedProblems() {
    core::log::set_listener([this](core::log::Level level, std::string_view message) {
      std::lock_guard lock(mutex_);
      // Relies on the levels being declared in rising severity. The newline keeps the end of one
      // message and the start of the next from reading as one account number.
      if (level >= core::log::Level::Warn) text_ += std::string(message) + "\n";
    });
  }
  ~LoggedProblems() { core::log::set_listener(nullptr); }
  // Returns a copy made under the lock, since a reference would let the caller read the text while
  // the listener appends to it.
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

class UnknownAccountRoads : public BookingRoads {
 protected:
  // Every row a booking road writes: the books and what the roads change beside them.
  std::string snapshot() {
    // The rows become one text that is compared whole, so each query needs its ORDER BY: the same
    // rows in another order would count as a change. A table missing from this list is not
    // watched. The chart and the journals are in it, so a road that quietly created the missing
    // account would fail too.
    return rows_of(server.pool(), {"SELECT * FROM transactions ORDER BY company_id, id",
                                   "SELECT * FROM transaction_lines ORDER BY company_id, transaction_id, line_nr",
                                   "SELECT * FROM fiscal_periods ORDER BY company_id, fiscal_year, period_number",
                                   "SELECT * FROM margin_goods ORDER BY id", "SELECT * FROM booking_templates ORDER BY id",
                                   "SELECT * FROM integration_events ORDER BY id",
                                   "SELECT * FROM bank_staging_lines ORDER BY id",
                                   "SELECT * FROM ledger_accounts ORDER BY company_id, id",
                                   "SELECT * FROM journals ORDER BY company_id, id"});
  }
};

TEST_F(UnknownAccountRoads, EveryRoadRefusesALineOnAnUnknownAccountByName) {
  // Filled by a case's `prepare` and read by its `book`. They are captured by reference because
  // their values do not exist yet when the list of cases is built.
  std::string good;
  std::string partner;
  std::int64_t stored = 0;
  // What a template or an asset names must exist when it is saved: the account is taken out of
  // the chart after the save, as a user may do.
  const auto removed_after = [&](const std::function<void()>& save) {
    // The account exists only while `save` runs. An ASSERT failing inside `save` leaves that
    // lambda alone, so the DELETE still runs and the next case again finds 77777 absent.
    exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES ('acme', '77777', 'Weg', "
         "'ProfitLoss')");
    save();
    exec("DELETE FROM ledger_accounts WHERE company_id = 'acme' AND id = '77777'");
  };
  // The cases run in this order on one database, and what a `prepare` stores stays for the cases
  // after it.
  const std::vector<Case> cases = {
      {"journal booking", nullptr,
       [&] { return book(bookkeeper, booking("2026-06-01", {{"77777", "50.00", "Debit"}, {"1100", "50.00", "Credit"}})); }},
      {"booking update",
       [&] {
         // The booking is first accepted on 4000, so that there is something to update. An answer
         // without a numeric id leaves `stored` at 0.
         stored = book(bookkeeper, booking("2026-06-01", {{"4000", "50.00", "Debit"}, {"1100", "50.00", "Credit"}}))
                      .json()["id"]
                      .as_int64()
                      .value_or(0);
       },
       [&] {
         // Same date and amounts as the stored booking, with 4000 replaced by 77777: debit and
         // credit still balance at 50.00, which leaves the account as the difference.
         Json changed = booking("2026-06-01", {{"77777", "50.00", "Debit"}, {"1100", "50.00", "Credit"}});
         changed.set("id", stored);
         return bookkeeper.put("/api/v1/transactions/update?company_id=acme", changed.dump(),
                               {{"content-type", "application/json"}});
       }},
      {"reversal of a booking whose account was removed since",
       [&] {
         // The account must exist for the booking and be gone for the reversal, hence insert,
         // book, delete. The reversal request sends only the booking's id, so 4999 in the answer
         // has to come from the stored lines and cannot be an echo of the body.
         exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES ('acme', '4999', "
              "'Weg', 'ProfitLoss')");
         stored = book(bookkeeper, booking("2026-06-02", {{"4999", "50.00", "Debit"}, {"1100", "50.00", "Credit"}}))
                      .json()["id"]
                      .as_int64()
                      .value_or(0);
         exec("DELETE FROM ledger_accounts WHERE company_id = 'acme' AND id = '4999'");
       },
       [&] {
         return bookkeeper.post_json("/api/v1/transactions/reverse?company_id=acme",
                                     Json::object({{"company_id", "acme"}, {"id", stored}}));
       },
       "4999"},
      {"quick booking", nullptr,
       [&] {
         // At a rate of 0 the 50 holds no VAT, so the unknown category account is the only one in
         // the request that the chart lacks.
         return bookkeeper.post_json("/api/v1/transactions/quick-book?company_id=acme",
                                     Json::object({{"company_id", "acme"},
                                                   {"kind", "expense"},
                                                   {"amount_inc_vat", "50"},
                                                   {"vat_rate", 0},
                                                   {"date", "2026-06-02"},
                                                   {"category_account_id", "77777"},
                                                   {"payment_account_id", "1100"}}));
       }},
      {"batch", nullptr,
       [&] {
         return bookkeeper.post_json("/api/v1/journals/book-batch?company_id=acme",
                                     Json::object({{"company_id", "acme"},
                                                   {"items", Json::array({Json::object({{"date", "2026-06-03"},
                                                                                        {"journal_id", "INKOOP"},
                                                                                        {"description", "Papier"},
                                                                                        {"expense_account_id", "77777"},
                                                                                        {"counter_account_id", "1100"},
                                                                                        {"amount", "50"}})})}}));
       }},
      {"import of entries", nullptr,
       [&] {
         return bookkeeper.post_json(
             "/api/v1/journals/import-entries?company_id=acme",
             Json::object({{"company_id", "acme"},
                           {"entries", Json::array({Json::object(
                                           {{"date", "2026-06-04"},
                                            {"description", "Memo"},
                                            {"lines", Json::array({Json::object({{"account_id", "77777"}, {"debit", "50"}}),
                                                                   Json::object({{"account_id", "1100"},
                                                                                 {"credit", "50"}})})}})})}}));
       }},
      {"bank booking", nullptr,
       [&] {
         return bookkeeper.post_json(
             "/api/v1/bank/book?company_id=acme",
             Json::object({{"company_id", "acme"},
                           {"journal_id", "BANK"},
                           {"bank_account_id", "1100"},
                           {"fiscal_year", 2026},
                           {"entries", Json::array({Json::object({{"date", "2026-06-06"},
                                                                  {"amount", "50.00"},
                                                                  {"credit_debit", "Debit"},
                                                                  {"description", "Huur juni"},
                                                                  {"counter_account_id", "77777"}})})}}));
       }},
      {"template run by hand",
       [&] { removed_after([&] { ASSERT_EQ(save_template("huur", "77777", false).status, 200); }); },
       [&] {
         // The request names the template alone; the account in the refusal comes from what was
         // saved under "huur".
         return bookkeeper.post_json("/api/v1/templates/run-one?company_id=acme",
                                     Json::object({{"company_id", "acme"}, {"id", "huur"}}));
       }},
      {"due templates run by hand",
       [&] { removed_after([&] { ASSERT_EQ(save_template("maand", "77777", true).status, 200); }); },
       [&] {
         return bookkeeper.post_json("/api/v1/templates/run-recurring?company_id=acme",
                                     Json::object({{"company_id", "acme"}}));
       }},
      {"margin purchase", nullptr,
       [&] { return buy_margin_good_booked("50.00", "77777"); }},
      {"margin sale", [&] { good = add_margin_good(); },
       [&] { return sell_margin_good(good, "77777"); }},
      {"depreciation", [&] { removed_after([&] { add_fixed_asset("77777"); }); },
       [&] { return post_depreciation(); }},
      {"capital correction", [&] { partner = add_stakeholder(); },
       [&] { return book_capital_correction(partner, "77777"); }},
      {"stock correction", nullptr,
       [&] { return book_stock_correction("77777"); }},
      {"confirmed draft", [&] { add_draft("evt-1", "77777"); },
       [&] { return confirm_draft("evt-1"); },
       "77777", true},
      {"currency revaluation",
       [&] {
         add_foreign_invoice(admin);
         // Written straight to the table, so no check on saving a setting stands in the way of an
         // account that never existed. The row stays for the later cases.
         exec("INSERT INTO settings (company_id, key, value) VALUES ('acme', 'fx_gain_account', '77777')");
       },
       [&] {
         return admin.post_json("/api/v1/currency/revalue/apply?company_id=acme&year=2026&period=6", Json::object({}));
       }},
      {"audit file import", nullptr,
       [&] { return upload_audit_file(audit_file({{"1100", "Bank", "B"}}, "77777", "1100", "50")); }},
      // The default result account missing from the chart, with and without the opening balance.
      {"year-end close", [&] { exec("DELETE FROM ledger_accounts WHERE company_id = 'acme' AND id = '99998'"); },
       [&] { return admin.post_json("/api/v1/yearend/2026/close?company_id=acme", Json::object({})); }, "99998"},
      {"year-end close without opening balance", nullptr,
       [&] {
         // Needs the case before it: that one removed 99998, and its refused close must have left
         // the year open. Run first or alone, this case would still find the account in the chart.
         return admin.post_json("/api/v1/yearend/2026/close?company_id=acme&skip_opening_balance=true",
                                Json::object({}));
       },
       "99998"},
  };

  for (const Case& road : cases) {
    SCOPED_TRACE(road.name);
    // Calling an empty std::function throws, so a null `prepare` is skipped.
    if (road.prepare) road.prepare();
    const std::string before = snapshot();
    // Made after `prepare`, so that a warning from the setup cannot pass for the refusal, and
    // unhooked at the end of each round, so that no text carries over to the next road.
    const LoggedProblems logged;
    const HttpResponse reply = road.book();
    const std::string refusal = road.named_in_log ? logged.text() : reply.body;
    // The status is only printed, not checked: roads refuse with different ones, and what counts
    // is that the text holds the account. EXPECT lets the remaining roads run after a failure.
    EXPECT_NE(refusal.find(road.account), std::string::npos) << reply.status << " " << reply.body;
    // Catches a road that writes before it refuses: a booking's header stored ahead of its
    // rejected line, for instance, would show as one more row of `transactions`.
    EXPECT_EQ(snapshot(), before);
  }
}

}  // namespace
}  // namespace roads_test
