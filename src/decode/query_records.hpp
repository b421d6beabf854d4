// The query records that many routes share, and the one reading of the addressed company.
//
// `company_id` is optional text in every record that has it: decoding neither trims nor
// examines it, and a present empty value is the empty text. Handlers turn it into the company
// to use with company_or_default(), which is also what addressed_company() gives the layers in
// front of the handlers, so both always see the same company.
//
// Some routes' descriptions use other names for these shapes: "IdQuery" with a required text
// `id` is RequiredTextIdQuery here, and "FiscalYearQuery" with a required `fiscal_year` is
// RequiredFiscalYearQuery. Records of one shape are one type; pick by shape, not by name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "decode/body.hpp"
#include "decode/query.hpp"
#include "decode/record.hpp"

namespace decode {

// ---- the addressed company -----------------------------------------------------------------

// The company a request addresses: the percent-decoded value of the query key `company_id`
// (keys are decoded too, so company%5Fid counts), trimmed of Unicode white space, "default" when
// absent or blank. A query that names `company_id` twice is refused, exactly as every query
// record with that key refuses it ("duplicate field `company_id`"), so no layer can act on one
// value while a handler acts on the other.
Decoded<std::string> addressed_company(std::string_view raw_query);

// The company a decoded `company_id` addresses: trimmed, "default" when absent or blank.
std::string company_or_default(const std::optional<std::string>& company_id);

// ---- company ---------------------------------------------------------------------------------

struct CompanyQuery {
  std::optional<std::string> company_id;
};
constexpr auto describe(Tag<CompanyQuery>) {
  using R = CompanyQuery;
  return record<R>("CompanyQuery", optional("company_id", &R::company_id));
}

// ---- one object by id, in a company ------------------------------------------------------------

struct IdQuery {
  std::optional<std::int64_t> id;
  std::optional<std::string> company_id;
};
constexpr auto describe(Tag<IdQuery>) {
  using R = IdQuery;
  return record<R>("IdQuery", optional("id", &R::id), optional("company_id", &R::company_id));
}

struct RequiredIdQuery {
  std::int64_t id = 0;
  std::optional<std::string> company_id;
};
constexpr auto describe(Tag<RequiredIdQuery>) {
  using R = RequiredIdQuery;
  return record<R>("RequiredIdQuery", required("id", &R::id), optional("company_id", &R::company_id));
}

struct TextIdQuery {
  std::optional<std::string> id;
  std::optional<std::string> company_id;
};
constexpr auto describe(Tag<TextIdQuery>) {
  using R = TextIdQuery;
  return record<R>("TextIdQuery", optional("id", &R::id), optional("company_id", &R::company_id));
}

struct RequiredTextIdQuery {
  std::string id;
  std::optional<std::string> company_id;
};
constexpr auto describe(Tag<RequiredTextIdQuery>) {
  using R = RequiredTextIdQuery;
  return record<R>("RequiredTextIdQuery", required("id", &R::id), optional("company_id", &R::company_id));
}

// ---- one object by id, no company key (a company_id in the query is ignored here) --------------

struct IdOnlyQuery {
  std::optional<std::string> id;
};
constexpr auto describe(Tag<IdOnlyQuery>) {
  using R = IdOnlyQuery;
  return record<R>("IdOnlyQuery", optional("id", &R::id));
}

struct NumberIdOnlyQuery {
  std::optional<std::int64_t> id;
};
constexpr auto describe(Tag<NumberIdOnlyQuery>) {
  using R = NumberIdOnlyQuery;
  return record<R>("NumberIdOnlyQuery", optional("id", &R::id));
}

struct RequiredNumberIdOnlyQuery {
  std::int64_t id = 0;
};
constexpr auto describe(Tag<RequiredNumberIdOnlyQuery>) {
  using R = RequiredNumberIdOnlyQuery;
  return record<R>("RequiredNumberIdOnlyQuery", required("id", &R::id));
}

// ---- years -----------------------------------------------------------------------------------

struct YearQuery {
  std::optional<std::string> company_id;
  std::optional<std::int32_t> year;
};
constexpr auto describe(Tag<YearQuery>) {
  using R = YearQuery;
  return record<R>("YearQuery", optional("company_id", &R::company_id), optional("year", &R::year));
}

struct RequiredYearQuery {
  std::optional<std::string> company_id;
  std::int32_t year = 0;
};
constexpr auto describe(Tag<RequiredYearQuery>) {
  using R = RequiredYearQuery;
  return record<R>("RequiredYearQuery", optional("company_id", &R::company_id), required("year", &R::year));
}

struct FiscalYearQuery {
  std::optional<std::string> company_id;
  std::optional<std::int32_t> fiscal_year;
};
constexpr auto describe(Tag<FiscalYearQuery>) {
  using R = FiscalYearQuery;
  return record<R>("FiscalYearQuery", optional("company_id", &R::company_id),
                   optional("fiscal_year", &R::fiscal_year));
}

struct RequiredFiscalYearQuery {
  std::optional<std::string> company_id;
  std::int32_t fiscal_year = 0;
};
constexpr auto describe(Tag<RequiredFiscalYearQuery>) {
  using R = RequiredFiscalYearQuery;
  return record<R>("RequiredFiscalYearQuery", optional("company_id", &R::company_id),
                   required("fiscal_year", &R::fiscal_year));
}

// ---- a booking by its number -------------------------------------------------------------------

struct TransactionRefQuery {
  std::optional<std::string> company_id;
  std::optional<std::int64_t> transaction_id;
};
constexpr auto describe(Tag<TransactionRefQuery>) {
  using R = TransactionRefQuery;
  return record<R>("TransactionRefQuery", optional("company_id", &R::company_id),
                   optional("transaction_id", &R::transaction_id));
}

struct RequiredTransactionRefQuery {
  std::optional<std::string> company_id;
  std::int64_t transaction_id = 0;
};
constexpr auto describe(Tag<RequiredTransactionRefQuery>) {
  using R = RequiredTransactionRefQuery;
  return record<R>("RequiredTransactionRefQuery", optional("company_id", &R::company_id),
                   required("transaction_id", &R::transaction_id));
}

// The same shapes under the names some routes use.
using OptionalFiscalYearQuery = FiscalYearQuery;
using OptionalIdQuery = TextIdQuery;
using NumericIdQuery = NumberIdOnlyQuery;

// ---- audit log -------------------------------------------------------------------------------

struct AuditListQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> entity_type;
  std::optional<std::string> entity_id;
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> per_page;
};
constexpr auto describe(Tag<AuditListQuery>) {
  using R = AuditListQuery;
  return record<R>("AuditListQuery", optional("company_id", &R::company_id),
                   optional("entity_type", &R::entity_type), optional("entity_id", &R::entity_id),
                   optional("page", &R::page), optional("per_page", &R::per_page));
}

