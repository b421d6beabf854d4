// The margin scheme's register of goods (`/api/v1/margin`): registration with an optional
// purchase booking, the sale with its booking of the margin VAT, the write-off, the report per
// quarter or year and the monthly totals. Bookings go the road of every booking: validation,
// the period of the date, closed periods refused, approval rules applied (failing closed).
#include <vector>

#include <fmt/format.h>

#include "approvals/booking.hpp"
#include "approvals/requester.hpp"
#include "core/date.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "domain/journal_service.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "reports/totals.hpp"
#include "storage/fiscal_periods.hpp"
#include "storage/named_records.hpp"
#include "storage/settings.hpp"
#include "vat/margin.hpp"
#include "vat/requests.hpp"
#include "vat/route_parts.hpp"
#include "vat/routes.hpp"

namespace vat {

namespace {

using core::Decimal;
using core::DomainError;
using core::Json;
using core::Result;
using http::Request;
using http::Response;

// The order is a contract: good_json reads these columns by position, 0 to 13, and the report
// reads 4 and 8 as the two prices. A column put in the middle shifts every later index, so a new
// one belongs at the end, with its own entry in good_json.
constexpr std::string_view kGoodColumns =
    "id, company_id, description, purchase_date, purchase_price, purchase_relation_id, purchase_transaction_id, "
    "sale_date, sale_price, sale_relation_id, sale_transaction_id, status, category, created_at";

// A register holds at most some thousands of goods; the cap only bounds one reply.
constexpr int kGoodsMax = 1'000'000;

// A NULL column is answered as a default-built Json value, which keeps a relation or date that was
// never set apart from an empty text.
Json optional_text(const storage::Statement& row, int column) {
  return row.is_null_at(column) ? Json() : Json(row.text_at(column));
}
Json optional_int(const storage::Statement& row, int column) {
  return row.is_null_at(column) ? Json() : Json(row.int64_at(column));
}

// One good as the routes answer it; margin and VAT only once it has a sale price.
Result<Json> good_json(const storage::Statement& row) {
  // The margin and VAT keys are present from the start, so unsold goods have the same shape as
  // sold ones. Prices go out as the stored text, not as a reformatted number.
  Json good = Json::object({{"id", row.text_at(0)},
                            {"company_id", row.text_at(1)},
                            {"description", row.text_at(2)},
                            {"purchase_date", row.text_at(3)},
                            {"purchase_price", row.text_at(4)},
                            {"purchase_relation_id", optional_text(row, 5)},
                            {"purchase_transaction_id", optional_int(row, 6)},
                            {"sale_date", optional_text(row, 7)},
                            {"sale_price", optional_text(row, 8)},
                            {"sale_relation_id", optional_text(row, 9)},
                            {"sale_transaction_id", optional_int(row, 10)},
                            {"status", row.text_at(11)},
                            {"category", row.text_at(12)},
                            {"created_at", row.text_at(13)},
                            {"margin", Json()},
                            {"vat_on_margin", Json()}});
  // The test is on the sale price, not on the status. The figures are not columns of the good but
  // are worked out again at each read: bought for 100 and sold for 221 gives a margin of 121 and
  // VAT of 21.00.
  if (!row.is_null_at(8)) {
    const auto figures =
        TRY(compute_margin_vat(reports::line_amount(row.text_at(4)), reports::line_amount(row.text_at(8))));
    good.set("margin", Json::decimal(figures.margin));
    good.set("vat_on_margin", Json::decimal(figures.vat_on_margin));
  }
  return good;
}

// Turns an unreadable date into a validation error. The handlers call it before they open their
// transaction, so a bad date costs no database write.
Result<core::Date> parse_margin_date(std::string_view text) {
  auto date = core::Date::parse(text);
  if (!date) return core::fail(DomainError::validation("error.margin.invalid_date"));
  return *date;
}

// A price is plain decimal text and never negative: a negative price would book lines against
// their own side.
Result<Decimal> parse_price(std::string_view text, std::string_view field) {
  // Zero passes, so a good may be bought or sold for nothing. The field name goes into the message
  // because the purchase and the sale share this check.
  auto price = Decimal::parse_plain(text);
  if (!price || price->is_negative()) return core::fail(DomainError::validation(fmt::format("Invalid {}", field)));
  return *price;
}

// The name is the label shown in the refusal, the id is what gets looked up. The name is only a
// view, so it must refer to text that outlives the check; the callers here pass string literals.
struct NamedAccount {
  std::string_view name;
  std::string id;
};

// Every account a booking needs must exist: the refusal names each missing one, in order.
Result<void> check_accounts(storage::Connection& c, std::string_view company_id,
                            const std::vector<NamedAccount>& accounts) {
  std::string missing;
  // The loop runs on after a missing account, so one refusal can read
  // "accounts=margin_vat_account=15030,margin_stock_account=30000". A failing query, by contrast,
  // ends the check at once.
  for (const auto& account : accounts) {
    const auto count = TRY(c.query_int("SELECT COUNT(*) FROM ledger_accounts WHERE company_id = ?1 AND id = ?2",
                                       company_id, account.id));
    // A count without a value is treated like zero, so the account is reported as missing.
    if (count.value_or(0) > 0) continue;
    if (!missing.empty()) missing += ",";
    missing += fmt::format("{}={}", account.name, account.id);
  }
  if (!missing.empty()) return core::fail(DomainError::validation("error.margin.accounts_missing|accounts=" + missing));
  return {};
}

// Fills one booking line. Its effective date is passed in by the caller, which gives every line
// the date of the booking itself. Leaving out the relation makes a line that belongs to no
// customer or supplier.
storage::TransactionLine line(std::int64_t nr, std::string account, storage::DebitCredit side, const Decimal& amount,
                              std::string description, const core::Date& date,
                              std::optional<std::string> relation = std::nullopt) {
  storage::TransactionLine l;
  l.line_nr = nr;
  l.account_id = std::move(account);
  l.debit_credit = side;
  l.amount = amount;
  l.description = std::move(description);
  l.effective_date = date;
  l.relation_id = std::move(relation);
  return l;
}

// Books inside the caller's transaction the way every booking a user makes is booked: validated,
// in the fiscal period that holds its date, refused in a closed period, and held back when a hard
// approval rule matches, with the user as requester. An approval engine failure refuses the
// booking.
Result<std::int64_t> book_in(storage::Connection& c, storage::Transaction& transaction,
                             const std::optional<std::string>& requested_by,
                             std::vector<approvals::ApprovalNotice>& notices) {
  // The caller must have set the company and the date, because the period is looked up from those
  // two. Year and period number are overwritten here, before the rules run, so a caller need not
  // fill them. Notices are only collected in the caller's list; sending them is left until the
  // transaction has succeeded.
  const auto period = TRY(storage::fiscal_period_of_date(c, transaction.company_id, transaction.date));
  transaction.fiscal_year = period.fiscal_year;
  transaction.period_number = static_cast<std::uint8_t>(period.period);
  return TRY(approvals::book_under_rules(c, transaction, requested_by, notices)).id;
}

// Goods bought or sold on a day of a closed period would change the figures of a closed (and
// perhaps filed) return, even without a booking.
Result<void> ensure_date_open(storage::Connection& c, std::string_view company_id, const core::Date& date) {
  // Uses the same period lookup as book_in, so a purchase registered without a booking is held to
  // the same periods as one that is booked. The sale needs no separate call, since it always goes
  // through book_in.
  const auto period = TRY(storage::fiscal_period_of_date(c, company_id, date));
  return domain::ensure_period_open(c, company_id, period.fiscal_year, static_cast<std::uint8_t>(period.period),
                                    date);
}

Result<Response> get_margin_goods(const http::AppState& state, Request& request) {
  // A query that cannot be decoded is answered directly as a rejection response, whereas later
  // failures travel back as errors through TRY.
  auto query = decode::decode_query<GoodsListQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  // Conditions come from a fixed list; every value is bound.
  std::string sql = fmt::format("SELECT {} FROM margin_goods WHERE company_id = ?1", kGoodColumns);
  // Holds the filter values in the order of their placeholders. The company is ?1, so the value at
  // index 0 belongs to ?2.
  std::vector<std::string> values;
  auto add = [&](const std::optional<std::string>& value, std::string_view condition) {
    // A filter that was not sent adds neither a condition nor a value, which keeps the numbering
    // without gaps.
    if (!value) return;
    values.push_back(*value);
    // The number is taken after the push: the first value makes the size 1 and gets ?2. With only
    // status and date_to sent, the conditions become "status = ?2 AND purchase_date <= ?3".
    sql += fmt::format(" AND {} ?{}", condition, values.size() + 1);
  };
  add(query->status, "status =");
  add(query->category, "category =");
  add(query->date_from, "purchase_date >=");
  add(query->date_to, "purchase_date <=");
  // Newest purchases come first. Goods bought on the same day have no fixed order among
  // themselves.
  sql += " ORDER BY purchase_date DESC";
  Json goods = Json::array();
  TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<void> {
    auto rows = TRY(c.prepare(sql));
    rows.bind(1, company);
    // The offset of 2 must match the numbering in add: the bind index starts at 1 and the company
    // has taken that place.
    for (std::size_t i = 0; i < values.size(); ++i) rows.bind(static_cast<int>(i + 2), values[i]);
    // The cap is tested before the step, so no row beyond it is fetched. One good that fails to
    // convert fails the whole list.
    for (int n = 0; n < kGoodsMax && TRY(rows.step()); ++n) goods.push(TRY(good_json(rows)));
    return {};
  }));
  return Response::json(goods);
}

