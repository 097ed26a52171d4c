#include "platform/tls_failure.h"

#include <string_view>
#include <vector>

namespace ostrel::platform {

std::string tlsFailureText(std::uint32_t flags) {
  struct Reason {
    std::uint32_t flag;
    std::string_view words;
  };
  static constexpr Reason kReasons[] = {
      {kTlsUntrustedRoot, "is not issued by a trusted authority"},
      {kTlsWrongName, "is for another name"},
      {kTlsOutsideValidity, "has expired or is not yet valid"},
      {kTlsRevoked, "has been revoked"},
      {kTlsRevocationUnknown, "could not be checked for revocation"},
      {kTlsInvalidCertificate, "is invalid"},
      {kTlsWrongUsage, "is not meant for server authentication"},
  };
  std::vector<std::string_view> found;
  for (const Reason& r : kReasons) {
    if (flags & r.flag) found.push_back(r.words);
  }
  std::string text = "TLS failure: ";
  if (found.empty()) {
    text += (flags & kTlsChannelError) ? "error in the secure channel"
                                       : "the server's certificate was refused";
    return text;
  }
  text += "the server's certificate ";
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (i > 0) text += i + 1 == found.size() ? " and " : ", ";
    text += found[i];
  }
  if (flags & kTlsChannelError) text += "; error in the secure channel";
  return text;
}

std::string presentedCertificateText(std::string_view subject, std::string_view issuer,
                                     std::string_view notAfter, bool expired) {
  if (subject.empty()) return "";
  std::string text = " (certificate presented: subject ";
  text.append(subject);
  if (!issuer.empty()) {
    text += "; issuer ";
    text.append(issuer);
  }
  if (expired && !notAfter.empty()) {
    text += "; expired ";
    text.append(notAfter);
  }
  return text + ")";
}

}  // namespace ostrel::platform
