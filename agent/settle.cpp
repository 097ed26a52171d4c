#include "agent/settle.h"

#include "base/text.h"

namespace ostrel {

Result<Config> settleConfig(Config cfg, const Options& options,
                            const std::optional<std::string>& environmentToken,
                            const std::function<std::string()>& prompt) {
  if (options.enrollmentToken && !options.enrollmentToken->empty()) {
    cfg.EnrollmentToken = std::string(text::trimSpace(*options.enrollmentToken));
  }
  if (environmentToken) {
    std::string_view token = text::trimSpace(*environmentToken);
    if (!token.empty()) cfg.EnrollmentToken = std::string(token);
  }
  if (options.mode && !options.mode->empty()) {
    cfg.Mode = std::string(text::trimSpace(*options.mode));
  }
  if (cfg.EnrollmentToken.empty()) cfg.EnrollmentToken = prompt();
  if (cfg.EnrollmentToken.empty()) return fail("enrollment token is required");
  return cfg;
}

}  // namespace ostrel
