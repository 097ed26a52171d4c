#include "probes/probe_runner.h"

#include "base/text.h"
#include "platform/process.h"

namespace ostrel {
namespace {

// The wrapper around every probe: UTF-8 output without a byte-order mark and without progress
// records; every error inside the probe terminating; the probe's output collected into one
// value and printed as one compressed JSON line, or the error printed the same way.
constexpr std::string_view kPreamble =
    "[Console]::OutputEncoding=[System.Text.UTF8Encoding]::new($false);"
    "$OutputEncoding=[Console]::OutputEncoding;$ProgressPreference='SilentlyContinue';";
constexpr std::string_view kOpening = "$ErrorActionPreference='Stop';try{$v=& {";
constexpr std::string_view kClosing =
    "};[pscustomobject]@{ok=$true;data=$v}|ConvertTo-Json -Depth 8 -Compress}"
    "catch{[pscustomobject]@{ok=$false;error=$_.Exception.Message;"
    "category=$_.CategoryInfo.Category.ToString();"
    "fullyQualifiedErrorId=$_.FullyQualifiedErrorId}|ConvertTo-Json -Depth 5 -Compress}";

// The captured output as text: each run of invalid UTF-8 becomes one U+FFFD, then trimmed.
std::string outputText(std::string_view output) {
  return std::string(text::trimSpace(text::repairUtf8Runs(output)));
}

}  // namespace

std::string probeScript(std::string_view probe) {
  std::string script;
  script.reserve(kPreamble.size() + kOpening.size() + probe.size() + kClosing.size());
  script += kPreamble;
  script += kOpening;
  script += probe;
  script += kClosing;
  return script;
}

Json powershellJSON(std::chrono::seconds timeout, std::string_view probe, std::stop_token stop) {
  platform::CombinedRun run =
      platform::runCombined("powershell.exe",
                            {"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                             "Bypass", "-Command", probeScript(probe)},
                            timeout, stop);
  if (run.timedOut()) return Json{{"ok", false}, {"error", "command timeout"}};
  std::string output = outputText(run.output);
  if (Result<Json> parsed = parseJson(output)) return *std::move(parsed);
  Json fallback = Json::object();
  fallback["ok"] = !run.error.has_value();
  fallback["text"] = text::capText(std::move(output));
  if (run.error) fallback["error"] = run.error->text;
  return fallback;
}

}  // namespace ostrel
