// The chart-of-accounts template document: an industry's starting chart of accounts and its
// journals, as JSON. The built-in documents live in coa_templates/ and are compiled in; more can
// be dropped into the local templates folder (coa_catalogue.hpp).
//
// Reading is deliberately lenient about values and strict about shape: every required member must
// be there with its JSON type, a member given twice is refused, unknown members are skipped (so a
// document written for a later version still loads), and texts are taken as they stand. What the
// schema document adds (id patterns, value lists, unique account ids) is for template authors and
// is not enforced here: the database's own checks refuse a bad account type when it is applied.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "decode/record.hpp"

namespace ledger {

// A text in several languages. Dutch is required; a client that lacks its language falls back to
// English and then Dutch, so the server passes on whatever is present.
struct I18nString {
  std::string nl;
  std::optional<std::string> en;
  std::optional<std::string> de;
  std::optional<std::string> fr;

  friend bool operator==(const I18nString&, const I18nString&) = default;
};
constexpr auto describe(decode::Tag<I18nString>) {
  using R = I18nString;
  return decode::record<R>("I18nString", decode::required("nl", &R::nl),
                           decode::defaulted("en", &R::en).omitted_when_absent(),
                           decode::defaulted("de", &R::de).omitted_when_absent(),
                           decode::defaulted("fr", &R::fr).omitted_when_absent());
}

struct TemplateAccount {
  std::string id;  // becomes the ledger account's id
  I18nString description;
  std::string account_type;  // "Balance" or "ProfitLoss"; not checked on reading
  // A suggestion carried for the front end ("21in", "9uit", "verlegd", ...); never stored.
  std::optional<std::string> default_vat_code;
  std::optional<std::string> rgs_code;
  std::optional<std::string> category;

  friend bool operator==(const TemplateAccount&, const TemplateAccount&) = default;
};
constexpr auto describe(decode::Tag<TemplateAccount>) {
  using R = TemplateAccount;
  return decode::record<R>("TemplateAccount", decode::required("id", &R::id),
                           decode::required("description", &R::description),
                           decode::required("account_type", &R::account_type),
                           decode::defaulted("default_vat_code", &R::default_vat_code).omitted_when_absent(),
                           decode::defaulted("rgs_code", &R::rgs_code).omitted_when_absent(),
                           decode::defaulted("category", &R::category).omitted_when_absent());
}

struct TemplateJournal {
  std::string id;
  std::string description;   // one language only
  std::string journal_type;  // one of the six journal types; not checked on reading

  friend bool operator==(const TemplateJournal&, const TemplateJournal&) = default;
};
constexpr auto describe(decode::Tag<TemplateJournal>) {
  using R = TemplateJournal;
  return decode::record<R>("TemplateJournal", decode::required("id", &R::id),
                           decode::required("description", &R::description),
                           decode::required("journal_type", &R::journal_type));
}

struct Template {
  std::string schema_version;
  std::string id;
  I18nString name;
  I18nString description;
  std::optional<std::string> icon;
  std::string country;
  std::optional<std::int32_t> tax_year_min;
  std::vector<std::string> branches;
  std::vector<TemplateAccount> accounts;
  std::vector<TemplateJournal> journals;
  std::vector<std::string> default_widgets;
  // Reserved for a template that builds on another; nothing is merged in this version.
  std::optional<std::string> extends;

  friend bool operator==(const Template&, const Template&) = default;
};
constexpr auto describe(decode::Tag<Template>) {
  using R = Template;
  return decode::record<R>("Template", decode::required("schema_version", &R::schema_version),
                           decode::required("id", &R::id), decode::required("name", &R::name),
                           decode::required("description", &R::description),
                           decode::defaulted("icon", &R::icon).omitted_when_absent(),
                           decode::required("country", &R::country),
                           decode::defaulted("tax_year_min", &R::tax_year_min).omitted_when_absent(),
                           decode::defaulted("branches", &R::branches), decode::required("accounts", &R::accounts),
                           decode::required("journals", &R::journals),
                           decode::defaulted("default_widgets", &R::default_widgets),
                           decode::defaulted("extends", &R::extends).omitted_when_absent());
}

// Reads one document: the JSON object, then nothing but white space. The error is the reader's
// message with its line and column ("missing field `country` at line 12 column 1").
std::expected<Template, std::string> read_template_document(std::string_view text);

// The template as the single-template route answers it: members in declaration order, optional
// members left out when absent (never null), `branches` and `default_widgets` always written.
core::Json template_to_json(const Template& value);
// `nl`, then `en`, `de` and `fr` where present.
core::Json i18n_to_json(const I18nString& value);

}  // namespace ledger
