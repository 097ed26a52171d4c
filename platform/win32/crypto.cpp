// SHA-256 and secure random bytes from CNG (bcrypt).
// <bcrypt.h> needs the types of <windows.h>.
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/crypto.h"

namespace ostrel::platform {
namespace {

constexpr std::size_t kChunk = 1u << 30;  // CNG takes ULONG lengths

BCRYPT_ALG_HANDLE sha256Algorithm() {
  static BCRYPT_ALG_HANDLE algorithm = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      h = nullptr;
    }
    return h;
  }();
  return algorithm;
}

[[noreturn]] void hashFailed() {
  // A wrong digest would be worse than stopping; CNG fails here only when the system is broken.
  std::fputs("SHA-256 failed\n", stderr);
  std::abort();
}

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
  BCRYPT_ALG_HANDLE algorithm = sha256Algorithm();
  if (algorithm == nullptr) hashFailed();
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) {
    hashFailed();
  }
  bool ok = true;
  while (ok && !bytes.empty()) {
    std::size_t chunk = std::min(bytes.size(), kChunk);
    ok = BCRYPT_SUCCESS(::BCryptHashData(hash,
                                         reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                                         static_cast<ULONG>(chunk), 0));
    bytes.remove_prefix(chunk);
  }
  Sha256Digest digest{};
  ok = ok && BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest.data(), digest.size(), 0));
  ::BCryptDestroyHash(hash);
  if (!ok) hashFailed();
  return digest;
}

Result<void> randomBytes(std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    std::size_t chunk = std::min(size, kChunk);
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out, static_cast<ULONG>(chunk),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return fail("random source failed");
    }
    out += chunk;
    size -= chunk;
  }
  return {};
}

}  // namespace ostrel::platform
