// The annual report's capital and stock corrections under approval rules: a correction that a
// hard rule holds back is measured by the next one, so sending the same target twice books the
// difference once, and the reply says when the entry is held.
#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"
#include "fixtures/api_server.hpp"
#include "fixtures/whole_table.hpp"
#include "support/books_invariant.hpp"

namespace {

using core::Json;
using testing_support::ApiServer;
using testing_support::HttpClient;
using testing_support::HttpResponse;
using testing_support::whole_table;

class HeldCorrections : public ::testing::Test {
 protected:
  HeldCorrections() : server(whole_table()) {}

  // A company of its own for each case, with its bookkeeper, its approver and its administrator.
  void open_company(const std::string& id) {
    company = id;
    server.add_company(company);
    server.db().exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES ('" + company +
                     "', '0500', 'Kapitaal', 'Balance'), ('" + company + "', '0600', 'Privé', 'Balance'), ('" +
                     company + "', '3000', 'Voorraad', 'Balance'), ('" + company +
                     "', '7000', 'Kostprijs', 'ProfitLoss'), ('" + company + "', '1100', 'Bank', 'Balance')");
    server.db().exec("INSERT INTO journals (company_id, id, description, journal_type) VALUES ('" + company +
                     "', 'MEMO', 'Memoriaal', 'Memorial'), ('" + company + "', 'BEGIN', 'Beginbalans', 'Opening')");
    clerk = as(server.add_user({"clerk_" + company, {{company, "Boekhouder"}}, {company}}));
    approver = as(server.add_user({"approver_" + company, {{company, "Boekhouder"}}, {company}}));
    admin = as(server.add_user({"admin_" + company, {{company, "Admin"}}, {company}}));
  }

  HttpClient as(const std::string& user) {
    HttpClient c = server.client();
    c.set_default_header("x-session-id", server.add_session(user));
    return c;
  }
  std::string query() const { return "?company_id=" + company; }
  std::string text(const std::string& sql) {
    auto value = server.pool().with_connection([&](storage::Connection& c) { return c.query_text(sql); });
    EXPECT_TRUE(value.has_value()) << sql;
    return value && *value ? **value : std::string();
  }

  void book(const std::string& journal, const std::string& date, const std::string& debit,
            const std::string& credit, const std::string& amount) {
    Json lines = Json::array();
    std::int64_t nr = 0;
    for (const auto& [account, side] : {std::pair{debit, "Debit"}, std::pair{credit, "Credit"}}) {
      lines.push(Json::object({{"line_nr", ++nr},
                               {"account_id", account},
                               {"effective_date", date},
                               {"description", "regel"},
                               {"amount", amount},
                               {"debit_credit", side}}));
    }
    auto reply = clerk.post_json("/api/v1/journals/book" + query() + "&force=true",
                                 Json::object({{"company_id", company},
                                               {"id", 0},
                                               {"journal_id", journal},
                                               {"description", "Boeking"},
                                               {"period_number", 1},
                                               {"fiscal_year", 2025},
                                               {"date", date},
                                               {"lines", std::move(lines)}}));
    ASSERT_EQ(reply.status, 200) << reply.body;
  }

  void add_rule(const std::string& journal, const std::string& mode) {
    const std::string clerks =
        text("SELECT id FROM groups WHERE company_id = '" + company + "' AND name = 'Boekhouder'");
    auto reply = admin.post_json("/api/v1/approvals/rules/create" + query(),
                                 Json::object({{"name", "Regel"},
                                               {"trigger", Json::object({{"type", "journal"}, {"journal_id", journal}})},
                                               {"approver_group_id", clerks},
                                               {"mode", mode}}));
    ASSERT_EQ(reply.status, 200) << reply.body;
  }

