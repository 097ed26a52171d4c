#include "agent/check.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <vector>

#include "agent/config.h"
#include "agent/settle.h"
#include "base/constants.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/http.h"
#include "platform/reach.h"
#include "platform/work_dir_check.h"
#include "probes/host_facts.h"
#include "probes/probe_runner.h"

namespace ostrel {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::chrono::seconds kNameBound{10};
constexpr std::chrono::seconds kConnectBound{10};
constexpr std::chrono::seconds kRequestBound{20};
constexpr std::chrono::seconds kProbeBound{15};
constexpr std::size_t kAnswerLimit = 4096;
constexpr std::uint64_t kLowSpace = 100ull * 1024 * 1024;

constexpr std::string_view kVersionProbe = "$PSVersionTable.PSVersion.ToString()";

// Where each setting of the file came from: the file when it holds the key (matched as the
// configuration reader matches keys) with a value other than null, else the built-in default.
struct FileKeys {
  nlohmann::json doc;
  [[nodiscard]] const nlohmann::json* find(std::string_view key) const {
    if (!doc.is_object()) return nullptr;
    if (auto it = doc.find(std::string(key)); it != doc.end() && !it->is_null()) return &*it;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (text::equalFoldAscii(it.key(), key) && !it->is_null()) return &*it;
    }
    return nullptr;
  }
  [[nodiscard]] bool has(std::string_view key) const { return find(key) != nullptr; }
  [[nodiscard]] bool hasText(std::string_view key) const {
    const auto* v = find(key);
    return v != nullptr && v->is_string() && !v->get<std::string>().empty();
  }
};

