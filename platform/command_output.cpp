#include "base/text.h"
#include "platform/process.h"

namespace ostrel::platform {

std::string commandOutput(std::chrono::seconds timeout, std::string_view program,
                          const std::vector<std::string>& arguments) {
  CombinedRun run = runCombined(program, arguments, timeout);
  std::string result(text::trimSpace(text::repairUtf8Runs(run.output)));
  if (run.runError) result += "\nERROR: " + run.runError->text;
  if (run.timedOut) result += "\nERROR: command timeout";
  return text::capText(std::move(result));
}

}  // namespace ostrel::platform
