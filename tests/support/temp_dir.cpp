#include "tests/support/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <system_error>

namespace ostrel::test {
namespace {

namespace stdfs = std::filesystem;

constexpr char kSeparator = static_cast<char>(stdfs::path::preferred_separator);

}  // namespace

TempDir::TempDir() {
  std::error_code ec;
  stdfs::path base = stdfs::temp_directory_path(ec);
  if (ec) {
    std::fprintf(stderr, "TempDir: no temporary directory: %s\n", ec.message().c_str());
    std::abort();
  }
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "ostrel-test-%08x", static_cast<unsigned>(random()));
    stdfs::path candidate = base / name;
    // create_directory reports false (no error) when the name is already taken.
    if (stdfs::create_directory(candidate, ec) && !ec) {
      stdfs::permissions(candidate, stdfs::perms::owner_all, stdfs::perm_options::replace, ec);
      path_ = candidate.string();
      return;
    }
    if (ec) {
      std::fprintf(stderr, "TempDir: cannot create %s: %s\n", candidate.string().c_str(),
                   ec.message().c_str());
      std::abort();
    }
  }
  std::fprintf(stderr, "TempDir: no free name under %s\n", base.string().c_str());
  std::abort();
}

TempDir::~TempDir() {
  std::error_code ec;
  stdfs::remove_all(stdfs::path(path_), ec);  // never follows links; errors are left behind
}

std::string TempDir::file(std::string_view rel) const {
  std::string out = path_;
  out.push_back(kSeparator);
  for (char c : rel) out.push_back(c == '/' || c == '\\' ? kSeparator : c);
  return out;
}

}  // namespace ostrel::test
