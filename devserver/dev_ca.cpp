#include "devserver/dev_ca.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace ostrel::devserver {
namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Free>;
using BignumPtr = std::unique_ptr<BIGNUM, Free>;

// "<step> failed" and the first queued OpenSSL error, which is then cleared with the rest.
Error opensslFailure(std::string_view step) {
  std::string text = std::string(step) + " failed";
  if (unsigned long code = ERR_get_error(); code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return Error{text};
}

Result<KeyPtr> newKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail(opensslFailure("EVP_EC_gen"));
  return key;
}

Result<std::string> memText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  if (n < 0) return fail(opensslFailure("BIO_get_mem_data"));
  return std::string(data, static_cast<std::size_t>(n));
}

Result<std::string> certPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
    return fail(opensslFailure("PEM_write_bio_X509"));
  }
  return memText(bio.get());
}

Result<std::string> keyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail(opensslFailure("PEM_write_bio_PrivateKey"));
  }
  return memText(bio.get());
}

Result<CertPtr> readCert(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  CertPtr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return fail(opensslFailure("PEM_read_bio_X509"));
  return cert;
}

Result<KeyPtr> readKey(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return fail(opensslFailure("PEM_read_bio_PrivateKey"));
  return key;
}

Result<void> addName(X509_NAME* name, const char* field, const std::string& value) {
  if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                 0) != 1) {
    return fail(opensslFailure(std::string("subject ") + field));
  }
  return {};
}

// A certificate with a random positive serial, the validity window and the subject's key.
Result<CertPtr> newCert(EVP_PKEY* subjectKey, const std::string& commonName, long validDays) {
  CertPtr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1) return fail(opensslFailure("X509_new"));
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return fail(opensslFailure("RAND_bytes"));
  serial[0] &= 0x7f;
  serial[0] |= 0x01;
  BignumPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) {
    return fail(opensslFailure("serial number"));
  }
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), validDays * 24 * 3600)) {
    return fail(opensslFailure("X509_gmtime_adj"));
  }
  if (X509_set_pubkey(cert.get(), subjectKey) != 1) return fail(opensslFailure("X509_set_pubkey"));
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (auto r = addName(name, "O", "Ostrel Tests"); !r) return fail(r.error());
  if (auto r = addName(name, "CN", commonName); !r) return fail(r.error());
  return cert;
}

Result<void> addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return fail(opensslFailure(std::string("extension ") + OBJ_nid2sn(nid)));
  }
  return {};
}

Result<void> addExtensions(X509* cert, X509* issuer,
                           std::initializer_list<std::pair<int, std::string>> extensions) {
  for (const auto& [nid, value] : extensions) {
    if (auto r = addExtension(cert, issuer, nid, value); !r) return r;
  }
  return {};
}

}  // namespace

Result<DevCa> DevCa::generate(std::string_view commonName) {
  auto key = newKey();
  if (!key) return fail(key.error());
  auto cert = newCert(key->get(), std::string(commonName), 30);
  if (!cert) return fail(cert.error());
  X509* c = cert->get();
  if (X509_set_issuer_name(c, X509_get_subject_name(c)) != 1) {
    return fail(opensslFailure("X509_set_issuer_name"));
  }
  if (auto r = addExtensions(c, c,
                             {{NID_basic_constraints, "critical,CA:TRUE"},
                              {NID_key_usage, "critical,keyCertSign,cRLSign"},
                              {NID_subject_key_identifier, "hash"}});
      !r) {
    return fail(r.error());
  }
  if (X509_sign(c, key->get(), EVP_sha256()) <= 0) return fail(opensslFailure("X509_sign (CA)"));
  auto certText = certPem(c);
  if (!certText) return fail(certText.error());
  auto keyText = keyPem(key->get());
  if (!keyText) return fail(keyText.error());
  return DevCa(Pem{*certText, *keyText});
}

Result<Pem> DevCa::issueServer(const std::vector<std::string>& dnsNames,
                               const std::vector<std::string>& ipAddresses) const {
  auto caCert = readCert(pem_.certificate);
  if (!caCert) return fail(caCert.error());
  auto caKey = readKey(pem_.privateKey);
  if (!caKey) return fail(caKey.error());
  auto key = newKey();
  if (!key) return fail(key.error());
  std::string commonName = !dnsNames.empty()      ? dnsNames.front()
                           : !ipAddresses.empty() ? ipAddresses.front()
                                                  : std::string("server");
  auto cert = newCert(key->get(), commonName, 7);
  if (!cert) return fail(cert.error());
  X509* c = cert->get();
  if (X509_set_issuer_name(c, X509_get_subject_name(caCert->get())) != 1) {
    return fail(opensslFailure("X509_set_issuer_name"));
  }
  std::string san;
  for (const auto& d : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : ipAddresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (auto r = addExtensions(c, caCert->get(),
                             {{NID_basic_constraints, "critical,CA:FALSE"},
                              {NID_key_usage, "critical,digitalSignature"},
                              {NID_ext_key_usage, "serverAuth"},
                              {NID_subject_key_identifier, "hash"},
                              {NID_authority_key_identifier, "keyid:always"}});
      !r) {
    return fail(r.error());
  }
  if (!san.empty()) {
    if (auto r = addExtension(c, caCert->get(), NID_subject_alt_name, san); !r) {
      return fail(r.error());
    }
  }
  if (X509_sign(c, caKey->get(), EVP_sha256()) <= 0) {
    return fail(opensslFailure("X509_sign (server)"));
  }
  auto certText = certPem(c);
  if (!certText) return fail(certText.error());
  auto keyText = keyPem(key->get());
  if (!keyText) return fail(keyText.error());
  return Pem{*certText, *keyText};
}

Result<std::string> DevCa::certificateDer() const {
  auto cert = readCert(pem_.certificate);
  if (!cert) return fail(cert.error());
  unsigned char* der = nullptr;
  int n = i2d_X509(cert->get(), &der);
  if (n <= 0) return fail(opensslFailure("i2d_X509"));
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

Result<int> daysUntilExpiry(std::string_view certificatePem) {
  auto cert = readCert(certificatePem);
  if (!cert) return fail(cert.error());
  int days = 0, secs = 0;
  if (ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(cert->get())) != 1) {
    return fail(opensslFailure("ASN1_TIME_diff"));
  }
  return days;
}

}  // namespace ostrel::devserver
