// Draft review and confirmation into the journal over the real server: list, count, get, update,
// confirm (once, also under concurrent confirms), reject, auto-confirm by policy, closed periods;
// the PSD2 and payout-matching refusals.
#include <algorithm>
#include <map>
#include <thread>

#include "integrations/fixture.hpp"
#include "storage/fiscal_periods.hpp"

namespace integrations_test {
namespace {

// Drives the draft endpoints over HTTP and checks their replies against what the database holds. A
// test hands items to sync_drafts, which creates an integration, has the fake serve the items,
// runs a sync and gives back the draft ids keyed by external id. The test then reads, edits,
// confirms or rejects by those ids, and bookings() tells how many transactions acme has
// afterwards. The items must be scripted before the sync runs. A confirmed draft can't be
// confirmed or rejected again, so a test that needs another booking syncs another item.
class Drafts : public IntegrationsApi {
 protected:
  // Syncs the items into a new integration; the draft ids by external id.
  std::map<std::string, std::string> sync_drafts(Json items, Json config = Json::object()) {
    // The running number keeps the names apart, because a second integration with the same
    // provider and name in one company is refused. The first call makes "Shop 1", the next "Shop
    // 2".
    const std::string id = create_integration("Shop " + std::to_string(++integrations_made_), std::move(config));
    integration_id = id;
    script_items(std::move(items));
    auto synced = post("/api/v1/integrations/sync?company_id=acme&id=" + id);
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and so don't
    // compile in a function that returns a map.
    EXPECT_EQ(synced.status, 200) << synced.body;
    std::map<std::string, std::string> ids;
    auto read = server.pool().with_connection([&](storage::Connection& c) -> core::Result<void> {
      // Selects by the new integration, so drafts of an earlier call with the same external id
      // don't mix in. A caller who looks up an external id the sync didn't store gets an empty id
      // from the map, not an exception.
      auto row = TRY(c.prepare("SELECT external_id, id FROM integration_events WHERE integration_id = ?1"));
      row.bind_all(id);
      while (TRY(row.step())) ids[row.text_at(0)] = row.text_at(1);
      return {};
    });
    EXPECT_TRUE(read.has_value());
    return ids;
  }
  // Counts transactions and not their lines: a confirmed draft with a debit and a credit line adds
  // 1.
  std::int64_t bookings() { return count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme'"); }

  std::string integration_id;
  int integrations_made_ = 0;
};

// Has one draft of each confidence high, medium and low, so that the filters and the three count
// groups have something to tell apart. The edit further down goes to tr_1 alone.
TEST_F(Drafts, ListCountGetAndUpdateAPendingDraft) {
  auto ids = sync_drafts(Json::array({item("tr_1", "10.00", "high"), item("tr_2", "5.00", "medium"), item("tr_3", "1.00", "low")}));
  auto list = client.get("/api/v1/integrations/drafts?company_id=acme");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.json()["items"].size(), 3U);
  const Json first = list.json()["items"][0];
  std::vector<std::string> keys;
  // Collects the member names in the order they were sent, so the comparison fails on a moved
  // field as well as on a missing or added one.
  for (const auto& member : *first.as_object()) keys.push_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "integration_id", "integration_name", "provider", "external_id", "event_type",
                                            "match_confidence", "matched_invoice_id", "matched_relation_id", "match_status",
                                            "processed_at", "transaction_id", "suggestion"}));
  // A limit of 0 is raised to 1 instead of giving an empty list or an error, while a limit that is
  // no number is refused with 400.
  EXPECT_EQ(client.get("/api/v1/integrations/drafts?company_id=acme&limit=0").json()["items"].size(), 1U);
  EXPECT_EQ(client.get("/api/v1/integrations/drafts?company_id=acme&status=rejected").json()["items"].size(), 0U);
  // An unknown integration id is just a filter that matches nothing: the reply is an empty list,
  // not a 404.
  EXPECT_EQ(client.get("/api/v1/integrations/drafts?company_id=acme&integration_id=x").json()["items"].size(), 0U);
  EXPECT_EQ(client.get("/api/v1/integrations/drafts?company_id=acme&limit=abc").status, 400);

  auto counted = client.get("/api/v1/integrations/drafts/count?company_id=acme");
  // Comparing the whole body pins the field order too. The three groups add up to the total, 1 + 1
  // + 1 = 3, with the low draft counted under pending_low_or_none.
  EXPECT_EQ(counted.body,
            R"({"pending_total":3,"pending_high":1,"pending_medium":1,"pending_low_or_none":1,"auto_booked_last_7d":0})");

  // The single read also carries the provider's payload, which is not among the list's fields
  // checked above.
  auto one = client.get("/api/v1/integrations/drafts/get?company_id=acme&id=" + ids["tr_1"]);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.json()["payload"]["id"], Json("tr_1"));
  EXPECT_EQ(one.json()["suggestion"]["lines"][0]["debit"], Json("10.00"));
  // The draft exists, but under acme. Asked for under beta by beta's own bookkeeper it is not
  // found, so the id alone doesn't open it.
  EXPECT_EQ(as(beta_session).get("/api/v1/integrations/drafts/get?company_id=beta&id=" + ids["tr_1"]).status, 404);
  // Reading the drafts is open to every user of the company; deciding on them is not.
  EXPECT_EQ(as(klant_session).get("/api/v1/integrations/drafts?company_id=acme").status, 200);

  // A complete replacement that still balances, 10.00 debit against 10.00 credit, but with account
  // 1100 in place of the synced 1150 and a new date and description.
  const Json suggestion = Json::object({{"date", "2024-03-06"},
                                        {"description", "Corrected"},
                                        {"lines", Json::array({Json::object({{"account_id", "1100"}, {"debit", "10.00"},
                                                                             {"credit", "0"}, {"description", "a"}}),
                                                               Json::object({{"account_id", "8000"}, {"debit", "0"},
                                                                             {"credit", "10.00"}, {"description", "b"}})})},
                                        {"issues", Json::array()}});
  // Asks for the list anew on each call and picks tr_1 out by id, so it doesn't depend on the
  // list's order. If the draft is not listed it returns a null value, which makes the comparison
  // fail instead of ending the test run.
  const auto suggestion_listed = [&] {
    const Json listed = client.get("/api/v1/integrations/drafts?company_id=acme").json();
    for (const auto& draft : *listed["items"].as_array()) {
      if (draft["id"] == Json(ids["tr_1"])) return draft["suggestion"];
    }
    return Json();
  };
  // This read has to come before the update: it asks for the very list that is checked again after
  // the edit, so an answer kept from here would show up there as the old description.
  EXPECT_EQ(suggestion_listed()["description"], Json("Item tr_1"));
  auto updated = post("/api/v1/integrations/drafts/update?company_id=acme&id=" + ids["tr_1"],
                      Json::object({{"suggestion", suggestion}, {"matched_relation_id", ""}}));
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.body, R"({"status":"updated"})");
  const Json after = client.get("/api/v1/integrations/drafts/get?company_id=acme&id=" + ids["tr_1"]).json();
  EXPECT_EQ(after["suggestion"]["description"], Json("Corrected"));
  // An empty text is stored as an empty text and is not turned into null.
  EXPECT_EQ(after["matched_relation_id"], Json(""));
  // The list asked for just before the edit is not answered again from what was read then.
  EXPECT_EQ(suggestion_listed()["description"], Json("Corrected"));
  // The debit here is the JSON number 5 while the credit is a text. Amounts in a suggestion must
  // be texts, so the body is refused as unreadable with 422 before it can replace the stored
  // suggestion.
  auto number = client.post("/api/v1/integrations/drafts/update?company_id=acme&id=" + ids["tr_1"],
                            R"({"suggestion":{"date":"d","description":"x","lines":[{"account_id":"1","debit":5,"credit":"0","description":"d"}],"issues":[]}})",
                            {{"content-type", "application/json"}});
  EXPECT_EQ(number.status, 422) << number.body;
  // An empty body passes as an update that names no fields, so what is reported is the unknown id.
  EXPECT_EQ(post("/api/v1/integrations/drafts/update?company_id=acme&id=nope", Json::object()).status, 404);
}

