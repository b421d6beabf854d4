// The OCR supplier rules (learn, list, dismiss, delete) and how the receipt OCR uses them, and the
// OCR status with the real tesseract program.
#include <gtest/gtest.h>

#include "../documents/glyfo_fake.hpp"
#include "documents/routes.hpp"
#include "fixture.hpp"

namespace mailbox_test {
namespace {

using core::Json;

class OcrRulesApi : public MailboxApi {
 protected:
  // The base fixture's server is replaced, so sessions and client have to be made anew; a session
  // id belongs to the server that issued it. bert_ is not renewed here, so a test that needs
  // another user has to add one.
  void SetUp() override {
    MailboxApi::SetUp();
    // The receipt extraction of the documents area beside the rule routes, as the server mounts them.
    ApiServer::Options options;
    options.mount = [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
      mailbox::mount_routes(routes, state);
      documents::mount_routes(routes, state);
      routes.nest("/api/v1/settings", admin::settings_router(state));
    };
    server_ = std::make_unique<ApiServer>(options);
    server_->add_company("acme");
    server_->add_company("beta");
    admin_ = {{"x-session-id", server_->add_session(server_->add_user({"root", {{"default", "Admin"}, {"acme", "Admin"}, {"beta", "Admin"}}, {}}))}};
    anna_ = {{"x-session-id", server_->add_session(server_->add_user({"anna", {{"acme", "Boekhouder"}}, {"acme"}}))}};
    // A client of acme: linked to it, without booking.create.
    reader_ = {{"x-session-id", server_->add_session(server_->add_user({"karel", {{"acme", "Klant"}}, {"acme"}}))}};
    client_ = std::make_unique<HttpClient>(server_->client());
    // The accounts a learned rule fills in are acme's own.
    server_->db().exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES ('acme', "
                       "'4000', 'Kantine', 'ProfitLoss'), ('acme', '4010', 'Lunch', 'ProfitLoss')");
  }

  // Company acme and a VAT rate of 9 are fixed; tests vary just the supplier, the account and the
  // user.
  HttpResponse learn(const std::string& supplier, const std::string& account, const HeaderList& who) {
    return post("/api/v1/ocr/learn",
                Json::object({{"company_id", "acme"}, {"supplier", supplier}, {"account_id", account}, {"vat_rate", 9}}),
                who);
  }
  // The query is appended behind company_id, so it has to start with "&".
  Json rules(const std::string& query = "") {
    auto reply = client_->get("/api/v1/ocr/rules?company_id=acme" + query, anna_);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }
  // The account the receipt OCR suggests for a receipt whose text the service reads.
  Json suggested_account(documents_test::GlyfoFake& glyfo) {
    glyfo.answer(200, R"({"text":"Corner Bakery B.V.\nBrood 4,50\nTotaal 4,50"})");
    const std::string boundary = "qvBoundary";
    // The upload is a PNG signature followed by filler. That is enough because the fake supplies
    // the recognised text. The literal holds no NUL byte, so it is appended whole.
    const std::string body = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"bon.png\"\r\n\r\n"
                             "\x89PNG\r\n\x1a\n....\r\n--" + boundary + "--\r\n";
    // A copy, so that the multipart content type does not end up in the headers of anna_'s later
    // requests.
    HeaderList headers = anna_;
    headers.emplace_back("content-type", "multipart/form-data; boundary=" + boundary);
    auto reply = client_->post("/api/v1/ocr/extract?company_id=acme", body, headers);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json()["suggested_account_id"];
  }

