// POST /book over the real server: the side an entry's `credit_debit` names, the refusal of any
// other text, and what the refusal of a line booked before names.
#include <fmt/format.h>

#include "bank/fixture.hpp"
#include "core/text.hpp"

namespace bank_test {
namespace {

class Booking : public BankApi {
 protected:
  // An entry of a staged line as the upload's reply gives it, its side written `side`.
  static Json entry_of(const Json& line, const Json& side) {
    return Json::object({{"date", line["date"]},
                         {"amount", line["amount"]},
                         {"credit_debit", side},
                         {"description", line["description"]},
                         {"counter_account_id", "4000"}});
  }
  // A statement of the default profile, one line per text: a payment received where `received`,
  // else one made, each of its own amount and description. Its entries as the reply gives them.
  Json upload_lines(const std::vector<bool>& received) {
    std::string text = "datum,bedrag,omschrijving\n";
    for (std::size_t i = 0; i < received.size(); ++i) {
      text += fmt::format("2024-03-{:02},{}{}.25,Betaling {}\n", i % 28 + 1, received[i] ? "" : "-", 10 + i, i);
    }
    auto reply = upload("export.csv", text, "company_id=acme&format=csv");
    EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 400);
    Json entries = reply.json()["statements"][0]["entries"];
    EXPECT_EQ(entries.size(), received.size());
    return entries;
  }
  // The side of the bank line of the booking that the staged line of this description is booked
  // in; empty where the line is not booked.
  std::string bank_side_of_line(const Json& description) {
    std::string side;
    auto read = server.pool().with_connection([&](storage::Connection& c) -> core::Result<void> {
      auto row = TRY(c.prepare(
          "SELECT tl.debit_credit FROM bank_staging_lines s JOIN transaction_lines tl ON tl.company_id = s.company_id "
          "AND tl.transaction_id = s.booked_transaction_id AND tl.account_id = '1100' "
          "WHERE s.company_id = 'acme' AND s.description = ?1 AND s.status = 'booked'"));
      row.bind_all(*description.as_string());
      if (TRY(row.step())) side = row.text_at(0);
      return {};
    });
    EXPECT_TRUE(read.has_value());
    return side;
  }
};

// Every side word of the statement readers, in any case and with blanks around it, books its entry
// on that side and finds the staged line read on that side.
TEST_F(Booking, EachSideWordInAnyCaseBooksItsEntryOnItsSide) {
  struct Word {
    std::string text;
    bool received;
  };
  std::vector<Word> words;
  for (const auto& [word, received] : std::vector<std::pair<std::string, bool>>{
           {"D", false}, {"Af", false}, {"Debet", false}, {"Debit", false},
           {"C", true}, {"Bij", true}, {"Credit", true}}) {
    words.push_back({word, received});
    words.push_back({core::to_lower_ascii(word), received});
    words.push_back({core::to_upper_ascii(word), received});
  }
  words.push_back({"  bij ", true});
  words.push_back({"\tDebit\n", false});
  std::vector<bool> received;
  for (const Word& w : words) received.push_back(w.received);
  const Json lines = upload_lines(received);
  ASSERT_EQ(lines.size(), words.size());

  Json entries = Json::array();
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The staged line is on the side the word names.
    ASSERT_EQ(lines[i]["credit_debit"], Json(words[i].received ? "Credit" : "Debit")) << words[i].text;
    entries.push(entry_of(lines[i], Json(words[i].text)));
  }
  auto booked = post_json("/api/v1/bank/book?company_id=acme", book_body(entries));
  ASSERT_EQ(booked.status, 200) << booked.body;
  EXPECT_EQ(booked.body, fmt::format(R"({{"status":"booked","count":{}}})", words.size()));
  for (std::size_t i = 0; i < words.size(); ++i) {
    SCOPED_TRACE("'" + words[i].text + "'");
    // Money received is a debit on the bank account, money paid a credit.
    EXPECT_EQ(bank_side_of_line(lines[i]["description"]), words[i].received ? "Debit" : "Credit");
  }
  EXPECT_EQ(staged(), 0);
}