// Follows one draft from confirmation to the rows it leaves: the two lines, the transaction and
// the link back on the draft. Then it tries to confirm or reject it once more.
TEST_F(Drafts, ConfirmBooksTheLinesInOrderAndLinksTheBooking) {
  auto ids = sync_drafts(Json::array({item("tr_1", "10.00", "high")}));
  auto confirmed = post("/api/v1/integrations/drafts/confirm?company_id=acme&id=" + ids["tr_1"]);
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_EQ(confirmed.json()["status"], Json("confirmed"));
  // If the reply has no id, -1 is used, so the counts below come out as 0 and fail rather than the
  // test reading a missing value.
  const auto transaction_id = confirmed.json()["transaction_id"].as_int64().value_or(-1);
  // Each alternative ties a line number to its account, side and amount. Had the lines been stored
  // in swapped order, neither alternative would match and the count would be 0 instead of 2.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'acme' AND transaction_id = " +
                  std::to_string(transaction_id) +
                  " AND ((line_nr = 1 AND account_id = '1150' AND debit_credit = 'Debit' AND amount = '10.00') OR "
                  "(line_nr = 2 AND account_id = '8000' AND debit_credit = 'Credit' AND amount = '10.00'))"),
            2);
  // Journal BANK comes from the integration's sync_journal_id, as the confirmation names none. The
  // item's date 2024-03-05 puts the booking in period 3 of fiscal year 2024.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme' AND journal_id = 'BANK' AND "
                  "fiscal_year = 2024 AND period_number = 3 AND date = '2024-03-05'"),
            1);
  const Json draft = client.get("/api/v1/integrations/drafts/get?company_id=acme&id=" + ids["tr_1"]).json();
  EXPECT_EQ(draft["match_status"], Json("confirmed"));
  // The confirm reply gives the transaction id as a number, the draft gives the same id as a text,
  // hence the conversion.
  EXPECT_EQ(draft["transaction_id"], Json(std::to_string(transaction_id)));

  // The two endpoints answer differently for a draft that is already confirmed: confirm reports a
  // config error, reject reports 404 as if there were no such draft. An id that doesn't exist gets
  // the not_found key from confirm.
  EXPECT_EQ(error_key(post("/api/v1/integrations/drafts/confirm?company_id=acme&id=" + ids["tr_1"])), "error.integrations.config");
  EXPECT_EQ(post("/api/v1/integrations/drafts/reject?company_id=acme&id=" + ids["tr_1"]).status, 404);
  EXPECT_EQ(error_key(post("/api/v1/integrations/drafts/confirm?company_id=acme&id=nope")),
            "error.integrations.not_found");
  EXPECT_EQ(bookings(), 1);

  // The same item reaching the books again through another integration is refused.
  auto again = sync_drafts(Json::array({item("tr_1", "10.00", "high")}));
  // The second integration did get a draft of its own. An unknown id would have given not_found,
  // so the config error shows that the refusal comes at confirmation and not at the sync.
  EXPECT_EQ(error_key(post("/api/v1/integrations/drafts/confirm?company_id=acme&id=" + again["tr_1"])),
            "error.integrations.config");
  EXPECT_EQ(bookings(), 1);
}

