// Only the slow give way, through the real server with every route: an office's keep-alive
// booking clients behind one address are never cut however many there are; one company's uploads,
// sent a byte a second, leave another company's upload a place; a public route's body is held to
// its small cap; and bodies that callers not known yet would hold in memory share one budget.
// Sources 127.0.x.y stand in for clients on other machines.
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

#include "core/json.hpp"
#include "fixtures/api_server.hpp"
#include "fixtures/whole_table.hpp"
#include "journal/fixture.hpp"
#include "http/loopback_server.hpp"
#include "http/raw_connection.hpp"
#include "http/route_paths.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "support/http_client.hpp"

namespace {

using std::chrono::milliseconds;
using testing_support::HttpConnection;
using testing_support::HttpRequest;
using Clock = std::chrono::steady_clock;

// A two-line booking of acme with an amount of its own, so that no two look alike.
std::string booking_body(int n) {
  return journal_test::simple_booking("2024-03-15", std::to_string(10 + n % 900) + "." + std::to_string(10 + n % 90))
      .dump();
}

// The whole route table, with companies acme and beta that a bookkeeper books in.
class Crowds : public ::testing::Test {
 protected:
  static testing_support::ApiServer::Options options(std::size_t workers = 8, std::size_t queue = 256) {
    auto options = testing_support::whole_table();
    options.worker_threads = workers;
    options.queue_capacity = queue;
    return options;
  }

