// Payroll journals of Loket, Employes and Nmbrs against loopback stand-ins: the month a run asks
// for, the draft it stores, its confirmation into the books, and the services' refusals.
#include <pugixml.hpp>

#include "core/time.hpp"
#include "integrations/fixture.hpp"
#include "integrations/providers/nmbrs.hpp"
#include "integrations/providers/payroll.hpp"

namespace integrations_test {
namespace {

using integrations::payroll::PayrollPeriod;

// The date is dereferenced without a check, so only real calendar days may be passed in. Noon UTC
// is the same calendar day in Europe, so the month a run derives from the clock does not depend on
// the time zone.
core::Timestamp utc(int year, unsigned month, unsigned day) {
  return *core::Timestamp::from_utc(*core::Date::from_ymd(year, month, day), 12, 0, 0);
}

// Starts each test on 15 January 2025, so December 2024 is the last finished month. The accounts
// and the memorial journal that a payroll draft is booked into already exist, and the base fixture
// supplies the API client and the fake service.
class Payroll : public IntegrationsApi {
 protected:
  Payroll() : clock_(utc(2025, 1, 15)) {
    core::set_default_clock(&clock_);
    // These nine ids are the accounts the journal uses when an integration's config maps none. The
    // Loket test confirms its draft into them, so an id changed here must also change in the
    // expected lines there.
    exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
         "('acme', '4100', 'Brutoloon', 'ProfitLoss'), ('acme', '4110', 'Sociale lasten', 'ProfitLoss'), "
         "('acme', '4120', 'Pensioenlasten', 'ProfitLoss'), ('acme', '4130', 'Vakantiegeld', 'ProfitLoss'), "
         "('acme', '1820', 'Loonheffing', 'Balance'), ('acme', '1830', 'Pensioen', 'Balance'), "
         "('acme', '1840', 'Netto loon', 'Balance'), ('acme', '1850', 'Reservering vakantiegeld', 'Balance'), "
         "('acme', '1860', 'Sociale lasten te betalen', 'Balance')");
    exec("INSERT INTO journals (company_id, id, description, journal_type) VALUES ('acme', 'MEM', 'Memoriaal', 'Memorial')");
  }
  // The default clock is a plain pointer to clock_. It has to be reset in the destructor body,
  // because the members are destroyed right after it and the pointer would then dangle.
  ~Payroll() override { core::set_default_clock(nullptr); }

  // Folds both failure paths into text: an absent value reads "<null>" and a failed query
  // "<error>". A comparison in a test then fails with a visible value instead of needing its own
  // error handling.
  std::string text(const std::string& sql) {
    return server.pool()
        .with_connection([&](storage::Connection& c) -> core::Result<std::string> {
          return TRY(c.query_text(sql)).value_or("<null>");
        })
        .value_or("<error>");
  }
  // Points the provider at the fake through mock_base_url and returns the new integration's id.
  // The status check is an EXPECT because gtest's ASSERT macros cannot be used in a function that
  // returns a value. After a refusal without an id the caller gets an empty string.
  std::string create(const std::string& provider, Json credentials, Json config) {
    config.set("mock_base_url", fake.url());
    auto reply = post("/api/v1/integrations?company_id=acme", Json::object({{"provider", provider},
                                                                           {"name", provider + " " + std::to_string(++created_)},
                                                                           {"credentials", std::move(credentials)},
                                                                           {"config", std::move(config)},
                                                                           {"sync_journal_id", "MEM"}}));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json()["id"].as_string() ? *reply.json()["id"].as_string() : std::string();
  }
  HttpResponse sync(const std::string& id) { return post("/api/v1/integrations/sync?company_id=acme&id=" + id); }
  std::string cursor(const std::string& id) { return text("SELECT last_cursor FROM integrations WHERE id = '" + id + "'"); }
  // Meant for an integration with a single event: the query has no order, so with several events
  // it is not fixed which draft comes back. A test that stores more than one month selects its
  // event by external_id instead.
  Json draft_of(const std::string& id) {
    const std::string event = text("SELECT id FROM integration_events WHERE integration_id = '" + id + "'");
    return client.get("/api/v1/integrations/drafts/get?company_id=acme&id=" + event).json();
  }