// Any other text, the empty one too, is refused naming the field, the value and the entry, and the
// request books nothing, not even the entries before it.
TEST_F(Booking, AnyOtherSideTextIsRefusedAndBooksNothing) {
  const Json lines = upload_lines({true, false});
  ASSERT_EQ(lines.size(), 2U);
  for (const std::string text : {"xyz", "", "   ", "Credits", "Cr", "DC", "débit"}) {
    SCOPED_TRACE("'" + text + "'");
    auto reply = post_json("/api/v1/bank/book?company_id=acme",
                           book_body(Json::array({entry_of(lines[0], Json("Credit")), entry_of(lines[1], Json(text))})));
    EXPECT_EQ(reply.status, 400) << reply.body;
    const Json body = reply.json();
    EXPECT_EQ(body["error_key"], Json("error.validation")) << reply.body;
    EXPECT_EQ(body["error_params"].dump(),
              Json::object({{"field", "credit_debit"}, {"value", text}, {"entry", 1}}).dump());
    EXPECT_EQ(body["error"], Json(fmt::format("Invalid entries[1].credit_debit '{}': expected D, Af, Debet, Debit or "
                                              "C, Bij, Credit",
                                              text)));
  }
  // A value holding the characters that separate other refusals' parameters is named as sent.
  auto odd = post_json("/api/v1/bank/book?company_id=acme",
                       book_body(Json::array({entry_of(lines[0], Json("x&field=amount|y=1"))})));
  EXPECT_EQ(odd.status, 400) << odd.body;
  EXPECT_EQ(odd.json()["error_params"].dump(),
            Json::object({{"field", "credit_debit"}, {"value", "x&field=amount|y=1"}, {"entry", 0}}).dump());
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme'"), 0);
  EXPECT_EQ(staged(), 2);
}

// A line booked before is refused with the line and the booking it is booked in, however the entry
// finds it: by its id, by the texts it was read with, or by the text it was booked with; one that an
// earlier entry of the same request books names that entry, whose booking is not stored.
TEST_F(Booking, ARepeatedBookingNamesTheLineAndTheBookingItIsBookedIn) {
  const Json lines = upload_lines({true, false, false});
  ASSERT_EQ(lines.size(), 3U);
  Json first = entry_of(lines[0], Json("Bij"));
  first.set("description", "Betaling 0, Jansen & Zn");
  first.set("staging_id", lines[0]["staging_id"]);
  auto booked = post_json("/api/v1/bank/book?company_id=acme",
                          book_body(Json::array({first, entry_of(lines[1], lines[1]["credit_debit"])})));
  ASSERT_EQ(booked.status, 200) << booked.body;
  const auto line_0 = lines[0]["staging_id"].as_int64().value_or(0);
  const auto line_1 = lines[1]["staging_id"].as_int64().value_or(0);
  const auto booking_of = [&](std::int64_t line) {
    return count("SELECT booked_transaction_id FROM bank_staging_lines WHERE id = " + std::to_string(line));
  };
  ASSERT_GT(booking_of(line_0), 0);
  ASSERT_GT(booking_of(line_1), 0);
  const std::int64_t bookings = count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme'");

  const auto without = [](Json entry, const char* key) {
    entry.erase(key);
    return entry;
  };
  Json as_booked = without(first, "staging_id");
  const Json waiting = entry_of(lines[2], Json("Af"));
  Json waiting_named = waiting;
  waiting_named.set("staging_id", lines[2]["staging_id"]);
  struct Case {
    const char* name;
    Json entries;
    Json params;
  };
  const std::vector<Case> cases = {
      {"named by its id", Json::array({waiting, first}),
       Json::object({{"entry", 1}, {"staging_id", line_0}, {"booked_transaction_id", booking_of(line_0)}})},
      {"by the texts it was read with", Json::array({entry_of(lines[1], Json("debit"))}),
       Json::object({{"entry", 0}, {"staging_id", line_1}, {"booked_transaction_id", booking_of(line_1)}})},
      {"by the text it was booked with", Json::array({waiting, as_booked}),
       Json::object({{"entry", 1}, {"staging_id", line_0}, {"booked_transaction_id", booking_of(line_0)}})},
      {"twice in one request", Json::array({waiting_named, waiting_named}),
       Json::object({{"entry", 1}, {"staging_id", lines[2]["staging_id"]}, {"booked_by_entry", 0}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = post_json("/api/v1/bank/book?company_id=acme", book_body(c.entries));
    EXPECT_EQ(reply.status, 409) << reply.body;
    EXPECT_EQ(reply.json()["error_key"], Json("error.bank.already_booked")) << reply.body;
    EXPECT_EQ(reply.json()["error_params"].dump(), c.params.dump());
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme'"), bookings);
  EXPECT_EQ(staged(), 1);
}

}  // namespace
}  // namespace bank_test
