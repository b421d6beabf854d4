// The bulk edit over the real server: the preview's counts and sample, and each action applied
// with its audit row in one transaction, refused whole when any part of it fails.
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "templates/fixture.hpp"
#include "vat/routes.hpp"

namespace templates_test {
namespace {

using reports_test::Booking;

// Wraps the mount function of the template options: the earlier one runs first, then the bulk edit
// and margin routes are added. It is captured by value because the lambda is called after this
// function has returned.
ApiServer::Options bulk_options() {
  ApiServer::Options options = template_options();
  auto areas = options.mount;
  options.mount = [areas](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    areas(routes, state);
    routes.nest("/api/v1/bulk-edit", templates::bulk_edit_router(state));
    routes.nest("/api/v1/margin", vat::margin_router(state));
  };
  return options;
}

// Adds to the template fixture the VAT accounts and codes that the tests below change between.
// Requests go through the server's routes, while results are mostly checked straight in the
// database.
class BulkEditApi : public TemplatesApi {
 protected:
  BulkEditApi() : TemplatesApi(bulk_options()) {
    for (const auto& [id, description] : std::vector<std::pair<std::string, std::string>>{
             {"1510", "BTW laag af te dragen"}, {"1520", "Voorbelasting hoog"}, {"1530", "Voorbelasting laag"}}) {
      auto added = client.post_json("/api/v1/ledger?company_id=acme",
                                    Json::object({{"company_id", "acme"}, {"id", id}, {"description", description},
                                                  {"account_type", "Balance"}}));
      EXPECT_EQ(added.status, 200) << added.body;
    }
    // H pays to 1500 and claims from 1520, L uses 1510 and 1530, and N has no accounts at all, for
    // the case where a code change finds no lines.
    exec("INSERT INTO vat_codes (company_id, id, description, rate, to_pay_account_id, to_claim_account_id) VALUES "
         "('acme', 'H', 'Hoog', '21', '1500', '1520'), ('acme', 'L', 'Laag', '9', '1510', '1530'), "
         "('acme', 'N', 'Geen', '0', NULL, NULL)");
  }

