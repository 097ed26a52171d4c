#include "tests/support/test_ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

namespace ostrel::test {
namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Free>;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test CA: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) die(what);
}

KeyPtr newKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string certPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
  return bioText(bio.get());
}

std::string keyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  return bioText(bio.get());
}

CertPtr readCert(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  check(cert != nullptr, "PEM_read_bio_X509");
  return cert;
}

KeyPtr readKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "PEM_read_bio_PrivateKey");
  return key;
}

// A certificate with a random positive serial, the validity window and the subject's key.
CertPtr newCert(EVP_PKEY* subjectKey, const std::string& commonName, long validDays) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  check(X509_set_version(cert.get(), 2) == 1, "X509_set_version");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "RAND_bytes");
  serial[0] &= 0x7f;
  serial[0] |= 0x01;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  check(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr,
        "serial number");
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), validDays * 24 * 3600);
  check(X509_set_pubkey(cert.get(), subjectKey) == 1, "X509_set_pubkey");
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("Ostrel Tests"), -1, -1,
                                   0) == 1,
        "subject O");
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                   -1, 0) == 1,
        "subject CN");
  return cert;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str()));
  check(ext != nullptr, "X509V3_EXT_nconf_nid");
  check(X509_add_ext(cert, ext.get(), -1) == 1, "X509_add_ext");
}

void removeTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

TestCa TestCa::generate(std::string_view commonName) {
  KeyPtr key = newKey();
  CertPtr cert = newCert(key.get(), std::string(commonName), 30);
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) == 1, "issuer");
  addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "X509_sign (CA)");
  return TestCa(Pem{certPem(cert.get()), keyPem(key.get())});
}

Pem TestCa::issueServer(const std::vector<std::string>& dnsNames,
                        const std::vector<std::string>& ipAddresses) const {
  CertPtr caCert = readCert(pem_.certificate);
  KeyPtr caKey = readKey(pem_.privateKey);
  KeyPtr key = newKey();
  std::string commonName = !dnsNames.empty()       ? dnsNames.front()
                           : !ipAddresses.empty() ? ipAddresses.front()
                                                  : std::string("server");
  CertPtr cert = newCert(key.get(), commonName, 7);
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get())) == 1, "issuer");
  std::string san;
  for (const auto& d : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : ipAddresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  addExtension(cert.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), caCert.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(cert.get(), caCert.get(), NID_ext_key_usage, "serverAuth");
  addExtension(cert.get(), caCert.get(), NID_subject_key_identifier, "hash");
  addExtension(cert.get(), caCert.get(), NID_authority_key_identifier, "keyid:always");
  if (!san.empty()) addExtension(cert.get(), caCert.get(), NID_subject_alt_name, san);
  check(X509_sign(cert.get(), caKey.get(), EVP_sha256()) > 0, "X509_sign (server)");
  return Pem{certPem(cert.get()), keyPem(key.get())};
}

std::string TestCa::certificateDer() const {
  CertPtr cert = readCert(pem_.certificate);
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  check(n > 0, "i2d_X509");
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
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
    const std::vector<std::string> dnsNames = {"localhost", "127.0.0.1"};
    TestCa trusted = TestCa::generate("Ostrel Test CA");
    Pem server = trusted.issueServer(dnsNames, {"127.0.0.1"});
    p->caFile = write("ca.pem", trusted.pem().certificate);
    p->serverCertFile = write("server.pem", server.certificate);
    p->serverKeyFile = write("server-key.pem", server.privateKey);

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
