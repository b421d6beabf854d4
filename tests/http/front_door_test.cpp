// What the front door reads of a caller it does not know yet: on every route that needs a session
// or a key, the head is authenticated before any of its body is read, and a head without valid
// credentials is answered 401 at once; a small body is then read and dropped and the connection
// kept, a larger one is never read and the connection closes. Through the real server with every
// route; sources 127.0.x.y stand in for clients on other machines.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.hpp"
#include "fixtures/api_server.hpp"
#include "fixtures/whole_table.hpp"
#include "http/raw_connection.hpp"
#include "http/route_paths.hpp"
#include "journal/fixture.hpp"
#include "support/http_client.hpp"

namespace {

using http_test::Raw;
using std::chrono::milliseconds;
using testing_support::HttpConnection;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "Het-Juiste-Wachtwoord-1";

std::string head(const std::string& method, const std::string& target, std::size_t length,
                 const std::string& extra = {}) {
  return method + " " + target + " HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n" + extra +
         "content-length: " + std::to_string(length) + "\r\n\r\n";
}

bool closed_after_reply(Raw& raw) { return raw.until_closed(milliseconds(10'000)).empty(); }

// The whole route table, company acme with a chart and a memorial journal, and a bookkeeper of
// acme with a password and a session.
class UnknownCallers : public ::testing::Test {
 protected:
  explicit UnknownCallers(const testing_support::ApiServer::Options& options = testing_support::whole_table())
      : server(options) {
    server.add_company("acme");
    server.db().exec(
        "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
        "('acme', '4000', 'Kosten', 'ProfitLoss'), ('acme', '1100', 'Bank', 'Balance')");
    server.db().exec(
        "INSERT INTO journals (company_id, id, description, journal_type) VALUES ('acme', 'MEMO', 'Memoriaal', "
        "'Memorial')");
    const std::string user = server.add_user({"boekhouder", {{"acme", "Boekhouder"}}, {"acme"}});
    auto hash = core::hash_password(kPassword);
    EXPECT_TRUE(hash.has_value());
    server.db().exec("UPDATE users SET password_hash = '" + *hash + "' WHERE id = '" + user + "'");
    session = server.add_session(user);
  }

  std::string booking(int n) const {
    return journal_test::simple_booking("2024-03-15", std::to_string(10 + n % 900) + ".25").dump();
  }

  testing_support::ApiServer server;
  std::string session;
};

// Every route that needs credentials, by the rights the route table declares, with a body still
// to come and no credentials: the head is answered 401 before any of the body is sent. A body
// announced past the small cap is never read and the connection closes after the 401; a small one
// is read and dropped, and the connection answers its next request.
TEST_F(UnknownCallers, EveryRouteThatNeedsCredentialsAnswersAHeadWithoutThem401BeforeItsBody) {
  int walked = 0;
  for (const auto& route : server.api().routes().list()) {
    const std::string method(http::method_name(route.method));
    const std::string path = http_test::path_of(route.pattern);
    // The route the path reaches decides (a more specific one may lie under the same path).
    const auto reached = server.api().routes().match(route.method, path);
    if (reached.rights == nullptr || reached.rights->kind() == http::Rights::Kind::Public) continue;
    ++walked;

    Raw large(server.port(), "127.0.61.1");
    ASSERT_TRUE(large.send(head(method, path, 2u << 20)));
    ASSERT_EQ(large.status(), 401) << method << " " << route.pattern << ": " << large.reply();
    EXPECT_TRUE(closed_after_reply(large)) << method << " " << route.pattern;

    Raw small(server.port(), "127.0.61.2");
    ASSERT_TRUE(small.send(head(method, path, 1'000)));
    ASSERT_EQ(small.status(), 401) << method << " " << route.pattern << ": " << small.reply();
    ASSERT_TRUE(small.send(std::string(1'000, ' ') + "GET /api/v1/auth/mode HTTP/1.1\r\nhost: x\r\n\r\n"));
    EXPECT_EQ(small.status(), 200) << method << " " << route.pattern << ": " << small.reply();
  }
  EXPECT_GE(walked, 350) << walked;
}

// Forty bookings without a session, each announcing a body of 2 MiB and sending it at 1.1 times
// the least pace, from five addresses, each opened again as the server answers it: every one is
// answered 401 at its head, and a sign-in and a signed-in booking from a sixth address are
// answered 200 all the while.
TEST_F(UnknownCallers, FortyBodiesWithoutASessionAtThePaceLeaveASignInAndABookingTheirRoom) {
  const std::string announced = head("POST", "/api/v1/journals/book?company_id=acme", 2u << 20) + "{";
  struct Slot {
    std::string source;
    std::unique_ptr<Raw> raw;
  };
  std::vector<Slot> fill;
  for (int address = 1; address <= 5; ++address) {
    for (int i = 0; i < 8; ++i) fill.push_back({"127.0.62." + std::to_string(address), nullptr});
  }
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::atomic<int> not_401{0};
  std::string odd;
  std::thread attacker([&] {
    const auto open = [&](Slot& slot) {
      slot.raw = std::make_unique<Raw>(server.port(), slot.source);
      slot.raw->send(announced);
    };
    for (auto& slot : fill) open(slot);
    // 4.5 KiB/s: 460 bytes every 100 ms.
    const std::string piece(460, ' ');
    while (!stop.load()) {
      for (auto& slot : fill) {
        if (slot.raw->answered()) {
          const int status = slot.raw->status();
          ++answered;
          if (status != 401) {
            ++not_401;
            odd = slot.raw->reply();
          }
          open(slot);
        } else {
          slot.raw->send(piece);
        }
      }
      std::this_thread::sleep_for(milliseconds(100));
    }
  });

  std::vector<int> statuses;
  for (int round = 0; round < 6; ++round) {
    std::this_thread::sleep_for(milliseconds(500));
    HttpConnection sign_in("127.0.0.1", server.port(), milliseconds(10'000), "127.0.62.6");
    testing_support::HttpRequest login{"POST", "/api/v1/auth/login", {{"content-type", "application/json"}},
                                       std::string(R"({"username":"boekhouder","password":")") + kPassword + "\"}"};
    auto reply = sign_in.write_request(login) ? sign_in.read_response() : std::nullopt;
    statuses.push_back(reply ? reply->status : 0);
    testing_support::HttpRequest book{"POST",
                                      "/api/v1/journals/book?company_id=acme&force=true",
                                      {{"content-type", "application/json"}, {"x-session-id", session}},
                                      booking(round)};
    reply = sign_in.write_request(book) ? sign_in.read_response() : std::nullopt;
    statuses.push_back(reply ? reply->status : 0);
  }
  stop.store(true);
  attacker.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), static_cast<long>(statuses.size()))
      << ::testing::PrintToString(statuses);
  EXPECT_GE(answered.load(), 40) << "every head of the fill is answered";
  EXPECT_EQ(not_401.load(), 0) << odd;
}

// The roads beside it: a body in chunks, a client that waits for 100 Continue, credentials that
// name nobody, a method the path does not serve and a path no route has are all answered at the
// head, before any of the body is sent; a signed-in caller's body is read as ever, also when it
// comes after its head (to a path no route has under its small cap), and a refusal of its company
// at the head keeps a small body's connection.
TEST_F(UnknownCallers, EveryRoadOfABodyIsAnsweredAtTheHeadUntilItsCallerIsKnown) {
  const std::string book = "/api/v1/journals/book?company_id=acme&force=true";
  const std::string with_session = "x-session-id: " + session + "\r\n";
  struct Case {
    const char* name;
    std::string head;
    int status;
    bool closes;
  };
  const Case cases[] = {
      {"chunked without a session",
       "POST " + book + " HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n",
       401, true},
      {"waiting for 100 Continue", head("POST", book, 2u << 20, "expect: 100-continue\r\n"), 401, true},
      {"a session that names nobody", head("POST", book, 2u << 20, "x-session-id: nobody\r\n"), 401, true},
      {"a key that names nobody", head("POST", book, 2u << 20, "authorization: Bearer qv_nobody_at_all\r\n"), 401,
       true},
      {"a method the path does not serve", head("PATCH", book, 2u << 20), 401, true},
      {"that method signed in", head("PATCH", book, 2u << 20, with_session), 405, true},
      {"a small body to that method", head("PATCH", book, 100, with_session), 405, false},
      // A path under the API that no route has asks for credentials as a route does; with them
      // its body is held to the small cap, and a small one is read and the path not found.
      {"a path no route has", head("POST", "/api/v1/no/such/route", 2u << 20), 401, true},
      {"a small body to that path", head("POST", "/api/v1/no/such/route", 100), 401, false},
      {"that path signed in", head("POST", "/api/v1/no/such/route", 2u << 20, with_session), 413, true},
      {"a public path no route has", head("POST", "/api/v1/oauth/login/no/such/route", 2u << 20), 413, true},
      {"outside the API", head("POST", "/index.html", 2u << 20), 413, true},
      {"an upload without a session", head("POST", "/api/v1/documents?company_id=acme", 25'000'000), 401, true},
      {"a company the caller may not address", head("POST", "/api/v1/journals/book?company_id=beta", 100, with_session),
       403, false},
  };
  for (const auto& c : cases) {
    Raw raw(server.port(), "127.0.63.1");
    ASSERT_TRUE(raw.send(c.head)) << c.name;
    EXPECT_EQ(raw.status(), c.status) << c.name << ": " << raw.reply();
    EXPECT_EQ(raw.reply().find("100 Continue"), std::string::npos) << c.name;
    if (c.closes) {
      EXPECT_TRUE(closed_after_reply(raw)) << c.name;
    } else {
      ASSERT_TRUE(raw.send(std::string(100, ' ') + "GET /api/v1/auth/mode HTTP/1.1\r\nhost: x\r\n\r\n"));
      EXPECT_EQ(raw.status(), 200) << c.name << ": " << raw.reply();
    }
  }

  // A small body after its head to a path no route has: read, and the path not found (under the
  // API for a signed-in caller; a public path without credentials); the connection goes on.
  for (const auto& [target, extra] : {std::pair<std::string, std::string>{"/api/v1/no/such/route", with_session},
                                      {"/api/v1/oauth/login/no/such/route", ""}}) {
    Raw unknown(server.port(), "127.0.63.4");
    ASSERT_TRUE(unknown.send(head("POST", target, 100, extra)));
    std::this_thread::sleep_for(milliseconds(50));
    ASSERT_TRUE(unknown.send(std::string(100, ' ') + "GET /api/v1/auth/mode HTTP/1.1\r\nhost: x\r\n\r\n"));
    EXPECT_EQ(unknown.status(), 404) << target << ": " << unknown.reply();
    EXPECT_EQ(unknown.status(), 200) << target << ": " << unknown.reply();
  }

  // A signed-in booking whose body comes after its head, and one that waits for 100 Continue.
  const std::string body = booking(1);
  Raw later(server.port(), "127.0.63.2");
  ASSERT_TRUE(later.send(head("POST", book, body.size(), with_session)));
  std::this_thread::sleep_for(milliseconds(50));
  ASSERT_TRUE(later.send(body));
  EXPECT_EQ(later.status(), 200) << later.reply();
  Raw waits(server.port(), "127.0.63.3");
  ASSERT_TRUE(waits.send(head("POST", book, body.size(), with_session + "expect: 100-continue\r\n")));
  EXPECT_EQ(waits.status(), 100) << waits.reply();
  ASSERT_TRUE(waits.send(body));
  EXPECT_EQ(waits.status(), 200) << waits.reply();
}

// The same with a read time-out of a second and a half, so that a body on a slow link takes
// several of them.
class SlowLink : public UnknownCallers {
 protected:
  static testing_support::ApiServer::Options options() {
    auto options = testing_support::whole_table();
    options.server_options = [](http::ServerOptions& server) { server.read_timeout = milliseconds(1'500); };
    return options;
  }
  SlowLink() : UnknownCallers(options()) {}
};

// An upload sent at 300 KB/s, an uplink of 2.4 Mbit/s, is read to its end and stored however many
// read time-outs it takes; one that stops arriving is answered 408 once the read time-out passes
// without a byte.
TEST_F(SlowLink, AnHonestSlowUploadIsReadToItsEndAndOneThatStopsIsAnswered408) {
  std::string file = "%PDF-1.4\n";
  file.resize(1'500'000, 'x');
  const std::string form = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"jaarstukken.pdf\"\r\n"
                           "Content-Type: application/pdf\r\n\r\n" +
                           file + "\r\n--B--\r\n";
  const std::string upload_head = "POST /api/v1/documents?company_id=acme HTTP/1.1\r\nhost: x\r\nx-session-id: " +
                                  session + "\r\ncontent-type: multipart/form-data; boundary=B\r\ncontent-length: " +
                                  std::to_string(form.size()) + "\r\n\r\n";
  Raw honest(server.port(), "127.0.64.1");
  ASSERT_TRUE(honest.send(upload_head));
  constexpr std::size_t kPiece = 30'000;  // every 100 ms
  for (std::size_t at = 0; at < form.size(); at += kPiece) {
    ASSERT_FALSE(honest.answered()) << "answered after " << at << " bytes: " << honest.until_closed();
    ASSERT_TRUE(honest.send(std::string_view(form).substr(at, kPiece)));
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_EQ(honest.status(), 200) << honest.reply();

  Raw stopped(server.port(), "127.0.64.2");
  ASSERT_TRUE(stopped.send(upload_head + form.substr(0, form.size() / 2)));
  EXPECT_EQ(stopped.status(), 408) << stopped.reply();
}

}  // namespace