  // A purchase of `amount` on 4000 paid from the bank.
  std::int64_t expense(const std::string& date, const std::string& amount = "100.00") {
    // The month in the date doubles as the period number: "2025-02-03" gives 2. Each booking has
    // one line on 4000 and one on 1100, which the line counts in the tests rely on.
    return book(Booking{date, std::stoi(date.substr(5, 2)), "MEMO", {{"4000", amount, "Debit"}, {"1100", amount, "Credit"}}});
  }
  HttpResponse preview(const Json& filter, const Json& action) {
    return client.post_json("/api/v1/bulk-edit/preview?company_id=acme",
                            Json::object({{"company_id", "acme"}, {"filter", filter}, {"action", action}}));
  }
  // `caller` lets another user's session send the same request; null means the fixture's own
  // client.
  HttpResponse apply(const Json& filter, const Json& action, HttpClient* caller = nullptr) {
    return (caller ? *caller : client)
        .post_json("/api/v1/bulk-edit/apply?company_id=acme",
                   Json::object({{"company_id", "acme"}, {"filter", filter}, {"action", action}}));
  }
  static Json move_to(const std::string& account) {
    return Json::object({{"type", "move_account"}, {"new_account_id", account}});
  }
  // The data goes out as given, without encoding it here, so that a test can also send broken
  // base64.
  static Json attach(const std::string& name, const std::string& mime, const std::string& base64) {
    return Json::object({{"type", "add_attachment"}, {"filename", name}, {"mime_type", mime}, {"data_base64", base64}});
  }
  std::int64_t lines_on(const std::string& account) {
    return count_rows("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'acme' AND account_id = '" + account +
                      "'");
  }
  std::int64_t audit_rows(const std::string& action) {
    // Flushed before counting, so that a count right after a reply does not depend on audit rows
    // still waiting to be written.
    server.flush_audit();
    return count_rows("SELECT COUNT(*) FROM audit_log WHERE action = '" + action + "'");
  }
};

TEST_F(BulkEditApi, PreviewCountsSamplesNewestFirstAndMarksClosedPeriods) {
  add_periods(2025);
  // Days with remainder 0 go to January, 1 to February and 2 to March, ten each. February's last
  // is the 28th, so every date exists, and no two bookings share a date, which makes the order of
  // the sample certain.
  for (int day = 1; day <= 30; ++day) expense(fmt::format("2025-{:02}-{:02}", day % 3 + 1, day));
  exec("UPDATE fiscal_periods SET status = 'Closed' WHERE company_id = 'acme' AND fiscal_year = 2025 AND "
       "period_number = 1");

  const Json on_4000 = preview(Json::object({{"account_id", "4000"}}), move_to("4500")).json();
  EXPECT_EQ(on_4000["transaction_count"], Json(30));
  EXPECT_EQ(on_4000["line_count"], Json(30));
  EXPECT_EQ(on_4000["closed_period_count"], Json(10));  // the January bookings
  EXPECT_EQ(on_4000["warnings"].dump(), R"(["warning.bulk_edit.move_account_balance_shift"])");
  // The newest booking is 29 March (29 % 3 is 2). The last of the thirty is 3 January, which lies
  // in the closed period.
  const Json& first = on_4000["sample"][0];
  EXPECT_EQ(first["date"], Json("2025-03-29")) << first.dump();
  EXPECT_EQ(first["line_amount"], Json("100.00"));
  EXPECT_EQ(first["period_closed"], Json(false));
  EXPECT_EQ(on_4000["sample"][29]["period_closed"], Json(true)) << on_4000["sample"][29].dump();

  // Without a filter both lines of each booking count, giving 60, while the sample stops at 50.
  // The preview answers although the attachment's data cannot be decoded.
  const Json everything = preview(Json::object(), attach("x.pdf", "application/pdf", "not base64")).json();
  EXPECT_EQ(everything["line_count"], Json(60));
  EXPECT_EQ(everything["sample"].size(), 50u);
  EXPECT_EQ(everything["warnings"].dump(), R"(["warning.bulk_edit.attachment_per_transaction"])");

  // February holds the days with remainder 1, so this range takes the 7th and the 10th. Both ends
  // of the range count.
  const Json ranged = preview(Json::object({{"date_from", "2025-02-05"}, {"date_to", "2025-02-10"}}), move_to("4500")).json();
  EXPECT_EQ(ranged["transaction_count"], Json(2));  // the 5th and the 8th
  // A range that ends before it begins selects nothing and is no error. The warning stays, since
  // it comes from the action and not from what was found.
  EXPECT_EQ(preview(Json::object({{"date_from", "2025-03-01"}, {"date_to", "2025-02-01"}}), move_to("4500")).json().dump(),
            R"({"transaction_count":0,"line_count":0,"closed_period_count":0,"sample":[],"warnings":["warning.bulk_edit.move_account_balance_shift"]})");

  // An unknown VAT code is refused by the preview already, unlike an unknown target account in a
  // move.
  auto missing = preview(Json::object(), Json::object({{"type", "change_vat_code"}, {"from_vat_code_id", "X"},
                                                       {"to_vat_code_id", "L"}}));
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.body.find(R"("error_key":"error.bulk_edit.vat_code_missing","error_params":{"code":"X"})"),
            std::string::npos)
      << missing.body;
}

TEST_F(BulkEditApi, MoveAccountMovesTheSourceLinesWithItsAuditRowOrNothing) {
  for (const char* date : {"2025-02-03", "2025-02-10", "2025-03-03"}) expense(date);

  struct Refusal {
    Json filter;
    std::string account;
    std::string key;
  };
  // A move needs a source account in its filter and a target that exists. That the audit count
  // further down is 1 also shows that neither refusal left a row.
  for (const auto& r : std::vector<Refusal>{{Json::object(), "4500", "error.bulk_edit.source_account_required"},
                                            {Json::object({{"account_id", "4000"}}), "9999",
                                             "error.bulk_edit.target_account_missing"}}) {
    auto refused = apply(r.filter, move_to(r.account));
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_NE(refused.body.find(r.key), std::string::npos) << refused.body;
  }

  // The end date leaves out the booking of 3 March, so two of the three lines move and one stays
  // on 4000 for the closed-period case below.
  auto moved = apply(Json::object({{"account_id", "4000"}, {"date_to", "2025-02-28"}}), move_to("4500"));
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.json().dump(),
            R"({"status":"applied","affected_transactions":2,"affected_lines":2,"audit_id":null,"note":null})");
  EXPECT_EQ(lines_on("4500"), 2);
  EXPECT_EQ(lines_on("1100"), 3);  // the counter-lines stay where they were
  EXPECT_EQ(audit_rows("bulk_move_account"), 1);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'bulk-edit'"), 1);  // the frame's own
  // The audit details write out the whole filter, with null for each field the request did not
  // give, so the row shows what was selected and what was left open.
  EXPECT_EQ(text_of("SELECT entity_id || ' ' || details FROM audit_log WHERE action = 'bulk_move_account'"),
            R"(2 {"action":"bulk_move_account","filter":{"account_id":"4000","journal_id":null,"date_from":null,)"
            R"("date_to":"2025-02-28","fiscal_year":null,"relation_id":null},"affected_transactions":2,)"
            R"("affected_lines":2,"user":")" + user + R"("})");
  EXPECT_TRUE(testing_support::books_balance(server.pool(), "acme"));

