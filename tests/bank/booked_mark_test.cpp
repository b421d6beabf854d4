// A staged line is booked while its booking exists: every road that deletes bookings (the single
// and the bulk delete, an audit file's overwritten opening) unbooks the line in the same commit,
// so that it can be booked again, once. A reversal keeps the booking it reverses, and so the mark.
#include <functional>

#include "bank/fixture.hpp"
#include "storage/fiscal_periods.hpp"
#include "xaf/routes.hpp"

namespace bank_test {
namespace {

ApiServer::Options booked_mark_options() {
  ApiServer::Options options = bank_options();
  auto bank = options.mount;
  options.mount = [bank](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    bank(routes, state);
    routes.nest("/api/v1/transactions", journal::transactions_router(state));
    routes.nest("/api/v1/xaf", xaf::xaf_router(state));
  };
  return options;
}

class BookedMark : public BankApi {
 protected:
  BookedMark() : BankApi(booked_mark_options()), admin(server.client()) {
    // Deleting bookings and replacing an opening need booking.delete in company default.
    const auto root = server.add_user({"root", {{"default", "Admin"}, {"acme", "Admin"}}, {"default", "acme"}});
    admin.set_default_header("x-session-id", server.add_session(root));
    EXPECT_TRUE(storage::create_fiscal_periods(server.pool(), "acme", 2024).has_value());
    exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
         "('acme', '0100', 'Inventaris', 'Balance')");
    exec("INSERT INTO journals (company_id, id, description, journal_type) VALUES "
         "('acme', 'BEG', 'Beginbalans', 'Opening')");
  }

  // The statement's entries as the upload answers them, each with its staging id and mark.
  Json upload_statement() {
    auto reply = upload("afschrift.xml", fixture_file("camt053_shop.xml"));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json()["statements"][0]["entries"];
  }

  // Books one entry of the statement, named by its staging id or found by its texts.
  HttpResponse book(const Json& entry, bool by_id, const std::string& journal = "BANK") {
    Json line = Json::object({{"date", entry["date"]},
                              {"amount", entry["amount"]},
                              {"credit_debit", entry["credit_debit"]},
                              {"description", entry["description"]},
                              {"counter_account_id", entry["credit_debit"] == Json("Credit") ? "8000" : "4000"}});
    if (by_id) line.set("staging_id", entry["staging_id"]);
    return post_json("/api/v1/bank/book?company_id=acme",
                     Json::object({{"company_id", "acme"},
                                   {"journal_id", journal},
                                   {"bank_account_id", "1100"},
                                   {"fiscal_year", 2024},
                                   {"entries", Json::array({line})}}));
  }

  // The booking a line is marked with, 0 when it is not booked.
  std::int64_t booking_of(const Json& entry) {
    return count("SELECT IFNULL(MAX(booked_transaction_id), 0) FROM bank_staging_lines WHERE status = 'booked' "
                 "AND id = " + entry["staging_id"].dump());
  }
  // The bookings that stand for an entry: bank lines of its amount and date.
  std::int64_t bookings_for(const Json& entry) {
    return count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'acme' AND account_id = '1100' "
                 "AND amount = '" + *entry["amount"].as_string() + "' AND effective_date = '" +
                 *entry["date"].as_string() + "'");
  }

  HttpClient admin;
};