// The confirmation's journal, as an object or as an array of its one value: none given (an empty
// array included) books in the integration's own journal.
TEST_F(Drafts, ConfirmTakesItsJournalFromAnObjectOrAnArrayElseTheIntegrations) {
  // A second journal beside BANK, so that a journal named in the body can be told from the
  // fallback.
  exec("INSERT INTO journals (company_id, id, description, journal_type) VALUES ('acme', 'MEMO', 'Memoriaal', 'Memorial')");
  struct Case {
    std::string body;
    std::string journal;
  };
  // The first four bodies name no journal and fall back to BANK. The last two name MEMO, once by
  // position in an array and once by key, where the unknown key "other" is ignored.
  const std::vector<Case> booked = {{"{}", "BANK"},       {R"({"journal_id":null})", "BANK"},
                                    {"[]", "BANK"},       {"[null]", "BANK"},
                                    {R"(["MEMO"])", "MEMO"}, {R"({"other":1,"journal_id":"MEMO"})", "MEMO"}};
  Json items = Json::array();
  // One item per case with its own external id, tr_0 to tr_5, because a draft can be confirmed
  // once and an item already booked is refused.
  for (std::size_t i = 0; i < booked.size(); ++i) items.push(item("tr_" + std::to_string(i), "10.00"));
  auto ids = sync_drafts(items);
  for (std::size_t i = 0; i < booked.size(); ++i) {
    const Case& c = booked[i];
    // Sends the body as raw text, so that the server reads exactly what the table holds.
    auto reply = client.post("/api/v1/integrations/drafts/confirm?company_id=acme&id=" + ids["tr_" + std::to_string(i)],
                             c.body, {{"content-type", "application/json"}});
    ASSERT_EQ(reply.status, 200) << c.body << ": " << reply.body;
    const auto transaction = reply.json()["transaction_id"].as_int64().value_or(-1);
    // Checks the stored transaction rather than the reply, since the journal must have reached the
    // books.
    EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme' AND id = " + std::to_string(transaction) +
                    " AND journal_id = '" + c.journal + "'"),
              1)
        << c.body;
  }

  // A repeated key and a value that is no record are refused before anything is booked.
  auto refused = sync_drafts(Json::array({item("tr_r", "10.00")}));
  // Both unreadable bodies can go to the same draft, because a body refused with 422 leaves it
  // unconfirmed.
  const std::string target = "/api/v1/integrations/drafts/confirm?company_id=acme&id=" + refused["tr_r"];
  // The first body is an object with one key given twice; neither value wins. The second is a bare
  // text, which is neither of the two accepted forms.
  const std::pair<std::string, std::string> unreadable[] = {
      {R"({"journal_id":"MEMO","journal_id":"BANK"})", "duplicate field `journal_id`"},
      {R"("MEMO")", "expected struct ConfirmBody"}};
  for (const auto& [body, message] : unreadable) {
    auto reply = client.post(target, body, {{"content-type", "application/json"}});
    EXPECT_EQ(reply.status, 422) << body;
    EXPECT_NE(reply.body.find(message), std::string::npos) << reply.body;
  }
  // The six readable bodies gave six transactions, and the two refused ones added nothing.
  EXPECT_EQ(bookings(), static_cast<std::int64_t>(booked.size()));
}