  HeaderList reader_;
};

TEST_F(OcrRulesApi, LearnedSupplierIsSuggestedUntilDismissed) {
  documents_test::GlyfoFake glyfo;
  // The settings are saved under default while the extraction runs for acme, so acme is served by
  // the installation's OCR settings.
  save_setting("default", "glyfo_service_url", glyfo.url());
  save_setting("default", "ocr_enabled", "true");
  save_setting("default", "ocr_engine", "glyfo");

  // An account or relation the company lacks teaches nothing.
  EXPECT_EQ(learn("Corner Bakery B.V.", "4999", anna_).status, 404);
  EXPECT_EQ(rules()["items"].as_array()->size(), 0u);
  auto first = learn("Corner Bakery B.V.", "4000", anna_);
  ASSERT_EQ(first.status, 200) << first.body;
  // The pattern is the supplier in lower case with the dots turned into spaces and the end
  // trimmed: "Corner Bakery B.V." becomes "corner bakery b v".
  EXPECT_EQ(first.body, R"({"status":"learned","supplier_pattern":"corner bakery b v"})");
  // Different case and a double space lead to the same pattern, so this updates the existing rule:
  // its use count goes to 2 and the account changes from 4000 to 4010.
  ASSERT_EQ(learn("CORNER  BAKERY b v", "4010", anna_).status, 200);
  const Json listed = rules();
  ASSERT_EQ(listed["items"].as_array()->size(), 1u);
  EXPECT_EQ(*listed["items"][0]["times_used"].as_int64(), 2);
  EXPECT_EQ(*listed["items"][0]["account_id"].as_string(), "4010");
  EXPECT_EQ(*listed["items"][0]["vat_rate"].as_int64(), 9);
  // One matching word is not enough: "bakkerij bakery" finds nothing although the pattern contains
  // "bakery". Case does not matter, as the next search shows.
  EXPECT_EQ(rules("&supplier=bakkerij%20bakery")["items"].as_array()->size(), 0u);
  EXPECT_EQ(rules("&supplier=BAKERY")["items"].as_array()->size(), 1u);
  EXPECT_EQ(suggested_account(glyfo).dump(), R"("4010")");

  // Nothing remains of "..." once the dots are gone, so it is refused like a missing supplier.
  auto refused = learn("...", "4000", anna_);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(*refused.json()["error"].as_string(), "supplier + account_id required");
  EXPECT_EQ(learn("Corner Bakery", "4000", reader_).status, 400);

  auto dismissed = post("/api/v1/ocr/rules/dismiss",
                        Json::object({{"company_id", "acme"}, {"supplier_pattern", "corner bakery b v"}}), anna_);
  ASSERT_EQ(dismissed.status, 200) << dismissed.body;
  EXPECT_TRUE(dismissed.json()["dismissed_at"].as_string()->ends_with("+00:00"));
  // Dismissing stops the suggestion but keeps the rule, which is why it is still listed
  // afterwards.
  EXPECT_TRUE(suggested_account(glyfo).is_null());
  EXPECT_EQ(rules()["items"].as_array()->size(), 1u);

  // Deleting takes the pattern literally, without the normalising that learning does, so the
  // upper-case form matches no rule.
  auto unknown = client_->del("/api/v1/ocr/rules?company_id=acme&supplier_pattern=CORNER%20BAKERY%20B%20V", anna_);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_NE(unknown.body.find("OCR rule"), std::string::npos) << unknown.body;
  // Refused for lack of rights with 400; the rule survives, since the same request from anna_ then
  // deletes it.
  EXPECT_EQ(client_->del("/api/v1/ocr/rules?company_id=acme&supplier_pattern=corner%20bakery%20b%20v", reader_).status, 400);
  EXPECT_EQ(client_->del("/api/v1/ocr/rules?company_id=acme&supplier_pattern=corner%20bakery%20b%20v", anna_).body,
            R"({"status":"deleted"})");
  EXPECT_EQ(rules()["items"].as_array()->size(), 0u);
  expect_books_balance();
}

TEST_F(OcrRulesApi, StatusProbesTheInstallationsTesseract) {
  // Switched on for acme alone, yet the status below reports false, so a company's own value does
  // not decide it.
  save_setting("acme", "ocr_enabled", "true");
  auto status = client_->get("/api/v1/ocr/status?company_id=acme", anna_);
  ASSERT_EQ(status.status, 200) << status.body;
  const Json json = status.json();
  EXPECT_EQ(json["enabled"].dump(), "false");
  EXPECT_EQ(*json["binary"].as_string(), "tesseract");
  EXPECT_EQ(*json["languages"].as_string(), "nld+eng");
  // Needs a real tesseract that the server can find by its bare name on the machine running the
  // test.
  EXPECT_EQ(json["installed"].dump(), "true");
  EXPECT_TRUE(json["version"].as_string()->starts_with("tesseract ")) << status.body;

  testing_support::TempDir tools;
  const auto silent_program = tools / "stil";
  // The temporary stream closes at the end of this statement, so the script is complete before it
  // is run. It exits with 0 but prints nothing, which must not pass for an installed program.
  std::ofstream(silent_program) << "#!/bin/sh\nexit 0\n";
  // The shell has to read the script as well as execute it, so others get both rights in case the
  // program runs under another user.
  std::filesystem::permissions(silent_program, std::filesystem::perms::owner_all | std::filesystem::perms::others_exec |
                                                   std::filesystem::perms::others_read);
  // The spaces around the path have to be trimmed, or the reported binary would not equal the
  // plain path.
  save_setting("default", "ocr_binary_path", "  " + silent_program.string() + "  ");
  const Json silent = client_->get("/api/v1/ocr/status?company_id=acme", anna_).json();
  EXPECT_EQ(*silent["binary"].as_string(), silent_program.string());
  EXPECT_EQ(silent["installed"].dump(), "false");
  EXPECT_TRUE(silent["version"].is_null());
}

}  // namespace
}  // namespace mailbox_test
