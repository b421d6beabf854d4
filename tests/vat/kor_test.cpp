// The small-business scheme: switched on and off by administrators only, and the year's
// turnover against the threshold, rounded as Python's decimal rounds it.
#include "vat/fixture.hpp"

namespace vat_test {
namespace {

// pct of threshold, half to even to one decimal, as Python's decimal module computes it.
std::string python_pct(const std::string& turnover, const std::string& threshold) {
  return run_python("from decimal import Decimal, getcontext, ROUND_HALF_EVEN\n"
                    "import sys\n"
                    "getcontext().prec = 28\n"
                    "t, h = sys.stdin.read().split()\n"
                    "print((Decimal(t) * 100 / Decimal(h)).quantize(Decimal('0.1'), rounding=ROUND_HALF_EVEN), end='')\n",
                    turnover + " " + threshold);
}

TEST_F(VatApi, KorStatusMeasuresTheYearsTurnoverAgainstTheThreshold) {
  add_chart();
  HttpClient admin = client_in("baas", "Admin");
  auto as_admin = [&](const std::string& target, const std::string& body) { return admin.post(target, body); };

  // A bookkeeper holds no admin.settings; nothing is written then.
  auto refused = post_text("/api/v1/kor/enable?company_id=acme", R"({"company_id":"acme"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json()["error_key"], Json("error.permission_denied"));
  EXPECT_EQ(as_admin("/api/v1/kor/enable?company_id=acme", R"({"company_id":"acme","start_date":"2025-02-30"})")
                .json()["error_key"],
            Json("error.kor.invalid_date"));
  EXPECT_EQ(as_admin("/api/v1/kor/enable?company_id=acme", R"({"company_id":"acme","threshold":"veel"})")
                .json()["error_key"],
            Json("error.kor.invalid_threshold"));
  EXPECT_EQ(as_admin("/api/v1/kor/enable?company_id=acme", R"({"company_id":"acme","threshold":20000})").status,
            422);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE company_id = 'acme' AND key LIKE 'kor_%'"), 0);

  auto enabled =
      as_admin("/api/v1/kor/enable?company_id=acme", R"({"company_id":"acme","start_date":"2025-01-01"})");
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  EXPECT_EQ(enabled.body, R"({"status":"enabled","start_date":"2025-01-01","threshold":"20000.00"})");

  // 9970.00 of turnover (a sale of 9980.00 less a credit note of 10.00), and an unposted-free
  // line on account 18xxx that does not count.
  book("2025-03-01", "VERKOOP", {{"13000", "9980.00", "Debit"}, {"80001", "9980.00", "Credit"}});
  book("2025-03-02", "VERKOOP", {{"80002", "10.00", "Debit"}, {"13000", "10.00", "Credit"}});
  book("2025-03-03", "MEMO", {{"11000", "500.00", "Debit"}, {"16000", "500.00", "Credit"}});
  const Json low = get_json("/api/v1/kor/status?company_id=acme&year=2025");
  EXPECT_EQ(low.dump(), R"({"enabled":true,"start_date":"2025-01-01","threshold":"20000.00","year":2025,)"
                        R"("ytd_revenue":"9970.00","pct_of_threshold":")" +
                            python_pct("9970.00", "20000.00") +
                            R"(","remaining":"10030.00","warning_level":"none"})");
  EXPECT_EQ(low["pct_of_threshold"], Json("49.8"));

  book("2025-04-01", "VERKOOP", {{"13000", "20.00", "Debit"}, {"80001", "20.00", "Credit"}});
  const Json notice = get_json("/api/v1/kor/status?company_id=acme&year=2025");
  EXPECT_EQ(notice["ytd_revenue"], Json("9990.00"));
  EXPECT_EQ(notice["pct_of_threshold"], Json(python_pct("9990.00", "20000.00")));
  EXPECT_EQ(notice["pct_of_threshold"], Json("50.0"));
  EXPECT_EQ(notice["warning_level"], Json("notice"));

  // Off: the same figures, no warning; the start date and threshold stay.
  EXPECT_EQ(as_admin("/api/v1/kor/disable?company_id=acme", R"({"company_id":"acme","reason":"te veel omzet"})")
                .body,
            R"({"status":"disabled"})");
  const Json off = get_json("/api/v1/kor/status?company_id=acme&year=2025");
  EXPECT_EQ(off["enabled"], Json(false));
  EXPECT_EQ(off["warning_level"], Json("none"));
  EXPECT_EQ(off["threshold"], Json("20000.00"));
  server.flush_audit();
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE company_id = 'acme' AND action = 'kor_disable' "
                  "AND details = 'te veel omzet'"),
            1);

  // Another year, nothing booked: zero turnover, the full threshold remaining.
  const Json empty = get_json("/api/v1/kor/status?company_id=acme&year=2024");
  EXPECT_EQ(empty["ytd_revenue"], Json("0"));
  EXPECT_EQ(empty["pct_of_threshold"], Json("0"));
  EXPECT_EQ(empty["remaining"], Json("20000.00"));
}

}  // namespace
}  // namespace vat_test