  core::ManualClock clock_;
  int created_ = 0;
};

// A month whose journal balances: 5000 + 400 = 1500 + 700 + 3200.
const std::string kLoketMonth =
    R"({"employeeCount":2,"grossSalary":"5000.00","employerSocialContributions":1000.5,)"
    R"("employerPensionContribution":"400","holidayAllowanceAccrual":"400.00","wageTax":1500.10,)"
    R"("totalPensionContribution":"700.00","netSalary":"3199.90"})";

// Follows one integration through a whole life: first run, confirmation, a month still running, a
// month not delivered yet, a dead path and a repeated month. The steps build on each other's
// cursor and clock, so their order matters.
TEST_F(Payroll, LoketFetchesLastMonthAsADraftThatBooksBalancedAndMovesOnMonthByMonth) {
  const std::string id =
      create("loket", Json::object({{"api_key", "lk-key"}}), Json::object({{"salary_administration_id", "a b/c"}}));
  // The id holds a space and a slash, so it only reaches this path if it is escaped as one
  // segment. A script without a query answers for every month, until one with the full target is
  // set for a particular month.
  fake.script("/salaryadministrations/a%20b%2Fc/monthly-totals", {200, {}, kLoketMonth, {}});
  auto first = sync(id);
  ASSERT_EQ(first.status, 200) << first.body;
  // Without a cursor the run takes the month before today. On 15 January 2025 that also steps back
  // a year, to 2024-12.
  EXPECT_EQ(first.body, R"({"events_processed":1,"events_skipped":0,"new_cursor":"2024-12","note":null})");
  ASSERT_EQ(fake.received().size(), 1U);
  EXPECT_EQ(fake.received()[0].target, "/salaryadministrations/a%20b%2Fc/monthly-totals?year=2024&month=12");
  // The extra line break lets the header match with its full line ending even when it is the last
  // one in the head. Without the ending, a longer key that starts the same would pass too.
  EXPECT_NE((fake.received()[0].head + "\r\n").find("Authorization: Bearer lk-key\r\n"), std::string::npos);
  // The external id keeps the administration id unescaped, followed by the month. A later run for
  // the same month builds the same id.
  EXPECT_EQ(text("SELECT external_id || ' ' || event_type || ' ' || provider || ' ' || match_status FROM "
                 "integration_events"),
            "a b/c-2024-12 payroll.monthly loket pending_review");
  EXPECT_EQ(text("SELECT payload_json FROM integration_events"), Json::parse(kLoketMonth, 4096)->dump());

  const Json draft = draft_of(id);
  const Json& suggestion = draft["suggestion"];
  ASSERT_TRUE(suggestion.is_object()) << draft.dump();
  EXPECT_EQ(suggestion["date"], Json("2024-12-31"));
  EXPECT_EQ(suggestion["description"], Json("Loonjournaal loket 12/2024 (2 werknemers)"));
  // Each row is account, debit, credit and description. Both sides add up to 6800.50. Social
  // contributions (1000.5) and the holiday accrual (400.00) appear once on each side and cancel
  // out, which leaves the sum above kLoketMonth. Amounts keep the digits of the answer: the JSON
  // number 1500.10 must stay "1500.10", which it would not after passing through a double.
  const std::vector<std::array<std::string, 4>> lines = {
      {"4100", "5000.00", "0", "Brutoloon"},
      {"4110", "1000.5", "0", "Sociale lasten werkgever"},
      {"4120", "400", "0", "Pensioenpremie werkgever"},
      {"4130", "400.00", "0", "Reservering vakantiegeld"},
      {"1820", "0", "1500.10", "Loonheffing"},
      {"1830", "0", "700.00", "Pensioen te betalen"},
      {"1840", "0", "3199.90", "Netto loon te betalen"},
      {"1850", "0", "400.00", "Vakantiegeld reservering"},
      {"1860", "0", "1000.5", "Sociale lasten te betalen"},
  };
  // Stops the test on a different length, since the loop below indexes both lists with the same
  // counter.
  ASSERT_EQ(suggestion["lines"].size(), lines.size()) << suggestion.dump();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Json& line = suggestion["lines"][i];
    EXPECT_EQ(line["account_id"], Json(lines[i][0])) << i;
    EXPECT_EQ(line["debit"], Json(lines[i][1])) << i;
    EXPECT_EQ(line["credit"], Json(lines[i][2])) << i;
    EXPECT_EQ(line["description"], Json(lines[i][3])) << i;
  }
  const std::string event = text("SELECT id FROM integration_events");
  auto confirmed = post("/api/v1/integrations/drafts/confirm?company_id=acme&id=" + event);
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  // Each of the nine suggested lines became one transaction line.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'acme'"), 9);

