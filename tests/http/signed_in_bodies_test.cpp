// What the front door holds of callers it knows: a body whose route takes its company from the
// body is read only from a caller who holds the route's key somewhere, and the memory that bodies
// being read share keeps room for a sign-in and a booking however many signed-in callers hold it
// at the least pace, from however many addresses. Through the real server with every route;
// sources 127.0.x.y stand in for clients on other machines.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.hpp"
#include "fixtures/api_server.hpp"
#include "fixtures/whole_table.hpp"
#include "http/raw_connection.hpp"
#include "journal/fixture.hpp"
#include "support/http_client.hpp"

namespace {

using http_test::Raw;
using std::chrono::milliseconds;
using testing_support::HttpConnection;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "Het-Juiste-Wachtwoord-1";
constexpr const char* kBook = "/api/v1/journals/book?company_id=acme&force=true";
constexpr std::size_t kBodyBytes = 2u << 20;  // the default cap

std::string head(const std::string& target, std::size_t length, const std::string& credentials) {
  return "POST " + target + " HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n" + credentials +
         "content-length: " + std::to_string(length) + "\r\n\r\n";
}

std::string session_header(const std::string& session) { return "x-session-id: " + session + "\r\n"; }

// The seconds of the reply's Retry-After (-1: none).
long retry_after(const std::string& reply) {
  const auto at = reply.find("\r\nRetry-After: ");
  return at == std::string::npos ? -1 : std::stol(reply.substr(at + 15));
}

// Companies acme and beta, each with a chart and a memorial journal; bookkeepers of acme, a client
// (Klant) of acme, and a bookkeeper of beta with a password.
class SignedInBodies : public ::testing::Test {
 protected:
  SignedInBodies() : server(testing_support::whole_table()) {
    for (const std::string company : {"acme", "beta"}) {
      server.add_company(company);
      server.db().exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES ('" + company +
                       "', '4000', 'Kosten', 'ProfitLoss'), ('" + company + "', '1100', 'Bank', 'Balance')");
      server.db().exec("INSERT INTO journals (company_id, id, description, journal_type) VALUES ('" + company +
                       "', 'MEMO', 'Memoriaal', 'Memorial')");
    }
    for (int n = 1; n <= 4; ++n) {
      const std::string user =
          server.add_user({"boekhouder" + std::to_string(n), {{"acme", "Boekhouder"}}, {"acme"}});
      bookkeepers.push_back(server.add_session(user));
    }
    klant_user = server.add_user({"klant", {{"acme", "Klant"}}, {"acme"}});
    klant = server.add_session(klant_user);
    const std::string beta_user = server.add_user({"boekhouder-beta", {{"beta", "Boekhouder"}}, {"beta"}});
    auto hash = core::hash_password(kPassword);
    EXPECT_TRUE(hash.has_value());
    server.db().exec("UPDATE users SET password_hash = '" + *hash + "' WHERE id = '" + beta_user + "'");
    beta = server.add_session(beta_user);
  }

  // A body of 2 MiB on /journals/book, all of it sent but its last 10 bytes, from `source`: at once,
  // it keeps the least pace for more than eight minutes. Returns once the server has read it.
  std::unique_ptr<Raw> hold(const std::string& source, const std::string& session) {
    auto raw = std::make_unique<Raw>(server.port(), source);
    EXPECT_TRUE(raw->send(head(kBook, kBodyBytes, session_header(session)) + "{" +
                          std::string(kBodyBytes - 11, ' ')));
    EXPECT_TRUE(raw->read_by_server()) << source;
    return raw;
  }

