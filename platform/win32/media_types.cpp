// Media types that Windows registers: the "Content Type" value of the extension's key in the
// classes root.
#include "platform/media_types.h"
#include "platform/win32/windows_support.h"

namespace ostrel::platform {

std::optional<std::string> systemMediaType(std::string_view extension) {
  // The extension names a registry key: it must be one element, a dot and a name.
  if (extension.size() < 2 || extension[0] != '.' ||
      extension.find_first_of(std::string_view("\\/\0", 3)) != std::string_view::npos) {
    return std::nullopt;
  }
  std::wstring key = widen(extension);
  std::wstring value(64, L'\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    LSTATUS rc = ::RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), L"Content Type", RRF_RT_REG_SZ,
                                nullptr, value.data(), &bytes);
    if (rc == ERROR_MORE_DATA) {
      value.resize(bytes / sizeof(wchar_t) + 1);
      continue;
    }
    if (rc != ERROR_SUCCESS) return std::nullopt;
    value.resize(bytes / sizeof(wchar_t));
    while (!value.empty() && value.back() == L'\0') value.pop_back();
    if (value.empty()) return std::nullopt;
    return narrow(value);
  }
  return std::nullopt;
}

}  // namespace ostrel::platform
