// The places of large replies on the server itself, with an admission that names the holder from
// the request's headers: a place is taken at admission, so a refusal comes before the body is read
// and the handler runs, whether the request reads or writes; one company's callers share a part of
// the places, and a few are kept for administrators; a reply that stays in memory gives its place
// back at once; the spooled bytes have a bound and the disk under them a free reserve; and every
// refusal says in Retry-After when to come back.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/places.hpp"
#include "http/server.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/eventually.hpp"

namespace {

using std::chrono::milliseconds;
using testing_support::HttpConnection;
using testing_support::UnreadConnection;

constexpr std::size_t kPiece = 64 * 1024;

// A reply of `pieces` pieces of 64 KiB made piece by piece.
http::Response streamed(int pieces) {
  auto next = std::make_shared<int>(0);
  return http::Response::stream(
      [next, pieces](std::string& out) -> core::Result<bool> {
        out.assign(kPiece, 'p');
        return ++*next < pieces;
      },
      "application/octet-stream");
}

using testing_support::eventually;

// A server whose routes under /large make large replies: /large/held 8 MiB (more than the socket
// buffers of both ends hold), /large/memory 900 KiB (kept in memory), /large/write the same 8 MiB
// answering a write; those under /upload take a body of up to 64 MiB. The holder comes from the
// headers x-user, x-company and x-admin. `handled` counts the requests that reached the
// application.
class PlacesServer {
 public:
  explicit PlacesServer(http::ServerOptions options) {
    options.address = "127.0.0.1";
    options.port = 0;
    options.reply_spool_folder = spool_.path().string();
    options.needs_admission = [](const http::Request& head, bool) {
      return head.path.starts_with("/large/") || head.path.starts_with("/upload/");
    };
    options.admit_head = [](http::Request& head) {
      http::HeadAdmission admission;
      if (head.path.starts_with("/upload/")) {
        admission.large_body = http::LargeBody{.bytes_max = 64u << 20};
      } else {
        admission.large_reply = true;
      }
      if (auto user = head.header("x-user")) admission.holder.caller = "user " + std::string(*user);
      if (auto company = head.header("x-company")) admission.holder.company = std::string(*company);
      admission.holder.reserve = head.header("x-admin").has_value();
      return admission;
    };
    auto started = http::Server::start(std::move(options), [this](http::Request& request) {
      ++handled;
      if (request.path == "/large/memory") return streamed(14);
      if (request.path.starts_with("/large/")) return streamed(128);
      return http::Response::text(200, "plain");
    });
    EXPECT_TRUE(started.has_value());
    if (started) server_ = std::move(started).value();
  }

  std::uint16_t port() const { return server_->port(); }
  std::size_t spooled() const { return testing_support::unnamed_files_open_in(spool_.path()); }
  // The bytes written so far into the spool files this process holds open.
  std::uint64_t spooled_bytes() const {
    std::uint64_t bytes = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      std::error_code link_ec;
      const auto target = std::filesystem::read_symlink(entry.path(), link_ec).string();
      struct stat info {};
      if (!link_ec && target.starts_with(spool_.path().string() + "/") && target.ends_with(" (deleted)") &&
          ::stat(entry.path().c_str(), &info) == 0) {
        bytes += static_cast<std::uint64_t>(info.st_size);
      }
    }
    return bytes;
  }

  static std::string head(const std::string& method, const std::string& path, const std::string& user,
                          const std::string& extra = {}) {
    return method + " " + path + " HTTP/1.1\r\nhost: x\r\nx-user: " + user + "\r\n" + extra + "\r\n";
  }

  // A request whose client reads nothing of the reply.
  std::unique_ptr<UnreadConnection> hold(const std::string& user, const std::string& extra = {},
                                         const std::string& path = "/large/held") {
    auto held = std::make_unique<UnreadConnection>(port(), head("GET", path, user, extra));
    EXPECT_TRUE(held->sent());
    return held;
  }

  // One request over its own connection, its body (if any) never sent; the reply or a status 0.
  testing_support::HttpResponse ask(const std::string& method, const std::string& path, const std::string& user,
                                    const std::string& extra = {}) {
    HttpConnection connection("127.0.0.1", port());
    if (!connection.write_raw(head(method, path, user, extra))) return {};
    return connection.read_response().value_or(testing_support::HttpResponse{});
  }

  std::atomic<int> handled{0};

