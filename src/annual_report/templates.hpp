// The built-in annual-report template of each Dutch legal form: 23 sections (the same for every
// form) and seven default texts (four of them depend on the form). Constant data, no I/O.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace annual_report {

// The nine keys, in the order refusals list them.
inline constexpr std::array<std::string_view, 9> kLegalForms = {
    "eenmanszaak", "vof", "maatschap", "cv", "bv", "nv", "stichting", "vereniging", "cooperatie"};

// Byte for byte: no trimming, no case folding.
bool is_known_legal_form(std::string_view key);

struct TemplateSection {
  std::string_view parent;
  std::string_view label;
  bool show_detail = false;
  bool calculated = false;
  std::optional<std::string_view> calculated_formula;
};

struct TemplateText {
  std::string_view key;
  std::string value;
};

struct AnnualReportTemplate {
  std::vector<TemplateSection> sections;  // always 23, in template order
  std::vector<TemplateText> texts;        // always 7, in template order
};

// For a known key only (check is_known_legal_form first); an unknown key gets the texts of
// "eenmanszaak".
AnnualReportTemplate default_annual_report_template(std::string_view legal_form);

}  // namespace annual_report