  // January is still running on the 15th: not asked for, the cursor stays.
  EXPECT_EQ(sync(id).body,
            R"({"events_processed":0,"events_skipped":0,"new_cursor":"2024-12","note":"integrations.payroll.period_not_available"})");
  // Still the one request from the first run: the clock alone decides that January is not
  // finished, and the service is not contacted.
  EXPECT_EQ(fake.received().size(), 1U);
  // In February it is asked for; a month the service does not have yet, while the month before
  // answers, keeps the cursor.
  clock_.set(utc(2025, 2, 3));
  const std::string january = "/salaryadministrations/a%20b%2Fc/monthly-totals?year=2025&month=01";
  fake.script(january, {404, {}, R"({"message":"no payroll"})", {}});
  EXPECT_EQ(sync(id).json()["note"], Json("integrations.payroll.period_not_available"));
  auto asked = fake.received();
  // A 404 alone does not tell a missing month from a wrong path, so the run asks for January and
  // then, as a probe, for December. The size check also keeps the index below from wrapping around
  // on a shorter list.
  ASSERT_GE(asked.size(), 2U);
  EXPECT_EQ(asked[asked.size() - 2].target, january);
  EXPECT_EQ(asked.back().target, "/salaryadministrations/a%20b%2Fc/monthly-totals?year=2024&month=12");
  EXPECT_EQ(cursor(id), "2024-12");
  // When the month before is not there either, no month answers: a wrong path or a retired
  // endpoint is the run's error, not a month to wait for.
  fake.script("/salaryadministrations/a%20b%2Fc/monthly-totals", {404, {}, R"({"message":"no such path"})", {}});
  EXPECT_EQ(error_key(sync(id)), "error.integrations.provider");
  EXPECT_EQ(cursor(id), "2024-12");
  // The same month again (the cursor cleared) is skipped and the cursor moves on.
  fake.script("/salaryadministrations/a%20b%2Fc/monthly-totals", {200, {}, kLoketMonth, {}});
  // Clearing the cursor and setting the clock back belong together: with the clock still on 3
  // February, an empty cursor would select January. Now December is fetched again and recognised
  // as already stored, even though its draft has been confirmed.
  exec("UPDATE integrations SET last_cursor = NULL WHERE id = '" + id + "'");
  clock_.set(utc(2025, 1, 15));
  EXPECT_EQ(sync(id).body, R"({"events_processed":0,"events_skipped":1,"new_cursor":"2024-12","note":null})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events"), 1);
}

