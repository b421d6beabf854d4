// The sliding window on a pinned clock, the bounded key map, and who counts as one client.
#include <gtest/gtest.h>

#include "core/time.hpp"
#include "http/rate_limiter.hpp"

#include <optional>
#include <string>
#include <vector>

namespace {

core::Timestamp start_time() { return core::Timestamp::from_unix_seconds(1'700'000'000); }

TEST(RateLimiter, AdmitsTheLimitPerWindowAndCountsOnlyAdmittedCalls) {
  core::ManualClock clock(start_time());
  http::RateLimiter limiter(20, 5, clock);
  EXPECT_FALSE(limiter.is_rate_limited("anything"));
  EXPECT_EQ(limiter.key_count(), 0u);

  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(limiter.check_rate_limit("user:u1", "audit_export")) << i;
    clock.advance_seconds(1);  // hits at t = 0 .. 19 s
  }
  EXPECT_TRUE(limiter.check_rate_limit("user:u1", "audit_export"));
  // Another scope and another client have their own allowance.
  EXPECT_FALSE(limiter.check_rate_limit("user:u1", "full_export"));
  EXPECT_FALSE(limiter.check_rate_limit("user:u2", "audit_export"));

  // Refusals are not recorded: the client is admitted exactly when its oldest hit (t = 0) is a
  // whole window old, and only one call then.
  clock.set(start_time().plus_seconds(5 * 60 - 1));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.check_rate_limit("user:u1", "audit_export"));
  clock.set(start_time().plus_seconds(5 * 60));
  EXPECT_FALSE(limiter.check_rate_limit("user:u1", "audit_export"));
  EXPECT_TRUE(limiter.check_rate_limit("user:u1", "audit_export"));
}

TEST(RateLimiter, ResetForgetsAKey) {
  core::ManualClock clock(start_time());
  http::RateLimiter limiter(5, 15, clock);
  for (int i = 0; i < 5; ++i) limiter.record_rate_limit_hit("user:alice");
  EXPECT_TRUE(limiter.is_rate_limited("user:alice"));
  limiter.reset_rate_limit("user:alice");
  EXPECT_FALSE(limiter.is_rate_limited("user:alice"));
  EXPECT_EQ(limiter.key_count(), 0u);
}

TEST(RateLimiter, ForgetsIdleKeysAndStaysWithinItsKeyCap) {
  core::ManualClock clock(start_time());
  http::RateLimiter limiter(3, 1, clock, /*keys_max=*/100);
  for (int i = 0; i < 50; ++i) limiter.record_rate_limit_hit("ip:10.0.0." + std::to_string(i));
  EXPECT_EQ(limiter.key_count(), 50u);

  // Once every hit is older than the window, the next call's sweep drops the keys nobody asked
  // about again.
  clock.advance_seconds(2 * 60);
  limiter.record_rate_limit_hit("ip:192.0.2.1");
  EXPECT_EQ(limiter.key_count(), 1u);

  // A flood of fresh keys never grows the map past its cap; the least recently hit keys go first,
  // so a client that keeps hitting keeps its count.
  for (int i = 0; i < 3; ++i) limiter.record_rate_limit_hit("ip:192.0.2.99");
  for (int i = 0; i < 500; ++i) {
    limiter.record_rate_limit_hit("ip:flood-" + std::to_string(i));
    if (i % 50 == 0) limiter.record_rate_limit_hit("ip:192.0.2.99");
  }
  EXPECT_LE(limiter.key_count(), 100u);
  EXPECT_TRUE(limiter.is_rate_limited("ip:192.0.2.99"));
}

TEST(RateLimiter, KeepingOnlyTheNewestHitsDoesNotChangeAnswers) {
  core::ManualClock clock(start_time());
  http::RateLimiter limiter(3, 1, clock);
  // Ten hits spread over 45 s; the limiter keeps three, and the answer must still follow the
  // newest three: limited until the third newest (t = 35 s) is a minute old.
  for (int i = 0; i < 10; ++i) {
    limiter.record_rate_limit_hit("k");
    clock.advance_seconds(5);
  }
  clock.set(start_time().plus_seconds(35 + 59));
  EXPECT_TRUE(limiter.is_rate_limited("k"));
  clock.set(start_time().plus_seconds(35 + 60));
  EXPECT_FALSE(limiter.is_rate_limited("k"));
}

// Long keys are kept as digests: the same text is the same key, and texts that differ in their
// last byte only are different keys, at any length.
TEST(RateLimiter, LongKeysKeepTheirIdentity) {
  core::ManualClock clock(start_time());
  http::RateLimiter limiter(2, 15, clock);
  const std::string plain(http::RateLimiter::kKeyBytesMax, 'k');
  const std::string longer = plain + "k";
  std::string huge(1'900'000, 'n');
  for (const std::string& key : {plain, longer, huge}) {
    limiter.record_rate_limit_hit(key);
    limiter.record_rate_limit_hit(key);
    EXPECT_TRUE(limiter.is_rate_limited(key)) << key.size();
  }
  huge.back() = 'm';
  EXPECT_FALSE(limiter.is_rate_limited(huge));
  EXPECT_EQ(limiter.key_count(), 3u);
  limiter.reset_rate_limit(longer);
  EXPECT_FALSE(limiter.is_rate_limited(longer));
  EXPECT_TRUE(limiter.is_rate_limited(plain));
}

// An attempt that went well gives back the hit it reserved and no other; a hit whose outcome a
// later step decides is held until that step settles it.
TEST(RateLimiter, TakesBackOnlyTheReservedHit) {
  core::ManualClock clock(start_time());
  http::RateLimiter limiter(3, 15, clock);
  ASSERT_TRUE(limiter.reserve({"ip", "user:a"}));  // a failure at t = 0
  clock.advance_seconds(10);
  const auto own = limiter.reserve({"ip", "user:b"});
  ASSERT_TRUE(own);
  clock.advance_seconds(10);
  limiter.take_back("ip", *own);
  limiter.take_back("ip", *own);  // once only: no second hit of that moment is left
  limiter.take_back("ip", start_time().plus_seconds(5));  // no hit at that moment
  // One hit left (t = 0): two more fill the key.
  EXPECT_TRUE(limiter.try_reserve({"ip"}));
  EXPECT_TRUE(limiter.try_reserve({"ip"}));
  EXPECT_TRUE(limiter.is_rate_limited("ip"));

  const auto pending = limiter.reserve({"ip-2"});
  ASSERT_TRUE(pending);
  limiter.hold("session-1", "ip-2", *pending);
  limiter.record_rate_limit_hit("ip-2");
  EXPECT_TRUE(limiter.settle("session-1"));
  EXPECT_FALSE(limiter.settle("session-1"));
  EXPECT_FALSE(limiter.settle("session-2"));
  limiter.record_rate_limit_hit("ip-2");
  EXPECT_FALSE(limiter.is_rate_limited("ip-2"));  // two hits of three
  // A held hit that is never settled counts until it ages out, and is then forgotten.
  limiter.hold("session-3", "ip-2", clock.now());
  clock.advance_seconds(16 * 60);
  limiter.record_rate_limit_hit("sweep");
  EXPECT_FALSE(limiter.settle("session-3"));
}

// Refusals of a held key fall into windows of the limiter's length, opened by the first one.
TEST(RateLimiter, CountsRefusalsPerKeyAndWindow) {
  core::ManualClock clock(start_time());
  http::RateLimiter limiter(5, 15, clock);
  const auto first = limiter.refusal("ip");
  EXPECT_TRUE(first.first);
  clock.advance_seconds(14 * 60 + 59);
  for (int i = 0; i < 9; ++i) {
    const auto later = limiter.refusal("ip");
    EXPECT_FALSE(later.first);
    EXPECT_EQ(later.window, first.window);
  }
  EXPECT_EQ(first.window->refusals.load(), 10);
  EXPECT_TRUE(limiter.refusal("user:a").first);  // another key, another window
  clock.advance_seconds(1);
  const auto next = limiter.refusal("ip");
  EXPECT_TRUE(next.first);
  EXPECT_NE(next.window, first.window);
  EXPECT_EQ(next.window->refusals.load(), 1);
}

// A refused caller is told how long to wait: until the hit that keeps each of its keys limited
// ages out, rounded up to whole seconds, the longest of its keys, and never less than a second.
TEST(RateLimiter, RetryAfterIsTheWaitUntilEveryKeyOfTheCallerFrees) {
  core::ManualClock clock(start_time());
  http::RateLimiter limiter(3, 15, clock);
  for (int i = 0; i < 3; ++i) {
    limiter.record_rate_limit_hit("ip");
    clock.advance_seconds(30);  // hits at t = 0, 30, 60 s
  }
  clock.set(start_time().plus_millis(100'500));
  // The oldest counted hit (t = 0) leaves the window at 900 s: 799.5 s from now, told as 800.
  EXPECT_EQ(limiter.retry_after_seconds({"ip"}), 800);
  // A second key that is limited longer decides; one that is not limited does not.
  limiter.record_rate_limit_hit("user:a");
  limiter.record_rate_limit_hit("user:a");
  limiter.record_rate_limit_hit("user:a");  // at t = 100.5 s
  EXPECT_EQ(limiter.retry_after_seconds({"ip", "user:a", "user:b"}), 900);
  // Once a hit ages out the wait runs to the next one that keeps the key limited.
  limiter.record_rate_limit_hit("ip");  // at t = 100.5 s: the hits at 30, 60 and 100.5 s count
  clock.set(start_time().plus_seconds(900));
  EXPECT_EQ(limiter.retry_after_seconds({"ip"}), 30);
  // A key that has freed meanwhile, or was never limited, still says one second.
  clock.set(start_time().plus_seconds(10'000));
  EXPECT_EQ(limiter.retry_after_seconds({"ip"}), 1);
  EXPECT_EQ(limiter.retry_after_seconds({"nobody"}), 1);

  // The scoped form of the costly routes, and a hit exactly a window old counts no more.
  http::RateLimiter heavy(2, 5, clock);
  EXPECT_FALSE(heavy.check_rate_limit("user:u1", "audit_export"));
  clock.advance_seconds(299);
  EXPECT_FALSE(heavy.check_rate_limit("user:u1", "audit_export"));
  EXPECT_TRUE(heavy.check_rate_limit("user:u1", "audit_export"));
  EXPECT_EQ(heavy.retry_after_seconds({"user:u1:audit_export"}), 1);
}

// One host or home is handed a whole IPv6 /64: it is one client, whichever of its addresses it
// sends from. IPv4 addresses (mapped ones too) are their own key.
TEST(AddressKey, AnIpv6AddressCountsByItsSlash64) {
  const std::pair<std::string, std::string> cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"2001:db8::1", "2001:db8::/64"},
      {"2001:db8::8", "2001:db8::/64"},
      {"2001:0db8:0000:0000:ffff:ffff:ffff:ffff", "2001:db8::/64"},
      {"[2001:db8:0:1::5]", "2001:db8:0:1::/64"},
      {"2001:db8:aa:bb:cc:dd:ee:ff", "2001:db8:aa:bb::/64"},
      {"fe80::1", "fe80::/64"},
      {"::1", "::/64"},
      {"not-an-address", "not-an-address"},
      {"", ""},
  };
  for (const auto& [address, key] : cases) EXPECT_EQ(http::address_key(address), key) << address;
}

TEST(ClientKey, NamesTheCallerOrTheSocketPeer) {
  http::Request request;
  request.peer_address = "203.0.113.7";
  request.headers.add("x-session-id", "made-up");
  request.headers.add("authorization", "Bearer made-up-key-0123456789");
  request.headers.add("x-forwarded-for", "198.51.100.1");
  // Headers alone never choose the key: an unauthenticated caller is its address.
  EXPECT_EQ(http::client_key(request, {}), "ip:203.0.113.7");
  // An address of an IPv6 host counts by its /64, as every address key does.
  request.peer_address = "2001:db8::7";
  EXPECT_EQ(http::client_key(request, {}), "ip:2001:db8::/64");
  request.headers.add("x-forwarded-for", "2001:db8:0:9::3");
  EXPECT_EQ(http::client_key(request, {"2001:db8::7"}), "ip:2001:db8:0:9::/64");

  http::Caller caller;
  caller.user_id = "u1";
  request.caller = caller;
  EXPECT_EQ(http::client_key(request, {}), "user:u1");
  caller.kind = http::Caller::Kind::ApiKey;
  caller.api_key_id = "key-9";
  caller.api_key_company_id = "acme";
  request.caller = caller;
  EXPECT_EQ(http::client_key(request, {}), "api:key-9");
}

TEST(ClientAddress, BelievesForwardingHeadersOnlyFromTrustedProxies) {
  const http::TrustedProxies trusted = {"127.0.0.1", "10.0.0.2"};
  struct Case {
    std::string peer;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string expected;
  };
  const Case cases[] = {
      // An untrusted peer is the client, whatever it claims.
      {"203.0.113.7", {{"x-forwarded-for", "198.51.100.1"}}, "203.0.113.7"},
      {"203.0.113.7", {{"x-real-ip", "198.51.100.1"}}, "203.0.113.7"},
      // Behind a trusted proxy: the nearest hop the proxies did not add.
      {"127.0.0.1", {{"x-forwarded-for", "198.51.100.1"}}, "198.51.100.1"},
      {"::ffff:127.0.0.1", {{"x-forwarded-for", "198.51.100.1"}}, "198.51.100.1"},
      {"127.0.0.1", {{"x-forwarded-for", "6.6.6.6, 198.51.100.1, 10.0.0.2"}}, "198.51.100.1"},
      {"127.0.0.1", {{"x-forwarded-for", "6.6.6.6"}, {"X-Forwarded-For", "198.51.100.9"}}, "198.51.100.9"},
      {"127.0.0.1", {{"x-real-ip", " 198.51.100.4 "}}, "198.51.100.4"},
      // Garbage where an address belongs: the proxy stands for the client.
      {"127.0.0.1", {{"x-forwarded-for", "not-an-address"}}, "127.0.0.1"},
      {"127.0.0.1", {}, "127.0.0.1"},
      {"127.0.0.1", {{"x-forwarded-for", "10.0.0.2"}}, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    http::Request request;
    request.peer_address = c.peer;
    for (const auto& [name, value] : c.headers) request.headers.add(name, value);
    EXPECT_EQ(http::client_address(request, trusted), c.expected) << c.peer;
  }
}

// The client is the first hop from the right that no trusted proxy stands for, however many
// entries the client itself put before it, across the header's lines too. Only a run of trusted
// hops at the right end longer than any chain of proxies, or a hop that is no address, leaves the
// proxy standing for the client.
TEST(ClientAddress, TheFirstUntrustedHopFromTheRightIsTheClientHoweverLongTheChain) {
  const auto trusted = http::TrustedProxies::parse("127.0.0.0/8, 10.0.0.0/8").proxies;
  const auto repeated = [](std::size_t times, const std::string& entry) {
    std::string value;
    for (std::size_t i = 0; i < times; ++i) value += (i == 0 ? "" : ", ") + entry;
    return value;
  };
  struct Case {
    std::string what;
    std::vector<std::string> lines;  // the x-forwarded-for lines, in order
    std::string expected;
  };
  const Case cases[] = {
      {"64 forged", {repeated(64, "198.51.100.9") + ", 203.0.113.1"}, "203.0.113.1"},
      {"200 forged", {repeated(200, "198.51.100.9") + ",203.0.113.2"}, "203.0.113.2"},
      {"forged on a line of their own", {repeated(200, "198.51.100.9"), "203.0.113.3, 10.0.0.2"}, "203.0.113.3"},
      {"64 trusted hops", {"198.51.100.9, 203.0.113.4, " + repeated(64, "10.0.0.2")}, "203.0.113.4"},
      {"65 trusted hops", {"198.51.100.9, 203.0.113.5, " + repeated(65, "10.0.0.2")}, "127.0.0.1"},
      {"a hop that is no address", {repeated(70, "198.51.100.9") + ", junk, 203.0.113.6"}, "203.0.113.6"},
      {"no address before the proxies", {repeated(70, "198.51.100.9") + ", junk, 10.0.0.2"}, "127.0.0.1"},
      {"an empty hop", {"198.51.100.9, , 10.0.0.2"}, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    http::Request request;
    request.peer_address = "127.0.0.1";
    for (const auto& line : c.lines) request.headers.add("x-forwarded-for", line);
    EXPECT_EQ(http::client_address(request, trusted), c.expected) << c.what;
  }
}

// The setting's value: addresses and CIDR ranges of both families, separated by commas or blanks,
// as nginx's set_real_ip_from takes them; the first entry that is neither is named, and the
// others still hold. An IPv4 address written as IPv6 is the IPv4 one, a range's host bits count
// for nothing.
TEST(TrustedProxies, TakeAddressesAndRangesAndNameTheFirstEntryThatIsNeither) {
  struct Case {
    std::string value;
    std::optional<std::string> invalid;
    std::vector<std::string> inside;
    std::vector<std::string> outside;
  };
  const Case cases[] = {
      {"127.0.0.0/8", std::nullopt, {"127.0.0.1", "127.255.0.9", "::ffff:127.1.2.3"}, {"128.0.0.1", "::1"}},
      {"10.0.0.2, 192.168.1.0/24\t2001:db8::/32", std::nullopt,
       {"10.0.0.2", "192.168.1.200", "2001:db8:ffff::1", "[2001:db8::5]"},
       {"10.0.0.3", "192.168.2.1", "2001:db9::1"}},
      {"10.0.0.7/24", std::nullopt, {"10.0.0.200"}, {"10.0.1.1"}},
      {"0.0.0.0/0", std::nullopt, {"203.0.113.9"}, {"2001:db8::1"}},
      {"::/0", std::nullopt, {"2001:db8::1", "::1"}, {"203.0.113.9"}},
      {"::ffff:10.0.0.0/104", std::nullopt, {"10.9.9.9"}, {"11.0.0.1"}},
      {"fe80::1%eth0", "fe80::1%eth0", {}, {"fe80::1"}},
      {"localhost", "localhost", {}, {"127.0.0.1"}},
      {"10.0.0.0/33", "10.0.0.0/33", {}, {"10.0.0.1"}},
      {"2001:db8::/129", "2001:db8::/129", {}, {"2001:db8::1"}},
      {"::ffff:10.0.0.0/64", "::ffff:10.0.0.0/64", {}, {"10.0.0.1"}},
      {"127.0.0.1, 10.0.0.0/, 10.0.0.0/-1, /8", "10.0.0.0/", {"127.0.0.1"}, {"10.0.0.1"}},
      {"10.0.0.0/8x", "10.0.0.0/8x", {}, {"10.0.0.1"}},
      {"[::1]/128", "[::1]/128", {}, {"::1"}},
      {"", std::nullopt, {}, {"127.0.0.1"}},
  };
  for (const auto& c : cases) {
    const auto parsed = http::TrustedProxies::parse(c.value);
    EXPECT_EQ(parsed.invalid, c.invalid) << c.value;
    for (const auto& address : c.inside) EXPECT_TRUE(parsed.proxies.contains(address)) << c.value << " " << address;
    for (const auto& address : c.outside) EXPECT_FALSE(parsed.proxies.contains(address)) << c.value << " " << address;
  }
}

// Behind proxies named by a range, every hop inside it is one of them: the client is the nearest
// hop outside it, an IPv6 client counted by its /64.
TEST(ClientAddress, AProxyRangeStandsForEveryProxyInIt) {
  const auto trusted = http::TrustedProxies::parse("10.0.0.0/8, fd00::/8").proxies;
  http::Request request;
  request.peer_address = "10.1.2.3";
  request.headers.add("x-forwarded-for", "198.51.100.4, 2001:db8:0:7::9, fd00::1, 10.9.9.9");
  EXPECT_EQ(http::client_address(request, trusted), "2001:db8:0:7::9");
  EXPECT_EQ(http::client_key(request, trusted), "ip:2001:db8:0:7::/64");
  request.peer_address = "11.0.0.1";
  EXPECT_EQ(http::client_address(request, trusted), "11.0.0.1");
}

}  // namespace
