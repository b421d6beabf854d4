// POST /api/v1/journals/import-entries books its entries in commits of up to kBookingsPerCommit:
// the reply names every entry as before, an entry the journal refuses is undone alone, the
// approval rules judge each entry, and a commit that fails costs its own entries only.
#include <set>

#include "domain/integrity.hpp"
#include "journal/bookings.hpp"
#include "journal/fixture.hpp"
#include "mail/smtp_sink.hpp"
#include "storage/settings.hpp"

namespace journal_test {
namespace {

constexpr std::size_t kPerCommit = journal::kBookingsPerCommit;
constexpr const char* kClosedText = "Period 2 of year 2024 is closed - no mutations allowed";
constexpr const char* kStorageText = "Storage error: the booking could not be stored";

class ImportCommits : public JournalApi {
 protected:
  // Entry `index` books `amount` from 4000 to 1100 and is described by its index, so that the
  // stored bookings can be traced back to their entries.
  static Json entry(std::size_t index, const std::string& date, const std::string& amount = "10.00") {
    return Json::object(
        {{"date", date},
         {"description", description_of(index)},
         {"lines", Json::array({Json::object({{"account_id", "4000"}, {"debit", amount}}),
                                Json::object({{"account_id", "1100"}, {"credit", amount}})})}});
  }
  static std::string description_of(std::size_t index) { return "Boeking " + std::to_string(index); }

  HttpResponse import(Json::Array entries) {
    return post_json("/api/v1/journals/import-entries?company_id=acme",
                     Json::object({{"company_id", "acme"}, {"entries", Json(std::move(entries))}}));
  }

  // The descriptions of the stored bookings in the order of their numbers, with their numbers.
  std::string stored(const std::string& where = "1 = 1") {
    auto value = server.pool().with_connection([&](storage::Connection& c) {
      return c.query_text("SELECT group_concat(id || ':' || description, ',') FROM (SELECT id, description FROM "
                          "transactions WHERE company_id = 'acme' AND " + where + " ORDER BY id)");
    });
    EXPECT_TRUE(value.has_value());
    return value && *value ? **value : "";
  }

  // The reply the import must give: `booked` are the entries stored, numbered from 1 in entry
  // order, and `refused` each failed entry with its message, in entry order.
  static std::string partial_reply(const std::vector<std::size_t>& booked,
                                   const std::vector<std::pair<std::size_t, std::string>>& refused) {
    Json ids = Json::array();
    for (std::size_t n = 1; n <= booked.size(); ++n) ids.push(Json(static_cast<std::int64_t>(n)));
    Json errors = Json::array();
    for (const auto& [index, message] : refused) {
      errors.push(Json::object({{"entry_index", static_cast<std::int64_t>(index)}, {"message", message}}));
    }
    return Json::object({{"status", "partial_success"}, {"ids", std::move(ids)}, {"errors", std::move(errors)}})
        .dump();
  }
  static std::string numbered(const std::vector<std::size_t>& booked) {
    std::string out;
    for (std::size_t n = 0; n < booked.size(); ++n) {
      if (n > 0) out += ",";
      out += std::to_string(n + 1) + ":" + description_of(booked[n]);
    }
    return out;
  }

  void check_integrity() {
    auto check = domain::run_integrity_check(server.pool(), "acme");
    ASSERT_TRUE(check.has_value()) << check.error().display();
  }