// Six clients confirm the same draft at once. One must win with 200, the other five must get 400,
// and the books must hold a single transaction.
TEST_F(Drafts, ConcurrentConfirmsOfOneDraftBookItOnce) {
  auto ids = sync_drafts(Json::array({item("tr_1", "10.00", "high")}));
  const std::string target = "/api/v1/integrations/drafts/confirm?company_id=acme&id=" + ids["tr_1"];
  // Sized before the threads start, so each thread writes to its own element and no lock is
  // needed.
  std::vector<int> statuses(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    // The index is copied because the loop changes it while threads run. The rest is captured by
    // reference, which holds because the threads are joined before those variables go out of
    // scope.
    threads.emplace_back([&, i] {
      // Each thread has a client of its own, with the bookkeeper's session set on it, instead of
      // sharing the fixture's client.
      HttpClient own = server.client();
      own.set_default_header("x-session-id", bookkeeper_session);
      statuses[i] = own.post_json(target, Json::object()).status;
    });
  }
  // The statuses may be read only after the joins, when no thread can still be writing them.
  for (auto& t : threads) t.join();
  // 1 and 5 make up all 6 replies, so a thread that ended with some other status, such as a 500,
  // would fail one of the two counts.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 400), 5);
  EXPECT_EQ(bookings(), 1);
}

