// The annual report as an A4 PDF: the document of build_annual_report_data drawn chapter by
// chapter with an absolute layout. A cursor (millimetres above the bottom edge) runs down each
// page; a new page begins when it falls below the bottom margin or a block would not fit.
#include <fmt/format.h>

#include "annual_report/figures_common.hpp"
#include "annual_report/figures_handlers.hpp"
#include "annual_report/requests.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "decode/query.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "pdf/document.hpp"

namespace annual_report {

using core::Decimal;
using core::Json;
using core::Result;

std::string format_report_amount(const Decimal& amount) {
  if (amount.is_zero()) return "-";
  const std::string digits = amount.abs().to_string_truncated(2);
  const std::size_t point = digits.find('.');
  const std::string whole = digits.substr(0, point);
  std::string grouped;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (i > 0 && (whole.size() - i) % 3 == 0) grouped.push_back('.');
    grouped.push_back(whole[i]);
  }
  std::string text = grouped + "," + digits.substr(point + 1);
  return amount.is_negative() ? "(" + text + ")" : text;
}

namespace {

constexpr float kBottomMargin = 25.0f;
constexpr float kTopCursor = 280.0f;
constexpr double kLeft = 20;
constexpr double kRight = 190;
constexpr double kCurrentColumn = 145;
constexpr double kPreviousColumn = 175;
constexpr std::size_t kParagraphLineBytes = 95;

// Reading the document never fails: a missing or ill-typed value reads as empty, zero or false.
std::string text_of(const Json& value, std::string_view key) {
  const Json* member = value.find(key);
  return member && member->is_string() ? *member->as_string() : std::string();
}
Decimal amount_at(const Json& value, std::string_view key) { return amount_of(value.find(key)); }
bool flag_of(const Json& value, std::string_view key) {
  const Json* member = value.find(key);
  return member && member->as_bool().value_or(false);
}
const Json::Array& items_of(const Json& value, std::string_view key) {
  static const Json::Array kEmpty;
  const Json* member = value.find(key);
  return member && member->is_array() ? *member->as_array() : kEmpty;
}
const Json& member_of(const Json& value, std::string_view key) {
  static const Json kNull;
  const Json* member = value.find(key);
  return member ? *member : kNull;
}
bool is_blank(std::string_view text) { return core::trim_unicode(text).empty(); }

class PdfCanvas {
 public:
  PdfCanvas(std::string title, std::string header) : document_(std::move(title)), header_(std::move(header)) {
    document_.add_page();
    draw_page_header();
  }

  float cursor() const { return cursor_; }

  void draw_text(std::string_view text, double size, double x, double y, bool bold) {
    document_.text(text, size, x, y, bold ? pdf::Font::HelveticaBold : pdf::Font::Helvetica);
  }
  void text_here(std::string_view text, double size, bool bold) { draw_text(text, size, kLeft, cursor_, bold); }
  void draw_rule(double y) { document_.line(kLeft, y, kRight, y); }

  void step_down(float mm) {
    cursor_ -= mm;
    if (cursor_ < kBottomMargin) start_new_page();
  }
  void keep(float mm) {
    if (cursor_ - mm < kBottomMargin) start_new_page();
  }

  void start_new_page() {
    document_.add_page();
    ++page_number_;
    draw_page_header();
  }

  void draw_heading(std::string_view text) {
    keep(12);
    step_down(4);
    text_here(text, 13, true);
    step_down(1.5f);
    draw_rule(cursor_);
    step_down(6);
  }

  void draw_year_columns(std::int32_t year) {
    draw_text(std::to_string(year), 9, kCurrentColumn, cursor_, true);
    draw_text(std::to_string(year - 1), 9, kPreviousColumn, cursor_, true);
    step_down(5);
    draw_rule(cursor_);
    step_down(4);
  }

  void draw_amount_row(std::string_view label, std::string_view current, std::string_view previous, bool bold) {
    keep(6);
    draw_text(label, 9, kLeft, cursor_, bold);
    draw_text(current, 9, kCurrentColumn, cursor_, bold);
    draw_text(previous, 9, kPreviousColumn, cursor_, bold);
    step_down(5);
  }

  void draw_section_summary(const Json& group, std::string_view total_label) {
    for (const Json& section : items_of(group, "sections")) {
      draw_amount_row(text_of(section, "label"), format_report_amount(amount_at(section, "current_total")),
                      format_report_amount(amount_at(section, "previous_total")), flag_of(section, "calculated"));
    }
    step_down(1);
    draw_rule(cursor_);
    step_down(4);
    draw_amount_row(total_label, format_report_amount(amount_at(group, "total_current")),
                    format_report_amount(amount_at(group, "total_previous")), true);
    step_down(2);
  }