  // A selected line in a closed period refuses the whole move.
  add_periods(2025);
  exec("UPDATE fiscal_periods SET status = 'Closed' WHERE company_id = 'acme' AND fiscal_year = 2025 AND "
       "period_number = 3");
  // The booking of 3 March is the one line left on 4000 and lies in the period just closed. The
  // unchanged counts after it show that neither a line nor an audit row was written.
  auto blocked = apply(Json::object({{"account_id", "4000"}}), move_to("4500"));
  EXPECT_EQ(blocked.status, 400) << blocked.body;
  EXPECT_NE(blocked.body.find("error.bulk_edit.closed_periods_blocked"), std::string::npos) << blocked.body;
  EXPECT_EQ(lines_on("4500"), 2);
  EXPECT_EQ(audit_rows("bulk_move_account"), 1);

  // Applying changes bookings: a client without booking.update is refused.
  const std::string klant = server.add_user({"klant", {{"acme", "Klant"}}, {"acme"}});
  // A second client with its own session, so the fixture's client keeps its rights for the steps
  // that follow.
  HttpClient reader = server.client();
  reader.set_default_header("x-session-id", server.add_session(klant));
  auto denied = apply(Json::object({{"account_id", "4500"}}), move_to("4000"), &reader);
  EXPECT_EQ(denied.status, 400);
  EXPECT_NE(denied.body.find("error.permission_denied"), std::string::npos) << denied.body;
  EXPECT_EQ(lines_on("4500"), 2);

  // The preview shows a move to an account the chart lacks like any other, with its warning, and
  // moves nothing; only the apply refuses it (above).
  auto previewed = preview(Json::object({{"account_id", "4500"}}), move_to("9999"));
  ASSERT_EQ(previewed.status, 200) << previewed.body;
  EXPECT_EQ(previewed.json()["line_count"], Json(2));
  EXPECT_EQ(previewed.json()["warnings"].dump(), R"(["warning.bulk_edit.move_account_balance_shift"])");
  EXPECT_EQ(lines_on("4500"), 2);
}