// Takes four drafts through different reasons for refusal and checks at the end that no
// transaction was made and that the drafts still wait for review. A refused confirmation must not
// use up its draft.
TEST_F(Drafts, RefusedConfirmationsBookNothing) {
  // tr_2 has a zero amount and tr_4 a date in month 13. tr_1 and tr_3 arrive in good order and are
  // spoiled later by changing their stored suggestion.
  auto ids = sync_drafts(Json::array({item("tr_1", "10.00"), item("tr_2", "0", "high"), item("tr_3", "7.00"),
                                      item("tr_4", "3.00", "high", "2024-13-01T00:00:00Z")}));
  // Writes the suggestion straight into the table: no lines and one open issue.
  exec("UPDATE integration_events SET suggested_lines_json = '{\"date\":\"2024-03-05\",\"description\":\"x\",\"lines\":[],"
       "\"issues\":[\"integrations.draft.issue.revenue_missing\"]}' WHERE id = '" + ids["tr_3"] + "'");
  EXPECT_EQ(error_key(post("/api/v1/integrations/drafts/confirm?company_id=acme&id=" + ids["tr_2"])), "error.integrations.config");
  EXPECT_EQ(error_key(post("/api/v1/integrations/drafts/confirm?company_id=acme&id=" + ids["tr_3"])), "error.integrations.config");
  EXPECT_EQ(error_key(post("/api/v1/integrations/drafts/confirm?company_id=acme&id=" + ids["tr_4"])), "error.integrations.config");
  // A journal the confirmation names that the company lacks is not found; an account of the
  // suggestion that it lacks is the draft's fault.
  auto no_journal = client.post_json("/api/v1/integrations/drafts/confirm?company_id=acme&id=" + ids["tr_1"],
                                     Json::object({{"journal_id", "NOPE"}}));
  EXPECT_EQ(no_journal.status, 404);
  EXPECT_EQ(no_journal.json()["error_params"].dump(), R"({"entity":"Journal","id":"NOPE"})");
  // Replaces account 1150 in the stored suggestion by 9999, which is not in acme's chart.
  exec("UPDATE integration_events SET suggested_lines_json = replace(suggested_lines_json, '1150', '9999') WHERE id = '" +
       ids["tr_1"] + "'");
  EXPECT_EQ(error_key(post("/api/v1/integrations/drafts/confirm?company_id=acme&id=" + ids["tr_1"])), "error.integrations.config");
  // A closed period.
  ASSERT_TRUE(storage::create_fiscal_periods(server.pool(), "acme", 2024).has_value());
  // Puts account 1150 back first, so that the closed period is the one thing left that can stop
  // tr_1.
  exec("UPDATE integration_events SET suggested_lines_json = replace(suggested_lines_json, '9999', '1150') WHERE id = '" +
       ids["tr_1"] + "'");
  // tr_1 is dated 2024-03-05 and so falls in period 3, the one closed here.
  exec("UPDATE fiscal_periods SET status = 'Closed' WHERE company_id = 'acme' AND fiscal_year = 2024 AND period_number = 3");
  EXPECT_EQ(error_key(post("/api/v1/integrations/drafts/confirm?company_id=acme&id=" + ids["tr_1"])), "error.integrations.config");
  EXPECT_EQ(bookings(), 0);
  // The four drafts are still pending_review after the refusals, so they can be corrected and
  // tried again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE match_status = 'pending_review'"), 4);
  EXPECT_EQ(as(klant_session).post_json("/api/v1/integrations/drafts/confirm?company_id=acme&id=" + ids["tr_1"], Json::object()).status,
            400);

  // A draft that can't be confirmed can still be rejected. Rejecting works once: the second
  // attempt finds no open draft and gets 404.
  EXPECT_EQ(post("/api/v1/integrations/drafts/reject?company_id=acme&id=" + ids["tr_3"]).body, R"({"status":"rejected"})");
  auto twice = post("/api/v1/integrations/drafts/reject?company_id=acme&id=" + ids["tr_3"]);
  EXPECT_EQ(twice.status, 404);
  EXPECT_EQ(twice.json()["error_params"]["entity"], Json("IntegrationDraft"));
}