Result<Response> get_margin_good(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::RequiredTextIdQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  // The inner optional keeps "no such good" apart from a database error: the first arrives as an
  // empty value and becomes NotFound below, the second leaves through TRY.
  auto good = TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<std::optional<Json>> {
    auto rows = TRY(c.prepare(fmt::format("SELECT {} FROM margin_goods WHERE company_id = ?1 AND id = ?2", kGoodColumns)));
    rows.bind_all(company, query->id);
    if (!TRY(rows.step())) return std::optional<Json>();
    return std::optional<Json>(TRY(good_json(rows)));
  }));
  if (!good) return core::fail(DomainError::not_found("MarginGood", query->id));
  return Response::json(*good);
}

Result<Response> post_margin_good(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<CreateGoodBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  // From here on the company that admit returns is used, not the one in the body. Admission also
  // comes before the date and price are checked, so a refused caller learns nothing about those.
  const std::string company = TRY(http::admit(state, request, body->company_id));
  const core::Date date = TRY(parse_margin_date(body->purchase_date));
  const Decimal price = TRY(parse_price(body->purchase_price, "purchase_price"));
  const std::string id = TRY(core::new_uuid_v4());
  // Without auto_book the good is only registered and the ledger is left alone.
  const bool book = body->auto_book.value_or(false);

  // Prepared outside the database transaction, so settings and validation are dealt with before
  // any write begins. It stays empty when no booking is asked for.
  storage::Transaction purchase;
  if (book) {
    const std::string stock = storage::get_setting(*state.pool, company, "margin_stock_account", "30000");
    const std::string payment = body->payment_account.value_or("11000");
    const std::string text = "Inkoop margegoed: " + body->description;
    purchase.company_id = company;
    purchase.journal_id = body->journal_id.value_or("INKOOP");
    purchase.description = text;
    purchase.date = date;
    purchase.lines = {line(1, stock, storage::DebitCredit::Debit, price, text, date, body->purchase_relation_id),
                      line(2, payment, storage::DebitCredit::Credit, price, text, date, body->purchase_relation_id)};
    TRY(domain::validate_transaction(purchase));
  }

  // The good, its booking and the link are one transaction: a refused booking leaves no good.
  std::vector<approvals::ApprovalNotice> notices;
  const auto booked = TRY(state.pool->transaction([&](storage::Connection& c) -> Result<std::optional<std::int64_t>> {
    // The relation and the journal are checked exactly as they were sent, before the good is
    // inserted.
    TRY(storage::require_named(c, storage::Named::Relation, company, body->purchase_relation_id));
    TRY(storage::require_named(c, storage::Named::Journal, company, body->journal_id));
    // This stands ahead of the split between booked and unbooked goods, so both kinds are refused
    // in a closed period.
    TRY(ensure_date_open(c, company, date));
    // The price is stored as the text that was sent; parse_price has already shown that it reads
    // as a non-negative decimal. Each good starts as in_stock, the only status from which it can
    // be sold or written off.
    TRY(c.execute("INSERT INTO margin_goods (id, company_id, description, purchase_date, purchase_price, "
                  "purchase_relation_id, status, category) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'in_stock', ?7)",
                  id, company, body->description, date, body->purchase_price, body->purchase_relation_id,
                  body->category.value_or("general")));
    if (!book) {
      // A payment account sent without a booking is still a name of the company's chart.
      if (body->payment_account) TRY(check_accounts(c, company, {{"payment_account", *body->payment_account}}));
      // The empty value ends up as the reply's transaction_id, which tells the client that nothing
      // was booked.
      return std::optional<std::int64_t>();
    }
    TRY(check_accounts(c, company, {{"margin_stock_account", purchase.lines[0].account_id},
                                    {"payment_account", purchase.lines[1].account_id}}));
    // The booking number exists only after booking, so the good is inserted without it and linked
    // by the update that follows.
    const std::int64_t number = TRY(book_in(c, purchase, approvals::requester_of(request), notices));
    TRY(c.execute("UPDATE margin_goods SET purchase_transaction_id = ?1 WHERE company_id = ?2 AND id = ?3", number,
                  company, id));
    return std::optional<std::int64_t>(number);
  }));
  // Reached only once the transaction has succeeded, so no notice goes out for a purchase that was
  // rolled back.
  approvals::send_approval_notices(*state.pool, notices);
  return Response::json(Json::object({{"status", "created"}, {"id", id}, {"transaction_id", booked}}));
}

