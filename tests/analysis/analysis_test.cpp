// Dimensions, values and line tags over the real server, with bookings made through the journal
// routes.
#include "fixture.hpp"

namespace analysis_test {
namespace {

using Dimensions = AnalysisApi;

// Follows one dimension, KP, from creation through three updates. Its id stays the handle
// throughout, while the list position is used to read it back.
TEST_F(Dimensions, CreateTrimsListsInOrderAndUpdatesThreeStates) {
  auto created = post_ok("/api/v1/analysis/dimensions?company_id=acme",
                         Json::object({{"code", " KP "}, {"name", " Kostenplaats "}, {"sort_order", 1}}));
  const std::string kp = *created["id"].as_string();
  // The id is the four characters of the prefix followed by 32 more.
  EXPECT_EQ(kp.size(), 36u);
  EXPECT_EQ(kp.rfind("dim_", 0), 0u);
  EXPECT_EQ(created["status"], Json("created"));
  // A shares sort_order 1 with KP, so the tie has to be broken by code. Z gives no sort_order and
  // gets 0, which puts it first.
  post_ok("/api/v1/analysis/dimensions?company_id=acme", Json::object({{"code", "A"}, {"name", "A"}, {"sort_order", 1}}));
  post_ok("/api/v1/analysis/dimensions?company_id=acme", Json::object({{"code", "Z"}, {"name", "Z"}}));

  auto list = get_ok("/api/v1/analysis/dimensions?company_id=acme")["items"];
  // The dimensions were made as KP, A, Z and come back as Z, A, KP, so the list cannot be in order
  // of creation. The size check is fatal because the items are indexed next.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["code"], Json("Z"));
  EXPECT_EQ(list[1]["code"], Json("A"));
  EXPECT_EQ(list[2]["code"], Json("KP"));
  EXPECT_EQ(list[2]["name"], Json("Kostenplaats"));
  EXPECT_EQ(list[0]["sort_order"], Json(0));
  EXPECT_EQ(list[0]["active"], Json(true));
  EXPECT_TRUE(list[0]["description"].is_null());

  // description: a text sets it, absent keeps it, null clears it.
  const std::string update = "/api/v1/analysis/dimensions/update?company_id=acme";
  post_ok(update, Json::object({{"id", kp}, {"description", "Afdelingen"}}));
  post_ok(update, Json::object({{"id", kp}, {"name", "KP2"}}));
  // Index 2 still finds KP after its name became KP2, because the order rests on sort_order and
  // code, and neither was changed.
  auto kept = get_ok("/api/v1/analysis/dimensions?company_id=acme")["items"][2];
  EXPECT_EQ(kept["description"], Json("Afdelingen"));
  EXPECT_EQ(kept["name"], Json("KP2"));
  // The timestamp spells out its UTC offset as +00:00 and does not end in Z.
  EXPECT_NE(kept["updated_at"].as_string()->find("+00:00"), std::string::npos);
  post_ok(update, Json::object({{"id", kp}, {"description", nullptr}}));
  EXPECT_TRUE(get_ok("/api/v1/analysis/dimensions?company_id=acme")["items"][2]["description"].is_null());
  // An id that names no dimension of the company changes nothing and says so.
  auto unknown = post(update, Json::object({{"id", "dim_unknown"}, {"name", "x"}}));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json()["error_params"].dump(), R"({"entity":"AnalysisDimension","id":"dim_unknown"})");
}

// The refused bodies run against an empty table and the duplicate against a table with one row, so
// the two counts show that neither kind of refusal left anything behind.
TEST_F(Dimensions, RefusalsStoreNothing) {
  struct Case {
    Json body;
    int status;
    // An empty key means that only the status is compared.
    std::string key;
  };
  // A text that is blank after trimming is a 400 with its own key, and the no-break space U+00A0
  // counts as blank too. A wrong JSON type is a 422: active must be a boolean, so 1 fails, and
  // sort_order must be whole, so 2.5 fails.
  const Case cases[] = {
      {Json::object({{"code", "   "}, {"name", "Leeg"}}), 400, "error.analysis.dimension.code_or_name_empty"},
      {Json::object({{"code", "X"}, {"name", "\u00a0"}}), 400, "error.analysis.dimension.code_or_name_empty"},
      {Json::object({{"code", "X"}, {"name", "X"}, {"active", 1}}), 422, ""},
      {Json::object({{"code", "X"}, {"name", "X"}, {"sort_order", 2.5}}), 422, ""},
  };
  for (const Case& c : cases) {
    auto reply = post("/api/v1/analysis/dimensions?company_id=acme", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body.dump() << " -> " << reply.body;
    if (!c.key.empty()) {
      EXPECT_EQ(reply.json()["error_key"], Json(c.key));
    }
  }
  // The count must be taken before the next line stores the first dimension.
  EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_dimensions"), 0);

  dimension("KP");
  auto taken = post("/api/v1/analysis/dimensions?company_id=acme", Json::object({{"code", "KP"}, {"name", "Twee"}}));
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.json()["error_key"], Json("error.already_exists"));
  // For a duplicate, the id in the error is the code that was taken, not the generated id of the
  // existing dimension.
  EXPECT_EQ(taken.json()["error_params"]["id"], Json("KP"));
  auto missing = post("/api/v1/analysis/dimensions/delete?company_id=acme", Json::object({{"id", "dim_nope"}}));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["error_params"]["entity"], Json("AnalysisDimension"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_dimensions"), 1);
}

// The steps build on each other: value a is archived early and stays so, b is tagged, untagged and
// deleted, and the last count depends on all of it.
TEST_F(Dimensions, ValuesListArchivedOnlyOnRequestAndRefuseDeletionInUse) {
  const std::string project = dimension("PRJ", "Project");
  const std::string other = dimension("KP", "Kostenplaats");
  auto created = post_ok("/api/v1/analysis/values?company_id=acme",
                         Json::object({{"dimension_id", project}, {"code", " B "}, {"name", " Bouw "},
                                       {"description", " vrij "}, {"budget_amount", "1500.00"}}));
  const std::string b = *created["id"].as_string();
  // The id is the three characters of the prefix followed by 32 more.
  EXPECT_EQ(b.size(), 35u);
  EXPECT_EQ(b.rfind("av_", 0), 0u);
  // A is made after B but is listed before it, which is why B is read at index 1 below.
  const std::string a = value(project, "A");
  value(other, "A");  // the same code in another dimension

  auto all = get_ok("/api/v1/analysis/values?company_id=acme")["items"];
  // Without dimension_id the list spans both dimensions: A and B of the project and A of the other
  // one.
  ASSERT_EQ(all.size(), 3u);
  auto only = get_ok("/api/v1/analysis/values?company_id=acme&dimension_id=" + project)["items"];
  ASSERT_EQ(only.size(), 2u);
  EXPECT_EQ(only[1]["code"], Json("B"));
  EXPECT_EQ(only[1]["name"], Json("Bouw"));
  // The description keeps its outer spaces, while code and name are trimmed.
  EXPECT_EQ(only[1]["description"], Json(" vrij "));
  // Budget amounts travel as text, so the two decimals survive. A JSON number such as 12 is
  // refused with 422 further down.
  EXPECT_EQ(only[1]["budget_amount"], Json("1500.00"));
  EXPECT_EQ(only[1]["status"], Json("active"));
  EXPECT_EQ(only[1]["created_at"], only[1]["updated_at"]);

  post_ok("/api/v1/analysis/values/update?company_id=acme", Json::object({{"id", a}, {"status", "archived"}}));
  // Archiving A leaves only B in the plain list. The row itself stays and returns when
  // include_archived=true is asked for.
  EXPECT_EQ(get_ok("/api/v1/analysis/values?company_id=acme&dimension_id=" + project)["items"].size(), 1u);
  EXPECT_EQ(get_ok("/api/v1/analysis/values?company_id=acme&dimension_id=" + project + "&include_archived=true")["items"]
                .size(),
            2u);
  // A flag value that is not understood is refused instead of being read as false.
  EXPECT_EQ(client.get("/api/v1/analysis/values?company_id=acme&include_archived=yes").status, 400);
  EXPECT_EQ(post("/api/v1/analysis/values/update?company_id=acme", Json::object({{"id", a}, {"status", "weg"}})).status,
            500);
  EXPECT_EQ(post("/api/v1/analysis/values?company_id=acme",
                 Json::object({{"dimension_id", project}, {"code", "C"}, {"name", "C"}, {"budget_amount", 12}}))
                .status,
            422);
  // What a value names must exist: its dimension, its parent, its lead; and so must the value an
  // update names. Each refusal names the id and stores nothing.
  const auto values_before = count("SELECT COUNT(*) FROM analysis_values");
  // Returns the rows as one text, ordered by id so that two readings can be compared. The count
  // alone would miss an update that changed a row in place.
  const auto values = [&] {
    return testing_support::rows_of(server.pool(), {"SELECT * FROM analysis_values ORDER BY id"});
  };
  const std::string before = values();
  struct Case {
    std::string route;
    Json body;
    std::string entity;
    std::string id;
  };
  // Each body has one name that leads nowhere and is otherwise in order. The updates with a bad
  // parent or lead use the existing value a, so the error has to name the parent or the lead and
  // not the value being updated.
  const std::vector<Case> cases = {
      {"", Json::object({{"dimension_id", "dim_elders"}, {"code", "C"}, {"name", "C"}}), "AnalysisDimension",
       "dim_elders"},
      {"", Json::object({{"dimension_id", project}, {"code", "C"}, {"name", "C"}, {"parent_id", "av_nope"}}),
       "AnalysisValue", "av_nope"},
      {"", Json::object({{"dimension_id", project}, {"code", "C"}, {"name", "C"}, {"lead_user_id", "niemand"}}), "User",
       "niemand"},
      {"/update", Json::object({{"id", "av_nope"}, {"name", "X"}}), "AnalysisValue", "av_nope"},
      {"/update", Json::object({{"id", a}, {"parent_id", "av_nope"}}), "AnalysisValue", "av_nope"},
      {"/update", Json::object({{"id", a}, {"lead_user_id", "niemand"}}), "User", "niemand"},
  };
  for (const auto& c : cases) {
    auto refused = post("/api/v1/analysis/values" + c.route + "?company_id=acme", c.body);
    EXPECT_EQ(refused.status, 404) << c.body.dump() << ": " << refused.body;
    // The whole error_params object is compared, so an extra field would fail the test too.
    EXPECT_EQ(refused.json()["error_params"], Json::object({{"entity", c.entity}, {"id", c.id}})) << refused.body;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_values"), values_before);
  EXPECT_EQ(values(), before);

  const auto booking_nr = booked(simple_booking("2024-03-01", "10.00"));
  // This single tag is what blocks both deletions below: it uses value b directly and the project
  // dimension through it.
  tag(booking_nr, 1, project, b);
  auto in_use = post("/api/v1/analysis/values/delete?company_id=acme", Json::object({{"id", b}}));
  EXPECT_EQ(in_use.status, 400);
  EXPECT_EQ(in_use.json()["error_key"], Json("error.analysis.value.in_use"));
  auto dim_in_use = post("/api/v1/analysis/dimensions/delete?company_id=acme", Json::object({{"id", project}}));
  EXPECT_EQ(dim_in_use.json()["error_key"], Json("error.analysis.dimension.in_use"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_values"), 3);

  // Only once the tag is gone can the value be deleted. The untag names the line and the dimension
  // but no value, since a line holds at most one value for a dimension.
  post_ok("/api/v1/analysis/lines/untag?company_id=acme",
          Json::object({{"transaction_id", booking_nr}, {"line_nr", 1}, {"dimension_id", project}}));
  EXPECT_EQ(post_ok("/api/v1/analysis/values/delete?company_id=acme", Json::object({{"id", b}}))["status"],
            Json("deleted"));
  // Deleting twice is not silently accepted: the second call finds no value and answers 404.
  EXPECT_EQ(post("/api/v1/analysis/values/delete?company_id=acme", Json::object({{"id", b}})).status, 404);
  // A dimension without tags goes with its values.
  post_ok("/api/v1/analysis/dimensions/delete?company_id=acme", Json::object({{"id", project}}));
  // Of the three values, b was deleted by hand and the archived a went with its dimension. What
  // remains is A of the other dimension.
  EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_values"), 1);
}

using Tags = AnalysisApi;

// The tags set at the start feed the lists, the usage figures and the row counts that follow, so
// adding or removing one shifts the expected numbers further down.
TEST_F(Tags, TagListReplaceUsageAndBatchAllOrNothing) {
  const std::string kp = dimension("KP", "Kostenplaats");
  const std::string prj = dimension("PRJ", "Project");
  const std::string kp_a = value(kp, "A", "Afdeling A");
  const std::string kp_b = value(kp, "B", "Afdeling B");
  const std::string prj_x = value(prj, "X", "Project X");
  const auto first = booked(simple_booking("2024-03-01", "10.00"));
  const auto second = booked(simple_booking("2024-03-02", "20.00"));

  tag(first, 2, prj, prj_x);
  tag(first, 1, kp, kp_a);
  tag(first, 1, kp, kp_b);  // replaces A on that line
  tag(first, 1, prj, prj_x);
  auto by_booking = get_ok("/api/v1/analysis/lines/by-transaction?company_id=acme&transaction_id=" +
                           std::to_string(first))["items"];
  ASSERT_EQ(by_booking.size(), 3u);
  // Rows come by line number, and KP comes before PRJ within a line. Comparing the dumps also
  // fixes the names and order of the fields.
  EXPECT_EQ(by_booking[0].dump(),
            Json::object({{"line_nr", 1}, {"dimension_id", kp}, {"dimension_code", "KP"},
                          {"dimension_name", "Kostenplaats"}, {"dimension_icon", nullptr}, {"value_id", kp_b},
                          {"value_code", "B"}, {"value_name", "Afdeling B"}})
                .dump());
  EXPECT_EQ(by_booking[1]["dimension_code"], Json("PRJ"));
  EXPECT_EQ(by_booking[2]["line_nr"], Json(2));
  auto one_line = get_ok("/api/v1/analysis/lines?company_id=acme&transaction_id=" + std::to_string(first) +
                         "&line_nr=1")["items"];
  ASSERT_EQ(one_line.size(), 2u);
  // The list for one line leaves out line_nr, which the caller already gave, and dimension_icon.
  EXPECT_EQ(one_line[0].dump(), Json::object({{"dimension_id", kp}, {"dimension_code", "KP"},
                                              {"dimension_name", "Kostenplaats"}, {"value_id", kp_b},
                                              {"value_code", "B"}, {"value_name", "Afdeling B"}})
                                    .dump());

  tag(second, 1, prj, prj_x);
  auto usage = get_ok("/api/v1/analysis/usage?company_id=acme&value_id=" + prj_x);
  EXPECT_EQ(usage.dump(), R"({"transactions":2,"lines":3})");
  // An unknown value is no error here; it simply has no usage.
  EXPECT_EQ(get_ok("/api/v1/analysis/usage?company_id=acme&value_id=av_unknown").dump(),
            R"({"transactions":0,"lines":0})");

  // Refused tags: a value of another dimension, a line the booking does not have (both invalid),
  // and a booking, dimension or value that does not exist (not found).
  const auto tags_before = count("SELECT COUNT(*) FROM transaction_line_analysis");
  // The first body pairs dimension KP with a value of PRJ. Both exist, so the fault lies in the
  // combination and the answer is tag_invalid, not not_found.
  const std::vector<std::pair<Json, std::string>> refusals = {
      {Json::object({{"transaction_id", second}, {"line_nr", 2}, {"dimension_id", kp}, {"value_id", prj_x}}),
       "error.analysis.tag_invalid"},
      {Json::object({{"transaction_id", second}, {"line_nr", 99}, {"dimension_id", kp}, {"value_id", kp_a}}),
       "error.analysis.tag_invalid"},
      {Json::object({{"transaction_id", 999}, {"line_nr", 1}, {"dimension_id", kp}, {"value_id", kp_a}}),
       "error.not_found"},
      {Json::object({{"transaction_id", second}, {"line_nr", 1}, {"dimension_id", "dim_nope"}, {"value_id", kp_a}}),
       "error.not_found"},
      {Json::object({{"transaction_id", second}, {"line_nr", 1}, {"dimension_id", kp}, {"value_id", "av_nope"}}),
       "error.not_found"},
  };
  for (const auto& [body, key] : refusals) {
    auto refused = post("/api/v1/analysis/lines/tag?company_id=acme", body);
    // The status follows from the key: not_found goes with 404 and tag_invalid with 400.
    EXPECT_EQ(refused.status, key == "error.not_found" ? 404 : 400) << body.dump();
    EXPECT_EQ(refused.json()["error_key"], Json(key)) << refused.body;
  }

  // A batch whose second item names an unknown value stores nothing of it.
  auto item = [&](std::int64_t tx, std::int64_t line, const std::string& dim, const std::string& val) {
    return Json::object({{"transaction_id", tx}, {"line_nr", line}, {"dimension_id", dim}, {"value_id", val}});
  };
  // The bad item stands between two good ones. The first would already have been written by the
  // time the second fails, so the unchanged count shows that it was taken back.
  auto broken = post("/api/v1/analysis/lines/tag-batch?company_id=acme",
                     Json::object({{"tags", Json::array({item(second, 2, kp, kp_a), item(second, 2, prj, "av_nope"),
                                                         item(second, 1, kp, kp_a)})}}));
  EXPECT_EQ(broken.status, 404);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_line_analysis"), tags_before);

  // Both items aim at the same line and dimension. They are applied in order, so B wins. The reply
  // counts the two items handled, although only one row is left.
  auto batch = post_ok("/api/v1/analysis/lines/tag-batch?company_id=acme",
                       Json::object({{"tags", Json::array({item(second, 2, kp, kp_a), item(second, 2, kp, kp_b)})}}));
  EXPECT_EQ(batch.dump(), R"({"status":"tagged","count":2})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_line_analysis WHERE transaction_id = " + std::to_string(second) +
                  " AND line_nr = 2 AND value_id = '" + kp_b + "'"),
            1);
  // An empty batch is a success that tags nothing.
  EXPECT_EQ(post_ok("/api/v1/analysis/lines/tag-batch?company_id=acme", Json::object({{"tags", Json::array()}})).dump(),
            R"({"status":"tagged","count":0})");

  Json too_many = Json::array();
  // All 5001 items are the same valid tag, so the size is the only ground for refusing them.
  for (int i = 0; i < 5001; ++i) too_many.push(item(second, 1, kp, kp_a));
  auto large = post("/api/v1/analysis/lines/tag-batch?company_id=acme", Json::object({{"tags", too_many}}));
  EXPECT_EQ(large.status, 400);
  EXPECT_EQ(large.json()["error_key"], Json("error.analysis.too_large"));
  // Removing a tag that is not there names nothing: not found, as a booking or dimension that does
  // not exist is.
  for (const Json& body : {Json::object({{"transaction_id", second}, {"line_nr", 2}, {"dimension_id", prj}}),
                           Json::object({{"transaction_id", 999}, {"line_nr", 1}, {"dimension_id", kp}}),
                           Json::object({{"transaction_id", second}, {"line_nr", 1}, {"dimension_id", "dim_nope"}})}) {
    EXPECT_EQ(post("/api/v1/analysis/lines/untag?company_id=acme", body).status, 404) << body.dump();
  }
  EXPECT_EQ(post_ok("/api/v1/analysis/lines/untag?company_id=acme",
                    Json::object({{"transaction_id", second}, {"line_nr", 2}, {"dimension_id", kp}}))["status"],
            Json("untagged"));
}

// Tags belong to a line number of a booking. When an update leaves fewer lines, the tags on the
// numbers that remain are kept and those on the dropped numbers must go.
TEST_F(Tags, BookingUpdateDropsTagsOfVanishedLines) {
  const std::string kp = dimension("KP");
  const std::string a = value(kp, "A");
  // The debit of 70.00 equals the credits of 50.00 and 20.00. It has to balance, because the
  // fixture checks the books after the booking.
  const auto nr = booked(booking("2024-03-01", {{"4000", "70.00", "Debit"}, {"1100", "50.00", "Credit"},
                                                {"1300", "20.00", "Credit"}}));
  tag(nr, 1, kp, a);
  tag(nr, 3, kp, a);
  Json changed = simple_booking("2024-03-01", "70.00");
  // The id tells the update route which booking to replace.
  changed.set("id", nr);
  // This call uses the client directly and not the fixture's post(), so the books are next checked
  // in TearDown.
  auto updated = client.put("/api/v1/transactions/update?company_id=acme", changed.dump(),
                            {{"content-type", "application/json"}});
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_line_analysis WHERE line_nr = 1"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_line_analysis WHERE line_nr = 3"), 0);
}

// Two callers of beta, one with a session and one with an API key, try each listed route against
// acme's data. The snapshot and the tag count then show that nothing moved.
TEST_F(Tags, AnotherCompanysCallerIsRefusedEverywhereAndChangesNothing) {
  const std::string kp = dimension("KP");
  const std::string a = value(kp, "A");
  const auto nr = booked(simple_booking("2024-03-01", "10.00"));
  tag(nr, 1, kp, a);
  const std::string key = server.add_api_key(beta_user, "beta");
  HttpClient beta_key = server.client();
  beta_key.set_default_header("authorization", "Bearer " + key);

  // The bodies name acme while the query, added in the loop, names the caller's own company beta.
  // A 403 therefore shows that being allowed in the query's company is not enough.
  const std::vector<std::pair<std::string, Json>> writes = {
      {"/api/v1/analysis/dimensions", Json::object({{"company_id", "acme"}, {"code", "Y"}, {"name", "Y"}})},
      {"/api/v1/analysis/dimensions/update", Json::object({{"company_id", "acme"}, {"id", kp}, {"name", "weg"}})},
      {"/api/v1/analysis/dimensions/delete", Json::object({{"company_id", "acme"}, {"id", kp}})},
      {"/api/v1/analysis/values", Json::object({{"company_id", "acme"}, {"dimension_id", kp}, {"code", "Q"}, {"name", "Q"}})},
      {"/api/v1/analysis/values/update", Json::object({{"company_id", "acme"}, {"id", a}, {"name", "weg"}})},
      {"/api/v1/analysis/values/delete", Json::object({{"company_id", "acme"}, {"id", a}})},
      {"/api/v1/analysis/lines/tag", Json::object({{"company_id", "acme"}, {"transaction_id", nr}, {"line_nr", 2},
                                                   {"dimension_id", kp}, {"value_id", a}})},
      {"/api/v1/analysis/lines/tag-batch", Json::object({{"company_id", "acme"}, {"tags", Json::array()}})},
      {"/api/v1/analysis/lines/untag", Json::object({{"company_id", "acme"}, {"transaction_id", nr}, {"line_nr", 1},
                                                     {"dimension_id", kp}})},
  };
  // The snapshot covers dimensions and values. Tags are not in it and get a count of their own at
  // the end.
  const std::string before = get_ok("/api/v1/analysis/dimensions?company_id=acme").dump() +
                             get_ok("/api/v1/analysis/values?company_id=acme").dump();
  for (HttpClient* caller : {&beta_client, &beta_key}) {
    for (const auto& [path, body] : writes) {
      auto reply = post(path + "?company_id=beta", body, caller);
      EXPECT_EQ(reply.status, 403) << path << " " << reply.body;
    }
    for (const std::string& path : std::vector<std::string>{"/api/v1/analysis/dimensions", "/api/v1/analysis/values",
                                    "/api/v1/analysis/lines/by-transaction?transaction_id=1&",
                                    "/api/v1/analysis/usage?value_id=" + a + "&"}) {
      // A path that already has a query ends in & and gets the company appended; the others start
      // their query with ?.
      const std::string target = path.back() == '&' ? path + "company_id=acme" : path + "?company_id=acme";
      EXPECT_EQ(caller->get(target).status, 403) << target;
    }
  }
  EXPECT_EQ(get_ok("/api/v1/analysis/dimensions?company_id=acme").dump() +
                get_ok("/api/v1/analysis/values?company_id=acme").dump(),
            before);
  // The one tag set up above is still there, and the refused tag call added no second.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_line_analysis"), 1);
}

// The reader belongs to acme, so the company check lets the call through and the refusal comes
// from the role Klant.
TEST_F(Tags, WritesNeedTheAnalysisRight) {
  const std::string reader = server.add_user({"lezer", {{"acme", "Klant"}}, {"acme"}});
  HttpClient reader_client = server.client();
  reader_client.set_default_header("x-session-id", server.add_session(reader));
  auto refused = post("/api/v1/analysis/dimensions?company_id=acme", Json::object({{"code", "Y"}, {"name", "Y"}}),
                      &reader_client);
  // A missing right answers 400 with a key of its own, unlike the 403 given to callers of another
  // company.
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.json()["error_key"], Json("error.permission_denied"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_dimensions"), 0);
}

}  // namespace
}  // namespace analysis_test
