// Route matching: nested areas, literal segments before parameters, 405 with Allow, HEAD.
#include <gtest/gtest.h>

#include "http/router.hpp"

namespace {

using Outcome = http::Router::Match::Outcome;

const http::Rights kSignedIn = http::rights::signed_in();

// The reply body is the handler's own label, so a test can tell which route was chosen. The label
// is captured by copy because the handler outlives this call.
http::Handler named(std::string name) {
  return [name](http::Request&) -> core::Result<http::Response> { return http::Response::text(200, name); };
}

// Only for a match that was found: the handler is dereferenced unchecked. An empty request is
// enough, since the handlers made by named() ignore it.
std::string run(const http::Router::Match& match) {
  http::Request request;
  return (*match.handler)(request)->body;
}

// The areas overlap on purpose: "/api/v1/bank/match-rules" fits both the rules area and bank's
// "/:id", and the questions area sits on "/api/v1", a prefix of three others.
http::Router api() {
  http::Router audit;
  audit.get("/", kSignedIn, named("audit list"));
  audit.get("/export", kSignedIn, named("audit export"));

  http::Router bank;
  bank.get("/:id", kSignedIn, named("bank get"));
  bank.del("/:id", kSignedIn, named("bank delete"));
  http::Router rules;
  rules.get("/", kSignedIn, named("rules list"));
  rules.post("/:id/apply", kSignedIn, named("rules apply"));

  http::Router questions;
  questions.get("/transactions/:id/questions", kSignedIn, named("questions"));

  http::Router docs;
  docs.get("/*path", kSignedIn, named("docs"));

  http::Router routes;
  routes.nest("/api/v1/audit", std::move(audit));
  routes.nest("/api/v1/bank", std::move(bank));
  // DELETE on this path must give 405 with "GET" alone: once the literal segment has won, bank's
  // own DELETE on "/:id" no longer counts.
  routes.nest("/api/v1/bank/match-rules", std::move(rules));
  routes.nest("/api/v1", std::move(questions));
  routes.nest("/docs-raw", std::move(docs));
  return routes;
}

TEST(Router, FindsTheRouteWhoseFullPathMatches) {
  const auto routes = api();
  struct Case {
    http::Method method;
    std::string path;
    Outcome outcome;
    std::string handler;  // or the Allow list of a 405
  };
  const Case cases[] = {
      {http::Method::Get, "/api/v1/audit", Outcome::Found, "audit list"},
      {http::Method::Get, "/api/v1/audit/", Outcome::Found, "audit list"},
      {http::Method::Get, "/api/v1/audit/export", Outcome::Found, "audit export"},
      {http::Method::Head, "/api/v1/audit/export", Outcome::Found, "audit export"},
      {http::Method::Post, "/api/v1/audit/export", Outcome::MethodNotAllowed, "GET"},
      {http::Method::Get, "/api/v1/audit/export/", Outcome::NotFound, ""},
      {http::Method::Get, "/api/v1/audi", Outcome::NotFound, ""},
      // A literal segment wins over a parameter, also across areas nested inside each other.
      {http::Method::Get, "/api/v1/bank/match-rules", Outcome::Found, "rules list"},
      {http::Method::Get, "/api/v1/bank/17", Outcome::Found, "bank get"},
      {http::Method::Delete, "/api/v1/bank/match-rules", Outcome::MethodNotAllowed, "GET"},
      {http::Method::Put, "/api/v1/bank/17", Outcome::MethodNotAllowed, "GET,DELETE"},
      {http::Method::Post, "/api/v1/bank/match-rules/r1/apply", Outcome::Found, "rules apply"},
      {http::Method::Get, "/api/v1/bank/", Outcome::NotFound, ""},  // an empty id is no id
      {http::Method::Get, "/api/v1/transactions/5/questions", Outcome::Found, "questions"},
      {http::Method::Get, "/docs-raw/", Outcome::Found, "docs"},
      {http::Method::Get, "/docs-raw/a/b.html", Outcome::Found, "docs"},
      {http::Method::Get, "/api/v1/bank/%zz", Outcome::NotFound, ""},  // a broken escape
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::method_name(c.method)) + " " + c.path);
    auto match = routes.match(c.method, c.path);
    // Has to be an ASSERT, as run() below needs a handler. A failure ends the whole test, so the
    // cases after it are not tried.
    ASSERT_EQ(match.outcome, c.outcome);
    if (c.outcome == Outcome::Found) {
      EXPECT_EQ(run(match), c.handler);
    }
    // The list is compared as exact text, order included: PUT on "/api/v1/bank/17" expects
    // "GET,DELETE". HEAD is not listed, although a GET route answers it too.
    if (c.outcome == Outcome::MethodNotAllowed) {
      EXPECT_EQ(match.allow, c.handler);
    }
  }
}

TEST(Router, HandsOverDecodedParameters) {
  const auto routes = api();
  // The path must be split before it is decoded: "a%2Fb%20c" is one segment and becomes "a/b c".
  // Decoded first, its slash would add a segment and "/:id/apply" would not match.
  auto match = routes.match(http::Method::Post, "/api/v1/bank/match-rules/a%2Fb%20c/apply");
  ASSERT_EQ(match.outcome, Outcome::Found);
  ASSERT_EQ(match.params.size(), 1u);
  EXPECT_EQ(match.params[0].first, "id");
  EXPECT_EQ(match.params[0].second, "a/b c");

  // A "*path" parameter takes the rest of the path, inner slashes included but without the leading
  // one.
  auto rest = routes.match(http::Method::Get, "/docs-raw/img/a%20b.png");
  ASSERT_EQ(rest.params.size(), 1u);
  EXPECT_EQ(rest.params[0].second, "img/a b.png");
}

TEST(Router, AHeadRouteOfItsOwnWinsOverGet) {
  http::Router routes;
  routes.get("/x", kSignedIn, named("get"));
  // Added after the GET route, so the test also shows that the earlier GET does not take HEAD
  // requests first.
  routes.route(http::Method::Head, "/x", kSignedIn, named("head"));
  EXPECT_EQ(run(routes.match(http::Method::Head, "/x")), "head");
  EXPECT_EQ(run(routes.match(http::Method::Get, "/x")), "get");
}

TEST(Router, APatternOrPathWithoutItsLeadingSlashMatchesAsWithIt) {
  http::Router routes;
  routes.get("x/:id", kSignedIn, named("x"));
  routes.get("/y", kSignedIn, named("y"));
  // The LargeBody argument is what marks this route for may_take_large_body(); "/y" is registered
  // without it and gets false.
  routes.post("/big/:id", kSignedIn, http::LargeBody{}, named("big"));
  for (const char* path : {"/x/5", "x/5"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(run(routes.match(http::Method::Get, path)), "x");
  }
  EXPECT_EQ(run(routes.match(http::Method::Get, "y")), "y");
  // This lookup takes a path alone, without a method, and has to accept a missing slash just as
  // match() does.
  EXPECT_TRUE(routes.may_take_large_body("big/7"));
  EXPECT_FALSE(routes.may_take_large_body("/y"));
}

}  // namespace
