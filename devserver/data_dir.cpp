#include "devserver/data_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "devserver/codec.h"
#include "devserver/dev_ca.h"

namespace ostrel::devserver {
namespace {

std::string sysError(const std::string& context) { return context + ": " + std::strerror(errno); }

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// True when the PEM certificate parses and stays valid for at least another day.
bool certificateStillGood(const std::string& pem) {
  auto days = daysUntilExpiry(pem);
  return days && *days >= 1;
}

Result<void> writeFd(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write " + path));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> writeWithFlags(const std::string& path, std::string_view data, int flags) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | flags, 0600);
  if (fd < 0) return fail(sysError("open " + path));
  ::fchmod(fd, 0600);
  auto written = writeFd(fd, data, path);
  if (::close(fd) != 0 && written) return fail(sysError("close " + path));
  return written;
}

}  // namespace

Result<void> writePrivateFile(const std::string& path, std::string_view data) {
  return writeWithFlags(path, data, O_TRUNC);
}

Result<void> appendPrivateFile(const std::string& path, std::string_view data) {
  return writeWithFlags(path, data, O_APPEND);
}

Result<void> makeDirectories(const std::string& path) {
  std::string sofar;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    sofar = path.substr(0, end);
    start = end + 1;
    if (sofar.empty()) continue;
    if (::mkdir(sofar.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(sysError("mkdir " + sofar));
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail("not a directory: " + path);
  }
  return {};
}

Result<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(sysError("open " + path));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

Result<ServerKeys> prepareDataDir(const std::string& dir, const std::string& listenAddress) {
  if (auto made = makeDirectories(dir); !made) return fail(made.error());
  const std::string caPem = dir + "/ca.pem", caKey = dir + "/ca.key";
  const std::string certPem = dir + "/server.pem", certKey = dir + "/server.key";
  ServerKeys keys;
  if (exists(caPem) && exists(certPem) && exists(certKey)) {
    auto cert = readWholeFile(certPem);
    auto key = readWholeFile(certKey);
    if (cert && key && certificateStillGood(*cert)) {
      keys.certificatePem = *cert;
      keys.privateKeyPem = *key;
      return keys;
    }
  }
  auto ca = DevCa::generate("Ostrel Development CA");
  if (!ca) return fail("development CA: " + ca.error().text);
  std::vector<std::string> ips = {"127.0.0.1"};
  if (listenAddress != "127.0.0.1" && listenAddress != "0.0.0.0") ips.push_back(listenAddress);
  // Each address is also listed as a DNS name: Wine's certificate policy matches a host given as
  // an address only against DNS names, while OpenSSL and Windows use the IP address entries.
  std::vector<std::string> names = {"localhost"};
  names.insert(names.end(), ips.begin(), ips.end());
  auto server = ca->issueServer(names, ips);
  if (!server) return fail("development server certificate: " + server.error().text);
  for (const auto& [path, text] :
       {std::pair{caPem, ca->pem().certificate}, std::pair{caKey, ca->pem().privateKey},
        std::pair{certPem, server->certificate}, std::pair{certKey, server->privateKey}}) {
    if (auto w = writePrivateFile(path, text); !w) return fail(w.error());
  }
  keys.certificatePem = server->certificate;
  keys.privateKeyPem = server->privateKey;
  keys.createdCa = true;
  return keys;
}

Result<std::string> settleAdminToken(const std::string& dir, const std::string& given) {
  const std::string path = dir + "/admin-token";
  std::string token = given;
  if (token.empty() && exists(path)) {
    auto text = readWholeFile(path);
    if (!text) return fail(text.error());
    token = *text;
    while (!token.empty() &&
           (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) {
      token.pop_back();
    }
  }
  if (token.empty()) {
    token = randomUrlToken(24);
  }
  if (auto w = writePrivateFile(path, token + "\n"); !w) return fail(w.error());
  return token;
}

}  // namespace ostrel::devserver