struct AuditExportQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> format;
};
constexpr auto describe(Tag<AuditExportQuery>) {
  using R = AuditExportQuery;
  return record<R>("AuditExportQuery", optional("company_id", &R::company_id), optional("format", &R::format));
}

// ---- ledger list -----------------------------------------------------------------------------

struct LedgerListQuery {
  std::optional<std::string> search;
  std::optional<std::string> account_type;
  std::optional<std::string> category;
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> per_page;
  std::optional<std::string> company_id;
  std::optional<std::string> sort_by;
  std::optional<std::string> sort_dir;
};
constexpr auto describe(Tag<LedgerListQuery>) {
  using R = LedgerListQuery;
  return record<R>("LedgerListQuery", optional("search", &R::search), optional("account_type", &R::account_type),
                   optional("category", &R::category), optional("page", &R::page),
                   optional("per_page", &R::per_page), optional("company_id", &R::company_id),
                   optional("sort_by", &R::sort_by), optional("sort_dir", &R::sort_dir));
}

// ---- VAT, reports, year end, exports, annual report, custom reports ----------------------------

struct VatRatesQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> vat_code_id;
};
constexpr auto describe(Tag<VatRatesQuery>) {
  using R = VatRatesQuery;
  return record<R>("VatRatesQuery", optional("company_id", &R::company_id),
                   optional("vat_code_id", &R::vat_code_id));
}

struct EffectiveRateQuery {
  std::optional<std::string> company_id;
  std::string vat_code_id;
  std::string date;
};
constexpr auto describe(Tag<EffectiveRateQuery>) {
  using R = EffectiveRateQuery;
  return record<R>("EffectiveRateQuery", optional("company_id", &R::company_id),
                   required("vat_code_id", &R::vat_code_id), required("date", &R::date));
}