// A move over thousands of bookings keeps the account totals by another road than a small one;
// the books invariant of the tear-down checks the totals against the lines.
TEST_F(BulkEditApi, LargeMoveKeepsTheAccountTotals) {
  // Written straight into the tables, which spares 2500 requests. Booking i falls in month 1 + i %
  // 12, so 12 lands in January and 13 in February, and its two lines of 1.25 balance, as the books
  // invariant demands.
  exec_on_books(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
      "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
      "SELECT 'acme', i, 'MEMO', 'Boeking', 1 + i % 12, 2025, printf('2025-%02d-15', 1 + i % 12) FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
      "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, description, "
      "amount, debit_credit) SELECT 'acme', i, l.nr, l.account, printf('2025-%02d-15', 1 + i % 12), 'regel', l.amount, "
      "l.side FROM n, (SELECT 1 AS nr, '4000' AS account, '1.25' AS amount, 'Debit' AS side UNION ALL "
      "SELECT 2, '1100', '1.25', 'Credit') l;");
  auto moved = apply(Json::object({{"account_id", "4000"}}), move_to("4500"));
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.json()["affected_lines"], Json(2500));
  EXPECT_EQ(lines_on("4500"), 2500);
  // The rows of the emptied account must be gone, not left behind with a total of zero.
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM account_period_totals WHERE company_id = 'acme' AND account_id = '4000'"), 0);
}

TEST_F(BulkEditApi, ChangeVatCodeMovesBothVatAccountsOfTheCode) {
  // A purchase with 21.00 to claim on 1520 and a sale with 21.00 to pay on 1500: one line on each
  // of the two accounts of code H.
  book(Booking{"2025-04-01", 4, "MEMO", {{"4000", "100.00", "Debit"}, {"1520", "21.00", "Debit"}, {"1100", "121.00", "Credit"}}});
  book(Booking{"2025-04-02", 4, "MEMO", {{"1300", "121.00", "Debit"}, {"8000", "100.00", "Credit"}, {"1500", "21.00", "Credit"}}});
  const Json change = Json::object({{"type", "change_vat_code"}, {"from_vat_code_id", "H"}, {"to_vat_code_id", "L"}});
  const Json previewed = preview(Json::object({{"account_id", "4000"}}), change).json();
  EXPECT_EQ(previewed["line_count"], Json(2)) << previewed.dump();  // 1500 and 1520, whatever the filter's account
  EXPECT_EQ(previewed["warnings"].dump(), R"(["warning.bulk_edit.vat_no_rate_change"])");

  auto changed = apply(Json::object(), change);
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.json()["affected_lines"], Json(2));
  EXPECT_EQ(changed.json()["note"], Json("BTW-rekening-regels gewijzigd van H \u2192 L"));
  // The line on 1500 and the line on 1520 now lie on the accounts of L, and none is left on those
  // of H. Amounts are not recalculated to the other rate, as the preview's warning says.
  EXPECT_EQ(lines_on("1510") + lines_on("1530"), 2);
  EXPECT_EQ(lines_on("1500") + lines_on("1520"), 0);
  // A code without VAT accounts changes nothing and still answers.
  auto none = apply(Json::object(), Json::object({{"type", "change_vat_code"}, {"from_vat_code_id", "N"}, {"to_vat_code_id", "L"}}));
  EXPECT_EQ(none.json()["affected_lines"], Json(0)) << none.body;
  // Two rows: the change from H to L, and the one from N, which is recorded although it touched no
  // line.
  EXPECT_EQ(audit_rows("bulk_change_vat_code"), 2);
}