// "Good is not in stock (status: sold)", or NotFound for a good the company does not have.
Result<void> refuse_unsellable(storage::Connection& c, std::string_view company, const std::string& good_id) {
  // Every path through this function returns an error, never success. It is meant for use after an
  // update that changed no row, and reads the status only to choose between the two refusals.
  auto status = TRY(c.query_text("SELECT status FROM margin_goods WHERE company_id = ?1 AND id = ?2", company, good_id));
  if (!status) return core::fail(DomainError::not_found("MarginGood", good_id));
  return core::fail(DomainError::validation(fmt::format("Good is not in stock (status: {})", *status)));
}

Result<Response> post_margin_good_write_off(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<WriteOffBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));
  // The status test and the change are one statement, so a sale at the same moment cannot also win.
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    // A write-off changes the status and nothing else: it makes no booking and fills no sale
    // fields, so the good stays out of the sold figures while its purchase still counts in the
    // month it was bought.
    const auto changed = TRY(c.execute("UPDATE margin_goods SET status = 'written_off' WHERE company_id = ?1 AND id = ?2 "
                                       "AND status = 'in_stock'",
                                       company, body->good_id));
    // Zero changed rows can mean an unknown good or one that is already sold or written off; the
    // follow-up read finds out which.
    if (changed == 0) return refuse_unsellable(c, company, body->good_id);
    return {};
  }));
  return Response::json(Json::object({{"status", "written_off"}, {"id", body->good_id}}));
}

