// Every write of the route table that stores something, sent twice with the same valid body: the
// second finds what the first stored. Where the first took a unique key (a code, a name, an id
// the client chose) the second answers 409 "error.already_exists" naming the value; elsewhere it
// replaces what it stored or adds a record of its own. No write answers a 5xx for either.
#include <algorithm>
#include <filesystem>

#include "core/crypto.hpp"
#include "roads/route_walk.hpp"

namespace roads_test {
namespace {

// The routes the walk does not send twice, and why.
struct NotWalked {
  std::string_view method;
  std::string_view pattern;
  std::string_view why;
};

const NotWalked kNotWalked[] = {
    {"POST", "/api/v1/auth/logout", "ends the session the walk signs its requests with"},
    {"POST", "/api/v1/settings/restart", "stops the server process to start it anew"},
    // They call a service outside the server, which the walk does not play.
    {"POST", "/api/v1/integrations/test", "asks the payment provider"},
    {"POST", "/api/v1/integrations/sync", "fetches from the payment provider"},
    {"POST", "/api/v1/integrations/psd2/start-consent", "asks the bank's aggregator for a consent"},
    {"POST", "/api/v1/currency/fetch", "fetches the rates service"},
    {"POST", "/api/v1/currency/currencies/sync", "fetches the rates service"},
    {"POST", "/api/v1/oauth/providers", "reads the identity provider's discovery document"},
    {"POST", "/api/v1/mailbox/poll-now", "reads the company's IMAP mailbox"},
    {"POST", "/api/v1/mailbox/test-connection", "connects to the company's IMAP mailbox"},
    {"POST", "/api/v1/mailbox/messages/:id/process", "sends the attachments to the OCR service"},
    {"POST", "/api/v1/ocr/extract", "runs the OCR, which the installation has switched off"},
    {"POST", "/api/v1/email/send-monthly-pl", "mails the accountant, whom the company has not named"},
    {"POST", "/api/v1/email/send-weekly-summary", "mails the summary, which has no recipient"},
    {"POST", "/api/v1/exports/accountant/email", "mails the accountant, whom the company has not named"},
    {"POST", "/api/v1/settings/send-test-email", "mails through an SMTP server"},
    {"POST", "/api/v1/budgets/send-alerts", "mails the budget alert, whose recipient is not set"},
    // They need what only a mail, an app or another sign-in hands out.
    {"POST", "/api/v1/auth/reset-password-token", "needs the code a reset mails"},
    {"POST", "/api/v1/auth/accept-invite", "needs the token an invitation mails"},
    {"POST", "/api/v1/auth/totp/verify", "needs the code of the user's authenticator"},
    {"POST", "/api/v1/auth/totp/login", "needs a sign-in waiting for its second factor"},
    {"POST", "/api/v1/approvals/decide", "needs a booking held for approval"},
    // Once per installation, or not of this installation's kind.
    {"POST", "/api/v1/auth/setup", "makes the first administrator, which the installation has"},
    {"POST", "/api/v1/auth/auto-login", "signs in single-user installations only"},
    // They read a file of a format the walk does not write; their tests send real files.
    {"POST", "/api/v1/bank/parse", "reads a bank statement"},
    {"POST", "/api/v1/peppol/upload", "reads a UBL invoice"},
    {"POST", "/api/v1/journals/parse-saldibalans", "reads a trial-balance workbook"},
    {"POST", "/api/v1/settings/backup/restore", "reads an uploaded backup, and puts it in place at the next start"},
    {"POST", "/api/v1/settings/backup/restore-from-list", "puts a backup in place at the next start"},
};

// What closes the books the other writes book in goes last.
const std::pair<std::string_view, std::string_view> kLast[] = {
    {"POST", "/api/v1/periods/close"},
    {"POST", "/api/v1/yearend/:year/close"},
};

bool goes_last(std::string_view method, std::string_view pattern) {
  for (const auto& [m, p] : kLast) {
    if (m == method && p == pattern) return true;
  }
  return false;
}

// The creates whose key is the client's: their second send must find it taken, and say so
// under this key. A company keeps the key of its own refusal, which its callers read.
const struct {
  std::string_view method;
  std::string_view pattern;
  std::string_view key;
} kTakenOnSecondSend[] = {
    {"POST", "/api/v1/journals", "error.already_exists"},
    {"POST", "/api/v1/ledger", "error.already_exists"},
    {"POST", "/api/v1/relations", "error.already_exists"},
    {"POST", "/api/v1/vat/codes", "error.already_exists"},
    {"POST", "/api/v1/groups/create", "error.already_exists"},
    {"POST", "/api/v1/auth/users", "error.already_exists"},
    {"POST", "/api/v1/analysis/dimensions", "error.already_exists"},
    {"POST", "/api/v1/analysis/values", "error.already_exists"},
    {"POST", "/api/v1/custom-reports/create", "error.already_exists"},
    {"POST", "/api/v1/integrations", "error.already_exists"},
    {"POST", "/api/v1/companies", "error.company.exists"},
};

// Second sends answered 409 for another reason than a key the request sent, and why.
const NotWalked kOtherConflicts[] = {
    {"POST", "/api/v1/bank/book", "the staged line is booked now: 409 error.bank.already_booked"},
    {"POST", "/api/v1/settings/backup/restore-as-scenario",
     "the scenario's id is the server's, made of the company and the second: a second restore within the second "
     "finds it taken"},
};

// A write that only removes, and so takes no key: a DELETE, or a POST named for what it removes.
bool only_removes(std::string_view method, std::string_view pattern) {
  if (method == "DELETE") return true;
  for (std::string_view last : {"/delete", "/remove-user", "/untag", "/revoke", "/purge"}) {
    if (pattern.ends_with(last)) return true;
  }
  return false;
}

template <std::size_t N>
const NotWalked* row_of(const NotWalked (&rows)[N], std::string_view method, std::string_view pattern) {
  for (const auto& row : rows) {
    if (row.method == method && row.pattern == pattern) return &row;
  }
  return nullptr;
}

// Whether a text the refusal names was sent: the value, or each of its "/"-joined parts.
bool sent_in(const std::string& value, const testing_support::HttpRequest& request) {
  if (value.empty()) return false;
  const std::string sent = request.target + " " + request.body;
  for (std::size_t start = 0; start <= value.size();) {
    auto end = value.find('/', start);
    if (end == std::string::npos) end = value.size();
    if (sent.find(value.substr(start, end - start)) == std::string::npos) return false;
    start = end + 1;
  }
  return true;
}

constexpr const char* kAdminPassword = "Een-Lang-Wachtwoord-1";

// The administrator signs in with a password of his own, and the writes that act on a user act
// on the bookkeeper, so that the walk's own session outlives them.
class TakenKeys : public WalkedRoutes {
 protected:
  void SetUp() override {
    WalkedRoutes::SetUp();
    auto hash = core::hash_password(kAdminPassword);
    ASSERT_TRUE(hash.has_value());
    exec("UPDATE users SET password_hash = '" + *hash + "' WHERE id = '" + admin_id + "'");
    known["user_id"] = Json(bookkeeper_id);
    auto backup = admin.post("/api/v1/settings/backup-now", "");
    ASSERT_EQ(backup.status, 200) << backup.body;
    made["backup"] = std::filesystem::path(*backup.json()["file"].as_string()).filename().string();
  }
};

TEST_F(TakenKeys, NoWriteAnswersAFailureForAKeyItFindsTaken) {
  std::vector<std::string> faults;
  std::map<std::string, std::string> second_keys;  // by route: the key of the second send's refusal
  std::set<const void*> used;
  int twice = 0;
  auto routes = routes_doc::live_routes().list();
  std::stable_partition(routes.begin(), routes.end(), [](const http::Router::Listed& route) {
    return !goes_last(http::method_name(route.method), route.pattern);
  });
  for (const auto& route : routes) {
    const std::string method(http::method_name(route.method));
    // A pattern ending in "/" is the same route as the one without it.
    if (method == "GET" || method == "HEAD" || only_removes(method, route.pattern) || route.pattern.ends_with("/")) {
      continue;
    }
    const std::string name = method + " " + route.pattern;
    if (const NotWalked* skipped = row_of(kNotWalked, method, route.pattern)) {
      used.insert(skipped);
      continue;
    }
    const WalkedRoute walk = walked(route);
    ASSERT_NE(walk.row, nullptr) << name;
    const testing_support::HttpRequest sent = request(walk, "", false);
    const std::string what = "\n    " + sent.method + " " + sent.target + " " + sent.body.substr(0, 300);
    // A 409 names the value taken, as the request sent it.
    const auto names_taken = [&](const HttpResponse& reply) {
      const Json refusal = reply.json();
      const std::string* value = refusal["error_params"]["id"].as_string();
      if (refusal["error_key"] != Json("error.already_exists") || value == nullptr || !sent_in(*value, sent)) {
        faults.push_back(name + ": the taken key is not named as sent: " + reply.body.substr(0, 200) + what);
      }
    };
    const auto first = admin.send(sent);
    server.flush_audit();
    if (first.status >= 500) {
      faults.push_back(name + ": the first send answered " + std::to_string(first.status) + " " +
                       first.body.substr(0, 200) + what);
      continue;
    }
    if (first.status == 409) {
      // Another write of the walk took the key first.
      names_taken(first);
      continue;
    }
    if (first.status >= 300) {
      faults.push_back(name + ": the walk's body is refused (" + std::to_string(first.status) + " " +
                       first.body.substr(0, 200) + "): give it its needs, or list it with the reason" + what);
      continue;
    }
    const auto second = admin.send(sent);
    server.flush_audit();
    ++twice;
    const Json second_reply = second.status >= 300 ? second.json() : Json();
    const std::string* second_key = second_reply["error_key"].as_string();
    second_keys[method + " " + route.pattern] = second_key != nullptr ? *second_key : "";
    if (second.status >= 500) {
      faults.push_back(name + ": the second send answered " + std::to_string(second.status) + " " +
                       second.body.substr(0, 200) + what);
    } else if (second.status == 409) {
      if (const NotWalked* other = row_of(kOtherConflicts, method, route.pattern)) {
        used.insert(other);
      } else {
        names_taken(second);
      }
    }
  }
  std::string list;
  for (const auto& line : faults) list += "  " + line + "\n";
  EXPECT_TRUE(faults.empty()) << faults.size() << " writes answered a failure or could not be walked:\n" << list;
  for (const auto& row : kTakenOnSecondSend) {
    const std::string name = std::string(row.method) + " " + std::string(row.pattern);
    EXPECT_EQ(second_keys[name], row.key) << name << ": its second send did not find its key taken";
  }
  EXPECT_GE(twice, 130);
  for (const auto& row : kNotWalked) EXPECT_TRUE(used.contains(&row)) << "unused row: " << row.pattern;
  for (const auto& row : kOtherConflicts) EXPECT_TRUE(used.contains(&row)) << "unused row: " << row.pattern;
}

// An update that gives a record a key another record holds is refused the same way, and changes
// nothing.
TEST_F(TakenKeys, AnUpdateToAKeyAnotherRecordHoldsIsRefusedNamingTheValue) {
  const std::string dimension =
      created_id("/api/v1/analysis/dimensions", R"({"company_id":"acme","code":"PR","name":"Project"})");
  const std::string value = created_id(
      "/api/v1/analysis/values", R"({"company_id":"acme","dimension_id":")" + made["dim"] + R"(","code":"B","name":"B"})");
  const std::string integration =
      created_id("/api/v1/integrations", R"({"company_id":"acme","provider":"mollie","name":"Shop","credentials":{}})");
  const struct {
    std::string target;
    std::string body;
    std::string entity;
    std::string id;
  } cases[] = {
      {"/api/v1/analysis/dimensions/update", R"({"id":")" + dimension + R"(","code":"KP"})", "AnalysisDimension", "KP"},
      {"/api/v1/analysis/values/update", R"({"id":")" + value + R"(","code":"A"})", "AnalysisValue", "A"},
      {"/api/v1/integrations/update?id=" + integration, R"({"name":"Mollie"})", "Integration", "Mollie"},
  };
  for (const auto& c : cases) {
    const std::string before = whole_database(server.pool());
    const std::string target = c.target + (c.target.find('?') == std::string::npos ? "?" : "&") + "company_id=acme";
    const auto reply = admin.post(target, c.body, {{"content-type", "application/json"}});
    server.flush_audit();
    ASSERT_EQ(reply.status, 409) << c.target << ": " << reply.body;
    const Json refusal = reply.json();
    EXPECT_EQ(refusal["error_key"], Json("error.already_exists")) << reply.body;
    EXPECT_EQ(refusal["error_params"]["entity"], Json(c.entity)) << reply.body;
    EXPECT_EQ(refusal["error_params"]["id"], Json(c.id)) << reply.body;
    EXPECT_EQ(whole_database(server.pool()), before) << c.target;
  }
}

}  // namespace
}  // namespace roads_test