// The host and port of the first entry of a proxy list in WinHTTP's form.
std::pair<std::string, int> proxyHostPort(std::string_view list) {
  std::string_view entry = list.substr(0, list.find(';'));
  if (std::size_t eq = entry.find('='); eq != std::string_view::npos) entry.remove_prefix(eq + 1);
  if (std::size_t scheme = entry.find("://"); scheme != std::string_view::npos) {
    entry.remove_prefix(scheme + 3);
  }
  int port = 80;
  std::size_t colon = entry.rfind(':');
  if (colon != std::string_view::npos && entry.find(']', colon) == std::string_view::npos) {
    port = std::atoi(std::string(entry.substr(colon + 1)).c_str());
    entry = entry.substr(0, colon);
  }
  if (entry.starts_with('[') && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
  return {std::string(entry), port};
}

bool looksLikeTls(std::string_view error) {
  for (std::string_view word : {"TLS", "SSL", "certificate", "secure channel"}) {
    if (error.find(word) != std::string_view::npos) return true;
  }
  return false;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

class Checker {
 public:
  Checker(const std::function<void(const std::string&)>& print)
      : print_(print), end_(SteadyClock::now() + kCheckBound) {}

  void say(CheckLevel level, std::string topic, std::string text) {
    if (level == CheckLevel::Failure) failed_ = true;
    print_(checkLineText({level, std::move(topic), std::move(text)}));
  }
  void say(const CheckLine& line) { say(line.level, line.topic, line.text); }

  platform::Deadline within(std::chrono::seconds bound) const {
    return std::min(end_, SteadyClock::now() + bound);
  }
  std::chrono::seconds left(std::chrono::seconds bound) const {
    auto rest = std::chrono::duration_cast<std::chrono::seconds>(end_ - SteadyClock::now());
    return std::min(bound, rest);
  }
  bool failed() const { return failed_; }

 private:
  const std::function<void(const std::string&)>& print_;
  SteadyClock::time_point end_;
  bool failed_ = false;
};

// The settings and where each came from. False when the configuration cannot be used.
bool checkConfiguration(Checker& c, const Options& options, Config& settled) {
  auto loaded = loadConfig(options.config);
  if (!loaded) {
    c.say(CheckLevel::Failure, "configuration", loaded.error().text);
    return false;
  }
  FileKeys file;
  auto content = platform::readFile(options.config);
  if (content) {
    file.doc = nlohmann::json::parse(*content, nullptr, false);
    c.say(CheckLevel::Ok, "configuration", options.config + " read");
  } else {
    c.say(CheckLevel::Ok, "configuration", options.config + " not found: built-in defaults");
  }
  auto environmentToken = platform::getEnv("OSTREL_ENROLLMENT_TOKEN");
  bool asked = false;
  auto result = settleConfig(std::move(*loaded), options, environmentToken, [&asked] {
    asked = true;
    return std::string("?");  // never used: the check asks nobody
  });
  if (!result) {
    c.say(CheckLevel::Failure, "configuration", result.error().text);
    return false;
  }
  settled = std::move(*result);
  auto origin = [&](std::string_view key) { return file.has(key) ? "file" : "default"; };
  c.say(CheckLevel::Ok, "server_url", settled.ServerURL + " (" + origin("server_url") + ")");
  if (asked) {
    settled.EnrollmentToken.clear();
    c.say(CheckLevel::Warning, "enrollment_token",
          "absent: the agent would ask for it on the console, and a service cannot start");
  } else {
    std::string from = "file";
    if (environmentToken && !text::trimSpace(*environmentToken).empty()) {
      from = "environment";
    } else if (options.enrollmentToken && !options.enrollmentToken->empty()) {
      from = "option";
    }
    c.say(CheckLevel::Ok, "enrollment_token", "present (" + from + ")");
  }
  c.say(CheckLevel::Ok, "reconnect_seconds",
        std::to_string(settled.ReconnectSeconds) + " (" + origin("reconnect_seconds") + ")");
  c.say(CheckLevel::Ok, "heartbeat_seconds",
        std::to_string(settled.HeartbeatSeconds) + " (" + origin("heartbeat_seconds") + ")");
  c.say(CheckLevel::Ok, "work_dir",
        settled.WorkDir + " (" + (file.hasText("work_dir") ? "file" : "default") + ")");
  std::string modeFrom = options.mode && !options.mode->empty() ? "option"
                         : file.hasText("mode")                 ? "file"
                                                                : "default";
  c.say(CheckLevel::Ok, "mode", settled.Mode + " (" + modeFrom + ")");
  return true;
}

// Proxy, name, TCP, TLS, HTTP and clock, in that order; each step only when the one before it
// worked.
void checkServer(Checker& c, const std::string& serverUrl) {
  auto url = parseUrl(serverUrl);
  if (!url) {
    c.say(CheckLevel::Failure, "server_url", url.error().text);
    return;
  }
  platform::HttpClient client(platform::ProxyOrder::Console);
  platform::ProxyUse proxy = client.proxyFor(serverUrl, c.within(kRequestBound));
  std::string host = url->host;
  int port = url->effectivePort();
  std::string what = "the server";
  if (!proxy.address.empty()) {
    c.say(CheckLevel::Ok, "proxy", proxy.address + " (" + proxy.source + ")");
    std::tie(host, port) = proxyHostPort(proxy.address);
    what = "the proxy";
  } else if (!proxy.note.empty() && !proxy.source.empty()) {
    c.say(CheckLevel::Warning, "proxy",
          "none, connecting directly: " + proxy.source + ": " + proxy.note);
  } else if (!proxy.source.empty()) {
    c.say(CheckLevel::Ok, "proxy",
          "none for " + url->host + ", connecting directly (" + proxy.source + ")");
  } else {
    c.say(CheckLevel::Ok, "proxy", "none, connecting directly");
  }

  auto addresses = platform::resolveName(host, c.within(kNameBound));
  if (!addresses || addresses->empty()) {
    c.say(CheckLevel::Failure, "name",
          what + " name " + host + " does not resolve: " +
              (addresses ? std::string("no address") : addresses.error().text));
    return;
  }
  c.say(CheckLevel::Ok, "name", host + " resolves to " + joined(*addresses));

  std::string lastError;
  std::string reached;
  for (const auto& address : *addresses) {
    auto connected = platform::connectTcp(address, port, c.within(kConnectBound));
    if (connected) {
      reached = address;
      break;
    }
    lastError = address + ": " + connected.error().text;
  }
  if (reached.empty()) {
    c.say(CheckLevel::Failure, "tcp",
          "cannot connect to " + what + " at " + host + " port " + std::to_string(port) + " (" +
              lastError + ")");
    return;
  }
  c.say(CheckLevel::Ok, "tcp",
        "connected to " + what + " at " + host + " port " + std::to_string(port) + " (" + reached +
            ")");

  platform::HttpRequest request;
  request.method = "GET";
  request.url = serverUrl;
  request.headers = {{"User-Agent", std::string(kUserAgent)}};
  request.describeTls = true;
  auto answer = client.send(request, c.within(kRequestBound), kAnswerLimit);
  if (!answer) {
    const std::string& error = answer.error().text;
    c.say(CheckLevel::Failure, looksLikeTls(error) ? "tls" : "http", error);
    return;
  }
  if (url->scheme == "https") {
    std::string tls;
    if (answer->tls) {
      const auto& t = *answer->tls;
      tls = t.protocol.empty() ? "TLS" : t.protocol;
      if (!t.subject.empty()) tls += ", certificate " + t.subject;
      if (!t.issuer.empty()) tls += " issued by " + t.issuer;
      if (!t.notAfter.empty()) tls += ", valid until " + t.notAfter;
      tls += ", ";
    }
    c.say(CheckLevel::Ok, "tls", tls + "verified");
  }
  c.say(CheckLevel::Ok, "http",
        "GET " + serverUrl + " answered with status " + std::to_string(answer->status) +
            ": the server was reached");
  c.say(clockLine(answer->date, static_cast<std::int64_t>(std::time(nullptr))));
}

void checkWorkDirectory(Checker& c, const std::string& workDir) {
  auto state = platform::inspectWorkDirectory(workDir);
  if (!state) {
    c.say(CheckLevel::Failure, "work directory", state.error().text);
    return;
  }
  std::string text = state->exists
                         ? workDir + " exists" +
                               (state->wideAccess ? ", open to others: start-up narrows its access"
                                                  : " and is private")
                         : workDir + " does not exist yet and can be made in " + state->madeIn;
  CheckLevel level = CheckLevel::Ok;
  if (state->freeBytes) {
    text += "; " + sizeText(*state->freeBytes) + " free";
    if (*state->freeBytes < kLowSpace) {
      level = CheckLevel::Warning;
      text += ", little for jobs and their artifacts";
    }
  }
  c.say(level, "work directory", text);
}

void checkHost(Checker& c, std::stop_token stop) {
  auto probeTime = c.left(kProbeBound);
  if (probeTime.count() < 1) {
    c.say(CheckLevel::Warning, "powershell", "not checked: the check ran out of time");
    c.say(CheckLevel::Warning, "elevated", "not checked: the check ran out of time");
    return;
  }
  Json version = powershellJSON(probeTime, kVersionProbe, stop);
  bool found = false;
  if (version.is_object() && version.value("ok", false) && version.contains("data") &&
      version["data"].is_string()) {
    found = true;
    c.say(CheckLevel::Ok, "powershell", "version " + version["data"].get<std::string>());
  } else {
    std::string why =
        version.is_object() && version.contains("error") && version["error"].is_string()
            ? version["error"].get<std::string>()
            : "no version in its answer";
    c.say(CheckLevel::Warning, "powershell",
          "not usable (" + why + "): probes and PowerShell jobs will fail");
  }
  // Without PowerShell the process token answers, as it does for jobs.
  Json probe = found && c.left(kProbeBound).count() >= 1
                   ? powershellJSON(c.left(kProbeBound), kElevationProbe, stop)
                   : Json();
  if (elevationFrom(probe, platform::tokenIsElevated())) {
    c.say(CheckLevel::Ok, "elevated", "yes");
  } else {
    c.say(CheckLevel::Warning, "elevated", "no: jobs of risk level 1 or more will be refused");
  }
}

}  // namespace

std::string checkLineText(const CheckLine& line) {
  const char* level = line.level == CheckLevel::Ok        ? "ok"
                      : line.level == CheckLevel::Warning ? "warning"
                                                          : "failure";
  return std::string(level) + ": " + line.topic + ": " + text::consoleText(line.text) + "\n";
}

std::optional<std::int64_t> parseHttpDate(std::string_view s) {
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
  if (s.size() != 29 || s.substr(3, 2) != ", " || s.substr(25) != " GMT") return std::nullopt;
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto number = [&](std::size_t at, std::size_t n) -> int {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  int day = number(5, 2), year = number(12, 4), hour = number(17, 2), minute = number(20, 2),
      second = number(23, 2);
  auto month = std::find(kMonths.begin(), kMonths.end(), s.substr(8, 3));
  if (day < 1 || day > 31 || year < 1970 || hour > 23 || minute > 59 || second > 60 ||
      month == kMonths.end() || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':') {
    return std::nullopt;
  }
  // Days since 1970 from the civil date (proleptic Gregorian).
  int m = static_cast<int>(month - kMonths.begin()) + 1;
  int y = year - (m <= 2 ? 1 : 0);
  int era = y / 400;
  int yoe = y - era * 400;
  int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

CheckLine clockLine(std::string_view serverDate, std::int64_t localSeconds) {
  auto server = parseHttpDate(serverDate);
  if (!server) {
    return {CheckLevel::Warning, "clock",
            serverDate.empty() ? "the server sent no date to compare with"
                               : "the server's date cannot be read: " + std::string(serverDate)};
  }
  std::int64_t skew = *server - localSeconds;
  std::int64_t off = skew < 0 ? -skew : skew;
  std::string words = skew < 0 ? " behind this machine's" : " ahead of this machine's";
  if (off > std::chrono::seconds(kClockSkewLimit).count()) {
    return {CheckLevel::Warning, "clock",
            "the server's clock is " + std::to_string(off) + " seconds" + words +
                " (more than 5 minutes)"};
  }
  if (off <= 2) return {CheckLevel::Ok, "clock", "the server's clock agrees with this machine's"};
  return {CheckLevel::Ok, "clock",
          "the server's clock is " + std::to_string(off) + " seconds" + words};
}

std::string sizeText(std::uint64_t bytes) {
  struct Unit {
    std::uint64_t size;
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {1ull << 40, "TiB"}, {1ull << 30, "GiB"}, {1ull << 20, "MiB"}, {1ull << 10, "KiB"}};
  for (const Unit& u : kUnits) {
    if (bytes >= u.size) {
      char text[32];
      double value = static_cast<double>(bytes) / static_cast<double>(u.size);
      std::snprintf(text, sizeof text, value < 10 ? "%.1f %s" : "%.0f %s", value, u.name);
      return text;
    }
  }
  return std::to_string(bytes) + " bytes";
}

int runCheck(const Options& options, const std::function<void(const std::string&)>& print) {
  Checker c(print);
  Config cfg;
  if (checkConfiguration(c, options, cfg)) {
    checkServer(c, cfg.ServerURL);
    checkWorkDirectory(c, cfg.WorkDir);
  }
  checkHost(c, {});
  print(c.failed() ? "check: the agent could not start\n" : "check: the agent could start\n");
  return c.failed() ? 1 : 0;
}

}  // namespace ostrel