 private:
  testing_support::TempDir spool_;
  std::unique_ptr<http::Server> server_;
};

std::int64_t retry_after(const testing_support::HttpResponse& reply) {
  const auto value = reply.header("retry-after");
  return value ? std::stoll(*value) : -1;
}

// Past the caller's share a read and a write alike are refused with 429 at admission: the handler
// does not run, the body is not waited for, and Retry-After counts the seconds until one of the
// caller's replies must be done (its write time-out plus its size at the least rate). Others are
// served, and once a held reply goes the caller is served again.
TEST(Places, ARequestPastItsCallersShareIsRefusedBeforeItsBodyIsReadOrItsHandlerRuns) {
  http::ServerOptions options;
  options.streamed_replies_per_caller_max = 2;
  PlacesServer server(options);
  std::vector<std::unique_ptr<UnreadConnection>> held;
  for (int i = 0; i < 2; ++i) held.push_back(server.hold("anna"));
  ASSERT_TRUE(eventually([&] { return server.spooled() == 2; }));
  for (const auto& one : held) ASSERT_TRUE(one->reply_begun());  // both made and being sent
  const int handled = server.handled;

  const auto read = server.ask("GET", "/large/memory", "anna");
  EXPECT_EQ(read.status, 429);
  EXPECT_EQ(read.body, "Too many downloads at once, try again later");
  // 8 MiB at 16 KiB/s after the write time-out of 60 s: at most 572 s from when it began.
  EXPECT_GE(retry_after(read), 500);
  EXPECT_LE(retry_after(read), 572);
  const auto write = server.ask("POST", "/large/write", "anna", "content-length: 100000\r\n");
  EXPECT_EQ(write.status, 429) << "a write's reply takes its place like any other";
  EXPECT_GE(retry_after(write), 1);
  EXPECT_EQ(server.handled, handled);

  EXPECT_EQ(server.ask("GET", "/large/memory", "bert").status, 200);
  held.front().reset();
  EXPECT_TRUE(eventually([&] { return server.ask("GET", "/large/memory", "anna").status == 200; }));
}

// One company's callers share part of the places, and a few of all are kept for administrators:
// once a company holds its share its next caller is refused with 503, the others' callers still
// find places until only the kept ones are left, and those are an administrator's.
TEST(Places, ACompanysCallersShareAPartAndAFewPlacesAreKeptForAdministrators) {
  http::ServerOptions options;
  options.streamed_replies_max = 6;
  options.streamed_replies_per_company_max = 3;
  options.streamed_replies_reserved = 2;
  PlacesServer server(options);
  std::vector<std::unique_ptr<UnreadConnection>> held;
  for (const char* user : {"a1", "a2", "a3"}) held.push_back(server.hold(user, "x-company: acme\r\n"));
  ASSERT_TRUE(eventually([&] { return server.spooled() == 3; }));
  const auto company_full = server.ask("GET", "/large/memory", "a4", "x-company: acme\r\n");
  EXPECT_EQ(company_full.status, 503);
  EXPECT_EQ(company_full.body, "Server busy, try again later");
  EXPECT_GE(retry_after(company_full), 1);

  held.push_back(server.hold("b1", "x-company: beta\r\n"));
  ASSERT_TRUE(eventually([&] { return server.spooled() == 4; }));
  const auto ordinary_gone = server.ask("GET", "/large/memory", "b2", "x-company: beta\r\n");
  EXPECT_EQ(ordinary_gone.status, 503);
  EXPECT_GE(retry_after(ordinary_gone), 1);
  EXPECT_EQ(server.ask("GET", "/large/memory", "root", "x-company: beta\r\nx-admin: 1\r\n").status, 200);
}

// A reply that stays in memory gives its place back as soon as it is made, while its client has not
// read it yet; a spooled one keeps its place until it is sent.
TEST(Places, AReplyThatStaysInMemoryGivesItsPlaceBackAtOnce) {
  http::ServerOptions options;
  options.streamed_replies_per_caller_max = 1;
  PlacesServer server(options);
  auto unread = server.hold("anna", {}, "/large/memory");
  ASSERT_TRUE(unread->reply_begun());
  // Made, so its place is back (a refusal at admission costs nothing, so asking again is fair).
  EXPECT_TRUE(eventually([&] { return server.ask("GET", "/large/memory", "anna").status == 200; }));
  auto spooled = server.hold("anna");
  ASSERT_TRUE(eventually([&] { return server.spooled() == 1; }));
  EXPECT_EQ(server.ask("GET", "/large/memory", "anna").status, 429);
  const auto first = unread->read();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.bytes, 14 * kPiece);
}