TEST_F(Payroll, EmployesReadsItsPathsAndAnUnreadableAccountMappingFallsBackWhole) {
  // The first mapped account is a string and the second a number. That single wrong type discards
  // the valid 1899 as well, as the account checks below show.
  const std::string id = create("employes", Json::object({{"api_key", "em-key"}}),
                                Json::object({{"company_id", "42"},
                                              {"loonheffing_account_id", "1899"},
                                              {"bruto_loon_account_id", 8000}}));
  // The month after the cursor is asked for, not the last finished one. From 2024-02 the run goes
  // to 2024-03, although December 2024 is already over on this clock.
  exec("UPDATE integrations SET last_cursor = '2024-02' WHERE id = '" + id + "'");
  // The employee count is a string here and therefore counts as 0 in the description. A net amount
  // of 0 gives no line, so only the gross debit and the wage tax credit of 100.00 each remain.
  fake.script("/companies/42/payruns/2024-03/totals",
              {200, {}, R"({"employeeCount":"12","grossWages":"100.00","payrollTax":"100.00","netPayable":0})", {}});
  auto synced = sync(id);
  EXPECT_EQ(synced.json()["new_cursor"], Json("2024-03")) << synced.body;
  EXPECT_EQ(fake.received().back().target, "/companies/42/payruns/2024-03/totals");
  const Json draft = draft_of(id);
  const Json& suggestion = draft["suggestion"];
  EXPECT_EQ(suggestion["description"], Json("Loonjournaal employes 03/2024 (0 werknemers)"));
  EXPECT_EQ(suggestion["date"], Json("2024-03-31"));
  ASSERT_EQ(suggestion["lines"].size(), 2U) << suggestion.dump();
  EXPECT_EQ(suggestion["lines"][0]["account_id"], Json("4100"));
  EXPECT_EQ(suggestion["lines"][1]["account_id"], Json("1820"));  // not 1899: the whole mapping is the default
  EXPECT_EQ(text("SELECT external_id FROM integration_events"), "42-2024-03");

  // Only the test treats 401 as refused credentials; in a sync it is the service's error.
  fake.script("/companies/42", {401, {}, "{}", {}});
  EXPECT_EQ(error_key(post("/api/v1/integrations/test?company_id=acme&id=" + id)), "error.integrations.invalid_credentials");
  // A 404 on the employer's own path is not blamed on the key, unlike the 401 before it.
  fake.script("/companies/42", {404, {}, "{}", {}});
  EXPECT_EQ(error_key(post("/api/v1/integrations/test?company_id=acme&id=" + id)), "error.integrations.provider");
  // April not there yet while March answers: not available; both 404 (a company id the service
  // does not know): the run's error.
  fake.script("/companies/42/payruns/2024-04/totals", {404, {}, "{}", {}});
  EXPECT_EQ(sync(id).json()["note"], Json("integrations.payroll.period_not_available"));
  EXPECT_EQ(fake.received().back().target, "/companies/42/payruns/2024-03/totals");
  fake.script("/companies/42/payruns/2024-03/totals", {404, {}, "{}", {}});
  EXPECT_EQ(error_key(sync(id)), "error.integrations.provider");
  // March still answers 404 from the script above, but only a 404 for April can lead to "not
  // available". A 401 is an error at once, and so is the unreadable body with status 200 after it.
  fake.script("/companies/42/payruns/2024-04/totals", {401, {}, "{}", {}});
  EXPECT_EQ(error_key(sync(id)), "error.integrations.provider");
  fake.script("/companies/42/payruns/2024-04/totals", {200, {}, "not json", {}});
  EXPECT_EQ(error_key(sync(id)), "error.integrations.provider");
  // None of the failed runs moved the cursor or stored anything, so the next run asks for April
  // again.
  EXPECT_EQ(cursor(id), "2024-03");
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events"), 1);
}