  // Approval mail for group grp_boek goes to the sink.
  void mail_approvers_at(const testing_support::SmtpSink& sink) {
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"smtp_host", "127.0.0.1"},
             {"smtp_port", std::to_string(sink.port())},
             {"smtp_tls", "none"},
             {"smtp_from", "boekhouding@example.nl"}}) {
      ASSERT_TRUE(storage::set_setting(server.pool(), "default", key, value).has_value());
    }
    exec("INSERT INTO users (id, username, password_hash, display_name, role, active, email) VALUES "
         "('u_fiat', 'fiat', 'x', 'Fiat', 'Boekhouder', 1, 'fiat@example.nl')");
    exec("INSERT INTO user_groups (company_id, user_id, group_id) VALUES ('acme', 'u_fiat', 'grp_boek')");
    exec("INSERT INTO approval_rules (id, company_id, name, trigger_json, mode, enabled, sort_order, "
         "approver_group_id) VALUES ('r_groot', 'acme', 'Groot', "
         R"('{"type":"amount_over","amount":"1000","side":"debit"}', 'hard', 1, 0, 'grp_boek'))");
  }
  static std::set<std::string> subjects(const std::vector<testing_support::ReceivedMail>& mails) {
    std::set<std::string> out;
    for (const auto& mail : mails) out.insert(mail.header("Subject"));
    return out;
  }
  static std::string subject_of(std::int64_t id) {
    return "Goedkeuring gevraagd: boeking #" + std::to_string(id) + " in dagboek MEMO";
  }
};

TEST_F(ImportCommits, EntriesAcrossSeveralCommitsAreBookedOrRefusedOneByOne) {
  add_periods(2024);
  close_period(2024, 2);
  const std::size_t total = 2 * kPerCommit + kPerCommit / 2;
  // Refused entries at both ends of the first commit, at the start of the second and in the last.
  const std::set<std::size_t> closed = {0, kPerCommit - 1, kPerCommit, 2 * kPerCommit + 3};
  Json::Array entries;
  std::vector<std::size_t> booked;
  std::vector<std::pair<std::size_t, std::string>> refused;
  for (std::size_t i = 0; i < total; ++i) {
    entries.push_back(entry(i, closed.contains(i) ? "2024-02-10" : "2024-03-10"));
    if (closed.contains(i)) {
      refused.emplace_back(i, kClosedText);
    } else {
      booked.push_back(i);
    }
  }
  auto reply = import(std::move(entries));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, partial_reply(booked, refused));
  EXPECT_EQ(stored(), numbered(booked));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'acme'"),
            2 * static_cast<std::int64_t>(booked.size()));

  // Nothing refused: every entry of every commit is booked, numbered on.
  Json::Array clean;
  for (std::size_t i = 0; i < kPerCommit + 1; ++i) clean.push_back(entry(total + i, "2024-03-11"));
  auto created = import(std::move(clean));
  ASSERT_EQ(created.status, 200) << created.body;
  const Json body = created.json();
  EXPECT_EQ(body["status"], Json("created"));
  EXPECT_EQ(body["count"], Json(static_cast<std::int64_t>(kPerCommit + 1)));
  EXPECT_EQ(body["ids"][0], Json(static_cast<std::int64_t>(booked.size() + 1)));
  EXPECT_EQ(body["ids"][kPerCommit], Json(static_cast<std::int64_t>(booked.size() + kPerCommit + 1)));
  check_integrity();
}

TEST_F(ImportCommits, ApprovalRulesHoldEachEntryAndItsApproversAreTold) {
  testing_support::SmtpSink sink;
  mail_approvers_at(sink);
  const std::size_t total = 2 * kPerCommit + 2;
  // Large entries in the first, second and last commit.
  const std::set<std::size_t> large = {1, kPerCommit + 5, 2 * kPerCommit + 1};
  Json::Array entries;
  for (std::size_t i = 0; i < total; ++i) entries.push_back(entry(i, "2024-03-10", large.contains(i) ? "5000.00" : "10.00"));
  auto reply = import(std::move(entries));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["status"], Json("created")) << reply.body;
  EXPECT_EQ(reply.json()["count"], Json(static_cast<std::int64_t>(total)));

  // Entry i is booking i + 1.
  const std::string held = "2:" + description_of(1) + "," + std::to_string(kPerCommit + 6) + ":" +
                           description_of(kPerCommit + 5) + "," + std::to_string(2 * kPerCommit + 2) + ":" +
                           description_of(2 * kPerCommit + 1);
  EXPECT_EQ(stored("is_posted = 0"), held);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE is_posted = 1"), static_cast<std::int64_t>(total - 3));
  const std::string held_ids = "2," + std::to_string(kPerCommit + 6) + "," + std::to_string(2 * kPerCommit + 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests WHERE status = 'pending' AND company_id = 'acme' AND "
                  "transaction_id IN (" + held_ids + ")"),
            3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests"), 3);
  auto mails = sink.wait_for(3);
  EXPECT_EQ(mails.size(), 3u);
  EXPECT_EQ(subjects(mails), (std::set<std::string>{subject_of(2), subject_of(static_cast<std::int64_t>(kPerCommit + 6)),
                                                    subject_of(static_cast<std::int64_t>(2 * kPerCommit + 2))}));
  check_integrity();
}