// Holders whose company is not known share a pool: past it a signed-in caller is refused with 503,
// while a holder with a company, one without a session (counted by its address) and an
// administrator (whose place is not the pool's) still find places; one given back lets the next
// one in. A company's holders stay
// within its share whatever else they hold.
TEST(Places, HoldersWithoutACompanyShareAPoolThatAnAdministratorMayPass) {
  http::Places places({.per_caller = 2, .per_company = 3, .max = 12, .reserved = 2, .without_company = 3});
  const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(100);
  const auto take = [&](http::Holder holder) {
    http::PlaceRefusal refusal;
    const auto id = places.take(holder, later, refusal);
    return std::pair{id, id == 0 ? refusal.status : 0};
  };
  const auto pooled = [](const std::string& user) { return http::Holder{.caller = "user " + user, .pooled = true}; };
  const auto first = take(pooled("a1")).first;
  ASSERT_NE(first, 0u);
  ASSERT_NE(take(pooled("a1")).first, 0u);
  ASSERT_NE(take(pooled("a2")).first, 0u);
  EXPECT_EQ(take(pooled("a3")).second, 503) << "the pool holds three";
  EXPECT_EQ(take(pooled("a1")).second, 429) << "the caller's own share comes first";
  EXPECT_NE(take({.caller = "user c1", .company = "acme", .pooled = true}).first, 0u) << "a company counts its own";
  EXPECT_NE(take({.caller = "ip 203.0.113.7"}).first, 0u) << "no session: the address's share";
  auto administrator = pooled("root");
  administrator.reserve = true;
  EXPECT_NE(take(administrator).first, 0u);
  places.give_back(first);
  EXPECT_NE(take(pooled("a3")).first, 0u) << "the administrator's place is not the pool's";
  EXPECT_EQ(take(pooled("a4")).second, 503);

  for (const char* user : {"c2", "c3"}) {
    ASSERT_NE(take({.caller = std::string("user ") + user, .company = "acme"}).first, 0u);
  }
  EXPECT_EQ(take({.caller = "user c4", .company = "acme"}).second, 503) << "acme holds its share of three";
}

// A pooled place counts against each company its caller works in as well: a caller of acme and
// beta fills both companies' shares from the pool, so that neither company's own callers find a
// place past their share, and a third company's do. A place given back frees each of them.
TEST(Places, APooledPlaceCountsAgainstEachCompanyOfItsCaller) {
  http::Places places({.per_caller = 4, .per_company = 2, .max = 16, .without_company = 8});
  const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(100);
  const auto take = [&](http::Holder holder) {
    http::PlaceRefusal refusal;
    const auto id = places.take(holder, later, refusal);
    return std::pair{id, id == 0 ? refusal.status : 0};
  };
  const http::Holder firm{.caller = "user firm", .pooled = true, .companies = {"acme", "beta"}};
  const auto first = take(firm).first;
  ASSERT_NE(first, 0u);
  ASSERT_NE(take({.caller = "user a1", .company = "acme"}).first, 0u);
  EXPECT_EQ(take({.caller = "user a2", .company = "acme"}).second, 503) << "acme's share holds the pooled one";
  EXPECT_EQ(take({.caller = "user a3", .pooled = true, .companies = {"acme"}}).second, 503);
  ASSERT_NE(take({.caller = "user b1", .company = "beta"}).first, 0u);
  EXPECT_EQ(take(firm).second, 503) << "both companies are at their share";
  EXPECT_NE(take({.caller = "user g1", .pooled = true, .companies = {"gamma"}}).first, 0u);
  places.give_back(first);
  EXPECT_NE(take({.caller = "user a2", .company = "acme"}).first, 0u);
  EXPECT_NE(take({.caller = "user b2", .pooled = true, .companies = {"beta"}}).first, 0u);
}

