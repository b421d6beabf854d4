// The request records of the annual-report area: its query strings and JSON bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "decode/query_records.hpp"
#include "decode/record.hpp"

namespace annual_report {

// ---- queries ----------------------------------------------------------------------------------

struct SectionListQuery {
  // An empty optional and an optional holding "" are different states. Code that tests has_value()
  // treats a present but blank value as given, so the two need separate handling wherever they
  // should mean the same.
  std::optional<std::string> company_id;
  // Left unset, this adds no parent to the query. The record supplies no fallback parent, so the
  // reader of the record has to choose what an unset value selects.
  std::optional<std::string> parent;
};
// The Tag argument carries no data; it only selects the overload. Because the record type is a
// template argument of Tag, argument-dependent lookup searches annual_report for an unqualified
// describe call, so this function belongs in the same namespace as its struct. The deduced return
// type also means the body must be visible before use, which keeps it in the header; constexpr
// makes it implicitly inline, so several source files can include it.
constexpr auto describe(decode::Tag<SectionListQuery>) {
  using R = SectionListQuery;
  // Each entry ties an external key, given as a string, to a member pointer. Renaming the C++
  // member leaves the key unchanged, while editing the string changes what clients must send. The
  // wrapper follows the member type: optional entries point at std::optional members, required
  // entries at plain ones. A new member needs an entry here as well, since declaring it in the
  // struct does not add it to this list.
  return decode::record<R>("SectionListQuery", decode::optional("company_id", &R::company_id),
                           decode::optional("parent", &R::parent));
}

struct SectionAccountsQuery {
  // The zero initialiser keeps a default-constructed record from holding an indeterminate integer.
  // It is a starting value, not a fallback section, because the key is listed as required.
  std::int64_t section_id = 0;
  std::optional<std::string> company_id;
};
constexpr auto describe(decode::Tag<SectionAccountsQuery>) {
  using R = SectionAccountsQuery;
  return decode::record<R>("SectionAccountsQuery", decode::required("section_id", &R::section_id),
                           decode::optional("company_id", &R::company_id));
}

struct SectionAccountQuery {
  std::int64_t section_id = 0;
  // Account identifiers are text while section identifiers are 64-bit integers, so the two cannot
  // be swapped by accident without a type error. Leading zeros survive too: "0400" stays distinct
  // from "400".
  std::string account_id;
  std::optional<std::string> company_id;
};
constexpr auto describe(decode::Tag<SectionAccountQuery>) {
  using R = SectionAccountQuery;
  return decode::record<R>("SectionAccountQuery", decode::required("section_id", &R::section_id),
                           decode::required("account_id", &R::account_id),
                           decode::optional("company_id", &R::company_id));
}

struct ApplyTemplateQuery {
  // Plain text, with no list of accepted forms at this level. Code that looks up a template by
  // this value has to deal with unknown and empty strings itself.
  std::string legal_form;
  std::optional<std::string> company_id;
};
constexpr auto describe(decode::Tag<ApplyTemplateQuery>) {
  using R = ApplyTemplateQuery;
  return decode::record<R>("ApplyTemplateQuery", decode::required("legal_form", &R::legal_form),
                           decode::optional("company_id", &R::company_id));
}

struct MultiYearQuery {
  // A count and a year share the same integer type here, so a swap would compile: years = 3 with
  // fiscal_year = 2024 is a very different request from the reverse. Neither carries a default or
  // a range in this record, so zero and negative numbers need handling by the reader.
  std::optional<std::int32_t> years;
  std::optional<std::int32_t> fiscal_year;
  std::optional<std::string> company_id;
};
constexpr auto describe(decode::Tag<MultiYearQuery>) {
  using R = MultiYearQuery;
  return decode::record<R>("MultiYearQuery", decode::optional("years", &R::years),
                           decode::optional("fiscal_year", &R::fiscal_year),
                           decode::optional("company_id", &R::company_id));
}

struct ConfigExportQuery {
  std::optional<std::string> company_id;
  // A plain bool rather than an optional one: once the record is built, a key that was left out
  // and an explicit false look the same. Global rules are therefore included only when asked for.
  bool include_global_rules = false;
};
constexpr auto describe(decode::Tag<ConfigExportQuery>) {
  using R = ConfigExportQuery;
  // The defaulted entry points at a non-optional member whose initialiser in the struct is its
  // fallback. Changing that initialiser changes the meaning of requests that omit the key.
  return decode::record<R>("ConfigExportQuery", decode::optional("company_id", &R::company_id),
                           decode::defaulted("include_global_rules", &R::include_global_rules));
}

// ---- sections -----------------------------------------------------------------------------------

struct CreateSectionBody {
  std::optional<std::string> company_id;
  std::string parent;
  std::string label;
  // Kept optional so that "no position given" stays distinct from position 0, which is an ordinary
  // value. Reading it with value_or(0) would merge the two.
  std::optional<std::int64_t> sort_order;
  // Three states are possible: unset, false and true. Testing the optional itself in a condition
  // asks whether a value is present, not whether it is true, so an explicit false would pass such
  // a test; dereference it or use value_or.
  std::optional<bool> show_detail;
  std::optional<bool> calculated;
  // The formula and the calculated flag are independent members. The record can hold a formula
  // with the flag unset or false, or a true flag with no formula, so the combination has to be
  // checked where it is used.
  std::optional<std::string> calculated_formula;
};
constexpr auto describe(decode::Tag<CreateSectionBody>) {
  using R = CreateSectionBody;
  return decode::record<R>("CreateSectionBody", decode::optional("company_id", &R::company_id),
                           decode::required("parent", &R::parent), decode::required("label", &R::label),
                           decode::optional("sort_order", &R::sort_order),
                           decode::optional("show_detail", &R::show_detail),
                           decode::optional("calculated", &R::calculated),
                           decode::optional("calculated_formula", &R::calculated_formula));
}

struct UpdateSectionBody {
  // The only required key of this record; it names the section to change. An update may carry just
  // the id, leaving every other member empty, and code that applies it must cope with having
  // nothing to write.
  std::int64_t id = 0;
  std::optional<std::string> company_id;
  // Required on creation but optional here, which allows a partial update. An empty optional has a
  // single state, so it cannot record why it is empty; a text field is blanked by sending "",
  // which arrives as a present value.
  std::optional<std::string> parent;
  std::optional<std::string> label;
  std::optional<std::int64_t> sort_order;
  std::optional<bool> show_detail;
  std::optional<bool> calculated;
  std::optional<std::string> calculated_formula;
};
constexpr auto describe(decode::Tag<UpdateSectionBody>) {
  using R = UpdateSectionBody;
  return decode::record<R>("UpdateSectionBody", decode::required("id", &R::id),
                           decode::optional("company_id", &R::company_id), decode::optional("parent", &R::parent),
                           decode::optional("label", &R::label), decode::optional("sort_order", &R::sort_order),
                           decode::optional("show_detail", &R::show_detail),
                           decode::optional("calculated", &R::calculated),
                           decode::optional("calculated_formula", &R::calculated_formula));
}

struct ReorderItem {
  std::int64_t id = 0;
  // Required here, unlike the optional sort_order in the section bodies, since an entry without a
  // new position would have nothing to say. The number is stored as given, so gaps, negatives and
  // ties between items are all representable.
  std::int64_t sort_order = 0;
};
constexpr auto describe(decode::Tag<ReorderItem>) {
  using R = ReorderItem;
  return decode::record<R>("ReorderItem", decode::required("id", &R::id),
                           decode::required("sort_order", &R::sort_order));
}

struct ReorderBody {
  // The company is given once for the whole list, and the items have no company member of their
  // own.
  std::optional<std::string> company_id;
  // The vector keeps the order of its entries and does not remove duplicates. With {id 7,
  // sort_order 1} followed by {id 7, sort_order 2}, both entries remain, and applying them in
  // sequence leaves 2. An empty vector is also a valid value of this type.
  std::vector<ReorderItem> items;
};
constexpr auto describe(decode::Tag<ReorderBody>) {
  using R = ReorderBody;
  return decode::record<R>("ReorderBody", decode::optional("company_id", &R::company_id),
                           decode::required("items", &R::items));
}

// ---- placements ---------------------------------------------------------------------------------

struct AddSectionAccountBody {
  std::optional<std::string> company_id;
  std::int64_t section_id = 0;
  std::string account_id;
  // Belongs to the placement of an account in a section rather than to the account itself, as this
  // record pairs it with both identifiers.
  std::optional<std::string> sub_label;
  std::optional<std::int64_t> sort_order;
};
constexpr auto describe(decode::Tag<AddSectionAccountBody>) {
  using R = AddSectionAccountBody;
  return decode::record<R>("AddSectionAccountBody", decode::optional("company_id", &R::company_id),
                           decode::required("section_id", &R::section_id),
                           decode::required("account_id", &R::account_id),
                           decode::optional("sub_label", &R::sub_label),
                           decode::optional("sort_order", &R::sort_order));
}

struct BulkMappingItem {
  std::int64_t section_id = 0;
  // A mapping can name its own company in addition to the one on the enclosing BulkMappingBody.
  // Both values are kept side by side and may differ; no precedence is expressed in these types.
  std::optional<std::string> company_id;
  std::string account_id;
  std::optional<std::string> sub_label;
  std::optional<std::int64_t> sort_order;
};
constexpr auto describe(decode::Tag<BulkMappingItem>) {
  using R = BulkMappingItem;
  return decode::record<R>("BulkMappingItem", decode::required("section_id", &R::section_id),
                           decode::optional("company_id", &R::company_id),
                           decode::required("account_id", &R::account_id),
                           decode::optional("sub_label", &R::sub_label),
                           decode::optional("sort_order", &R::sort_order));
}

struct BulkMappingBody {
  std::optional<std::string> company_id;
  // Each element carries its own section_id, so one request can place accounts in several
  // sections. The same section and account pair may occur more than once, as nothing in the vector
  // enforces uniqueness.
  std::vector<BulkMappingItem> mappings;
};
constexpr auto describe(decode::Tag<BulkMappingBody>) {
  using R = BulkMappingBody;
  return decode::record<R>("BulkMappingBody", decode::optional("company_id", &R::company_id),
                           decode::required("mappings", &R::mappings));
}

struct AutoAssignBody {
  // With a single optional member, a default-constructed record is already complete: no key is
  // required.
  std::optional<std::string> company_id;
};
constexpr auto describe(decode::Tag<AutoAssignBody>) {
  using R = AutoAssignBody;
  return decode::record<R>("AutoAssignBody", decode::optional("company_id", &R::company_id));
}

// ---- texts --------------------------------------------------------------------------------------

struct UpsertTextBody {
  std::optional<std::string> company_id;
  std::string key;
  // Listed as required, yet "" is still a valid std::string. Presence of the key and presence of
  // actual text are two separate conditions.
  std::string value;
};
constexpr auto describe(decode::Tag<UpsertTextBody>) {
  using R = UpsertTextBody;
  return decode::record<R>("UpsertTextBody", decode::optional("company_id", &R::company_id),
                           decode::required("key", &R::key), decode::required("value", &R::value));
}

// ---- stakeholders -------------------------------------------------------------------------------

struct CreateStakeholderBody {
  std::optional<std::string> company_id;
  std::string name;
  std::optional<std::string> role;
  // Percentages are held as text, so no binary rounding enters at this stage. A value such as
  // "33.33" has no exact double representation, and "33.30" and "33.3" remain distinguishable as
  // strings. The type gives no guarantee that the text is numeric or between 0 and 100; that must
  // be established when it is parsed.
  std::optional<std::string> share_pct;
  // The capital and current accounts are separately optional, so a stakeholder may have both, one
  // or neither. Check each before using it.
  std::optional<std::string> capital_account_id;
  std::optional<std::string> current_account_id;
  std::optional<std::string> interest_rate_pct;
  std::optional<std::int64_t> sort_order;
};
constexpr auto describe(decode::Tag<CreateStakeholderBody>) {
  using R = CreateStakeholderBody;
  return decode::record<R>("CreateStakeholderBody", decode::optional("company_id", &R::company_id),
                           decode::required("name", &R::name), decode::optional("role", &R::role),
                           decode::optional("share_pct", &R::share_pct),
                           decode::optional("capital_account_id", &R::capital_account_id),
                           decode::optional("current_account_id", &R::current_account_id),
                           decode::optional("interest_rate_pct", &R::interest_rate_pct),
                           decode::optional("sort_order", &R::sort_order));
}

struct UpdateStakeholderBody {
  // Text, unlike the integer id of a section update, and it matches the string type of
  // stakeholder_id in the profit-share and correction records.
  std::string id;
  std::optional<std::string> company_id;
  // Name moves from required on creation to optional here, so a change to, say, only share_pct
  // need not repeat it. The remaining members mirror the creation record; a field added to one
  // usually needs adding to the other, in both the struct and its describe list.
  std::optional<std::string> name;
  std::optional<std::string> role;
  std::optional<std::string> share_pct;
  std::optional<std::string> capital_account_id;
  std::optional<std::string> current_account_id;
  std::optional<std::string> interest_rate_pct;
  std::optional<std::int64_t> sort_order;
};
constexpr auto describe(decode::Tag<UpdateStakeholderBody>) {
  using R = UpdateStakeholderBody;
  return decode::record<R>("UpdateStakeholderBody", decode::required("id", &R::id),
                           decode::optional("company_id", &R::company_id), decode::optional("name", &R::name),
                           decode::optional("role", &R::role), decode::optional("share_pct", &R::share_pct),
                           decode::optional("capital_account_id", &R::capital_account_id),
                           decode::optional("current_account_id", &R::current_account_id),
                           decode::optional("interest_rate_pct", &R::interest_rate_pct),
                           decode::optional("sort_order", &R::sort_order));
}

// ---- configuration ------------------------------------------------------------------------------

struct ConfigImportBody {
  std::optional<std::string> company_id;
  // The fallback is the literal "merge". Any other text fits in the string as well, so the code
  // that branches on the mode must decide what an unrecognised value does.
  std::string mode = "merge";
  // Held as a generic JSON value instead of a described record, so the field lists in this header
  // say nothing about its inner structure. Whoever consumes it has to check the shape.
  core::Json data;
};
constexpr auto describe(decode::Tag<ConfigImportBody>) {
  using R = ConfigImportBody;
  return decode::record<R>("ConfigImportBody", decode::optional("company_id", &R::company_id),
                           decode::defaulted("mode", &R::mode), decode::required("data", &R::data));
}

// ---- report figures -----------------------------------------------------------------------------

struct ReportDataQuery {
  std::int32_t fiscal_year = 0;
  std::optional<std::string> company_id;
  // Both switches start as false and are independent, giving four possible combinations. A request
  // naming only the fiscal year gets neither option.
  bool post_result_destination = false;
  bool exclude_result_accounts = false;
};
constexpr auto describe(decode::Tag<ReportDataQuery>) {
  using R = ReportDataQuery;
  return decode::record<R>("ReportDataQuery", decode::required("fiscal_year", &R::fiscal_year),
                           decode::optional("company_id", &R::company_id),
                           decode::defaulted("post_result_destination", &R::post_result_destination),
                           decode::defaulted("exclude_result_accounts", &R::exclude_result_accounts));
}

struct FixedAssetListQuery {
  std::optional<std::string> category;
  // The year is optional for this listing, whereas ReportDataQuery requires its fiscal year. An
  // unset year should be tested for rather than read as 0.
  std::optional<std::int32_t> year;
  std::optional<std::string> company_id;
};
constexpr auto describe(decode::Tag<FixedAssetListQuery>) {
  using R = FixedAssetListQuery;
  return decode::record<R>("FixedAssetListQuery", decode::optional("category", &R::category),
                           decode::optional("year", &R::year), decode::optional("company_id", &R::company_id));
}

struct ProfitShareRow {
  // Optional, so the same row type can represent a share with or without an existing identifier.
  // It is an integer, while stakeholder_id is text.
  std::optional<std::int64_t> id;
  std::optional<std::string> company_id;
  std::string stakeholder_id;
  std::int32_t fiscal_year = 0;
  std::string share_pct;
  // The fallback is the text "0" rather than an empty string, so an omitted amount still reads as
  // a number when parsed. An explicitly supplied "" replaces it and has no such property.
  std::string fixed_interest_amount = "0";
  std::optional<std::string> notes;
};
constexpr auto describe(decode::Tag<ProfitShareRow>) {
  using R = ProfitShareRow;
  return decode::record<R>("ProfitShareRow", decode::optional("id", &R::id),
                           decode::optional("company_id", &R::company_id),
                           decode::required("stakeholder_id", &R::stakeholder_id),
                           decode::required("fiscal_year", &R::fiscal_year),
                           decode::required("share_pct", &R::share_pct),
                           decode::defaulted("fixed_interest_amount", &R::fixed_interest_amount),
                           decode::optional("notes", &R::notes));
}

struct CreateFixedAssetBody {
  std::optional<std::string> company_id;
  std::string description;
  std::optional<std::string> category;
  // Dates are carried as text, and no format is imposed here. Comparing two such strings gives
  // calendar order only for layouts that put year, month and day first to last with fixed widths.
  std::string purchase_date;
  std::string purchase_price;
  std::optional<std::string> depreciation_method;
  // A whole number with no lower bound, so a present value may be 0 or negative. Check it before
  // dividing by it.
  std::optional<std::int64_t> depreciation_years;
  std::optional<std::string> asset_account_id;
  std::optional<std::string> accumulated_depreciation_account_id;
  std::optional<std::string> expense_account_id;
  std::optional<std::string> disposed_date;
  std::optional<std::string> residual_value;
  std::optional<std::string> notes;
};
constexpr auto describe(decode::Tag<CreateFixedAssetBody>) {
  using R = CreateFixedAssetBody;
  return decode::record<R>(
      "CreateFixedAssetBody", decode::optional("company_id", &R::company_id),
      decode::required("description", &R::description), decode::optional("category", &R::category),
      decode::required("purchase_date", &R::purchase_date), decode::required("purchase_price", &R::purchase_price),
      decode::optional("depreciation_method", &R::depreciation_method),
      decode::optional("depreciation_years", &R::depreciation_years),
      decode::optional("asset_account_id", &R::asset_account_id),
      decode::optional("accumulated_depreciation_account_id", &R::accumulated_depreciation_account_id),
      decode::optional("expense_account_id", &R::expense_account_id),
      decode::optional("disposed_date", &R::disposed_date), decode::optional("residual_value", &R::residual_value),
      decode::optional("notes", &R::notes));
}

struct UpdateFixedAssetBody {
  // Only the id is required. Description, purchase_date and purchase_price, which creation
  // demands, become optional so that one attribute can be changed alone.
  std::string id;
  std::optional<std::string> company_id;
  std::optional<std::string> description;
  std::optional<std::string> category;
  std::optional<std::string> purchase_date;
  std::optional<std::string> purchase_price;
  std::optional<std::string> depreciation_method;
  std::optional<std::int64_t> depreciation_years;
  std::optional<std::string> asset_account_id;
  std::optional<std::string> accumulated_depreciation_account_id;
  std::optional<std::string> expense_account_id;
  std::optional<std::string> disposed_date;
  std::optional<std::string> residual_value;
  std::optional<std::string> notes;
};
constexpr auto describe(decode::Tag<UpdateFixedAssetBody>) {
  using R = UpdateFixedAssetBody;
  return decode::record<R>(
      "UpdateFixedAssetBody", decode::required("id", &R::id), decode::optional("company_id", &R::company_id),
      decode::optional("description", &R::description), decode::optional("category", &R::category),
      decode::optional("purchase_date", &R::purchase_date), decode::optional("purchase_price", &R::purchase_price),
      decode::optional("depreciation_method", &R::depreciation_method),
      decode::optional("depreciation_years", &R::depreciation_years),
      decode::optional("asset_account_id", &R::asset_account_id),
      decode::optional("accumulated_depreciation_account_id", &R::accumulated_depreciation_account_id),
      decode::optional("expense_account_id", &R::expense_account_id),
      decode::optional("disposed_date", &R::disposed_date), decode::optional("residual_value", &R::residual_value),
      decode::optional("notes", &R::notes));
}

struct BookCorrectionBody {
  std::optional<std::string> company_id;
  std::int32_t fiscal_year = 0;
  std::string stakeholder_id;
  // A target balance, not an amount to post: the posting follows from the difference with the
  // current balance. With 1000 on the books and a target of "1250", the difference is 250.
  std::string target_opening_balance;
  // Optional, while offset_account_id is required. The counter side is therefore named in the
  // request, and the corrected account may be left open.
  std::optional<std::string> target_account_id;
  std::string offset_account_id;
  std::optional<std::string> description;
  std::optional<std::string> journal_id;
};
constexpr auto describe(decode::Tag<BookCorrectionBody>) {
  using R = BookCorrectionBody;
  return decode::record<R>("BookCorrectionBody", decode::optional("company_id", &R::company_id),
                           decode::required("fiscal_year", &R::fiscal_year),
                           decode::required("stakeholder_id", &R::stakeholder_id),
                           decode::required("target_opening_balance", &R::target_opening_balance),
                           decode::optional("target_account_id", &R::target_account_id),
                           decode::required("offset_account_id", &R::offset_account_id),
                           decode::optional("description", &R::description),
                           decode::optional("journal_id", &R::journal_id));
}

struct BookVoorraadMutationBody {
  std::optional<std::string> company_id;
  std::int32_t fiscal_year = 0;
  std::string voorraad_account_id;
  std::string kostprijs_account_id;
  // This and mutation_amount are both optional and nothing here ties them together, so a record
  // may contain neither, one or both. A closing target is a level and a mutation is a change: from
  // 500, a target of "800" corresponds to a mutation of "300".
  std::optional<std::string> target_closing_balance;
  std::optional<std::string> mutation_amount;
  // The type holds 0 to 255, wider than any calendar month range, so fitting the type does not
  // prove a valid period. std::uint8_t is normally a character type, so streaming it directly
  // prints a character: 65 appears as A. Convert to int before formatting.
  std::optional<std::uint8_t> period_number;
  std::optional<std::string> journal_id;
  std::optional<std::string> description;
};
constexpr auto describe(decode::Tag<BookVoorraadMutationBody>) {
  using R = BookVoorraadMutationBody;
  return decode::record<R>("BookVoorraadMutationBody", decode::optional("company_id", &R::company_id),
                           decode::required("fiscal_year", &R::fiscal_year),
                           decode::required("voorraad_account_id", &R::voorraad_account_id),
                           decode::required("kostprijs_account_id", &R::kostprijs_account_id),
                           decode::optional("target_closing_balance", &R::target_closing_balance),
                           decode::optional("mutation_amount", &R::mutation_amount),
                           decode::optional("period_number", &R::period_number),
                           decode::optional("journal_id", &R::journal_id),
                           decode::optional("description", &R::description));
}

}  // namespace annual_report
