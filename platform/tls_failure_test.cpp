#include "platform/tls_failure.h"

#include <gtest/gtest.h>

namespace ostrel::platform {
namespace {

TEST(TlsFailureText, EveryReasonInWordsInAFixedOrder) {
  struct Case {
    std::uint32_t flags;
    const char* text;
  };
  const Case cases[] = {
      {0, "TLS failure: the server's certificate was refused"},
      {0x00000400, "TLS failure: the server's certificate was refused"},  // unknown flag
      {kTlsUntrustedRoot,
       "TLS failure: the server's certificate is not issued by a trusted authority"},
      {kTlsWrongName, "TLS failure: the server's certificate is for another name"},
      {kTlsOutsideValidity,
       "TLS failure: the server's certificate has expired or is not yet valid"},
      {kTlsRevoked, "TLS failure: the server's certificate has been revoked"},
      {kTlsRevocationUnknown,
       "TLS failure: the server's certificate could not be checked for revocation"},
      {kTlsInvalidCertificate, "TLS failure: the server's certificate is invalid"},
      {kTlsWrongUsage,
       "TLS failure: the server's certificate is not meant for server authentication"},
      {kTlsChannelError, "TLS failure: error in the secure channel"},
      {kTlsWrongName | kTlsUntrustedRoot,
       "TLS failure: the server's certificate is not issued by a trusted authority and is for "
       "another name"},
      {kTlsInvalidCertificate | kTlsOutsideValidity | kTlsWrongName,
       "TLS failure: the server's certificate is for another name, has expired or is not yet "
       "valid and is invalid"},
      {kTlsRevoked | kTlsChannelError,
       "TLS failure: the server's certificate has been revoked; error in the secure channel"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tlsFailureText(c.flags), c.text) << std::hex << c.flags;
  }
}

TEST(PresentedCertificateText, NamesTheCertificateShown) {
  struct Case {
    std::string subject, issuer, notAfter;
    bool expired;
    std::string text;
  };
  const Case cases[] = {
      {"CN=proxy.corp", "CN=Corp Inspection CA", "2020-01-01 00:00:00 UTC", false,
       " (certificate presented: subject CN=proxy.corp; issuer CN=Corp Inspection CA)"},
      {"CN=old", "CN=CA", "2020-01-01 00:00:00 UTC", true,
       " (certificate presented: subject CN=old; issuer CN=CA; expired 2020-01-01 00:00:00 UTC)"},
      {"CN=x", "", "", true, " (certificate presented: subject CN=x)"},
      {"", "CN=CA", "", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(presentedCertificateText(c.subject, c.issuer, c.notAfter, c.expired), c.text)
        << c.subject;
  }
}

}  // namespace
}  // namespace ostrel::platform
