// Why a server's certificate was refused, in words. The Windows client learns the reasons as
// flags (WinHTTP's secure-failure flags, whose values these are); several may come together.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::platform {

inline constexpr std::uint32_t kTlsRevocationUnknown = 0x00000001;  // revocation not checkable
inline constexpr std::uint32_t kTlsInvalidCertificate = 0x00000002;
inline constexpr std::uint32_t kTlsRevoked = 0x00000004;
inline constexpr std::uint32_t kTlsUntrustedRoot = 0x00000008;
inline constexpr std::uint32_t kTlsWrongName = 0x00000010;
inline constexpr std::uint32_t kTlsOutsideValidity = 0x00000020;  // expired or not yet valid
inline constexpr std::uint32_t kTlsWrongUsage = 0x00000040;       // not for server authentication
inline constexpr std::uint32_t kTlsChannelError = 0x80000000;

// "TLS failure: the server's certificate is not issued by a trusted authority and is for another
// name": every known reason among `flags`, in a fixed order (untrusted root, wrong name, dates,
// revoked, revocation unknown, invalid, wrong usage), then "; error in the secure channel" for a
// channel error. Without a known reason: "TLS failure: the server's certificate was refused". Pure.
[[nodiscard]] std::string tlsFailureText(std::uint32_t flags);

// What a refused certificate says about itself, to put after a TLS failure: behind a proxy that
// inspects TLS it is the proxy's certificate, and its names show that at once.
// " (certificate presented: subject CN=x; issuer CN=y)", with "; expired <notAfter>" before the
// ")" when `expired`; "" when the subject is unknown. Pure.
[[nodiscard]] std::string presentedCertificateText(std::string_view subject,
                                                   std::string_view issuer,
                                                   std::string_view notAfter, bool expired);

}  // namespace ostrel::platform
