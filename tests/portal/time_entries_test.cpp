// Time records over the real server: recorded, listed with their filters and limits, totalled per
// kind of work and deleted, and kept from client users and other companies.
#include <gtest/gtest.h>

#include <ctime>

#include "portal/fixture.hpp"

namespace {

using namespace portal_test;

// Drives the time-entry routes of a running server through clients with different rights and
// compares the replies, error keys and stored rows with exact expectations. Entries are mostly
// created through the two helpers, or inserted directly where many rows are needed, and are then
// listed, totalled or deleted. The ids that creation returns feed the later order checks and
// delete addresses. Two tests count all rows of time_entries, so they need that table to start
// empty.
class TimeEntries : public PortalServer {
 protected:
  // The authentication layer checks the query's company, the route its body's.
  HttpResponse record(HttpClient& who, const Json& body) {
    // The query stays at acme while the body passes unchanged, so a test can leave the company out
    // of the body and still get past the query check.
    return who.post_json("/api/v1/time-entries?company_id=acme", body);
  }

  // Yields the new entry's id. The check is an EXPECT because ASSERT returns without a value and
  // does not compile in a function that returns one; a reply without an integer id yields 0.
  std::int64_t record_ok(const std::string& action, std::int64_t minutes, const std::string& date) {
    auto reply = record(clerk, Json::object({{"company_id", "acme"},
                                             {"action", action},
                                             {"minutes", minutes},
                                             {"entry_date", date}}));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json()["id"].as_int64().value_or(0);
  }
};

TEST_F(TimeEntries, RecordsTrimmedActionsWithinOneDayAndRefusesTheRest) {
  // The action has plain spaces in front and a no-break space behind, so trimming has to know more
  // than ASCII blanks. The 1440 minutes are 24 times 60, the largest value accepted.
  auto created = record(clerk, Json::object({{"company_id", "acme"},
                                             {"action", "  intake\u00a0"},
                                             {"minutes", 1440},
                                             {"note", " eerste gesprek "},
                                             {"entry_date", "2026-02-03"}}));
  ASSERT_EQ(created.status, 200) << created.body;
  // Comparing the whole text also fixes the order of the members and shows that the note is not
  // returned. The id is taken from the reply itself.
  EXPECT_EQ(created.body, R"({"status":"created","id":)" + std::to_string(*created.json()["id"].as_int64()) +
                              R"(,"company_id":"acme","action":"intake","minutes":1440,"entry_date":"2026-02-03"})");
  // The note keeps its outer spaces, unlike the action. The user comes from the session, as the
  // body names none.
  EXPECT_EQ(text("SELECT user_id || '|' || note FROM time_entries"), clerk_id + "| eerste gesprek ");

  struct Case {
    Json action;
    std::int64_t minutes;
    std::string key;
  };
  // The blank action comes with 5000 minutes, which breaks two rules at once and so proves their
  // order. The values -1 and 1441 lie one step outside the accepted range of 0 to 1440.
  const Case cases[] = {
      {"   ", 5000, "error.time_entry.action_required"},  // the action is checked first
      {"controle", -1, "error.time_entry.negative_minutes"},
      {"controle", 1441, "error.time_entry.over_24h"},
  };
  for (const auto& c : cases) {
    auto reply = record(clerk, Json::object({{"company_id", "acme"}, {"action", c.action}, {"minutes", c.minutes}}));
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(error_key(reply), c.key);
  }
  // 1.5 lies within the range, so it is refused for its form and not its size, with 422 where the
  // rules above give 400.
  auto fractional = record(clerk, Json::object({{"company_id", "acme"}, {"action", "x"}, {"minutes", 1.5}}));
  EXPECT_EQ(fractional.status, 422) << fractional.body;
  // The four refused requests left no row behind; the one row is the first creation.
  EXPECT_EQ(number("SELECT COUNT(*) FROM time_entries"), 1);

  // Without a date the day is today's in the server's local time.
  auto today = record(clerk, Json::object({{"company_id", "acme"}, {"action", "overig"}, {"minutes", 0}}));
  ASSERT_EQ(today.status, 200) << today.body;
  char expected[16];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The date takes ten characters and a terminator, which fit in the 16 bytes.
  std::strftime(expected, sizeof expected, "%Y-%m-%d", &local);
  EXPECT_EQ(*today.json()["entry_date"].as_string(), expected);
}

TEST_F(TimeEntries, ListsLatestFirstWithInclusiveFiltersAndBoundedRows) {
  // The dates sit on both bounds of the filter below, 10 and 20 January, with one entry after
  // them. Two entries share 20 January, so the order between them cannot come from the date.
  record_ok("boekingen", 30, "2026-01-10");
  const auto later = record_ok("controle", 50, "2026-01-20");
  const auto same_day = record_ok("boekingen", 15, "2026-01-20");
  record_ok("boekingen", 60, "2026-02-01");

  auto list = clerk.get("/api/v1/time-entries?company_id=acme&from=2026-01-10&to=2026-01-20");
  ASSERT_EQ(list.status, 200) << list.body;
  const Json body = list.json();
  ASSERT_EQ(body["items"].size(), 3u);
  // On the same date the entry created last comes first.
  EXPECT_EQ(body["items"][0]["id"].as_int64(), same_day);
  EXPECT_EQ(body["items"][1]["id"].as_int64(), later);
  EXPECT_EQ(*body["items"][2]["entry_date"].as_string(), "2026-01-10");
  EXPECT_EQ(body["items"][0]["user_name"], Json(text("SELECT display_name FROM users WHERE username = 'anna'")));
  // 30 + 50 + 15 = 95; the 60 minutes of February fall outside the range.
  EXPECT_EQ(body["total_minutes"].as_int64(), 95);
  EXPECT_EQ(body["recommended_actions"].dump(),
            R"(["intake","boekingen","controle","btw_aangifte","jaarrekening","klantgesprek","overig"])");

  // A negative limit is no error and still gives one row. The total covers the returned rows only:
  // 60 for the latest of the three boekingen entries, not their 105 together.
  auto one = clerk.get("/api/v1/time-entries?company_id=acme&limit=-5&action=boekingen");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.json()["items"].size(), 1u);
  EXPECT_EQ(one.json()["total_minutes"].as_int64(), 60);

