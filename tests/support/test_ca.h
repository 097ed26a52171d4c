// Throwaway certificate authorities for tests: the development CA (devserver/dev_ca.h) for code
// that cannot go on without one, so every failure ends the program instead of returning.
//
//   auto ca = TestCa::generate("Ostrel Test CA");
//   Pem server = ca.issueServer({"localhost"}, {"127.0.0.1"});
//   writePemFile(dir + "/ca.pem", ca.pem().certificate);
//
// Keys, signatures and validity are the development CA's. Linux only.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devserver/dev_ca.h"

namespace ostrel::test {

using devserver::Pem;  // certificate and PKCS#8 key, both PEM

class TestCa {
 public:
  // A new CA: a fresh key and a self-signed certificate that may sign server certificates.
  // Aborts the program when OpenSSL fails.
  [[nodiscard]] static TestCa generate(std::string_view commonName);

  // A server certificate signed by this CA for the given DNS names and IP addresses (both go
  // into subjectAltName; the first DNS name or address is also the common name).
  [[nodiscard]] Pem issueServer(const std::vector<std::string>& dnsNames,
                                const std::vector<std::string>& ipAddresses) const;

  [[nodiscard]] const Pem& pem() const { return ca_.pem(); }

  // The CA certificate in DER form (what a certificate store takes).
  [[nodiscard]] std::string certificateDer() const;

 private:
  explicit TestCa(devserver::DevCa ca) : ca_(std::move(ca)) {}
  devserver::DevCa ca_;
};

// Writes `text` to `path`, created or truncated with mode 0600. False on failure.
[[nodiscard]] bool writePemFile(const std::string& path, std::string_view text);

// The set of this test run, made once per process in a fresh temporary directory that is removed
// at exit: a trusted CA with a server certificate for "localhost", 127.0.0.1 and "proxied.test"
// (a name only the tunnelling test proxy resolves), and a second CA,
// trusted by nobody, with a server certificate for the same names.
struct TestPki {
  std::string dir;
  std::string caFile;  // ca.pem
  std::string serverCertFile;
  std::string serverKeyFile;
  std::string untrustedCaFile;
  std::string untrustedServerCertFile;
  std::string untrustedServerKeyFile;
  // From the trusted CA, for the name other.invalid only: refused for any loopback address.
  std::string wrongNameServerCertFile;
  std::string wrongNameServerKeyFile;
};
[[nodiscard]] const TestPki& testPki();

// Makes the POSIX HTTP client trust the test CA (and only it): sets SSL_CERT_FILE to its file and
// removes SSL_CERT_DIR. Call before the first HttpClient is created and before other threads
// start; the change stays for the rest of the process.
void trustTestCa();

}  // namespace ostrel::test
