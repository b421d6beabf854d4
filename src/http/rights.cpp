#include "http/rights.hpp"

#include <cstdio>
#include <cstdlib>

namespace http {

Rights make_rights(Rights::Kind kind, std::initializer_list<std::string_view> keys) {
  Rights rights;
  rights.kind_ = kind;
  rights.keys_.assign(keys.begin(), keys.end());
  // A public route has no caller, so it works on no company of a caller's.
  if (kind == Rights::Kind::Public) rights.company_ = CompanySource::None;
  // A declaration that cannot be checked is a programming error: found at start-up, not by the
  // first caller it lets through.
  const bool needs_keys = kind == Rights::Kind::Key || kind == Rights::Kind::Global;
  if (needs_keys == rights.keys_.empty() || (kind == Rights::Kind::Global && rights.keys_.size() != 1)) {
    std::fprintf(stderr, "Route rights declared with a wrong number of permission keys\n");
    std::abort();
  }
  return rights;
}

Rights every_key(std::initializer_list<std::string_view> keys) {
  Rights rights = make_rights(Rights::Kind::Key, keys);
  rights.all_keys_ = true;
  return rights;
}

Rights Rights::with_company(CompanySource company) const {
  Rights copy = *this;
  copy.company_ = company;
  return copy;
}

Rights Rights::session_only(NoSessionAnswer answer) const {
  Rights copy = *this;
  copy.session_only_ = true;
  copy.no_session_answer_ = answer;
  return copy;
}

Rights Rights::after_decoding() const {
  Rights copy = *this;
  copy.after_decoding_ = true;
  return copy;
}

Rights Rights::handler_also_asks(std::string_view note) const {
  Rights copy = *this;
  copy.handler_asks_ = note;
  return copy;
}

std::string Rights::text() const {
  std::string text;
  switch (kind_) {
    case Kind::Public: text = "public"; break;
    case Kind::SignedIn: text = "signed_in"; break;
    case Kind::Key: text = "key:"; break;
    case Kind::Global: text = "global:"; break;
  }
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (i > 0) text += all_keys_ ? "&" : "|";
    text += keys_[i];
  }
  if (session_only_) text += ";session";
  return text;
}

std::string_view Rights::company_text() const {
  switch (company_) {
    case CompanySource::Query: return "query";
    case CompanySource::Body: return "body";
    case CompanySource::BodyOnly: return "body_only";
    case CompanySource::Path: return "path";
    case CompanySource::None: return "none";
  }
  return "query";
}

}  // namespace http
