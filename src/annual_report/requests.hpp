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
  std::optional<std::string> company_id;
  std::optional<std::string> parent;
};
constexpr auto describe(decode::Tag<SectionListQuery>) {
  using R = SectionListQuery;
  return decode::record<R>("SectionListQuery", decode::optional("company_id", &R::company_id),
                           decode::optional("parent", &R::parent));
}

struct SectionAccountsQuery {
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
  std::string legal_form;
  std::optional<std::string> company_id;
};
constexpr auto describe(decode::Tag<ApplyTemplateQuery>) {
  using R = ApplyTemplateQuery;
  return decode::record<R>("ApplyTemplateQuery", decode::required("legal_form", &R::legal_form),
                           decode::optional("company_id", &R::company_id));
}

struct MultiYearQuery {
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
  bool include_global_rules = false;
};
constexpr auto describe(decode::Tag<ConfigExportQuery>) {
  using R = ConfigExportQuery;
  return decode::record<R>("ConfigExportQuery", decode::optional("company_id", &R::company_id),
                           decode::defaulted("include_global_rules", &R::include_global_rules));
}

// ---- sections -----------------------------------------------------------------------------------

struct CreateSectionBody {
  std::optional<std::string> company_id;
  std::string parent;
  std::string label;
  std::optional<std::int64_t> sort_order;
  std::optional<bool> show_detail;
  std::optional<bool> calculated;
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
  std::int64_t id = 0;
  std::optional<std::string> company_id;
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
  std::int64_t sort_order = 0;
};
constexpr auto describe(decode::Tag<ReorderItem>) {
  using R = ReorderItem;
  return decode::record<R>("ReorderItem", decode::required("id", &R::id),
                           decode::required("sort_order", &R::sort_order));
}

struct ReorderBody {
  std::optional<std::string> company_id;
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
  std::vector<BulkMappingItem> mappings;
};
constexpr auto describe(decode::Tag<BulkMappingBody>) {
  using R = BulkMappingBody;
  return decode::record<R>("BulkMappingBody", decode::optional("company_id", &R::company_id),
                           decode::required("mappings", &R::mappings));
}

struct AutoAssignBody {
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
  std::optional<std::string> share_pct;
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
  std::string id;
  std::optional<std::string> company_id;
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
  std::optional<std::string> mode;
  core::Json data;
};
constexpr auto describe(decode::Tag<ConfigImportBody>) {
  using R = ConfigImportBody;
  return decode::record<R>("ConfigImportBody", decode::optional("company_id", &R::company_id),
                           decode::optional("mode", &R::mode), decode::required("data", &R::data));
}

}  // namespace annual_report
