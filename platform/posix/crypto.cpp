// SHA-256 and secure random bytes from OpenSSL's libcrypto.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/crypto.h"

namespace ostrel::platform {

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    // Fails only when memory is exhausted; a wrong digest would be worse than stopping.
    std::fputs("SHA-256 failed\n", stderr);
    std::abort();
  }
  return digest;
}

Result<void> randomBytes(std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    int chunk = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    if (RAND_bytes(out, chunk) != 1) return fail("random source failed");
    out += chunk;
    size -= static_cast<std::size_t>(chunk);
  }
  return {};
}

}  // namespace ostrel::platform