TEST_F(BookedMark, ALineWhoseBookingIsDeletedIsBookedAgainOnce) {
  // An opening of 2024 as an audit file holds it, taken before any line is booked: importing it
  // again with `overwrite` replaces every opening booking of 2024.
  auto opening = admin.post_json(
      "/api/v1/journals/book?company_id=acme&force=true",
      Json::object({{"company_id", "acme"}, {"id", 0}, {"journal_id", "BEG"}, {"description", "Beginbalans"},
                    {"period_number", 0}, {"fiscal_year", 2024}, {"date", "2024-01-01"},
                    {"lines", Json::array({Json::object({{"line_nr", 1}, {"account_id", "0100"},
                                                         {"effective_date", "2024-01-01"}, {"description", "x"},
                                                         {"amount", "500.00"}, {"debit_credit", "Debit"}}),
                                           Json::object({{"line_nr", 2}, {"account_id", "1100"},
                                                         {"effective_date", "2024-01-01"}, {"description", "x"},
                                                         {"amount", "500.00"}, {"debit_credit", "Credit"}})})}}));
  ASSERT_EQ(opening.status, 200) << opening.body;
  auto audit_file = admin.get("/api/v1/xaf/export?company_id=acme&year=2024");
  ASSERT_EQ(audit_file.status, 200) << audit_file.body;

  const Json entries = upload_statement();
  ASSERT_EQ(entries.size(), 4U);
  struct Road {
    const char* name;
    std::size_t entry;
    bool by_id;              // booked again by its staging id, else by its texts
    const char* journal;     // the journal the line is first booked in
    std::function<void(std::int64_t)> remove;
  };
  const Road roads[] = {
      {"single delete", 0, true, "BANK",
       [&](std::int64_t id) {
         auto reply = admin.del("/api/v1/transactions/delete?company_id=acme&id=" + std::to_string(id));
         EXPECT_EQ(reply.status, 200) << reply.body;
       }},
      {"bulk delete", 1, false, "BANK",
       [&](std::int64_t id) {
         auto reply = admin.post_json("/api/v1/transactions/bulk?company_id=acme",
                                      Json::object({{"company_id", "acme"}, {"action", "delete"},
                                                    {"ids", Json::array({id})}}));
         EXPECT_EQ(reply.json()["succeeded_count"], Json(1)) << reply.body;
       }},
      // A line booked into the opening journal is one of the year's opening bookings.
      {"audit file overwrite", 3, true, "BEG",
       [&](std::int64_t) {
         const std::string form = "--QvXaf\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audit.xaf\"\r\n"
                                  "Content-Type: application/xml\r\n\r\n" + audit_file.body + "\r\n--QvXaf--\r\n";
         auto reply = admin.post("/api/v1/xaf/import?company_id=acme&opening_balance_mode=overwrite", form,
                                 {{"content-type", "multipart/form-data; boundary=QvXaf"}});
         EXPECT_EQ(reply.status, 200) << reply.body;
         EXPECT_EQ(reply.json()["opening_balance_mode_applied"], Json("overwrite")) << reply.body;
       }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const Json& entry = entries[road.entry];
    ASSERT_EQ(book(entry, true, road.journal).status, 200);
    const std::int64_t first = booking_of(entry);
    ASSERT_NE(first, 0);

    road.remove(first);
    EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme' AND id = " + std::to_string(first)), 0);
    EXPECT_EQ(booking_of(entry), 0);
    EXPECT_EQ(upload_statement()[road.entry]["booked"], Json(false));

    auto again = book(entry, road.by_id);
    ASSERT_EQ(again.status, 200) << again.body;
    const std::int64_t second = booking_of(entry);
    EXPECT_NE(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(bookings_for(entry), 1);
    auto twice = book(entry, !road.by_id);
    EXPECT_EQ(twice.status, 409) << twice.body;
    EXPECT_EQ(bookings_for(entry), 1);
  }
  // The opening the audit file put back stands once, beside the lines' bookings.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme' AND journal_id = 'BEG'"), 1);
}

// A reversal leaves the booking it reverses in the books, so the line stays booked to it: unbooked,
// it could be booked a second time, and deleting the reversal would then bring the first booking
// back beside the second. Once the reversal and then the booking are deleted, the line is free.
TEST_F(BookedMark, AReversedBookingKeepsItsLineBookedUntilItIsDeleted) {
  const Json entries = upload_statement();
  ASSERT_EQ(entries.size(), 4U);
  const Json& entry = entries[0];
  ASSERT_EQ(book(entry, true).status, 200);
  const std::int64_t booked = booking_of(entry);

  auto reversed = admin.post_json("/api/v1/transactions/reverse?company_id=acme",
                                  Json::object({{"company_id", "acme"}, {"id", booked}}));
  ASSERT_EQ(reversed.status, 200) << reversed.body;
  EXPECT_EQ(booking_of(entry), booked);
  EXPECT_EQ(upload_statement()[0]["booked"], Json(true));
  EXPECT_EQ(book(entry, true).status, 409);
  EXPECT_EQ(book(entry, false).status, 409);

  const auto reversal = reversed.json()["reversal_id"].as_int64().value_or(0);
  EXPECT_EQ(admin.del("/api/v1/transactions/delete?company_id=acme&id=" + std::to_string(reversal)).status, 200);
  EXPECT_EQ(booking_of(entry), booked);
  EXPECT_EQ(admin.del("/api/v1/transactions/delete?company_id=acme&id=" + std::to_string(booked)).status, 200);
  EXPECT_EQ(booking_of(entry), 0);
  ASSERT_EQ(book(entry, false).status, 200);
  EXPECT_EQ(bookings_for(entry), 1);
}

}  // namespace
}  // namespace bank_test