  // Another company's booking and a sign-in from a fifth address, each on a connection of its own.
  void book_and_sign_in_elsewhere(const std::string& source) {
    HttpConnection booking("127.0.0.1", server.port(), milliseconds(20'000), source);
    const auto body = journal_test::booking(
        "2024-03-15", {{"4000", "12.50", "Debit", "Huur"}, {"1100", "12.50", "Credit", "Bank"}}, "Huur", "beta");
    testing_support::HttpRequest book{"POST",
                                      "/api/v1/journals/book?company_id=beta&force=true",
                                      {{"content-type", "application/json"}, {"x-session-id", beta}},
                                      body.dump()};
    auto reply = booking.write_request(book) ? booking.read_response() : std::nullopt;
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
    HttpConnection sign_in("127.0.0.1", server.port(), milliseconds(20'000), source);
    testing_support::HttpRequest login{"POST", "/api/v1/auth/login", {{"content-type", "application/json"}},
                                       std::string(R"({"username":"boekhouder-beta","password":")") + kPassword +
                                           "\"}"};
    reply = sign_in.write_request(login) ? sign_in.read_response() : std::nullopt;
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
  }

  // Waits (up to 20 s) until at least `count` of `fill` are answered, and checks every answer: a
  // body cut for a newcomer's memory is answered 408 and closed; one refused is answered 503 with a
  // Retry-After no shorter than the holders may go on at the least pace (2 MiB at 4 KiB/s: 512 s,
  // less the seconds since), at most ten minutes. The number of those answered.
  std::size_t answers_of(std::vector<std::unique_ptr<Raw>>& fill, std::size_t count, std::size_t& refused) {
    const auto deadline = Clock::now() + milliseconds(20'000);
    std::vector<bool> answered(fill.size(), false);
    std::size_t seen = 0;
    refused = 0;
    while (true) {
      for (std::size_t i = 0; i < fill.size(); ++i) {
        if (answered[i] || !fill[i]->answered()) continue;
        answered[i] = true;
        ++seen;
        const int status = fill[i]->status();
        const std::string& reply = fill[i]->reply();
        if (status == 503) {
          ++refused;
          EXPECT_GE(retry_after(reply), 500) << i << ": " << reply;
          EXPECT_LE(retry_after(reply), 600) << i << ": " << reply;
        } else {
          EXPECT_EQ(status, 408) << i << ": " << reply;
          EXPECT_NE(reply.find("Connection: close"), std::string::npos) << i << ": " << reply;
        }
      }
      if (seen >= count || Clock::now() >= deadline) break;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return seen;
  }

  testing_support::ApiServer server;
  std::vector<std::string> bookkeepers;
  std::string klant_user;
  std::string klant;
  std::string beta;
};

// A caller who holds the route's key in no company is answered 400 at the head, before any of the
// body is sent, and the connection closes; a caller who holds it somewhere sends its body as ever.
TEST_F(SignedInBodies, ACallerWithoutTheKeyAnywhereIsRefusedAtTheHeadOfABodyWhoseCompanyComesWithIt) {
  const std::string key = server.add_api_key(klant_user, "acme");
  struct Case {
    const char* name;
    std::string head;
  };
  const Case cases[] = {
      {"a client's session", head("/api/v1/journals/book", kBodyBytes, session_header(klant))},
      {"naming the company", head(kBook, kBodyBytes, session_header(klant))},
      {"a client's API key", head(kBook, kBodyBytes, "authorization: Bearer " + key + "\r\n")},
      {"another route of the body's company", head("/api/v1/journals/book-batch", kBodyBytes, session_header(klant))},
  };
  for (const auto& c : cases) {
    Raw raw(server.port(), "127.0.90.1");
    ASSERT_TRUE(raw.send(c.head)) << c.name;
    EXPECT_EQ(raw.status(), 400) << c.name << ": " << raw.reply();
    EXPECT_NE(raw.reply().find("error.permission_denied"), std::string::npos) << c.name << ": " << raw.reply();
    EXPECT_TRUE(raw.until_closed().empty()) << c.name;
  }

  std::string body = journal_test::simple_booking("2024-03-15", "10.25").dump();
  body.insert(body.size() - 1, std::string(500'000, ' '));
  Raw bookkeeper(server.port(), "127.0.90.2");
  ASSERT_TRUE(bookkeeper.send(head(kBook, body.size(), session_header(bookkeepers[0]))));
  ASSERT_TRUE(bookkeeper.send(body));
  EXPECT_EQ(bookkeeper.status(), 200) << bookkeeper.reply();
}

// Four bookkeepers of one company, each from an address of its own, hold eight bodies of 2 MiB each
// at the least pace, sent one after the other: the slow bodies hold at most seven eighths of the
// reader memory, so that the last ones take the memory of the parties past an even share (cut,
// 408) or are refused (503, Retry-After of when the first holder must be done); another company's
// booking and a sign-in from a fifth address find room.
TEST_F(SignedInBodies, FourBookkeepersHoldingTheReaderMemoryAtThePaceLeaveABookingAndASignInTheirRoom) {
  std::vector<std::unique_ptr<Raw>> fill;
  for (int user = 0; user < 4; ++user) {
    for (int i = 0; i < 8; ++i) fill.push_back(hold("127.0.91." + std::to_string(user + 1), bookkeepers[user]));
  }
  book_and_sign_in_elsewhere("127.0.91.5");
  std::size_t refused = 0;
  const std::size_t answered = answers_of(fill, 4, refused);
  EXPECT_GE(answered, 4u) << "56 MiB hold 28 of the bodies";
  EXPECT_LE(answered, 8u);
  book_and_sign_in_elsewhere("127.0.91.5");
}

// One bookkeeper from four addresses holds at most an address's share of the reader memory
// (16 MiB, eight of the bodies): the other 24 are refused with 503 and a Retry-After of when the
// first of its bodies must be done, and another company's booking and a sign-in find room.
TEST_F(SignedInBodies, OneBookkeeperFromFourAddressesHoldsAtMostAnAddresssShare) {
  std::vector<std::unique_ptr<Raw>> fill;
  for (int address = 1; address <= 4; ++address) {
    for (int i = 0; i < 8; ++i) fill.push_back(hold("127.0.92." + std::to_string(address), bookkeepers[0]));
  }
  book_and_sign_in_elsewhere("127.0.92.5");
  std::size_t refused = 0;
  EXPECT_EQ(answers_of(fill, 24, refused), 24u);
  EXPECT_EQ(refused, 24u);
}

}  // namespace