TEST_F(ImportCommits, ACommitThatFailsTurnsItsOwnEntriesIntoErrors) {
  testing_support::SmtpSink sink;
  mail_approvers_at(sink);
  add_periods(2024);
  close_period(2024, 2);
  // A booking with the marker description leaves a row whose foreign key is checked at COMMIT
  // and never holds: the statements pass, the commit of the transaction that holds it fails.
  exec("CREATE TABLE test_commit_targets (id INTEGER PRIMARY KEY)");
  exec("CREATE TABLE test_commit_marks (target INTEGER REFERENCES test_commit_targets(id) "
       "DEFERRABLE INITIALLY DEFERRED)");
  exec("CREATE TRIGGER test_commit_fails AFTER INSERT ON transactions WHEN NEW.description = 'Blokkeert' "
       "BEGIN INSERT INTO test_commit_marks (target) VALUES (-1); END");

  const std::size_t total = 3 * kPerCommit;
  const std::size_t marker = kPerCommit + 2;
  const std::set<std::size_t> closed = {3, kPerCommit + 7, 2 * kPerCommit + 1};
  const std::set<std::size_t> large = {5, kPerCommit + 9, 2 * kPerCommit + 4};
  Json::Array entries;
  std::vector<std::size_t> booked;
  std::vector<std::pair<std::size_t, std::string>> refused;
  for (std::size_t i = 0; i < total; ++i) {
    Json e = entry(i, closed.contains(i) ? "2024-02-10" : "2024-03-10", large.contains(i) ? "5000.00" : "10.00");
    if (i == marker) e.set("description", "Blokkeert");
    entries.push_back(std::move(e));
    const bool in_failing_commit = i >= kPerCommit && i < 2 * kPerCommit;
    if (closed.contains(i)) {
      refused.emplace_back(i, kClosedText);  // the journal's own refusal stays the entry's reason
    } else if (in_failing_commit) {
      refused.emplace_back(i, kStorageText);
    } else {
      booked.push_back(i);
    }
  }
  auto reply = import(std::move(entries));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, partial_reply(booked, refused));
  // The commits before and after the failing one stay booked; nothing of the failing one is.
  EXPECT_EQ(stored(), numbered(booked));
  EXPECT_EQ(count("SELECT COUNT(*) FROM test_commit_marks"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'acme'"),
            2 * static_cast<std::int64_t>(booked.size()));

  // The large entries of the stored commits are held and their approvers told; the one of the
  // failed commit raised no request and no mail.
  const auto id_of = [&](std::size_t index) {
    return static_cast<std::int64_t>(std::find(booked.begin(), booked.end(), index) - booked.begin()) + 1;
  };
  const std::int64_t first_held = id_of(5);
  const std::int64_t last_held = id_of(2 * kPerCommit + 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE is_posted = 0 AND id IN (" + std::to_string(first_held) +
                  "," + std::to_string(last_held) + ")"),
            2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests"), 2);
  auto mails = sink.wait_for(2);
  EXPECT_EQ(subjects(mails), (std::set<std::string>{subject_of(first_held), subject_of(last_held)}));
  check_integrity();
}

}  // namespace
}  // namespace journal_test