// Carries the booking number and the figures out of the transaction, so the reply shows the same
// margin and VAT that were used for the booking.
struct Sale {
  std::int64_t transaction_id = 0;
  MarginVat figures;
};

Result<Response> post_margin_good_sell(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<SellGoodBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));
  const core::Date date = TRY(parse_margin_date(body->sale_date));
  const Decimal sale_price = TRY(parse_price(body->sale_price, "sale_price"));
  const std::string payment = body->payment_account.value_or("13000");
  const std::string journal = body->journal_id.value_or("VERKOOP");
  // The four ledger accounts come from the company's settings, each with a fallback number. Only
  // the payment account and the journal can be chosen per sale.
  const std::string sales_account = storage::get_setting(*state.pool, company, "margin_sales_account", "80000");
  const std::string vat_account = storage::get_setting(*state.pool, company, "margin_vat_account", "15030");
  const std::string stock_account = storage::get_setting(*state.pool, company, "margin_stock_account", "30000");
  const std::string cost_account = storage::get_setting(*state.pool, company, "margin_purchase_account", "30100");

  // The status change (only while the good is still in stock), the booking and the link are one
  // transaction: of two sales of one good one wins, and a refused booking leaves the good in stock.
  std::vector<approvals::ApprovalNotice> notices;
  const Sale sale = TRY(state.pool->transaction([&](storage::Connection& c) -> Result<Sale> {
    // This read supplies what the booking needs from the good: the purchase price for the margin
    // and the cost lines, and the description for the texts.
    auto good = TRY(c.prepare("SELECT status, purchase_price, description FROM margin_goods "
                              "WHERE company_id = ?1 AND id = ?2"));
    good.bind_all(company, body->good_id);
    if (!TRY(good.step())) return core::fail(DomainError::not_found("MarginGood", body->good_id));
    // Refuses early, before names and accounts are checked. It does not replace the status
    // condition in the update below, which is what decides whether this sale takes the good.
    if (good.text_at(0) != "in_stock") {
      return core::fail(DomainError::validation(fmt::format("Good is not in stock (status: {})", good.text_at(0))));
    }
    const Decimal purchase_price = reports::line_amount(good.text_at(1));
    const std::string description = good.text_at(2);
    TRY(storage::require_named(c, storage::Named::Relation, company, body->sale_relation_id));
    TRY(storage::require_named(c, storage::Named::Journal, company, body->journal_id));
    Sale result;
    // Calculated before the first write, so an arithmetic error leaves the good as it was.
    result.figures = TRY(compute_margin_vat(purchase_price, sale_price));
    // The VAT account must exist even when the sale makes a loss and no VAT line will be booked.
    TRY(check_accounts(c, company, {{"payment_account", payment},
                                    {"margin_sales_account", sales_account},
                                    {"margin_vat_account", vat_account},
                                    {"margin_stock_account", stock_account},
                                    {"margin_purchase_account", cost_account}}));

    // Repeating the status condition makes claiming the good a single statement. The price is
    // stored as sent, while the booking uses the parsed value of the same text.
    const auto changed = TRY(c.execute(
        "UPDATE margin_goods SET status = 'sold', sale_date = ?1, sale_price = ?2, sale_relation_id = ?3 "
        "WHERE company_id = ?4 AND id = ?5 AND status = 'in_stock'",
        date, body->sale_price, body->sale_relation_id, company, body->good_id));
    // The called function always fails, so TRY leaves the transaction here and the booking below
    // is built only for a good that this call has just marked as sold.
    if (changed == 0) TRY(refuse_unsellable(c, company, body->good_id));

    const std::string text = "Verkoop margegoed: " + description;
    storage::Transaction booking;
    booking.company_id = company;
    booking.journal_id = journal;
    booking.description = text;
    booking.date = date;
    std::int64_t nr = 0;
    // A reference into the result, which stays unchanged until all lines are built.
    const Decimal& vat = result.figures.vat_on_margin;
    // The customer pays the full price and the VAT is split off from the revenue. Bought for 100
    // and sold for 221, the lines are: debit payment 221, credit sales 200, credit VAT 21, credit
    // stock 100, debit cost 100. Debits and credits both come to 321.
    booking.lines.push_back(line(++nr, payment, storage::DebitCredit::Debit, sale_price, text, date, body->sale_relation_id));
    booking.lines.push_back(line(++nr, sales_account, storage::DebitCredit::Credit, TRY(sale_price.sub(vat)), text, date,
                                 body->sale_relation_id));
    // A sale without profit gets no VAT line instead of one of zero. The running number is raised
    // only when a line is made, so the numbers stay consecutive with four lines as well as with
    // five.
    if (vat.is_positive()) {
      booking.lines.push_back(line(++nr, vat_account, storage::DebitCredit::Credit, vat, "BTW marge: " + description, date));
    }
    // Stock and cost move by the same purchase price, so this pair balances by itself whatever the
    // sale brought in. Neither line carries the buyer's relation.
    booking.lines.push_back(line(++nr, stock_account, storage::DebitCredit::Credit, purchase_price,
                                 "Uitboeken voorraad: " + description, date));
    booking.lines.push_back(line(++nr, cost_account, storage::DebitCredit::Debit, purchase_price,
                                 "Kostprijs margegoed: " + description, date));
    // A closed period or a refusal by the rules surfaces here, after the good was marked as sold.
    // The error undoes that change too, because both are in one transaction.
    result.transaction_id = TRY(book_in(c, booking, approvals::requester_of(request), notices));
    TRY(c.execute("UPDATE margin_goods SET sale_transaction_id = ?1 WHERE company_id = ?2 AND id = ?3",
                  result.transaction_id, company, body->good_id));
    // The month's totals are derived figures; they ride in the sale's transaction, and a failure
    // to rewrite them does not undo the sale (the period-totals route rewrites them anyway).
    if (auto refreshed = recompute_margin_period_totals(c, company, date.year(), date.month()); !refreshed) {
      // Only the month of the sale date is rewritten, with VAT rounded to cents. The error ends in
      // this warning and is not returned, so the sale goes on to commit.
      core::log::warn("margin totals of {}-{:02} not refreshed: {}", date.year(), date.month(),
                      refreshed.error().display());
    }
    return result;
  }));
  // Waits for the commit, as with a purchase: a sale that was undone sends no notices.
  approvals::send_approval_notices(*state.pool, notices);
  return Response::json(Json::object({{"status", "sold"},
                                      {"id", body->good_id},
                                      {"transaction_id", sale.transaction_id},
                                      {"margin", Json::decimal(sale.figures.margin)},
                                      {"vat_on_margin", Json::decimal(sale.figures.vat_on_margin)}}));
}