// A company's share is at most half the places outside the administrators', less one: 6 of the
// default 14, so that two companies leave places for a third. A smaller share set stays, and where
// the places are too few for the rule to leave one, the share set stands.
TEST(Places, ACompanysShareLeavesTwoCompaniesRoomForAThird) {
  struct Case {
    std::size_t share, max, reserved, expected;
  };
  const Case cases[] = {
      {8, 16, 2, 6}, {4, 16, 2, 4}, {12, 32, 4, 12}, {20, 32, 4, 13}, {8, 8, 0, 3}, {8, 3, 0, 8}, {8, 2, 4, 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::company_share_within(c.share, c.max, c.reserved), c.expected)
        << c.share << " of " << c.max << ", " << c.reserved << " kept";
  }
}

// A refusal's Retry-After is when the first place it waits for frees at the latest: a body still
// arriving by its bytes left at the least pace, after what is left of its grace; one read whole as
// soon as its handler has run; a place without a body by its deadline; never more than 10 minutes.
TEST(Places, ARefusalSaysWhenTheFirstPlaceFreesAtTheLatest) {
  constexpr std::uint64_t kPace = 64 * 1024;
  struct Case {
    const char* what;
    std::uint64_t left;      // the body's bytes still to come when its place was taken
    std::uint64_t arrived;   // of them, read since
    std::chrono::milliseconds grace;
    std::int64_t expected;   // seconds
  };
  const Case cases[] = {
      {"1 MiB to come, within its grace", 1 << 20, 0, std::chrono::seconds(10), 26},
      {"half of it arrived", 1 << 20, 512 << 10, std::chrono::seconds(10), 18},
      {"past its grace", 1 << 20, 512 << 10, std::chrono::seconds(0), 8},
      {"64 MiB to come", 64u << 20, 0, std::chrono::seconds(10), 600},
      {"read whole", 1 << 20, 1 << 20, std::chrono::seconds(10), 1},
      {"no body: its deadline", 0, 0, std::chrono::seconds(10), 100},
  };
  for (const auto& c : cases) {
    http::Places places({.per_caller = 1, .max = 4, .bytes_per_second_min = kPace, .pace_grace = c.grace});
    auto read = std::make_shared<std::atomic<std::uint64_t>>(5000);
    std::optional<http::BodyProgress> body;
    if (c.left != 0) body = http::BodyProgress{.left = c.left, .read = read, .read_then = read->load()};
    http::PlaceRefusal refusal;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(100);
    ASSERT_NE(places.take({.caller = "user anna"}, deadline, refusal, body), 0u) << c.what;
    read->fetch_add(c.arrived);
    ASSERT_EQ(places.take({.caller = "user anna"}, deadline, refusal), 0u) << c.what;
    EXPECT_EQ(refusal.status, 429) << c.what;
    EXPECT_NEAR(static_cast<double>(refusal.retry_after_seconds), static_cast<double>(c.expected), 1.0) << c.what;
  }
}

// Over the server: a caller's upload refused for its share is told to come back when the upload it
// holds has sent its bytes left at the least pace of a body with a place, as far as the server has
// read it: 4 MiB of 8 MiB at 64 KiB/s is 64 s, 7.5 MiB of them 8 s.
TEST(Places, AnUploadsRefusalWaitsForTheBytesTheHeldOneHasLeft) {
  http::ServerOptions options;
  options.large_bodies_per_caller_max = 1;
  options.place_pace_grace = milliseconds(0);
  options.read_pace_window = std::chrono::minutes(10);  // the held upload is never cut meanwhile
  PlacesServer server(options);
  constexpr std::size_t kMiB = 1 << 20;
  HttpConnection holder("127.0.0.1", server.port());
  ASSERT_TRUE(holder.write_raw(PlacesServer::head("POST", "/upload/held", "anna",
                                                  "expect: 100-continue\r\ncontent-length: " +
                                                      std::to_string(8 * kMiB) + "\r\n")));
  const auto go_on = holder.read_response();
  ASSERT_TRUE(go_on && go_on->status == 100);
  const auto wait = [&] {
    const auto refused = server.ask("POST", "/upload/other", "anna", "content-length: 3000000\r\n");
    EXPECT_EQ(refused.status, 429);
    return retry_after(refused);
  };
  ASSERT_TRUE(holder.write_raw(std::string(4 * kMiB, 'x')));
  EXPECT_TRUE(eventually([&] { return wait() == 64; })) << wait();
  ASSERT_TRUE(holder.write_raw(std::string(3 * kMiB + kMiB / 2, 'x')));
  EXPECT_TRUE(eventually([&] { return wait() == 8; })) << wait();
  ASSERT_TRUE(holder.write_raw(std::string(kMiB / 2, 'x')));
  const auto done = holder.read_response();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
}