  // Approves every request still pending, one at a time.
  void approve_all() {
    for (;;) {
      const std::string id = text("SELECT id FROM approval_requests WHERE company_id = '" + company +
                                  "' AND status = 'pending' ORDER BY rowid LIMIT 1");
      if (id.empty()) return;
      auto reply = approver.post_json("/api/v1/approvals/decide" + query(),
                                      Json::object({{"id", id}, {"decision", "approve"}, {"reason", "akkoord"}}));
      ASSERT_EQ(reply.status, 200) << reply.body;
    }
  }

  // Credit minus debit (capital) or debit minus credit (stock) of the posted lines on an account.
  std::string posted_balance(const std::string& account, bool credit_side) {
    const std::string sign = credit_side ? "'Credit'" : "'Debit'";
    return text("SELECT printf('%.2f', COALESCE(SUM(CASE tl.debit_credit WHEN " + sign +
                " THEN CAST(tl.amount AS REAL) ELSE -CAST(tl.amount AS REAL) END), 0)) FROM transaction_lines tl "
                "JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
                "WHERE tl.company_id = '" + company + "' AND tl.account_id = '" + account + "' AND t.is_posted = 1");
  }

  ApiServer server;
  std::string company;
  HttpClient clerk{0}, approver{0}, admin{0};
};

TEST_F(HeldCorrections, TheSameTargetSentTwiceIsBookedOnceUnderEveryRule) {
  struct Case {
    bool stock;
    std::string mode;  // empty: no rule
  };
  int n = 0;
  for (const Case& each : {Case{true, ""}, Case{true, "soft"}, Case{true, "hard"}, Case{false, ""},
                           Case{false, "soft"}, Case{false, "hard"}}) {
    const std::string label = std::string(each.stock ? "stock" : "capital") + "/" +
                              (each.mode.empty() ? "none" : each.mode);
    SCOPED_TRACE(label);
    open_company("c" + std::to_string(++n));
    std::string path;
    std::string body;
    if (each.stock) {
      book("MEMO", "2025-03-10", "3000", "1100", "127.00");
      path = "/api/v1/annual-report/capital-mutations/book-voorraadmutation";
      body = R"({"company_id":")" + company + R"(","fiscal_year":2025,"voorraad_account_id":"3000",)"
             R"("kostprijs_account_id":"7000","target_closing_balance":"500.00"})";
    } else {
      book("BEGIN", "2025-01-01", "1100", "0500", "250.00");
      auto partner = clerk.post_json("/api/v1/annual-report/stakeholders" + query(),
                                     Json::object({{"company_id", company}, {"name", "Jan"},
                                                   {"capital_account_id", "0500"}}));
      ASSERT_EQ(partner.status, 200) << partner.body;
      path = "/api/v1/annual-report/capital-mutations/book-correction";
      body = R"({"company_id":")" + company + R"(","fiscal_year":2025,"stakeholder_id":")" +
             *partner.json()["id"].as_string() +
             R"(","target_opening_balance":"1000.00","offset_account_id":"0600"})";
    }
    if (!each.mode.empty()) add_rule(each.stock ? "MEMO" : "BEGIN", each.mode);

    auto first = clerk.post(path + query(), body, {{"content-type", "application/json"}});
    ASSERT_EQ(first.status, 200) << first.body;
    const Json booked = first.json();
    EXPECT_EQ(booked["status"], Json("booked"));
    EXPECT_EQ(booked["correction_amount"], Json(each.stock ? "373.00" : "750.00"));
    EXPECT_EQ(booked["approval"]["hard_locked"], Json(each.mode == "hard")) << first.body;
    EXPECT_EQ(booked["approval"]["count"], Json(std::int64_t{each.mode.empty() ? 0 : 1})) << first.body;

    auto second = clerk.post(path + query(), body, {{"content-type", "application/json"}});
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(second.json()["status"], Json("no-op")) << second.body;

    approve_all();
    EXPECT_EQ(posted_balance(each.stock ? "3000" : "0500", !each.stock), each.stock ? "500.00" : "1000.00");
    EXPECT_TRUE(testing_support::books_balance(server.pool(), company));
  }
}

}  // namespace
