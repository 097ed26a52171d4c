#include "platform/proxy_choice.h"

#include <cctype>
#include <utility>
#include <vector>

namespace ostrel::platform {
namespace {

std::string lowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The entries of a list separated by ";", "," or blanks.
std::vector<std::string_view> entries(std::string_view list) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < list.size()) {
    std::size_t end = list.find_first_of("; ,\t\r\n", i);
    if (end == std::string_view::npos) end = list.size();
    if (end > i) out.push_back(list.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

bool isPort(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

// One entry in WinHTTP's form, "" when it names no usable proxy.
std::string normalizeEntry(std::string_view entry) {
  std::string out;
  // "scheme=" comes before any ":" or "/".
  std::size_t eq = entry.find('=');
  if (eq != std::string_view::npos && eq > 0 && entry.find_first_of(":/") > eq) {
    out = lowerCase(entry.substr(0, eq)) + "=";
    entry.remove_prefix(eq + 1);
  }
  if (std::size_t scheme = entry.find("://"); scheme != std::string_view::npos) {
    std::string name = lowerCase(entry.substr(0, scheme));
    if (name != "http") out += name + "://";
    entry.remove_prefix(scheme + 3);
  }
  entry = entry.substr(0, entry.find_first_of("/?#"));
  if (std::size_t at = entry.rfind('@'); at != std::string_view::npos) entry.remove_prefix(at + 1);
  // The port: after the last ":", unless that is inside an IPv6 literal's brackets.
  std::string_view host = entry;
  std::string_view port;
  std::size_t colon = entry.rfind(':');
  if (colon != std::string_view::npos && entry.find(']', colon) == std::string_view::npos &&
      (entry.front() == '[' || entry.find(':') == colon)) {
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
    if (!isPort(port)) return "";
  }
  if (host.empty() || host == "[]") return "";
  out.append(host);
  if (!port.empty()) {
    out += ':';
    out.append(port);
  }
  return out;
}

// `pattern` with "*" for any run of characters, against `text`; both lower case.
bool wildcardMatch(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool looksLikeAddress(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;  // IPv6
  for (char c : host) {
    if ((c < '0' || c > '9') && c != '.') return false;
  }
  return !host.empty();
}

}  // namespace

std::string winHttpProxyList(std::string_view text) {
  std::string out;
  for (std::string_view entry : entries(text)) {
    std::string normal = normalizeEntry(entry);
    if (normal.empty()) continue;
    if (!out.empty()) out += ';';
    out += normal;
  }
  return out;
}

std::string winHttpBypassList(std::string_view text) {
  std::string out;
  for (std::string_view entry : entries(text)) {
    if (!out.empty()) out += ';';
    out.append(entry);
  }
  return out;
}

bool bypassListMatches(std::string_view bypass, std::string_view host) {
  std::string name = lowerCase(host);
  if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
  for (std::string_view entry : entries(bypass)) {
    std::string e = lowerCase(entry);
    if (e == "<local>") {
      if (name.find('.') == std::string::npos && !looksLikeAddress(name)) return true;
      continue;
    }
    if (e.starts_with('<')) continue;  // "<-loopback>" and the like choose nothing here
    if (std::size_t scheme = e.find("://"); scheme != std::string::npos) e.erase(0, scheme + 3);
    if (std::size_t colon = e.rfind(':');
        colon != std::string::npos && e.find(':') == colon && isPort(e.substr(colon + 1))) {
      e.erase(colon);
    }
    if (!e.empty() && wildcardMatch(e, name)) return true;
  }
  return false;
}

std::string proxyLine(const ProxyUse& use) {
  if (use.address.empty()) return "Proxy: none, connecting directly\n";
  return "Proxy: " + use.address + " (" + use.source + ")\n";
}

void ProxyWatch::listen(std::function<void(const ProxyUse&)> listener) {
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
  if (listener_ && last_ && !last_->address.empty()) {
    named_ = true;
    listener_(*last_);
  }
}

void ProxyWatch::saw(const ProxyUse& use) {
  std::lock_guard lock(mu_);
  if (last_ && last_->address == use.address && last_->source == use.source) return;
  last_ = use;
  if (!listener_) return;
  if (use.address.empty() && !named_) return;
  named_ = true;
  listener_(use);
}

}  // namespace ostrel::platform
