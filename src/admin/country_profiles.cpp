#include "admin/country_profiles.hpp"

#include <array>
#include <string>
#include <vector>

#include "core/text.hpp"

namespace admin {

namespace {

struct Profile {
  std::string_view code;
  std::string_view name;
  std::string_view currency;
  std::string_view locale;
  std::string_view tax_module;
  std::string_view tax_status;
  std::string_view audit_export;
  std::string_view audit_status;
  std::vector<std::string_view> legal_forms;
  std::string_view preset;
};

const std::array<Profile, 6>& profiles() {
  static const std::array<Profile, 6> table = {{
      {"NL", "Nederland", "EUR", "nl-NL", "nl_ob", "production", "xaf_3_2", "production",
       {"eenmanszaak", "vof", "maatschap", "cv", "bv", "nv", "stichting", "vereniging", "cooperatie"},
       "nl_decimaalstelsel"},
      {"BE", "België", "EUR", "nl-BE", "be_btw", "planned", "none", "planned",
       {"natuurlijk_persoon", "vof", "bvba", "nv", "vzw"}, "be_mar"},
      {"DE", "Deutschland", "EUR", "de-DE", "de_ustva", "planned", "gobd", "planned",
       {"einzelunternehmer", "gbr", "ohg", "kg", "gmbh", "ug", "ag", "ev"}, "de_skr03"},
      {"FR", "France", "EUR", "fr-FR", "fr_tva", "planned", "fec", "planned",
       {"ei", "eurl", "sarl", "sas", "sasu", "sa", "asso"}, "fr_pcg"},
      {"GB", "United Kingdom", "GBP", "en-GB", "uk_vat", "planned", "none", "planned",
       {"sole_trader", "partnership", "ltd", "plc", "cic"}, "uk_generic"},
      {"US", "United States", "USD", "en-US", "us_sales_tax", "planned", "none", "planned",
       {"sole_proprietor", "partnership", "llc", "s_corp", "c_corp", "non_profit"}, "us_gaap"},
  }};
  return table;
}

core::Json to_json(const Profile& p, std::string_view code, std::string_view name) {
  core::Json forms = core::Json::array();
  for (auto form : p.legal_forms) forms.push(core::Json(std::string(form)));
  return core::Json::object({
      {"country_code", std::string(code)},
      {"country_name", std::string(name)},
      {"currency", std::string(p.currency)},
      {"locale_default", std::string(p.locale)},
      {"tax_module", std::string(p.tax_module)},
      {"tax_module_status", std::string(p.tax_status)},
      {"audit_export", std::string(p.audit_export)},
      {"audit_export_status", std::string(p.audit_status)},
      {"legal_forms", std::move(forms)},
      {"account_code_preset", std::string(p.preset)},
  });
}

}  // namespace

core::Json country_profile(std::string_view code) {
  std::string wanted = core::to_upper_ascii(core::trim_unicode(code));
  if (wanted == "UK") wanted = "GB";
  for (const auto& p : profiles()) {
    if (p.code == wanted) return to_json(p, p.code, p.name);
  }
  static const Profile generic{"", "", "EUR", "en-GB", "none", "none", "none", "none", {}, "generic"};
  return to_json(generic, wanted, wanted);
}

core::Json available_countries() {
  core::Json list = core::Json::array();
  for (const auto& p : profiles()) {
    list.push(core::Json::object({{"code", std::string(p.code)},
                                       {"name", std::string(p.name)},
                                       {"status", std::string(p.tax_status)}}));
  }
  return list;
}

}  // namespace admin
