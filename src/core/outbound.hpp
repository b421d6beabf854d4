// Rules every client of an outside service shares: which hosts are this machine, and whether the
// tests' switch allows plain-http services there.
#pragma once

#include <string_view>

namespace core {

// QUORVANE_ALLOW_TEST_URLS=1: the test suite's loopback fakes may stand in for outside services.
bool test_urls_allowed();

// "localhost", an IPv4 address in 127.0.0.0/8 or the IPv6 loopback (bracketed or not). Only
// literal addresses count otherwise: "127.example.com" is a name like any other.
bool is_loopback_host(std::string_view host);

}  // namespace core