TEST_F(BulkEditApi, AttachmentLinksOneDocumentPerBookingAllOrNothing) {
  for (const char* date : {"2025-05-01", "2025-05-02", "2025-05-03"}) expense(date);
  const std::string pdf = core::base64_encode(std::string_view("%PDF-1.4 kwitantie"));
  // The filter matches one line in each booking, so lines and bookings are both 3, and each
  // booking gets a document row of its own.
  auto attached = apply(Json::object({{"account_id", "4000"}}), attach("x.pdf", "application/pdf", pdf));
  ASSERT_EQ(attached.status, 200) << attached.body;
  EXPECT_EQ(attached.json().dump(), R"({"status":"applied","affected_transactions":3,"affected_lines":3,)"
                                    R"("audit_id":null,"note":"Bijlage 'x.pdf' gekoppeld aan 3 boekingen"})");
  // Forty characters are "doc-" and 36 more, the length of a UUID written as text. Counting
  // distinct bookings would expose three documents linked to the same one.
  EXPECT_EQ(count_rows("SELECT COUNT(DISTINCT transaction_id) FROM documents WHERE company_id = 'acme' AND "
                       "filename = 'x.pdf' AND id LIKE 'doc-%' AND length(id) = 40 AND mime_type = 'application/pdf'"),
            3);

  // A declared type that is no plain type/subtype is kept as an opaque download.
  auto odd = apply(Json::object({{"date_from", "2025-05-03"}}), attach("y.html", "text/html\r\nX-Evil: 1", pdf));
  ASSERT_EQ(odd.status, 200) << odd.body;
  EXPECT_EQ(text_of("SELECT mime_type FROM documents WHERE filename = 'y.html'"), "application/octet-stream");

  struct Bad {
    std::string base64;
    std::string reason;
  };
  // Each case breaks another rule of base64. "QQ" lacks its "==", and symbol 10 is the line feed.
  // In "QR==" the R stands for 17, binary 010001, whose last four bits belong to no byte and must
  // be zero. In "QUJDR" the fifth character stands alone and carries 6 bits, too few for a byte.
  for (const auto& b : std::vector<Bad>{{"QQ", "Invalid padding"},
                                        {"QUJD\nREVG", "Invalid symbol 10, offset 4."},
                                        {"QR==", "Invalid last symbol 82, offset 1."},
                                        {"QUJDR", "Invalid input length: 5"}}) {
    auto refused = apply(Json::object(), attach("z.pdf", "application/pdf", b.base64));
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_NE(refused.body.find(R"("error_key":"error.bulk_edit.bad_base64","error_params":{"reason":")" + b.reason),
              std::string::npos)
        << refused.body;
  }
  // Empty data decodes without an error, so it needs a refusal of its own, with its own key.
  EXPECT_NE(apply(Json::object(), attach("z.pdf", "application/pdf", "")).body.find("error.bulk_edit.empty_attachment"),
            std::string::npos);

  // A failure at the third document: no document and no audit row of the apply stay.
  exec("CREATE TRIGGER third_document_fails BEFORE INSERT ON documents WHEN "
       "(SELECT COUNT(*) FROM documents WHERE filename = 'fail.pdf') >= 2 BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  // The empty filter selects all three bookings. The trigger lets two documents in and aborts the
  // third insert, which sees a count of 2, so finding none afterwards proves that the first two
  // were rolled back.
  auto failed = apply(Json::object(), attach("fail.pdf", "application/pdf", pdf));
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM documents WHERE filename = 'fail.pdf'"), 0);
  // The two rows belong to x.pdf and y.html. The refused requests and the failed one added none.
  EXPECT_EQ(audit_rows("bulk_add_attachment"), 2);

  // No booking selected: nothing written, the apply still leaves its trace.
  auto none = apply(Json::object({{"journal_id", "BANK"}}), attach("n.pdf", "application/pdf", pdf));
  EXPECT_EQ(none.json().dump(), R"({"status":"no_match","affected_transactions":0,"affected_lines":0,"audit_id":null,"note":null})");
}

TEST_F(BulkEditApi, AttachmentSizeAndCountLimits) {
  for (int day = 1; day <= 21; ++day) expense(fmt::format("2025-06-{:02}", day));
  // Exactly 25 MiB (25 * 1024 * 1024), the largest file accepted. The signature overwrites the
  // first five bytes, so the length stays the same.
  std::string largest(26'214'400, 'a');
  largest.replace(0, 5, "%PDF-");
  // The bookings run from 1 to 21 June, so this start date selects just the last one and the file
  // is stored once.
  auto stored = apply(Json::object({{"date_from", "2025-06-21"}}),
                      attach("groot.pdf", "application/pdf", core::base64_encode(std::string_view(largest))));
  ASSERT_EQ(stored.status, 200) << stored.body.substr(0, 300);
  // count_rows reads the first number of the result, here a size in bytes and not a number of
  // rows.
  EXPECT_EQ(count_rows("SELECT size_bytes FROM documents WHERE filename = 'groot.pdf'"), 26'214'400);

  // 21 copies of 25 MiB pass 512 MiB: at most 20 bookings may take this file.
  auto too_many = apply(Json::object(), attach("groot.pdf", "application/pdf", core::base64_encode(std::string_view(largest))));
  // Twenty copies come to 500 MiB and fit, twenty-one come to 525. The refusal names the maximum
  // for this file, 512 / 25 rounded down.
  EXPECT_EQ(too_many.status, 400) << too_many.body;
  EXPECT_NE(too_many.body.find(R"("error_key":"error.bulk.too_many","error_params":{"max":"20"})"), std::string::npos)
      << too_many.body;

  // One byte over the limit. A single booking is selected again, so that the size of the file is
  // what refuses it and not the total.
  largest.push_back('a');
  auto too_large = apply(Json::object({{"date_from", "2025-06-21"}}),
                         attach("groter.pdf", "application/pdf", core::base64_encode(std::string_view(largest))));
  EXPECT_EQ(too_large.status, 400);
  EXPECT_NE(too_large.body.find("error.bulk_edit.attachment_too_large"), std::string::npos) << too_large.body;
  // The one document is that of the first apply: both refusals came without storing a copy.
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM documents"), 1);
}

TEST_F(BulkEditApi, RecomputeMarginRebuildsTheMonthsOfTheGoods) {
  std::vector<std::string> ids;
  // Two goods bought in 2025 and one in 2024, which the year filter must leave alone. Their ids
  // are kept in this order, and the updates below pick the first and the third.
  for (const auto& [date, price] : std::vector<std::pair<std::string, std::string>>{{"2025-03-01", "100.00"},
                                                                                   {"2024-11-20", "50.00"},
                                                                                   {"2025-05-02", "100.00"}}) {
    auto registered = client.post_json("/api/v1/margin/goods?company_id=acme",
                                       Json::object({{"company_id", "acme"}, {"description", "Kast"},
                                                     {"purchase_date", date}, {"purchase_price", price}}));
    ASSERT_EQ(registered.status, 200) << registered.body;
    ids.push_back(*registered.json()["id"].as_string());
  }
  // Sold outside the routes, so only the recompute can bring March's totals along.
  exec("UPDATE margin_goods SET status = 'sold', sale_date = '2025-03-20', sale_price = '221.00' WHERE id = '" +
       ids[0] + "'");
  exec("UPDATE margin_goods SET status = 'sold', sale_date = '2025-05-20', sale_price = '200.00' WHERE id = '" +
       ids[2] + "'");
  // The year filter leaves the good of 2024 out. The two others lie in March and May, and no
  // booking lines are involved, so the line count is 0 and the sample is empty.
  const Json counted = preview(Json::object({{"fiscal_year", 2025}}), Json::object({{"type", "recompute_margin"}})).json();
  EXPECT_EQ(counted.dump(), R"({"transaction_count":2,"line_count":0,"closed_period_count":0,"sample":[],"warnings":[]})");

  // An account that matches nothing and an unknown field in the action do not stop the recompute:
  // the year alone decides what is rebuilt.
  auto recomputed = apply(Json::object({{"fiscal_year", 2025}, {"account_id", "ignored"}}),
                          Json::object({{"type", "recompute_margin"}, {"extra", 1}}));
  ASSERT_EQ(recomputed.status, 200) << recomputed.body;
  // For this action the affected lines are the months rebuilt, as the note says, and no bookings
  // are counted.
  EXPECT_EQ(recomputed.json().dump(), R"({"status":"applied","affected_transactions":0,"affected_lines":2,)"
                                      R"("audit_id":null,"note":"2 margin-periode(s) herberekend"})");
  const std::string totals = text_of(
      "SELECT total_purchases || ' ' || total_sales || ' ' || margin || ' ' || vat_on_margin FROM margin_period_totals "
      "WHERE company_id = 'acme' AND fiscal_year = 2025 AND period_number = 3");
  const auto parts = core::split(totals, ' ');
  ASSERT_EQ(parts.size(), 4u) << totals;
  // Compared as decimals, so that "121" and "121.00" are equal. The margin is 221 - 100 = 121 and
  // includes the VAT, which is therefore 121 * 21 / 121 = 21.
  EXPECT_EQ(*core::Decimal::parse(parts[2]), *core::Decimal::parse("121"));
  EXPECT_EQ(*core::Decimal::parse(parts[3]), *core::Decimal::parse("21")) << totals;
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM margin_period_totals WHERE fiscal_year = 2024"), 0);
  // The recompute keeps the quotient unrounded; the VAT pages' own totals keep cents.
  const std::string may = "SELECT vat_on_margin FROM margin_period_totals WHERE company_id = 'acme' AND "
                          "fiscal_year = 2025 AND period_number = 5";
  // May's margin is 200 - 100 = 100, and 100 * 21 / 121 does not come out even. The comparison is
  // on text, so a changed precision or rounding fails here, while March would still give 21.
  EXPECT_EQ(text_of(may), "17.355371900826446280991735537");
  const Json months = client.get("/api/v1/margin/period-totals?company_id=acme&fiscal_year=2025").json();
  ASSERT_TRUE(months.is_array()) << months.dump();
  // Without this flag a list that lacks May would pass, since the loop would then compare nothing.
  bool seen_may = false;
  for (const auto& month : *months.as_array()) {
    if (month["period_number"] != Json(5)) continue;
    seen_may = true;
    EXPECT_EQ(month["vat_on_margin"], Json("17.36"));
  }
  EXPECT_TRUE(seen_may) << months.dump();
}

TEST_F(BulkEditApi, BodiesThatDoNotFitAreRefusedBeforeAnythingRuns) {
  struct Case {
    std::string body;
    std::string fragment;
  };
  // Each body is valid JSON of the wrong shape: no object, an action that is a number, a filter
  // that is null, an unknown action type, a missing field, a year given as text. The fragment
  // shows that the reply names the part that did not fit.
  for (const auto& c : std::vector<Case>{
           {R"(5)", "struct BulkRequest"},
           {R"({"company_id":"acme","action":5})", "internally tagged enum BulkAction"},
           {R"({"company_id":"acme","filter":null,"action":{"type":"recompute_margin"}})", "struct BulkFilter"},
           {R"({"company_id":"acme","action":{"type":"merge"}})", "`recompute_margin`"},
           {R"({"company_id":"acme","action":{"type":"move_account"}})", "new_account_id"},
           {R"({"company_id":"acme","filter":{"fiscal_year":"2025"},"action":{"type":"recompute_margin"}})", "fiscal_year"},
       }) {
    auto reply = client.post("/api/v1/bulk-edit/apply?company_id=acme", c.body, {{"content-type", "application/json"}});
    // A body of the wrong shape gives 422, while a well-formed request that breaks a rule of the
    // bulk edit gives 400, as in the tests above.
    EXPECT_EQ(reply.status, 422) << c.body << " " << reply.body;
    EXPECT_NE(reply.body.find(c.fragment), std::string::npos) << c.body << " " << reply.body;
  }
  // Two of the bodies ask for recompute_margin, so an action that ran in spite of the refusal
  // would show up in this count.
  EXPECT_EQ(audit_rows("bulk_recompute_margin"), 0);
}

}  // namespace
}  // namespace templates_test