  explicit Crowds(const testing_support::ApiServer::Options& options = Crowds::options()) : server(options) {
    for (const char* company : {"acme", "beta"}) {
      server.add_company(company);
      server.db().exec(std::string("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                                   "('") + company + "', '4000', 'Kosten', 'ProfitLoss'), ('" + company +
                       "', '1100', 'Bank', 'Balance')");
      server.db().exec(std::string("INSERT INTO journals (company_id, id, description, journal_type) VALUES ('") +
                       company + "', 'MEMO', 'Memoriaal', 'Memorial')");
    }
    bookkeeper = server.add_session(server.add_user({"boekhouder", {{"acme", "Boekhouder"}, {"beta", "Boekhouder"}},
                                                     {"acme", "beta"}}));
  }

  testing_support::ApiServer server;
  std::string bookkeeper;
};

// 64 keep-alive clients of one address book flat out, each sending its head and then its body
// 20 ms later, as a client over a network may: many of them are reading a request at
// any moment, and none of their bookings is refused nor any of their connections cut.
TEST_F(Crowds, SixtyFourKeepAliveBookingClientsOfOneAddressAreNeverRefused) {
  constexpr int kClients = 64;
  constexpr int kBookingsEach = 30;
  std::atomic<int> booked{0};
  std::atomic<int> refused{0};
  std::atomic<int> cut{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      HttpConnection connection("127.0.0.1", server.port(), testing_support::kReplyTimeout, "127.0.50.1");
      for (int n = 0; n < kBookingsEach; ++n) {
        const std::string body = booking_body(c * kBookingsEach + n);
        const std::string head = "POST /api/v1/journals/book?company_id=acme&force=true HTTP/1.1\r\nhost: x\r\n"
                                 "content-type: application/json\r\nx-session-id: " +
                                 bookkeeper + "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n";
        const bool sent = connection.write_raw(head) && (std::this_thread::sleep_for(milliseconds(20)), true) &&
                          connection.write_raw(body);
        auto reply = sent ? connection.read_response() : std::nullopt;
        if (!reply) {
          ++cut;
          return;
        }
        if (reply->status == 200) ++booked;
        else ++refused;
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(cut.load(), 0);
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(booked.load(), kClients * kBookingsEach);
}

// Two workers and a queue of four, so that a few dozen clients fill it as hundreds fill the
// server's own.
class ShortQueue : public Crowds {
 protected:
  ShortQueue() : Crowds(Crowds::options(2, 4)) {}
};

// 32 keep-alive clients each book and read in turn as fast as they are answered, far more than
// the workers and their queue take at once: every request waits for a worker and is answered
// 200, none is refused with 503 and no connection is cut.
TEST_F(ShortQueue, ClientsBookingAndReadingFlatOutPastTheWorkerQueueAreNeverRefused) {
  constexpr int kClients = 32;
  constexpr int kRequestsEach = 20;
  std::atomic<int> answered{0};
  std::atomic<int> busy{0};
  std::atomic<int> other{0};
  std::atomic<int> cut{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      HttpConnection connection("127.0.0.1", server.port(), testing_support::kReplyTimeout, "127.0.56.1");
      for (int n = 0; n < kRequestsEach; ++n) {
        HttpRequest request{"GET", "/api/v1/journals?company_id=acme", {{"x-session-id", bookkeeper}}, {}};
        if (n % 2 == 0) {
          request = HttpRequest{"POST",
                                "/api/v1/journals/book?company_id=acme&force=true",
                                {{"content-type", "application/json"}, {"x-session-id", bookkeeper}},
                                booking_body(c * kRequestsEach + n)};
          request.in_one_write = c % 2 == 0;
        }
        auto reply = connection.write_request(request) ? connection.read_response() : std::nullopt;
        if (!reply) {
          ++cut;
          return;
        }
        if (reply->status == 200) ++answered;
        else if (reply->status == 503) ++busy;
        else ++other;
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(busy.load(), 0);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(cut.load(), 0);
  EXPECT_EQ(answered.load(), kClients * kRequestsEach);
}

using http_test::Raw;

std::string head(const std::string& method, const std::string& target, std::size_t length,
                 const std::string& extra = {}) {
  return method + " " + target + " HTTP/1.1\r\nhost: x\r\n" + extra + "content-length: " + std::to_string(length) +
         "\r\n\r\n";
}

// Eight client users of one company each hold two uploads of 25 MB sent a byte every half second,
// as many as their callers' shares allow. Another company's upload of 3 MB still finds a place,
// asked at once and again once the slow ones are below the least pace: that company's callers hold
// no more than its share of the places, and a body with a place that falls below the pace gives
// it back (408).
TEST_F(Crowds, OneCompanysSlowUploadsLeaveAnotherCompanysUploadAPlace) {
  const std::string multipart = "content-type: multipart/form-data; boundary=B\r\n";
  std::vector<std::unique_ptr<Raw>> slow;
  for (int user = 1; user <= 8; ++user) {
    const std::string session =
        server.add_session(server.add_user({"klant" + std::to_string(user), {{"acme", "Klant"}}, {"acme"}}));
    for (int i = 0; i < 2; ++i) {
      slow.push_back(std::make_unique<Raw>(server.port(), "127.0.51." + std::to_string(user)));
      ASSERT_TRUE(slow.back()->send(head("POST", "/api/v1/documents?company_id=acme", 25'000'000,
                                         multipart + "x-session-id: " + session + "\r\n") +
                                    "--B\r\n"));
    }
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop.load()) {
      for (auto& one : slow) {
        if (!one->answered()) one->send("x");
      }
      std::this_thread::sleep_for(milliseconds(500));
    }
  });
  std::this_thread::sleep_for(milliseconds(500));  // admitted, their places taken

  std::string file = "%PDF-1.4\n";
  file.resize(3'000'000, 'x');
  const std::string form = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"jaarstukken.pdf\"\r\n"
                           "Content-Type: application/pdf\r\n\r\n" +
                           file + "\r\n--B--\r\n";
  const auto upload = [&] {
    HttpConnection connection("127.0.0.1", server.port(), testing_support::reply_timeout(form.size()), "127.0.52.1");
    HttpRequest request{"POST",
                        "/api/v1/documents?company_id=beta",
                        {{"content-type", "multipart/form-data; boundary=B"}, {"x-session-id", bookkeeper}},
                        form};
    if (!connection.write_request(request)) return 0;
    auto reply = connection.read_response();
    return reply ? reply->status : 0;
  };
  EXPECT_EQ(upload(), 200) << "beside the fill";
  std::this_thread::sleep_for(milliseconds(2'000));
  EXPECT_EQ(upload(), 200) << "once the fill is below the pace";
  stop.store(true);
  trickle.join();
  for (auto& one : slow) {
    const int status = one->status();
    EXPECT_TRUE(status == 408 || status == 503) << one->reply();
  }
}

// A public route takes a body of at most 16 KiB: one announced longer is refused with 413 at once,
// before any of it is sent, on every public route that takes a body; one sent in chunks once it
// passes the cap. A route that needs credentials keeps the default cap for a signed-in caller.
TEST_F(Crowds, APublicRoutesBodyIsHeldToItsSmallCap) {
  const std::string json = "content-type: application/json\r\n";
  int public_routes = 0;
  for (const auto& route : server.api().routes().list()) {
    if (route.rights.kind() != http::Rights::Kind::Public || route.method == http::Method::Get) continue;
    ++public_routes;
    const std::string path = http_test::path_of(route.pattern);
    Raw over(server.port(), "127.0.53.1");
    ASSERT_TRUE(over.send(head(std::string(http::method_name(route.method)), path, http::kPublicBodySizeMaxBytes + 1,
                               json)));
    EXPECT_EQ(over.status(), 413) << route.pattern;
    EXPECT_NE(over.reply().find("Failed to buffer the request body: length limit exceeded"), std::string::npos)
        << over.reply();
  }
  EXPECT_GE(public_routes, 7);

  Raw at_cap(server.port(), "127.0.53.2");
  std::string body = R"({"username":"beheerder","password":"wrong"})";
  body.resize(http::kPublicBodySizeMaxBytes, ' ');
  ASSERT_TRUE(at_cap.send(head("POST", "/api/v1/auth/login", body.size(), json) + body));
  EXPECT_EQ(at_cap.status(), 401) << "read whole and refused as a wrong password: " << at_cap.reply();

  Raw chunked(server.port(), "127.0.53.3");
  ASSERT_TRUE(chunked.send("POST /api/v1/auth/login HTTP/1.1\r\nhost: x\r\n" + json +
                           "transfer-encoding: chunked\r\n\r\n"));
  const std::string chunk = "2000\r\n" + std::string(0x2000, ' ') + "\r\n";
  for (int i = 0; i < 3 && !chunked.answered(); ++i) chunked.send(chunk);
  EXPECT_EQ(chunked.status(), 413) << chunked.reply();

  std::string booking = booking_body(1);
  booking.insert(booking.size() - 1, std::string(100'000 - booking.size(), ' '));
  Raw signed_in_route(server.port(), "127.0.53.4");
  ASSERT_TRUE(signed_in_route.send(head("POST", "/api/v1/journals/book?company_id=acme&force=true", booking.size(),
                                        json + "x-session-id: " + bookkeeper + "\r\n")));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_FALSE(signed_in_route.answered()) << "the default cap waits for the body";
  ASSERT_TRUE(signed_in_route.send(booking));
  EXPECT_EQ(signed_in_route.status(), 200) << signed_in_route.reply();
}

// Bodies held in memory for callers not known yet share one budget, charged for the bytes they
// hold as they arrive: bytes that do not fit take the memory of a reader below the least pace
// (answered 408), else that of a reader keeping the pace whose party holds more than an even
// share of the budget or of its part for slow bodies (408 too); and where nobody else is past it
// but the newcomer would be, the body is refused with 503, a Retry-After of when the first holder
// must be done at the least pace, and closed.
TEST(ReaderMemory, BodiesOfCallersNotKnownShareABudgetThatSlowReadersAndPartiesPastAnEvenShareGiveWayFor) {
  const auto answer_size = [](http::Request& request) {
    return http::Response::text(200, std::to_string(request.body.size()));
  };
  const std::string json = "content-type: application/json\r\n";
  {
    // A least pace of 1 MiB/s, so that a reader that holds much of the budget falls below it soon.
    http::ServerOptions options;
    options.reader_memory_bytes_max = 1'000'000;
    options.read_bytes_per_second_min = 1u << 20;
    options.read_pace_window = milliseconds(1'000);
    auto server = http_test::start(options, answer_size);
    ASSERT_TRUE(server);
    Raw slow(server->port(), "127.0.54.1");
    ASSERT_TRUE(slow.send(head("POST", "/x", 700'000, json) + std::string(600'000, ' ')));
    std::this_thread::sleep_for(milliseconds(1'000));  // 600 000 bytes are below 1 MiB/s past 0.8 s
    Raw fits(server->port(), "127.0.54.3");
    ASSERT_TRUE(fits.send(head("POST", "/x", 500'000, json) + std::string(500'000, ' ')));
    EXPECT_EQ(slow.status(), 408) << slow.reply();
    EXPECT_EQ(fits.status(), 200) << fits.reply();
  }
  http::ServerOptions options;
  options.reader_memory_bytes_max = 1'000'000;
  auto server = http_test::start(options, answer_size);
  ASSERT_TRUE(server);
  Raw held(server->port(), "127.0.54.4");
  ASSERT_TRUE(held.send(head("POST", "/x", 700'000, json) + std::string(600'000, ' ')));
  ASSERT_TRUE(held.read_by_server());
  Raw newcomer(server->port(), "127.0.54.5");
  ASSERT_TRUE(newcomer.send(head("POST", "/x", 400'000, json) + std::string(400'000, ' ')));
  EXPECT_EQ(newcomer.status(), 200) << newcomer.reply();
  EXPECT_EQ(held.status(), 408) << "600 000 of the slow bodies' 875 000 between two parties: " << held.reply();
  EXPECT_NE(held.reply().find("Connection: close"), std::string::npos) << held.reply();

  Raw first(server->port(), "127.0.54.6");
  ASSERT_TRUE(first.send(head("POST", "/x", 430'000, json) + std::string(400'000, ' ')));
  ASSERT_TRUE(first.read_by_server());
  Raw second(server->port(), "127.0.54.7");
  ASSERT_TRUE(second.send(head("POST", "/x", 430'000, json) + std::string(400'000, ' ')));
  ASSERT_TRUE(second.read_by_server());
  Raw refused(server->port(), "127.0.54.8");
  ASSERT_TRUE(refused.send(head("POST", "/x", 400'000, json) + std::string(400'000, ' ')));
  const std::string reply = refused.until_closed(milliseconds(30'000));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 ")) << "its party would pass an even share itself: " << reply;
  // The holders keep the pace, with 430 085 bytes announced each: at 4 096 B/s done 105 s after
  // their first byte, plus a pace step, a moment ago.
  const auto at = reply.find("Retry-After: ");
  ASSERT_NE(at, std::string::npos) << reply;
  const long retry_after = std::stol(reply.substr(at + 13));
  EXPECT_GE(retry_after, 105) << reply;
  EXPECT_LE(retry_after, 107) << reply;
  ASSERT_TRUE(first.send(std::string(30'000, ' ')));
  EXPECT_EQ(first.status(), 200) << first.reply();
  ASSERT_TRUE(second.send(std::string(30'000, ' ')));
  EXPECT_EQ(second.status(), 200) << second.reply();
}

// One address's bodies hold at most its share of that budget: its body that grows past it is
// refused with 503 and closed, while another address's body still fits and is read.
TEST(ReaderMemory, OneAddressHoldsAtMostItsShareOfTheBudget) {
  http::ServerOptions options;
  options.reader_memory_bytes_max = 1'000'000;
  options.reader_memory_bytes_per_address_max = 400'000;
  auto server = http_test::start(options, [](http::Request& request) {
    return http::Response::text(200, std::to_string(request.body.size()));
  });
  ASSERT_TRUE(server);
  const std::string json = "content-type: application/json\r\n";
  Raw first(server->port(), "127.0.55.1");
  ASSERT_TRUE(first.send(head("POST", "/x", 300'000, json) + std::string(200'000, ' ')));
  ASSERT_TRUE(first.read_by_server());
  Raw second(server->port(), "127.0.55.1");
  ASSERT_TRUE(second.send(head("POST", "/x", 300'000, json) + std::string(300'000, ' ')));
  const std::string reply = second.until_closed(milliseconds(30'000));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 ")) << reply;
  // The first announced 300 085 bytes: at 4 096 B/s done 73.3 s after its first byte, plus a step.
  const auto at = reply.find("Retry-After: ");
  ASSERT_NE(at, std::string::npos) << reply;
  EXPECT_GE(std::stol(reply.substr(at + 13)), 73) << reply;
  EXPECT_LE(std::stol(reply.substr(at + 13)), 75) << reply;

  Raw other(server->port(), "127.0.55.2");
  ASSERT_TRUE(other.send(head("POST", "/x", 300'000, json) + std::string(300'000, ' ')));
  EXPECT_EQ(other.status(), 200) << other.reply();
  ASSERT_TRUE(first.send(std::string(100'000, ' ')));
  EXPECT_EQ(first.status(), 200) << first.reply();
}

}  // namespace
