#include "agent/config.h"

#include "base/paths.h"
#include "base/record.h"
#include "base/text.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/host.h"

namespace ostrel {

// A fixed folder on the RAM drive of a pre-installation or recovery environment, else a folder
// in the temporary directory.
std::string defaultWorkDir() {
  if (text::equalFoldAscii(platform::getEnv("SystemDrive").value_or(""), "X:")) {
    return "X:\\OstrelWork";
  }
  return paths::join(platform::tempDirectory(), "nuvik-ostrel");
}

std::string configuredWorkDir(std::string_view path) {
  std::string workDir;
  if (auto content = platform::readFile(path)) {
    // Every other member is skipped, so a value of the wrong type elsewhere does not matter.
    auto decoded =
        decodeObjectRecord(*content, [&](RecordReader& r) { r.text("work_dir", workDir); });
    if (!decoded) workDir.clear();
  }
  return workDir.empty() ? defaultWorkDir() : workDir;
}

Result<Config> loadConfig(std::string_view path) {
  Config cfg;
  auto content = platform::readFile(path);
  if (content) {
    auto decoded = decodeObjectRecord(*content, [&](RecordReader& r) {
      r.text("server_url", cfg.ServerURL);
      r.text("enrollment_token", cfg.EnrollmentToken);
      r.int32("reconnect_seconds", cfg.ReconnectSeconds);
      r.int32("heartbeat_seconds", cfg.HeartbeatSeconds);
      r.text("work_dir", cfg.WorkDir);
      r.text("mode", cfg.Mode);
    });
    if (!decoded) return fail(decoded.error());
  } else if (!content.error().notFound()) {
    return fail(content.error());
  }

  std::string_view url = text::trimSpace(cfg.ServerURL);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (url.empty()) return fail("server_url is required");
  cfg.ServerURL = std::string(url);

  if (cfg.ReconnectSeconds <= 0) cfg.ReconnectSeconds = 5;
  if (cfg.HeartbeatSeconds < 10) cfg.HeartbeatSeconds = 20;
  if (cfg.WorkDir.empty()) cfg.WorkDir = defaultWorkDir();
  if (cfg.Mode.empty()) cfg.Mode = "portable-ostrel";
  return cfg;
}

std::string promptEnrollmentToken() {
  platform::writeStdout("Enter enrollment token from " + std::string(kDefaultServerUrl) +
                        "/panel/: ");
  return std::string(text::trimSpace(platform::readSecretLine()));
}

}  // namespace ostrel
