// The development server's data directory: its CA and certificate, its admin token, and small
// file helpers that create what they write with private modes.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::devserver {

struct ServerKeys {
  std::string certificatePem;  // the server certificate
  std::string privateKeyPem;
  bool createdCa = false;  // a new CA was made: agents must be given the new ca.pem
};

// Creates `dir` (mode 0700) when missing. Makes a development CA (ca.pem, ca.key) and a server
// certificate for "localhost", 127.0.0.1 and `listenAddress` (server.pem, server.key) when they
// are missing or the certificate expires within a day; otherwise reads them.
[[nodiscard]] Result<ServerKeys> prepareDataDir(const std::string& dir,
                                                const std::string& listenAddress);

// The admin token: `given` when not empty, else the one in <dir>/admin-token, else a new random
// one. Whatever it is, it is (re)written to <dir>/admin-token with mode 0600.
[[nodiscard]] Result<std::string> settleAdminToken(const std::string& dir,
                                                   const std::string& given);

// Creates or truncates `path` with mode 0600 and writes `data`; never follows a link.
[[nodiscard]] Result<void> writePrivateFile(const std::string& path, std::string_view data);
// Appends `data` to `path`, creating it with mode 0600.
[[nodiscard]] Result<void> appendPrivateFile(const std::string& path, std::string_view data);
// Creates `path` and its missing parents with mode 0700.
[[nodiscard]] Result<void> makeDirectories(const std::string& path);
[[nodiscard]] Result<std::string> readWholeFile(const std::string& path);

}  // namespace ostrel::devserver
