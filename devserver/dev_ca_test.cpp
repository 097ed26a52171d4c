#include "devserver/dev_ca.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

namespace ostrel::devserver {
namespace {

struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};

std::unique_ptr<X509, Free> parse(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::unique_ptr<X509, Free> cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

// What a TLS client checks: the chain up to the CA, for a TLS server, and the host name or
// address the client asked for.
bool verifies(const std::string& caPem, const std::string& serverPem, const std::string& host,
              bool isAddress) {
  auto ca = parse(caPem);
  auto leaf = parse(serverPem);
  if (!ca || !leaf) return false;
  std::unique_ptr<X509_STORE, Free> store(X509_STORE_new());
  std::unique_ptr<X509_STORE_CTX, Free> ctx(X509_STORE_CTX_new());
  X509_STORE_add_cert(store.get(), ca.get());
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (isAddress) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  return X509_verify_cert(ctx.get()) == 1;
}

TEST(DevCa, IssuesServerCertificatesThatVerifyForTheirNamesOnly) {
  auto ca = DevCa::generate("Ostrel Development CA");
  ASSERT_TRUE(ca) << ca.error().text;
  auto other = DevCa::generate("Someone Else");
  ASSERT_TRUE(other) << other.error().text;
  auto server = ca->issueServer({"localhost", "127.0.0.1"}, {"127.0.0.1", "10.0.0.5"});
  ASSERT_TRUE(server) << server.error().text;
  EXPECT_TRUE(server->privateKey.starts_with("-----BEGIN PRIVATE KEY-----"));

  struct Case {
    const char* host;
    bool isAddress;
    bool byThisCa;
    bool ok;
  };
  const Case cases[] = {
      {"localhost", false, true, true}, {"127.0.0.1", true, true, true},
      {"10.0.0.5", true, true, true},   {"example.com", false, true, false},
      {"10.0.0.6", true, true, false},  {"localhost", false, false, false},
  };
  for (const auto& c : cases) {
    const auto& caPem = c.byThisCa ? ca->pem().certificate : other->pem().certificate;
    EXPECT_EQ(verifies(caPem, server->certificate, c.host, c.isAddress), c.ok)
        << c.host << (c.byThisCa ? "" : " (another CA)");
  }

  auto der = ca->certificateDer();
  ASSERT_TRUE(der) << der.error().text;
  EXPECT_EQ(static_cast<unsigned char>((*der)[0]), 0x30);  // a DER SEQUENCE
}

TEST(DevCa, ExpiryIsReadAndGarbageIsAnErrorNotAnAbort) {
  auto ca = DevCa::generate("Ostrel Development CA");
  ASSERT_TRUE(ca) << ca.error().text;
  auto server = ca->issueServer({"localhost"}, {});
  ASSERT_TRUE(server) << server.error().text;
  auto caDays = daysUntilExpiry(ca->pem().certificate);
  auto serverDays = daysUntilExpiry(server->certificate);
  ASSERT_TRUE(caDays && serverDays);
  // 30 and 7 days from now, less the moments since they were made.
  EXPECT_TRUE(*caDays == 30 || *caDays == 29) << *caDays;
  EXPECT_TRUE(*serverDays == 7 || *serverDays == 6) << *serverDays;

  auto bad = daysUntilExpiry("-----BEGIN CERTIFICATE-----\nnot base64\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text.starts_with("PEM_read_bio_X509 failed")) << bad.error().text;
}

}  // namespace
}  // namespace ostrel::devserver
