// The development certificate authority: a throwaway CA that signs the development server's
// certificate, so that agents verify the server against a CA they were given instead of having
// verification switched off. The tests' CA (tests/support/test_ca.h) is a thin wrapper of it.
//
//   auto ca = DevCa::generate("Ostrel Development CA");           // Result<DevCa>
//   auto server = ca->issueServer({"localhost", "127.0.0.1"}, {"127.0.0.1"});
//   writePrivateFile(dir + "/ca.pem", ca->pem().certificate);
//
// Keys are ECDSA P-256, signatures SHA-256. Certificates are valid from an hour ago for 30 days
// (a CA) or 7 days (a server) from now, so clock skew between processes does not matter. Every
// operation fails with the OpenSSL step that failed and OpenSSL's own text; none aborts.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ostrel::devserver {

// A certificate and its private key, both PEM ("-----BEGIN ..."); the key PKCS#8, unencrypted.
struct Pem {
  std::string certificate;
  std::string privateKey;
};

class DevCa {
 public:
  // A new CA: a fresh key and a self-signed certificate that may sign server certificates.
  [[nodiscard]] static Result<DevCa> generate(std::string_view commonName);

  // A server certificate signed by this CA for the given DNS names and IP addresses (both go
  // into subjectAltName; the first DNS name or address is also the common name).
  [[nodiscard]] Result<Pem> issueServer(const std::vector<std::string>& dnsNames,
                                        const std::vector<std::string>& ipAddresses) const;

  [[nodiscard]] const Pem& pem() const { return pem_; }

  // The CA certificate in DER form (what a certificate store takes).
  [[nodiscard]] Result<std::string> certificateDer() const;

 private:
  explicit DevCa(Pem pem) : pem_(std::move(pem)) {}
  Pem pem_;
};

// Days until the PEM certificate expires (negative once it has); fails when it does not parse.
[[nodiscard]] Result<int> daysUntilExpiry(std::string_view certificatePem);

}  // namespace ostrel::devserver
