// One booking as a printable PDF page: company, number, date, journal, period, description, the
// lines with debit and credit columns, and the column totals.
#include <fmt/format.h>

#include "core/json.hpp"
#include "core/time.hpp"
#include "decode/query.hpp"
#include "decode/query_records.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "journal/entry_handlers.hpp"
#include "pdf/document.hpp"
#include "storage/repositories.hpp"

namespace journal {

namespace {

using core::Decimal;
using core::Result;
using pdf::Font;

// Millimetres from the bottom of the page.
constexpr double kLeft = 20;
constexpr double kRight = 190;
constexpr double kColumns[] = {20, 30, 65, 140, 165};
constexpr double kFirstRowY = 223;
constexpr double kContinuedFirstRowY = 269;
constexpr double kRowStep = 5;
constexpr double kLowestRowY = 30;
constexpr std::size_t kDescriptionBytesMax = 40;

// At most `bytes` bytes, never ending inside a UTF-8 character.
std::string_view cut_on_character(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Two decimals, further digits cut off: 12.3456 -> 12.34, 5 -> 5.00.
std::string amount_text(const Decimal& amount) { return amount.to_string_truncated(2); }

void column_heads(pdf::Document& document, double y) {
  constexpr const char* kHeads[] = {"#", "Rekening", "Omschrijving", "Debet", "Credit"};
  for (std::size_t i = 0; i < 5; ++i) document.text(kHeads[i], 9, kColumns[i], y, Font::HelveticaBold);
}

void footer(pdf::Document& document, const std::string& made_at) {
  document.text("Gegenereerd op " + made_at, 7, kLeft, 10, Font::Helvetica);
}

Result<std::string> booking_pdf(const storage::Transaction& t, const std::string& company_name,
                                const std::string& made_at) {
  pdf::Document document(fmt::format("Boeking {}", t.id));
  document.add_page();
  document.text(company_name, 16, kLeft, 277, Font::HelveticaBold);
  document.line(kLeft, 267, kRight, 267);
  document.text(fmt::format("Boeking #{}", t.id), 14, kLeft, 259, Font::HelveticaBold);
  document.text("Datum: " + t.date.to_string(), 10, kLeft, 251, Font::Helvetica);
  document.text("Dagboek: " + t.journal_id, 10, 100, 251, Font::Helvetica);
  document.text(fmt::format("Periode: {} / Boekjaar: {}", t.period_number, t.fiscal_year), 10, kLeft, 246,
                Font::Helvetica);
  document.text("Omschrijving: " + t.description, 10, kLeft, 241, Font::Helvetica);
  column_heads(document, 231);
  document.line(kLeft, 228, kRight, 228);

  // Every line is shown and totalled: a booking longer than a page continues on the next ones,
  // under the column heads again, and the totals close the last page.
  core::DecimalSum debit_total;
  core::DecimalSum credit_total;
  double y = kFirstRowY;
  for (const auto& line : t.lines) {
    if (y < kLowestRowY) {
      footer(document, made_at);
      document.add_page();
      column_heads(document, kContinuedFirstRowY + 8);
      document.line(kLeft, kContinuedFirstRowY + 5, kRight, kContinuedFirstRowY + 5);
      y = kContinuedFirstRowY;
    }
    const bool debit = line.debit_credit == storage::DebitCredit::Debit;
    (debit ? debit_total : credit_total).add(line.amount);
    document.text(std::to_string(line.line_nr), 9, kColumns[0], y, Font::Helvetica);
    document.text(line.account_id, 9, kColumns[1], y, Font::Helvetica);
    document.text(cut_on_character(line.description, kDescriptionBytesMax), 9, kColumns[2], y, Font::Helvetica);
    if (!line.amount.is_zero()) document.text(amount_text(line.amount), 9, kColumns[debit ? 3 : 4], y, Font::Helvetica);
    y -= kRowStep;
  }
  y -= 2;
  document.line(kLeft, y, kRight, y);
  y -= 5;
  // A stored booking's totals are exact decimals: its validation refused any other.
  document.text("Totaal", 9, kColumns[2], y, Font::HelveticaBold);
  document.text(amount_text(debit_total.result().value_or(Decimal())), 9, kColumns[3], y, Font::HelveticaBold);
  document.text(amount_text(credit_total.result().value_or(Decimal())), 9, kColumns[4], y, Font::HelveticaBold);
  footer(document, made_at);
  return document.render();
}

}  // namespace

Result<http::Response> get_transaction_pdf(const http::AppState& state, http::Request& request) {
  auto query = decode::decode_query<decode::IdQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  const std::int64_t id = query->id.value_or(0);
  storage::Transaction transaction;
  std::string company_name;
  TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<void> {
    auto found = TRY(storage::find_transaction(c, company, id));
    if (!found) return core::fail(core::DomainError::not_found("Transaction", std::to_string(id)));
    transaction = std::move(*found);
    company_name = TRY(c.query_text("SELECT name FROM companies WHERE id = ?1", company)).value_or(company);
    return {};
  }));
  // The page is drawn after the connection is back in the pool.
  const std::string made_at = core::format_local(core::default_clock().now(), "%Y-%m-%d %H:%M");
  std::string rendered = TRY(booking_pdf(transaction, company_name, made_at));
  http::Response response;
  response.headers.set("content-type", "application/pdf");
  response.headers.set("content-disposition", fmt::format("inline; filename=\"boeking-{}.pdf\"", id));
  response.body = std::move(rendered);
  return response;
}

}  // namespace journal
