#include "core/outbound.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <string>

namespace core {

bool test_urls_allowed() {
  const char* value = std::getenv("QUORVANE_ALLOW_TEST_URLS");
  return value != nullptr && std::string_view(value) == "1";
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string text(host);
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  in_addr v4{};
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace core
