// Every road that books refuses a booking that names what the company does not have: a journal
// or a relation it lacks (404, by name), and, where the booking's fiscal year has periods, a
// period that is none of them or a date outside the year (400, naming the field). Nothing of the
// booking, nor of what the road writes beside it, is stored. The bookings the system makes itself
// still book: in a journal of their own, and where they keep a period on purpose, in that period.
#include <functional>

#include "roads/fixture.hpp"

namespace roads_test {
namespace {

// What a booking names; each case changes one of them.
struct Names {
  std::string journal = "MEMO";
  std::string relation = "K1";
  std::int32_t year = 2026;
  std::int32_t period = 6;
  std::string date = "2026-06-03";
};

struct Case {
  const char* name;
  std::function<void(Names&)> change;
  int status;
  std::vector<std::string> named;  // texts the refusal holds
  // The name the case changes: only a road that takes it from its caller can send the case.
  bool journal = false;
  bool relation = false;
  bool period = false;  // year, period and date
};

// The roads, and which of the names each takes from its caller: the others it derives itself.
struct Road {
  const char* name;
  std::function<void(const Names&)> prepare;  // what the road needs first (a template), before the snapshot
  std::function<HttpResponse(const Names&)> book;
  bool journal = false;
  bool relation = false;
  bool period = false;
  bool in_reply = false;  // answers 200 with the refusal per item
  int status = 0;         // the status of every refusal, where the road has one of its own
};

class UnknownNamesRoads : public BookingRoads {
 protected:
  std::string snapshot() {
    return rows_of(server.pool(), {"SELECT * FROM transactions ORDER BY company_id, id",
                                   "SELECT * FROM transaction_lines ORDER BY company_id, transaction_id, line_nr",
                                   "SELECT * FROM account_period_totals ORDER BY 1, 2, 3, 4, 5",
                                   "SELECT * FROM approval_requests ORDER BY id", "SELECT * FROM margin_goods ORDER BY id",
                                   "SELECT * FROM booking_templates ORDER BY id",
                                   "SELECT * FROM bank_staging_lines ORDER BY id",
                                   "SELECT * FROM journals ORDER BY company_id, id",
                                   "SELECT * FROM relations ORDER BY company_id, id"});
  }

  static Json booking_naming(const Names& names, const std::string& amount = "50.00") {
    Json body = booking(names.date, {{"4000", amount, "Debit", names.relation}, {"1100", amount, "Credit"}});
    body.set("journal_id", names.journal);
    body.set("fiscal_year", names.year);
    body.set("period_number", names.period);
    return body;
  }