// Confirmation by policy happens during the sync itself; this test sends no confirm request.
TEST_F(Drafts, GreenOnlyAutoConfirmsHighConfidenceOnly) {
  auto ids = sync_drafts(Json::array({item("tr_h", "10.00", "high"), item("tr_m", "4.00", "medium"),
                                      item("tr_l", "2.00", "low"), item("tr_n", "1.00", "none")}),
                         Json::object({{"auto_confirm_mode", "green_only"}}));
  // Of the four confidences high, medium, low and none, green_only books the high one, which makes
  // 1.
  EXPECT_EQ(bookings(), 1);
  auto status = [&](const std::string& external) {
    return client.get("/api/v1/integrations/drafts/get?company_id=acme&id=" + ids[external]).json()["match_status"];
  };
  // A draft booked by policy ends as auto_booked, which sets it apart from the confirmed status of
  // a draft booked by a user.
  EXPECT_EQ(status("tr_h"), Json("auto_booked"));
  EXPECT_EQ(status("tr_m"), Json("pending_review"));
  EXPECT_EQ(client.get("/api/v1/integrations/drafts/count?company_id=acme").json()["auto_booked_last_7d"], Json(1));

  // The mode belongs to the integration, so this second one can run on another policy. The total
  // moves from 1 to 2, one more booking for the two items.
  auto always = sync_drafts(Json::array({item("tr_a", "3.00", "medium"), item("tr_b", "3.00", "HIGH")}),
                            Json::object({{"auto_confirm_mode", "always"}}));
  EXPECT_EQ(bookings(), 2);
}

// Covers refusals that need no bank or provider to answer: no consent may be stored by them, and
// matching payouts without synced data finds nothing.
TEST_F(Drafts, Psd2AndPayoutMatchingRefusals) {
  const std::string mollie = create_integration("Shop");
  const std::string start_target = "/api/v1/integrations/psd2/start-consent?company_id=acme";
  // Consent is asked for an integration of kind mollie, which is refused as a config error.
  auto start = post(start_target, Json::object({{"company_id", "acme"}, {"id", mollie}, {"bank_id", "ING"}}));
  EXPECT_EQ(error_key(start), "error.integrations.config");
  // The tink integration is created with a client_id and no config, so creation succeeds and the
  // gap shows when consent is started.
  auto tink = post("/api/v1/integrations?company_id=acme",
                   Json::object({{"provider", "tink"}, {"name", "Bank"}, {"credentials", Json::object({{"client_id", "c"}})}}));
  const std::string tink_id = *tink.json()["id"].as_string();
  EXPECT_EQ(error_key(post(start_target, Json::object({{"company_id", "acme"}, {"id", tink_id}, {"bank_id", "ING"}}))),
            "error.integrations.config");  // no redirect_uri
  // The body's company is the one acted on and checked.
  EXPECT_EQ(post(start_target, Json::object({{"company_id", "beta"}, {"id", tink_id}, {"bank_id", "ING"}})).status, 403);
  EXPECT_EQ(count("SELECT COUNT(*) FROM psd2_consents"), 0);

  // A client without a session. The callback answers it with a redirect to the page, where the
  // error key travels in the query, and a call without any state gets a plain 400.
  HttpClient anonymous = server.client();
  auto callback = anonymous.get("/api/v1/integrations/psd2/callback?state=abc");
  EXPECT_EQ(callback.status, 303);
  EXPECT_EQ(callback.header("location"), std::optional<std::string>("/integraties.html?psd2=error.psd2.unknown_state"));
  EXPECT_EQ(anonymous.get("/api/v1/integrations/psd2/callback").status, 400);

  auto matched = post("/api/v1/integrations/match-payouts?company_id=acme&id=" + mollie);
  // Nothing was synced for this integration, so there is nothing to match and the reply is a count
  // of 0, not an error.
  EXPECT_EQ(matched.body, R"({"matched":0})");
  EXPECT_EQ(error_key(post("/api/v1/integrations/match-payouts?company_id=acme&id=nope")),
            "error.integrations.not_found");
}

}  // namespace
}  // namespace integrations_test