// Refusals are noted at most once a note interval, with the callers and companies holding the most
// places then (the pool under the empty name); nothing is noted while none was refused.
TEST(Places, ANoteNamesThoseHoldingTheMostOnceAnInterval) {
  http::Places places({.per_caller = 2, .per_company = 8, .max = 8, .without_company = 4,
                       .note_interval = std::chrono::minutes(1)});
  const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(100);
  const auto now = std::chrono::steady_clock::now();
  http::PlaceRefusal refusal;
  for (const char* user : {"u1", "u1", "u2", "u2", "u3"}) {
    ASSERT_NE(places.take({.caller = std::string("user ") + user, .company = "acme"}, later, refusal), 0u);
  }
  ASSERT_NE(places.take({.caller = "user u4", .pooled = true}, later, refusal), 0u);
  EXPECT_FALSE(places.due_note(now));
  EXPECT_EQ(places.take({.caller = "user u1", .company = "acme"}, later, refusal), 0u);
  EXPECT_EQ(places.take({.caller = "user u2", .company = "acme"}, later, refusal), 0u);
  const auto note = places.due_note(now, 2);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->refused, 2u);
  using Counts = std::vector<std::pair<std::string, std::size_t>>;
  EXPECT_EQ(note->callers, (Counts{{"user u1", 2}, {"user u2", 2}}));
  EXPECT_EQ(note->companies, (Counts{{"acme", 5}, {"", 1}}));
  EXPECT_EQ(places.take({.caller = "user u1", .company = "acme"}, later, refusal), 0u);
  EXPECT_FALSE(places.due_note(now + std::chrono::seconds(59))) << "once a minute at most";
  const auto next = places.due_note(now + std::chrono::seconds(60));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->refused, 1u);
}

// The spooled bytes of all replies are bounded: a read whose reply would pass the bound is refused
// with 503 and leaves no spool file; a write's reply, whose change is made, is made past it; and
// while the spool is at its bound, a request for a large reply is refused before its handler runs.
TEST(Spool, TheSpooledBytesOfAllRepliesAreBounded) {
  http::ServerOptions options;
  options.reply_spool_bytes_max = 12u << 20;
  PlacesServer server(options);
  auto first = server.hold("anna");
  // Whole before the next one starts, so that only the next one can pass the bound.
  ASSERT_TRUE(eventually([&] { return server.spooled() == 1 && server.spooled_bytes() == 128 * kPiece; }));

  const auto past = server.ask("GET", "/large/held", "bert");
  EXPECT_EQ(past.status, 503);
  EXPECT_GE(retry_after(past), 1);
  EXPECT_EQ(server.spooled(), 1u);

  auto write = std::make_unique<UnreadConnection>(
      server.port(), PlacesServer::head("POST", "/large/write", "carl", "content-length: 0\r\n"));
  ASSERT_TRUE(eventually([&] { return server.spooled() == 2 && server.spooled_bytes() == 2 * 128 * kPiece; }));
  const int handled = server.handled;
  const auto full = server.ask("GET", "/large/memory", "dora");
  EXPECT_EQ(full.status, 503);
  EXPECT_GE(retry_after(full), 1);
  EXPECT_EQ(server.handled, handled);
  EXPECT_EQ(server.ask("GET", "/plain", "dora").status, 200);

  const auto written = write->read();
  EXPECT_EQ(written.status, 200);
  EXPECT_TRUE(written.whole);
  EXPECT_EQ(first->read().bytes, 128 * kPiece);
  EXPECT_TRUE(eventually([&] { return server.ask("GET", "/large/memory", "dora").status == 200; }));
}

// Below the free reserve on the spool's disk, a request for a large reply is refused with 503
// before its handler runs, while every other request goes on.
TEST(Spool, BelowTheDisksFreeReserveALargeReplyIsRefusedBeforeItsHandlerRuns) {
  http::ServerOptions options;
  options.spool_disk_free_bytes_min = std::uint64_t{1} << 62;
  PlacesServer server(options);
  const auto refused = server.ask("GET", "/large/memory", "anna");
  EXPECT_EQ(refused.status, 503);
  EXPECT_GE(retry_after(refused), 1);
  EXPECT_EQ(server.handled, 0);
  EXPECT_EQ(server.ask("GET", "/plain", "anna").status, 200);
}

}  // namespace
