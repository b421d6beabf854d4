// VAT codes with their rate history, the box mapping of the VAT return and the filed marks.
#include "vat/fixture.hpp"

namespace vat_test {
namespace {

// Follows two codes through creation, listing, a refused duplicate, an update and deletes of
// unknown ids. After each refusal it counts rows or reads the code back, since a status alone
// would not show that nothing was stored.
TEST_F(VatApi, CodesKeepTheirRateTextAndRefuseDuplicatesAndNumbers) {
  add_chart();
  // The accounts a code names are the company's own.
  auto unknown_account = post_text("/api/v1/vat/codes?company_id=acme",
                                   R"({"company_id":"acme","id":"H21","description":"Hoog","rate":"21.00",)"
                                   R"("to_pay_account_id":"15010","to_claim_account_id":"15999"})");
  // The chart holds 15010 but not 15999, so one unknown account is enough to refuse the whole
  // code. The count below shows that no row was left behind with only the valid account.
  EXPECT_EQ(unknown_account.status, 404) << unknown_account.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM vat_codes WHERE company_id = 'acme'"), 0);
  auto created = post_text("/api/v1/vat/codes?company_id=acme",
                           R"({"company_id":"acme","id":"H21","description":"Hoog","rate":"21.00",)"
                           R"("to_pay_account_id":"15010","to_claim_account_id":"15200"})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.body, R"({"status":"created","id":"H21"})");
  // The body may also be a JSON array, read by position: company, id, description, rate, account
  // to pay, account to claim. Both accounts are null here, and the listing below returns them as
  // null.
  ASSERT_EQ(post_text("/api/v1/vat/codes?company_id=acme",
                      R"(["acme","10","Tien","10",null,null])")
                .status,
            200);

  // Ordered as text (10 before H21); the rate comes back with its scale, accounts null when none.
  auto listed = client.get("/api/v1/vat/codes?company_id=acme");
  // Comparing the whole body fixes the key order and the rate text together. "21.00" and "10" come
  // back exactly as sent, which they would not if the rates were brought to one scale.
  EXPECT_EQ(listed.body, R"([{"company_id":"acme","id":"10","description":"Tien","rate":"10",)"
                         R"("to_pay_account_id":null,"to_claim_account_id":null},)"
                         R"({"company_id":"acme","id":"H21","description":"Hoog","rate":"21.00",)"
                         R"("to_pay_account_id":"15010","to_claim_account_id":"15200"}])");

  auto again = post_text("/api/v1/vat/codes?company_id=acme",
                         R"({"company_id":"acme","id":"H21","description":"Nog eens","rate":"9"})");
  // Apart from its id this body is acceptable, so the 409 comes from H21 being taken. The
  // description read back below is still "Hoog", so the second post did not overwrite the first.
  EXPECT_EQ(again.status, 409) << again.body;
  auto number = post_text("/api/v1/vat/codes?company_id=acme",
                          R"({"company_id":"acme","id":"X","description":"Getal","rate":21.0})");
  // A rate has to be a JSON string. The number 21.0 is refused with 422, and the message has to
  // name the field so that the caller can tell which value was wrong.
  EXPECT_EQ(number.status, 422) << number.body;
  EXPECT_NE(number.body.find("rate"), std::string::npos) << number.body;
  // The two rows are H21 and 10; neither the repeated H21 nor X added one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM vat_codes WHERE company_id = 'acme'"), 2);
  EXPECT_EQ(get_json("/api/v1/vat/codes?company_id=acme")[1]["description"], Json("Hoog"));

  // An update without an account clears it; an unknown id is not found and changes nothing.
  ASSERT_EQ(client.put("/api/v1/vat/codes/update?company_id=acme",
                       R"({"company_id":"acme","id":"H21","description":"Hoog tarief","rate":"21"})",
                       {{"content-type", "application/json"}})
                .status,
            200);
  // Index 1 is H21 because id 10 sorts before it. The update replaces the whole code: the rate
  // text becomes "21" without decimals, and the claim account that was 15200 is now null because
  // the body left it out.
  const Json code = get_json("/api/v1/vat/codes?company_id=acme")[1];
  EXPECT_EQ(code["rate"], Json("21"));
  EXPECT_TRUE(code["to_claim_account_id"].is_null());
  // An update never creates a code: the unknown id gives 404 and the count below stays at two.
  EXPECT_EQ(client.put("/api/v1/vat/codes/update?company_id=acme",
                       R"({"company_id":"acme","id":"NOPE","description":"Niets","rate":"21"})",
                       {{"content-type", "application/json"}})
                .status,
            404);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vat_codes WHERE company_id = 'acme'"), 2);
  EXPECT_EQ(client.del("/api/v1/vat/codes/delete?company_id=acme&id=NOPE").status, 404);
}

// Sets up three periods that overlap on purpose, then asks for the rate on dates around their
// edges. The same periods serve for the listing, the refusals and the deletes, so the later counts
// depend on exactly three being stored.
TEST_F(VatApi, EffectiveRateTakesTheLatestCoveringPeriodElseTheCodesOwnRate) {
  ASSERT_EQ(post_text("/api/v1/vat/codes?company_id=acme",
                      R"({"company_id":"acme","id":"L","description":"Laag","rate":"6"})")
                .status,
            200);
  // The first two periods have no end, so the one from 2012 still runs when the one from 2019
  // starts. Saving a later period does not require the earlier one to be closed first; the lookup
  // settles the overlap.
  for (const char* body : {R"({"company_id":"acme","vat_code_id":"L","rate":"6.00","valid_from":"2012-10-01"})",
                           R"({"company_id":"acme","vat_code_id":"L","rate":"9.00","valid_from":"2019-01-01"})",
                           R"({"company_id":"acme","vat_code_id":"L","rate":"0","valid_from":"2024-01-01",)"
                           R"("valid_to":"2024-06-30","description":"actie"})"}) {
    auto saved = post_text("/api/v1/vat/rates?company_id=acme", body);
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(saved.body, R"({"status":"saved"})");
  }
  // On 2019-05-01 the periods from 2012 and 2019 both cover the date, and the later start gives
  // 9.00. The end day counts, so 2024-06-30 still has rate 0, and a day later the rate is 9.00
  // again. 2012-09-30 lies before every period, so the code's own "6" is returned; the period's
  // "6.00" would show the wrong source. That reply says "fallback" and has no valid_to.
  struct Case {
    const char* date;
    const char* reply;
  } cases[] = {
      {"2019-05-01", R"({"vat_code_id":"L","date":"2019-05-01","rate":"9.00","valid_from":"2019-01-01","valid_to":null})"},
      {"2024-06-30",
       R"({"vat_code_id":"L","date":"2024-06-30","rate":"0","valid_from":"2024-01-01","valid_to":"2024-06-30"})"},
      {"2024-07-01", R"({"vat_code_id":"L","date":"2024-07-01","rate":"9.00","valid_from":"2019-01-01","valid_to":null})"},
      {"2012-09-30", R"({"vat_code_id":"L","date":"2012-09-30","rate":"6","valid_from":"fallback"})"},
  };
  for (const auto& c : cases) {
    auto reply = client.get(std::string("/api/v1/vat/rates/effective?company_id=acme&vat_code_id=L&date=") + c.date);
    EXPECT_EQ(reply.body, c.reply) << c.date;
  }
  // An unknown code is a 404, while a request without a date is a 400: no default date is filled
  // in.
  EXPECT_EQ(client.get("/api/v1/vat/rates/effective?company_id=acme&vat_code_id=Q&date=2024-01-01").status, 404);
  EXPECT_EQ(client.get("/api/v1/vat/rates/effective?company_id=acme&vat_code_id=L").status, 400);

  // Latest start first within the code.
  const Json rates = get_json("/api/v1/vat/rates?company_id=acme&vat_code_id=L");
  // With the latest start first, index 0 is the 2024 period and index 2 the one from 2012, which
  // was sent without a description. The id at index 0 is used for the delete further down.
  ASSERT_EQ(rates["items"].size(), 3u);
  EXPECT_EQ(rates["items"][0]["valid_from"], Json("2024-01-01"));
  EXPECT_TRUE(rates["items"][2]["description"].is_null());

  // Bad periods store nothing: 30 February, a rate as a number, a code the company lacks.
  EXPECT_EQ(post_text("/api/v1/vat/rates?company_id=acme",
                      R"({"company_id":"acme","vat_code_id":"L","rate":"9","valid_from":"2025-02-30"})")
                .status,
            422);
  // The date is valid here, so only the rate being a number can cause the 422. In the next post
  // both are valid and only the code ZZ is unknown, which gives 404 instead.
  EXPECT_EQ(post_text("/api/v1/vat/rates?company_id=acme",
                      R"({"company_id":"acme","vat_code_id":"L","rate":9,"valid_from":"2025-01-01"})")
                .status,
            422);
  EXPECT_EQ(post_text("/api/v1/vat/rates?company_id=acme",
                      R"({"company_id":"acme","vat_code_id":"ZZ","rate":"9","valid_from":"2025-01-01"})")
                .status,
            404);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vat_rate_periods"), 3);

  // A period of another company is not deleted through acme; deleting the code removes its periods.
  const auto first_id = rates["items"][0]["id"].as_int64().value_or(0);
  EXPECT_EQ(client.del("/api/v1/vat/rates/delete?company_id=acme&id=" + std::to_string(first_id)).body,
            R"({"status":"deleted"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM vat_rate_periods"), 2);
  // Repeating the delete gives 404, because the first call removed the row and did not just mark
  // it.
  EXPECT_EQ(client.del("/api/v1/vat/rates/delete?company_id=acme&id=" + std::to_string(first_id)).status, 404);
  EXPECT_EQ(client.del("/api/v1/vat/codes/delete?company_id=acme&id=L").body, R"({"status":"deleted"})");
  // Asking for the periods of a code that is gone is no error: get_json expects 200, and the list
  // is empty.
  EXPECT_EQ(get_json("/api/v1/vat/rates?company_id=acme&vat_code_id=L")["items"].size(), 0u);
  // The count has no company or code filter, so it would also find a period left behind without
  // its code.
  EXPECT_EQ(count("SELECT COUNT(*) FROM vat_rate_periods"), 0);
}

// Each post carries the full account list of one box and replaces what that box held. Two boxes
// are used so that a change to 1b can be seen to leave 1a alone.
TEST_F(VatApi, BoxMappingReplacesOneBoxAtATime) {
  add_chart();
  // Every account of a box is one of the company's; otherwise the box stays as it was.
  EXPECT_EQ(post_text("/api/v1/vat/ob-mapping?company_id=acme",
                      R"({"company_id":"acme","rubriek":"1a","account_ids":["80001","89999"]})")
                .status,
            404);
  // 80001 exists and 89999 does not. The valid account is not kept on its own: the list is stored
  // whole or not at all.
  EXPECT_EQ(get_json("/api/v1/vat/ob-mapping?company_id=acme")["items"].size(), 0u);
  ASSERT_EQ(post_text("/api/v1/vat/ob-mapping?company_id=acme",
                      R"({"company_id":"acme","rubriek":"1a","account_ids":["80001","15010"],"description":"Hoog"})")
                .status,
            200);
  // An account listed twice is stored once.
  auto saved = post_text("/api/v1/vat/ob-mapping?company_id=acme",
                         R"({"company_id":" acme ","rubriek":"1b","account_ids":["80002","80002"]})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  // The reply counts the entries as sent, so ["80002","80002"] gives 2 although the listing below
  // holds the account once. The company id was sent with blanks around it and still matches acme.
  EXPECT_EQ(saved.body, R"({"status":"saved","rubriek":"1b","accounts":2})");
  // Accounts come back in order of id, not as sent: 80001 and 15010 return as 15010, 80001. A box
  // saved without a description lists an empty string, not null.
  EXPECT_EQ(client.get("/api/v1/vat/ob-mapping?company_id=acme").body,
            R"({"items":[{"rubriek":"1a","account_ids":["15010","80001"],"description":"Hoog"},)"
            R"({"rubriek":"1b","account_ids":["80002"],"description":""}]})");
  // Emptying a box deletes it; a body without account_ids changes nothing.
  EXPECT_EQ(post_text("/api/v1/vat/ob-mapping?company_id=acme", R"({"company_id":"acme","rubriek":"1a"})").status, 422);
  // An empty list is a valid request that clears the box, unlike the missing list above, which is
  // refused with 422. The reply is still "saved", with 0 accounts.
  EXPECT_EQ(post_text("/api/v1/vat/ob-mapping?company_id=acme",
                      R"({"company_id":"acme","rubriek":"1b","account_ids":[]})")
                .body,
            R"({"status":"saved","rubriek":"1b","accounts":0})");
  // Only 1a remains, which also shows that the refused post for 1a did not empty it.
  EXPECT_EQ(get_json("/api/v1/vat/ob-mapping?company_id=acme")["items"].size(), 1u);
}

// Starts with refusals against an empty table, then stores four marks whose order and fields are
// checked, and last tries to withdraw one of them under different roles.
TEST_F(VatApi, FiledMarksAreStoredAsSentAndOnlyBookkeepersChangeThem) {
  // "Quarter" is refused where the lower-case "quarter" is accepted below, so the period type is
  // case-sensitive. In the second case the address names acme but the body names beta, where this
  // bookkeeper has no role, and the body's company leads to the 403.
  struct Case {
    const char* body;
    int status;
    const char* key;
  } refusals[] = {
      {R"({"company_id":"acme","fiscal_year":2025,"period_type":"Quarter","period_number":1})", 400,
       "error.invalid_period_type"},
      {R"({"company_id":"beta","fiscal_year":2025,"period_type":"quarter","period_number":1})", 403,
       "error.access_denied"},
  };
  for (const auto& c : refusals) {
    auto reply = post_text("/api/v1/vat/return-status?company_id=acme", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.json()["error_key"], Json(c.key)) << reply.body;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM vat_return_status"), 0);
  EXPECT_EQ(post_text("/api/v1/vat/return-status?company_id=acme",
                      R"({"company_id":"acme","fiscal_year":2025,"period_type":"quarter","period_number":1})")
                .body,
            R"({"status":"filed"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM vat_return_status"), 1);
  EXPECT_EQ(post_text("/api/v1/vat/return-status?company_id=acme",
                      R"({"company_id":"acme","fiscal_year":2025,"period_type":"month","period_number":2,)"
                      R"("reference":"OB-2"})")
                .body,
            R"({"status":"filed"})");

  // Numbers are not range-checked: month 13 and quarter 0 are stored and listed.
  for (const char* mark : {R"("period_type":"month","period_number":13})", R"("period_type":"quarter","period_number":0})"}) {
    // Each mark is the tail of the body, closing brace included, so the two pieces join into one
    // JSON object.
    EXPECT_EQ(post_text("/api/v1/vat/return-status?company_id=acme",
                        std::string(R"({"company_id":"acme","fiscal_year":2025,)") + mark)
                  .body,
              R"({"status":"filed"})");
  }

  const Json marks = get_json("/api/v1/vat/return-status?company_id=acme&fiscal_year=2025");
  // The order is by period type as text, then by number: month 2, month 13, quarter 0, quarter 1.
  // Month 2 before month 13 shows that numbers are compared as numbers, as text would put 13
  // first.
  ASSERT_EQ(marks["filed"].size(), 4u);
  EXPECT_EQ(marks["filed"][0]["period_type"], Json("month"));
  EXPECT_EQ(marks["filed"][0]["reference"], Json("OB-2"));
  // The mark records the id of the user who filed it, taken from the session, since no body sent
  // it.
  EXPECT_EQ(marks["filed"][0]["filed_by"], Json(bookkeeper));
  EXPECT_EQ(marks["filed"][1]["period_number"], Json(13));
  EXPECT_EQ(marks["filed"][2]["period_type"], Json("quarter"));
  EXPECT_EQ(marks["filed"][2]["period_number"], Json(0));
  EXPECT_EQ(marks["filed"][3]["period_number"], Json(1));

  // Neither a client (Klant) nor a read-only user may withdraw a filed return.
  for (const char* group : {"Klant", "Readonly"}) {
    auto reply = client_in(std::string("u_") + group, group)
                     .del("/api/v1/vat/return-status?company_id=acme&fiscal_year=2025&period_type=quarter&period_number=1");
    // Either status counts as a refusal. The mark for quarter 1 exists, so the delete does not
    // fail for want of a row, and the count of four below shows that it is still there.
    EXPECT_TRUE(reply.status == 400 || reply.status == 403) << group << ": " << reply.status << " " << reply.body;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM vat_return_status"), 4);
  // The same address now succeeds for the bookkeeper, so the refusals above came from the role and
  // not from the request.
  EXPECT_EQ(client.del("/api/v1/vat/return-status?company_id=acme&fiscal_year=2025&period_type=quarter&period_number=1")
                .body,
            R"({"status":"unmarked"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM vat_return_status"), 3);
}


// The user is a bookkeeper in both companies, so his own rights would allow every write here. What
// has to stop them is that the key was issued for acme while each body names beta.
TEST_F(VatApi, AKeyOfOneCompanyChangesNothingOfAnother) {
  const std::string both = server.add_user({"bert", {{"acme", "Boekhouder"}, {"beta", "Boekhouder"}}, {"acme", "beta"}});
  HttpClient keyed = server.client();
  // This client identifies itself by the key alone and has no session header. The content type is
  // a default because the posts below pass no headers of their own.
  keyed.set_default_header("authorization", "Bearer " + server.add_api_key(both, "acme"));
  keyed.set_default_header("content-type", "application/json");
  struct Case {
    const char* target;
    const char* body;
  } writes[] = {
      {"/api/v1/vat/codes?company_id=acme", R"({"company_id":"beta","id":"H","description":"Hoog","rate":"21"})"},
      {"/api/v1/vat/ob-mapping?company_id=acme", R"({"company_id":"beta","rubriek":"1a","account_ids":["8000"]})"},
      {"/api/v1/vat/return-status?company_id=acme",
       R"({"company_id":"beta","fiscal_year":2025,"period_type":"quarter","period_number":1})"},
      {"/api/v1/margin/goods?company_id=acme",
       R"({"company_id":"beta","description":"Kast","purchase_date":"2025-01-02","purchase_price":"10"})"},
  };
  for (const auto& w : writes) {
    auto reply = keyed.post(w.target, w.body);
    EXPECT_EQ(reply.status, 403) << w.target << " " << reply.body;
  }
  // Row counts cannot be negative, so a sum of zero means that each of the four tables is empty
  // for beta.
  EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM vat_codes WHERE company_id = 'beta') + "
                  "(SELECT COUNT(*) FROM ob_rubriek_mapping WHERE company_id = 'beta') + "
                  "(SELECT COUNT(*) FROM vat_return_status WHERE company_id = 'beta') + "
                  "(SELECT COUNT(*) FROM margin_goods WHERE company_id = 'beta')"),
            0);
  // The same key in its own company works, with its user's rights there.
  EXPECT_EQ(keyed.post("/api/v1/vat/codes?company_id=acme", R"({"company_id":"acme","id":"H","description":"Hoog","rate":"21"})")
                .status,
            200);
}

}  // namespace
}  // namespace vat_test
