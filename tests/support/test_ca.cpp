#include "tests/support/test_ca.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

namespace ostrel::test {
namespace {

// The tests cannot go on without their PKI: a failure ends the program with OpenSSL's text.
template <typename T>
T orDie(Result<T> result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "test CA: %s: %s\n", what, result.error().text.c_str());
    std::abort();
  }
  return std::move(*result);
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "test CA: %s failed\n", what);
    std::abort();
  }
}

void removeTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

TestCa TestCa::generate(std::string_view commonName) {
  return TestCa(orDie(devserver::DevCa::generate(commonName), "making a CA"));
}

Pem TestCa::issueServer(const std::vector<std::string>& dnsNames,
                        const std::vector<std::string>& ipAddresses) const {
  return orDie(ca_.issueServer(dnsNames, ipAddresses), "issuing a server certificate");
}

std::string TestCa::certificateDer() const {
  return orDie(ca_.certificateDer(), "encoding the CA certificate");
}

bool writePemFile(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0;
}

const TestPki& testPki() {
  static const TestPki* pki = [] {
    auto* p = new TestPki;
    std::string base = std::filesystem::temp_directory_path().string() + "/ostrel-pki-XXXXXX";
    check(::mkdtemp(base.data()) != nullptr, "mkdtemp");
    p->dir = base;
    std::atexit([] { removeTree(testPki().dir); });

    auto write = [&](const std::string& name, std::string_view text) {
      std::string path = p->dir + "/" + name;
      check(writePemFile(path, text), "writing a PEM file");
      return path;
    };
    // "127.0.0.1" is also listed as a DNS name: Wine's certificate policy matches an address
    // host only against DNS names, while OpenSSL and Windows use the IP address entry.
    // "proxied.test" resolves nowhere: it is reached only through the tunnelling test proxy.
    const std::vector<std::string> dnsNames = {"localhost", "127.0.0.1", "proxied.test"};
    TestCa trusted = TestCa::generate("Ostrel Test CA");
    Pem server = trusted.issueServer(dnsNames, {"127.0.0.1"});
    p->caFile = write("ca.pem", trusted.pem().certificate);
    p->serverCertFile = write("server.pem", server.certificate);
    p->serverKeyFile = write("server-key.pem", server.privateKey);
    Pem wrongName = trusted.issueServer({"other.invalid"}, {});
    p->wrongNameServerCertFile = write("wrong-name-server.pem", wrongName.certificate);
    p->wrongNameServerKeyFile = write("wrong-name-server-key.pem", wrongName.privateKey);

    TestCa untrusted = TestCa::generate("Ostrel Untrusted CA");
    Pem other = untrusted.issueServer(dnsNames, {"127.0.0.1"});
    p->untrustedCaFile = write("untrusted-ca.pem", untrusted.pem().certificate);
    p->untrustedServerCertFile = write("untrusted-server.pem", other.certificate);
    p->untrustedServerKeyFile = write("untrusted-server-key.pem", other.privateKey);
    return p;
  }();
  return *pki;
}

void trustTestCa() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::setenv("SSL_CERT_FILE", testPki().caFile.c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
  });
}

}  // namespace ostrel::test
