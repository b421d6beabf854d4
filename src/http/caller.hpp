// Who sent a request, worked out once by the frame: the session or API key, its user, the
// company the request works on and the caller's permission keys there. Handlers read it through
// http/admit.hpp; the audit row takes its user and company from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct Caller {
  enum class Kind : std::uint8_t { Session, ApiKey };
  Kind kind = Kind::Session;
  std::string user_id;
  // API keys only: the key's row id, and the company it is bound to (empty: installation-wide,
  // which still reaches only what its owner reaches).
  std::string api_key_id;
  std::string api_key_company_id;

  // The company the request works on: the query's (or the path's) once the head is checked, the
  // body's once the handler has admitted it. Empty while the body has not named it yet.
  std::string company;
  // The caller's permission keys in `keys_company`, read at most once per company.
  std::string keys_company;
  std::vector<std::string> keys;
  bool keys_known = false;
  // Companies this request has already found the caller may reach, so that a second check of the
  // same company costs nothing.
  std::vector<std::string> reachable;
  // The head was checked before the body was read (an upload): the frame does not check again.
  bool head_checked = false;
  // The route's rights were checked for `company` (by the frame on the head, or by admit()).
  bool admitted = false;

  bool is_session() const { return kind == Kind::Session; }
  bool reaches(std::string_view company_id) const {
    for (const auto& known : reachable) {
      if (known == company_id) return true;
    }
    return false;
  }
};

}  // namespace http
