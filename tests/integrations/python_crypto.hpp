// AES-256-GCM cross-checks against python3-cryptography: the blob format must open in another
// implementation, and another implementation's blob must open here.
#pragma once

#include <cstdio>
#include <string>

#include "core/crypto.hpp"
#include "core/seal.hpp"

namespace integrations_test {

inline std::string run_python(const std::string& script) {
  const std::string command = "python3 -c '" + script + "' 2>&1";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The clear text of nonce ‖ ciphertext ‖ tag under the key, as Python opens it.
inline std::string python_open(const core::SealKey& key, const std::string& blob_hex) {
  return run_python("from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
                    "b=bytes.fromhex(\"" + blob_hex + "\")\n"
                    "print(AESGCM(bytes.fromhex(\"" + core::hex_encode(key) + "\")).decrypt(b[:12], b[12:], None).decode())");
}

// A blob made by Python (random nonce, no associated data), as hex.
inline std::string python_seal(const core::SealKey& key, const std::string& clear_ascii) {
  return run_python("import os\nfrom cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
                    "n=os.urandom(12)\n"
                    "print((n+AESGCM(bytes.fromhex(\"" + core::hex_encode(key) + "\")).encrypt(n, b\"" + clear_ascii +
                    "\", None)).hex())");
}

}  // namespace integrations_test
