// ostrel-devserver: the development management server, and the commands that talk to a running
// one through its data directory.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <climits>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "devserver/admin_client.h"
#include "devserver/data_dir.h"
#include "devserver/dev_server.h"

namespace {

using ostrel::devserver::AdminClient;
using ostrel::devserver::DevServer;
using ostrel::devserver::Json;

constexpr const char* kUsage =
    "usage:\n"
    "  ostrel-devserver [serve] [--data DIR] [--listen ADDR] [--port N] [--token T]...\n"
    "                   [--hold SECONDS] [--admin-token T] [--quiet-heartbeats]\n"
    "                   [--public-host NAME]\n"
    "  ostrel-devserver enqueue [--data DIR] [--session ID] [--id ID] [--title T]\n"
    "                   (--script-file F [--shell cmd|powershell] [--file PATH=LOCAL]... |\n"
    "                    --inventory [--profile P]) [--timeout N] [--risk N]\n"
    "  ostrel-devserver events [--data DIR] [--job ID]\n"
    "  ostrel-devserver sessions [--data DIR]\n"
    "  ostrel-devserver wait [--data DIR] --job ID [--timeout SECONDS]\n"
    "defaults: --data ./devserver-data, --listen 127.0.0.1, --port 8443, --token dev-token,\n"
    "          --hold 25 (must stay well below the agent's 45-second limit)\n";

int usageError(const std::string& complaint) {
  std::cerr << "ostrel-devserver: " << complaint << "\n" << kUsage;
  return 2;
}

// "--name value" or "--name=value"; flags take no value.
struct Args {
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<std::string> flags;
  std::optional<std::string> get(const std::string& name) const {
    std::optional<std::string> out;
    for (const auto& [k, v] : values) {
      if (k == name) out = v;
    }
    return out;
  }
  std::vector<std::string> all(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : values) {
      if (k == name) out.push_back(v);
    }
    return out;
  }
  bool flag(const std::string& name) const {
    for (const auto& f : flags) {
      if (f == name) return true;
    }
    return false;
  }
};

std::optional<Args> parseArgs(int argc, char** argv, int first,
                              const std::vector<std::string>& valued,
                              const std::vector<std::string>& flagNames, std::string& complaint) {
  Args args;
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    if (!a.starts_with("--")) {
      complaint = "unexpected argument " + a;
      return std::nullopt;
    }
    std::string name = a.substr(2), value;
    bool joined = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      joined = true;
    }
    bool isValued = std::find(valued.begin(), valued.end(), name) != valued.end();
    bool isFlag = std::find(flagNames.begin(), flagNames.end(), name) != flagNames.end();
    if (isFlag && !joined) {
      args.flags.push_back(name);
    } else if (isValued) {
      if (!joined) {
        if (i + 1 >= argc) {
          complaint = "option --" + name + " needs a value";
          return std::nullopt;
        }
        value = argv[++i];
      }
      args.values.emplace_back(name, value);
    } else {
      complaint = "unknown option --" + name;
      return std::nullopt;
    }
  }
  return args;
}

std::optional<long> parseNumber(const std::string& text, long min, long max) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  long v = 0;
  bool negative = text[0] == '-';
  for (std::size_t i = negative ? 1 : 0; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  if (negative) v = -v;
  if (v < min || v > max) return std::nullopt;
  return v;
}

int serve(const Args& args) {
  DevServer::Options opt;
  opt.dataDir = args.get("data").value_or("devserver-data");
  opt.listen = args.get("listen").value_or("127.0.0.1");
  auto port = parseNumber(args.get("port").value_or("8443"), 0, 65535);
  if (!port) return usageError("--port must be a number from 0 to 65535");
  opt.port = static_cast<int>(*port);
  auto hold = parseNumber(args.get("hold").value_or("25"), 0, 40);
  if (!hold) return usageError("--hold must be a number of seconds from 0 to 40");
  opt.hold = std::chrono::seconds(*hold);
  if (auto tokens = args.all("token"); !tokens.empty()) opt.tokens = tokens;
  opt.adminToken = args.get("admin-token").value_or("");
  opt.quietHeartbeats = args.flag("quiet-heartbeats");
  opt.publicHost = args.get("public-host").value_or("");
  if (opt.publicHost.find_first_of(":/?#@[] ") != std::string::npos) {
    return usageError("--public-host must be a host name");
  }
  opt.console = &std::cout;
  opt.recordExchanges = false;

  // SIGINT and SIGTERM end the server cleanly; they are taken by sigwait below, so every thread
  // started from here on has them blocked.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto server = DevServer::start(opt);
  if (!server) {
    std::cerr << "ostrel-devserver: " << server.error().text << "\n";
    return 1;
  }
  const auto& s = **server;
  std::string ca = s.caFile();
  if (char* real = realpath(ca.c_str(), nullptr)) {
    ca = real;
    std::free(real);
  }
  std::cout << "ostrel-devserver listening on " << s.url() << "\n"
            << "CA certificate: " << ca << "\n"
            << "  Linux agents: SSL_CERT_FILE=" << ca << "\n"
            << "  Wine: add it to the prefix's Root certificate store\n"
            << "enrollment tokens: " << opt.tokens.size() << " configured\n"
            << "admin token: " << s.dataDir() << "/admin-token\n"
            << std::flush;
  int sig = 0;
  sigwait(&set, &sig);
  std::cout << "stopping\n" << std::flush;
  (*server)->stop();
  return 0;
}

ostrel::Result<AdminClient> openClient(const Args& args) {
  return AdminClient::open(args.get("data").value_or("devserver-data"));
}

