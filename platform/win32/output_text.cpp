/*
 * Gives program output as UTF-8: valid UTF-8 passes through, and other text is taken as the OEM
 * code page, converted through UTF-16 into the caller's `scratch`, whose view is returned. On any
 * failure the original text comes back unchanged.
 */
#include "platform/output_text.h"

#include <windows.h>

#include <climits>
#include <cstdint>

#include "base/utf8.h"
#include "platform/win32/windows_support.h"

namespace ostrel::platform {
namespace {

// The system's OEM code page from the registry (a decimal text such as "850"), else GetOEMCP.
UINT systemOemCodePage() {
  wchar_t value[16] = {};
  DWORD size = sizeof value;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage",
                     L"OEMCP", RRF_RT_REG_SZ, nullptr, value, &size) == ERROR_SUCCESS) {
    std::uint32_t page = 0;
    bool digits = value[0] != L'\0';
    for (const wchar_t* c = value; *c != L'\0' && digits; ++c) {
      // Checking `page < 100000` before multiplying keeps the value from overflowing; "850" builds
      // 8, 85, 850.
      digits = *c >= L'0' && *c <= L'9' && page < 100000;
      page = page * 10 + static_cast<std::uint32_t>(*c - L'0');
    }
    if (digits && page != 0 && ::IsValidCodePage(page)) return page;
  }
  return ::GetOEMCP();
}

UINT oemCodePage() {
  // Looked up once, on first use; later calls reuse it.
  static const UINT page = systemOemCodePage();
  return page;
}

}  // namespace

std::string_view outputTextAsUtf8(std::string_view text, std::string& scratch) {
  // Longer text cannot be passed as an int length.
  if (utf8::isValid(text) || text.size() > INT_MAX) return text;
  UINT page = oemCodePage();
  if (page == CP_UTF8) return text;
  // This first call only measures the UTF-16 length.
  int n = ::MultiByteToWideChar(page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return text;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  n = ::MultiByteToWideChar(page, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  if (n <= 0) return text;
  scratch = narrow(wide);
  // The view stays valid only while `scratch` is not changed.
  return scratch;
}

}  // namespace ostrel::platform
