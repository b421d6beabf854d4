// A migrated database with company "acme", and builders for rules, groups, users and bookings.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "storage/records.hpp"
#include "storage/repositories.hpp"
#include "support/database.hpp"

namespace approvals_test {

inline core::Decimal dec(std::string_view text) { return core::Decimal::parse(text).value(); }

inline storage::TransactionLine line(std::int64_t nr, std::string_view amount, storage::DebitCredit side) {
  storage::TransactionLine l;
  l.line_nr = nr;
  l.account_id = side == storage::DebitCredit::Debit ? "1300" : "8000";
  l.effective_date = core::Date::parse("2024-03-15").value();
  l.description = "line";
  l.amount = dec(amount);
  l.debit_credit = side;
  return l;
}
inline storage::TransactionLine debit(std::int64_t nr, std::string_view amount) {
  return line(nr, amount, storage::DebitCredit::Debit);
}
inline storage::TransactionLine credit(std::int64_t nr, std::string_view amount) {
  return line(nr, amount, storage::DebitCredit::Credit);
}

inline storage::Transaction booking(std::string journal_id, std::vector<storage::TransactionLine> lines,
                                    std::string company = "acme") {
  storage::Transaction t;
  t.company_id = std::move(company);
  t.journal_id = std::move(journal_id);
  t.description = "Inkoop kantoorstoelen";
  t.date = core::Date::parse("2024-03-15").value();
  t.fiscal_year = 2024;
  t.period_number = 3;
  t.lines = std::move(lines);
  return t;
}

// A balanced booking of one amount: one debit line and one credit line.
inline storage::Transaction simple_booking(std::string journal_id, std::string_view amount) {
  return booking(std::move(journal_id), {debit(1, amount), credit(2, amount)});
}

struct RuleRow {
  std::string id;
  std::string name;
  std::string trigger_json;
  std::string mode = "soft";
  int enabled = 1;
  std::int64_t sort_order = 0;
  std::optional<std::string> group = std::string("grp_approvers");
  std::string company = "acme";
};

class ApprovalDatabase : public ::testing::Test {
 protected:
  void SetUp() override { db.add_company("acme"); }

  void add_rule(const RuleRow& row) {
    auto done = db.pool().write([&](storage::Connection& c) {
      return c.execute(
          "INSERT INTO approval_rules (id, company_id, name, trigger_json, mode, enabled, sort_order, "
          "approver_group_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
          row.id, row.company, row.name, row.trigger_json, row.mode, row.enabled, row.sort_order, row.group);
    });
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }

  // Stores the booking in a transaction of its own and gives its number.
  std::int64_t store(const storage::Transaction& t) {
    auto number = db.pool().transaction([&](storage::Connection& c) { return storage::insert_transaction(c, t); });
    EXPECT_TRUE(number.has_value()) << number.error().display();
    return number.value_or(0);
  }

  std::int64_t is_posted(std::int64_t number, const std::string& company = "acme") {
    return db.count("SELECT is_posted FROM transactions WHERE company_id = '" + company +
                    "' AND id = " + std::to_string(number));
  }
  std::int64_t requests() { return db.count("SELECT COUNT(*) FROM approval_requests"); }
  std::int64_t pending_changes() { return db.count("SELECT COUNT(*) FROM pending_changes"); }

  // The requests as "rule_id:mode:required_group_id:status:transaction_id", in insertion order.
  std::vector<std::string> request_rows() {
    std::vector<std::string> rows;
    auto done = db.pool().with_connection([&](storage::Connection& c) -> core::Result<void> {
      auto s = TRY(c.prepare(
          "SELECT rule_id, mode, required_group_id, status, transaction_id FROM approval_requests ORDER BY rowid"));
      while (TRY(s.step())) {
        rows.push_back(s.text_at(0) + ":" + s.text_at(1) + ":" + s.text_at(2) + ":" + s.text_at(3) + ":" +
                       std::to_string(s.int64_at(4)));
      }
      return {};
    });
    EXPECT_TRUE(done.has_value()) << done.error().display();
    return rows;
  }

  void add_group_member(const std::string& group, const std::string& user_id, std::optional<std::string> email,
                        int active = 1, const std::string& company = "acme") {
    auto done = db.pool().transaction([&](storage::Connection& c) -> core::Result<void> {
      TRY(c.execute("INSERT OR IGNORE INTO users (id, username, password_hash, display_name, role, active, email) "
                    "VALUES (?1, ?1, 'x', ?1, 'Boekhouder', ?2, ?3)",
                    user_id, active, email));
      TRY(c.execute("INSERT INTO user_groups (company_id, user_id, group_id) VALUES (?1, ?2, ?3)", company, user_id,
                    group));
      return {};
    });
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }

  testing_support::TestDatabase db;
};

}  // namespace approvals_test