// Reports on goods sold in the period, each with its own purchase price, whenever it was bought.
// The monthly totals count differently: a good bought in January and sold in April puts both
// prices in this report's second quarter, but there its purchase falls in January and its sale in
// April.
Result<Response> get_margin_report(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<QuarterReportQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  std::uint32_t first_month = 1;
  std::uint32_t last_month = 12;
  std::string period = std::to_string(query->fiscal_year);
  if (query->quarter) {
    // Quarters 1 to 3 are what they say; every other value, 4 and 0 included, is the last
    // quarter. The period names the quarter as it was asked for.
    const std::uint32_t quarter = *query->quarter;
    // Quarter 2 gives months 4 to 6. Quarter 0 becomes 4 and gives months 10 to 12, while the
    // label still reads "Q0" followed by the year.
    const std::uint32_t effective = quarter >= 1 && quarter <= 3 ? quarter : 4;
    first_month = effective * 3 - 2;
    last_month = effective * 3;
    period = fmt::format("Q{} {}", quarter, query->fiscal_year);
  }
  const auto from = core::Date::from_ymd(query->fiscal_year, first_month, 1);
  // The month is always between 1 and 10 and the day is 1, so a failure here comes from the year.
  if (!from) {
    return core::fail(DomainError::validation(
        fmt::format("error.invalid_date|year={}&month={}&day=1", query->fiscal_year, first_month)));
  }
  // Counts from the first day of the first month to the last day of the last. A first quarter adds
  // 2 months to 1 January and ends on 31 March; a whole year adds 11 and ends on 31 December.
  const auto to = from->add_months(static_cast<std::int32_t>(last_month - first_month)).last_of_month();

  Json reply = TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<Json> {
    // The method is only passed on in the reply. The sums below are made per good whatever it
    // says.
    const std::string method = storage::get_setting(c, company, "margin_scheme_method", "per_article");
    auto rows = TRY(c.prepare(fmt::format("SELECT {} FROM margin_goods WHERE company_id = ?1 AND status = 'sold' "
                                          "AND sale_date >= ?2 AND sale_date <= ?3 ORDER BY sale_date",
                                          kGoodColumns)));
    rows.bind_all(company, from->to_string(), to.to_string());
    Decimal purchases, sales, margins, vats;
    Json items = Json::array();
    for (int n = 0; n < kGoodsMax && TRY(rows.step()); ++n) {
      const Decimal purchase = reports::line_amount(rows.text_at(4));
      const Decimal sale = reports::line_amount(rows.text_at(8));
      // VAT is rounded per good and then added up, so the total can differ from VAT over the
      // summed margin: two margins of 1.00 give 0.17 each, 0.34 together, where a margin of 2.00
      // gives 0.35. A loss lowers the total margin but not the VAT: margins of 121 and -121 add up
      // to 0 with VAT of 21.00.
      const auto figures = TRY(compute_margin_vat(purchase, sale));
      purchases = TRY(purchases.add(purchase));
      sales = TRY(sales.add(sale));
      margins = TRY(margins.add(figures.margin));
      vats = TRY(vats.add(figures.vat_on_margin));
      // good_json repeats the calculation from the same row, so the figures of the items add up to
      // the totals.
      items.push(TRY(good_json(rows)));
    }
    // Counts the stock as it is now; the report's period plays no part in it.
    const auto in_stock =
        TRY(c.query_int("SELECT COUNT(*) FROM margin_goods WHERE company_id = ?1 AND status = 'in_stock'", company));
    // Read before the items are moved into the reply, after which their size could no longer be
    // relied on.
    const auto sold = static_cast<std::int64_t>(items.size());
    return Json::object({{"period", period},
                         {"method", method},
                         {"total_purchases", Json::decimal(purchases)},
                         {"total_sales", Json::decimal(sales)},
                         {"total_margin", Json::decimal(margins)},
                         {"total_vat", Json::decimal(vats)},
                         {"goods_in_stock", in_stock.value_or(0)},
                         {"goods_sold", sold},
                         {"items", std::move(items)}});
  }));
  return Response::json(reply);
}