struct ReturnPeriodQuery {
  std::optional<std::string> company_id;
  std::int32_t fiscal_year = 0;
  std::string period_type;
  std::int64_t period_number = 0;
};
constexpr auto describe(Tag<ReturnPeriodQuery>) {
  using R = ReturnPeriodQuery;
  return record<R>("ReturnPeriodQuery", optional("company_id", &R::company_id),
                   required("fiscal_year", &R::fiscal_year), required("period_type", &R::period_type),
                   required("period_number", &R::period_number));
}

struct IcpQuery {
  std::optional<std::string> company_id;
  std::int32_t year = 0;
  std::uint8_t quarter = 0;
};
constexpr auto describe(Tag<IcpQuery>) {
  using R = IcpQuery;
  return record<R>("IcpQuery", optional("company_id", &R::company_id), required("year", &R::year),
                   required("quarter", &R::quarter));
}

struct ReportPeriodQuery {
  std::optional<std::string> company_id;
  std::optional<std::int32_t> fiscal_year;
  std::optional<std::string> date;
  std::optional<std::string> from;
  std::optional<std::string> to;
};
constexpr auto describe(Tag<ReportPeriodQuery>) {
  using R = ReportPeriodQuery;
  return record<R>("ReportPeriodQuery", optional("company_id", &R::company_id),
                   optional("fiscal_year", &R::fiscal_year), optional("date", &R::date),
                   optional("from", &R::from), optional("to", &R::to));
}

struct ComparisonQuery {
  std::optional<std::string> company_id;
  std::optional<std::int32_t> year1;
  std::optional<std::int32_t> year2;
};
constexpr auto describe(Tag<ComparisonQuery>) {
  using R = ComparisonQuery;
  return record<R>("ComparisonQuery", optional("company_id", &R::company_id), optional("year1", &R::year1),
                   optional("year2", &R::year2));
}

struct MonthlyTrendQuery {
  std::optional<std::string> company_id;
  std::optional<std::int32_t> fiscal_year;
  std::optional<std::string> kind;
};
constexpr auto describe(Tag<MonthlyTrendQuery>) {
  using R = MonthlyTrendQuery;
  return record<R>("MonthlyTrendQuery", optional("company_id", &R::company_id),
                   optional("fiscal_year", &R::fiscal_year), optional("kind", &R::kind));
}

struct AgingQuery {
  std::optional<std::string> company_id;
  std::optional<std::int32_t> fiscal_year;
  std::optional<std::string> type;
};
constexpr auto describe(Tag<AgingQuery>) {
  using R = AgingQuery;
  return record<R>("AgingQuery", optional("company_id", &R::company_id), optional("fiscal_year", &R::fiscal_year),
                   optional("type", &R::type));
}

struct LiquidityForecastQuery {
  std::optional<std::string> company_id;
  std::optional<std::uint32_t> weeks;
  std::optional<std::int64_t> payment_days;
};
constexpr auto describe(Tag<LiquidityForecastQuery>) {
  using R = LiquidityForecastQuery;
  return record<R>("LiquidityForecastQuery", optional("company_id", &R::company_id),
                   optional("weeks", &R::weeks), optional("payment_days", &R::payment_days));
}

struct YearCloseQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> result_account_id;
  std::optional<std::string> capital_account_id;
  bool skip_opening_balance = false;
};
constexpr auto describe(Tag<YearCloseQuery>) {
  using R = YearCloseQuery;
  return record<R>("YearCloseQuery", optional("company_id", &R::company_id),
                   optional("result_account_id", &R::result_account_id),
                   optional("capital_account_id", &R::capital_account_id),
                   defaulted("skip_opening_balance", &R::skip_opening_balance));
}

struct AccountantExportQuery {
  std::optional<std::string> company_id;
  std::int32_t year = 0;
  bool include_attachments = true;
};
constexpr auto describe(Tag<AccountantExportQuery>) {
  using R = AccountantExportQuery;
  return record<R>("AccountantExportQuery", optional("company_id", &R::company_id), required("year", &R::year),
                   defaulted("include_attachments", &R::include_attachments));
}

struct LegalFormQuery {
  std::string legal_form;
};
constexpr auto describe(Tag<LegalFormQuery>) {
  using R = LegalFormQuery;
  return record<R>("LegalFormQuery", required("legal_form", &R::legal_form));
}

struct DashboardDataQuery {
  std::optional<std::string> company_id;
  std::string ids;
};
constexpr auto describe(Tag<DashboardDataQuery>) {
  using R = DashboardDataQuery;
  return record<R>("DashboardDataQuery", optional("company_id", &R::company_id), defaulted("ids", &R::ids));
}

}  // namespace decode
