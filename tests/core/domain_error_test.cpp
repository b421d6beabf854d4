/*
 * Pins the exact texts that DomainError values give, in a plain and a debug form, and the way a
 * Result error travels upward. A table pairs each error with both of its texts, a second test
 * covers the causes an internal error can carry, and two small functions chained through TRY show
 * that a failing step ends the caller with that step's error.
 */
#include <gtest/gtest.h>

#include "core/domain_error.hpp"
#include "core/result.hpp"

namespace {

using core::Decimal;
using core::DomainError;

// The text must parse. The scale is kept, so "100.00" and "90.5" print with two decimals and one
// in the not_balanced row.
Decimal dec(const char* text) { return Decimal::parse(text).value(); }

TEST(DomainError, DisplayAndDebugForms) {
  struct Case {
    DomainError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {DomainError::not_found("Relation", "R1"), "Not found: Relation with id 'R1'",
       "NotFound { entity: \"Relation\", id: \"R1\" }"},
      {DomainError::already_exists("Journal", "MEMO"), "Already exists: Journal with id 'MEMO'",
       "AlreadyExists { entity: \"Journal\", id: \"MEMO\" }"},
      {DomainError::validation(""), "Validation error: ", "Validation(\"\")"},
      {DomainError::period_closed(2024, 3), "Period 3 of year 2024 is closed - no mutations allowed",
       "PeriodClosed { year: 2024, period: 3 }"},
      {DomainError::not_balanced(dec("100.00"), dec("90.5")),
       "Transaction not balanced: debit 100.00 != credit 90.5",
       "NotBalanced { debit: 100.00, credit: 90.5 }"},
      {DomainError::auth_failed("error.auth.no_session"), "Authentication failed: error.auth.no_session",
       "AuthFailed(\"error.auth.no_session\")"},
      {DomainError::access_denied("x"), "Access denied: x", "AccessDenied(\"x\")"},
      {DomainError::rate_limited("error.rate_limited"), "Too many requests: error.rate_limited",
       "RateLimited(\"error.rate_limited\")"},
      {DomainError::storage("near \"x\": \\ syntax"), "Storage error: near \"x\": \\ syntax",
       "Storage(\"near \\\"x\\\": \\\\ syntax\")"},
      {DomainError::import_error("bad"), "Import error: bad", "Import(\"bad\")"},
      {DomainError::export_error("bad"), "Export error: bad", "Export(\"bad\")"},
      {DomainError::internal("zip failed"), "zip failed", "Internal(\"zip failed\")"},
  };
  // The debug form escapes quotes and backslashes in the text, while the display form leaves them
  // alone; the storage row holds both characters to show it.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(DomainError, InternalAlternateFormShowsTheCauses) {
  auto error = DomainError::internal("export failed", {"disk full", "write error"});
  // The plain form leaves the causes out; only the alternate form joins them on with colons, in
  // the order given.
  EXPECT_EQ(error.display(), "export failed");
  EXPECT_EQ(error.display_alternate(), "export failed: disk full: write error");
}

core::Result<int> half(int value) {
  if (value % 2 != 0) return core::fail(DomainError::validation("odd"));
  return value / 2;
}

core::Result<int> quarter(int value) {
  // TRY gives the value, or returns the error from quarter at once. 8 goes to 4 and then 2; 6 goes
  // to 3, which the second half call refuses as odd.
  int h = TRY(half(value));
  return TRY(half(h));
}

TEST(Result, TryReturnsTheFirstError) {
  EXPECT_EQ(quarter(8).value(), 2);
  ASSERT_FALSE(quarter(6).has_value());
  EXPECT_EQ(quarter(6).error().text(), "odd");
}

}  // namespace