// An integration with incomplete settings can be created, since create expects status 200 for each
// case. The refusal comes when it is synced.
TEST_F(Payroll, MissingCredentialsOrEmployerAreRefusedBeforeAnyRequest) {
  struct Case {
    std::string provider;
    Json credentials;
    Json config;
    std::string key;
  };
  // The third case lacks both a usable key and an employer and must report the credentials, which
  // fixes the order of the checks. It also shows that an empty key counts as missing. In the
  // fourth, the company id is a number, which is refused like an absent one. Nmbrs needs both the
  // user name and the token.
  const std::vector<Case> cases = {
      {"loket", Json::object(), Json::object({{"salary_administration_id", "1"}}), "error.integrations.invalid_credentials"},
      {"loket", Json::object({{"api_key", "k"}}), Json::object(), "error.integrations.config"},
      {"employes", Json::object({{"api_key", ""}}), Json::object(), "error.integrations.invalid_credentials"},
      {"employes", Json::object({{"api_key", "k"}}), Json::object({{"company_id", 42}}), "error.integrations.config"},
      {"nmbrs", Json::object({{"token", "t"}}), Json::object({{"company_id", "1"}}), "error.integrations.invalid_credentials"},
      {"nmbrs", Json::object({{"username", "u@x.nl"}}), Json::object({{"company_id", "1"}}), "error.integrations.invalid_credentials"},
      {"nmbrs", Json::object({{"username", "u@x.nl"}, {"token", "t"}}), Json::object(), "error.integrations.config"},
  };
  for (const auto& c : cases) {
    const std::string id = create(c.provider, c.credentials, c.config);
    EXPECT_EQ(error_key(sync(id)), c.key) << c.provider << " " << c.credentials.dump() << c.config.dump();
  }
  // Checked once after the loop, so it covers all the cases: a single request from any of them
  // would fail it.
  EXPECT_TRUE(fake.received().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events"), 0);
}

// Packs the reading rules into one answer: a namespace prefix does not matter, white space around
// an amount is dropped, the character reference &#49; is the digit 1, and "+3" reads as 3. Both
// entries carry GrossWages and NetWages to show which one counts. The figures used balance:
// 2000.00 = 300.00 + 100.00 + 1600.00.
constexpr std::string_view kNmbrsJournal = R"(<?xml version="1.0" encoding="utf-8"?>
<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/">
  <soap:Body>
    <Journal_GetByYearMonthResponse xmlns="https://api.nmbrs.nl" xmlns:ns1="https://api.nmbrs.nl">
      <Journal_GetByYearMonthResult>
        <JournalEntry><ns1:GrossWages>1000</ns1:GrossWages><NetWages>900</NetWages></JournalEntry>
        <JournalEntry>
          <ns1:GrossWages>
            2000.00
          </ns1:GrossWages>
          <WageTax>300.00</WageTax><PensionTotal>&#49;00.00</PensionTotal><NetWages>1600.00</NetWages>
          <EmployerSocSec>250,00</EmployerSocSec><EmployeeCount>+3</EmployeeCount>
        </JournalEntry>
      </Journal_GetByYearMonthResult>
    </Journal_GetByYearMonthResponse>
  </soap:Body>
</soap:Envelope>)";

