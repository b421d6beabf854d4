// The record description of a template line, shared by the save route's body and by the reader
// of the stored `lines` text, so both accept and write exactly the same five keys.
#pragma once

#include "decode/record.hpp"
#include "templates/schedule.hpp"

namespace templates {

constexpr auto describe(decode::Tag<TemplateLine>) {
  using R = TemplateLine;
  return decode::record<R>("TemplateLine", decode::required("account_id", &R::account_id),
                           decode::required("description", &R::description), decode::optional("amount", &R::amount),
                           decode::required("debit_credit", &R::debit_credit),
                           decode::optional("relation_id", &R::relation_id));
}

}  // namespace templates
