// Decoding a poll answer as large as the agent accepts (12 MiB), of several shapes: the peak
// resident memory that decoding adds, as a multiple of the answer's size. Goal: at most 3 for
// every shape, whether its bulk is kept (a script, a list of files) or skipped (an unknown
// member holding one huge list, one huge string, nesting to the depth limit, or many small
// members). Also prints the decoding rate.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "protocol/exchange.h"
#include "protocol/records.h"

namespace {

using namespace ostrel;

constexpr std::size_t kSize = kPollBodyLimit;

// A field of /proc/self/status in KiB.
long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  }
  return 0;
}

bool verdict(const char* what, double value, const char* goal, bool met) {
  std::printf("%-44s %10.3f   (goal: %s) %s\n", what, value, goal, met ? "ok" : "MISSED");
  return met;
}

// An answer of exactly kSize bytes: `head`, `unit` as often as it fits, `last`, `tail`, and
// `pad` bytes after `head` to make up the rest.
std::string build(const std::string& head, const std::string& unit, const std::string& last,
                  const std::string& tail, char pad) {
  std::string s = head;
  s.reserve(kSize);
  while (!unit.empty() && s.size() + unit.size() + last.size() + tail.size() <= kSize) s += unit;
  s += last;
  s.insert(head.size(), kSize - s.size() - tail.size(), pad);
  s += tail;
  return s;
}

// Joins two texts (appending, which GCC 12 at -O3 does not misread as overlapping copies).
std::string cat(std::string a, std::string_view b) { return a.append(b); }

std::string deepUnit() {
  // An object holding a list, alternately, down to the depth limit (1000 levels with the answer
  // and the member that holds the units).
  std::string open, close;
  for (int level = 0; level < 998; ++level) {
    open += level % 2 ? "[" : "{\"a\":";
    close += level % 2 ? ']' : '}';
  }
  std::reverse(close.begin(), close.end());
  return cat(cat(open, "0"), close);
}

struct Shape {
  const char* name;
  std::string answer;
};

std::vector<Shape> shapes() {
  const std::string job =
      R"({"type":"execute_job","job":{"id":"j1","shell":"powershell","script":"Get-Date",)"
      R"("timeout_seconds":60},)";
  std::vector<Shape> out;
  out.push_back({"unknown member: one huge list",
                 build(cat(job, R"("bulk":[)"), "12345678,", "0", "]}", ' ')});
  out.push_back(
      {"unknown member: one huge string", build(cat(job, R"("bulk":")"), "", "", "\"}", 'a')});
  out.push_back({"unknown member: nesting to the limit",
                 build(cat(job, R"("bulk":[)"), cat(deepUnit(), ","), "0", "]}", ' ')});
  out.push_back({"unknown members: many small ones",
                 build(job, R"("k":{"a":1,"b":"x"},)", R"("z":null)", "}", ' ')});
  out.push_back(
      {"kept: one huge script",
       build(R"({"type":"execute_job","job":{"id":"j1","script":")", "", "", "\"}}", 'a')});
  out.push_back({"unknown member: one huge key", build(cat(job, R"(")"), "", "", R"(":1})", 'k')});
  out.push_back({"kept: many small files",
                 build(R"({"type":"execute_job","job":{"id":"j1","files":[)",
                       R"({"path":"a","content_base64":"QQ=="},)", "null", "]}}", ' ')});
  // Elements that cost nothing to send: each is a file with an empty path and content.
  const std::string files = R"({"type":"execute_job","job":{"id":"j1","files":[)";
  out.push_back({"kept: files of {}", build(files, "{},", "{}", "]}}", ' ')});
  out.push_back({"kept: files of null", build(files, "null,", "null", "]}}", ' ')});
  // Escapes shrink as they are decoded; a byte that is not UTF-8 grows into U+FFFD, three
  // bytes, which is the most any answer byte can cost.
  const std::string script = R"({"type":"execute_job","job":{"id":"j1","script":")";
  out.push_back({"kept: a script of escapes", build(script, R"(\u00e9)", "", "\"}}", ' ')});
  out.push_back(
      {"kept: a script of bytes that are not UTF-8", build(script, "\xff", "", "\"}}", ' ')});
  return out;
}

}  // namespace

int main() {
  bool ok = true;
  for (const Shape& shape : shapes()) {
    if (shape.answer.size() != kSize) {
      std::fprintf(stderr, "%s: answer is %zu bytes\n", shape.name, shape.answer.size());
      return 1;
    }
    double growth = 0;
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
      ::malloc_trim(0);  // give freed memory back, so that growth is counted from the answer alone
      std::ofstream("/proc/self/clear_refs") << "5";  // reset the peak to the current size
      long before = statusKiB("VmRSS:");
      auto start = std::chrono::steady_clock::now();
      auto decoded = decodePollResponse(shape.answer);
      double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      long peak = statusKiB("VmHWM:");
      if (!decoded || !decoded->job) {
        std::fprintf(stderr, "%s: %s\n", shape.name,
                     decoded ? "no job" : decoded.error().text.c_str());
        return 1;
      }
      growth = std::max(growth, static_cast<double>(peak - before) * 1024.0 / kSize);
      best = std::min(best, seconds);
    }
    std::printf("%-40s %7.1f MiB/s\n", shape.name, kSize / best / (1024.0 * 1024.0));
    std::string what = cat("peak growth / size, ", shape.name);
    ok &= verdict(what.c_str(), growth, "<= 3", growth <= 3.0);
  }
  return ok ? 0 : 1;
}