Result<Response> get_margin_period_totals(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::RequiredFiscalYearQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  // The twelve months are derived figures, brought up to date before they are read. A failure
  // to rewrite them leaves the rows as they were; the read answers what is stored.
  auto refreshed = state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    // All twelve months share one transaction, so an error in one of them rolls back the others as
    // well. The default precision applies, so a row stored with the exact quotient is replaced by
    // cents: 17.3553... for a margin of 100 becomes 17.36.
    for (std::uint32_t month = 1; month <= 12; ++month) {
      TRY(recompute_margin_period_totals(c, company, query->fiscal_year, month));
    }
    return {};
  });
  // The failure is only logged, and the request goes on to the read.
  if (!refreshed) core::log::warn("margin totals of {} not refreshed: {}", query->fiscal_year, refreshed.error().display());
  Json rows_json = Json::array();
  TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<void> {
    auto rows = TRY(c.prepare("SELECT fiscal_year, period_number, total_purchases, total_sales, margin, vat_on_margin "
                              "FROM margin_period_totals WHERE company_id = ?1 AND fiscal_year = ?2 "
                              "ORDER BY period_number"));
    rows.bind_all(company, query->fiscal_year);
    // At most one row per month is expected, hence the limit of 12. The amounts are answered as
    // the stored text, whereas the report builds its totals as decimals.
    for (int n = 0; n < 12 && TRY(rows.step()); ++n) {
      rows_json.push(Json::object({{"fiscal_year", rows.int64_at(0)},
                                   {"period_number", rows.int64_at(1)},
                                   {"total_purchases", rows.text_at(2)},
                                   {"total_sales", rows.text_at(3)},
                                   {"margin", rows.text_at(4)},
                                   {"vat_on_margin", rows.text_at(5)}}));
    }
    return {};
  }));
  return Response::json(rows_json);
}

}  // namespace

// Each handler captures its own copy of the shared pointer, so the application state lives at
// least as long as the routes that use it.
http::Router margin_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  using namespace http::rights;
  // The three writing routes share this right, and their handlers take the company from the body
  // through http::admit. The reading routes ask for a signed-in user and use http::target_company.
  const http::Rights booker = key("booking.create").body_only();
  router.get("/goods", signed_in(), [state](Request& r) { return get_margin_goods(*state, r); });
  router.post("/goods", booker, [state](Request& r) { return post_margin_good(*state, r); });
  router.get("/goods/get", signed_in(), [state](Request& r) { return get_margin_good(*state, r); });
  router.post("/goods/sell", booker, [state](Request& r) { return post_margin_good_sell(*state, r); });
  router.post("/goods/write-off", booker, [state](Request& r) { return post_margin_good_write_off(*state, r); });
  router.get("/report", signed_in(), [state](Request& r) { return get_margin_report(*state, r); });
  // Although this is a GET, it writes: the stored months of the requested year are recomputed
  // before they are returned.
  router.get("/period-totals", signed_in(), [state](Request& r) { return get_margin_period_totals(*state, r); });
  return router;
}

}  // namespace vat
