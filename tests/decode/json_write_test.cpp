// Writing records from their descriptions, and reading stored template lines.
#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"
#include "decode/json_write.hpp"
#include "decode/template_lines.hpp"
#include "records.hpp"

namespace {

using namespace decode_test;

enum class AccountType { Balance, ProfitLoss };
// The tag parameter is unnamed and carries no data; its type alone selects this overload. The
// quoted names are the texts that stand for the values in JSON.
constexpr auto describe(decode::Tag<AccountType>) {
  return decode::enumeration<AccountType>({{"Balance", AccountType::Balance}, {"ProfitLoss", AccountType::ProfitLoss}});
}

// The test fills this aggregate by position, so reordering the members would shift its values or
// stop it compiling.
struct LedgerAccount {
  std::string company_id;
  std::string id;
  std::string description;
  AccountType account_type = AccountType::Balance;
  std::optional<std::string> category;
  std::optional<std::string> rgs_code;
};
constexpr auto describe(decode::Tag<LedgerAccount>) {
  using R = LedgerAccount;
  // Each entry ties a JSON key to the member that holds its value. Both optionals are left without
  // omitted_when_absent(), so an empty one is still written, as null.
  return decode::record<R>("LedgerAccount", decode::required("company_id", &R::company_id),
                           decode::required("id", &R::id), decode::required("description", &R::description),
                           decode::required("account_type", &R::account_type),
                           decode::optional("category", &R::category), decode::optional("rgs_code", &R::rgs_code));
}

// One record with both a field that can vanish from the output and a raw JSON value that is
// written in place, nested as it stands.
struct ActionItem {
  std::string type;
  std::optional<std::int64_t> count;
  core::Json title_params;
  bool expandable = false;
};
constexpr auto describe(decode::Tag<ActionItem>) {
  using R = ActionItem;
  return decode::record<R>("ActionItem", decode::required("type", &R::type),
                           decode::optional("count", &R::count).omitted_when_absent(),
                           decode::required("title_params", &R::title_params),
                           decode::required("expandable", &R::expandable));
}

TEST(JsonWrite, RecordsInFieldOrderWithAbsentOptionalsAsNull) {
  const LedgerAccount account{"default", "8000", "Omzet", AccountType::ProfitLoss, std::nullopt, std::nullopt};
  EXPECT_EQ(decode::to_json_text(account),
            R"({"company_id":"default","id":"8000","description":"Omzet","account_type":"ProfitLoss",)"
            R"("category":null,"rgs_code":null})");

  ActionItem item{"bank_staging", std::nullopt, core::Json::object({{"n", 3}}), true};
  EXPECT_EQ(decode::to_json_text(item), R"({"type":"bank_staging","title_params":{"n":3},"expandable":true})");
  // Zero is a present value: the key must appear now, so leaving it out has to depend on whether
  // the optional is set and not on what it holds.
  item.count = 0;
  EXPECT_EQ(decode::to_json_text(item),
            R"({"type":"bank_staging","count":0,"title_params":{"n":3},"expandable":true})");

  // Nothing is set here, so the text shows the defaults. 20.0 and 100.0 keep their decimal part,
  // while top_n is written as a plain 5.
  InsightConfig insights;
  EXPECT_EQ(decode::to_json_text(insights),
            R"({"enabled":false,"percent_threshold":20.0,"amount_threshold":100.0,"top_n":5})");
}

TEST(JsonWrite, DecimalsKeepTheirScaleAndWritingReadsBack) {
  // A transaction written and read again is the same transaction, amounts as strings.
  const std::string body =
      R"({"company_id":"default","id":42,"journal_id":"MEMO","description":"Rent","period_number":0,)"
      R"("fiscal_year":2024,"date":"2024-12-31","lines":[{"line_nr":1,"account_id":"4000","doc_ref":null,)"
      R"("effective_date":"2024-12-31","description":"Rent","amount":"-12.50","debit_credit":"Credit",)"
      R"("relation_id":null,"invoice_ref":null},{"line_nr":2,"account_id":"1100","doc_ref":"D1",)"
      R"("effective_date":"2024-12-31","description":"Rent","amount":"100.00","debit_credit":"Debit",)"
      R"("relation_id":"R1","invoice_ref":null,"base_amount":"110.000"}],"currency":"USD"})";
  // The comparison is byte for byte, so the body has to list its keys in the order the writer
  // uses. "-12.50" and "110.000" would come back shorter if the scale were lost. The first line
  // has no base_amount and must not gain one, although its empty relation_id is written as null.
  auto tx = decode::parse_json<Transaction>(body);
  // An assertion and not an expectation, because the next check dereferences tx.
  ASSERT_TRUE(tx.has_value()) << tx.error().description();
  EXPECT_EQ(decode::to_json_text(*tx), body);
}

// A debit on a counted account adds and a credit subtracts. In the mixed list only two lines
// count: 7.5 without a side adds, and the 1 whose side is "debit" in lower case subtracts, since
// only the exact "Debit" or a missing side counts as debit. That gives 7.5 - 1 = 6.5. Entries that
// are not objects, or whose account_id is not a string, are passed over without spoiling the rest.
TEST(TemplateLines, LiquidityEffectOfStoredLines) {
  // The result is compared as text so that its scale shows too: "250.00" would not match "250".
  const auto effect = [](const char* lines) { return decode::template_liquidity_effect(lines).to_string(); };
  EXPECT_EQ(effect(R"([{"account_id":"1100","amount":"250.00","debit_credit":"Debit"},)"
                   R"({"account_id":"8000","amount":"250.00","debit_credit":"Credit"}])"),
            "250.00");
  EXPECT_EQ(effect(R"([{"account_id":"1100","amount":"250.00","debit_credit":"Credit"},)"
                   R"({"account_id":"8000","amount":"250.00","debit_credit":"Debit"}])"),
            "-250.00");
  // Only cash and bank accounts count; a line without a side counts as debit; amounts that are
  // not decimal strings add nothing.
  EXPECT_EQ(effect(R"([{"account_id":"1","amount":"5"},{"account_id":"2100","amount":"5"},)"
                   R"({"account_id":"1000","amount":"7.5"},{"account_id":"1010","amount":7},)"
                   R"({"account_id":"1020","amount":"x"},{"account_id":"1030","amount":"1","debit_credit":"debit"},)"
                   R"({"account_id":11},"1100",null])"),
            "6.5");
  // Lines whose sum would have to be rounded give no effect at all, not one short of a line.
  EXPECT_EQ(effect(R"([{"account_id":"1100","amount":"999999999999999.9999999999999","debit_credit":"Debit"},)"
                   R"({"account_id":"1000","amount":"0.0000000000000000000000000001","debit_credit":"Debit"},)"
                   R"({"account_id":"1010","amount":"5","debit_credit":"Debit"}])"),
            "0");
  // Text that cannot be used gives zero and no error, so a caller cannot tell it from lines that
  // cancel out.
  EXPECT_EQ(effect(""), "0");
  EXPECT_EQ(effect("not json"), "0");
  // The object would count as a line if it stood in a list; on its own it adds nothing.
  EXPECT_EQ(effect(R"({"account_id":"1100","amount":"5"})"), "0");
  // The whole text must parse: the good list before the stray x is not counted either.
  EXPECT_EQ(effect(R"([{"account_id":"1100","amount":"5"}] x)"), "0");
}

}  // namespace