// Every byte but ASCII letters, digits and "-_.~" as "%XX", for a query value.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int clientFailure(const std::string& text) {
  std::cerr << "ostrel-devserver: " << text << "\n";
  return 1;
}

int enqueue(const Args& args) {
  Json job = Json::object();
  if (auto v = args.get("session")) job["session_id"] = *v;
  if (auto v = args.get("id")) job["id"] = *v;
  if (auto v = args.get("title")) job["title"] = *v;
  if (auto v = args.get("timeout")) {
    auto n = parseNumber(*v, INT32_MIN, INT32_MAX);
    if (!n) return usageError("--timeout must be a number");
    job["timeout_seconds"] = *n;
  }
  if (auto v = args.get("risk")) {
    auto n = parseNumber(*v, INT32_MIN, INT32_MAX);
    if (!n) return usageError("--risk must be a number");
    job["risk_level"] = *n;
  }
  if (args.flag("inventory")) {
    if (args.get("script-file")) return usageError("--inventory takes no script");
    job["kind"] = "builtin_inventory";
    job["profile_id"] = args.get("profile").value_or("");
  } else {
    auto file = args.get("script-file");
    if (!file) return usageError("enqueue needs --script-file or --inventory");
    auto script = ostrel::devserver::readWholeFile(*file);
    if (!script) return clientFailure(script.error().text);
    job["kind"] = "script";
    job["shell"] = args.get("shell").value_or("cmd");
    job["script"] = *script;
    Json files = Json::array();
    for (const auto& fileArg : args.all("file")) {
      auto eq = fileArg.find('=');
      if (eq == std::string::npos || eq == 0) return usageError("--file takes PATH=LOCAL");
      auto content = ostrel::devserver::readWholeFile(fileArg.substr(eq + 1));
      if (!content) return clientFailure(content.error().text);
      files.push_back(
          {{"path", fileArg.substr(0, eq)}, {"content_base64", ostrel::encodeBase64(*content)}});
    }
    job["files"] = files;
  }
  auto client = openClient(args);
  if (!client) return clientFailure(client.error().text);
  std::string body;
  try {
    body = job.dump();
  } catch (const std::exception&) {
    return clientFailure("the script and the file paths must be valid UTF-8");
  }
  auto answer = client->request("POST", "/admin/jobs", body);
  if (!answer) return clientFailure(answer.error().text);
  if (answer->status != 200) {
    return clientFailure("HTTP " + std::to_string(answer->status) + ": " + answer->body);
  }
  auto doc = Json::parse(answer->body, nullptr, false);
  if (doc.is_discarded() || !doc.contains("id")) return clientFailure("unexpected answer");
  std::cout << doc["id"].get<std::string>() << "\n";
  return 0;
}

int listing(const Args& args, const std::string& path) {
  auto client = openClient(args);
  if (!client) return clientFailure(client.error().text);
  auto answer = client->request("GET", path);
  if (!answer) return clientFailure(answer.error().text);
  if (answer->status != 200) {
    return clientFailure("HTTP " + std::to_string(answer->status) + ": " + answer->body);
  }
  auto doc = Json::parse(answer->body, nullptr, false);
  if (!doc.is_array()) return clientFailure("unexpected answer");
  for (const auto& item : doc) std::cout << item.dump() << "\n";
  return 0;
}

int wait(const Args& args) {
  auto job = args.get("job");
  if (!job) return usageError("wait needs --job");
  auto seconds = parseNumber(args.get("timeout").value_or("300"), 0, 86400);
  if (!seconds) return usageError("--timeout must be a number of seconds");
  auto client = openClient(args);
  if (!client) return clientFailure(client.error().text);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(*seconds);
  std::string path = "/admin/events?job_id=" + queryEscape(*job);
  for (;;) {
    auto answer = client->request("GET", path);
    if (answer && answer->status == 200) {
      auto doc = Json::parse(answer->body, nullptr, false);
      if (doc.is_array()) {
        for (const auto& e : doc) {
          if (e.value("type", "") == "completed") {
            std::cout << e.dump() << "\n";
            return 0;
          }
        }
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return clientFailure("timed out waiting for job " + *job + " to complete");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "serve";
  int first = 2;
  if (command.starts_with("-")) {
    command = "serve";
    first = 1;
  }
  if (command == "-h" || command == "--help" || command == "help") {
    std::cout << kUsage;
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    }
  }
  std::string complaint;
  std::optional<Args> args;
  if (command == "serve") {
    args = parseArgs(argc, argv, first,
                     {"data", "listen", "port", "token", "hold", "admin-token", "public-host"},
                     {"quiet-heartbeats"}, complaint);
    if (!args) return usageError(complaint);
    return serve(*args);
  }
  if (command == "enqueue") {
    args = parseArgs(argc, argv, first,
                     {"data", "session", "id", "title", "script-file", "shell", "file", "timeout",
                      "risk", "profile"},
                     {"inventory"}, complaint);
    if (!args) return usageError(complaint);
    return enqueue(*args);
  }
  if (command == "events") {
    args = parseArgs(argc, argv, first, {"data", "job"}, {}, complaint);
    if (!args) return usageError(complaint);
    auto job = args->get("job");
    return listing(*args, job ? "/admin/events?job_id=" + queryEscape(*job) : "/admin/events");
  }
  if (command == "sessions") {
    args = parseArgs(argc, argv, first, {"data"}, {}, complaint);
    if (!args) return usageError(complaint);
    return listing(*args, "/admin/sessions");
  }
  if (command == "wait") {
    args = parseArgs(argc, argv, first, {"data", "job", "timeout"}, {}, complaint);
    if (!args) return usageError(complaint);
    return wait(*args);
  }
  return usageError("unknown command " + command);
}
