// Stakeholders: their defaults, the decimal and role checks, and the company they belong to.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace annual_report_test {
namespace {

using Stakeholders = AnnualReportApi;

// One test follows three stakeholders through their whole life, and later steps rely on earlier
// ones: the list positions and the count of 3 hold only for the rows created at the start.
TEST_F(Stakeholders, CreateListUpdateDelete) {
  auto created = post(ar("/stakeholders"), R"({"company_id":"acme","name":" Jan "})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.json()["status"], Json("created"));
  const std::string jan = *created.json()["id"].as_string();
  // The id is a UUID in text form: 32 hex digits and 4 hyphens. After 8 digits, a hyphen, 4 digits
  // and another hyphen, index 14 holds the version, where 4 means randomly generated.
  EXPECT_EQ(jan.size(), 36u);
  EXPECT_EQ(jan[14], '4');

  // The sort order of -1 puts Piet first although he was added second. A negative interest rate is
  // accepted.
  EXPECT_EQ(post(ar("/stakeholders"), R"({"company_id":"acme","name":"Piet","share_pct":"50","sort_order":-1,)"
                                      R"("role":"managing_partner","interest_rate_pct":"-3.5"})")
                .status,
            200);
  // A share of 150 is accepted, and no check is made that the shares of a company add up to 100:
  // these three make 300.
  post(ar("/stakeholders"), R"({"company_id":"acme","name":"Anna","share_pct":"150"})");

  auto list = get(ar("/stakeholders?company_id=acme"));
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.json()[0]["name"], Json("Piet"));
  EXPECT_EQ(list.json()[0]["share_pct"], Json("50"));
  EXPECT_EQ(list.json()[0]["interest_rate_pct"], Json("-3.5"));
  // Equal sort orders by name in byte order: the leading space comes first.
  EXPECT_EQ(list.json()[2]["name"], Json("Anna"));
  // Name alone was sent, so this shows the defaults: role partner, share "100.00", interest "0"
  // and no accounts. The spaces around the name are kept.
  EXPECT_EQ(list.json()[1].dump(), R"({"id":")" + jan +
                                       R"(","company_id":"acme","name":" Jan ","role":"partner","share_pct":"100.00",)"
                                       R"("capital_account_id":null,"current_account_id":null,)"
                                       R"("interest_rate_pct":"0","sort_order":0})");

  // Refusals, in their order, and nothing stored by them.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {R"({"company_id":"acme","name":"  "})", "error.annual_report.name_required"},
      {R"({"company_id":"acme","name":"X","role":"Partner"})",
       "Invalid stakeholder role 'Partner' (must be one of: owner, partner, limited_partner, managing_partner, "
       "shareholder, board_member, member)"},
      {R"({"company_id":"acme","name":"X","share_pct":"12,50"})", "Invalid decimal for 'share_pct': 12,50"},
      {R"({"company_id":"acme","name":"X","share_pct":" 1"})", "Invalid decimal for 'share_pct':  1"},
      {R"({"company_id":"acme","name":"X","interest_rate_pct":"1e2"})", "Invalid decimal for 'interest_rate_pct': 1e2"},
  };
  // Some refusals answer with a key and others with a sentence, so either may match. A decimal
  // comma, a leading space and an exponent are each refused as a decimal.
  for (const auto& [body, text] : refusals) {
    auto reply = post(ar("/stakeholders"), body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_TRUE(error_text(reply) == text || error_key(reply) == text) << reply.body;
  }
  // Decimals must be sent as text. A JSON number has the wrong type and gives 422, apart from the
  // 400 for text that is not a decimal.
  EXPECT_EQ(post(ar("/stakeholders"), R"({"company_id":"acme","name":"X","share_pct":12.5})").status, 422);
  // Piet, Jan and Anna are the three; none of the refused requests added a row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM stakeholders"), 3);

  // Update: only what is sent; null keeps; the stored value is not checked again.
  exec("UPDATE stakeholders SET capital_account_id = '0600' WHERE id = '" + jan + "'");
  auto updated = put(ar("/stakeholders/update"),
                     R"({"company_id":"acme","id":")" + jan + R"(","sort_order":5,"capital_account_id":null})");
  EXPECT_EQ(updated.body, R"({"status":"updated","id":")" + jan + "\"}");
  const Json stored = get(ar("/stakeholders?company_id=acme")).json()[2];  // now last by sort order
  EXPECT_EQ(stored["sort_order"], Json(5));
  EXPECT_EQ(stored["capital_account_id"], Json("0600"));
  // A share that is sent goes through the decimal check on update as well.
  EXPECT_EQ(put(ar("/stakeholders/update"), R"({"company_id":"acme","id":")" + jan + R"(","share_pct":"x"})").status,
            400);
  EXPECT_EQ(put(ar("/stakeholders/update"), R"({"company_id":"acme","id":")" + jan + R"(","name":" "})").status, 400);

  // Another company's stakeholder is not found, by update or delete.
  auto beta = post(ar("/stakeholders"), R"({"company_id":"beta","name":"Bert"})", session_of(bert_));
  const std::string bert = *beta.json()["id"].as_string();
  EXPECT_EQ(put(ar("/stakeholders/update"), R"({"company_id":"acme","id":")" + bert + R"(","name":"Y"})").status, 404);
  EXPECT_EQ(del(ar("/stakeholders/delete?company_id=acme&id=" + bert)).status, 404);
  // With beta named in the request, the caller is stopped at the company itself, so the answer is
  // 403 instead of 404.
  EXPECT_EQ(put(ar("/stakeholders/update"), R"({"company_id":"beta","id":")" + bert + R"(","name":"Y"})").status, 403);

  // Deleting takes the profit shares of every year with it.
  exec("INSERT INTO partner_profit_shares (company_id, stakeholder_id, fiscal_year, share_pct) VALUES "
       "('acme', '" + jan + "', 2023, '50'), ('acme', '" + jan + "', 2024, '50')");
  EXPECT_EQ(del(ar("/stakeholders/delete?company_id=acme&id=" + jan)).body, R"({"status":"deleted"})");
  EXPECT_EQ(del(ar("/stakeholders/delete?company_id=acme&id=" + jan)).status, 404);
  // One row for 2023 and one for 2024 went in, so a delete limited to a single year would leave 1
  // here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM partner_profit_shares"), 0);
  // A client may not create stakeholders, and the missing permission gives 400, as it does for
  // sections.
  EXPECT_EQ(post(ar("/stakeholders"), R"({"company_id":"acme","name":"K"})", session_of(klant_)).status, 400);
}

}  // namespace
}  // namespace annual_report_test