  // An audit file of acme's year 2026 whose one booking names `relation` on its first line and
  // lies in `period` on `date`.
  std::string audit_file_naming(const std::string& relation, int period, const std::string& date) {
    std::string xml = audit_file({{"1100", "Bank", "B"}, {"4000", "Kosten", "P"}}, "4000", "1100", "50.00");
    const std::string first_line_end = "</amntTp></trLine>";
    xml.insert(xml.find(first_line_end) + std::string("</amntTp>").size(), "<custSupID>" + relation + "</custSupID>");
    const std::string named_period = "<periodNumber>5</periodNumber><trDt>2026-05-04</trDt>";
    xml.replace(xml.find(named_period), named_period.size(),
                "<periodNumber>" + std::to_string(period) + "</periodNumber><trDt>" + date + "</trDt>");
    return xml;
  }
};

TEST_F(UnknownNamesRoads, EveryRoadRefusesWhatTheCompanyDoesNotHaveAndStoresNothing) {
  const std::vector<Case> cases = {
      {"a journal the company lacks", [](Names& n) { n.journal = "NOJ"; }, 404, {"Journal", "'NOJ'"}, true},
      {"a relation the company lacks", [](Names& n) { n.relation = "NOPE"; }, 404, {"Relation", "'NOPE'"}, false,
       true},
      {"period 13 of a year of twelve", [](Names& n) { n.period = 13; }, 400, {"period_number 13"}, false, false,
       true},
      {"a date outside the year",
       [](Names& n) {
         n.date = "2014-02-20";
         n.period = 2;
       },
       400, {"date 2014-02-20"}, false, false, true},
  };

  std::int64_t stored = 0;
  bool held = false;
  int templates = 0;
  std::string template_id;
  const Names valid;
  // A template is saved only with names the company has: the journal or relation a case names
  // is there while the template is saved and gone before it runs.
  const auto template_saved = [&](bool recurring) {
    return [&, recurring](const Names& n) {
      exec("DELETE FROM booking_templates");
      template_id = "huur" + std::to_string(++templates);
      const bool journal_goes = n.journal != valid.journal;
      const bool relation_goes = n.relation != valid.relation;
      if (journal_goes) {
        exec("INSERT INTO journals (company_id, id, description, journal_type) VALUES ('acme', '" + n.journal +
             "', 'Tijdelijk', 'Memorial')");
      }
      if (relation_goes) exec("INSERT INTO relations (company_id, id, name) VALUES ('acme', '" + n.relation + "', 'Tijdelijk')");
      ASSERT_EQ(save_template(template_id, "4000", recurring, n.journal, n.relation).status, 200);
      if (journal_goes) exec("DELETE FROM journals WHERE company_id = 'acme' AND id = '" + n.journal + "'");
      if (relation_goes) exec("DELETE FROM relations WHERE company_id = 'acme' AND id = '" + n.relation + "'");
    };
  };
  const std::vector<Road> roads = {
      {"journal booking", nullptr, [&](const Names& n) { return book(bookkeeper, booking_naming(n)); }, true, true,
       true},
      {"journal booking under a hard rule",
       [&](const Names&) {
         if (!held) add_hard_rule();
         held = true;
       },
       // Over the rule's 100: held for approval once stored, with its request.
       [&](const Names& n) { return book(bookkeeper, booking_naming(n, "500.00")); },
       true, true, true},
      {"booking update",
       [&](const Names&) {
         Names earlier;
         earlier.date = "2026-06-02";
         if (stored == 0) stored = book(bookkeeper, booking_naming(earlier)).json()["id"].as_int64().value_or(0);
         ASSERT_NE(stored, 0);
       },
       [&](const Names& n) {
         Json changed = booking_naming(n);
         changed.set("id", stored);
         return bookkeeper.put("/api/v1/transactions/update?company_id=acme", changed.dump(),
                               {{"content-type", "application/json"}});
       },
       true, true, true},
      {"quick booking", nullptr,
       [&](const Names& n) {
         return bookkeeper.post_json("/api/v1/transactions/quick-book?company_id=acme",
                                     Json::object({{"company_id", "acme"},
                                                   {"kind", "expense"},
                                                   {"amount_inc_vat", "50"},
                                                   {"vat_rate", 0},
                                                   {"date", n.date},
                                                   {"category_account_id", "4000"},
                                                   {"payment_account_id", "1100"},
                                                   {"relation_id", n.relation}}));
       },
       false, true},
      {"batch", nullptr,
       [&](const Names& n) {
         return bookkeeper.post_json("/api/v1/journals/book-batch?company_id=acme",
                                     Json::object({{"company_id", "acme"},
                                                   {"items", Json::array({Json::object({{"date", n.date},
                                                                                        {"journal_id", n.journal},
                                                                                        {"description", "Papier"},
                                                                                        {"expense_account_id", "4000"},
                                                                                        {"counter_account_id", "1100"},
                                                                                        {"relation_id", n.relation},
                                                                                        {"amount", "50"}})})}}));
       },
       true, true, false, true},
      {"import of entries", nullptr,
       [&](const Names& n) {
         return bookkeeper.post_json(
             "/api/v1/journals/import-entries?company_id=acme",
             Json::object({{"company_id", "acme"},
                           {"entries", Json::array({Json::object(
                                           {{"date", n.date},
                                            {"journal_id", n.journal},
                                            {"description", "Memo"},
                                            {"lines", Json::array({Json::object({{"account_id", "4000"},
                                                                                 {"debit", "50"},
                                                                                 {"relation_id", n.relation}}),
                                                                   Json::object({{"account_id", "1100"},
                                                                                 {"credit", "50"}})})}})})}}));
       },
       true, true, false, true},
      {"template run by hand", template_saved(false),
       [&](const Names&) {
         return bookkeeper.post_json("/api/v1/templates/run-one?company_id=acme",
                                     Json::object({{"company_id", "acme"}, {"id", template_id}}));
       },
       true, true},
      {"due templates run by hand", template_saved(true),
       [&](const Names&) {
         return bookkeeper.post_json("/api/v1/templates/run-recurring?company_id=acme",
                                     Json::object({{"company_id", "acme"}}));
       },
       true, true, false, true},
      {"margin purchase", nullptr,
       [&](const Names& n) {
         return bookkeeper.post_json("/api/v1/margin/goods?company_id=acme",
                                     Json::object({{"company_id", "acme"},
                                                   {"description", "Stoel"},
                                                   {"purchase_date", n.date},
                                                   {"purchase_price", "50.00"},
                                                   {"auto_book", true},
                                                   {"payment_account", "1100"},
                                                   {"journal_id", n.journal}}));
       },
       true},
      {"bank booking", nullptr,
       [&](const Names& n) {
         return bookkeeper.post_json(
             "/api/v1/bank/book?company_id=acme",
             Json::object({{"company_id", "acme"},
                           {"journal_id", n.journal == valid.journal ? std::string("BANK") : n.journal},
                           {"bank_account_id", "1100"},
                           {"fiscal_year", 2026},
                           {"entries", Json::array({Json::object({{"date", n.date},
                                                                  {"amount", "50.00"},
                                                                  {"credit_debit", "Debit"},
                                                                  {"description", "Huur juni"},
                                                                  {"counter_account_id", "4000"},
                                                                  {"relation_id", n.relation}})})}}));
       },
       true, true},
      {"audit file import", nullptr,
       [&](const Names& n) { return upload_audit_file(audit_file_naming(n.relation, 5, "2026-05-04")); }, false,
       true, false, false, 400},
  };

  for (const Road& road : roads) {
    // Each case differs from names that exist in one name; last, the road books with names that
    // exist, so that each refusal is the name's alone.
    for (const Case& c : cases) {
      if ((c.journal && !road.journal) || (c.relation && !road.relation) || (c.period && !road.period)) continue;
      SCOPED_TRACE(std::string(road.name) + ", " + c.name);
      Names names;
      c.change(names);
      if (road.prepare) road.prepare(names);
      const std::string before = snapshot();
      const HttpResponse reply = road.book(names);
      EXPECT_EQ(reply.status, road.in_reply ? 200 : road.status != 0 ? road.status : c.status) << reply.body;
      for (const auto& text : c.named) EXPECT_NE(reply.body.find(text), std::string::npos) << reply.body;
      EXPECT_EQ(snapshot(), before);
    }
    SCOPED_TRACE(std::string(road.name) + ", names that exist");
    if (road.prepare) road.prepare(valid);
    const std::string before = snapshot();
    const HttpResponse reply = road.book(valid);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(snapshot(), before) << reply.body;
  }
}

// The bookings the system derives book in the journal of their settings, made where the company
// has none of that id, and keep the periods they mean: the closing entry period 12, the opening
// balance period 0, an audit file's booking its year and period whatever its date, a year-end
// stock correction period 13.
TEST_F(UnknownNamesRoads, TheSystemsOwnBookingsStillBookWithThePeriodsTheyMean) {
  exec("INSERT INTO settings (company_id, key, value) VALUES ('acme', 'memo_journal', 'SLUIT'), "
       "('acme', 'fx_journal_id', 'KOERS')");
  const auto stored = [&](const std::string& where) {
    return count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme' AND " + where);
  };

  const auto imported = upload_audit_file(audit_file_naming("K1", 13, "2025-12-31"));
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(stored("fiscal_year = 2026 AND period_number = 13 AND date = '2025-12-31' AND journal_id = 'IMP'"), 1);

  const auto corrected = bookkeeper.post_json(
      "/api/v1/annual-report/capital-mutations/book-voorraadmutation?company_id=acme",
      Json::object({{"company_id", "acme"},
                    {"fiscal_year", 2026},
                    {"voorraad_account_id", "3000"},
                    {"kostprijs_account_id", "7000"},
                    {"mutation_amount", "500"},
                    {"period_number", 13}}));
  ASSERT_EQ(corrected.status, 200) << corrected.body;
  EXPECT_EQ(stored("fiscal_year = 2026 AND period_number = 13 AND journal_id = 'SLUIT'"), 1);

  add_foreign_invoice(admin);
  const auto revalued =
      admin.post_json("/api/v1/currency/revalue/apply?company_id=acme&year=2026&period=6", Json::object({}));
  ASSERT_EQ(revalued.status, 200) << revalued.body;
  EXPECT_EQ(revalued.json()["status"], Json("posted"));
  EXPECT_EQ(stored("journal_id = 'KOERS' AND fiscal_year = 2026 AND period_number = 6"), 1);

  const auto closed = admin.post_json("/api/v1/yearend/2026/close?company_id=acme", Json::object({}));
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(closed.json()["opening_balance_generated"], Json(true)) << closed.body;
  EXPECT_EQ(stored("journal_id = 'SLUIT' AND fiscal_year = 2026 AND period_number = 12 AND date = '2026-12-31'"), 1);
  EXPECT_EQ(stored("journal_id = 'BEGIN' AND fiscal_year = 2027 AND period_number = 0 AND date = '2027-01-01'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM journals WHERE company_id = 'acme' AND id IN ('SLUIT', 'KOERS') "
                  "AND journal_type = 'Memorial'"),
            2);
}

// A road that derives year and period from the date alone, for a date that no period holds,
// counts them from the fiscal year's start month: a company whose years start in July and has
// periods from July 2026 books 10 March 2026 in fiscal year 2025, not in 2026, whose periods do
// not hold it.
TEST_F(UnknownNamesRoads, ADateNoPeriodHoldsTakesTheYearItsFiscalCalendarGivesIt) {
  server.add_company("juli");
  exec("INSERT INTO settings (company_id, key, value) VALUES ('juli', 'fiscal_year_start_month', '7')");
  exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES ('juli', '4000', 'Kosten', "
       "'ProfitLoss'), ('juli', '1100', 'Bank', 'Balance')");
  exec("INSERT INTO journals (company_id, id, description, journal_type) VALUES ('juli', 'INKOOP', 'Inkoop', "
       "'Purchase')");
  ASSERT_TRUE(storage::create_fiscal_periods(server.pool(), "juli", 2026).has_value());
  exec("INSERT INTO user_groups (company_id, user_id, group_id) SELECT 'juli', '" + admin_id +
       "', id FROM groups WHERE company_id = 'juli' AND name = 'Admin'");
  exec("INSERT INTO user_companies (user_id, company_id) VALUES ('" + admin_id + "', 'juli')");

  const auto booked = admin.post_json("/api/v1/transactions/quick-book?company_id=juli",
                                      Json::object({{"company_id", "juli"},
                                                    {"kind", "expense"},
                                                    {"amount_inc_vat", "50"},
                                                    {"vat_rate", 0},
                                                    {"date", "2026-03-10"},
                                                    {"category_account_id", "4000"},
                                                    {"payment_account_id", "1100"}}));
  ASSERT_EQ(booked.status, 200) << booked.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'juli' AND fiscal_year = 2025 "
                  "AND period_number = 9"),
            1);
}

}  // namespace
}  // namespace roads_test
