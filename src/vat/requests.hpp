// The request records of the VAT, small-business scheme and margin areas: their JSON bodies and
// the query strings that only these areas read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "decode/query_records.hpp"
#include "decode/record.hpp"
#include "storage/records.hpp"

namespace decode {

// Both accounts are written, null when absent, so a code reads back as it was stored.
constexpr auto describe(Tag<storage::VatCode>) {
  using R = storage::VatCode;
  return record<R>("VatCode", required("company_id", &R::company_id), required("id", &R::id),
                   required("description", &R::description), required("rate", &R::rate),
                   optional("to_pay_account_id", &R::to_pay_account_id),
                   optional("to_claim_account_id", &R::to_claim_account_id));
}

}  // namespace decode

namespace vat {

// A rate of a code valid from a first day up to an optional last day, both included.
struct VatRatePeriod {
  std::optional<std::int64_t> id;  // assigned by the database; ignored when a period is added
  std::string company_id;
  std::string vat_code_id;
  core::Decimal rate;
  core::Date valid_from;
  std::optional<core::Date> valid_to;
  std::optional<std::string> description;
};
constexpr auto describe(decode::Tag<VatRatePeriod>) {
  using R = VatRatePeriod;
  return decode::record<R>("VatRatePeriod", decode::optional("id", &R::id),
                           decode::required("company_id", &R::company_id),
                           decode::required("vat_code_id", &R::vat_code_id), decode::required("rate", &R::rate),
                           decode::required("valid_from", &R::valid_from), decode::optional("valid_to", &R::valid_to),
                           decode::optional("description", &R::description));
}

struct RateDeleteQuery {
  std::optional<std::int64_t> id;
  std::optional<std::string> company_id;
};
constexpr auto describe(decode::Tag<RateDeleteQuery>) {
  using R = RateDeleteQuery;
  return decode::record<R>("IdOnlyQuery", decode::optional("id", &R::id),
                           decode::optional("company_id", &R::company_id));
}

struct SaveObMappingBody {
  std::optional<std::string> company_id;
  std::string rubriek;
  std::vector<std::string> account_ids;
  std::optional<std::string> description;
};
constexpr auto describe(decode::Tag<SaveObMappingBody>) {
  using R = SaveObMappingBody;
  return decode::record<R>("SaveObMappingBody", decode::optional("company_id", &R::company_id),
                           decode::required("rubriek", &R::rubriek), decode::required("account_ids", &R::account_ids),
                           decode::optional("description", &R::description));
}

struct MarkFiledBody {
  std::optional<std::string> company_id;
  std::int32_t fiscal_year = 0;
  std::string period_type;
  std::int64_t period_number = 0;
  std::optional<std::string> reference;
};
constexpr auto describe(decode::Tag<MarkFiledBody>) {
  using R = MarkFiledBody;
  return decode::record<R>("MarkFiledBody", decode::optional("company_id", &R::company_id),
                           decode::required("fiscal_year", &R::fiscal_year),
                           decode::required("period_type", &R::period_type),
                           decode::required("period_number", &R::period_number),
                           decode::optional("reference", &R::reference));
}

struct EnableBody {
  std::optional<std::string> company_id;
  std::optional<std::string> start_date;
  std::optional<std::string> threshold;
};
constexpr auto describe(decode::Tag<EnableBody>) {
  using R = EnableBody;
  return decode::record<R>("EnableBody", decode::optional("company_id", &R::company_id),
                           decode::optional("start_date", &R::start_date),
                           decode::optional("threshold", &R::threshold));
}

struct DisableBody {
  std::optional<std::string> company_id;
  std::optional<std::string> reason;
};
constexpr auto describe(decode::Tag<DisableBody>) {
  using R = DisableBody;
  return decode::record<R>("DisableBody", decode::optional("company_id", &R::company_id),
                           decode::optional("reason", &R::reason));
}

struct CreateGoodBody {
  std::optional<std::string> company_id;
  std::string description;
  std::string purchase_date;
  std::string purchase_price;
  std::optional<std::string> purchase_relation_id;
  std::optional<std::string> category;
  std::optional<bool> auto_book;
  std::optional<std::string> payment_account;
  std::optional<std::string> journal_id;
};
constexpr auto describe(decode::Tag<CreateGoodBody>) {
  using R = CreateGoodBody;
  return decode::record<R>(
      "CreateGoodBody", decode::optional("company_id", &R::company_id),
      decode::required("description", &R::description), decode::required("purchase_date", &R::purchase_date),
      decode::required("purchase_price", &R::purchase_price),
      decode::optional("purchase_relation_id", &R::purchase_relation_id), decode::optional("category", &R::category),
      decode::optional("auto_book", &R::auto_book), decode::optional("payment_account", &R::payment_account),
      decode::optional("journal_id", &R::journal_id));
}

struct SellGoodBody {
  std::optional<std::string> company_id;
  std::string good_id;
  std::string sale_date;
  std::string sale_price;
  std::optional<std::string> sale_relation_id;
  std::optional<std::string> payment_account;
  std::optional<std::string> journal_id;
};
constexpr auto describe(decode::Tag<SellGoodBody>) {
  using R = SellGoodBody;
  return decode::record<R>("SellGoodBody", decode::optional("company_id", &R::company_id),
                           decode::required("good_id", &R::good_id), decode::required("sale_date", &R::sale_date),
                           decode::required("sale_price", &R::sale_price),
                           decode::optional("sale_relation_id", &R::sale_relation_id),
                           decode::optional("payment_account", &R::payment_account),
                           decode::optional("journal_id", &R::journal_id));
}

struct WriteOffBody {
  std::optional<std::string> company_id;
  std::string good_id;
  std::optional<std::string> reason;
};
constexpr auto describe(decode::Tag<WriteOffBody>) {
  using R = WriteOffBody;
  return decode::record<R>("WriteOffBody", decode::optional("company_id", &R::company_id),
                           decode::required("good_id", &R::good_id), decode::optional("reason", &R::reason));
}

struct GoodsListQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> status;
  std::optional<std::string> category;
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
};
constexpr auto describe(decode::Tag<GoodsListQuery>) {
  using R = GoodsListQuery;
  return decode::record<R>("GoodsListQuery", decode::optional("company_id", &R::company_id),
                           decode::optional("status", &R::status), decode::optional("category", &R::category),
                           decode::optional("date_from", &R::date_from), decode::optional("date_to", &R::date_to));
}

struct QuarterReportQuery {
  std::int32_t fiscal_year = 0;
  std::optional<std::uint8_t> quarter;
  std::optional<std::string> company_id;
};
constexpr auto describe(decode::Tag<QuarterReportQuery>) {
  using R = QuarterReportQuery;
  return decode::record<R>("QuarterReportQuery", decode::required("fiscal_year", &R::fiscal_year),
                           decode::optional("quarter", &R::quarter), decode::optional("company_id", &R::company_id));
}

}  // namespace vat
