#include "base/paths.h"

#include <vector>

#include "base/text.h"

namespace ostrel::paths {
namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Whether `path` begins with `prefix`, ignoring letter case and taking any separator for a
// separator; when `path` is longer, the prefix must be followed by a separator.
bool hasPrefixFold(std::string_view path, std::string_view prefix) {
  if (path.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (isSeparator(prefix[i])) {
      if (!isSeparator(path[i])) return false;
    } else if (upper(prefix[i]) != upper(path[i])) {
      return false;
    }
  }
  return path.size() == prefix.size() || isSeparator(path[prefix.size()]);
}

// Length of a UNC volume name (host and share) whose host starts at `hostStart`.
std::size_t uncLength(std::string_view path, std::size_t hostStart) {
  int separators = 0;
  for (std::size_t i = hostStart; i < path.size(); ++i) {
    if (isSeparator(path[i]) && ++separators == 2) return i;
  }
  return path.size();
}

void toBackslashes(std::string& s) {
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
}

// Splits a cleaned path (volume removed) into its elements; a leading "\" is not an element.
std::vector<std::string_view> elements(std::string_view p) {
  std::vector<std::string_view> out;
  if (p == ".") return out;
  std::size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '\\') {
      ++i;
      continue;
    }
    std::size_t j = p.find('\\', i);
    if (j == std::string_view::npos) j = p.size();
    out.push_back(p.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

bool isSeparator(char c) { return c == '\\' || c == '/'; }

std::size_t volumeNameLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') return 2;  // drive, whatever its first byte
  if (path.empty() || !isSeparator(path[0])) return 0;
  if (hasPrefixFold(path, "\\\\.\\UNC")) return uncLength(path, 8);
  if (hasPrefixFold(path, "\\\\.") || hasPrefixFold(path, "\\\\?") || hasPrefixFold(path, "\\??")) {
    // A device path: the element after the prefix belongs to the volume name.
    if (path.size() == 3) return 3;
    for (std::size_t i = 4; i < path.size(); ++i) {
      if (isSeparator(path[i])) return i;
    }
    return path.size();
  }
  if (path.size() >= 2 && isSeparator(path[1])) return uncLength(path, 2);
  return 0;
}

std::string clean(std::string_view original) {
  const std::size_t volumeLength = volumeNameLength(original);
  std::string volume(original.substr(0, volumeLength));
  toBackslashes(volume);
  std::string_view path = original.substr(volumeLength);
  if (path.empty()) {
    // A UNC or device volume alone stays as it is (adding "." to "\??\x" would rename the
    // device, and cleaning again would add another); a drive alone becomes "C:.".
    if (volumeLength > 0 && isSeparator(original[0])) return volume;
    return volume + ".";
  }
  const bool rooted = isSeparator(path[0]);
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n + 2);
  std::size_t r = 0;
  std::size_t dotdot = 0;  // out[0, dotdot) can't be backtracked over
  if (rooted) {
    out.push_back('\\');
    r = dotdot = 1;
  }
  while (r < n) {
    if (isSeparator(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || isSeparator(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSeparator(path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '\\') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('\\');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('\\');
      for (; r < n && !isSeparator(path[r]); ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) out.push_back('.');
  if (volumeLength == 0) {
    // Keep a relative result from reading as a drive ("a\..\c:x" must not become "c:x") and a
    // rooted one from reading as a device path ("\a\..\??\c:\x" must not become "\??\c:\x")
    // or as the drive "\:" ("\.\:x" must not become "\:x", a volume followed by "x").
    std::size_t firstEnd = out.find('\\');
    std::string_view first = std::string_view(out).substr(0, firstEnd);
    if (first.find(':') != std::string_view::npos) {
      out.insert(0, ".\\");
    } else if (out.size() >= 3 && out[0] == '\\' && out[1] == '?' && out[2] == '?') {
      out.insert(0, "\\.");
    } else if (out.size() >= 2 && out[0] == '\\' && out[1] == ':') {
      out.insert(0, "\\.");
    }
  }
  return volume + out;
}

std::string join(std::string_view base, std::string_view rest) {
  if (base.empty()) return rest.empty() ? std::string() : clean(rest);
  if (rest.empty()) return clean(base);
  std::string joined(base);
  if (isSeparator(base.back())) {
    while (!rest.empty() && isSeparator(rest.front())) rest.remove_prefix(1);
    // "\" joined with "??\x" must not turn into the device path "\??\x".
    if (joined.size() == 1 && rest.starts_with("??") &&
        (rest.size() == 2 || isSeparator(rest[2]))) {
      joined.append(".\\");
    }
  } else {
    joined.push_back('\\');
  }
  joined.append(rest);
  return clean(joined);
}

bool isAbsolute(std::string_view path) {
  std::size_t volumeLength = volumeNameLength(path);
  if (volumeLength == 0) return false;
  if (isSeparator(path[0]) && isSeparator(path[1])) return true;
  return path.size() > volumeLength && isSeparator(path[volumeLength]);
}

Result<std::string> relative(std::string_view basePath, std::string_view targetPath) {
  const std::size_t baseVolumeLength = volumeNameLength(basePath);
  const std::size_t targetVolumeLength = volumeNameLength(targetPath);
  std::string baseClean = clean(basePath);
  std::string targetClean = clean(targetPath);
  if (text::equalFold(baseClean, targetClean)) return std::string(".");
  std::string_view baseVolume = std::string_view(baseClean).substr(0, baseVolumeLength);
  std::string_view targetVolume = std::string_view(targetClean).substr(0, targetVolumeLength);
  std::string_view base = std::string_view(baseClean).substr(baseVolumeLength);
  std::string_view target = std::string_view(targetClean).substr(targetVolumeLength);
  // A UNC or device volume alone stands for its root.
  if (base.empty() && baseVolumeLength > 2) base = "\\";
  if (target.empty() && targetVolumeLength > 2) target = "\\";
  const bool baseRooted = !base.empty() && base[0] == '\\';
  const bool targetRooted = !target.empty() && target[0] == '\\';
  auto cannot = [&] {
    return fail("cannot make \"" + std::string(targetPath) + "\" relative to \"" +
                std::string(basePath) + "\"");
  };
  if (baseRooted != targetRooted || !text::equalFold(baseVolume, targetVolume)) return cannot();

  std::vector<std::string_view> b = elements(base);
  std::vector<std::string_view> t = elements(target);
  std::size_t common = 0;
  while (common < b.size() && common < t.size() && text::equalFold(b[common], t[common])) {
    ++common;
  }
  if (common < b.size() && b[common] == "..") return cannot();
  std::string out;
  for (std::size_t i = common; i < b.size(); ++i) {
    if (!out.empty()) out.push_back('\\');
    out.append("..");
  }
  for (std::size_t i = common; i < t.size(); ++i) {
    if (!out.empty()) out.push_back('\\');
    out.append(t[i]);
  }
  if (out.empty()) out.push_back('.');
  return out;
}

std::string baseName(std::string_view path) {
  if (path.empty()) return std::string();
  while (!path.empty() && isSeparator(path.back())) path.remove_suffix(1);
  path.remove_prefix(volumeNameLength(path));
  std::size_t i = path.size();
  while (i > 0 && !isSeparator(path[i - 1])) --i;
  path.remove_prefix(i);
  if (path.empty()) return std::string("\\");
  return std::string(path);
}

bool isWindowsFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
  }
  return name.find_first_of("<>:\"/\\|?*") == std::string_view::npos;
}

bool isPortableName(std::string_view name) {
  if (!isWindowsFileName(name)) return false;
  if (name.find_first_of("%!^\x7f") != std::string_view::npos) return false;
  if (name.back() == '.' || name.back() == ' ') return false;
  // A device name is recognised in the part before the first dot, blanks after it ignored.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string upperStem;
  for (char c : stem) upperStem.push_back(upper(c));
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL"}) {
    if (upperStem == device) return false;
  }
  if (upperStem.starts_with("COM") || upperStem.starts_with("LPT")) {
    std::string_view digit = std::string_view(upperStem).substr(3);
    if (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') return false;
    // Superscript one, two and three in UTF-8.
    if (digit == "\xc2\xb9" || digit == "\xc2\xb2" || digit == "\xc2\xb3") return false;
  }
  return true;
}

}  // namespace ostrel::paths