  void render_pdf_sections(const Json& group) {
    for (const Json& section : items_of(group, "sections")) {
      const auto& accounts = items_of(section, "accounts");
      if (!flag_of(section, "show_detail") || flag_of(section, "calculated") || accounts.empty()) continue;
      keep(10);
      step_down(2);
      text_here(text_of(section, "label"), 10, true);
      step_down(5);
      for (const Json& account : accounts) {
        keep(6);
        draw_text(fmt::format("{}  {}", text_of(account, "account_id"), text_of(account, "description")), 9, 24,
                  cursor_, false);
        draw_text(format_report_amount(amount_at(account, "current")), 9, kCurrentColumn, cursor_, false);
        draw_text(format_report_amount(amount_at(account, "previous")), 9, kPreviousColumn, cursor_, false);
        step_down(5);
      }
      step_down(1);
      draw_rule(cursor_);
      step_down(4);
      draw_amount_row(fmt::format("Totaal {}", text_of(section, "label")),
                      format_report_amount(amount_at(section, "current_total")),
                      format_report_amount(amount_at(section, "previous_total")), true);
      step_down(3);
    }
  }

  void draw_paragraph(std::string_view text) {
    std::size_t start = 0;
    while (true) {
      const std::size_t end = text.find('\n', start);
      const std::string_view piece = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
      draw_piece(piece);
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }

  Result<std::string> finish_pdf() const { return document_.render(); }

 private:
  void draw_page_header() {
    draw_text(header_, 8, kLeft, 287, false);
    draw_rule(285);
    draw_text(fmt::format("Pagina {}", page_number_), 8, 175, 15, false);
    cursor_ = kTopCursor;
  }

  void draw_line_of_paragraph(std::string_view line) {
    keep(5);
    text_here(line, 9, false);
    step_down(4.5f);
  }

  // Words are cut at runs of Unicode white space; a line holds at most 95 bytes unless a single
  // word is longer.
  void draw_piece(std::string_view piece) {
    if (is_blank(piece)) {
      step_down(3);
      return;
    }
    std::string line;
    std::size_t pos = 0;
    while (pos < piece.size()) {
      const std::string_view rest = piece.substr(pos);
      const std::string_view trimmed = core::trim_unicode(rest);
      if (trimmed.empty()) break;
      pos += static_cast<std::size_t>(trimmed.data() - rest.data());
      // The word runs to the next white-space character.
      std::size_t word_end = pos;
      while (word_end < piece.size()) {
        const auto decoded = core::decode_utf8(piece, word_end);
        const std::size_t length = decoded ? decoded->length : 1;
        if (core::trim_unicode(piece.substr(word_end, length)).empty()) break;
        word_end += length;
      }
      const std::string_view word = piece.substr(pos, word_end - pos);
      pos = word_end;
      if (!line.empty() && line.size() + 1 + word.size() > kParagraphLineBytes) {
        draw_line_of_paragraph(line);
        line.clear();
      }
      if (!line.empty()) line.push_back(' ');
      line.append(word);
    }
    if (!line.empty()) draw_line_of_paragraph(line);
  }

  pdf::Document document_;
  std::string header_;
  float cursor_ = kTopCursor;
  std::int32_t page_number_ = 1;
};

void draw_title_page(PdfCanvas& canvas, const Json& doc, std::int32_t year) {
  const std::string city = text_of(doc, "company_city");
  const std::string legal_form = text_of(doc, "legal_form");
  canvas.step_down(40);
  canvas.text_here(text_of(doc, "company_name"), 22, true);
  canvas.step_down(10);
  if (!city.empty()) {
    canvas.text_here(city, 14, false);
    canvas.step_down(8);
  }
  if (!legal_form.empty()) {
    canvas.text_here(legal_form, 12, false);
    canvas.step_down(20);
  } else {
    canvas.step_down(12);
  }
  canvas.text_here(fmt::format("Jaarrekening {}", year), 18, true);
  canvas.step_down(12);
  canvas.text_here("Gegenereerd op " + core::format_local(core::now(), "%d-%m-%Y"), 10, false);
  canvas.start_new_page();
}

void draw_result_row(PdfCanvas& canvas, std::string_view label, const Json& pair) {
  canvas.draw_amount_row(label, format_report_amount(amount_at(pair, "current")),
                         format_report_amount(amount_at(pair, "previous")), true);
}

void draw_fixed_assets(PdfCanvas& canvas, const Json& doc) {
  const auto& categories = items_of(member_of(doc, "fixed_assets"), "categories");
  if (categories.empty()) return;
  canvas.start_new_page();
  canvas.draw_heading("Mutatie-overzicht materiele vaste activa");
  for (const Json& category : categories) {
    canvas.keep(60);
    canvas.step_down(3);
    canvas.text_here(text_of(category, "name"), 11, true);
    canvas.step_down(6);
    const auto row = [&](std::string_view label, const Decimal& value, bool bold) {
      canvas.draw_amount_row(label, format_report_amount(value), "", bold);
    };
    row("Aanschafwaarde per 1 januari", amount_at(category, "opening_cost"), false);
    row("Afschrijvingen per 1 januari", amount_at(category, "opening_depreciation"), false);
    row("Boekwaarde per 1 januari", amount_at(category, "opening_book_value"), true);
    canvas.step_down(2);
    // Additions less disposals, so that the cost column foots from 1 January to 31 December.
    const Decimal additions = amount_at(category, "additions");
    row("(Des)investeringen/correcties", additions.checked_sub(amount_at(category, "disposals")).value_or(additions),
        false);
    row("Afschrijvingen", amount_at(category, "depreciation_this_year"), false);
    canvas.step_down(2);
    row("Aanschafwaarde per 31 december", amount_at(category, "closing_cost"), false);
    row("Afschrijvingen per 31 december", amount_at(category, "closing_depreciation"), false);
    row("Boekwaarde per 31 december", amount_at(category, "closing_book_value"), true);
    const std::string pct = text_of(category, "depreciation_pct");
    canvas.draw_amount_row("Afschrijvingspercentage", (pct.empty() ? std::string("0") : pct) + "%", "", false);
    canvas.step_down(4);
  }
}

void draw_partners(PdfCanvas& canvas, const Json& doc) {
  const auto& partners = items_of(doc, "stakeholders");
  if (partners.empty()) return;
  canvas.start_new_page();
  canvas.draw_heading("Kapitaal-mutaties per belanghebbende");
  for (const Json& partner : partners) {
    canvas.keep(45);
    canvas.step_down(3);
    canvas.text_here(text_of(partner, "name"), 11, true);
    canvas.step_down(6);
    const Json& mutation = member_of(partner, "capital_mutation");
    const std::pair<std::string_view, std::string_view> rows[] = {
        {"Stand per 1 januari", "opening_balance"},
        {"Af: opnamen", "withdrawals"},
        {"Bij: stortingen", "deposits"},
        {"Bij: rentevergoeding over boekjaar", "interest"},
        {"Aandeel in resultaat over boekjaar", "share_of_result"},
        {"Stand per 31 december", "closing_balance"}};
    for (const auto& [label, key] : rows) {
      canvas.draw_amount_row(label, format_report_amount(amount_at(mutation, key)), "",
                             key == std::string_view("closing_balance"));
    }
    canvas.step_down(4);
  }
}

Result<std::string> draw_report(const Json& doc, std::int32_t year) {
  const std::string name = text_of(doc, "company_name");
  const std::string city = text_of(doc, "company_city");
  const std::string header = city.empty() ? fmt::format("{} \u2014 Jaarrekening {}", name, year)
                                          : fmt::format("{} \u2014 {} \u2014 Jaarrekening {}", name, city, year);
  PdfCanvas canvas(fmt::format("Jaarrekening {} \u2014 {}", year, name), header);
  const Json& balance = member_of(doc, "balance");
  const Json& pl = member_of(doc, "profit_loss");
  const Json& texts = member_of(doc, "texts");

  draw_title_page(canvas, doc, year);

  canvas.draw_heading(fmt::format("Balans per 31 december {}", year));
  canvas.text_here("Activa", 11, true);
  canvas.step_down(6);
  canvas.draw_year_columns(year);
  canvas.draw_section_summary(member_of(balance, "assets"), "Totaal activa");
  canvas.step_down(4);
  canvas.keep(20);
  canvas.text_here("Passiva", 11, true);
  canvas.step_down(6);
  canvas.draw_year_columns(year);
  canvas.draw_section_summary(member_of(balance, "liabilities"), "Totaal passiva");
  canvas.start_new_page();

  canvas.draw_heading(fmt::format("Winst- en verliesrekening over {}", year));
  canvas.draw_year_columns(year);
  canvas.draw_section_summary(member_of(pl, "revenue"), "Som der bedrijfsopbrengsten");
  canvas.draw_section_summary(member_of(pl, "cost_of_sales"), "Inkoopwaarde van de omzet");
  draw_result_row(canvas, "Bruto-marge", member_of(pl, "gross_margin"));
  canvas.step_down(3);
  canvas.draw_section_summary(member_of(pl, "expenses"), "Som van de bedrijfskosten");
  draw_result_row(canvas, "Bedrijfsresultaat", member_of(pl, "operating_result"));
  canvas.step_down(3);
  canvas.draw_section_summary(member_of(pl, "financial"), "Som van de financiele baten en lasten");
  draw_result_row(canvas, "Resultaat voor belastingen", member_of(pl, "result_before_tax"));
  canvas.start_new_page();

  canvas.draw_heading("Algemene toelichting");
  const std::pair<std::string_view, std::string_view> notes[] = {
      {"Aard van de bedrijfsactiviteiten", "business_activity"},
      {"Grondslagen van waardering", "valuation_principles"},
      {"Grondslagen van resultaatbepaling", "result_principles"}};
  for (const auto& [title, key] : notes) {
    canvas.keep(15);
    canvas.step_down(3);
    canvas.text_here(title, 11, true);
    canvas.step_down(6);
    const std::string text = text_of(texts, key);
    if (!is_blank(text)) {
      canvas.draw_paragraph(text);
    } else {
      canvas.text_here("\u2014", 9, false);
      canvas.step_down(5);
    }
    canvas.step_down(3);
  }
  canvas.start_new_page();

  canvas.draw_heading(fmt::format("Toelichting op de balans per 31 december {}", year));
  canvas.render_pdf_sections(member_of(balance, "assets"));
  canvas.render_pdf_sections(member_of(balance, "liabilities"));

  draw_fixed_assets(canvas, doc);
  draw_partners(canvas, doc);

  const std::string obligations = text_of(texts, "off_balance_obligations");
  if (!is_blank(obligations)) {
    canvas.start_new_page();
    canvas.draw_heading("Niet in de balans opgenomen verplichtingen");
    canvas.draw_paragraph(obligations);
  }

  canvas.start_new_page();
  canvas.draw_heading(fmt::format("Toelichting op de winst- en verliesrekening over {}", year));
  for (const char* key : {"revenue", "cost_of_sales", "expenses", "financial"}) {
    canvas.render_pdf_sections(member_of(pl, key));
  }

  const std::string size = text_of(doc, "company_size");
  const std::string destination = text_of(texts, "profit_destination");
  const std::string continuity = text_of(texts, "continuity_statement");
  const bool show_continuity = (size == "groot" || size == "middelgroot") && !is_blank(continuity);
  if (!is_blank(destination) || show_continuity) {
    canvas.start_new_page();
    canvas.draw_heading("Overige gegevens");
    if (!is_blank(destination)) {
      canvas.text_here("Bestemming van het resultaat", 11, true);
      canvas.step_down(6);
      canvas.draw_paragraph(destination);
    }
    if (show_continuity) {
      if (!is_blank(destination)) canvas.step_down(8);
      canvas.text_here("Continu\u00efteitsverklaring", 11, true);
      canvas.step_down(6);
      canvas.draw_paragraph(continuity);
    }
  }
  return canvas.finish_pdf();
}

bool is_download_name_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// An ASCII name of [A-Za-z0-9._-] (any other byte becomes "_") and the exact name as RFC 6266's
// filename*, so a company id holding a quote or a line break cannot break the header.
std::string inline_disposition(std::string_view file_name) {
  std::string ascii;
  std::string encoded;
  for (char c : file_name) {
    ascii.push_back(is_download_name_character(c) ? c : '_');
    if (is_download_name_character(c)) {
      encoded.push_back(c);
    } else {
      encoded += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return "inline; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

}  // namespace

Result<AnnualReportPdf> build_annual_report_pdf(storage::Pool& pool, std::string_view company_id,
                                                std::int32_t fiscal_year, bool post_result_destination,
                                                bool exclude_result_accounts) {
  const Json doc = TRY(build_annual_report_data(pool, company_id, fiscal_year, post_result_destination,
                                                exclude_result_accounts));
  std::string bytes = TRY(draw_report(doc, fiscal_year));
  return AnnualReportPdf{fmt::format("jaarrekening-{}-{}.pdf", fiscal_year, company_id), std::move(bytes)};
}

HandlerResult get_annual_report_pdf(const http::AppState& state, http::Request& request) {
  auto query = decode::decode_query<ReportDataQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  TRY(check_year(query->fiscal_year));
  const std::string company = http::target_company(request);
  auto pdf = TRY(build_annual_report_pdf(*state.pool, company, query->fiscal_year, query->post_result_destination,
                                         query->exclude_result_accounts));
  http::Response response;
  response.headers.set("content-type", "application/pdf");
  response.headers.set("content-disposition", inline_disposition(pdf.file_name));
  response.body = std::move(pdf.bytes);
  return response;
}

}  // namespace annual_report