TEST_F(Payroll, NmbrsSendsTheEnvelopeByteForByteAndReadsTheJournalAnswer) {
  // The token and company id contain characters that XML reserves. They arrive intact only if they
  // are escaped when the envelope is built.
  const std::string id = create("nmbrs", Json::object({{"username", "loon@acme.nl"}, {"token", "t&k<\"n'>"}}),
                                Json::object({{"company_id", "7&1"}}));
  // The handler holds this string by reference, so assigning to it later in the test changes what
  // the service answers without installing a new handler.
  std::string answer_xml(kNmbrsJournal);
  std::string checked;
  fake.handle([&](const ProviderFake::Received& request, ProviderFake::Script& answer) {
    pugi::xml_document envelope;
    // Emptied per request, so a failure message describes the last request only and not a mistake
    // from an earlier one.
    checked.clear();
    if (!envelope.load_buffer(request.body.data(), request.body.size())) checked = "envelope is not XML";
    // In pugixml a missing element yields an empty handle whose value is an empty string. The
    // chain therefore needs no null checks, and an absent element ends up in the list of
    // mismatches.
    const auto auth = envelope.child("soap:Envelope").child("soap:Header").child("AuthHeader");
    if (std::string(auth.child_value("Username")) != "loon@acme.nl") checked += " username";
    if (std::string(auth.child_value("Token")) != "t&k<\"n'>") checked += " token";
    if ((request.head + "\r\n").find("Content-Type: text/xml; charset=utf-8\r\n") == std::string::npos) checked += " type";
    const auto body = envelope.child("soap:Envelope").child("soap:Body");
    // The connection test uses this call, which is answered before the company check below is
    // reached. The bare <ok/> is enough for it to succeed.
    if (body.child("Company_GetCurrent")) {
      if ((request.head + "\r\n").find("SOAPAction: \"https://api.nmbrs.nl/Company_GetCurrent\"\r\n") == std::string::npos) {
        checked += " action";
      }
      answer = {checked.empty() ? 200 : 500, {}, "<ok/>", {}};
      return true;
    }
    const auto call = body.child("Journal_GetByYearMonth");
    if (std::string(call.child_value("CompanyId")) != "7&1") checked += " company";
    if ((request.head + "\r\n").find("SOAPAction: \"https://api.nmbrs.nl/Journal_GetByYearMonth\"\r\n") == std::string::npos) {
      checked += " action";
    }
    // A mistake in the request becomes a 500, so the run fails and the assertion prints the
    // collected words.
    if (!checked.empty()) {
      answer = {500, {}, "<soap:Fault/>", {}};
      return true;
    }
    answer = {200, {}, answer_xml, {}};
    return true;
  });
  EXPECT_EQ(post("/api/v1/integrations/test?company_id=acme&id=" + id).status, 200) << checked;
  auto synced = sync(id);
  ASSERT_EQ(synced.status, 200) << synced.body << checked;
  EXPECT_EQ(synced.json()["new_cursor"], Json("2024-12"));
  EXPECT_EQ(fake.received().back().target, "/CompanyService.asmx");
  // The handler has already parsed the envelope, but parsing hides differences such as line
  // breaks, attribute order or the form of an escape. This comparison fixes those too, so any
  // change to the template must be repeated here.
  EXPECT_EQ(fake.received().back().body,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">\n"
            "  <soap:Header>\n"
            "    <AuthHeader xmlns=\"https://api.nmbrs.nl\">\n"
            "      <Username>loon@acme.nl</Username>\n"
            "      <Token>t&amp;k&lt;&quot;n&apos;&gt;</Token>\n"
            "    </AuthHeader>\n"
            "  </soap:Header>\n"
            "  <soap:Body>\n"
            "    <Journal_GetByYearMonth xmlns=\"https://api.nmbrs.nl\"><CompanyId>7&amp;1</CompanyId><Year>2024</Year>"
            "<Month>12</Month></Journal_GetByYearMonth>\n"
            "  </soap:Body>\n"
            "</soap:Envelope>");
  const Json draft = draft_of(id);
  const Json& suggestion = draft["suggestion"];
  EXPECT_EQ(suggestion["description"], Json("Loonjournaal nmbrs 12/2024 (3 werknemers)"));
  ASSERT_EQ(suggestion["lines"].size(), 4U) << suggestion.dump();  // the comma amount reads as zero
  EXPECT_EQ(suggestion["lines"][0]["debit"], Json("2000.00"));      // the last entry wins
  // With the zero lines gone the order is gross wages, wage tax, pension, net pay. Index 2 is thus
  // the pension amount that was written with a character reference.
  EXPECT_EQ(suggestion["lines"][2]["credit"], Json("100.00"));
  EXPECT_EQ(text("SELECT external_id FROM integration_events"), "7&1-2024-12");
  // The XML answer is stored exactly as received, where the Loket test expects its JSON in parsed
  // and dumped form.
  EXPECT_EQ(text("SELECT payload_json FROM integration_events"), answer_xml);

  // January (asked in February): an empty journal is not available, a fault and broken XML are
  // the service's errors; nothing is stored and the cursor stays.
  clock_.set(utc(2025, 2, 10));
  // Pairs an answer with the expected error key, where an empty key means "not available". The
  // fault comes with status 200, so it has to be recognised from the body. Its text says "not
  // found" and its detail holds a JournalEntry, and neither may make it pass for a missing month
  // or a journal. The last two are a tag that is never closed and a document that declares its own
  // entity.
  const std::vector<std::pair<std::string, std::string>> answers = {
      {"<Envelope><Body><Journal_GetByYearMonthResponse><Journal/></Journal_GetByYearMonthResponse></Body></Envelope>", ""},
      {R"(<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Body><soap:Fault>)"
       R"(<faultcode>soap:Server</faultcode><faultstring>Journal &amp; not found</faultstring><detail><JournalEntry>x</JournalEntry></detail>)"
       R"(</soap:Fault></soap:Body></soap:Envelope>)",
       "error.integrations.provider"},
      {"<Envelope><Journal><GrossWages>1</Journal></Envelope>", "error.integrations.provider"},
      {"<!DOCTYPE a [<!ENTITY big \"x\">]><Envelope><Journal><GrossWages>&big;</GrossWages></Journal></Envelope>",
       "error.integrations.provider"},
  };
  for (const auto& [xml, key] : answers) {
    answer_xml = xml;
    // The handler gives the same answer whatever month is asked for. An empty journal is therefore
    // "not available" even when no other month has figures, unlike a 404 for both months at the
    // JSON services.
    auto reply = sync(id);
    if (key.empty()) {
      EXPECT_EQ(reply.json()["note"], Json("integrations.payroll.period_not_available")) << xml;
    } else {
      EXPECT_EQ(error_key(reply), key) << xml;
    }
    EXPECT_EQ(cursor(id), "2024-12") << xml;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events"), 1);
}

// A journal element with nothing in it (or blanks only) is a month the service has, without
// figures: a draft without lines, and the cursor moves on, where a self-closing journal element
// is no journal and the month is asked again.
TEST_F(Payroll, NmbrsAnEmptyJournalIsADraftWithoutLinesAndMovesTheCursor) {
  const std::string id = create("nmbrs", Json::object({{"username", "loon@acme.nl"}, {"token", "t"}}),
                                Json::object({{"company_id", "7"}}));
  // Wraps a journal fragment in a valid envelope and replaces the previous script, so the cases
  // differ in that fragment only.
  const auto answer = [&](const std::string& journal) {
    fake.script("/CompanyService.asmx",
                {200, {}, "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
                          "<Journal_GetByYearMonthResponse xmlns=\"https://api.nmbrs.nl\">" + journal +
                          "</Journal_GetByYearMonthResponse></soap:Body></soap:Envelope>", {}});
  };
  struct Case {
    std::string journal;
    core::Timestamp today;
    std::string cursor;  // after the run
    std::string note;    // "" for a draft
  };
  // The cases share one integration and must run in this order, each starting from the cursor the
  // previous one left. The clock moves along so that a new month is finished each time: December,
  // then January, then February, which stays unanswered and leaves the cursor on 2025-01.
  const Case cases[] = {
      {"<Journal></Journal>", utc(2025, 1, 15), "2024-12", ""},
      {"<Journal_GetByYearMonthResult><JournalEntry> \n\t </JournalEntry></Journal_GetByYearMonthResult>",
       utc(2025, 2, 10), "2025-01", ""},
      {"<Journal/>", utc(2025, 3, 10), "2025-01", "integrations.payroll.period_not_available"},
  };
  std::int64_t drafts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.journal);
    clock_.set(c.today);
    answer(c.journal);
    auto synced = sync(id);
    ASSERT_EQ(synced.status, 200) << synced.body;
    // A draft has a JSON null as its note, not an empty string.
    EXPECT_EQ(synced.json()["note"], c.note.empty() ? Json() : Json(c.note));
    EXPECT_EQ(synced.json()["events_processed"], Json(c.note.empty() ? 1 : 0));
    EXPECT_EQ(cursor(id), c.cursor);
    if (c.note.empty()) ++drafts;
    // The running total shows that each draft adds exactly one event and that the unavailable
    // month adds none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events"), drafts);
  }
  for (const std::string month : {"12/2024", "01/2025"}) {
    // Turns the month around to match the stored id: "12/2024" gives 2024 and 12, hence
    // '7-2024-12'.
    const std::string event = text("SELECT id FROM integration_events WHERE external_id = '7-" +
                                   month.substr(3) + "-" + month.substr(0, 2) + "'");
    const Json draft = client.get("/api/v1/integrations/drafts/get?company_id=acme&id=" + event).json();
    EXPECT_EQ(draft["suggestion"]["description"], Json("Loonjournaal nmbrs " + month + " (0 werknemers)")) << draft.dump();
    EXPECT_EQ(draft["suggestion"]["lines"].size(), 0U) << draft.dump();
  }
}