  // The summary ignores both limit and action, since two groups come back. Up to 31 January
  // boekingen has 30 + 15 = 45 minutes, and controle with 50 stands before it although it was
  // entered later.
  auto summary = clerk.get("/api/v1/time-entries/summary?company_id=acme&to=2026-01-31&limit=1&action=x");
  ASSERT_EQ(summary.status, 200) << summary.body;
  EXPECT_EQ(summary.body,
            R"({"company_id":"acme","from":null,"to":"2026-01-31","total_minutes":95,"by_action":[)"
            R"({"action":"controle","minutes":50,"entries":1},{"action":"boekingen","minutes":45,"entries":2}]})");
}

TEST_F(TimeEntries, DefaultListHoldsTheHundredLatestAndTheirMinutesOnly) {
  // All rows share one date, so only the id decides which are the latest. The minutes equal the id
  // less one, provided the ids start at 1.
  for (int i = 0; i < 150; ++i) {
    server.db().exec("INSERT INTO time_entries (company_id, action, minutes, entry_date) VALUES ('acme', 'overig', " +
                     std::to_string(i) + ", '2026-03-01')");
  }
  auto list = clerk.get("/api/v1/time-entries?company_id=acme");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.json()["items"].size(), 100u);
  // That is 9950, where all 150 rows would give 11175.
  EXPECT_EQ(list.json()["total_minutes"].as_int64(), (50 + 149) * 100 / 2);  // ids 51..150 hold minutes 50..149
  // The rows were inserted without a user, so there is no name to show.
  EXPECT_EQ(list.json()["items"][0]["user_name"], Json());
  // The hundred is a default and not a ceiling: a higher limit returns every row.
  EXPECT_EQ(clerk.get("/api/v1/time-entries?company_id=acme&limit=5000").json()["items"].size(), 150u);
}

TEST_F(TimeEntries, DeletesOnlyInTheAddressedCompany) {
  const auto id = record_ok("intake", 10, "2026-01-01");
  // The outsider addresses its own company, so the refusal comes from looking up the entry within
  // beta. The deletion through acme below shows that the row survived this call.
  auto elsewhere = outsider.del("/api/v1/time-entries/" + std::to_string(id) + "?company_id=beta");
  EXPECT_EQ(elsewhere.status, 404) << elsewhere.body;
  EXPECT_EQ(elsewhere.json()["error_params"]["entity"], Json("TimeEntry"));

  auto deleted = clerk.del("/api/v1/time-entries/" + std::to_string(id) + "?company_id=acme");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, R"({"status":"deleted","id":)" + std::to_string(id) + "}");
  // Deleting twice is not silently accepted: the second call finds no entry. An id that is not a
  // number is refused as a bad request instead.
  EXPECT_EQ(clerk.del("/api/v1/time-entries/" + std::to_string(id) + "?company_id=acme").status, 404);
  EXPECT_EQ(clerk.del("/api/v1/time-entries/abc?company_id=acme").status, 400);
}

TEST_F(TimeEntries, AreReviewWorkInEveryAddressedCompany) {
  const auto id = record_ok("intake", 10, "2026-01-01");
  // A client of the company and a reader hold no review right: they read the hours but neither
  // record nor remove them; a user of another company may not address acme at all, also when the
  // company sits in the body and the query names its own.
  for (HttpClient* who : {&client, &reader}) {
    EXPECT_EQ(who->get("/api/v1/time-entries?company_id=acme").status, 200);
    EXPECT_EQ(who->get("/api/v1/time-entries/summary?company_id=acme").status, 200);
    auto deleted = who->del("/api/v1/time-entries/" + std::to_string(id) + "?company_id=acme");
    // Either status counts as a refusal; the row count at the end proves that nothing was removed.
    EXPECT_TRUE(deleted.status == 400 || deleted.status == 403) << deleted.body;
  }
  EXPECT_EQ(error_key(record(client, Json::object({{"company_id", "acme"}, {"action", "x"}, {"minutes", 1}}))),
            "error.permission_denied");
  // The query's beta is allowed to this user, so the refusal can only come from the acme in the
  // body.
  auto foreign = outsider.post_json("/api/v1/time-entries?company_id=beta",
                                    Json::object({{"company_id", "acme"}, {"action", "x"}, {"minutes", 1}}));
  EXPECT_EQ(foreign.status, 403) << foreign.body;
  EXPECT_EQ(error_key(foreign), "error.access_denied.company");
  // Without a company the body addresses "default", which this bookkeeper may not.
  EXPECT_EQ(error_key(record(clerk, Json::object({{"action", "x"}, {"minutes", 1}}))), "error.access_denied.company");
  EXPECT_EQ(outsider.get("/api/v1/time-entries?company_id=acme").status, 403);
  // Two deletions and three creations were refused, and the entry from the start is still the only
  // row.
  EXPECT_EQ(number("SELECT COUNT(*) FROM time_entries"), 1);
}

}  // namespace
