#include "tests/e2e/canonical_json.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "devserver/payload.h"

namespace ostrel::e2e {
namespace {

using OJson = nlohmann::ordered_json;

void number(std::string& out, const OJson& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Integral doubles are written without a fraction (3.0 as 3) below 1e21.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e21) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.0f", d);
      out += buf;
      return;
    }
  }
  out += v.dump();
}

void write(std::string& out, const OJson& v, int indent, int depth) {
  auto newline = [&](int level) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(level * indent), ' ');
  };
  switch (v.type()) {
    case OJson::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      std::vector<std::string> keys;
      for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
      std::sort(keys.begin(), keys.end());
      out += '{';
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i) out += ',';
        newline(depth + 1);
        out += '"' + devserver::escapeJsonText(keys[i]) + '"';
        out += indent < 0 ? ":" : ": ";
        write(out, v.at(keys[i]), indent, depth + 1);
      }
      newline(depth);
      out += '}';
      return;
    }
    case OJson::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        newline(depth + 1);
        write(out, v[i], indent, depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    }
    case OJson::value_t::string:
      out += '"' + devserver::escapeJsonText(v.get<std::string>()) + '"';
      return;
    case OJson::value_t::number_float:
    case OJson::value_t::number_integer:
    case OJson::value_t::number_unsigned:
      number(out, v);
      return;
    default:
      out += v.dump();
  }
}

}  // namespace

std::string canonicalCompact(const OJson& value) {
  std::string out;
  write(out, value, -1, 0);
  return out;
}

std::string canonicalIndented(const OJson& value) {
  std::string out;
  write(out, value, 2, 0);
  return out;
}

std::vector<std::string> keysInOrder(const OJson& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace ostrel::e2e