// Calls the rules directly, without server or database, so the dates and odd cursors can be listed
// in full.
TEST(PayrollRules, ThePeriodFollowsTheCursorAndTheJournalDateIsTheMonthsLastDay) {
  using integrations::payroll::payroll_period;
  const core::Date mid_january = *core::Date::from_ymd(2025, 1, 15);
  const core::Date mid_june = *core::Date::from_ymd(2025, 6, 15);
  struct Case {
    std::optional<std::string> cursor;
    core::Date today;
    PayrollPeriod period;
  };
  // A readable cursor gives the month after it, and 2024-12 rolls over to January 2025. Signs are
  // accepted, so "+2024-+2" counts as February 2024. A month outside 1 to 12, a missing or extra
  // part, text, or a year too large for the integer type makes the cursor unusable. The period is
  // then the month before today, 2025-05 for 15 June.
  const std::vector<Case> cases = {
      {std::nullopt, mid_january, {2024, 12}}, {std::nullopt, mid_june, {2025, 5}},
      {"2024-12", mid_june, {2025, 1}},        {"2024-02", mid_june, {2024, 3}},
      {"+2024-+2", mid_june, {2024, 3}},       {"2024-13", mid_june, {2025, 5}},
      {"2024-0", mid_june, {2025, 5}},         {"2024", mid_june, {2025, 5}},
      {"2024-03-01", mid_june, {2025, 5}},     {"abc", mid_june, {2025, 5}},
      {"2024--3", mid_june, {2025, 5}},        {"99999999999-01", mid_june, {2025, 5}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(payroll_period(c.cursor, c.today), c.period) << c.cursor.value_or("<none>");
  }
  // The wage tax is a negative zero with decimals and must still count as zero. The negative gross
  // wages stay on the debit side as -10 and are not turned into a credit of 10. The other amounts
  // are left at their defaults and give no lines.
  integrations::payroll::PayrollTotals totals;
  totals.wage_tax = *core::Decimal::parse("-0.00");
  totals.gross_wages = *core::Decimal::parse("-10");
  // February covers the leap year rules: 2024 is divisible by 4, 2100 by 100 but not by 400, and
  // 2000 by 400. April stands for the months of 30 days.
  for (const auto& [year, month, date] : std::vector<std::tuple<int, unsigned, std::string>>{
           {2024, 2, "2024-02-29"}, {2100, 2, "2100-02-28"}, {2000, 2, "2000-02-29"}, {2024, 4, "2024-04-30"}}) {
    totals.year = year;
    totals.month = month;
    // The empty second argument means no account mapping is given.
    const auto booking = integrations::payroll::build_payroll_journal(totals, {}, "loket");
    EXPECT_EQ(booking.date, date);
    ASSERT_EQ(booking.lines.size(), 1U);  // the zero lines are left out
    EXPECT_EQ(booking.lines[0].debit.to_string(), "-10");
    EXPECT_TRUE(booking.issues.empty());
  }
}

}  // namespace
}  // namespace integrations_test
